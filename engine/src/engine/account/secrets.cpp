/*
 * Seals and opens secrets under the account's e-mail, using the "enc1:" prefix alone to decide
 * whether a text needs opening.
 */
#include "engine/account/secrets.hpp"

#include "seal/seal.hpp"

namespace engine::account {

std::string seal_secret(std::string_view email, std::string_view plain) {
  return seal::account_seal(email, plain);
}

std::optional<std::string> open_secret(std::string_view email, std::string_view text) {
  if (!text.starts_with("enc1:")) return std::string(text);
  return seal::account_unseal(email, text);
}

}  // namespace engine::account
