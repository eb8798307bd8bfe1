#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/wait.hpp"
#include "util/ordered_pool.hpp"

namespace vorbix::util {
namespace {

struct Case {
  const char* name;
  std::size_t count;
  unsigned threads;
  std::vector<std::size_t> failing;  // items whose work throws
  std::size_t taken;                 // items the caller gets before the error
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"NoItems", 0, 0, {}, 0},
      {"OneThread", 50, 1, {}, 50},
      {"ManyThreads", 500, 4, {}, 500},
      {"FailureInTheMiddle", 500, 4, {120}, 120},
      {"TheEarlierOfTwoFailures", 500, 4, {300, 7}, 7},
      {"FirstItemFails", 20, 3, {0}, 0},
      {"LastItemFails", 20, 3, {19}, 19},
  };
  return all;
}

bool fails(const Case& c, std::size_t k) {
  for (const std::size_t f : c.failing) {
    if (k == f) return true;
  }
  return false;
}

void note_started(std::atomic<std::size_t>& highest, std::size_t k) {
  std::size_t seen = highest.load();
  while (k > seen && !highest.compare_exchange_weak(seen, k)) {
  }
}

// Items taken in order whatever order the threads finish them in; the first
// failure in item order is the one the caller sees, whichever failed first.
TEST(OrderedPool, TakesInOrderAndStopsAtTheFirstFailure) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> highest_started{0};
    std::atomic<std::size_t> workers{0};
    std::vector<std::string> got;
    std::string error;
    {
      OrderedPool<std::string> pool(c.count, c.threads, [&] {
        workers.fetch_add(1);
        return [&](std::size_t k) {
          note_started(highest_started, k);
          if (fails(c, k)) throw std::runtime_error("item " + std::to_string(k));
          return std::to_string(k);
        };
      });
      try {
        for (std::size_t k = 0; k < c.count; ++k) got.push_back(pool.take(k));
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    }
    ASSERT_EQ(got.size(), c.taken);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], std::to_string(k));
    EXPECT_EQ(error, c.taken == c.count ? "" : "item " + std::to_string(c.taken));
    EXPECT_LE(workers.load(), c.threads);
    if (c.taken == c.count && c.count > 0) {
      EXPECT_EQ(highest_started.load(), c.count - 1);
    }
  }
}

// Once an item has failed, no item after it starts: the items after it
// that threads took before the failure was known (each thread holds one)
// wait until the caller has met the error, and then no thread takes another.
TEST(OrderedPool, NoItemAfterAFailedOneStarts) {
  struct Failing {
    std::size_t at;
    unsigned threads;
  };
  for (const Failing c : {Failing{0, 1}, Failing{10, 1}, Failing{0, 3}, Failing{10, 3}, Failing{10, 8}}) {
    SCOPED_TRACE(testing::Message() << "item " << c.at << ", " << c.threads << " threads");
    std::atomic<bool> error_seen{false};
    std::atomic<std::size_t> highest_started{0};
    std::atomic<std::size_t> started_after_error{0};
    std::string error;
    {
      OrderedPool<std::string> pool(200, c.threads, [&] {
        return [&](std::size_t k) {
          if (error_seen) ++started_after_error;
          note_started(highest_started, k);
          if (k == c.at) throw std::runtime_error("item " + std::to_string(k));
          if (k > c.at) {
            test::eventually([&] { return error_seen.load(); }, [](bool seen) { return seen; });
          }
          return std::to_string(k);
        };
      });
      try {
        for (std::size_t k = 0; k < 200; ++k) pool.take(k);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
      error_seen = true;
    }
    EXPECT_EQ(error, "item " + std::to_string(c.at));
    EXPECT_EQ(started_after_error.load(), 0u);
    EXPECT_LT(highest_started.load(), c.at + c.threads);
  }
}

// Threads that hold several items at once and give their outcomes back
// newest first: the caller still takes them in item order and meets the
// first failure in that order; an item no longer wanted may go without one.
TEST(OrderedPool, BatchedThreadsHandBackInAnyOrder) {
  using Pool = OrderedPool<std::string>;
  constexpr std::size_t kHeld = 5;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> highest_started{0};
    std::atomic<std::size_t> runs{0};
    std::vector<std::string> got;
    std::string error;
    {
      Pool pool(batched, c.count, c.threads, [&](Pool::Feed& feed) {
        runs.fetch_add(1);
        std::vector<std::size_t> held;
        bool more = true;
        for (;;) {
          while (more && held.size() < kHeld) {
            const std::optional<std::size_t> k = feed.next();
            if (!k) {
              more = false;
              break;
            }
            note_started(highest_started, *k);
            held.push_back(*k);
          }
          if (held.empty()) return;
          const std::size_t k = held.back();
          held.pop_back();
          if (!feed.wanted(k)) continue;
          if (fails(c, k)) {
            feed.failed(k, std::make_exception_ptr(std::runtime_error("item " + std::to_string(k))));
          } else {
            feed.done(k, std::to_string(k));
          }
        }
      });
      try {
        for (std::size_t k = 0; k < c.count; ++k) got.push_back(pool.take(k));
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    }
    ASSERT_EQ(got.size(), c.taken);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], std::to_string(k));
    EXPECT_EQ(error, c.taken == c.count ? "" : "item " + std::to_string(c.taken));
    EXPECT_EQ(runs.load(), c.threads);
    if (c.taken == c.count && c.count > 0) {
      EXPECT_EQ(highest_started.load(), c.count - 1);
    }
  }
}

// The threads follow the cores the process may run on (its affinity, as a
// cpuset or taskset narrows it), not every core the machine has.
TEST(OrderedPool, ThreadsFollowTheCoresThisThreadMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const auto allowed = static_cast<unsigned>(CPU_COUNT(&all));
  EXPECT_EQ(usable_cores(), allowed);
  EXPECT_EQ(pool_threads(1000), std::min(allowed, 8u));

  std::size_t first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned narrowed = usable_cores();
  const unsigned threads = pool_threads(1000);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(threads, 1u);
}

}  // namespace
}  // namespace vorbix::util
