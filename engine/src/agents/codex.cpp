// Codex: one TOML file, in which the gateway is the model provider "zirozuru".

#include "agents/arms.hpp"
#include "agents/files.hpp"
#include "tomledit/document.hpp"

namespace agents {

namespace fs = std::filesystem;

namespace {

// Serves both as the value of "model_provider" and as the entry's name under "model_providers";
// the two must agree for the selection to find the entry.
constexpr std::string_view kId = "zirozuru";
const tomledit::Path kProvider = {"model_provider"};
const tomledit::Path kProviders = {"model_providers"};

common::Error not_toml(const fs::path& path) {
  return common::err(fmt::format("{} 不是合法的 TOML,没有做任何改动,请先修好它", path.string()));
}

common::Error cannot_write(const fs::path& path, const common::Status& st) {
  return common::err(fmt::format("写不了 {}:{}", path.string(), st.message()));
}

// TOML can spell a table as a [header] section or inline as { … }, and a user's file may use
// either.
bool is_table(tomledit::Kind k) {
  return k == tomledit::Kind::table || k == tomledit::Kind::inline_table;
}

}  // namespace

// Makes all changes on the parsed document and writes config.toml as the last step, so each
// earlier return leaves that file untouched.
common::Result<std::string> codex_apply(const fs::path& data_dir, std::uint16_t port,
                                        std::string_view key) {
  auto path = codex_config_path();
  if (!path) return path.error();
  auto text = read_text(*path);
  if (!text) return text.error();
  // A missing file is edited as empty text, while `text` itself stays without a value, which is
  // how `existed` below comes out false.
  auto doc = tomledit::Document::parse(text->value_or(""));
  if (!doc) return not_toml(*path);

  CodexPrevious before;
  before.existed = text->has_value();
  before.original = *text;
  // Must be read before set_string below, after which it would give the gateway's own id.
  before.model_provider = doc->string_at(kProvider);
  before.had_providers = doc->kind(kProviders) != tomledit::Kind::missing;
  // A refusal still leaves the record, as one made before the edit would.
  auto refuse = [&](common::Error error) -> common::Result<std::string> {
    // When the record can't be saved either, that error is returned in place of the refusal.
    if (auto st = save_backup_once(data_dir, before); !st) return st.error();
    return error;
  };

  // Checked ahead of the first edit: a value such as model_providers = 3 has no room for an entry.
  const tomledit::Kind providers = doc->kind(kProviders);
  if (providers != tomledit::Kind::missing && !is_table(providers))
    return refuse(common::err(
        fmt::format("{} 里的 model_providers 不是一张表,没有做任何改动", path->string())));
  if (auto st = doc->set_string(kProvider, kId); !st) return refuse(cannot_write(*path, st));
  // A missing "model_providers" stays implicit: only "[model_providers.zirozuru]" is written.
  const tomledit::Entries entry = {{"name", "Zirozuru"},
                                   {"base_url", gateway_address_v1(port)},
                                   {"wire_api", "responses"},
                                   {"experimental_bearer_token", std::string(key)}};
  if (auto st = doc->insert_table(kProviders, kId, entry); !st)
    return refuse(cannot_write(*path, st));
  // Rendered once, so the record notes the very bytes the file receives; restore's test for an
  // unchanged file rests on that.
  const std::string edited = doc->text();
  // Refused before the record is made: a refusal changes nothing, not even the data folder.
  if (auto target = write_target(*path); !target) return target.error();
  // Kept before the file is written, so an edited config.toml has its record even if the write
  // below fails.
  if (auto st = keep_backup(
          data_dir, before,
          [&](CodexPrevious& r, bool fresh) { note_written(r.written, fresh, *text, edited); });
      !st)
    return st.error();
  if (auto st = write_text(*path, edited); !st) return st.error();
  return fmt::format("已写入 {}", path->string());
}

// Puts the whole original back when the file still holds what apply wrote, and otherwise takes out
// only the gateway's parts. The record is dropped after the last step that can fail, so an error
// leaves it for another try.
common::Result<std::string> codex_restore(const fs::path& data_dir) {
  auto before = load_backup<CodexPrevious>(data_dir);
  if (!before) return before.error();
  auto path = codex_config_path();
  if (!path) return path.error();
  auto text = read_text(*path);
  if (!text) return text.error();
  if (as_written(before->written, *text)) {
    if (auto st = put_original(*path, before->original, ""); !st) return st.error();
  } else if (*text) {
    auto doc = tomledit::Document::parse(**text);
    if (!doc) return not_toml(*path);
    // A provider the user chose after apply is theirs to keep.
    if (doc->string_at(kProvider) == kId) {
      // Without a remembered provider the key is removed, not left naming an entry that is about
      // to go.
      auto st = before->model_provider ? doc->set_string(kProvider, *before->model_provider)
                                       : doc->remove(kProvider);
      if (!st) return cannot_write(*path, st);
    }
    // Done whichever provider is selected now: a user who switched away still has the gateway's
    // entry, with its token, in the file.
    if (is_table(doc->kind(kProviders))) {
      if (auto st = doc->remove({"model_providers", std::string(kId)}); !st)
        return cannot_write(*path, st);
      // The parent table goes only if it is empty and was not there before apply; another provider
      // added since then keeps it.
      if (doc->keys(kProviders).empty() && !before->had_providers)
        if (auto st = doc->remove(kProviders); !st) return cannot_write(*path, st);
    }
    // A file that apply created and that is now empty goes to drop_file; one that existed before
    // is written back even when nothing is left in it.
    if (!doc->empty() || before->existed) {
      if (auto st = write_text(*path, doc->text()); !st) return st.error();
    } else if (auto st = drop_file(*path, doc->text()); !st) {
      return st.error();
    }
  }
  drop_backup<CodexPrevious>(data_dir);
  return std::string("已还原 Codex 的配置");
}

Connection codex_connected(const fs::path& file, std::uint16_t port, std::string_view key) {
  auto text = read_text(file);
  if (!text) return {false, text.message()};
  if (!*text) return {};
  auto doc = tomledit::Document::parse(**text);
  if (!doc) return {};
  const tomledit::Path entry = {"model_providers", std::string(kId)};
  return {
      doc->string_at(kProvider) == kId && is_table(doc->kind(kProviders)) &&
          is_table(doc->kind(entry)) &&
          doc->string_at({"model_providers", std::string(kId), "base_url"}) ==
              gateway_address_v1(port) &&
          doc->string_at({"model_providers", std::string(kId), "experimental_bearer_token"}) == key,
      {}};
}

}  // namespace agents
