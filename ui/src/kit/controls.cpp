#include "kit/controls.hpp"

#include "kit/blocks.hpp"
#include "theme/theme.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QButtonGroup>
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
    // A name given on purpose (`set_name`: whose the control is) goes before what it shows.
    if (t == QAccessible::Name && !button()->text().isEmpty() &&
        !button()->property(kNamed).toBool())
      return shown(button()->text());
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = button()->isCheckable();
    s.checked = button()->isChecked();
    s.pressed = button()->isDown();
    return s;
  }
  QStringList actionNames() const override {
    QStringList names;
    if (button()->isEnabled()) {
      names << pressAction();
      if (button()->isCheckable()) names << toggleAction();
    }
    return names + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name == pressAction() || name == toggleAction()) {
      if (button()->isEnabled()) button()->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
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
// its current text, so every select was read as its value and none by what it chooses.
class SelectAccessible : public QAccessibleWidget {
 public:
  explicit SelectAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::ComboBox) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return select()->currentText();
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
      return select()->currentText();
    return QAccessibleWidget::text(t);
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
    group_->addButton(b, static_cast<int>(i));
    layout->addWidget(b);
    names << items[i].q;
  }
  setAccessibleName(names.join(QLatin1Char('/')));
  set_selected(selected);
  if (on_pick) QObject::connect(group_, &QButtonGroup::idClicked, this, std::move(on_pick));
}

int Segmented::selected() const { return group_->checkedId(); }

void Segmented::set_selected(int position) {
  if (auto* b = group_->button(position)) b->setChecked(true);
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

QScrollArea* scroll(std::string_view id, QWidget* content) {
  auto* area = new QScrollArea;
  area->setObjectName(qid(id));
  area->setProperty("zz", u"scroll"_s);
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
