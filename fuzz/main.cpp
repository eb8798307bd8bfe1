// libFuzzer entry point for one target, chosen at build time.
#include "targets/targets.hpp"

#ifndef VORBIX_FUZZ_TARGET
#error "VORBIX_FUZZ_TARGET names the target function"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorbix::fuzz::run_quietly(&vorbix::fuzz::VORBIX_FUZZ_TARGET, {data, size});
  return 0;
}
