#include "forms/edit_page.hpp"

#include "kit/kit.hpp"
#include "kit/update.hpp"

#include <QLabel>
#include <QPushButton>

#include <string>

namespace zirozuru::forms {
namespace {

namespace kit = zirozuru_ui::kit;

std::string id_of(std::string_view prefix, std::string_view what) {
  std::string id(prefix);
  id += '-';
  id += what;
  return id;
}

}  // namespace

EditPage::EditPage(shell::Nav nav, QWidget* window, std::string_view id)
    : Page(id), nav_(nav), window_(window) {}

void EditPage::begin(kit::Text heading) {
  QWidget* bar = zirozuru_ui::nav::back_bar(std::move(heading), [nav = nav_] { nav.leave(); });
  // Leaving an edited form drops what was typed (after a question whose Enter confirms): the
  // focus is never handed to it.
  kit::destructive(bar->findChild<QPushButton*>(QStringLiteral("back")));
  add(bar);
}

QPushButton* EditPage::end(Footer footer) {
  error_notice_ = kit::notice(kit::Tone::danger, "");
  if (!footer.error_id.empty()) error_notice_->setObjectName(kit::Text(footer.error_id).q);
  add(error_notice_);
  show_error(std::move(error_));

  auto* save =
      kit::button(id_of(footer.prefix, "save"), std::move(footer.save_label), kit::Style::primary);
  connect(save, &QPushButton::clicked, this, std::move(footer.save));
  auto* cancel = kit::destructive(kit::button(id_of(footer.prefix, "cancel"), "取消"));
  connect(cancel, &QPushButton::clicked, this, [nav = nav_] { nav.leave(); });
  QWidget* buttons = kit::flow(8, {save, cancel});
  if (footer.remove) {
    auto* del = kit::button(id_of(footer.prefix, "delete"), "删除", kit::Style::danger);
    connect(del, &QPushButton::clicked, this, std::move(footer.remove));
    kit::add(buttons, del);
  }
  for (QWidget* w : footer.more) kit::add(buttons, w);
  add(buttons);
  return save;
}

void EditPage::show_error(std::optional<std::string> text) {
  error_ = std::move(text);
  // Before `end` the notice does not exist yet: it takes the error when it is made.
  if (error_notice_ == nullptr) return;
  if (error_) kit::set_text(error_notice_, *error_);
  kit::show_if(error_notice_, error_.has_value());
}

}  // namespace zirozuru::forms
