#pragma once

// The catalog overlay: the models of "catalog.json" in the data directory, consulted before the
// built-in table. One process-wide value that starts empty with updated_at 0; it is replaced as a
// whole by a successful load or save, never edited entry by entry.

#include "catalog/catalog.hpp"
#include "common/result.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace catalog {

inline constexpr std::string_view kOverlayFile = "catalog.json";

// The content of "catalog.json".
struct OverlayFile {
  std::int64_t updated_at = 0;  // Unix seconds of the refresh that produced the file
  Models models;

  // Pretty text (two-space indentation, no final newline); models in ascending key order.
  std::string to_pretty() const;
  // Reads the file text by the record conventions. Keys are taken as they stand (not normalised);
  // a price that is not a finite number is refused, since it would silently turn costs into 0.
  static common::Result<OverlayFile> from_text(std::string_view text);
};

struct OverlayInfo {
  std::size_t count = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const OverlayInfo&, const OverlayInfo&) = default;
};

// Reads "catalog.json" from the data directory into the overlay. A missing or unreadable file
// leaves the overlay as it is, silently; one that does not read leaves it as it is, is left in
// place untouched, and logs the warning "catalog.json 读不出来,继续用内置价格表".
void load_overlay(const std::filesystem::path& data_dir);

// Writes "catalog.json" (not private: it holds no secrets) and, only when that succeeded, makes
// these models the overlay.
common::Status save_overlay(const std::filesystem::path& data_dir, Models models,
                            std::int64_t updated_at);

// Entry count and updated time, read together.
OverlayInfo overlay_info();

// A copy of the overlay's entry for an already normalised key.
std::optional<Entry> overlay_find(std::string_view key);

// Converts the public model database's document into overlay entries. Never fails: whatever it
// cannot use it skips, including prices that are not finite numbers.
Models parse_model_database(const boost::json::value& doc);

// A refresh's result with this many models or fewer is not taken: it looks like the wrong document.
inline constexpr std::size_t kMaxRejectedModels = 49;

// The catalog refresh after its download: converts the document and, unless it gives 49 models or
// fewer ("价格表里的模型太少,像是不对的内容,没有采用"), saves it as the overlay ("保存价格表失败:{}"
// with the file error when that fails). The number of models taken over; the caller rebuilds its
// prices afterwards.
common::Result<std::size_t> adopt_model_database(const std::filesystem::path& data_dir,
                                                 const boost::json::value& doc,
                                                 std::int64_t updated_at);

}  // namespace catalog
