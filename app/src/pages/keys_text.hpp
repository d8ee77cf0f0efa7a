#pragma once

// What the keys page says about one access key: its status badge, its usage line, its quota bars,
// the reset, model and expiry lines. Pure functions of the engine's key view and "now".

#include "engine/extras.hpp"
#include "kit/tones.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirozuru::pages::keys {

using zirozuru_ui::kit::Tone;

struct Status {
  std::string_view text;  // "已停用", "已过期", "额度用完", "正常"
  Tone tone = Tone::success;
};

// A bar and the hint under it.
struct Quota {
  double fraction = 0;  // 0 … 1
  std::string text;
};

// Input plus output tokens (cache reads and writes are part of the input already).
std::uint64_t used_tokens(const engine::KeyView& view);
bool has_token_limit(const model::KeyLimit& limit);
// Only a positive finite number limits the cost.
bool has_cost_limit(const model::KeyLimit& limit);
bool expired(const model::ClientKey& key, std::int64_t now);
bool used_up(const engine::KeyView& view);

// First match: switched off, expired, a limit reached, else fine.
Status status(const engine::KeyView& view, std::int64_t now);

// "本月用了 1.2K tokens · 约 $0.12 · 3 次请求"; the cost gets a "+" when some requests had no
// price.
std::string usage_line(const engine::KeyView& view);
// The token bar and "每月额度:1.2K / 5.0M tokens"; none without a token limit.
std::optional<Quota> token_quota(const engine::KeyView& view);
// The cost bar and "每月费用额度:$0.12 / $5.00"; none without a cost limit.
std::optional<Quota> cost_quota(const engine::KeyView& view);
// "额度 3 天后 重置" for a key with a limit in a period that ends; none otherwise.
std::optional<std::string> reset_line(const engine::KeyView& view, std::int64_t now);
// "可以用全部模型" or "只能用:a、b".
std::string models_line(const model::ClientKey& key);
// "有效期至 2027-01-31(30 天后)"; none for a key that never expires.
std::optional<std::string> expiry_line(const model::ClientKey& key, std::int64_t now);

}  // namespace zirozuru::pages::keys
