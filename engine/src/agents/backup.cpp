/*
 * Maps the four backup records to and from JSON. Each read_json hands codec::read_struct a list of
 * key and member pairs, and the matching write_json builds an object from the same keys in the
 * same order. That order counts as much as the names, because the array form carries no keys and
 * is matched by position alone. A new member therefore goes into both functions of its record, at
 * the same place. The Gemini record takes its keys from one shared table and supplies its own key
 * lookup.
 */
#include "agents/backup.hpp"

namespace agents {

using codec::field;

namespace {
// A key's position here is its field number: field_index returns it, and the Gemini reader and
// writer name the same slots by fixed subscripts. Inserting or moving a key shifts those after it,
// so both lists must change along with the table.
constexpr std::string_view kGeminiKeys[] = {
    "env_existed",       "env_original", "base_url",         "api_key",          "settings_existed",
    "settings_original", "had_security", "had_auth",         "selected_type",    "base_url_lines",
    "api_key_lines",     "env_written",  "settings_written", "written_base_url", "written_api_key"};
}  // namespace

// Scans the table and compares whole keys, so "base_url" gives 2 and "base_url_lines" gives 9
// although one begins with the other.
std::size_t GeminiPrevious::field_index(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kGeminiKeys); ++i)
    if (kGeminiKeys[i] == key) return i;
  // One past the last slot, so an unknown key can't be mistaken for a field, and the value follows
  // the table when a key is added.
  return std::size(kGeminiKeys);
}

common::Status read_json(const codec::In& in, CodexPrevious& r) {
  return codec::read_struct(in, "CodexPrevious",
                            {field("existed", r.existed), field("original", r.original),
                             field("model_provider", r.model_provider),
                             field("had_providers", r.had_providers), field("written", r.written)});
}

common::Status read_json(const codec::In& in, ClaudePrevious& r) {
  return codec::read_struct(
      in, "ClaudePrevious",
      {field("existed", r.existed), field("had_env", r.had_env), field("base_url", r.base_url),
       field("token", r.token), field("original", r.original), field("written", r.written),
       field("written_base_url", r.written_base_url), field("written_token", r.written_token)});
}

common::Status read_json(const codec::In& in, GeminiPrevious& r) {
  // The form is built by hand here to pass field_index along; the numbers it returns must agree
  // with the order of the fields listed below.
  codec::StructForm form{"GeminiPrevious", true, &GeminiPrevious::field_index};
  return codec::read_struct(
      in, form,
      {field(kGeminiKeys[0], r.env_existed), field(kGeminiKeys[1], r.env_original),
       field(kGeminiKeys[2], r.base_url), field(kGeminiKeys[3], r.api_key),
       field(kGeminiKeys[4], r.settings_existed), field(kGeminiKeys[5], r.settings_original),
       field(kGeminiKeys[6], r.had_security), field(kGeminiKeys[7], r.had_auth),
       field(kGeminiKeys[8], r.selected_type), field(kGeminiKeys[9], r.base_url_lines),
       field(kGeminiKeys[10], r.api_key_lines), field(kGeminiKeys[11], r.env_written),
       field(kGeminiKeys[12], r.settings_written), field(kGeminiKeys[13], r.written_base_url),
       field(kGeminiKeys[14], r.written_api_key)});
}

common::Status read_json(const codec::In& in, OpenCodePrevious& r) {
  return codec::read_struct(in, "OpenCodePrevious",
                            {field("existed", r.existed), field("original", r.original),
                             field("had_provider", r.had_provider), field("zirozuru", r.zirozuru),
                             field("set_model", r.set_model), field("added_schema", r.added_schema),
                             field("model", r.model), field("written", r.written)});
}

// No member is tested before it is put: leaving out an absent text would move the later values out
// of their positions.
boost::json::value write_json(const CodexPrevious& r) {
  return codec::ObjectOut()
      .put("existed", r.existed)
      .put("original", r.original)
      .put("model_provider", r.model_provider)
      .put("had_providers", r.had_providers)
      .put("written", r.written)
      .done();
}

boost::json::value write_json(const ClaudePrevious& r) {
  return codec::ObjectOut()
      .put("existed", r.existed)
      .put("had_env", r.had_env)
      .put("base_url", r.base_url)
      .put("token", r.token)
      .put("original", r.original)
      .put("written", r.written)
      .put("written_base_url", r.written_base_url)
      .put("written_token", r.written_token)
      .done();
}

// The subscripts run from 0 to 14 without a gap and pair each slot with the member read_json gives
// it. Most members share a type, so the compiler would not notice two swapped slots, such as an
// address stored as a key.
boost::json::value write_json(const GeminiPrevious& r) {
  return codec::ObjectOut()
      .put(kGeminiKeys[0], r.env_existed)
      .put(kGeminiKeys[1], r.env_original)
      .put(kGeminiKeys[2], r.base_url)
      .put(kGeminiKeys[3], r.api_key)
      .put(kGeminiKeys[4], r.settings_existed)
      .put(kGeminiKeys[5], r.settings_original)
      .put(kGeminiKeys[6], r.had_security)
      .put(kGeminiKeys[7], r.had_auth)
      .put(kGeminiKeys[8], r.selected_type)
      .put(kGeminiKeys[9], r.base_url_lines)
      .put(kGeminiKeys[10], r.api_key_lines)
      .put(kGeminiKeys[11], r.env_written)
      .put(kGeminiKeys[12], r.settings_written)
      .put(kGeminiKeys[13], r.written_base_url)
      .put(kGeminiKeys[14], r.written_api_key)
      .done();
}

boost::json::value write_json(const OpenCodePrevious& r) {
  return codec::ObjectOut()
      .put("existed", r.existed)
      .put("original", r.original)
      .put("had_provider", r.had_provider)
      .put("zirozuru", r.zirozuru)
      .put("set_model", r.set_model)
      .put("added_schema", r.added_schema)
      .put("model", r.model)
      .put("written", r.written)
      .done();
}

}  // namespace agents
