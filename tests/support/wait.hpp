// Waiting in tests for a state to come, never for a fixed time: a machine
// busy with other work runs everything later, not differently.
#pragma once

#include <chrono>
#include <thread>

namespace vorbix::test {

// How long a test waits for a state it expects before it gives up: long
// enough for a machine busy with other work.
inline constexpr std::chrono::seconds kPatience{60};

// Looks at a state with `look` until `done` holds for what it sees, or until
// `limit` has passed, and returns what it saw last, for the assertion that
// follows (which then shows the state the wait ended in). `step` runs between
// two looks: a short sleep, or an event loop that moves things on.
template <class Step, class Look, class Done>
auto eventually_with(Step step, Look look, Done done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto seen = look();
  while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
    step();
    seen = look();
  }
  return seen;
}
template <class Look, class Done>
auto eventually(Look look, Done done, std::chrono::milliseconds limit = kPatience) {
  return eventually_with([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
                         look, done, limit);
}

}  // namespace vorbix::test
