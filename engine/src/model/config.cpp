#include "model/config.hpp"

#include "util/text.hpp"

#include <algorithm>

namespace model {

std::string_view default_base(Kind kind) {
  switch (kind) {
    case Kind::openai_chat:
    case Kind::openai_responses:
      return "https://api.openai.com/v1";
    case Kind::anthropic:
      return "https://api.anthropic.com";
    case Kind::gemini:
      return "https://generativelanguage.googleapis.com";
  }
  return "https://api.openai.com/v1";
}

std::string_view Provider::base_view() const {
  std::string_view b = util::trim(base_url);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return b.empty() ? default_base(kind) : b;
}

std::string Provider::base() const { return std::string(base_view()); }

Provider Provider::for_share() const {
  Provider p = *this;
  p.note.clear();
  p.budget = Budget{};
  p.balance = BalanceCfg{};
  return p;
}

void Settings::sanitize() {
  port = std::max<std::uint16_t>(port, 1024);
  max_attempts = std::clamp<std::uint32_t>(max_attempts, 1, 12);
  first_byte_timeout_secs = std::clamp<std::uint64_t>(first_byte_timeout_secs, 5, 900);
  stream_idle_timeout_secs = std::clamp<std::uint64_t>(stream_idle_timeout_secs, 10, 1800);
  upstream_proxy = std::string(util::trim(upstream_proxy));
  fallback_model = std::string(util::trim(fallback_model));
}

Config Config::make_default() {
  Config c;
  c.policies.mask.secrets = MaskMode::mask;
  c.policies.clamp_output = true;
  return c;
}

}  // namespace model
