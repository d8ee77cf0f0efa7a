/*
 * Builds labelled text editors and selects for forms and turns what they hold back into plain
 * strings. text_field makes the editor and a Field that only points at it, show puts it under its
 * label, and set_text, typed, raw and value then go through the same pointers. A select keeps each
 * option's value as item data beside the label shown, which is how chosen finds it again. No state
 * is held outside the widgets.
 */
#include "form/form.hpp"

#include "common/utf8.hpp"
#include "kit/blocks.hpp"
#include "kit/controls.hpp"

#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace zirozuru_ui::form {
namespace {

QString qid(std::string_view id) {
  return QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
}

}  // namespace

// Null once the editor has been destroyed, since both pointers clear themselves; typed then reads
// as an empty text.
QWidget* Field::editor() const {
  if (line) return line.data();
  return lines.data();
}

QWidget* Field::show() const {
  auto* c = kit::column(6);
  c->setProperty("zz", u"field"_s);
  kit::add(c, kit::hint(label));
  if (QWidget* e = editor()) kit::add(c, e);
  return c;
}

void Field::set_text(kit::Text text) const {
  if (line) {
    line->setText(text.q);
    // A filled-in value longer than the field reads from its start, as the user wrote it; a field
    // being typed in keeps its cursor where the user put it.
    if (!line->hasFocus()) line->setCursorPosition(0);
  }
  if (lines) {
    lines->setPlainText(text.q);
    // Unlike the line edit above, this moves the cursor even while the user is typing here.
    lines->moveCursor(QTextCursor::End);
  }
}

Field text_field(QObject* owner, std::string_view id, kit::Text label, kit::Text placeholder,
                 Input kind) {
  Field f;
  f.label = label.q;
  if (const auto* l = std::get_if<Lines>(&kind)) {
    auto* edit = new QPlainTextEdit;
    edit->setPlaceholderText(placeholder.q);
    edit->setTabChangesFocus(true);
    // Zero rows still give a box one line high.
    const int rows = static_cast<int>(std::max(1u, l->rows));
    // Rows of 14 px text (the style sheet's size) plus the document margins, padding and frame.
    QFont font = edit->font();
    font.setPixelSize(14);
    // With a line spacing of 17 px, three rows make 17 * 3 + 22 = 73 px.
    edit->setFixedHeight(QFontMetrics(font).lineSpacing() * rows + 22);
    f.lines = edit;
  } else {
    auto* edit = new QLineEdit;
    edit->setPlaceholderText(placeholder.q);
    Qt::InputMethodHints hints = Qt::ImhNone;
    if (std::holds_alternative<Email>(kind))
      hints = Qt::ImhEmailCharactersOnly;
    else if (std::holds_alternative<Url>(kind))
      hints = Qt::ImhUrlCharactersOnly;
    else if (std::holds_alternative<Number>(kind))
      hints = Qt::ImhFormattedNumbersOnly;
    // Applies to every kind of line edit, plain text included.
    edit->setInputMethodHints(hints | Qt::ImhNoAutoUppercase);
    f.line = edit;
  }
  QWidget* e = f.editor();
  e->setObjectName(qid(id));
  e->setAccessibleName(label.q);
  // Until it is placed, the owner keeps the editor alive; a layout then adopts it.
  if (auto* w = qobject_cast<QWidget*>(owner)) e->setParent(w);
  return f;
}

QString typed(const Field& field) {
  if (field.line) return field.line->text();
  if (field.lines) return field.lines->toPlainText();
  return {};
}

std::string raw(const Field& field) { return typed(field).toStdString(); }

// The copy is made within this statement because the temporary string from raw ends with it.
std::string value(const Field& field) { return std::string(common::utf8::trim(raw(field))); }

QComboBox* select(std::string_view id,
                  const std::vector<std::pair<std::string, std::string>>& options,
                  std::optional<int> initial) {
  auto* box = new kit::Select;
  box->setObjectName(qid(id));
  for (const auto& [v, label] : options)
    box->addItem(QString::fromStdString(label), QString::fromStdString(v));
  // Set after the options are added: the range check needs the count, and a combo box selects its
  // first item by itself. With three options, 3 or -2 leaves nothing chosen.
  box->setCurrentIndex(initial && *initial >= 0 && *initial < box->count() ? *initial : -1);
  return box;
}

std::optional<std::string> chosen(const QComboBox* select) {
  if (select == nullptr) return std::nullopt;
  const int i = select->currentIndex();
  if (i < 0 || i >= select->count()) return std::nullopt;
  return select->itemData(i).toString().toStdString();
}

QWidget* labelled_select(kit::Text label, QWidget* select) {
  return kit::with_caption(std::move(label), select);
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a\n\n b" gives "a", an empty piece that is dropped, then "b"; start becomes 6, past the size
  // of 5, and the loop ends. When start equals the size, the piece is empty and dropped too.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = common::utf8::trim(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace zirozuru_ui::form
