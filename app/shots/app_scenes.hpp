#pragma once

// The application's screenshot scenes. Each group registers with one call from the tool's main;
// a page adds its own function here and its call there.

#include "shots.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace zirozuru::shell {
class Shell;
}

namespace zirozuru::shots {

// "shell-wide" (1060 × 740, rail), "shell-narrow" (400 × 740, bottom bar), "shell-sub-narrow" (a
// sub-page in a narrow window: no bar), "shell-discard" (the question before edits are lost), and
// "shell-unsaved" and "shell-unsaved-narrow" (an edit the disk refused, told above the page).
void register_shell_scenes(zirozuru_ui::shots::Registry& registry);

// "route-form-weighted" (two weighted targets with model chips), "privacy-page" (a try-out with
// findings and the recent list) and "rewrite-page".
void register_policy_scenes(zirozuru_ui::shots::Registry& registry);
// "providers-list" (four providers with budgets, balances and a cooling key), "providers-routes",
// "providers-empty" (narrow), "provider-form-new", "provider-form-edit" (advanced options and a
// connection test's result) and "provider-import".
void register_providers_scenes(zirozuru_ui::shots::Registry& registry);
// "overview-running", "usage-week", "request-detail", "prices-page" and "price-form", on a seeded
// data directory with three providers, a week of usage and today's request log; and
// "overview-long-texts", "usage-long-texts", "request-detail-long-texts" and
// "providers-long-texts", the same with names, notes, model names and errors that run long
// without a space.
void register_usage_scenes(zirozuru_ui::shots::Registry& registry);
// "keys-page", "key-form", "shares-signed-out" and, where the fake cloud service is built (with the
// tests), "shares-list", "share-form" and "share-detail", and in the narrowest window with codes
// and providers named with 128 characters, "shares-long-names", "share-form-long-names" and
// "share-detail-long-names".
void register_access_scenes(zirozuru_ui::shots::Registry& registry);
// The narrowest window with names of 128 characters without a space, Latin and Chinese (two
// providers, one with thirteen models, models as long, two routes): "providers-long-names",
// "routes-long-names", "route-form-long-names", "prices-long-names", "overview-long-names".
void register_long_name_scenes(zirozuru_ui::shots::Registry& registry);

// A name of 128 characters without a space, as a user may type or paste one: `start`, then
// Latin letters and digits, or Chinese characters.
std::string long_latin_name(std::string_view start);
std::string long_chinese_name(std::string_view start);
// Writes the providers and routes of the long-name scenes into the data directory's
// configuration: one provider of each kind of name ("p-long-latin" with thirteen models, two of
// them named with 128 characters, and "p-long-chinese"), and a route of each ("r-long-latin",
// weighted, to both).
inline constexpr std::string_view kLongLatinProvider = "p-long-latin";
inline constexpr std::string_view kLongChineseProvider = "p-long-chinese";
inline constexpr std::string_view kLongLatinRoute = "r-long-latin";
void seed_long_names(const std::filesystem::path& dir);

// "me-signed-out" (the whole "我的" tab signed out) and, where the fake cloud service is built,
// "me-signed-in" (devices, a pending removal, the event log open) and "me-unsaved" (the top of the
// tab while the disk refuses the sync file, and so the edit).
void register_me_scenes(zirozuru_ui::shots::Registry& registry);

// A shell for a scene: no update check (scenes never reach the network).
shell::Shell* scene_shell();

// Holds the scene's process still: the wall clock stands at Wednesday 20 May 2026, 10:30 in
// Beijing (the zone is set too), libsodium's random bytes follow a fixed seed, and a listener on
// port 18800 always gets a port (a free one, the pages still reading 18800). Defined only in the
// tool's executable (still_world.cpp); call it before anything reads the clock or draws.
void hold_world_still();

}  // namespace zirozuru::shots
