#pragma once

// Labelled text fields and selects of the forms, and the readers that take their values back.
// A form builds each field once and keeps it for its whole life; it sets the initial text itself
// and reads the value when the user saves. Fields are never rebuilt by a refresh.
//
// Thread safety: UI thread only.

#include "kit/text.hpp"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace zirozuru_ui::form {

// The kind of text a field takes. Email, Url and Number only tell the system's text input what
// is typed (keyboard hints); the form checks the value when it saves.
struct Plain {};
struct Email {};
struct Url {};
struct Number {};
struct Lines {
  unsigned rows = 3;
};
using Input = std::variant<Plain, Email, Url, Number, Lines>;

// A labelled text field: the label and the editor (a line edit, or a plain-text edit for Lines).
struct Field {
  QString label;
  QPointer<QLineEdit> line;
  QPointer<QPlainTextEdit> lines;

  // The editor widget, whichever it is.
  QWidget* editor() const;
  // The label (12 px, muted) above the editor, in a column with gap 6. Call once: the editor
  // moves into it.
  QWidget* show() const;
  // Replaces the text (a form loading its record); the cursor goes to the end.
  void set_text(kit::Text text) const;
};

// A new field whose editor has the element id `id` (its accessible name is the label).
Field text_field(QObject* owner, std::string_view id, kit::Text label, kit::Text placeholder,
                 Input kind);

// The field's text as typed, white space included (snapshots compare untrimmed texts).
QString typed(const Field& field);
std::string raw(const Field& field);
// The field's text without white space at either end.
std::string value(const Field& field);

// A select: options of (value, label), shown by label. `initial` chooses a position; none leaves
// nothing chosen.
QComboBox* select(std::string_view id,
                  const std::vector<std::pair<std::string, std::string>>& options,
                  std::optional<int> initial);
// The chosen option's value, or none when nothing is chosen.
std::optional<std::string> chosen(const QComboBox* select);

// A 12 px muted label above a select (column, gap 6).
QWidget* labelled_select(kit::Text label, QWidget* select);

// The non-empty lines of a text, each without white space at either end, in order.
std::vector<std::string> lines(std::string_view text);

}  // namespace zirozuru_ui::form
