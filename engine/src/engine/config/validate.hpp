#pragma once

// The checks every configuration edit passes before the engine commits it. Each takes one record
// by value and gives back the cleaned record, or the one message the user reads (the first refusal
// ends the check). Values that can be repaired without surprising the user (blanks, control
// characters, repeats, empty entries, numbers out of range) are repaired silently.
// Pure functions: no state, no locks, any thread.

#include "common/result.hpp"
#include "engine/config/export.hpp"
#include "model/config.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::config {

// Token limits a model entry may hold; larger values are lowered to them.
inline constexpr std::uint32_t kMaxContext = 100'000'000;
inline constexpr std::uint32_t kMaxOutput = 10'000'000;

common::Result<model::Provider> clean_provider(model::Provider provider);

// A price a model entry may carry: four finite numbers, none below 0, input and output at most
// 100000 dollars per million tokens.
bool usable_price(const model::Price& price);

// A proxy address for upstream requests: http, https, socks5 or socks5h.
common::Status valid_proxy(std::string_view proxy);

// How an API key is named in test results without showing it: "Key 1 · …abcd".
std::string key_label(std::size_t index, std::string_view key);

// `others` are the routes whose names the route must not repeat; a route with the same id is the
// route itself.
common::Result<model::Route> clean_route(model::Route route, std::span<const model::Route> others);

common::Result<model::ClientKey> clean_key(model::ClientKey key);

common::Result<model::Policies> clean_policies(model::Policies policies);

// Cleans one list of policy texts in place; `label` names the list in the messages.
common::Status clean_items(std::vector<std::string>& items, std::string_view label);

// Pasted export text to the export record; nothing in it is cleaned yet.
common::Result<Export> parse_import(std::string_view text);

}  // namespace engine::config
