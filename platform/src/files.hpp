#pragma once

// File writing shared by the platform services. Internal to the platform layer.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace zirozuru_platform::files {

// Writes `text` to a temporary file beside `path` and renames it over `path`: readers see the old
// file or the new one, never a part. On failure the old file is left as it was.
common::Status write_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace zirozuru_platform::files
