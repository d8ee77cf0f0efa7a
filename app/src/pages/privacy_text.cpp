/*
 * Puts masking settings and findings into the words the pages show, and reads the privacy page's
 * text fields back into a MaskCfg. For display, hit_summary counts a record's findings by kind and
 * passes the counts through hit_labels and kind_label. For input, read_mask has read_rules split
 * and check the rule lines and hands on its error unchanged. rule_lines writes the form that
 * read_rules accepts, so the two must change together. No state is kept between calls.
 */
#include "pages/privacy_text.hpp"

#include "common/utf8.hpp"
#include "engine/engine.hpp"
#include "form/form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zirozuru::pages::privacy {
namespace {

// Gives an empty text for off; status_text skips such categories before it asks.
std::string_view mode_label(model::MaskMode mode) {
  switch (mode) {
    case model::MaskMode::mask:
      return "遮蔽";
    case model::MaskMode::warn:
      return "只提醒";
    case model::MaskMode::block:
      return "拦截";
    case model::MaskMode::off:
      break;
  }
  return "";
}

}  // namespace

// Lists the categories that are on, in fixed order. Secrets on mask and custom on warn give
// "密钥与凭据:遮蔽 · 自定义:只提醒" with the success tone, since one of them does more than warn.
Status status_text(const model::MaskCfg& mask) {
  const std::array<std::pair<std::string_view, model::MaskMode>, 3> categories{{
      {"密钥与凭据", mask.secrets},
      {"个人信息", mask.personal},
      {"自定义", mask.custom},
  }};
  Status out;
  bool strong = false;
  for (const auto& [name, mode] : categories) {
    if (mode == model::MaskMode::off) continue;
    if (!out.text.empty()) out.text += " · ";
    out.text.append(name).append(":").append(mode_label(mode));
    // Off was skipped above, so anything but warn is mask or block here.
    strong = strong || mode != model::MaskMode::warn;
  }
  // An empty text doubles as the sign that all three categories are off.
  if (out.text.empty()) {
    out.text = "没有打开。请求会原样发给上游,里面的密钥和个人信息上游都看得到。";
    out.tone = Tone::muted;
  } else {
    out.tone = strong ? Tone::success : Tone::accent;
  }
  return out;
}

std::string kind_label(std::string_view code) {
  // The size must match the rows: one too large would leave an empty pair at the end, and an empty
  // code would then match it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTable{{
      {"WORD", "自定义词"},
      {"TOKEN", "令牌"},
      {"EMAIL", "邮箱"},
      {"PHONE", "手机号"},
      {"SECRET", "凭据"},
      {"API_KEY", "API Key"},
      {"ID_CARD", "身份证号"},
      {"PASSWORD", "密码"},
      {"BANK_CARD", "银行卡号"},
      {"PRIVATE_KEY", "私钥"},
  }};
  for (const auto& [c, label] : kTable)
    if (c == code) return std::string(label);
  return std::string(code);
}

Tone finding_tone(const gateway::MaskNote& note) {
  if (note.block) return Tone::danger;
  return note.warn ? Tone::warning : Tone::accent;
}

std::vector<std::string> kind_labels(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  out.reserve(codes.size());
  for (const auto& c : codes) out.push_back(kind_label(c));
  return out;
}

std::vector<std::string> hit_labels(
    const std::vector<std::pair<std::string, std::size_t>>& counts) {
  std::vector<std::string> out;
  out.reserve(counts.size());
  for (const auto& [code, n] : counts)
    out.push_back(n < 2 ? kind_label(code) : kind_label(code) + " ×" + std::to_string(n));
  return out;
}

// Counts in a vector searched from the front instead of a map, which would sort the kinds. EMAIL,
// PHONE, EMAIL gives "邮箱 ×2、手机号".
std::string hit_summary(const gateway::RequestRecord& record) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const auto& note : record.masked) {
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& c) { return c.first == note.kind; });
    if (it == counts.end())
      counts.emplace_back(note.kind, 1);
    else
      ++it->second;
  }
  std::string out;
  for (const auto& label : hit_labels(counts)) {
    if (!out.empty()) out += "、";
    out += label;
  }
  return out;
}

std::string rule_lines(const std::vector<model::MaskRule>& rules) {
  std::string out;
  for (const auto& r : rules) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{} = {}", r.name, r.pattern);
  }
  return out;
}

common::Result<std::vector<model::MaskRule>> read_rules(std::string_view text) {
  std::vector<model::MaskRule> out;
  std::size_t n = 0;
  for (const auto& line : zirozuru_ui::form::lines(text)) {
    ++n;
    // Only the first "=" splits, so a pattern may hold more of them: "tok = key=(.+)" gives the
    // name "tok" and the pattern "key=(.+)".
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      return common::err(fmt::format("第 {} 条规则缺少「=」(写成 名称 = 正则)", n));
    model::MaskRule rule{std::string(common::utf8::trim(std::string_view(line).substr(0, eq))),
                         std::string(common::utf8::trim(std::string_view(line).substr(eq + 1)))};
    if (rule.name.empty())
      return common::err(fmt::format("第 {} 条规则没有名称(写在「=」前面)", n));
    // An empty pattern has no test of its own and goes to this check like the others. The message
    // can use the rule's name, which is known to be non-empty by now.
    if (auto st = engine::Engine::check_mask_pattern(rule.pattern); !st)
      return common::err(fmt::format("规则「{}」写得不对:{}", rule.name, st.message()));
    out.push_back(std::move(rule));
  }
  return out;
}

// Only the rules can fail, so they are read first and cfg is filled after that; words and allow
// list are taken line by line without a check.
common::Result<model::MaskCfg> read_mask(const MaskInput& input) {
  auto rules = read_rules(input.rules);
  if (!rules) return std::move(rules).error();
  model::MaskCfg cfg;
  cfg.secrets = input.secrets;
  cfg.personal = input.personal;
  cfg.custom = input.custom;
  cfg.words = zirozuru_ui::form::lines(input.words);
  cfg.rules = std::move(*rules);
  cfg.allow = zirozuru_ui::form::lines(input.allow);
  return cfg;
}

}  // namespace zirozuru::pages::privacy
