// One libFuzzer executable per entry point; ZZ_FUZZ_ENTRY names it.
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return ZZ_FUZZ_ENTRY(data, size);
}
