#pragma once

// Entry points for fuzzing every reader of outside input: client request bodies and upstream
// replies of the four dialects, upstream event streams, event framing, state files, the schema
// cleaner, the masker, the restorers, the coding agents' TOML files, compressed upstream bodies, the
// pass-through splice, the reading of a reply's members without its document, the coding agents'
// JSON files as they are edited, the cloud service's replies and the items of a sync reply; and the
// header list, driven through its operations against a plain model. Each takes arbitrary bytes, must
// never crash, leak or hang, and returns 0 (libFuzzer's convention). The same functions replay the
// committed corpus in the test suite.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// int zz_fuzz_<name>(const std::uint8_t* data, std::size_t size) for every target.
extern "C" {
#define ZZ_FUZZ_TARGET(name) int zz_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "targets.def"
#undef ZZ_FUZZ_TARGET
}

namespace fuzz {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  std::string_view name;  // also the corpus folder's name
  Entry entry;
};

// Every target, in the order of targets.def.
std::span<const Target> targets();

}  // namespace fuzz
