#pragma once

// The building blocks every page and form draws with, so that sizes, weights, spacings and
// colours are the same everywhere. Each builder returns a new widget without a parent for the
// caller to place (a layout adopts it). Blocks carry their kind in the "zz" property (and a tone
// in "tone"); the installed theme's style sheet gives them their look, so a change of theme shows
// at once without rebuilding anything.
//
// Containers are widgets with a box layout: add children with `add` (or pass them at once);
// `stretch` pushes what follows to the far end, `grow` lets one child take the free length.
//
// Thread safety: UI thread only.

#include "kit/label_measure.hpp"
#include "kit/text.hpp"
#include "kit/tone.hpp"

#include <QColor>
#include <QFrame>
#include <QLabel>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;
class QPushButton;

namespace zirozuru_ui::kit {

// A text block; when cut with `ellipsis` it draws on one line ending in "…" and reports width 0
// as its minimum, so it never forces its row wider; cut, its whole text is its tooltip. With
// `wrap_anywhere` it wraps at word boundaries where it can and inside a word that is wider than
// its line (a long key, an address, a note typed without spaces), so no text forces its row wider
// either; a text selectable with the mouse stays so, in the lines it is drawn in.
class Label : public QLabel {
  Q_OBJECT
 public:
  explicit Label(const QString& text, const char* kind);
  void set_elide(bool on);
  // Cut with "…", it still keeps its first `characters` whole (all of a shorter text): a line
  // that has to give way takes the room from its longer items first.
  void set_least(int characters);
  bool elided() const { return elide_; }
  void set_wrap_anywhere(bool on);
  bool wraps_anywhere() const { return anywhere_; }
  // Sets the text, repainting only where its pixels change when it stays on one line where it
  // stands (a figure inside a sentence); QLabel::setText repaints all of the label.
  void change_text(const QString& text);
  // A plain text answers with QLabel's sizes from a layout made once (LabelMeasure), for the
  // text, font and geometry it was measured with; any other text is measured by QLabel.
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  struct Measured {
    int width = -1;
    int height = 0;
  };
  bool elide_ = false;
  bool anywhere_ = false;
  int least_ = 0;
  // Whether the mouse selects in the lines this label draws itself, rather than in QLabel's.
  bool selects_itself() const;
  // The character position under `at` in the lines drawn.
  int position_of(QPoint at) const;
  // Where a mouse selection under way started; -1 when none is.
  int anchor_ = -1;
  // QLabel lays a selectable or rich text out in a document: those measure as QLabel does.
  bool plain() const;
  // Paints the text from the layout it was measured with, on `under` laid over `area` first when
  // given; false (and nothing painted) when QLabel must paint it.
  bool draw_measured(const QRect& area, std::optional<QColor> under);
  // The flat colour under a label that paints it itself (it then tells Qt it is opaque); nothing
  // when the widgets under it paint.
  std::optional<QColor> ground();
  // Whether the label looked for the colour under it since it was last polished or moved to
  // another parent, while shown.
  bool ground_known_ = false;
  // Whether the label was painted since it was last shown: until then a new text is painted whole
  // anyway (a page that catches up as it comes on screen, a row scrolled out of sight).
  bool painted_ = false;
  // The flags the measure's layout draws the text with, or -1 when QLabel must draw it.
  int measured_flags() const;
  // What stands between the label's edges and its text: the contents' margins, the margin, and
  // QLabel's indent beside a frame.
  QMargins around_text() const;
  // Where the text is drawn.
  QRect text_rect() const;
  // Where `next` changes the pixels of the text drawn now (nowhere when the label is out of
  // sight), and whether it keeps every size the label reports; nothing when all must be
  // repainted.
  struct Part {
    QRect rect;
    bool same_sizes = false;
    bool in_sight = true;
  };
  std::optional<Part> changed_part(const QString& next);
  const LabelMeasure& measure() const;
  void forget_heights() const;
  mutable std::optional<LabelMeasure> measure_;
  mutable QString measured_text_;
  mutable Measured measured_[8];
  mutable unsigned next_ = 0;
  // The size asked for by a text that wraps anywhere, and the text it was measured for.
  mutable QSize hinted_;
  mutable QString hinted_text_;
};

// Text styles: 14 px foreground; 13 px monospace ("Menlo", else the system's); 12 px muted;
// 14 px weight 600; 16 px weight 600; 22 px weight 700. All wrap.
Label* text(Text s);
Label* mono(Text s);
Label* hint(Text s);
Label* strong(Text s);
Label* heading(Text s);
Label* figure(Text s);

// A label/value line: the 14 px muted label on the left, the value on the right. A value that is
// cut with "…" or wraps anywhere gives way first; any other value keeps its width, and a label
// too long for what it leaves is cut with "…" after its first few characters.
QWidget* row(Text label, QWidget* value);
// A pill chip tinted by the tone; one line.
Label* badge(Text s, Tone tone);
// A block of monospace text (a sample, a snippet) in a muted box with 10 px padding and 8 px
// corners; it wraps.
Label* snippet(Text s);
// A tinted message box; the tone comes first here.
Label* notice(Tone tone, Text s);
// The same tinted box around other content (a text and a button in a row): padding 12 × 10, its
// texts in the tone's colour.
QWidget* notice(Tone tone, QWidget* content);
// A box on the muted fill (padding 10, corner radius 8) around content, such as a snippet to paste.
QWidget* well(QWidget* content);
// A card, a tile or a notice box, drawn by the style sheet from its "zz" kind. The style sheet
// draws a surface's rounded fill and border whole however little of it is repainted, the larger
// part of what a changed figure costs to paint; a repaint clear of the corners and the border
// (`corner` px from every edge) needs only the fill, and gets the same pixels.
//
// A surface standing on a flat colour (the page's, or a surface's fill clear of its corners) paints
// that colour under its corners itself and tells Qt it is opaque: a change inside it then repaints
// it alone, not the page, the window and every widget between them under it too.
class Surface : public QFrame {
  Q_OBJECT
 public:
  Surface(const char* kind, int corner);
  // How far from every edge the rounded corners and the border reach.
  int corner() const { return corner_; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // The flat colour the widgets under this surface paint where it stands; nothing when they paint
  // anything else, or may.
  std::optional<QColor> ground() const;

  int corner_;
};

// The flat colour the widgets under `widget` paint where it stands: the page's, a surface's fill
// clear of its corners, through plain widgets that paint nothing; nothing when they paint anything
// else, or may.
std::optional<QColor> flat_ground(const QWidget* widget);

// A statistic tile at least 132 px wide: muted label, 24 px bold value, optional muted note.
// `set` updates value and note in place (the same text is a no-op).
class Stat : public Surface {
  Q_OBJECT
 public:
  Stat(Text label, Text value, std::optional<Text> note);
  void set(const Text& value, const std::optional<Text>& note = std::nullopt);
  Label* value() const { return value_; }
  // Null until a note is first given.
  Label* note() const { return note_; }

 private:
  Label* value_;
  Label* note_ = nullptr;
};
Stat* stat(Text label, Text value, std::optional<Text> note = std::nullopt);
// The empty state of a list: a centred 16 px title over a muted explanation.
QWidget* section(Text title, Text explanation);
// The control with a 12 px muted hint under it.
QWidget* with_hint(QWidget* control, Text hint_text);
// A 12 px muted caption above a select (the same as form::labelled_select); the caption names the
// select for assistive technology unless it has a name already.
QWidget* with_caption(Text caption, QWidget* select);

// Layout containers. line: a row, items centred; column; flow: a wrapping row, items centred;
// tiles: a wrapping row whose items share the row's width and height.
QWidget* line(float gap, std::initializer_list<QWidget*> items = {});
QWidget* column(float gap, std::initializer_list<QWidget*> items = {});
QWidget* flow(float gap, std::initializer_list<QWidget*> items = {});
QWidget* tiles(float gap, std::initializer_list<QWidget*> items = {});
// The layout of a flow for a widget of its own (a segmented control): it asks for its items on one
// line, and where it is given less, wraps them onto further lines. Returns it, installed.
QLayout* wrapping_row(QWidget* parent, float gap);
// A card: column with gap 12, padding 16, the card fill, a 1 px border, corner radius 12. The first
// heading put in it (made with it or added) names it for assistive technology, which reads the
// name when the keyboard waits on the card; one without a heading is named by its page
// (`set_name`).
QWidget* card(std::initializer_list<QWidget*> items = {});
// A line whose items sit together at its start; the free width stays after them.
QWidget* packed(float gap, std::initializer_list<QWidget*> items);
// A single button at the start of its own line.
QWidget* alone(QPushButton* button);
// A line with `left` taking the free width and `right` at the far end, both centred on the line.
// A text on the left wraps in all the room the right side leaves it.
QWidget* spread(QWidget* left, QWidget* right, float gap = 8);
// A line whose items sit at its top rather than centred on it: a badge or a time beside a text
// that may wrap onto more lines.
QWidget* top_line(float gap, std::initializer_list<QWidget*> items = {});
// Where a line places an item across it: at its top in a top_line, else centred.
Qt::Alignment across(const QWidget* line);
// A 1 px line in the border colour.
QWidget* divider();
// Cuts a text block to one line ending in "…" when it does not fit; returns it.
Label* ellipsis(Label* label);
// A text cut with "…" that sits among other items of a line: it takes its natural width while
// there is room and gives way when there is not (`ellipsis` alone only fills a free width).
Label* inline_ellipsis(Label* label);
// Lets a text block wrap inside words too, so that nothing in it makes its row wider than the
// window; returns it. For free texts that may hold long unbroken runs (notes, names, addresses).
Label* wrap_anywhere(Label* label);

// Appends to a container made above; returns the child.
QWidget* add(QWidget* container, QWidget* child);
// Appends a stretch: what follows sits at the far end (a row's two ends pushed apart).
void stretch(QWidget* container);
// Lets `child` take the free length of its line or column (its share, stretch 1, beside others
// that grow): at once when it is already in one, else when `add` or `insert` places it. Returns it.
QWidget* grow(QWidget* child);
// Whether `grow` was said of the child.
bool grows(const QWidget* child);
// Lets a widget become narrower than its content, down to nothing, so that what stands beside it
// on a line keeps its room however long its text is; returns it. Its height still follows its
// content.
QWidget* shrinkable(QWidget* widget);

// The small bar chart: one bar per item, left to right, the last highlighted, with the labels of
// the first, the middle (9 items or more) and the last item under it.
struct BarItem {
  std::string label;
  std::uint64_t value = 0;
  friend bool operator==(const BarItem&, const BarItem&) = default;
};
QWidget* bars(std::vector<BarItem> items, float height);
// Brings a chart made by `bars` to new items; nothing is redrawn when they are the same.
void set_bars(QWidget* bars, std::vector<BarItem> items);

// What the chart draws, for the installed theme: each bar's height (px) and fill.
struct BarShape {
  float height = 0;
  theme::Hsla fill;
};
std::vector<BarShape> bar_shapes(const std::vector<BarItem>& items, float height,
                                 const theme::Theme& theme);
// Which items' labels stand under the chart.
std::vector<std::size_t> bar_label_items(std::size_t count);

}  // namespace zirozuru_ui::kit
