#pragma once

// The two sealed texts of an access code at the cloud service: the bundle, sealed with a key that
// only the code itself gives, for its holders; and the owner blob, the settings sealed to the
// owner's account so every device of the owner can list and edit the code. The account key comes
// from the e-mail address alone (seal/seal.hpp), so the owner blob hides nothing from anyone who
// knows the address.
//
// Pure functions (apart from the bundle's random nonce); callable from any thread.

#include "common/result.hpp"
#include "seal/seal.hpp"
#include "share/share_config.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace share::bundle {

// The largest bundle text the holders' application accepts.
inline constexpr std::size_t kMaxBundleBytes = 512 * 1024;
inline constexpr std::string_view kBundlePrefix = "b1.";

// "b1." and the base64url form (no padding) of the bundle's compact JSON sealed under the code's
// seal key with seal::kBundleContext; the user's sentence when the JSON is too large.
common::Result<std::string> seal_bundle(const seal::Key& key, const Bundle& bundle);

// The owner blob: the settings' compact JSON as an account seal of the e-mail. Equal inputs give
// equal blobs.
std::string seal_config(std::string_view email, const ShareConfig& config);

// The settings of an owner blob; none when it does not open under this e-mail or does not read as
// settings.
std::optional<ShareConfig> open_config(std::string_view email, std::string_view blob);

}  // namespace share::bundle
