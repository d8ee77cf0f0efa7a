#pragma once

// The sizes QLabel gives a plain text, worked out once per text, font and geometry.
//
// QLabel lays its text out again from its characters for every size it is asked, the dearest part
// of a layout pass, and a changed figure is asked for its sizes at several widths. A plain text is
// laid out here once on unlimited lines: a width that holds its widest line, or any width when it
// cannot break, gives those same lines, so only narrower widths are laid out again (the last few
// are kept). The text is shaped once, into a layout whose lines are broken again for each width
// as the font metrics' bounding rectangle breaks them (`ShapedText`), and the same layout draws
// the label's text; a text the font metrics first rewrite (tabs, line breaks) is measured by them.
// The answers mirror QLabel's own measuring of a plain text as Qt 6.4 does it (its
// `sizeForWidth`: margin, indent, contents margins, the 80-character trial width and its halving,
// the minimum and maximum sizes); a Qt that measures or draws otherwise shows as a failing
// comparison in this file's test, which holds the answers against a real QLabel's and the
// drawing against the painter's.
//
// Only what QLabel lays out with a plain text engine is covered: a rich or selectable text goes
// through a text document and must be measured by QLabel itself.
//
// Thread safety: UI thread only (fonts are measured against the application's screens).

#include <QFont>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

class QLabel;
class QPainter;
class QTextLayout;

namespace zirozuru_ui::kit {

// What a plain text's sizes depend on; any change measures again.
struct LabelBasis {
  QString text;
  QFont font;
  QMargins contents;
  int margin = 0;
  int indent = 0;
  int frame = 0;
  // Alignment, word wrap and tab expansion, as QLabel passes them to its font metrics.
  int flags = 0;
  QSize minimum;
  int maximum_width = 0;
  bool operator==(const LabelBasis&) const = default;

  // The basis of `label` as it stands, its text taken as plain.
  static LabelBasis of(const QLabel& label);
};

// A text shaped once in its font, its lines laid out again for each width asked. Lines are cleared
// and made anew within one layout pass: beginning a pass shapes the text again.
class ShapedText {
 public:
  ShapedText(const QString& text, const QFont& font, int flags);
  ShapedText(const ShapedText&) = delete;
  ShapedText& operator=(const ShapedText&) = delete;
  // What QFontMetrics::boundingRect(QRect(0, 0, width, 2000), flags, text) answers.
  QRect bounding(int width);
  // Whether `draw` draws with these flags: aligned to the left, wrapping as it was measured, and
  // no soft hyphen in the text.
  bool draws(int flags) const;
  // Draws the text in `rect` as QPainter::drawText(rect, flags, text) draws it, when `draws`.
  void draw(QPainter& painter, const QRect& rect, int flags);
  // How this text differs from `before` (same font) drawn on one line `width` wide.
  struct Change {
    // Where, from the left of the rectangle `draw` draws in, the pixels differ: from the first
    // character that changed to the last, or to the end when what follows moved, with whatever
    // their glyphs reach past their advances.
    int left = 0;
    int right = 0;
    // Whether only digits changed, each for one as wide: the text then breaks into the same lines
    // at every width, and every size it reports stays.
    bool same_lines = false;
  };
  // Nothing when either text takes more than one line.
  std::optional<Change> changed_span(ShapedText& before, int flags, int width);
  // Whether the font metrics lay `text` out as given (no tab, line break or length variant).
  static bool fits(const QString& text);

 private:
  // Lays the lines out in `width` as the font metrics do: the text's height and widest line.
  // Lines stop once they fill `stop_at`.
  std::pair<qreal, qreal> lay_out(int flags, int width, qreal stop_at);

  std::unique_ptr<QTextLayout> layout_;
  int flags_;
  qreal leading_;
  bool soft_hyphen_;
  // The lines the layout holds: a label draws at the width it was compared at, and a change is
  // compared with the text as it was last drawn.
  struct Laid {
    qreal line_width = -1;
    qreal stop_at = 0;
    bool whole = false;  // every line, not stopped at `stop_at`
    std::pair<qreal, qreal> size;
  };
  Laid laid_;
};

class LabelMeasure {
 public:
  explicit LabelMeasure(LabelBasis basis);
  // With the text already shaped (by `shape`), or shaped here when null.
  LabelMeasure(LabelBasis basis, std::shared_ptr<ShapedText> shaped);
  // The measure of `text`, shaped in `shaped`, when it lays out in the same lines as `like`'s at
  // every width (ShapedText::Change::same_lines): every size is `like`'s.
  LabelMeasure(const LabelMeasure& like, const QString& text, std::shared_ptr<ShapedText> shaped);
  // The text shaped as a measure of `basis` shapes it; null when the font metrics lay it out
  // otherwise.
  static std::shared_ptr<ShapedText> shape(const LabelBasis& basis);

  const LabelBasis& basis() const { return basis_; }
  // QLabel's sizeHint and minimumSizeHint.
  QSize size() const { return size_; }
  QSize minimum() const { return minimum_; }
  // QLabel's size of the text within `width` (negative: its preferred width); its height is
  // QLabel's heightForWidth.
  QSize size_for(int width) const;
  // The text shaped once, when the font metrics lay it out as given; null otherwise.
  ShapedText* shaped() const { return shaped_.get(); }

 private:
  bool unwrapped_at(int inner) const;
  QRect bounding(int inner) const;
  // The font metrics' bounding rectangle of the text within `inner`, laid out anew.
  QRect bounding_at(int inner) const;

  LabelBasis basis_;
  // The text shaped once when the font metrics lay it out as given; shared, as a measure is copied.
  std::shared_ptr<ShapedText> shaped_;
  QSize size_;
  QSize minimum_;
  // The text on unlimited lines, and whether a narrower line can break it at all.
  QRect unwrapped_;
  bool breakable_ = true;
  // The narrowest line that still holds each unwrapped line whole.
  int holds_from_ = 0;
  // The text laid out at narrower widths (-1: none yet).
  mutable std::pair<int, QRect> narrow_[4] = {{-1, {}}, {-1, {}}, {-1, {}}, {-1, {}}};
  mutable unsigned next_narrow_ = 0;
  int hextra_ = 0;
  int vextra_ = 0;
};

}  // namespace zirozuru_ui::kit
