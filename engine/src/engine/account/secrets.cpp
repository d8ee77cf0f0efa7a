#include "engine/account/secrets.hpp"

#include "util/hex.hpp"

namespace engine::account {

namespace {
constexpr std::string_view kSealed = "enc1:";

// Stand-in until the account seal lands: marks the text with the e-mail's digest so that the
// item logic (prefix, determinism, another account's text refused) can be built and tested.
std::string tag_of(std::string_view email) { return util::sha256_hex(email, 4); }
}  // namespace

std::string seal_secret(std::string_view email, std::string_view plain) {
  return std::string(kSealed) + tag_of(email) + util::hex(plain);
}

std::optional<std::string> open_secret(std::string_view email, std::string_view text) {
  if (!text.starts_with(kSealed)) return std::string(text);
  text.remove_prefix(kSealed.size());
  const std::string tag = tag_of(email);
  if (!text.starts_with(tag) || (text.size() - tag.size()) % 2 != 0) return std::nullopt;
  text.remove_prefix(tag.size());
  std::string plain;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    plain.push_back(static_cast<char>(hi * 16 + lo));
  }
  return plain;
}

}  // namespace engine::account
