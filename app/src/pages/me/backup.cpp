#include "pages/me/backup.hpp"

#include "common/utf8.hpp"
#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"
#include "pages/me_text.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;

BackupCard::BackupCard(QWidget* page, QWidget* window, std::function<void()> render)
    : Card(page, window, std::move(render)) {
  import_text_ =
      form::text_field(page, "me-import", "要导入的配置", "把导出的配置粘贴在这里", form::Lines{4});

  auto* exp = on_click(kit::button("me-export", "复制配置"), this, [this] {
    kit::confirm(
        window_, "复制配置?",
        "复制的文字里有你所有服务商的 API Key(明文),不要发给别人,用完记得清掉剪贴板。", "复制",
        kit::Risk::none,
        // The export holds every API key in clear: it goes to the clipboard and nowhere else.
        [](QWidget* w) { kit::copy(w, zirozuru::app_engine().export_config(), "配置"); });
  });
  auto* paste = on_click(kit::button("me-import-paste", "粘贴"), this, [this] { paste_import(); });
  // Overwrites providers and routes of the same id (after a question).
  auto* run = on_click(kit::destructive(kit::button("me-import-run", "导入", kit::Style::primary)),
                       this, [this] { import(); });
  widget_ = kit::card(
      {kit::heading("备份与迁移"),
       kit::hint(
           "把服务商、路由和隐私遮蔽与请求改写的设置(包含 API Key)导出成一段文字,换电脑或做备份时再导入。导入时 id "
           "相同的服务商和路由会被覆盖,遮蔽与改写设置整份替换,别的都不动。访问密钥只属于这台设备,不在里面。"),
       kit::alone(exp), kit::divider(), import_text_.show(), kit::flow(8, {paste, run})});
}

void BackupCard::paste_import() {
  const QString text = QGuiApplication::clipboard()->text();
  if (text.isEmpty()) return toast_error("剪贴板里没有文字");
  // The whole field, not only a selection.
  import_text_.lines->setPlainText(text);
}

void BackupCard::import() {
  // Taken as typed: the engine reads the text whole.
  const std::string text = import_text_.lines->toPlainText().toStdString();
  if (common::utf8::trim(text).empty()) return toast_error("先把导出的配置粘贴进来");
  QPointer<BackupCard> self(this);
  kit::confirm(
      window_, "导入这份配置?",
      "id 相同的服务商会被覆盖,同名的路由会被替换,别的不动。导入后可以在「服务商」里检查。", "导入",
      kit::Risk::replaces, [self, text](QWidget* w) {
        auto r = zirozuru::app_engine().import_config(text);
        if (!r) {
          kit::toast(w, kit::kFailure, r.message());
          return;
        }
        zirozuru_ui::link::notify_saved(w, import_result_text(*r));
        if (self) self->clear_import();
      });
}

void BackupCard::clear_import() { import_text_.set_text(""); }

}  // namespace zirozuru::pages::me
