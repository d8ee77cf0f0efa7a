#pragma once

// The user's home folder. Here rather than in the platform layer because the engine, which never
// links that layer, needs it to find the coding agents' files; the platform layer uses it too.

#include <filesystem>
#include <optional>

namespace common {

// HOME when set and not empty, else the user database; none when neither has one.
std::optional<std::filesystem::path> home_dir();

}  // namespace common
