#pragma once

// The frame every guarded edit page shares: the back bar with its heading, whose "‹ 返回" is the
// shell's guarded leave; the page's own body; a red notice that shows why the last save failed;
// and the footer with "保存", "取消" (the guarded leave again) and, for a stored record, "删除".
// A page adds its body between `begin` and `end`; the footer's element ids come from the page's
// prefix ("<prefix>-save", "<prefix>-cancel", "<prefix>-delete").
//
// The shell takes the page's snapshot when it has been made and calls it dirty while a fresh one
// differs; each page says what its snapshot holds.
//
// Thread safety: UI thread only.

#include "kit/text.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QPushButton;

namespace zirozuru::forms {

// What ends an edit page.
struct Footer {
  // The start of the footer's element ids.
  std::string_view prefix;
  // What "保存" runs.
  std::function<void()> save;
  // When set, a red "删除" after "取消" runs it.
  std::function<void()> remove = {};
  // The label "保存" starts with.
  zirozuru_ui::kit::Text save_label = "保存";
  // The page's own controls after the footer's buttons.
  std::vector<QWidget*> more = {};
  // The red notice's element id; empty: it has none.
  std::string_view error_id = {};
};

class EditPage : public zirozuru_ui::nav::Page, public shell::Snapshot {
  Q_OBJECT
 public:
  // Shows `text` in the red notice above the footer; none hides the notice.
  void show_error(std::optional<std::string> text);

 protected:
  // A page with element id `id`, still empty.
  EditPage(shell::Nav nav, QWidget* window, std::string_view id);

  // Adds the back bar with `heading`, before the body; once.
  void begin(zirozuru_ui::kit::Text heading);
  // Adds the red notice (hidden while there is no error) and the footer after the body; once.
  // Returns "保存".
  QPushButton* end(Footer footer);

  shell::Nav nav_;
  QPointer<QWidget> window_;

 private:
  std::optional<std::string> error_;
  QLabel* error_notice_ = nullptr;
};

}  // namespace zirozuru::forms
