#include "pages/request.hpp"

#include "kit/kit.hpp"
#include "kit/update.hpp"
#include "labels/labels.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "pages/privacy_text.hpp"
#include "text/text.hpp"
#include "util/money.hpp"

#include <fmt/format.h>

using namespace Qt::StringLiterals;

namespace zirozuru::pages::request {
namespace {

namespace kit = zirozuru_ui::kit;

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A value on one line, cut with "…" when it does not fit.
QWidget* plain(kit::Text text) { return kit::ellipsis(kit::text(std::move(text))); }
QWidget* code(kit::Text text) { return kit::ellipsis(kit::mono(std::move(text))); }

}  // namespace

Badge status_look(std::uint16_t status) {
  if (status == 0) return {"失败", Tone::danger};
  const Tone tone = success(status) ? Tone::success : status >= 400 ? Tone::danger : Tone::warning;
  return {std::to_string(status), tone};
}

kit::Label* status_badge(std::uint16_t status) {
  const Badge b = status_look(status);
  return kit::badge(b.text, b.tone);
}

std::string attempts_summary(const std::vector<gateway::Hop>& trace) {
  if (trace.empty()) return {};
  const bool last_ok = success(trace.back().status);
  if (trace.size() == 1) return last_ok ? "第一个就成功了。" : "只有这一个候选,它失败了。";
  return last_ok ? "前面的失败了,所以换了下一个。" : "试了几个候选,都失败了。";
}

std::string hop_text(const gateway::Hop& hop) {
  std::string out = fmt::format("{} · {} · Key {} · {}", hop.provider, hop.model, hop.key,
                                zirozuru_ui::text::duration(hop.ms));
  if (!hop.error.empty()) out += "\n" + hop.error;
  return out;
}

std::string finding_text(const gateway::MaskNote& note) {
  std::string out = fmt::format("{} 位", note.len);
  if (!note.head.empty()) out += fmt::format(" · 开头 {}…", note.head);
  out += note.block  ? " · 拦截了,请求没有发出"
         : note.warn ? " · 只提醒,没有换掉"
                     : " · 已换成占位符";
  return out;
}

std::string cost_text(std::optional<std::uint64_t> cost, std::uint16_t status) {
  if (cost) return util::money(*cost);
  return success(status) ? "没有价格,没算进费用" : "—";
}

RequestPage::RequestPage(shell::Nav nav, gateway::RequestRecord record)
    : Page("request-page"), record_(std::move(record)), nav_(nav) {
  build();
  refresh();
  zirozuru_ui::link::follow(this);
}

void RequestPage::refresh() {
  kit::set_text(cost_, cost_text(zirozuru::app_engine().request_cost(record_), record_.status));
}

void RequestPage::build() {
  const gateway::RequestRecord& r = record_;
  auto* body = kit::column(16);
  kit::add(body, zirozuru_ui::nav::back_bar("请求详情", [nav = nav_] { nav.back(); }));

  {
    auto* card = kit::card();
    const std::int64_t secs = r.ts / 1000;
    kit::add(card, kit::row("时间", plain(zirozuru_ui::text::date(secs) + " " +
                                          zirozuru_ui::text::time_of_day(secs))));
    kit::add(card, kit::row("状态", status_badge(r.status)));
    // Errors quote upstream bodies, addresses and paths: long runs without a space wrap anywhere.
    if (!r.error.empty())
      kit::add(card, kit::wrap_anywhere(kit::notice(kit::Tone::danger, r.error)));
    if (!r.tool.empty()) kit::add(card, kit::row("工具", plain(r.tool)));
    kit::add(card, kit::row("访问密钥", plain(r.key.empty() ? std::string("本地密钥") : r.key)));
    kit::add(card, kit::row("客户端协议", plain(labels::protocol_name(r.client))));
    kit::add(card, kit::row("请求的模型", code(r.model)));
    if (!r.upstream_model.empty() && r.upstream_model != r.model)
      kit::add(card, kit::row("上游模型", code(r.upstream_model)));
    if (!r.provider_name.empty()) kit::add(card, kit::row("服务商", plain(r.provider_name)));
    kit::add(card, kit::row("方式", plain(r.stream ? "流式" : "非流式")));
    if (!r.note.empty()) kit::add(card, kit::wrap_anywhere(kit::hint(r.note)));
    kit::add(body, card);
  }

  {
    using zirozuru_ui::text::exact;
    auto* card = kit::card({kit::heading("用量与耗时")});
    kit::add(card, kit::row("输入", plain(exact(r.input) +
                                          (r.estimated ? "(上游没给用量,是估算的)" : ""))));
    kit::add(card, kit::row("输出", plain(exact(r.output))));
    if (r.cached > 0) kit::add(card, kit::row("缓存命中(含在输入里)", plain(exact(r.cached))));
    if (r.cache_write > 0)
      kit::add(card, kit::row("写入缓存(含在输入里)", plain(exact(r.cache_write))));
    if (r.reasoning > 0) kit::add(card, kit::row("思考(含在输出里)", plain(exact(r.reasoning))));
    kit::add(card, kit::row("计费用量", plain(exact(r.charged))));
    auto* cost = plain(cost_text(zirozuru::app_engine().request_cost(r), r.status));
    cost->setObjectName(u"request-cost"_s);
    cost_ = static_cast<QLabel*>(cost);
    kit::add(card, kit::row("估算费用", cost));
    kit::add(card, kit::row("总耗时", plain(zirozuru_ui::text::duration(r.latency_ms))));
    if (r.ttfb_ms > 0)
      kit::add(card, kit::row("首字节", plain(zirozuru_ui::text::duration(r.ttfb_ms))));
    kit::add(body, card);
  }

  if (!r.trace.empty()) {
    auto* card = kit::card({kit::heading("试过的候选")});
    auto* summary = kit::hint(attempts_summary(r.trace));
    summary->setObjectName(u"request-attempts"_s);
    kit::add(card, summary);
    for (std::size_t i = 0; i < r.trace.size(); ++i) {
      if (i > 0) kit::add(card, kit::divider());
      auto* text = kit::hint(hop_text(r.trace[i]));
      text->setObjectName(kit::indexed("request-hop", i));
      kit::add(card, kit::top_line(8, {status_badge(r.trace[i].status),
                                       kit::grow(kit::wrap_anywhere(text))}));
    }
    kit::add(body, card);
  }

  if (!r.masked.empty()) {
    auto* card = kit::card(
        {kit::heading("隐私遮蔽"), kit::hint("只记类型、长度和开头几个字符,完整的值不会留下。")});
    for (std::size_t i = 0; i < r.masked.size(); ++i) {
      const auto& note = r.masked[i];
      auto* text = kit::hint(finding_text(note));
      text->setObjectName(kit::indexed("request-finding", i));
      kit::add(
          card,
          kit::packed(
              8, {kit::badge(privacy::kind_label(note.kind), privacy::finding_tone(note)), text}));
    }
    kit::add(body, card);
  }
  add(body);
  // A layout shows a child added to a visible parent only from the event loop; a test or a
  // screenshot reading the page right after it was made must see it already.
  body->show();
}

}  // namespace zirozuru::pages::request
