#pragma once

// The in-memory configuration: plain values with value semantics. Copies are deep (every text,
// list and map is owned), so a copy handed to the gateway or a page never changes behind it.

#include "common/result.hpp"
#include "model/enums.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

struct Price {
  double input = 0.0;
  double output = 0.0;
  double cache_read = 0.0;
  double cache_write = 0.0;
  friend bool operator==(const Price&, const Price&) = default;
};

struct ModelCfg {
  std::string id;
  double rate = 1.0;
  std::optional<Price> price;
  std::uint32_t context = 0;
  std::uint32_t max_output = 0;
  friend bool operator==(const ModelCfg&, const ModelCfg&) = default;
};

struct Budget {
  Period period = Period::month;
  double limit = 0.0;
  friend bool operator==(const Budget&, const Budget&) = default;
};

struct BalanceCfg {
  bool on = false;
  std::string url;
  std::string path;
  std::string unit;
  friend bool operator==(const BalanceCfg&, const BalanceCfg&) = default;
};

struct Provider {
  std::string id;
  std::string name;
  Kind kind = Kind::openai_chat;
  std::string base_url;
  std::vector<std::string> api_keys;
  std::map<std::string, std::string> headers;  // sorted by name, byte order
  std::string proxy;
  bool enabled = true;
  std::string note;
  std::vector<ModelCfg> models;
  double price_ratio = 1.0;
  Budget budget;
  std::string body_set;
  std::vector<std::string> body_drop;
  Think think = Think::keep;
  BalanceCfg balance;

  // Effective base address: base_url trimmed and without trailing "/", or the kind's default.
  std::string base() const;
  // The same, as a view of base_url or of constant text.
  std::string_view base_view() const;
  // The copy that goes into a share bundle: note, budget and balance query reset.
  Provider for_share() const;

  friend bool operator==(const Provider&, const Provider&) = default;
};

// Default base address of a dialect's public API; never ends in "/".
std::string_view default_base(Kind kind);

struct RouteTarget {
  std::string provider_id;
  std::string model;
  std::uint32_t weight = 1;
  friend bool operator==(const RouteTarget&, const RouteTarget&) = default;
};

struct Route {
  std::string id;
  std::string name;
  Strategy strategy = Strategy::priority;
  bool enabled = true;
  std::vector<RouteTarget> targets;
  std::uint32_t sticky_minutes = 0;
  friend bool operator==(const Route&, const Route&) = default;
};

struct KeyLimit {
  Period period = Period::month;
  std::uint64_t tokens = 0;
  double cost = 0.0;
  friend bool operator==(const KeyLimit&, const KeyLimit&) = default;
};

struct ClientKey {
  std::string id;
  std::string name;
  std::string key;
  bool enabled = true;
  std::vector<std::string> models;
  KeyLimit limit;
  std::int64_t expires_at = 0;
  std::int64_t created_at = 0;
  std::string note;
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

struct Settings {
  std::uint16_t port = 18800;
  bool lan = false;
  std::string local_key;
  bool gateway_on = true;
  std::uint32_t max_attempts = 4;
  std::uint64_t first_byte_timeout_secs = 90;
  std::uint64_t stream_idle_timeout_secs = 120;
  std::string upstream_proxy;
  std::string fallback_model;
  Theme theme = Theme::system;
  bool log_requests = true;
  bool launch_at_login = false;
  bool keep_awake = false;

  // Clamps every field into its range in place; local_key is left exactly as it is.
  void sanitize();

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct MaskRule {
  std::string name;
  std::string pattern;
  friend bool operator==(const MaskRule&, const MaskRule&) = default;
};

struct MaskCfg {
  MaskMode secrets = MaskMode::off;
  MaskMode personal = MaskMode::off;
  MaskMode custom = MaskMode::off;
  std::vector<std::string> words;
  std::vector<MaskRule> rules;
  std::vector<std::string> allow;
  friend bool operator==(const MaskCfg&, const MaskCfg&) = default;
};

struct SystemPrompt {
  bool on = false;
  std::string text;
  bool append = false;
  friend bool operator==(const SystemPrompt&, const SystemPrompt&) = default;
};

// A Policies value made on its own is all off; the default configuration holds other policies.
struct Policies {
  MaskCfg mask;
  SystemPrompt system;
  bool clamp_output = false;
  friend bool operator==(const Policies&, const Policies&) = default;
};

struct Config {
  std::uint32_t v = 1;
  std::vector<Provider> providers;
  std::vector<Route> routes;
  Settings settings;
  Policies policies;
  std::vector<ClientKey> keys;

  // A new installation: secrets masked and output limits clamped; everything else default.
  static Config make_default();

  // Reads the text of "config.json" (see model/config_json.hpp); nothing is sanitised here.
  static common::Result<Config> from_json(std::string_view text);

  friend bool operator==(const Config&, const Config&) = default;
};

// Configuration limits shared by validation and the pages.
inline constexpr std::size_t kMaxProviders = 100;
inline constexpr std::size_t kMaxRoutes = 150;
inline constexpr std::size_t kMaxKeys = 50;
inline constexpr std::size_t kMaxTargets = 50;
inline constexpr std::size_t kMaxKeyModels = 50;
inline constexpr std::size_t kMaxMaskRules = 50;

}  // namespace model
