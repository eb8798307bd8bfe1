/*
 * Probes the processor for two vector extensions, keeping each answer in a local static that is
 * initialised once, also between threads.
 */
#include "crypto/cpu.hpp"

namespace vorbix::crypto {

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }();
  return has;
}

bool cpu_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
  }();
  return has;
}

}  // namespace vorbix::crypto
