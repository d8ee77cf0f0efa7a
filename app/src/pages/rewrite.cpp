#include "pages/rewrite.hpp"

#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"

#include <QPlainTextEdit>
#include <QPushButton>

namespace zirozuru::pages::rewrite {
namespace {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;

const char* flag(bool on) { return on ? "true" : "false"; }

}  // namespace

RewritePage::RewritePage(shell::Nav nav, QWidget* window) : EditPage(nav, window, "rewrite-page") {
  const model::Policies stored = zirozuru::app_engine().policies();
  on_ = stored.system.on;
  append_ = stored.system.append;
  clamp_ = stored.clamp_output;

  system_ = form::text_field(this, "rewrite-system", "系统提示词",
                             "例如:回答请用中文,代码注释保持英文。", form::Lines{5});
  system_.set_text(stored.system.text);

  begin("请求改写");

  auto* on =
      kit::toggle("rewrite-system-on", "加上这段系统提示词", on_, [this](bool v) { on_ = v; });
  auto* position = new kit::Segmented("rewrite-position", {"加在原有提示词前面", "加在后面"},
                                      append_ ? 1 : 0, [this](int i) { append_ = i == 1; });
  QWidget* position_line = kit::packed(0, {position});
  add(kit::card(
      {kit::heading("系统提示词"),
       kit::hint(
           "给每个请求都加上一段系统提示词,比如统一的语气或团队规范。工具自己带的系统提示词不会丢,"
           "两段之间空一行。"),
       on, system_.show(), position_line}));

  auto* clamp = kit::toggle("rewrite-clamp", "超出模型上限时压到上限", clamp_,
                            [this](bool v) { clamp_ = v; });
  add(kit::card(
      {kit::heading("最大输出"),
       kit::with_hint(
           clamp,
           "有些工具会请求超出模型能力的最大输出,上游会直接报错。只压超出的,请求里没写的不会补。"
           "上限来自价格表,或你在「模型价格」里自己填的。")}));
  add(kit::notice(
      kit::Tone::accent,
      "针对某一个服务商的「合并/删除请求字段」和「思考标签」,在服务商的编辑页里的「高级选项」。"));

  // The switches and the field hold their own state: nothing here follows the engine.
  end({.prefix = "rewrite", .save = [this] { save(); }});
}

std::string RewritePage::snapshot() const {
  std::string out = system_.lines ? system_.lines->toPlainText().toStdString() : std::string();
  out += '\x1f';
  out += flag(on_);
  out += flag(append_);
  out += flag(clamp_);
  return out;
}

void RewritePage::save() {
  const std::string text = form::value(system_);
  if (on_ && text.empty()) return show_error("写上要加的系统提示词,或者把它关掉");
  engine::Engine e = zirozuru::app_engine();
  model::Policies policies = e.policies();
  policies.system.text = text;
  policies.system.on = on_;
  policies.system.append = append_;
  policies.clamp_output = clamp_;
  if (auto refused = e.set_policies(std::move(policies))) return show_error(std::move(*refused));
  zirozuru_ui::link::notify_saved(window_, "已保存");
  nav_.back();
}

}  // namespace zirozuru::pages::rewrite
