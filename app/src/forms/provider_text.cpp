/*
 * Converts between a provider record and the plain text of its form, with no widgets involved.
 * values_of() writes a record as Values and validate() reads Values back over the stored record,
 * so the two must agree on what a blank field means: ratio 1 and no budget limit. Models and
 * headers have their own pair of writer and reader, one item a line. Model names are compared
 * without regard to ASCII case throughout, by the parser and by the merge of fetched names. The
 * functions keep no state; errors come back as the message to show.
 */
#include "forms/provider_text.hpp"

#include "form/form.hpp"
#include "labels/labels.hpp"
#include "text/text.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace zirozuru::forms::provider {

// The picker uses the position in this table as the row, so the table's order is the order the
// user sees. The array's size is written out: a new row needs a larger number, and a removed one a
// smaller number, or an empty row would be left at the end.
const std::array<Preset, 26> PRESETS{{
    {"OpenAI", "https://api.openai.com/v1", model::Kind::openai_chat},
    {"OpenAI (Responses)", "https://api.openai.com/v1", model::Kind::openai_responses},
    {"Anthropic", "https://api.anthropic.com", model::Kind::anthropic},
    {"Google Gemini", "https://generativelanguage.googleapis.com", model::Kind::gemini},
    {"DeepSeek", "https://api.deepseek.com", model::Kind::openai_chat},
    {"DeepSeek (Anthropic 接口)", "https://api.deepseek.com/anthropic", model::Kind::anthropic},
    {"Moonshot (Kimi)", "https://api.moonshot.cn/v1", model::Kind::openai_chat},
    {"Moonshot (Anthropic 接口)", "https://api.moonshot.cn/anthropic", model::Kind::anthropic},
    {"智谱 GLM", "https://open.bigmodel.cn/api/paas/v4", model::Kind::openai_chat},
    {"智谱 GLM (Anthropic 接口)", "https://open.bigmodel.cn/api/anthropic", model::Kind::anthropic},
    {"阿里云百炼", "https://dashscope.aliyuncs.com/compatible-mode/v1", model::Kind::openai_chat},
    {"火山方舟", "https://ark.cn-beijing.volces.com/api/v3", model::Kind::openai_chat},
    {"腾讯混元", "https://api.hunyuan.cloud.tencent.com/v1", model::Kind::openai_chat},
    {"硅基流动", "https://api.siliconflow.cn/v1", model::Kind::openai_chat},
    {"OpenRouter", "https://openrouter.ai/api/v1", model::Kind::openai_chat},
    {"Groq", "https://api.groq.com/openai/v1", model::Kind::openai_chat},
    {"xAI (Grok)", "https://api.x.ai/v1", model::Kind::openai_chat},
    {"Mistral", "https://api.mistral.ai/v1", model::Kind::openai_chat},
    {"Together AI", "https://api.together.xyz/v1", model::Kind::openai_chat},
    {"Fireworks", "https://api.fireworks.ai/inference/v1", model::Kind::openai_chat},
    {"Cerebras", "https://api.cerebras.ai/v1", model::Kind::openai_chat},
    {"Perplexity", "https://api.perplexity.ai", model::Kind::openai_chat},
    {"NVIDIA NIM", "https://integrate.api.nvidia.com/v1", model::Kind::openai_chat},
    {"Ollama (本机)", "http://127.0.0.1:11434/v1", model::Kind::openai_chat},
    {"LM Studio (本机)", "http://127.0.0.1:1234/v1", model::Kind::openai_chat},
    {"自定义", "", model::Kind::openai_chat},
}};

namespace {

// Allowance for comparing a rate or ratio with 1, about 2.2e-16. It covers rounding in the last
// digit, while a typed 1.001 still counts as different.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

std::string trimmed(std::string_view s) { return std::string(util::trim(s)); }

// The lines of a text, a trailing carriage return dropped from each; empty ones kept.
std::vector<std::string_view> raw_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A text ending in a line break gives one
  // more, empty line, and an empty text gives one empty line; parse_models() needs the empty ones
  // to count lines.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// A rate word: "x", "X" and "×" in front are decoration; a finite number not below 0.
std::optional<double> read_rate(std::string_view word) {
  // Repeats until no mark is left, so "x2", "X2" and "×2" all give 2. The multiplication sign
  // takes more than one byte in UTF-8, hence the prefix test on a string. A mark with nothing
  // behind it leaves an empty word and is refused.
  for (;;) {
    if (!word.empty() && (word.front() == 'x' || word.front() == 'X'))
      word.remove_prefix(1);
    else if (word.starts_with("\u00d7"))
      word.remove_prefix(std::string_view("\u00d7").size());
    else
      break;
  }
  if (word.empty()) return std::nullopt;
  double v = 0;
  // from_chars ignores the locale, so the point is the decimal sign everywhere. It stops at the
  // first character it can't use; comparing the end pointer refuses "2abc", which would otherwise
  // read as 2.
  const auto r =
      std::from_chars(word.data(), word.data() + word.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != word.data() + word.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", which are no usable rates.
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  // "-0" passes the test above, as minus zero is not below zero. It becomes plain 0 here, so that
  // it is not written back as "-0".
  return v == 0 ? 0.0 : v;
}

// Returns the first match, or null. The pointer goes into the vector and is void once the vector
// grows, so use it before adding a model.
const model::ModelCfg* find_model(const std::vector<model::ModelCfg>& models,
                                  std::string_view name) {
  for (const auto& m : models)
    if (util::ascii_iequals(m.id, name)) return &m;
  return nullptr;
}

}  // namespace

std::string shortest(double v) {
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, r.ptr);
}

Values values_of(const model::Provider& p) {
  Values v;
  v.name = p.name;
  v.base = p.base_url;
  v.keys = join(p.api_keys, "\n");
  v.headers = header_lines(p.headers);
  v.proxy = p.proxy;
  v.note = p.note;
  v.models = model_lines(p.models);
  // A ratio of 1 is shown as a blank field and a ratio of 0.5 as "0.5". validate() reads blank as
  // 1 again, so an untouched field keeps its value.
  v.ratio = std::fabs(p.price_ratio - 1.0) <= kEpsilon ? std::string() : shortest(p.price_ratio);
  v.budget = p.budget.limit > 0 ? shortest(p.budget.limit) : std::string();
  v.body_set = p.body_set;
  v.body_drop = join(p.body_drop, "\n");
  v.balance_url = p.balance.url;
  v.balance_path = p.balance.path;
  v.balance_unit = p.balance.unit;
  // These three are option keys, not labels: the short kind name and the enum numbers as text.
  // They must equal the keys in the option lists, since the form looks up the selected row by
  // them.
  v.kind = std::string(labels::kind_short(p.kind));
  v.period = std::to_string(static_cast<unsigned>(p.budget.period));
  v.think = std::to_string(static_cast<unsigned>(p.think));
  v.enabled = p.enabled;
  v.balance_on = p.balance.on;
  return v;
}

// One string for the whole form, so two states can be compared at once. A select without a choice
// counts the same as an empty key.
std::string snapshot(const Values& v) {
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const std::vector<std::string> parts{v.name,
                                       v.base,
                                       v.keys,
                                       v.headers,
                                       v.proxy,
                                       v.note,
                                       v.models,
                                       v.kind.value_or(""),
                                       flag(v.enabled),
                                       v.ratio,
                                       v.period.value_or(""),
                                       v.budget,
                                       v.body_set,
                                       v.body_drop,
                                       v.think.value_or(""),
                                       flag(v.balance_on),
                                       v.balance_url,
                                       v.balance_path,
                                       v.balance_unit};
  // The control character between the parts keeps neighbours apart: "ab" followed by "" differs
  // from "a" followed by "b". A printable separator could be typed into a field and blur that.
  return join(parts, "\x1f");
}

// True when a setting of the advanced section departs from its neutral value. A balance address,
// path or unit does not count while the balance switch is off.
bool advanced_in_use(const model::Provider& p) {
  return std::fabs(p.price_ratio - 1.0) > kEpsilon || p.budget.limit > 0 || !p.body_set.empty() ||
         !p.body_drop.empty() || p.think != model::Think::keep || p.balance.on;
}

std::string header_lines(const std::map<std::string, std::string>& headers) {
  std::vector<std::string> out;
  // The map hands out its names in sorted order, so the lines may stand in another order than the
  // user typed them.
  for (const auto& [name, value] : headers) out.push_back(fmt::format("{}: {}", name, value));
  return join(out, "\n");
}

common::Result<std::map<std::string, std::string>> parse_headers(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view raw : raw_lines(text)) {
    const std::string_view line = util::trim(raw);
    if (line.empty()) continue;
    // Splits at the first colon, so a value may hold more of them: "X-Time: 10:30" gives the name
    // "X-Time" and the value "10:30". An empty value is accepted, an empty name is not.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return common::err(fmt::format("请求头「{}」缺少冒号(写成 名称: 值)", line));
    const std::string name = trimmed(line.substr(0, colon));
    if (name.empty()) return common::err(fmt::format("请求头「{}」的名称是空的", line));
    // A name given twice keeps the value of its later line. Names differing in case are separate
    // entries here.
    out[name] = trimmed(line.substr(colon + 1));
  }
  return out;
}

// Reads a name and an optional rate from each line and ignores further words. "gpt-4o x2" gives
// gpt-4o at rate 2, and a name alone gets rate 1. The first bad rate ends the parse with an error,
// and no partial list is returned.
common::Result<std::vector<model::ModelCfg>> parse_models(
    std::string_view text, const std::vector<model::ModelCfg>& known) {
  std::vector<model::ModelCfg> out;
  std::size_t number = 0;
  for (std::string_view line : raw_lines(text)) {
    // Counted before blank lines are skipped, so that the number in the message matches the line
    // in the field.
    ++number;
    const auto words = util::split_words(line);
    if (words.empty()) continue;
    double rate = 1.0;
    if (words.size() > 1) {
      const auto r = read_rate(words[1]);
      if (!r)
        return common::err(fmt::format(
            "第 {} 行的倍率「{}」不是数字(模型名后面可以写一个 0 或更大的数,如 gpt-4o 2)", number,
            words[1]));
      rate = *r;
    }
    // The first line for a name wins. The test comes after the rate was read, so a repeated line
    // with a bad rate is still reported.
    if (find_model(out, words[0]) != nullptr) continue;
    model::ModelCfg m;
    // Starts from the known model, which keeps the settings that the text can't show. Name and
    // rate are then taken from the text, so a change in capitals or a removed rate takes effect.
    if (const auto* k = find_model(known, words[0])) m = *k;
    m.id = std::string(words[0]);
    m.rate = rate;
    out.push_back(std::move(m));
  }
  return out;
}

// Writes what parse_models() reads: a rate of 1 is left out, so a model at 1 gives "gpt-4o" and
// one at 2 gives "gpt-4o 2".
std::string model_lines(const std::vector<model::ModelCfg>& models) {
  std::vector<std::string> out;
  for (const auto& m : models)
    out.push_back(
        std::fabs(m.rate - 1.0) <= kEpsilon ? m.id : fmt::format("{} {}", m.id, shortest(m.rate)));
  return join(out, "\n");
}

// Covers the kind, address and keys, and nothing else. The form uses it to tell whether a failed
// model fetch is worth repeating, so a change of name or note makes no difference. It contains the
// keys in plain text, so it does not belong in a log or a message.
std::string fingerprint(const model::Provider& p) {
  return fmt::format("{}|{}|{}", model::name_of(p.kind), p.base_url, join(p.api_keys, ","));
}

common::Result<model::Provider> validate(const Values& v,
                                         const std::optional<model::Provider>& stored) {
  const model::Kind kind = labels::read_kind(v.kind);
  // Builds on the stored record, so that whatever the form has no field for, such as the id, is
  // carried over. A new provider starts from the defaults.
  model::Provider p = stored.value_or(model::Provider{});
  p.kind = kind;
  p.enabled = v.enabled;
  p.name = trimmed(v.name);
  p.base_url = trimmed(v.base);
  p.api_keys = zirozuru_ui::form::lines(v.keys);

  auto headers = parse_headers(v.headers);
  // The checks run one after another and the first failure is returned, so the user sees one
  // message at a time: headers, models, name, ratio, then budget.
  if (!headers) return headers.error();
  p.headers = std::move(*headers);

  p.proxy = trimmed(v.proxy);
  p.note = trimmed(v.note);

  auto models = parse_models(v.models, stored ? stored->models : std::vector<model::ModelCfg>{});
  if (!models) return models.error();
  p.models = std::move(*models);

  if (p.name.empty()) return common::err("给服务商起个名字");

  const std::string ratio = trimmed(v.ratio);
  if (ratio.empty()) {
    p.price_ratio = 1.0;
  } else {
    const auto r = zirozuru_ui::text::parse_number(ratio);
    if (!r) return common::err("价格倍率写不对:写一个不小于 0 的数,如 0.5");
    p.price_ratio = *r;
  }

  p.budget.period = labels::read_period(v.period);
  const std::string budget = trimmed(v.budget);
  if (budget.empty()) {
    // Zero stands for no limit; values_of() shows it as a blank field again.
    p.budget.limit = 0;
  } else {
    const auto b = zirozuru_ui::text::parse_number(budget);
    if (!b) return common::err("预算写不对:写一个美元数,如 20");
    p.budget.limit = *b;
  }

  p.body_set = trimmed(v.body_set);
  p.body_drop = zirozuru_ui::form::lines(v.body_drop);
  p.think = labels::read_think(v.think);
  p.balance.on = v.balance_on;
  p.balance.url = trimmed(v.balance_url);
  p.balance.path = trimmed(v.balance_path);
  p.balance.unit = trimmed(v.balance_unit);
  return p;
}

// Makes a default entry for each name, in the given order and without looking for repeats.
std::vector<model::ModelCfg> as_models(const std::vector<std::string>& names) {
  std::vector<model::ModelCfg> out;
  for (const auto& n : names) {
    model::ModelCfg m;
    m.id = n;
    out.push_back(std::move(m));
  }
  return out;
}

// Adds the fetched names the text lacks and counts them. With "GPT-4o 2" typed and gpt-4o and
// gpt-4o-mini fetched, the result is "GPT-4o 2" and "gpt-4o-mini" on two lines, with 1 added.
// Nothing is removed because the upstream did not list it.
Merged merge_fetched(std::string_view text, const std::vector<model::ModelCfg>& known,
                     const std::vector<std::string>& fetched) {
  Merged out;
  if (auto models = parse_models(text, known)) {
    for (const auto& name : fetched) {
      // Looks in the growing list, so a name that the upstream sends twice is added once.
      if (find_model(*models, name) != nullptr) continue;
      model::ModelCfg m;
      m.id = name;
      models->push_back(std::move(m));
      ++out.added;
    }
    // The text is written anew from the parsed models, which also drops blank lines, repeated
    // names and words after the rate.
    out.text = model_lines(*models);
    return out;
  }
  // The user's text stays as typed so that the line with the bad rate can still be mended.
  std::vector<std::string> firsts;
  for (std::string_view line : raw_lines(text)) {
    // The first word is the model's name whether or not the rate behind it can be read, so "gpt-4o
    // abc" still counts as having gpt-4o.
    const auto words = util::split_words(line);
    if (!words.empty()) firsts.emplace_back(words[0]);
  }
  out.text = std::string(text);
  for (const auto& name : fetched) {
    bool present = false;
    for (const auto& f : firsts) present = present || util::ascii_iequals(f, name);
    if (present) continue;
    // A line break goes in only where the text does not already end with one, and not at the start
    // of an empty text.
    if (!out.text.empty() && out.text.back() != '\n') out.text += '\n';
    out.text += name;
    // Recorded as present, so that a repeat among the fetched names is skipped here too.
    firsts.push_back(name);
    ++out.added;
  }
  return out;
}

// Goes from best to worst: full success with its duration, then a failure without any key results,
// then a warning if at least one key worked, and otherwise a failure. The empty case has to come
// before the loop, as it needs the text for a failed connection.
Notice test_notice(const engine::config::TestResult& r) {
  if (r.ok)
    return {Tone::success,
            fmt::format("{}({})", r.message, zirozuru_ui::text::duration(r.elapsed_ms))};
  if (r.keys.empty()) return {Tone::danger, fmt::format("连接失败:{}", r.message)};
  for (const auto& k : r.keys)
    if (k.ok) return {Tone::warning, r.message};
  return {Tone::danger, r.message};
}

std::string verdict_line(const engine::config::KeyCheck& k) {
  return fmt::format("{} · {} · {}", k.label, zirozuru_ui::text::duration(k.elapsed_ms), k.message);
}

}  // namespace zirozuru::forms::provider
