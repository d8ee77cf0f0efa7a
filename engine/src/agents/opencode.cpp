// OpenCode: one JSON file, in which the gateway is the provider "zirozuru", served through the
// OpenAI-compatible provider package with one entry per model the gateway serves.

#include "agents/arms.hpp"
#include "agents/files.hpp"
#include "common/utf8.hpp"

#include <cerrno>

namespace agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProviderMember = "provider";
constexpr std::string_view kProviderId = "zirozuru";
constexpr std::string_view kModel = "model";
constexpr std::string_view kModelPrefix = "zirozuru/";
constexpr std::string_view kSchema = "$schema";
constexpr std::string_view kSchemaAddress = "https://opencode.ai/config.json";

boost::json::object provider_entry(std::uint16_t port, std::string_view key,
                                   const std::vector<std::string>& models) {
  boost::json::object listed;
  // A name the route table serves twice is one model to OpenCode.
  for (const std::string& name : models)
    if (!listed.contains(name)) listed[name] = boost::json::object{{"name", name}};
  boost::json::object entry;
  entry["npm"] = "@ai-sdk/openai-compatible";
  entry["name"] = "Zirozuru";
  boost::json::object options;
  options["baseURL"] = gateway_address_v1(port);
  options["apiKey"] = key;
  entry["options"] = std::move(options);
  entry["models"] = std::move(listed);
  return entry;
}

const boost::json::object* provider_table(const boost::json::object& settings) {
  auto it = settings.find(kProviderMember);
  return it != settings.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

common::Result<std::string> opencode_apply(const fs::path& data_dir, std::uint16_t port,
                                           std::string_view key,
                                           const std::vector<std::string>& models) {
  auto path = opencode_config_path();
  if (!path) return path.error();
  // Comments would not survive a rewrite, so the commented variant is left to the user.
  if (!present(*path) && present(fs::path(*path).replace_extension(".jsonc")))
    return common::err(
        "OpenCode 用的是带注释的 opencode.jsonc,这里不去改它。请照着「概览」页「接入」里「其他」那一段的 "
        "Base URL 和 API Key 手动添加。");
  auto file = read_json_for_edit(*path);
  if (!file) return file.error();
  const boost::json::object& settings = file->doc.object();

  OpenCodePrevious before;
  before.existed = file->original.has_value();
  before.original = file->original;
  if (const boost::json::object* providers = provider_table(settings)) {
    before.had_provider = true;
    if (auto it = providers->find(kProviderId); it != providers->end())
      before.zirozuru = it->value();
  }
  before.set_model = !models.empty() && !settings.contains(kModel);
  before.added_schema = !before.existed;
  before.model = json_str_at(settings, {kModel});

  JsonText edited = file->doc;
  if (before.added_schema) edited.set({kSchema}, boost::json::string(kSchemaAddress));
  edited.set({kProviderMember, kProviderId}, provider_entry(port, key, models));
  if (before.set_model)
    edited.set({kModel}, boost::json::string(fmt::format("{}{}", kModelPrefix, models.front())));
  // Refused before the record is made: a refusal changes nothing, not even the data folder.
  if (auto target = write_target(*path); !target) return target.error();
  if (auto st = keep_backup(data_dir, before,
                            [&](OpenCodePrevious& r, bool fresh) {
                              note_written(r.written, fresh, file->original, edited.text());
                            });
      !st)
    return st.error();
  if (auto st = write_text(*path, edited.text()); !st) return st.error();
  return fmt::format("已写入 {}", path->string());
}

common::Result<std::string> opencode_restore(const fs::path& data_dir) {
  auto before = load_backup<OpenCodePrevious>(data_dir);
  if (!before) return before.error();
  auto path = opencode_config_path();
  if (!path) return path.error();
  auto file = read_json_for_edit(*path);
  if (!file) return file.error();
  if (as_written(before->written, file->original)) {
    if (auto st = put_original(*path, before->original, "{}\n"); !st) return st.error();
  } else if (file->original) {
    JsonText& doc = file->doc;
    const auto original = JsonText::parse(before->original.value_or(""));
    if (provider_table(doc.object())) {
      if (before->zirozuru && original)
        doc.put_back({kProviderMember, kProviderId}, *before->zirozuru, *original);
      else if (before->zirozuru)
        doc.set({kProviderMember, kProviderId}, *before->zirozuru);
      else
        doc.remove({kProviderMember, kProviderId});
      if (doc.object().at(kProviderMember).as_object().empty() && !before->had_provider)
        doc.remove({kProviderMember});
    }
    // A default model that names the gateway's provider would leave OpenCode pointing at nothing:
    // the one from before comes back. Any other default the user picked since is theirs.
    if (auto it = doc.object().find(kModel); it != doc.object().end() && it->value().is_string() &&
                                             it->value().get_string().starts_with(kModelPrefix)) {
      if (before->model && original)
        doc.put_back({kModel}, boost::json::string(*before->model), *original);
      else if (before->model)
        doc.set({kModel}, boost::json::string(*before->model));
      else if (before->set_model || !before->zirozuru)
        doc.remove({kModel});
    }
    if (auto it = doc.object().find(kSchema); before->added_schema && it != doc.object().end() &&
                                              it->value().is_string() &&
                                              it->value().get_string() == kSchemaAddress)
      doc.remove({kSchema});
    if (!doc.object().empty() || before->existed) {
      if (auto st = write_text(*path, doc.text()); !st) return st.error();
    } else if (auto st = drop_file(*path, doc.text()); !st) {
      return st.error();
    }
  }
  drop_backup<OpenCodePrevious>(data_dir);
  return std::string("已还原 OpenCode 的配置");
}

namespace {

// As OpenCode merges its files: objects member by member, anything else replaced whole.
void merge_into(boost::json::object& into, const boost::json::object& from) {
  for (const auto& m : from) {
    auto it = into.find(m.key());
    if (it != into.end() && it->value().is_object() && m.value().is_object())
      merge_into(it->value().get_object(), m.value().get_object());
    else
      into[m.key()] = m.value();
  }
}

// One of OpenCode's files as OpenCode takes it.
struct Layer {
  enum Kind { absent, read, skipped, fatal } kind = absent;
  boost::json::object object;  // read
  std::string why;             // skipped or fatal: the file and what is wrong with it
};

// OpenCode reads a file's bytes as UTF-8 whatever they are (one that does not decode stands for
// U+FFFD) and passes over a file it may not open as if it were not there; any other file it cannot
// read, or that is not one object once read, keeps it from starting.
Layer take_layer(const fs::path& layer) {
  util::FileRead file = util::read_file(layer);
  if (file.error == ENOENT) return {};
  if (file.error != 0) {
    const std::string cannot = fmt::format("读不了 {}:{}", layer.string(), file.reason());
    if (file.error == EACCES || file.error == EPERM)
      return {Layer::skipped, {}, fmt::format("{},OpenCode 也会跳过它", cannot)};
    return {Layer::fatal, {}, fmt::format("{},OpenCode 也读不了它,请先修好它", cannot)};
  }
  auto doc = JsonText::parse(common::utf8::repaired(file.bytes));
  if (!doc)
    return {Layer::fatal,
            {},
            fmt::format("{} 不是合法的 JSON 对象,OpenCode 读不了它,请先修好它", layer.string())};
  return {Layer::read, doc->object(), {}};
}

bool points_here(const boost::json::object& o, std::uint16_t port, std::string_view key) {
  return json_str_at(o, {kProviderMember, kProviderId, "options", "baseURL"}) ==
             gateway_address_v1(port) &&
         json_str_at(o, {kProviderMember, kProviderId, "options", "apiKey"}) == key;
}

}  // namespace

Connection opencode_connected(const fs::path& file, std::uint16_t port, std::string_view key) {
  // What OpenCode will use is what its files say together, not what ours says alone.
  boost::json::object merged;
  bool file_points_here = false;
  std::optional<fs::path> model_from, provider_from;  // the last file that set them
  std::optional<std::string> own_skipped;             // why OpenCode passes over the file we write
  for (const fs::path& layer : opencode_layers()) {
    const Layer read = take_layer(layer);
    if (read.kind == Layer::fatal) return {false, read.why};
    if (read.kind == Layer::skipped && layer == file) own_skipped = read.why;
    if (read.kind != Layer::read) continue;
    const boost::json::object& o = read.object;
    if (layer == file) file_points_here = points_here(o, port, key);
    if (o.contains(kModel)) model_from = layer;
    if (auto it = o.find(kProviderMember);
        it != o.end() &&
        (!it->value().is_object() || it->value().get_object().contains(kProviderId)))
      provider_from = layer;
    merge_into(merged, o);
  }
  if (!points_here(merged, port, key)) {
    if (own_skipped) return {false, *own_skipped};
    if (file_points_here && provider_from && *provider_from != file)
      return {false, fmt::format("{} 里的 provider.zirozuru 比这个文件优先,OpenCode 不会走网关",
                                 provider_from->string())};
    return {};
  }
  const auto model = merged.find(kModel);
  if (model == merged.end() ||
      (model->value().is_string() && model->value().get_string().starts_with(kModelPrefix)))
    return {true, {}};
  if (!model->value().is_string() || !model_from) return {};
  const std::string_view name = model->value().get_string();
  if (*model_from == file)
    return {false, fmt::format("默认模型是 {},OpenCode 默认不走网关;把 model 改成 zirozuru/ "
                               "开头的模型才会走",
                               name)};
  return {false, fmt::format("{} 里的默认模型 {} 比这个文件优先,OpenCode 默认不走网关",
                             model_from->string(), name)};
}

}  // namespace agents
