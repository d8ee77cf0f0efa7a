#include "kit/blocks.hpp"

#include "kit/focus.hpp"
#include "kit/update.hpp"
#include "theme/theme.hpp"

#include <QBoxLayout>
#include <QFontDatabase>
#include <QFrame>
#include <QLayout>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace zirozuru_ui::kit {
namespace {

int px(float gap) { return static_cast<int>(std::lround(gap)); }

// A line's layout: a text in it that keeps every size asks for no pass.
class LineLayout : public QHBoxLayout {
 public:
  void invalidate() override {
    if (!SameSizes::covers(this)) QHBoxLayout::invalidate();
  }
};

// A row that wraps its items onto further lines. Flow centres each item on its line; tiles
// stretch the items of a line to share its width and its height. It asks for no more than its
// widest item (a flow fills its column), or, `one_line`, for all its items on one line.
class WrapLayout : public QLayout {
 public:
  WrapLayout(int gap, bool tiles, bool one_line = false)
      : gap_(gap), tiles_(tiles), one_line_(one_line) {
    setContentsMargins(0, 0, 0, 0);
  }
  ~WrapLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int i) const override {
    return i >= 0 && i < count() ? items_[static_cast<std::size_t>(i)] : nullptr;
  }
  QLayoutItem* takeAt(int i) override {
    if (i < 0 || i >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(i)];
    items_.erase(items_.begin() + i);
    return item;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // A layout pass asks for the height at more than one width; the answers hold until something
  // in the row changes.
  int heightForWidth(int width) const override {
    for (const auto& m : measured_)
      if (m.width == width) return m.height;
    const int height = arrange(QRect(0, 0, width, 0), false);
    measured_[next_++ % std::size(measured_)] = {width, height};
    return height;
  }
  void invalidate() override {
    if (SameSizes::covers(this)) return;
    for (auto& m : measured_) m.width = -1;
    QLayout::invalidate();
  }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    arrange(rect, true);
  }
  QSize sizeHint() const override {
    if (!one_line_) return minimumSize();
    int width = 0;
    int height = 0;
    int shown = 0;
    for (auto* item : items_) {
      if (item->isEmpty()) continue;
      const QSize hint = item->sizeHint();
      width += (shown++ == 0 ? 0 : gap_) + hint.width();
      height = std::max(height, hint.height());
    }
    const auto m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
  }
  QSize minimumSize() const override {
    QSize size;
    for (auto* item : items_) size = size.expandedTo(item->minimumSize());
    const auto m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
  }

 private:
  int arrange(const QRect& rect, bool apply) const {
    const auto m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    std::vector<QLayoutItem*> visible;
    for (auto* item : items_)
      if (!item->isEmpty()) visible.push_back(item);
    int y = area.y();
    std::size_t i = 0;
    while (i < visible.size()) {
      // Fill one line.
      std::size_t end = i;
      int used = 0;
      while (end < visible.size()) {
        const int w = basis(visible[end]);
        const int need = (end == i ? 0 : gap_) + w;
        if (end > i && used + need > area.width()) break;
        used += need;
        ++end;
      }
      const int n = static_cast<int>(end - i);
      // Tiles grow from nothing: the items of a line share its width equally, whatever their
      // content (the first ones take the odd pixels).
      const int share = std::max(0, area.width() - gap_ * (n - 1));
      const auto width_of = [&](std::size_t k) {
        if (!tiles_) return std::min(area.width(), item_width(visible[k]));
        const int index = static_cast<int>(k - i);
        return share / n + (index < share % n ? 1 : 0);
      };
      int line_height = 0;
      for (std::size_t k = i; k < end; ++k)
        line_height = std::max(line_height, item_height(visible[k], width_of(k)));
      int x = area.x();
      for (std::size_t k = i; k < end; ++k) {
        QLayoutItem* item = visible[k];
        const int w = width_of(k);
        const int h = tiles_ ? line_height : item_height(item, w);
        const int top = tiles_ ? y : y + (line_height - h) / 2;
        if (apply) item->setGeometry(QRect(x, top, w, h));
        x += w + gap_;
      }
      y += line_height + gap_;
      i = end;
    }
    return std::max(0, y - gap_ - area.y()) + m.top() + m.bottom();
  }
  // What a line is filled by: a tile counts with its minimum width, anything else as it asks.
  int basis(QLayoutItem* item) const {
    return tiles_ ? item->minimumSize().width() : item_width(item);
  }
  static int item_width(QLayoutItem* item) {
    return std::max(item->sizeHint().width(), item->minimumSize().width());
  }
  static int item_height(QLayoutItem* item, int width) {
    if (item->hasHeightForWidth()) return item->heightForWidth(width);
    return item->sizeHint().height();
  }

  struct Measured {
    int width = -1;
    int height = 0;
  };
  std::vector<QLayoutItem*> items_;
  int gap_;
  bool tiles_;
  bool one_line_;
  mutable Measured measured_[4];
  mutable unsigned next_ = 0;
};

QWidget* container(QLayout* layout, const char* kind, std::initializer_list<QWidget*> items) {
  auto* w = new QWidget;
  w->setProperty("zz", QString::fromUtf8(kind));
  layout->setContentsMargins(0, 0, 0, 0);
  w->setLayout(layout);
  for (QWidget* item : items) add(w, item);
  return w;
}

QBoxLayout* box(QWidget* w) { return qobject_cast<QBoxLayout*>(w->layout()); }

constexpr const char* kGrow = "grow";
// Marks a line made by top_line.
constexpr const char* kTop = "zz_top";

class BarPlot : public QWidget {
 public:
  BarPlot(std::vector<BarItem> items, float height) : items_(std::move(items)), height_(height) {
    setObjectName(u"bars-plot"_s);
    setFixedHeight(static_cast<int>(std::ceil(height)));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {200, static_cast<int>(std::ceil(height_))}; }
  const std::vector<BarItem>& items() const { return items_; }
  void set(std::vector<BarItem> items) {
    if (items == items_) return;
    const theme::Theme* t = theme::installed();
    if (t == nullptr || items.size() != items_.size()) {
      items_ = std::move(items);
      update();
      return;
    }
    // A new request grows today's bar and, unless it sets a new peak, no other: only the bars
    // whose shape changed are painted again.
    const auto before = bar_shapes(items_, height_, *t);
    items_ = std::move(items);
    const auto after = bar_shapes(items_, height_, *t);
    const double w = bar_width(static_cast<int>(after.size()));
    for (std::size_t i = 0; i < after.size(); ++i)
      if (after[i].height != before[i].height || !(after[i].fill == before[i].fill))
        update(QRectF(static_cast<double>(i) * (w + kGap), 0, w, height()).toAlignedRect());
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const theme::Theme* t = theme::installed();
    if (t == nullptr || items_.empty()) return;
    const auto shapes = bar_shapes(items_, height_, *t);
    const int n = static_cast<int>(shapes.size());
    const double w = bar_width(n);
    const QRect dirty = event->rect();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < n; ++i) {
      const double h = shapes[static_cast<std::size_t>(i)].height;
      const QRectF bar(i * (w + kGap), height() - h, w, h);
      if (!bar.toAlignedRect().intersects(dirty)) continue;
      // Rounded on top only: the bottom edge stands on the base line.
      const double r = std::min(3.0, std::min(w, h) / 2);
      QPainterPath path;
      path.addRoundedRect(bar.adjusted(0, 0, 0, r), r, r);
      p.setClipRect(bar);
      p.fillPath(path, theme::to_qcolor(shapes[static_cast<std::size_t>(i)].fill));
    }
  }

 private:
  static constexpr double kGap = 3;
  double bar_width(int n) const { return std::max(2.0, (width() - kGap * (n - 1)) / n); }

  std::vector<BarItem> items_;
  float height_;
};

// Lays `text` out in `layout` in lines of `width`, breaking at word boundaries where it can and
// anywhere else where it must. Returns the height.
int lay_anywhere(QTextLayout& layout, const QString& text, const QFont& font, int width,
                 Qt::Alignment alignment) {
  // A text layout runs a line feed on as a space: a line break of the text still starts a line.
  QString lines = text;
  lines.replace(QLatin1Char('\n'), QChar::LineSeparator);
  layout.setText(lines);
  layout.setFont(font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setAlignment(alignment & Qt::AlignHorizontal_Mask);
  layout.setTextOption(option);
  const qreal leading = QFontMetricsF(font).leading();
  qreal y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    if (y > 0) y += leading;
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return static_cast<int>(std::ceil(y));
}

// The position in a layout made by lay_anywhere nearest to `at`.
int position_at(const QTextLayout& layout, QPointF at) {
  if (layout.lineCount() == 0) return 0;
  QTextLine line = layout.lineAt(0);
  for (int i = 0; i < layout.lineCount(); ++i) {
    line = layout.lineAt(i);
    if (at.y() < line.rect().bottom()) break;
  }
  return line.xToCursor(at.x());
}

}  // namespace

Label::Label(const QString& s, const char* kind) : QLabel(s) {
  setProperty("zz", QString::fromUtf8(kind));
  // Texts come from requests, providers and the user; none of them may turn into markup.
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setTextInteractionFlags(Qt::NoTextInteraction);
}

void Label::set_elide(bool on) {
  elide_ = on;
  forget_heights();
  if (on) anywhere_ = false;
  setWordWrap(!on);
  setSizePolicy(on ? QSizePolicy::Ignored : QSizePolicy::Preferred, sizePolicy().verticalPolicy());
  updateGeometry();
  update();
}

void Label::set_least(int characters) {
  least_ = std::max(0, characters);
  updateGeometry();
}

void Label::set_wrap_anywhere(bool on) {
  anywhere_ = on;
  forget_heights();
  if (on) {
    elide_ = false;
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
  }
  setWordWrap(true);
  updateGeometry();
  update();
}

bool Label::plain() const {
  // QLabel measures a text that was never set as no text at all.
  return textFormat() == Qt::PlainText && buddy() == nullptr && !text().isEmpty() &&
         !(textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard));
}

const LabelMeasure& Label::measure() const {
  LabelBasis b = LabelBasis::of(*this);
  if (measure_ && measure_->basis() == b) return *measure_;
  measure_.emplace(std::move(b));
  forget_heights();
  return *measure_;
}

QSize Label::minimumSizeHint() const {
  if (plain()) ensurePolished();
  QSize s = plain() ? measure().minimum() : QLabel::minimumSizeHint();
  if (elide_) {
    int least = 0;
    if (least_ > 0 && !text().isEmpty()) {
      const QFontMetrics fm = fontMetrics();
      const QString kept = text().left(least_);
      least = fm.horizontalAdvance(kept) +
              (kept.size() < text().size() ? fm.horizontalAdvance(QChar(0x2026)) : 0);
      const QMargins m = around_text();
      least += m.left() + m.right() + 1;
    }
    s.setWidth(least);
  }
  if (anywhere_) {
    // A few characters at least; a line breaks anywhere below that.
    const QMargins m = around_text();
    const int narrow = fontMetrics().averageCharWidth() * 4 + m.left() + m.right();
    s.setWidth(std::min(s.width(), narrow));
  }
  return s;
}

QSize Label::sizeHint() const {
  if (anywhere_) {
    ensurePolished();
    // Its lines unbroken: where its row has room the text stays on them (QLabel would fold even
    // a short one for looks), and it breaks them only where the room runs out.
    if (hinted_.width() < 0 || hinted_text_ != text() || hinted_text_.isNull()) {
      hinted_text_ = text();
      QTextLayout layout;
      lay_anywhere(layout, text(), font(), QWIDGETSIZE_MAX, alignment());
      qreal widest = 0;
      for (int i = 0; i < layout.lineCount(); ++i)
        widest = std::max(widest, layout.lineAt(i).naturalTextWidth());
      const QMargins m = around_text();
      const int width = static_cast<int>(std::ceil(widest)) + m.left() + m.right();
      hinted_ = QSize(width, heightForWidth(width));
    }
    return hinted_;
  }
  if (!plain()) return QLabel::sizeHint();
  ensurePolished();
  return measure().size();
}

int Label::heightForWidth(int width) const {
  if (measured_text_ != text() || measured_text_.isNull()) {
    measured_text_ = text();
    forget_heights();
  }
  for (const auto& m : measured_)
    if (m.width == width) return m.height;
  int height = 0;
  if (anywhere_) {
    const QMargins m = around_text();
    const int inner = std::max(1, width - m.left() - m.right());
    QTextLayout layout;
    height = lay_anywhere(layout, text(), font(), inner, alignment()) + m.top() + m.bottom();
  } else if (plain()) {
    height = measure().size_for(width).height();
  } else {
    height = QLabel::heightForWidth(width);
  }
  // A page's size hint asks its long lists for heights at whatever width its widest content
  // names, a new one whenever a figure elsewhere changes: more widths than the few kept.
  measured_[next_++ % std::size(measured_)] = {width, height};
  return height;
}

void Label::forget_heights() const {
  for (auto& m : measured_) m.width = -1;
  hinted_ = QSize();
}

void Label::changeEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
      forget_heights();
      break;
    default:
      break;
  }
  QLabel::changeEvent(event);
}

void Label::hideEvent(QHideEvent* event) {
  painted_ = false;
  QLabel::hideEvent(event);
}

namespace {

// Whether an event may change what stands under a widget, or whether it paints a background of
// its own: its place or its style (the style sheet's polish takes the opaque attribute away from a
// rounded widget, too).
bool ground_may_change(QEvent::Type type) {
  return type == QEvent::Polish || type == QEvent::StyleChange || type == QEvent::PaletteChange ||
         type == QEvent::ParentChange;
}

void set_opaque(QWidget* widget, bool opaque) {
  if (widget->testAttribute(Qt::WA_OpaquePaintEvent) != opaque)
    widget->setAttribute(Qt::WA_OpaquePaintEvent, opaque);
}

}  // namespace

bool Label::event(QEvent* event) {
  const bool handled = QLabel::event(event);
  // A page's labels are made before the page has its place: they look once more when first
  // shown, not at every tab switch (a paint finds out when what is under one changed otherwise).
  if (ground_may_change(event->type())) ground_known_ = false;
  if ((ground_may_change(event->type()) || event->type() == QEvent::Show) && !ground_known_) {
    ground_known_ = isVisible();
    set_opaque(this, !testAttribute(Qt::WA_StyledBackground) && !autoFillBackground() &&
                         flat_ground(this).has_value());
  }
  return handled;
}

std::optional<QColor> Label::ground() {
  if (!testAttribute(Qt::WA_OpaquePaintEvent)) return std::nullopt;
  std::optional<QColor> under = flat_ground(this);
  if (!under) {
    // What stands under it changed without an event that said so: the next paint goes through
    // the widgets under it again.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    if (QWidget* parent = parentWidget()) parent->update(geometry());
  }
  return under;
}

void Label::paintEvent(QPaintEvent* event) {
  painted_ = true;
  // A label standing on a flat colour lays it down itself: a new text then repaints the label
  // alone, not the card and the columns under it.
  const std::optional<QColor> under = ground();
  if (!anywhere_ && !elide_ && draw_measured(event->rect(), under)) return;
  if (under) {
    QPainter p(this);
    p.fillRect(event->rect(), *under);
  }
  // As QLabel paints: the style sheet has drawn the background and the border before the paint
  // event (drawn again, a tint would darken), the frame comes first.
  if (anywhere_) {
    QPainter p(this);
    if (frameShape() != QFrame::NoFrame) drawFrame(&p);
    const QRect r = text_rect();
    p.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    QTextLayout layout;
    lay_anywhere(layout, text(), font(), std::max(1, r.width()), alignment());
    // A selection is kept by QLabel; it is drawn here, in the lines drawn here.
    QList<QTextLayout::FormatRange> selections;
    if (hasSelectedText()) {
      const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
      QTextLayout::FormatRange selected;
      selected.start = selectionStart();
      selected.length = static_cast<int>(selectedText().size());
      selected.format.setBackground(palette().brush(group, QPalette::Highlight));
      selected.format.setForeground(palette().brush(group, QPalette::HighlightedText));
      selections << selected;
    }
    layout.draw(&p, r.topLeft(), selections);
    return;
  }
  if (!elide_) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter p(this);
  if (frameShape() != QFrame::NoFrame) drawFrame(&p);
  const QRect r = text_rect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
  // A cut text can still be read whole: in its tooltip, and by assistive technology as the text.
  const QString whole = shown == text() ? QString() : text();
  if (toolTip() != whole) setToolTip(whole);
  style()->drawItemText(&p, r, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                        foregroundRole());
}

bool Label::selects_itself() const {
  return anywhere_ && (textInteractionFlags() & Qt::TextSelectableByMouse);
}

int Label::position_of(QPoint at) const {
  const QRect r = text_rect();
  QTextLayout layout;
  lay_anywhere(layout, text(), font(), std::max(1, r.width()), alignment());
  return position_at(layout, at - r.topLeft());
}

// QLabel finds the characters under the pointer in lines broken at word boundaries only: a text
// that wraps anywhere is selected here, in the lines it is drawn in, through QLabel's own
// selection (which copying and the context menu read).
void Label::mousePressEvent(QMouseEvent* event) {
  if (!selects_itself() || event->button() != Qt::LeftButton) {
    QLabel::mousePressEvent(event);
    return;
  }
  anchor_ = position_of(event->position().toPoint());
  setSelection(anchor_, 0);
  update();
  event->accept();
}

void Label::mouseMoveEvent(QMouseEvent* event) {
  if (!selects_itself() || anchor_ < 0 || !(event->buttons() & Qt::LeftButton)) {
    QLabel::mouseMoveEvent(event);
    return;
  }
  setSelection(anchor_, position_of(event->position().toPoint()) - anchor_);
  update();
  event->accept();
}

void Label::mouseReleaseEvent(QMouseEvent* event) {
  if (!selects_itself() || anchor_ < 0) {
    QLabel::mouseReleaseEvent(event);
    return;
  }
  if (event->button() == Qt::LeftButton) anchor_ = -1;
  event->accept();
}

namespace {

// Whether none of `widget` is inside its window: scrolled out of a scroll area's viewport.
bool out_of_view(const QWidget* widget) {
  QRect r = widget->rect();
  for (const QWidget* w = widget; !w->isWindow() && w->parentWidget() != nullptr;
       w = w->parentWidget()) {
    r.translate(w->pos());
    r &= w->parentWidget()->rect();
    if (r.isEmpty()) return true;
  }
  return false;
}

// Whether any character of `text` runs right to left.
bool right_to_left_anywhere(const QString& text) {
  for (const QChar c : text) {
    const QChar::Direction d = c.direction();
    if (d == QChar::DirR || d == QChar::DirAL || d == QChar::DirRLE || d == QChar::DirRLO ||
        d == QChar::DirRLI || d == QChar::DirAN)
      return true;
  }
  return false;
}

}  // namespace

int Label::measured_flags() const {
  // QLabel draws it as a plain text aligned to the left, without frame or indent, left to right.
  if (!plain() || !isEnabled() || frameWidth() != 0 || indent() > 0) return -1;
  // Bidirectional text is reordered when drawn; it goes through QLabel.
  if (right_to_left_anywhere(text())) return -1;
  return static_cast<int>(QStyle::visualAlignment(Qt::LeftToRight, alignment())) |
         (wordWrap() ? Qt::TextWordWrap : 0) | Qt::TextExpandTabs | Qt::TextForceLeftToRight;
}

QMargins Label::around_text() const {
  QMargins around = contentsMargins() + margin();
  // As QLabel does: without an indent of its own, a framed label keeps half an x between the
  // frame and the text on the sides it is aligned to.
  int m = indent();
  if (m < 0 && frameWidth() > 0)
    m = fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - margin();
  if (m > 0) {
    const Qt::Alignment a = QStyle::visualAlignment(layoutDirection(), alignment());
    around += QMargins(a & Qt::AlignLeft ? m : 0, a & Qt::AlignTop ? m : 0,
                       a & Qt::AlignRight ? m : 0, a & Qt::AlignBottom ? m : 0);
  }
  return around;
}

QRect Label::text_rect() const { return rect() - around_text(); }

bool Label::draw_measured(const QRect& area, std::optional<QColor> under) {
  // The text laid out for measuring draws it too: a changed figure is then shaped once rather
  // than again for painting.
  const int flags = measured_flags();
  if (flags < 0 || !measure_) return false;
  ShapedText* shaped = measure_->shaped();
  if (shaped == nullptr || !(measure_->basis() == LabelBasis::of(*this))) return false;
  if (!shaped->draws(flags)) return false;
  QPainter painter(this);
  if (under) painter.fillRect(area, *under);
  // As QLabel paints: the frame, then the text in the contents less the margin, in the pen of the
  // label's text colour. A label without a frame shape draws no frame (the style sheet draws its
  // background and border before the paint event), and asking the style costs more than the text.
  if (frameShape() != QFrame::NoFrame) drawFrame(&painter);
  QStyleOption option;
  option.initFrom(this);
  painter.setPen(QPen(option.palette.brush(foregroundRole()), painter.pen().widthF()));
  shaped->draw(painter, text_rect(), flags);
  return true;
}

void Label::change_text(const QString& next) {
  if (text() == next) return;
  const std::optional<Part> part = changed_part(next);
  if (!part) {
    setText(next);
    return;
  }
  if (!part->in_sight) {
    // Nothing of it is on screen: QLabel's own repaint costs nothing, but a layout pass would.
    std::optional<SameSizes> same;
    if (part->same_sizes) same.emplace(this);
    setText(next);
    return;
  }
  // QLabel repaints all of itself for a new text: a figure inside a sentence would cost every
  // glyph of the sentence and the card under it. The label is visible with updates enabled here,
  // so the flag is set back as it was.
  setAttribute(Qt::WA_UpdatesDisabled, true);
  {
    // Nor does a text that keeps every size need the layouts it stands in laid out again.
    std::optional<SameSizes> same;
    if (part->same_sizes) same.emplace(this);
    setText(next);
  }
  setAttribute(Qt::WA_UpdatesDisabled, false);
  update(part->rect);
}

std::optional<Label::Part> Label::changed_part(const QString& next) {
  if (!isVisible() || !updatesEnabled() || elide_ || anywhere_ || !ShapedText::fits(next) ||
      right_to_left_anywhere(next))
    return std::nullopt;
  // A label that stands where it can be seen and was not painted since it was shown is painted
  // whole next anyway, and laid out with the page coming on screen. One scrolled out of sight
  // is not painted, but a text that keeps its sizes spares it the page's layout pass.
  const bool out_of_sight = !painted_ && out_of_view(this);
  if (!painted_ && !out_of_sight) return std::nullopt;
  // What is on screen was drawn from the measure's layout.
  const int flags = measured_flags();
  if (flags < 0 || !measure_) return std::nullopt;
  LabelBasis basis = LabelBasis::of(*this);
  if (!(measure_->basis() == basis)) return std::nullopt;
  ShapedText* was = measure_->shaped();
  if (was == nullptr || !was->draws(flags)) return std::nullopt;
  basis.text = next;
  const std::shared_ptr<ShapedText> now = LabelMeasure::shape(basis);
  std::optional<ShapedText::Change> span;
  if (now != nullptr && now->draws(flags))
    span = now->changed_span(*was, flags, text_rect().width());
  // The new text's measure is the one layout asks for next: made once, here, from the shaping
  // just done; a text in the same lines keeps every size of the one before.
  const bool same_sizes = span && span->same_lines;
  if (same_sizes) {
    LabelMeasure kept(*measure_, next, now);
    measure_.emplace(std::move(kept));
  } else {
    measure_.emplace(std::move(basis), now);
  }
  forget_heights();
  if (!span) return std::nullopt;
  if (out_of_sight) return Part{QRect(), same_sizes, false};
  const int x = text_rect().x();
  return Part{QRect(QPoint(x + span->left, 0), QPoint(x + span->right, height() - 1)) & rect(),
              same_sizes};
}

Label* text(Text s) { return new Label(s.q, "text"); }
Label* mono(Text s) {
  auto* l = new Label(s.q, "mono");
  QFont f = l->font();
  f.setFamilies({u"Menlo"_s, QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
  l->setFont(f);
  return l;
}
Label* snippet(Text s) {
  auto* l = new Label(s.q, "snippet");
  QFont f = l->font();
  f.setFamilies({u"Menlo"_s, QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
  l->setFont(f);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}
Label* hint(Text s) { return new Label(s.q, "hint"); }
Label* strong(Text s) { return new Label(s.q, "strong"); }
Label* heading(Text s) { return new Label(s.q, "heading"); }
Label* figure(Text s) { return new Label(s.q, "figure"); }

QWidget* row(Text label, QWidget* value) {
  auto* r = line(12);
  auto* l = new Label(label.q, "row-label");
  l->setWordWrap(false);
  // A name (a provider's, a model's) may be longer than the line: it gives way, but keeps enough
  // to be told apart; short labels never shrink.
  l->set_elide(true);
  l->set_least(6);
  l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  add(r, l);
  // The value side takes the rest of the line and keeps its content at the far end.
  auto* value_side = line(8);
  auto* text_value = qobject_cast<Label*>(value);
  if (text_value != nullptr && (text_value->elided() || text_value->wraps_anywhere())) {
    // A cut or freely wrapped text fills the side and is drawn against its right edge.
    text_value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    box(value_side)->addWidget(value, 1);
  } else {
    // A value is one line, whole: figures, a key and its buttons. A wrapped label in a row would
    // shrink to its narrowest width.
    if (text_value != nullptr) text_value->setWordWrap(false);
    stretch(value_side);
    add(value_side, value);
  }
  box(r)->addWidget(value_side, 1);
  return r;
}

Label* badge(Text s, Tone tone) {
  auto* b = new Label(s.q, "badge");
  b->setWordWrap(false);
  b->setProperty("tone", QString::fromLatin1(tone_key(tone)));
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

Label* notice(Tone tone, Text s) {
  auto* n = new Label(s.q, "notice");
  n->setProperty("tone", QString::fromLatin1(tone_key(tone)));
  return n;
}

Surface::Surface(const char* kind, int corner) : corner_(corner) {
  setProperty("zz", QString::fromLatin1(kind));
  // Qt would paint the styled background before paintEvent, always whole.
  setAttribute(Qt::WA_NoSystemBackground);
}

bool Surface::event(QEvent* event) {
  const bool handled = QFrame::event(event);
  if (ground_may_change(event->type()) || event->type() == QEvent::Show)
    set_opaque(this, ground().has_value());
  return handled;
}

namespace {

std::optional<QColor> solid(const QBrush& brush) {
  if (brush.style() != Qt::SolidPattern || !brush.isOpaque()) return std::nullopt;
  return brush.color();
}

}  // namespace

std::optional<QColor> Surface::ground() const { return flat_ground(this); }

std::optional<QColor> flat_ground(const QWidget* widget) {
  // The widget's rectangle in the coordinates of the widget looked at.
  QRect area = widget->geometry();
  for (const QWidget* w = widget->parentWidget(); w != nullptr;
       area.translate(w->pos()), w = w->parentWidget()) {
    if (const auto* below = qobject_cast<const Surface*>(w)) {
      const int c = below->corner();
      if (!below->rect().adjusted(c, c, -c, -c).contains(area)) return std::nullopt;
      return solid(below->palette().brush(below->backgroundRole()));
    }
    // Only plain widgets are known to paint nothing but a styled background of one colour (the
    // page, the window's root); any other kind may paint anything.
    if (w->metaObject() != &QWidget::staticMetaObject &&
        qobject_cast<const RowSheet*>(w) == nullptr)
      return std::nullopt;
    if (w->testAttribute(Qt::WA_StyledBackground) || w->autoFillBackground() || w->isWindow()) {
      const QBrush brush = w->palette().brush(w->backgroundRole());
      // A transparent background (a scroll area's viewport) shows what is under it in turn.
      if (brush.style() == Qt::SolidPattern && brush.color().alpha() == 0 && !w->isWindow())
        continue;
      return solid(brush);
    }
    if (w->isWindow()) return std::nullopt;
  }
  return std::nullopt;
}

void Surface::paintEvent(QPaintEvent* event) {
  {
    QPainter p(this);
    const QRect changed = event->region().boundingRect();
    const QBrush fill = palette().brush(backgroundRole());
    const bool inside = rect().adjusted(corner_, corner_, -corner_, -corner_).contains(changed);
    if (!testAttribute(Qt::WA_OpaquePaintEvent)) {
      // A new style sheet polishes the widgets one by one: the page may not have had its
      // background back when this surface looked. The next paint is opaque once it has.
      if (ground()) setAttribute(Qt::WA_OpaquePaintEvent, true);
    } else if (!(inside && fill.isOpaque())) {
      // Nothing under an opaque surface is painted: it lays down what it stands on first.
      if (const std::optional<QColor> under = ground()) {
        p.fillRect(changed, *under);
      } else {
        // What stands under it changed without an event that said so: the next paint goes
        // through the widgets under it again.
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        if (QWidget* parent = parentWidget()) parent->update(geometry());
      }
    }
    if (inside) {
      // The border runs inside the corners' band: a change away from it paints none of it.
      p.fillRect(changed, fill);
      return;
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QStyleOption opt;
    opt.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &opt, &p, this);
  }
  QFrame::paintEvent(event);
}

QWidget* notice(Tone tone, QWidget* content) {
  // Corners of 10 px, no border.
  auto* f = new Surface("notice-box", 10);
  f->setProperty("tone", QString::fromLatin1(tone_key(tone)));
  auto* l = new MeasuredColumn(f);
  l->setContentsMargins(12, 10, 12, 10);
  l->setSpacing(0);
  add(f, content);
  return f;
}

QWidget* well(QWidget* content) {
  auto* f = new QFrame;
  f->setProperty("zz", u"well"_s);
  auto* l = new MeasuredColumn(f);
  l->setContentsMargins(10, 10, 10, 10);
  l->setSpacing(0);
  l->addWidget(content);
  return f;
}

Stat::Stat(Text label, Text value, std::optional<Text> note) : Surface("card", 13) {
  auto* layout = new MeasuredColumn(this);
  layout->setSpacing(4);
  layout->setContentsMargins(14, 14, 14, 14);
  setMinimumWidth(132);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  add(this, hint(label));
  value_ = new Label(value.q, "stat-value");
  add(this, value_);
  if (note) {
    note_ = hint(note->q);
    add(this, note_);
  }
  // Tiles on one line share a height; the text stays at the top of a taller tile.
  layout->addStretch(1);
}

void Stat::set(const Text& value, const std::optional<Text>& note) {
  set_text(value_, value);
  if (note && note_ == nullptr) {
    note_ = hint(note->q);
    box(this)->insertWidget(2, note_);
    show_added(note_);
  }
  if (note_ == nullptr) return;
  if (note) set_text(note_, *note);
  show_if(note_, note.has_value());
}

Stat* stat(Text label, Text value, std::optional<Text> note) {
  return new Stat(std::move(label), std::move(value), std::move(note));
}

QWidget* section(Text title, Text explanation) {
  auto* c = column(6);
  box(c)->setContentsMargins(16, 36, 16, 36);
  auto* t = new Label(title.q, "section-title");
  auto* e = new Label(explanation.q, "section-text");
  t->setAlignment(Qt::AlignHCenter);
  e->setAlignment(Qt::AlignHCenter);
  add(c, t);
  add(c, e);
  return c;
}

QWidget* with_hint(QWidget* control, Text hint_text) {
  return column(4, {control, hint(hint_text)});
}

QWidget* with_caption(Text caption, QWidget* select) {
  // Assistive technology names a select by what it chooses, not by its current choice.
  if (select->accessibleName().isEmpty()) select->setAccessibleName(caption.q);
  return column(6, {hint(caption), select});
}

// The items of a line are aligned one by one (`across`), never the line's layout as a whole: a
// layout with an alignment of its own is given the height of its size hint at most, which cuts
// off the last lines of a text that wraps to more lines than its size hint says.
QWidget* line(float gap, std::initializer_list<QWidget*> items) {
  auto* l = new LineLayout;
  l->setSpacing(px(gap));
  return container(l, "line", items);
}

QWidget* column(float gap, std::initializer_list<QWidget*> items) {
  auto* l = new MeasuredColumn;
  l->setSpacing(px(gap));
  return container(l, "column", items);
}

QWidget* flow(float gap, std::initializer_list<QWidget*> items) {
  return container(new WrapLayout(px(gap), false), "flow", items);
}

QWidget* tiles(float gap, std::initializer_list<QWidget*> items) {
  return container(new WrapLayout(px(gap), true), "tiles", items);
}

QLayout* wrapping_row(QWidget* parent, float gap) {
  auto* layout = new WrapLayout(px(gap), false, true);
  parent->setLayout(layout);
  return layout;
}

namespace {

// The first heading drawn in `w`; null when it holds none.
const QLabel* first_heading(const QWidget* w) {
  if (const auto* label = qobject_cast<const QLabel*>(w);
      label != nullptr && label->property("zz").toString() == QLatin1String("heading"))
    return label;
  for (const QWidget* child : drawn_children(w))
    if (const QLabel* found = first_heading(child)) return found;
  return nullptr;
}

}  // namespace

QWidget* card(std::initializer_list<QWidget*> items) {
  // Corners of 12 px inside a 1 px border.
  auto* f = new Surface("card", 13);
  auto* l = new MeasuredColumn(f);
  l->setSpacing(12);
  l->setContentsMargins(16, 16, 16, 16);
  // Named by its heading (`add`): what a screen reader says when the keyboard waits on the card.
  for (QWidget* item : items) add(f, item);
  return f;
}

QWidget* packed(float gap, std::initializer_list<QWidget*> items) {
  auto* r = line(gap, items);
  stretch(r);
  return r;
}

QWidget* alone(QPushButton* button) { return packed(8, {button}); }

QWidget* spread(QWidget* left, QWidget* right, float gap) { return line(gap, {grow(left), right}); }

QWidget* top_line(float gap, std::initializer_list<QWidget*> items) {
  auto* l = new QHBoxLayout;
  l->setSpacing(px(gap));
  auto* w = new QWidget;
  w->setProperty(kTop, true);
  w->setProperty("zz", u"line"_s);
  l->setContentsMargins(0, 0, 0, 0);
  w->setLayout(l);
  for (QWidget* item : items) add(w, item);
  return w;
}

Qt::Alignment across(const QWidget* line) {
  return line->property(kTop).toBool() ? Qt::AlignTop : Qt::AlignVCenter;
}

QWidget* divider() {
  auto* f = new QFrame;
  f->setProperty("zz", u"divider"_s);
  f->setFixedHeight(1);
  f->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return f;
}

Label* ellipsis(Label* label) {
  label->set_elide(true);
  return label;
}

Label* inline_ellipsis(Label* label) {
  ellipsis(label);
  label->setSizePolicy(QSizePolicy::Preferred, label->sizePolicy().verticalPolicy());
  return label;
}

Label* wrap_anywhere(Label* label) {
  label->set_wrap_anywhere(true);
  return label;
}

QWidget* add(QWidget* container_widget, QWidget* child) {
  QLayout* l = container_widget->layout();
  if (auto* b = qobject_cast<QBoxLayout*>(l)) {
    const int factor = grows(child) ? 1 : 0;
    // In a row, items sit centred on the cross axis, or at its top in a top_line.
    if (b->direction() == QBoxLayout::LeftToRight)
      b->addWidget(child, factor, across(container_widget));
    else
      b->addWidget(child, factor);
  } else if (l != nullptr) {
    l->addWidget(child);
  }
  // A card filled after it was made is named by the first heading put in it, as one made with it.
  if (container_widget->property("zz").toString() == QLatin1String("card") &&
      container_widget->accessibleName().isEmpty())
    if (const QLabel* h = first_heading(child); h != nullptr && !h->text().isEmpty())
      container_widget->setAccessibleName(h->text());
  return child;
}

void stretch(QWidget* container_widget) {
  if (auto* b = box(container_widget)) b->addStretch(1);
}

QWidget* grow(QWidget* child) {
  child->setProperty(kGrow, true);
  if (QWidget* parent = child->parentWidget())
    if (auto* b = box(parent)) b->setStretchFactor(child, 1);
  return child;
}

bool grows(const QWidget* child) { return child->property(kGrow).toBool(); }

QWidget* shrinkable(QWidget* widget) {
  widget->setMinimumWidth(0);
  widget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return widget;
}

std::vector<BarShape> bar_shapes(const std::vector<BarItem>& items, float height,
                                 const theme::Theme& t) {
  std::uint64_t scale = 1;
  for (const auto& item : items) scale = std::max(scale, item.value);
  std::vector<BarShape> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item.value == 0) {
      out.push_back({2.0f, t[theme::Role::border]});
      continue;
    }
    const float h =
        std::max(static_cast<float>(item.value) * height / static_cast<float>(scale), 4.0f);
    theme::Hsla fill = t[theme::Role::primary];
    if (i + 1 != items.size()) fill.a *= 0.55f;
    out.push_back({h, fill});
  }
  return out;
}

std::vector<std::size_t> bar_label_items(std::size_t count) {
  std::vector<std::size_t> out;
  if (count == 0) return out;
  out.push_back(0);
  if (count >= 9) out.push_back((count - 1) / 2);
  if (count >= 2) out.push_back(count - 1);
  return out;
}

QWidget* bars(std::vector<BarItem> items, float height) {
  auto* c = column(6);
  auto* labels = line(0);
  labels->setObjectName(u"bars-labels"_s);
  // Three label places (first, middle, last) with space between them; a chart with fewer items
  // hides the ones it does not use.
  for (int k = 0; k < 3; ++k) {
    if (k != 0) stretch(labels);
    add(labels, hint(QString()));
  }
  add(c, new BarPlot({}, height));
  add(c, labels);
  set_bars(c, std::move(items));
  return c;
}

void set_bars(QWidget* chart, std::vector<BarItem> items) {
  // The plot has no meta-object of its own: found by its id.
  auto* plot = static_cast<BarPlot*>(
      chart->findChild<QWidget*>(QStringLiteral("bars-plot"), Qt::FindDirectChildrenOnly));
  auto* labels =
      chart->findChild<QWidget*>(QStringLiteral("bars-labels"), Qt::FindDirectChildrenOnly);
  if (plot == nullptr || labels == nullptr) return;
  const auto shown = bar_label_items(items.size());
  const auto places = labels->findChildren<Label*>(QString(), Qt::FindDirectChildrenOnly);
  // With two labels they stand at the two ends: the middle place stays empty.
  const std::size_t slot_of[3][3] = {{0, 9, 9}, {0, 2, 9}, {0, 1, 2}};
  std::vector<QString> texts(3);
  std::vector<bool> used(3, false);
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const std::size_t slot = slot_of[shown.size() - 1][k];
    texts[slot] = QString::fromStdString(items[shown[k]].label);
    used[slot] = true;
  }
  for (std::size_t k = 0; k < 3 && k < static_cast<std::size_t>(places.size()); ++k) {
    Label* l = places[static_cast<qsizetype>(k)];
    set_text(l, texts[k]);
    show_if(l, used[k]);
  }
  plot->set(std::move(items));
}

}  // namespace zirozuru_ui::kit
