/*
 * Keeps one process-wide price map behind a reader-writer lock and moves it to and from its JSON
 * file. Loading and saving both end in install, the one place that writes the shared map, while
 * lookups take the shared lock and hand out copies. A refresh runs from document to map, through
 * the minimum-size check, to disk and only then to memory. Parsing, formatting and file work
 * happen outside the lock, so readers wait only for a swap.
 */
#include "catalog/overlay.hpp"

#include "codec/codec.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "util/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace catalog {

namespace {

// The mutex guards both other fields as a pair; touch neither without holding it.
struct Overlay {
  std::shared_mutex mutex;
  Models models;
  std::int64_t updated_at = 0;
};

// A function-local static is built once, on first use, even when several threads arrive together.
Overlay& overlay() {
  static Overlay o;
  return o;
}

// Writes null for a missing price, which keeps "not known" apart from a price of 0.
void append_optional(std::string& out, const std::optional<double>& v) {
  if (v) {
    common::json::append_double(out, *v);
  } else {
    out += "null";
  }
}

// Installs a new overlay; the old map is destroyed after the lock is released.
void install(Models models, std::int64_t updated_at) {
  auto& o = overlay();
  {
    std::unique_lock lock(o.mutex);
    // The swap leaves the old map in the by-value parameter, which outlives the inner block and so
    // the lock.
    o.models.swap(models);
    o.updated_at = updated_at;
  }
}

common::Status finite_price(const codec::In& in, double v) {
  if (std::isfinite(v)) return {};
  return in.error("a price must be a finite number");
}

}  // namespace

common::Status read_json(const codec::In& in, Entry& e) {
  if (auto st = codec::read_struct(
          in, "Entry",
          {codec::field("input", e.input), codec::field("output", e.output),
           codec::field("cache_read", e.cache_read), codec::field("cache_write", e.cache_write),
           codec::field("context", e.context), codec::field("max_output", e.max_output)});
      !st)
    return st;
  // Runs after the fields are filled. A missing cache price stands in as 0.0 here and passes,
  // while the entry itself keeps it missing.
  for (double v : {e.input, e.output, e.cache_read.value_or(0.0), e.cache_write.value_or(0.0)})
    if (auto st = finite_price(in, v); !st) return st;
  return {};
}

namespace {

// The intermediate shape of the file: the codec fills an ordered map, which from_text then copies
// into the Models container.
struct OverlayRead {
  std::int64_t updated_at = 0;
  std::map<std::string, Entry> models;
};

common::Status read_json(const codec::In& in, OverlayRead& r) {
  return codec::read_struct(
      in, "OverlayFile",
      {codec::field("updated_at", r.updated_at), codec::field("models", r.models)});
}

}  // namespace

common::Result<OverlayFile> OverlayFile::from_text(std::string_view text) {
  auto r = codec::from_text<OverlayRead>(text);
  if (!r) return r.error();
  OverlayFile f;
  f.updated_at = r->updated_at;
  f.models.reserve(r->models.size());
  for (auto& [k, v] : r->models) f.models.emplace(k, v);
  return f;
}

void load_overlay(const std::filesystem::path& data_dir) {
  util::FileBytes file = util::read_state_file(data_dir / kOverlayFile);
  if (file.state != util::LoadState::loaded) return;
  // Parsing goes into a local value, so a bad file cannot leave the shared map half replaced.
  auto parsed = OverlayFile::from_text(file.bytes);
  if (!parsed) {
    common::logger_for("zirozuru_engine::catalog")
        ->warn("{} 读不出来,继续用内置价格表", kOverlayFile);
    return;
  }
  install(std::move(parsed->models), parsed->updated_at);
}

common::Status save_overlay(const std::filesystem::path& data_dir, Models models,
                            std::int64_t updated_at) {
  OverlayFile file;
  file.updated_at = updated_at;
  file.models = std::move(models);
  // The file goes first: if the write fails, memory still matches what a restart would load.
  if (auto st = util::atomic_write(data_dir / kOverlayFile, file.to_pretty(), false); !st)
    return st;
  install(std::move(file.models), updated_at);
  return {};
}

OverlayInfo overlay_info() {
  auto& o = overlay();
  std::shared_lock lock(o.mutex);
  return {o.models.size(), o.updated_at};
}

// Returns a copy because a reference into the map could dangle as soon as the lock is released and
// install swaps the map out.
std::optional<Entry> overlay_find(std::string_view key) {
  auto& o = overlay();
  std::shared_lock lock(o.mutex);
  auto it = o.models.find(key);
  if (it == o.models.end()) return std::nullopt;
  return it->second;
}

// Sorts pointers to the entries instead of copying them; they stay valid because the method does
// not change the map. The fixed order makes equal content give equal text.
std::string OverlayFile::to_pretty() const {
  std::vector<const Models::value_type*> sorted;
  sorted.reserve(models.size());
  for (const auto& kv : models) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::string out = "{\n  \"updated_at\": ";
  common::json::append_int(out, updated_at);
  out += ",\n  \"models\": ";
  if (sorted.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto* kv : sorted) {
      const Entry& e = kv->second;
      out += first ? "\n    " : ",\n    ";
      first = false;
      common::json::append_string(out, kv->first);
      out += ": {\n      \"input\": ";
      common::json::append_double(out, e.input);
      out += ",\n      \"output\": ";
      common::json::append_double(out, e.output);
      out += ",\n      \"cache_read\": ";
      append_optional(out, e.cache_read);
      out += ",\n      \"cache_write\": ";
      append_optional(out, e.cache_write);
      out += ",\n      \"context\": ";
      common::json::append_uint(out, e.context);
      out += ",\n      \"max_output\": ";
      common::json::append_uint(out, e.max_output);
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

common::Result<std::size_t> adopt_model_database(const std::filesystem::path& data_dir,
                                                 const boost::json::value& doc,
                                                 std::int64_t updated_at) {
  Models models = parse_model_database(doc);
  // Counted before the map is moved into save_overlay, since the moved-from map no longer tells
  // its size.
  const std::size_t count = models.size();
  // The bound is inclusive: 49 models are refused and 50 are taken. A refusal happens before
  // anything is written, so both the file and the overlay stay as they were.
  if (count <= kMaxRejectedModels) return common::err("价格表里的模型太少,像是不对的内容,没有采用");
  if (auto st = save_overlay(data_dir, std::move(models), updated_at); !st)
    return common::err(fmt::format("保存价格表失败:{}", st.message()));
  return count;
}

}  // namespace catalog
