#pragma once

// What the processor we run on has beyond what the build assumes: the few hot scans that have a
// wider form pick it at run time, since one build serves processors with and without it.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZZ_AVX2_AT_RUN_TIME 1
#include <immintrin.h>
#endif

namespace common {

#if defined(ZZ_AVX2_AT_RUN_TIME)
// Asked once. The first caller may run during static initialisation, before the feature table is
// filled in, hence the explicit init.
inline bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

}  // namespace common
