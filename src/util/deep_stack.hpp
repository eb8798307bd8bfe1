// Work that recurses once per level of a folder tree, run on a stack sized
// for trees far deeper than the path limit allows to name in one piece.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace vorbix::util {

// The stack the deep walks get: reserved address space, of which only the
// pages a walk reaches are ever backed by memory. Each level of a walk takes
// well under 4 KiB of it, so trees of tens of thousands of levels fit.
inline constexpr std::size_t kDeepStack = std::size_t{512} << 20;

// Runs `work` to its end on a thread of its own with a stack of `bytes`,
// the calling thread waiting meanwhile; what `work` throws is thrown here.
// Where no such thread can be started, `work` runs on the calling thread.
void run_on_deep_stack(const std::function<void()>& work, std::size_t bytes = kDeepStack);

}  // namespace vorbix::util
