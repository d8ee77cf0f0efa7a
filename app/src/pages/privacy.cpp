/*
 * Builds the privacy settings page once in its constructor and from then on only updates its
 * widgets in place. The pickers write the three mode members and the text fields hold the rest;
 * read() joins both into one MaskCfg, which save() puts into the engine's policies and try_out()
 * sends with a sample for a preview. The reply fills preview_, which render() shows. Rows live in
 * two keyed lists, while finding_parts_ and recent_parts_ hold plain pointers into them, so after
 * each list update the entries whose widget is gone must be dropped.
 */
#include "pages/privacy.hpp"

#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "mask/preview.hpp"
#include "pages/privacy_text.hpp"
#include "text/text.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fmt/format.h>

namespace zirozuru::pages::privacy {
namespace {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;

// Bounds the search, not the list: a masked request beyond these records is not shown, even when
// fewer than kRecentRows rows were found.
constexpr std::size_t kRecentScan = 500;
constexpr std::size_t kRecentRows = 10;

// Feeds snapshot() alone, so the words are never shown. They must stay distinct and none may begin
// another, because three of them are written there without a separator: mask, warn, off gives
// "MaskWarnOff".
std::string_view mode_name(model::MaskMode mode) {
  switch (mode) {
    case model::MaskMode::mask:
      return "Mask";
    case model::MaskMode::warn:
      return "Warn";
    case model::MaskMode::block:
      return "Block";
    case model::MaskMode::off:
      break;
  }
  return "Off";
}

// The separator depends on what is already written, not on the index: empty parts at the front
// leave no trace ("", "a" gives "a"), while one in the middle keeps its place ("a", "", "b" with
// "\n" gives "a\n\nb").
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// What may be told of one finding of the try-out beside its kind.
std::string finding_detail(const gateway::MaskNote& note) {
  std::string detail = fmt::format("{} 位", note.len);
  if (!note.head.empty()) detail += fmt::format(" · 开头 {}…", note.head);
  // Blocking is tested first, as in finding_tone, so a note with both flags reads the same in its
  // text and its colour.
  if (note.block)
    detail += " · 会被拦截,请求不会发出";
  else if (note.warn)
    detail += " · 只提醒,没有换掉";
  return detail;
}

// Every row has a "详情": a screen reader says which request it opens. Requests of one minute to
// one model with the same findings read alike, so the row's place tells them apart.
std::string recent_whose(std::string_view summary, std::string_view when, std::size_t position) {
  // position counts from 0 and the spoken number from 1: the top row is "第 1 条".
  return fmt::format("第 {} 条 {} {}", position + 1, summary, when);
}

}  // namespace

QWidget* mode_picker(std::string_view id, kit::Text title, kit::Text hint, model::MaskMode current,
                     std::function<void(model::MaskMode)> set) {
  // The labels must stand in the order of MaskMode's values: the mode is cast to a segment index
  // and the picked index back to a mode. Reordering one side alone would set another action than
  // the one picked.
  auto* picker =
      new kit::Segmented(id, {"关闭", "遮蔽", "只提醒", "拦截"}, static_cast<int>(current),
                         [set = std::move(set)](int i) { set(static_cast<model::MaskMode>(i)); });
  // Three pickers offer the same four segments: each says which contents it decides for.
  picker->set_whose(title);
  // title is moved only here, after set_whose has read it.
  return kit::column(
      8, {kit::strong(std::move(title)), kit::hint(std::move(hint)), kit::packed(0, {picker})});
}

PrivacyPage::PrivacyPage(shell::Nav nav, QWidget* window) : EditPage(nav, window, "privacy-page") {
  // Read once. Later changes in the engine do not reach the fields, so a render never overwrites
  // what the user is typing.
  const model::MaskCfg stored = zirozuru::app_engine().policies().mask;
  secrets_ = stored.secrets;
  personal_ = stored.personal;
  custom_ = stored.custom;

  words_ = form::text_field(this, "mask-words", "自定义词(每行一个,不分大小写)",
                            "公司内部项目代号\n客户名字", form::Lines{3});
  words_.set_text(joined(stored.words, "\n"));
  rules_ =
      form::text_field(this, "mask-rules",
                       "自定义规则(每行一条,写成 名称 = 正则;正则里有括号时,只遮蔽括号里的那一段)",
                       "工号 = EMP-\\d{6}", form::Lines{3});
  rules_.set_text(rule_lines(stored.rules));
  allow_ = form::text_field(this, "mask-allow", "白名单(这些值原样放行,每行一个)",
                            "support@example.com", form::Lines{2});
  allow_.set_text(joined(stored.allow, "\n"));
  sample_ = form::text_field(
      this, "mask-sample", "试一试:写一段话,看看会被换成什么(不会保存,也不会发给任何人)",
      "帮我看看这段配置:联系人 zhang.san@example.com,key 是 sk-proj-8fK2...", form::Lines{3});

  begin("隐私遮蔽");
  add(kit::card(
      {kit::hint(
           "请求离开这台设备之前,把密钥、凭据和个人信息换成形如 {{API_KEY_k3v9x2mq}} "
           "的占位符;模型的回复回来时,再自动换回真值。上游和中转站永远看不到真值,你的工具看到的一切照旧。"),
       kit::hint(
           "动作:遮蔽 = 换成占位符;只提醒 = 原样发出,只在请求记录里记一笔(适合先看看会命中什么);"
           "拦截 = 不发出去,直接报错。")}));

  // Makes the callback for one picker from a pointer to the member it writes. Only the page's copy
  // changes; the engine sees the mode when try_out() or save() calls read(). The render is needed
  // because the wording for a try-out without hits depends on the three modes.
  const auto setter = [this](model::MaskMode PrivacyPage::*field) {
    return [this, field](model::MaskMode mode) {
      this->*field = mode;
      render_later();
    };
  };
  add(kit::card({kit::heading("遮蔽哪些内容"),
                 mode_picker("mask-secrets", "密钥与凭据",
                             "API Key、访问令牌、密码、私钥,以及 password=… 这类写法", secrets_,
                             setter(&PrivacyPage::secrets_)),
                 kit::divider(),
                 mode_picker("mask-personal", "个人信息", "邮箱、手机号、身份证号、银行卡号",
                             personal_, setter(&PrivacyPage::personal_)),
                 kit::divider(),
                 mode_picker("mask-custom", "自定义", "下面写的词和规则", custom_,
                             setter(&PrivacyPage::custom_))}));
  // Cards without a heading are named for a screen reader, which reads the name when the
  // keyboard waits on one.
  kit::set_name(add(kit::card({words_.show(), rules_.show(), allow_.show()})), "自定义的词和规则");

  auto* try_button = kit::button("mask-try", "试一试");
  connect(try_button, &QPushButton::clicked, this, [this] { try_out(); });
  blocked_ = kit::notice(kit::Tone::danger, "");
  snippet_ = kit::snippet("");
  auto* findings = kit::column(12);
  // Keyed by the finding's place in the result, so a new try-out can reuse the lines of the last
  // one. The first callback builds a line and records its badge and detail; the second rewrites
  // those two through finding_parts_.
  findings_ = std::make_unique<Findings>(
      findings,
      [this](std::size_t i, const Finding& f, std::size_t) {
        auto* badge = kit::badge(f.kind, f.tone);
        auto* detail = kit::hint(f.detail);
        finding_parts_[i] = {badge, detail};
        return kit::packed(8, {badge, detail});
      },
      [this](QWidget*, std::size_t i, const Finding& f, std::size_t) {
        auto it = finding_parts_.find(i);
        if (it == finding_parts_.end()) return;
        kit::set_badge(it->second.first, f.kind, f.tone);
        kit::set_text(it->second.second, f.detail);
      });
  no_hits_ = kit::hint("");
  preview_box_ = kit::column(12, {blocked_, snippet_, findings, no_hits_});
  // Hidden until a first answer arrives; render() shows it once preview_ holds a value.
  kit::show_if(preview_box_, false);
  kit::set_name(add(kit::card({sample_.show(), kit::alone(try_button), preview_box_})), "试一试");

  recent_none_ = kit::hint("最近的请求里还没有被遮蔽或提醒过的。");
  auto* recent = kit::column(10);
  // Keyed by time and request id, so a row stays with its request while its place changes.
  recent_ = std::make_unique<Recents>(
      recent,
      [this](const RecentKey& key, const Recent& r, std::size_t at) {
        return make_recent(key, r, at);
      },
      [this](QWidget*, const RecentKey& key, const Recent& r, std::size_t at) {
        auto it = recent_parts_.find(key);
        if (it == recent_parts_.end()) return;
        // Whatever depends on the place is set again here: a row pushed from place 0 to 1 gains
        // its divider, a new element id and a new spoken number.
        kit::show_if(it->second.divider, at > 0);
        kit::set_text(it->second.summary, r.summary);
        kit::set_text(it->second.when, r.when);
        kit::set_id(it->second.detail, kit::indexed("mask-recent", at));
        kit::set_whose(it->second.detail, recent_whose(r.summary, r.when, at));
      });
  add(kit::card({kit::heading("最近遮蔽"), kit::column(10, {recent_none_, recent})}));

  end({.prefix = "mask", .save = [this] { save(); }});

  zirozuru_ui::link::follow(this, [this] { render_recent(); });
  render();
}

// The separator between the texts keeps them apart: "a" in the words and nothing in the rules
// differs from the reverse, which plain joining would make equal.
std::string PrivacyPage::snapshot() const {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}{}{}", raw(words_), raw(rules_), raw(allow_),
                     mode_name(secrets_), mode_name(personal_), mode_name(custom_));
}

common::Result<model::MaskCfg> PrivacyPage::read() const {
  return read_mask(MaskInput{secrets_, personal_, custom_, raw(words_), raw(rules_), raw(allow_)});
}

// Runs the settings as they stand on the page over the sample, saved or not. Unreadable rules stop
// it before a request is made, and the preview of an earlier try stays on show.
void PrivacyPage::try_out() {
  const std::string sample = raw(sample_);
  if (form::value(sample_).empty()) {
    kit::toast(window_, kit::kFailure, "先在上面写一段要试的文字");
    return;
  }
  auto cfg = read();
  if (!cfg) {
    show_error(cfg.message());
    render();
    return;
  }
  show_error(std::nullopt);
  render();
  // Must come before tries_ is raised: leaving after that would keep trying() true with no answer
  // to wait for.
  if (!window_) return;
  // The sample goes through exactly as typed; the engine's masker for it keeps nothing of it.
  const std::uint64_t mine = ++tries_;
  zirozuru_ui::link::await_reply(
      this, window_.data(), zirozuru::app_engine().privacy_preview(std::move(*cfg), sample),
      [mine](PrivacyPage* page, common::Result<mask::Preview> r, QWidget* window) {
        // With two quick tries the first carries 1 and the second 2. Answer 1 then finds tries_ at
        // 2 and is dropped, and trying() stays true until answer 2 comes.
        if (mine != page->tries_) return;
        // Set before the result is examined, so a failed preview ends the wait as well. Its
        // message goes to a toast and the previous preview_ is kept.
        page->answered_ = mine;
        if (!r) {
          kit::toast(window, kit::kFailure, r.message());
          return;
        }
        page->preview_ = TryOut{std::move(r->text), std::move(r->notes), std::move(r->blocked)};
        page->render();
      });
}

// Stores the settings and leaves the page only when the engine took them. Unreadable input or a
// refusal shows its message and keeps the page open with everything typed.
void PrivacyPage::save() {
  auto cfg = read();
  if (!cfg) {
    show_error(cfg.message());
    render();
    return;
  }
  engine::Engine e = zirozuru::app_engine();
  // Fetched now rather than kept from the constructor: only mask is replaced, so other policies
  // changed while the page was open are not written back with old values.
  model::Policies policies = e.policies();
  policies.mask = std::move(*cfg);
  // A value here means refusal and carries the message, the reverse of cfg above, where a value
  // means success.
  if (auto refused = e.set_policies(std::move(policies))) {
    show_error(std::move(*refused));
    render();
    return;
  }
  zirozuru_ui::link::notify_saved(window_, "已保存");
  nav_.back();
}

// Several calls before the deferred one runs lead to a single render.
void PrivacyPage::render_later() {
  if (render_queued_) return;
  render_queued_ = true;
  kit::defer(this, [this] {
    // Cleared before rendering, so that a request made during render() queues another pass instead
    // of being lost.
    render_queued_ = false;
    render();
  });
}

// Builds a row with its texts already filled and records the widgets that may change under the
// row's key, where the list's update callback finds them.
QWidget* PrivacyPage::make_recent(const RecentKey& key, const Recent& r, std::size_t position) {
  RecentParts p;
  p.divider = kit::divider();
  p.summary = kit::strong(r.summary);
  // A model's name may run long without a space: cut at the row's end, whole in the detail.
  p.when = kit::ellipsis(kit::hint(r.when));
  p.detail = kit::button("mask-recent", position, "详情", kit::Style::ghost, kit::Size::small);
  // The request is looked up when clicked: the row may have moved since it was made.
  connect(p.detail, &QPushButton::clicked, this, [this, key] {
    auto it = recent_records_.find(key);
    // A click whose record is no longer held does nothing.
    if (it != recent_records_.end()) nav_.push(shell::sub::RequestPage{it->second});
  });
  QWidget* row = kit::spread(kit::shrinkable(kit::column(2, {p.summary, p.when})), p.detail);
  kit::show_if(p.divider, position > 0);
  kit::set_whose(p.detail, recent_whose(r.summary, r.when, position));
  // Assigned rather than inserted, so a key that comes back replaces any pointers left from its
  // former row.
  recent_parts_[key] = p;
  // The divider above every row but the first stands in the row: gaps stay as between lines.
  return kit::column(10, {p.divider, row});
}

// Brings the preview box and the recent list in line with the page's state. It leaves the input
// fields alone and may run at any time after the constructor has built the widgets.
void PrivacyPage::render() {
  kit::show_if(preview_box_, preview_.has_value());
  if (preview_) {
    if (!preview_->blocked.empty())
      kit::set_text(blocked_,
                    "这段话会被拦截,命中了:" + joined(kind_labels(preview_->blocked), "、"));
    kit::show_if(blocked_, !preview_->blocked.empty());
    kit::set_text(snippet_, preview_->text);
    std::vector<Findings::Item> findings;
    for (std::size_t i = 0; i < preview_->notes.size(); ++i) {
      const auto& note = preview_->notes[i];
      findings.push_back(
          {i, Finding{kind_label(note.kind), finding_tone(note), finding_detail(note)}});
    }
    findings_->set(std::move(findings));
    // Must follow set(): only then does widget() return null for lines that went. If five findings
    // become two, the entries 2 to 4 are dropped with their pointers.
    std::erase_if(finding_parts_,
                  [this](const auto& entry) { return findings_->widget(entry.first) == nullptr; });
    kit::show_if(findings_->container(), !findings_->empty());
    if (preview_->notes.empty()) {
      const bool all_off = secrets_ == model::MaskMode::off && personal_ == model::MaskMode::off &&
                           custom_ == model::MaskMode::off;
      kit::set_text(no_hits_, all_off ? "三类都是「关闭」,什么也不会遮蔽。" : "没有命中任何内容。");
    }
    kit::show_if(no_hits_, preview_->notes.empty());
  }

  render_recent();
}

// Collects the newest masked requests into rows and, under the same keys, the full records that
// "详情" opens. Both are built aside first and then replace the old ones whole.
void PrivacyPage::render_recent() {
  std::vector<Recents::Item> rows;
  std::map<RecentKey, gateway::RequestRecord> records;
  for (auto& r : zirozuru::app_engine().recent(kRecentScan)) {
    if (r.masked.empty()) continue;
    RecentKey key{r.ts, r.id};
    // A second record with the same time and id is skipped, as the list and the map both need one
    // entry per key.
    if (records.contains(key)) continue;
    // The row's texts and its copy of the key are made before r and key are moved into records
    // below. The record's time is in milliseconds and clock takes seconds, hence the division:
    // 61500 becomes 61.
    rows.push_back(
        {key, Recent{hit_summary(r),
                     fmt::format("{} · {}",
                                 zirozuru_ui::text::clock(r.ts / 1000, nav_.seams().now_secs()),
                                 r.model)}});
    records.emplace(std::move(key), std::move(r));
    // Counts rows made, not records looked at, so requests without findings do not use up the
    // limit.
    if (rows.size() == kRecentRows) break;
  }
  recent_->set(std::move(rows));
  recent_records_ = std::move(records);
  std::erase_if(recent_parts_,
                [this](const auto& entry) { return recent_->widget(entry.first) == nullptr; });
  // Exactly one of the two shows: the hint for an empty list, or the list.
  kit::show_if(recent_none_, recent_->empty());
  kit::show_if(recent_->container(), !recent_->empty());
}

}  // namespace zirozuru::pages::privacy
