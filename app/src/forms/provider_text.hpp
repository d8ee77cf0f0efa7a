#pragma once

// The provider form without widgets: the preset table, the field texts of a stored provider, the
// snapshot, and reading the texts back into a provider record with the form's checks in their
// order. Also the pieces the upstream actions need: merging a fetched model list into the model
// lines and the notice of a connection test. Plain functions of plain values.

#include "common/result.hpp"
#include "engine/config/test_result.hpp"
#include "kit/tones.hpp"
#include "model/config.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirozuru::forms::provider {

using zirozuru_ui::kit::Tone;

struct Preset {
  std::string_view name;
  std::string_view base;  // empty: the kind's official address applies
  model::Kind kind;
};
extern const std::array<Preset, 26> PRESETS;

// Every value of the form as the widgets hold it: field texts untrimmed, the selects' chosen value
// texts (none when nothing is chosen), the two switches.
struct Values {
  std::string name, base, keys, headers, proxy, note, models, ratio, budget, body_set, body_drop,
      balance_url, balance_path, balance_unit;
  std::optional<std::string> kind, period, think;
  bool enabled = true;
  bool balance_on = false;
};

// The form's texts for a stored provider (or a new record).
Values values_of(const model::Provider& p);
// The nineteen values joined with U+001F; equal forms give an equal text.
std::string snapshot(const Values& v);
// Whether any advanced option differs from its default, so the form opens expanded.
bool advanced_in_use(const model::Provider& p);

// The shortest decimal text that reads back as the same number, never in exponent form: 0.5 →
// "0.5", 20 → "20".
std::string shortest(double v);

// "name: value" per header, by name, joined with "\n".
std::string header_lines(const std::map<std::string, std::string>& headers);
// One header per non-empty line, split at the first ":"; a later line replaces an earlier one.
common::Result<std::map<std::string, std::string>> parse_headers(std::string_view text);

// One model per line: the first word the name, an optional second word its rate ("x2", "×2" and
// "2" alike). A name repeated (ASCII case ignored) is skipped; a name of `known` keeps that model's
// price and limits. A bad rate fails with its line number even on a skipped line.
common::Result<std::vector<model::ModelCfg>> parse_models(
    std::string_view text, const std::vector<model::ModelCfg>& known);
// The model lines back: the name alone at rate 1, else the name and the rate.
std::string model_lines(const std::vector<model::ModelCfg>& models);

// Kind, effective address as typed and keys: a failed automatic fetch is not retried until one of
// them changes.
std::string fingerprint(const model::Provider& p);

// Reads the form into a record starting from `stored` (the edited provider, or none for a new
// one); the first failed check's message.
common::Result<model::Provider> validate(const Values& v,
                                         const std::optional<model::Provider>& stored);

// The fetched names merged into the model text. A text that reads keeps its models and gains the
// names it lacks; a text that does not read (a bad rate) is kept as typed and gains one line per
// name that is not the first word of a line already.
struct Merged {
  std::string text;
  std::size_t added = 0;
};
Merged merge_fetched(std::string_view text, const std::vector<model::ModelCfg>& known,
                     const std::vector<std::string>& fetched);
// New models (rate 1) for fetched names.
std::vector<model::ModelCfg> as_models(const std::vector<std::string>& names);

// How a connection test reads: the tone (success, warning or danger) and the text of its notice,
// and the line of one key's verdict.
struct Notice {
  Tone tone = Tone::danger;
  std::string text;
};
Notice test_notice(const engine::config::TestResult& r);
std::string verdict_line(const engine::config::KeyCheck& k);

}  // namespace zirozuru::forms::provider
