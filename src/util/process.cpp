/*
 * Zeroes the core limit, the hard one too so it cannot be raised unprivileged, then clears
 * dumpability.
 */
#include "util/process.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace vorbix::util {

void keep_out_of_core_dumps() noexcept {
  const struct rlimit none {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace vorbix::util
