#pragma once

// Secrets inside sync items, sealed for the signed-in account so that every device of the account
// (and nobody without its e-mail) can open them. Sealing is deterministic: an unchanged secret
// gives the same text on every snapshot, so unchanged items are not stamped again.

#include <optional>
#include <string>
#include <string_view>

namespace engine::account {

// The "enc1:" text of a secret.
std::string seal_secret(std::string_view email, std::string_view plain);

// A text read from a sync item: an "enc1:" text opened, any other text (the empty one included)
// as it stands, so that an item written without sealing a field still applies. None when a sealed
// text does not open (sealed under another e-mail, or damaged).
std::optional<std::string> open_secret(std::string_view email, std::string_view text);

}  // namespace engine::account
