#include "pages/me/deletion.hpp"

#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "kit/update.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;

DeleteCard::DeleteCard(QWidget* page, QWidget* window, std::function<void()> render)
    : Card(page, window, std::move(render)) {
  auto* del = on_click(kit::button("me-delete", "删除账号", kit::Style::danger), this, [this] {
    kit::confirm(window_, "删除账号?",
                 "云端的同步数据和所有访问码都会被删除,不能恢复。别人手里的访问码会立刻失效。",
                 "删除", kit::Risk::destroys, [](QWidget* w) {
                   zirozuru_ui::link::notify_result(w, zirozuru::app_engine().account_delete(),
                                                    "账号已删除");
                 });
  });
  widget_ = kit::card(
      {kit::heading("删除账号"),
       kit::hint("会删除云端的账号数据(同步的配置、访问码)。各设备上的本地配置不受影响。"),
       kit::alone(del)});
}

void DeleteCard::render(const engine::account::AccountView& a) {
  kit::show_if(widget_, a.signed_in);
}

}  // namespace zirozuru::pages::me
