// What a process that holds secrets sets about itself before anything else.
#pragma once

namespace vorbix::util {

// Makes the process not dumpable (PR_SET_DUMPABLE 0: no core file, also
// under a crash handler that collects cores, and no other process of the
// same user may ptrace it or read its memory and /proc files) and sets its
// core file limit to 0, for it and for what it starts. Failures are ignored:
// the work goes on as it would without.
void keep_out_of_core_dumps() noexcept;

}  // namespace vorbix::util
