#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/wait.hpp"
#include "util/ordered_pipeline.hpp"

namespace vorbix::util {
namespace {

struct Item {
  std::size_t read = 0;  // set by the first step
  std::string value;     // set by the second
};
using Pipeline = OrderedPipeline<Item>;

// A few microseconds to a fraction of a millisecond, different per item, so
// that the threads finish their items in a shuffled order.
void jitter(std::size_t k) {
  thread_local std::mt19937 rng(static_cast<unsigned>(k) * 7919u + 1);
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
}

// Checks that a step runs on one item at a time, in increasing order.
class InOrder {
 public:
  void enter(std::size_t k) {
    if (busy_.exchange(true)) overlapped_ = true;
    if (k != next_) out_of_order_ = true;
    next_ = k + 1;
  }
  void leave() { busy_ = false; }
  bool held() const { return !overlapped_ && !out_of_order_; }
  std::size_t seen() const { return next_; }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false}, out_of_order_{false};
  std::atomic<std::size_t> next_{0};
};

// Items come out in their own order, with what every step gave them,
// whatever the threads, the window and the per-item delays; the in-order
// steps see one item at a time, in order.
TEST(OrderedPipeline, HandsOutItemsInOrderUnderRandomDelays) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t window;
    unsigned threads;
  };
  for (const Case& c : {Case{"no items", 0, 4, 3}, Case{"one item", 1, 4, 3},
                        Case{"one thread", 60, 3, 1}, Case{"window of one", 60, 1, 4},
                        Case{"more threads than slots", 200, 3, 8},
                        Case{"wide window", 200, 16, 4}}) {
    SCOPED_TRACE(c.name);
    InOrder reading, writing;
    Pipeline pipeline({.count = c.count, .window = c.window, .threads = c.threads},
                      {{StepOrder::kInOrder,
                        [&](std::size_t k, Item& item) {
                          reading.enter(k);
                          jitter(k);
                          item.read = k;
                          reading.leave();
                          return true;
                        }},
                       {StepOrder::kAnyOrder,
                        [&](std::size_t k, Item& item) {
                          jitter(k * 3);
                          item.value = std::to_string(item.read * 2);
                          return true;
                        }},
                       {StepOrder::kInOrder, [&](std::size_t k, Item&) {
                          writing.enter(k);
                          jitter(k * 5);
                          writing.leave();
                          return true;
                        }}});
    std::vector<std::string> got;
    while (Item* item = pipeline.next()) got.push_back(item->value);
    ASSERT_EQ(got.size(), c.count);
    for (std::size_t k = 0; k < c.count; ++k) EXPECT_EQ(got[k], std::to_string(2 * k));
    EXPECT_TRUE(reading.held());
    EXPECT_TRUE(writing.held());
    EXPECT_EQ(pipeline.next(), nullptr);  // and stays at the end
  }
}

// An in-order step ends a sequence of unknown length: the item it refuses and
// every later one do not exist, and no later step sees them.
TEST(OrderedPipeline, AnInOrderStepEndsTheSequence) {
  std::atomic<std::size_t> highest_second{0};
  Pipeline pipeline({.window = 5, .threads = 3},
                    {{StepOrder::kInOrder, [](std::size_t k, Item&) { return k < 10; }},
                     {StepOrder::kAnyOrder, [&](std::size_t k, Item& item) {
                        jitter(k);
                        std::size_t seen = highest_second.load();
                        while (k > seen && !highest_second.compare_exchange_weak(seen, k)) {
                        }
                        item.value = std::to_string(k);
                        return true;
                      }}});
  std::size_t taken = 0;
  while (Item* item = pipeline.next()) EXPECT_EQ(item->value, std::to_string(taken++));
  EXPECT_EQ(taken, 10u);
  EXPECT_EQ(highest_second.load(), 9u);
}

// A failed item is the last: the items before it come out, then its error;
// of two failures the earlier item's, even when it fails later in time; no
// item after it takes an in-order step after the failed one's place.
TEST(OrderedPipeline, TheFirstFailureInOrderEndsIt) {
  struct Case {
    const char* name;
    std::size_t fails_at_read;  // npos: none
    std::size_t fails_at_open;
    std::size_t fails_first_in_time;  // npos: none; fails before fails_at_open does
    std::size_t expected;             // the item whose error the caller gets
  };
  constexpr std::size_t none = std::string::npos;
  for (const Case& c : {Case{"in an in-order step", 17, none, none, 17},
                        Case{"in an any-order step", none, 23, none, 23},
                        Case{"the first item", 0, none, none, 0},
                        Case{"the earlier of two, failing last", none, 5, 12, 5}}) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::size_t> read, written;
    std::atomic<bool> later_failed{false};
    Pipeline pipeline(
        // Threads enough for the items waiting behind a held one and for a
        // later one to run beside them.
        {.count = 100, .window = 16, .threads = 16},
        {{StepOrder::kInOrder,
          [&](std::size_t k, Item&) {
            {
              std::lock_guard lock(mutex);
              read.push_back(k);
            }
            if (k == c.fails_at_read) throw std::runtime_error("read " + std::to_string(k));
            return true;
          }},
         {StepOrder::kAnyOrder,
          [&](std::size_t k, Item& item) {
            jitter(k);
            if (k == c.fails_first_in_time) {
              later_failed = true;
              throw std::runtime_error("opened " + std::to_string(k));
            }
            if (k == c.fails_at_open) {
              if (c.fails_first_in_time != none) {
                // Until the later item has failed.
                test::eventually([&] { return later_failed.load(); }, [](bool b) { return b; });
              }
              throw std::runtime_error("opened " + std::to_string(k));
            }
            item.value = std::to_string(k);
            return true;
          }},
         {StepOrder::kInOrder, [&](std::size_t k, Item&) {
            std::lock_guard lock(mutex);
            written.push_back(k);
            return true;
          }}});
    std::size_t taken = 0;
    std::string error;
    try {
      while (Item* item = pipeline.next()) EXPECT_EQ(item->value, std::to_string(taken++));
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(taken, c.expected);
    EXPECT_NE(error.find(std::to_string(c.expected)), std::string::npos) << error;
    EXPECT_EQ(error.rfind(c.fails_at_read == c.expected ? "read " : "opened ", 0), 0u) << error;
    EXPECT_EQ(pipeline.next(), nullptr);  // nothing after the error
    std::lock_guard lock(mutex);
    // Nothing after an item that failed in the first step was read.
    if (c.fails_at_read != none) {
      EXPECT_EQ(read.back(), c.fails_at_read);
    }
    // Nothing at or after the failed item was written.
    ASSERT_EQ(written.size(), c.expected);
    for (std::size_t k = 0; k < written.size(); ++k) EXPECT_EQ(written[k], k);
    // Items in flight beside the failed one at most.
    EXPECT_LT(read.back(), c.expected + 16);
  }
}

// At most `window` items are started and not yet taken: a caller that holds
// back holds the work back; once it takes an item, the next one starts.
TEST(OrderedPipeline, ItemsInFlightAreBoundByTheWindow) {
  for (const std::size_t window : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    SCOPED_TRACE(window);
    constexpr std::size_t kCount = 40;
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> released{0};  // items the caller is done with
    std::atomic<bool> beyond{false};
    Pipeline pipeline({.count = kCount, .window = window, .threads = 6},
                      {{StepOrder::kAnyOrder, [&](std::size_t k, Item&) {
                         if (k >= released.load() + window) beyond = true;
                         ++started;
                         return true;
                       }}});
    for (std::size_t k = 0; k < kCount; ++k) {
      // The window fills up to its bound while the caller waits, and no
      // further: it holds item k-1, which it took last.
      const std::size_t bound = std::min(kCount, (k == 0 ? 0 : k - 1) + window);
      EXPECT_EQ(test::eventually([&] { return started.load(); },
                                 [&](std::size_t n) { return n >= bound; }),
                bound);
      released = k;  // the item taken before is let go with this call
      ASSERT_NE(pipeline.next(), nullptr);
    }
    EXPECT_EQ(pipeline.next(), nullptr);
    EXPECT_FALSE(beyond.load());
  }
}

// Without a caller taking them, the items are done when their last step is,
// and wait() gives the first failure in order; the window holds as well.
TEST(OrderedPipeline, WithoutACallerItWaitsForTheEnd) {
  for (const std::size_t fails : {std::string::npos, std::size_t{30}}) {
    SCOPED_TRACE(fails);
    InOrder last;
    std::atomic<std::size_t> done{0};
    std::atomic<bool> beyond{false};
    Pipeline pipeline({.count = 80, .window = 4, .threads = 4, .delivery = Delivery::kNone},
                      {{StepOrder::kAnyOrder,
                        [&](std::size_t k, Item&) {
                          if (k >= done.load() + 4) beyond = true;
                          jitter(k);
                          if (k == fails) throw std::runtime_error("item " + std::to_string(k));
                          return true;
                        }},
                       {StepOrder::kInOrder, [&](std::size_t k, Item&) {
                          last.enter(k);
                          last.leave();
                          ++done;
                          return true;
                        }}});
    std::string error;
    try {
      pipeline.wait();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_TRUE(last.held());
    EXPECT_FALSE(beyond.load());
    if (fails == std::string::npos) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(done.load(), 80u);
    } else {
      EXPECT_EQ(error, "item 30");
      EXPECT_EQ(done.load(), 30u);
    }
  }
}

// A caller that stops early (it takes a few items, or fails itself) leaves
// a pipeline whose threads are waiting for room, for their turn or in a
// step that its owner wakes; it goes without a hang, and no item starts
// once it is going.
TEST(OrderedPipeline, ACallerThatStopsEarlyLeavesNoThreadBehind) {
  for (const std::size_t taken : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(taken);
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<std::size_t> started{0};
    std::atomic<bool> going{false};
    std::atomic<bool> started_while_going{false};
    {
      Pipeline pipeline({.window = 6, .threads = 4},
                        {{StepOrder::kInOrder,
                          [&](std::size_t, Item&) {
                            if (going) started_while_going = true;
                            ++started;
                            return true;
                          }},
                         {StepOrder::kAnyOrder,
                          [&](std::size_t k, Item&) {
                            // Item 5 waits for its owner, as a read of an
                            // input that has not come yet would.
                            if (k != 5) return true;
                            std::unique_lock lock(mutex);
                            cv.wait(lock, [&] { return released; });
                            return true;
                          }},
                         {StepOrder::kInOrder, [](std::size_t, Item&) { return true; }}});
      for (std::size_t k = 0; k < taken; ++k) ASSERT_NE(pipeline.next(), nullptr);
      // The window is full: item 5 holds its slot, and the caller takes
      // no more.
      const std::size_t full = taken == 0 ? 6 : taken - 1 + 6;
      EXPECT_EQ(test::eventually([&] { return started.load(); },
                                 [&](std::size_t n) { return n >= full; }),
                full);
      going = true;
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      cv.notify_all();
    }
    EXPECT_FALSE(started_while_going.load());
  }
}

// The threads of the user `uid` that run now, as /proc tells them.
std::size_t threads_of(uid_t uid) {
  std::size_t n = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (const dirent* p = ::readdir(proc)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string tasks = std::string("/proc/") + p->d_name + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) continue;
    while (const dirent* t = ::readdir(dir)) {
      struct stat st{};
      if (t->d_name[0] != '.' && ::stat((tasks + "/" + t->d_name).c_str(), &st) == 0 &&
          st.st_uid == uid) {
        ++n;
      }
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  return n;
}

// In a child: as a user that may run one thread more than it does, a
// pipeline of three threads. Its exit status: 0 for the system's error from
// the construction, 4 when every thread started after all.
[[noreturn]] void start_beyond_the_limit() {
  constexpr uid_t kNobody = 65534;
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(2);
  const rlim_t limit = threads_of(kNobody) + 1;
  const struct rlimit one_more{limit, limit};
  if (::setrlimit(RLIMIT_NPROC, &one_more) != 0) std::_Exit(3);
  try {
    Pipeline pipeline(Pipeline::Options{.count = 100, .window = 4, .threads = 3},
                      {{StepOrder::kAnyOrder, [](std::size_t, Item&) { return true; }}});
  } catch (const std::system_error&) {
    std::_Exit(0);
  }
  std::_Exit(4);
}

// A pipeline whose second thread cannot be started fails with the system's
// error, its first thread called off and joined, instead of waiting for it
// forever.
TEST(OrderedPipeline, AThreadThatCannotStartFailsTheConstruction) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user with a thread limit";
  EXPECT_EXIT(start_beyond_the_limit(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorbix::util
