#include "kit/label_measure.hpp"

#include <QFontMetrics>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

namespace zirozuru_ui::kit {
namespace {

// True when no line of `text` can break anywhere but at its line ends: a figure, a time. The text
// layout breaks lines where these boundaries say it may.
bool unbreakable(const QString& text) {
  QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
  for (qsizetype at = lines.toNextBoundary(); at > 0 && at < text.size();
       at = lines.toNextBoundary())
    if (!(lines.boundaryReasons() & QTextBoundaryFinder::MandatoryBreak)) return false;
  return true;
}

// Characters' left and right bearings in a font, kept: a figure's digits come back with every
// request, and the font asks its engine for the glyph each time.
struct Bearings {
  qreal left = 0;
  qreal right = 0;
};
class FontBearings {
 public:
  // The table of `font`, looked up once for a whole text: fonts compare slowly.
  static FontBearings& of(const QFont& font) {
    static std::vector<std::unique_ptr<FontBearings>> kept;
    for (const auto& k : kept)
      if (k->font_ == font) return *k;
    // A few fonts measure every label; a window that keeps changing fonts starts again.
    if (kept.size() >= 16) kept.clear();
    kept.push_back(std::unique_ptr<FontBearings>(new FontBearings(font)));
    return *kept.back();
  }
  // The font's leading, asked of its engine once.
  qreal leading() const { return leading_; }
  Bearings operator[](QChar c) {
    const auto found = bearings_.constFind(c.unicode());
    if (found != bearings_.constEnd()) return *found;
    const Bearings b{metrics_.leftBearing(c), metrics_.rightBearing(c)};
    bearings_.insert(c.unicode(), b);
    return b;
  }

 private:
  explicit FontBearings(const QFont& font)
      : font_(font), metrics_(font), leading_(metrics_.leading()) {}
  QFont font_;
  QFontMetricsF metrics_;
  qreal leading_;
  QHash<char16_t, Bearings> bearings_;
};

// How far past its advance the last glyph of a line may reach; a line that takes it must leave
// that room too. Unknown (-1) for characters outside the basic plane.
int overhang(const QString& text, const QFont& font) {
  FontBearings& bearings = FontBearings::of(font);
  int most = 0;
  for (const QChar c : text) {
    if (c.isSurrogate()) return -1;
    // As QFontMetrics::rightBearing rounds it.
    most = std::max(most, -qRound(bearings[c].right));
  }
  return most;
}

}  // namespace

ShapedText::ShapedText(const QString& text, const QFont& font, int flags)
    : layout_(std::make_unique<QTextLayout>(text, font)),
      flags_(flags),
      leading_(FontBearings::of(font).leading()),
      soft_hyphen_(text.contains(QChar::SoftHyphen)) {
  // As the font metrics set their text up: left to right, aligned by them rather than by the
  // layout, wrapping anywhere only when asked.
  QTextOption option;
  option.setTextDirection(Qt::LeftToRight);
  option.setAlignment((flags & Qt::AlignJustify) ? Qt::AlignJustify : Qt::AlignLeft);
  if (flags & Qt::TextWrapAnywhere) option.setWrapMode(QTextOption::WrapAnywhere);
  layout_->setTextOption(option);
  layout_->setCacheEnabled(true);
  layout_->beginLayout();
}

bool ShapedText::fits(const QString& text) {
  // The font metrics turn these into spaces, line separators or tab stops first; U+009C splits a
  // text into length variants.
  for (const QChar c : text)
    if (c == u'\t' || c == u'\r' || c == u'\n' || c == QChar(0x9C)) return false;
  return !text.isEmpty();
}

std::pair<qreal, qreal> ShapedText::lay_out(int flags, int width, qreal stop_at) {
  // Lines as wide as the rectangle when wrapping (else unlimited), each put on a whole pixel
  // below the one before with the font's leading between them.
  const bool wrap = (flags & Qt::TextWordWrap) || (flags & Qt::TextWrapAnywhere);
  const qreal line_width = wrap ? std::max<qreal>(0, width) : 0x01000000;
  // Lines laid out whole and lower than `stop_at` are the ones a stop there would leave.
  if (laid_.line_width == line_width &&
      (laid_.stop_at == stop_at || (laid_.whole && laid_.size.first < stop_at)))
    return laid_.size;
  qreal height = -leading_;
  qreal widest = 0;
  bool whole = true;
  layout_->clearLayout();
  for (QTextLine line = layout_->createLine(); line.isValid(); line = layout_->createLine()) {
    line.setLineWidth(line_width);
    height += leading_;
    height = std::ceil(height);
    line.setPosition(QPointF(0, height));
    height += line.ascent() + line.descent();
    widest = std::max(widest, line.naturalTextWidth());
    // Drawing lays out no line below the one that fills the rectangle.
    if (height >= stop_at) {
      whole = false;
      break;
    }
  }
  laid_ = Laid{line_width, stop_at, whole, {height, widest}};
  return laid_.size;
}

QRect ShapedText::bounding(int width) {
  const auto [height, widest] = lay_out(flags_, width, std::numeric_limits<qreal>::infinity());
  // Aligned in the 2000-pixel-high space and rounded out to whole pixels.
  qreal x = 0;
  qreal y = 0;
  if (flags_ & Qt::AlignBottom)
    y = 2000 - height;
  else if (flags_ & Qt::AlignVCenter)
    y = (2000 - height) / 2;
  if (flags_ & Qt::AlignRight)
    x = width - widest;
  else if (flags_ & Qt::AlignHCenter)
    x = (width - widest) / 2;
  return QRectF(x, y, widest, height).toAlignedRect();
}

bool ShapedText::draws(int flags) const {
  // A soft hyphen is drawn otherwise by the painter's own layout.
  return !soft_hyphen_ && !(flags & (Qt::AlignRight | Qt::AlignHCenter | Qt::AlignJustify)) &&
         (flags & Qt::TextWordWrap) == (flags_ & Qt::TextWordWrap) &&
         (flags & Qt::TextWrapAnywhere) == (flags_ & Qt::TextWrapAnywhere);
}

void ShapedText::draw(QPainter& painter, const QRect& rect, int flags) {
  const auto [height, widest] =
      lay_out(flags, rect.width(),
              (flags & Qt::TextDontClip) ? std::numeric_limits<qreal>::infinity() : rect.height());
  qreal y = 0;
  if (flags & Qt::AlignBottom)
    y = rect.height() - height;
  else if (flags & Qt::AlignVCenter)
    y = (rect.height() - height) / 2;
  // Cut at the rectangle when the text reaches past it, as drawText does.
  const bool clip = !(flags & Qt::TextDontClip) &&
                    !QRectF(rect).contains(QRectF(rect.x(), rect.y() + y, widest, height));
  if (clip) {
    painter.save();
    painter.setClipRect(rect, Qt::IntersectClip);
  }
  const QPointF at(rect.x(), rect.y() + y);
  for (int i = 0; i < layout_->lineCount(); ++i) layout_->lineAt(i).draw(&painter, at);
  if (clip) painter.restore();
}

std::optional<ShapedText::Change> ShapedText::changed_span(ShapedText& before, int flags,
                                                           int width) {
  const QString was = before.layout_->text();
  const QString now = layout_->text();
  const QFont font = layout_->font();
  if (!(before.layout_->font() == font)) return std::nullopt;
  const qsizetype shortest = std::min(was.size(), now.size());
  qsizetype head = 0;
  while (head < shortest && was[head] == now[head]) ++head;
  qsizetype tail = 0;
  while (tail < shortest - head && was[was.size() - 1 - tail] == now[now.size() - 1 - tail]) ++tail;
  // One shared character more on each side, whole clusters: a kerning pair or a ligature joins a
  // changed character to its neighbour.
  const auto in_cluster = [](QChar c) { return c.isLowSurrogate() || c.isMark(); };
  qsizetype from = head > 0 ? head - 1 : 0;
  while (from > 0 && in_cluster(now[from])) --from;
  qsizetype was_to = was.size() - tail;
  qsizetype now_to = now.size() - tail;
  if (tail > 0) {
    ++was_to;
    ++now_to;
  }
  while (now_to < now.size() && in_cluster(now[now_to])) {
    ++was_to;
    ++now_to;
  }
  const qreal unlimited = std::numeric_limits<qreal>::infinity();
  before.lay_out(flags, width, unlimited);
  lay_out(flags, width, unlimited);
  if (before.layout_->lineCount() != 1 || layout_->lineCount() != 1) return std::nullopt;
  const QTextLine a = before.layout_->lineAt(0);
  const QTextLine b = layout_->lineAt(0);
  const qreal left =
      std::min(a.cursorToX(static_cast<int>(from)), b.cursorToX(static_cast<int>(from)));
  qreal right = a.cursorToX(static_cast<int>(was_to));
  const bool moved = right != b.cursorToX(static_cast<int>(now_to));
  // Digits changed for digits that start and end where they did leave every other character, and
  // so every line, where it was at any width.
  bool digits = !moved && was.size() == now.size();
  // And reach as far past their advance: a line breaks where its last glyph's reach still fits.
  FontBearings& bearings = FontBearings::of(font);
  const auto reach = [&](QChar c) { return std::min<qreal>(0, bearings[c].right); };
  for (qsizetype i = head; digits && i < was.size() - tail; ++i) {
    if (was[i] == now[i]) continue;
    const int at = static_cast<int>(i);
    digits = was[i].isDigit() && now[i].isDigit() && a.cursorToX(at) == b.cursorToX(at) &&
             a.cursorToX(at + 1) == b.cursorToX(at + 1) && reach(was[i]) == reach(now[i]);
  }
  if (moved) {
    // What follows the change stands elsewhere now: all of it is drawn again.
    right = std::max(a.naturalTextWidth(), b.naturalTextWidth());
    was_to = was.size();
    now_to = now.size();
  }
  // Glyphs may reach past their advances: a changed one may have drawn, or draw, there.
  int reach_left = 0;
  int reach_right = 0;
  for (const auto& [text, to] : {std::pair{&was, was_to}, std::pair{&now, now_to}}) {
    for (qsizetype i = from; i < to; ++i) {
      // The font metrics give no bearings for a character outside the basic plane.
      if ((*text)[i].isSurrogate()) return std::nullopt;
      const Bearings g = bearings[(*text)[i]];
      reach_left = std::max(reach_left, static_cast<int>(std::ceil(-g.left)));
      reach_right = std::max(reach_right, static_cast<int>(std::ceil(-g.right)));
    }
  }
  // A pixel more on each side for bearings rounded to whole pixels and for the antialiased edge.
  return Change{static_cast<int>(std::floor(left)) - reach_left - 1,
                static_cast<int>(std::ceil(right)) + reach_right + 1, digits};
}

LabelBasis LabelBasis::of(const QLabel& label) {
  LabelBasis b;
  b.text = label.text();
  b.font = label.font();
  b.contents = label.contentsMargins();
  b.margin = label.margin();
  b.indent = label.indent();
  b.frame = label.frameWidth();
  const Qt::LayoutDirection direction = b.text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
  const int align = static_cast<int>(label.alignment()) | Qt::TextExpandTabs |
                    (label.wordWrap() ? Qt::TextWordWrap : 0);
  // Centring is left out of measuring, as QLabel does: it only moves the text.
  b.flags = static_cast<int>(QStyle::visualAlignment(direction, Qt::Alignment(align))) &
            ~(Qt::AlignVCenter | Qt::AlignHCenter);
  b.minimum = label.minimumSize();
  b.maximum_width = label.maximumWidth();
  return b;
}

LabelMeasure::LabelMeasure(LabelBasis basis) : LabelMeasure(std::move(basis), nullptr) {}

std::shared_ptr<ShapedText> LabelMeasure::shape(const LabelBasis& basis) {
  if (!ShapedText::fits(basis.text)) return nullptr;
  return std::make_shared<ShapedText>(basis.text, basis.font, basis.flags);
}

LabelMeasure::LabelMeasure(const LabelMeasure& like, const QString& text,
                           std::shared_ptr<ShapedText> shaped)
    : LabelMeasure(like) {
  basis_.text = text;
  shaped_ = std::move(shaped);
}

LabelMeasure::LabelMeasure(LabelBasis basis, std::shared_ptr<ShapedText> shaped)
    : basis_(std::move(basis)), shaped_(std::move(shaped)) {
  const LabelBasis& k = basis_;
  const QFontMetrics fm(k.font);
  hextra_ = 2 * k.margin;
  vextra_ = hextra_;
  int m = k.indent;
  if (m < 0 && k.frame != 0) m = fm.horizontalAdvance(u'x') - k.margin * 2;
  if (m > 0) {
    if (k.flags & (Qt::AlignLeft | Qt::AlignRight)) hextra_ += m;
    if (k.flags & (Qt::AlignTop | Qt::AlignBottom)) vextra_ += m;
  }
  const int sides = k.contents.left() + k.contents.right();
  if (shaped_ == nullptr) shaped_ = shape(k);
  unwrapped_ = bounding_at(std::max(QWIDGETSIZE_MAX, k.minimum.width()) - hextra_ - sides);
  breakable_ = !unbreakable(k.text);
  const int reach = breakable_ ? overhang(k.text, k.font) : 0;
  holds_from_ = reach < 0 || k.text.contains(QChar::SoftHyphen) ? std::numeric_limits<int>::max()
                                                                : unwrapped_.width() + reach;
  size_ = size_for(-1);
  minimum_ =
      QSize(size_for(0).width(), std::min(size_for(QWIDGETSIZE_MAX).height(), size_.height()));
}

bool LabelMeasure::unwrapped_at(int inner) const {
  return !(basis_.flags & Qt::TextWordWrap) || !breakable_ || inner >= holds_from_;
}

QRect LabelMeasure::bounding(int inner) const {
  if (unwrapped_at(inner)) return unwrapped_;
  // The preferred and the least size, and a height, may ask for the same narrow width.
  for (const auto& [width, rect] : narrow_)
    if (width == inner) return rect;
  const QRect rect = bounding_at(inner);
  narrow_[next_narrow_++ % std::size(narrow_)] = {inner, rect};
  return rect;
}

QRect LabelMeasure::bounding_at(int inner) const {
  if (shaped_ != nullptr) return shaped_->bounding(inner);
  return QFontMetrics(basis_.font).boundingRect(0, 0, inner, 2000, basis_.flags, basis_.text);
}

QSize LabelMeasure::size_for(int width) const {
  const LabelBasis& k = basis_;
  if (k.minimum.width() > 0) width = std::max(width, k.minimum.width());
  const QSize sides(k.contents.left() + k.contents.right(), k.contents.top() + k.contents.bottom());
  const bool try_width = width < 0 && (k.flags & Qt::TextWordWrap);
  const QFontMetrics fm(k.font);
  if (try_width)
    width = std::min(fm.averageCharWidth() * 80, k.maximum_width);
  else if (width < 0)
    width = 2000;
  width -= hextra_ + sides.width();
  QRect br = bounding(width);
  if (try_width && br.height() < 4 * fm.lineSpacing() && br.width() > width / 2)
    br = bounding(width / 2);
  if (try_width && br.height() < 2 * fm.lineSpacing() && br.width() > width / 4)
    br = bounding(width / 4);
  return (QSize(br.width() + hextra_, br.height() + vextra_) + sides).expandedTo(k.minimum);
}

}  // namespace zirozuru_ui::kit
