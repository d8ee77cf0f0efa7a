#include "pages/me/tools.hpp"

#include "engine/engine.hpp"
#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "kit/update.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"
#include "pages/me_text.hpp"

#include <QPushButton>

#include <fmt/format.h>

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;

ToolsCard::ToolsCard(QWidget* page, QWidget* window, std::function<void()> render)
    : Card(page, window, std::move(render)) {
  auto* c = kit::card(
      {kit::heading("接入工具"),
       kit::hint(
           "把这个网关的地址和本地密钥写进工具自己的配置文件。只改这两项、别的内容不动;第一次改之前会记下原样,可以随时还原。")});
  for (unsigned i = 0; i < tools_.size(); ++i) {
    ToolRow& row = tools_[i];
    row.badge = kit::badge("", kit::Tone::muted);
    row.badge->setObjectName(kit::indexed("tool-status", i));
    row.path = kit::ellipsis(kit::hint(""));
    row.path->setObjectName(kit::indexed("tool-path", i));
    row.hint = kit::hint("");
    row.hint->setObjectName(kit::indexed("tool-hint", i));
    row.hint->set_wrap_anywhere(true);
    kit::show_if(row.hint, false);
    row.apply =
        on_click(kit::button("tool-apply", i, "写入配置"), this, [this, i] { apply_tool(i); });
    // Puts the agent's own settings back over what was written: it undoes, the focus never
    // lands on it.
    row.restore = on_click(kit::destructive(kit::button("tool-restore", i, "还原",
                                                        kit::Style::ghost, kit::Size::small)),
                           this, [this, i] {
                             const std::string_view name = kAgentNames[i];
                             QPointer<ToolsCard> self(this);
                             kit::confirm(window_, fmt::format("还原 {} 的配置?", name),
                                          "把写入前的原样放回去,别的内容不动。", "还原",
                                          kit::Risk::replaces, [self, i](QWidget*) {
                                            if (self) self->restore_tool(i);
                                          });
                           });
    // Both say which agent they write to: every row has them.
    kit::set_whose(row.apply, kAgentNames[i]);
    kit::set_whose(row.restore, kAgentNames[i]);
    auto* title = kit::packed(8, {kit::strong(kAgentNames[i]), row.badge});
    kit::add(c, kit::divider());
    QWidget* tool =
        kit::column(6, {title, row.path, row.hint, kit::flow(8, {row.apply, row.restore})});
    // One agent's: the focus leaving its buttons never goes to another agent's.
    kit::mark_record(tool);
    kit::add(c, tool);
  }
  widget_ = c;
}

void ToolsCard::render() {
  // The engine's copy: the agents' files are read on its threads, never here.
  const engine::AgentStatuses statuses = zirozuru::app_engine().agent_statuses();
  for (unsigned i = 0; i < tools_.size(); ++i) {
    // Until the agent's files have been read once nothing is known of them: the row says it is
    // being read and offers nothing (a write there could be a second one, a restore could be
    // missing).
    const bool read = statuses[i].has_value();
    const agents::Status st = statuses[i].value_or(agents::Status{});
    ToolRow& row = tools_[i];
    const Badge badge = tool_badge(read, st.found, st.connected);
    kit::set_badge(row.badge, badge.text, badge.tone);
    kit::set_text(row.path, st.path);
    kit::show_if(row.path, read);
    kit::set_text(row.hint, st.hint);
    kit::show_if(row.hint, !st.hint.empty());
    kit::set_button(row.apply, st.connected ? "重新写入" : "写入配置", true);
    // While one of them runs, both wait; the one pressed keeps the keyboard.
    kit::set_busy(row.apply, row.busy);
    kit::set_busy(row.restore, row.busy);
    kit::show_if(row.apply, read);
    kit::show_if(row.restore, st.can_restore);
  }
}

void ToolsCard::apply_tool(unsigned agent) {
  if (agent >= tools_.size() || tools_[agent].busy) return;
  tools_[agent].busy = true;
  render();
  zirozuru_ui::link::await_reply(
      this, window_, zirozuru::app_engine().agent_apply(static_cast<agents::Tool>(agent)),
      [agent](ToolsCard* card, common::Result<std::string> r, QWidget*) {
        card->on_tool_done(agent, std::move(r));
      });
}

void ToolsCard::restore_tool(unsigned agent) {
  if (agent >= tools_.size() || tools_[agent].busy) return;
  tools_[agent].busy = true;
  render();
  zirozuru_ui::link::await_reply(
      this, window_, zirozuru::app_engine().agent_restore(static_cast<agents::Tool>(agent)),
      [agent](ToolsCard* card, common::Result<std::string> r, QWidget*) {
        card->on_tool_done(agent, std::move(r));
      });
}

void ToolsCard::on_tool_done(unsigned agent, common::Result<std::string> r) {
  tools_[agent].busy = false;
  if (r)
    kit::toast(window_, kit::kSuccess, *r);
  else
    toast_error(r.message());
  // The engine read the statuses again before it answered.
  render_page();
}

}  // namespace zirozuru::pages::me
