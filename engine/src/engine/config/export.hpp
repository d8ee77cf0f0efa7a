#pragma once

// The configuration export: the text a user copies from one installation and pastes into another.
// It carries providers (API keys included), routes and policies; never settings or access keys.

#include "common/result.hpp"
#include "model/config.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine::config {

inline constexpr std::string_view kExportFormat = "zirozuru-config";

struct Export {
  std::string format;  // an export always writes kExportFormat
  std::uint32_t version = 0;
  std::int64_t exported_at = 0;  // Unix seconds, local clock
  std::vector<model::Provider> providers;
  std::vector<model::Route> routes;
  std::optional<model::Policies> policies;

  // The pretty text with two-space indentation.
  std::string serialize() const;
  // From the parsed export text: an object by key, or a list by position. Format and version are
  // not looked at here.
  static common::Result<Export> from_value(const boost::json::value& v);

  friend bool operator==(const Export&, const Export&) = default;
};

}  // namespace engine::config
