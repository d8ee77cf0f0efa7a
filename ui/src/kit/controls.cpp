#include "kit/controls.hpp"

#include "kit/blocks.hpp"
#include "kit/focus.hpp"
#include "kit/update.hpp"
#include "theme/theme.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QButtonGroup>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace zirozuru_ui::kit {
namespace {

const char* style_name(Style style) {
  switch (style) {
    case Style::primary:
      return "primary";
    case Style::ghost:
      return "ghost";
    case Style::danger:
      return "danger";
    case Style::secondary:
      return "secondary";
    case Style::standard:
      break;
  }
  return "default";
}

void repolish(QWidget* w) {
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

QString qid(std::string_view id) {
  return QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
}

// What assistive technology sees of a kit button or switch. Qt's own interface flips a checkable
// button without a click, so no handler learns of it, and it keeps announcing the accessible name
// given at build time after the label has changed ("展开" for a button that shows "收起").
class ClickAccessible : public QAccessibleWidget {
 public:
  ClickAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}

  QString text(QAccessible::Text t) const override {
    // A name given on purpose (`set_name`) goes before what it shows; whose a repeated control is
    // (`set_whose`) follows it.
    if (t == QAccessible::Name && !button()->text().isEmpty() &&
        !button()->property(kNamed).toBool()) {
      const QString whose = button()->property(kWhose).toString();
      return whose.isEmpty() ? shown(button()->text())
                             : shown(button()->text()) + QLatin1Char(' ') + whose;
    }
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = button()->isCheckable();
    s.checked = button()->isChecked();
    s.pressed = button()->isDown();
    s.busy = is_busy(button());
    return s;
  }
  QStringList actionNames() const override {
    QStringList names;
    if (usable()) {
      names << pressAction();
      if (button()->isCheckable()) names << toggleAction();
    }
    return names + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name == pressAction() || name == toggleAction()) {
      if (usable()) button()->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
  // A busy button ignores presses from here as it does from the keys.
  bool usable() const { return button()->isEnabled() && !is_busy(button()); }
  // The label without its mnemonic marks ("&&" is a literal ampersand).
  static QString shown(const QString& label) {
    QString out;
    out.reserve(label.size());
    for (qsizetype i = 0; i < label.size(); ++i) {
      if (label[i] == QLatin1Char('&') && i + 1 < label.size()) ++i;
      out += label[i];
    }
    return out;
  }
};

// What assistive technology sees of a select. Qt's own interface names a combo box on Linux by
// its current text, so every select was read as its value and none by what it chooses. Here its
// name is its caption and the choice is its value; the bridge to the Linux accessibility bus
// carries no text value of a widget, only a text interface, so the choice is also its text.
class SelectAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit SelectAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::ComboBox) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return select()->currentText();
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
      return select()->currentText();
    return QAccessibleWidget::text(t);
  }

  // The choice as a read-only text without a caret or selection.
  QString text(int start, int end) const override {
    const QString choice = select()->currentText();
    start = std::clamp(start, 0, static_cast<int>(choice.size()));
    end = end < 0 ? static_cast<int>(choice.size())
                  : std::clamp(end, start, static_cast<int>(choice.size()));
    return choice.mid(start, end - start);
  }
  int characterCount() const override { return static_cast<int>(select()->currentText().size()); }
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = 0;
    *end = std::max(offset, characterCount());
    return {};
  }
  QStringList actionNames() const override {
    QStringList names;
    if (select()->isEnabled()) names << showMenuAction() << pressAction();
    return names + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name == showMenuAction() || name == pressAction()) {
      if (select()->isEnabled()) select()->showPopup();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  QComboBox* select() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* kit_accessible(const QString& class_name, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (w == nullptr) return nullptr;
  if (class_name == QLatin1String(Switch::staticMetaObject.className()))
    return new ClickAccessible(w, QAccessible::CheckBox);
  if (class_name == QLatin1String(Button::staticMetaObject.className()))
    return new ClickAccessible(w, QAccessible::PushButton);
  if (class_name == QLatin1String(Select::staticMetaObject.className()))
    return new SelectAccessible(w);
  return nullptr;
}

void install_accessible() {
  static const bool installed = [] {
    QAccessible::installFactory(kit_accessible);
    return true;
  }();
  (void)installed;
}

constexpr int kTrackWidth = 34;
constexpr int kTrackHeight = 20;
constexpr int kLabelGap = 8;

// How much of a label that is cut with "…" its control keeps at least: enough to tell a few apart.
constexpr qsizetype kKeptCharacters = 6;

// The width of `label` cut after its first few characters, with "…"; its whole width when it is
// that short.
int kept_width(const QFontMetrics& fm, const QString& label) {
  if (label.size() <= kKeptCharacters) return fm.horizontalAdvance(label);
  return fm.horizontalAdvance(label.left(kKeptCharacters) + QChar(0x2026));
}

// The whole label as the tooltip of a control that shows it cut, none otherwise.
void tell_whole(QWidget* control, const QString& label, bool cut) {
  const QString wanted = cut ? label : QString();
  if (control->toolTip() != wanted) control->setToolTip(wanted);
}

}  // namespace

QString indexed(std::string_view id, std::uint64_t index) {
  return qid(id) + QLatin1Char('-') + QString::number(index);
}

Button::Button(const QString& label) : QPushButton(label) { install_accessible(); }

Chip::Chip(const QString& label) : Button(label) {
  // It gives way down to its minimum, and never takes more than its label.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QSize Chip::minimumSizeHint() const {
  const QSize whole = sizeHint();
  const QFontMetrics fm = fontMetrics();
  const int padding = whole.width() - fm.horizontalAdvance(text());
  return {std::min(whole.width(), padding + kept_width(fm, text())), whole.height()};
}

QString Chip::shown() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  const QRect room = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
  return fontMetrics().elidedText(text(), Qt::ElideRight, room.width(), Qt::TextShowMnemonic);
}

void Chip::paintEvent(QPaintEvent*) {
  // As QPushButton paints, with the label cut to the room inside the padding.
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  option.text = shown();
  tell_whole(this, text(), option.text != text());
  painter.drawControl(QStyle::CE_PushButton, option);
}

QPushButton* chip(std::string_view id, std::uint64_t index, Text label) {
  auto* c = new Chip(label.q);
  c->setObjectName(indexed(id, index));
  c->setAccessibleName(label.q);
  c->setAutoDefault(false);
  c->setDefault(false);
  c->setCursor(Qt::PointingHandCursor);
  set_style(c, Style::ghost, Size::small);
  return c;
}

QPushButton* button(std::string_view id, Text label, Style style, Size size) {
  auto* b = new Button(label.q);
  b->setObjectName(qid(id));
  b->setAccessibleName(label.q);
  b->setAutoDefault(false);
  b->setDefault(false);
  b->setCursor(Qt::PointingHandCursor);
  set_style(b, style, size);
  return b;
}

QPushButton* button(std::string_view id, std::uint64_t index, Text label, Style style, Size size) {
  auto* b = button(id, std::move(label), style, size);
  b->setObjectName(indexed(id, index));
  return b;
}

void set_style(QPushButton* b, Style style, Size size) {
  b->setProperty("zz_button", QString::fromUtf8(style_name(style)));
  b->setProperty("zz_size", size == Size::small ? u"small"_s : u"normal"_s);
  repolish(b);
}

Switch::Switch(std::string_view id, Text label) {
  install_accessible();
  setObjectName(qid(id));
  setText(label.q);
  setAccessibleName(label.q);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const {
  const QFontMetrics fm(font());
  const int label = text().isEmpty() ? 0 : kLabelGap + fm.horizontalAdvance(text());
  return {kTrackWidth + label + 2, std::max(kTrackHeight, fm.height()) + 2};
}

QSize Switch::minimumSizeHint() const {
  const QFontMetrics fm(font());
  const int label = text().isEmpty() ? 0 : kLabelGap + kept_width(fm, text());
  return {kTrackWidth + label + 2, std::max(kTrackHeight, fm.height()) + 2};
}

void Switch::paintEvent(QPaintEvent*) {
  const theme::Theme* t = theme::installed();
  const theme::Theme fallback = theme::build(false, theme::app_accent());
  const theme::Theme& th = t != nullptr ? *t : fallback;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track(1, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight);
  QColor fill = theme::to_qcolor(isChecked() ? th[theme::Role::primary] : th[theme::Role::input]);
  if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5f);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
  if (hasFocus()) {
    p.setPen(QPen(theme::to_qcolor(th[theme::Role::ring]), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(track.adjusted(-1, -1, 1, 1), kTrackHeight / 2.0 + 1, kTrackHeight / 2.0 + 1);
    p.setPen(Qt::NoPen);
  }
  const double knob = kTrackHeight - 4;
  const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  // Off, the knob is white on the light track and a light grey on the dark one.
  const theme::Role knob_role = isChecked() ? theme::Role::primary_foreground
                                : th.dark   ? theme::Role::muted_foreground
                                            : theme::Role::card;
  p.setBrush(theme::to_qcolor(th[knob_role]));
  p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (!text().isEmpty()) {
    p.setPen(theme::to_qcolor(isEnabled() ? th[theme::Role::foreground]
                                          : th[theme::Role::muted_foreground]));
    const QRectF room(track.right() + kLabelGap, 0, width() - track.right() - kLabelGap, height());
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight,
                                                   static_cast<int>(std::floor(room.width())));
    tell_whole(this, text(), shown != text());
    p.drawText(room, Qt::AlignVCenter | Qt::AlignLeft, shown);
  }
}

Switch* toggle(std::string_view id, Text label, bool on, std::function<void(bool)> on_change) {
  auto* s = new Switch(id, std::move(label));
  s->setChecked(on);
  if (on_change) QObject::connect(s, &QAbstractButton::clicked, s, std::move(on_change));
  return s;
}

Segmented::Segmented(std::string_view id, const std::vector<Text>& items, int selected,
                     std::function<void(int)> on_pick)
    : group_(new QButtonGroup(this)) {
  setObjectName(qid(id));
  setProperty("zz", u"segmented"_s);
  // Its segments on one line where there is room; in a window too narrow for them all, they wrap
  // rather than push the page wider.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  QLayout* layout = wrapping_row(this, 2);
  layout->setContentsMargins(2, 2, 2, 2);
  group_->setExclusive(true);
  QStringList names;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* b = new Button(items[i].q);
    b->setObjectName(indexed(id, i));
    b->setAccessibleName(items[i].q);
    b->setCheckable(true);
    b->setAutoDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    b->installEventFilter(this);
    group_->addButton(b, static_cast<int>(i));
    layout->addWidget(b);
    names << items[i].q;
  }
  setAccessibleName(names.join(QLatin1Char('/')));
  set_selected(selected);
  QObject::connect(group_, &QButtonGroup::idToggled, this, [this] { follow_selection(); });
  if (on_pick) QObject::connect(group_, &QButtonGroup::idClicked, this, std::move(on_pick));
  follow_selection();
}

int Segmented::selected() const { return group_->checkedId(); }

void Segmented::set_selected(int position) {
  if (auto* b = group_->button(position)) b->setChecked(true);
}

void Segmented::set_whose(const Text& whose) {
  if (accessibleName() != whose.q) setAccessibleName(whose.q);
  for (QAbstractButton* b : group_->buttons()) zirozuru_ui::kit::set_whose(b, whose);
}

void Segmented::follow_selection() {
  const int picked = group_->checkedId();
  for (QAbstractButton* b : group_->buttons()) {
    const int at = group_->id(b);
    const Qt::FocusPolicy policy =
        at == picked || (picked < 0 && at == 0) ? Qt::StrongFocus : Qt::ClickFocus;
    if (b->focusPolicy() != policy) b->setFocusPolicy(policy);
  }
}

bool Segmented::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  const int at = group_->id(qobject_cast<QAbstractButton*>(watched));
  int step = 0;
  if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
    if (key->key() == Qt::Key_Left || key->key() == Qt::Key_Up) step = -1;
    if (key->key() == Qt::Key_Right || key->key() == Qt::Key_Down) step = 1;
  }
  if (at < 0 || step == 0) return QFrame::eventFilter(watched, event);
  for (int i = at + step; QAbstractButton* next = group_->button(i); i += step) {
    if (!next->isEnabled() || next->isHidden()) continue;
    next->setFocus(step < 0 ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    next->click();
    break;
  }
  return true;
}

Select::Select(QWidget* parent) : QComboBox(parent) {
  install_accessible();
  // Qt's combo box takes focus from the wheel.
  setFocusPolicy(Qt::StrongFocus);
  // Sized by a few characters rather than by its longest option: a long provider name would
  // make the select, and the form around it, wider than the window.
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  setMinimumContentsLength(kKeptCharacters);
}

void Select::wheelEvent(QWheelEvent* event) {
  // Meant for the page: it scrolls, as it does over the rest of the form (an open select's list
  // takes the wheel itself). Qt does not hand an ignored wheel on to the parents, so it goes to
  // the scroll bar here, as the scroll area itself would send it.
  for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
    auto* area = qobject_cast<QAbstractScrollArea*>(w);
    if (area == nullptr) continue;
    const QPoint delta = event->angleDelta();
    QScrollBar* bar = std::abs(delta.x()) > std::abs(delta.y()) ? area->horizontalScrollBar()
                                                                : area->verticalScrollBar();
    QCoreApplication::sendEvent(bar, event);
    return;
  }
  event->ignore();
}

void Select::paintEvent(QPaintEvent*) {
  // As QComboBox paints, with the chosen option cut to the room beside the chevron.
  {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (currentIndex() < 0 && !placeholderText().isEmpty()) {
      option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
      option.currentText = placeholderText();
    }
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // The label is drawn 1 px in from either side of the field.
    const QString whole = option.currentText;
    option.currentText =
        fontMetrics().elidedText(whole, Qt::ElideRight, std::max(0, field.width() - 2));
    tell_whole(this, whole, option.currentText != whole);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
  }
  const theme::Theme* t = theme::installed();
  if (t == nullptr) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(
      QPen(theme::to_qcolor((*t)[isEnabled() ? theme::Role::muted_foreground : theme::Role::input]),
           1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const QPointF c(width() - 16, height() / 2.0 + 1);
  p.drawPolyline(QPolygonF({c + QPointF(-4, -2.5), c + QPointF(0, 1.5), c + QPointF(4, -2.5)}));
}

QProgressBar* progress(std::string_view id, Text label, double value) {
  auto* bar = new QProgressBar;
  bar->setObjectName(qid(id));
  bar->setAccessibleName(label.q);
  bar->setRange(0, 1000);
  bar->setTextVisible(false);
  set_progress(bar, value);
  return bar;
}

void set_progress(QProgressBar* bar, double value) {
  const double v = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
  bar->setValue(static_cast<int>(std::lround(v * 1000)));
}

Scroll::Scroll(QWidget* parent) : QScrollArea(parent) {
  setWidgetResizable(true);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

bool Scroll::event(QEvent* event) {
  // The events on which QScrollArea lays its content out again (the content's layout asks through
  // the viewport): the bar is settled first, so that it lays the content out once, at its width.
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::StyleChange) settle_bar();
  return QScrollArea::event(event);
}

void Scroll::resizeEvent(QResizeEvent* event) {
  settle_bar();
  QScrollArea::resizeEvent(event);
}

void Scroll::settle_bar() {
  QWidget* content = widget();
  if (content == nullptr || !widgetResizable()) return;
  const QSize full = contentsRect().marginsRemoved(viewportMargins()).size();
  const QSize least = content->minimumSizeHint().expandedTo(content->minimumSize());
  const QSize most = content->maximumSize();
  const int width = std::min(std::max(full.width(), least.width()), most.width());
  int height = least.height();
  QLayout* layout = content->layout();
  if (layout != nullptr ? layout->hasHeightForWidth() : content->sizePolicy().hasHeightForWidth())
    height = std::max(height, content->heightForWidth(width));
  const Qt::ScrollBarPolicy policy =
      height > full.height() ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
  if (verticalScrollBarPolicy() != policy) setVerticalScrollBarPolicy(policy);
}

QScrollArea* scroll(std::string_view id, QWidget* content) {
  auto* area = new Scroll;
  area->setObjectName(qid(id));
  area->setProperty("zz", u"scroll"_s);
  // Not a stop of the Tab order: only the controls inside are.
  area->setFocusPolicy(Qt::NoFocus);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(content);
  return area;
}

void defer(QObject* context, std::function<void()> fn) {
  QTimer::singleShot(0, context, std::move(fn));
}

}  // namespace zirozuru_ui::kit
