/*
 * Seals the compact JSON of bundles under a code's key and of settings under the owner's e-mail,
 * and opens the settings again.
 */
#include "share/sealed.hpp"

namespace share::bundle {

common::Result<std::string> seal_bundle(const seal::Key& key, const Bundle& bundle) {
  const std::string json = bundle.to_compact();
  // The size counted is that of the plain JSON, before sealing and base64url lengthen it; exactly
  // 524288 bytes still pass.
  if (json.size() > kMaxBundleBytes)
    return common::err(
        "这个访问码要带的服务商和模型太多了,分享内容放不下(可以用「只分享」或「不分享」缩小范围)");
  return std::string(kBundlePrefix) +
         seal::base64url(seal::seal_random(key, seal::kBundleContext, json));
}

std::string seal_config(std::string_view email, const ShareConfig& config) {
  return seal::account_seal(email, config.to_compact());
}

std::optional<ShareConfig> open_config(std::string_view email, std::string_view blob) {
  auto plain = seal::account_unseal(email, blob);
  if (!plain) return std::nullopt;
  auto config = ShareConfig::from_json(*plain);
  if (!config) return std::nullopt;
  return std::move(config).value();
}

}  // namespace share::bundle
