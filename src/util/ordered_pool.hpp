// Work items done on a few threads and taken in their own order: the caller
// sees results, and the first failure, exactly as if it had done the items
// one after the other itself. The folder walk's hashing and the ZIP reader
// use it.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vorbix::util {

// The cores this process may run on: those of its CPU affinity (a cpuset
// or taskset gives fewer than the machine has), else every core online.
inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

// How many threads to use for `items` items: one per core this process may
// use, at most 8 (more only contend for the disk), never more than there
// are items.
inline unsigned pool_threads(std::size_t items) {
  unsigned n = usable_cores();
  if (n == 0) n = 1;
  n = std::min(n, 8u);
  return static_cast<unsigned>(std::min<std::size_t>(n, items));
}

// Picks the OrderedPool whose threads each hold several items at once.
struct Batched {};
inline constexpr Batched batched{};

template <class Result>
class OrderedPool {
 public:
  // Starts `threads` threads. Each calls make_worker() once (for state of
  // its own, such as an open file) and then worker(k) for the items it
  // takes, in increasing k; an item after a failed one is never started.
  template <class MakeWorker>
  OrderedPool(std::size_t count, unsigned threads, MakeWorker make_worker)
      : slots_(count), first_failure_(count) {
    threads_.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
      threads_.emplace_back([this, make_worker] {
        std::optional<decltype(make_worker())> worker;
        while (const std::optional<std::size_t> k = claim()) {
          std::optional<Result> value;
          std::exception_ptr error;
          try {
            if (!worker) worker.emplace(make_worker());
            value.emplace((*worker)(*k));
          } catch (...) {
            error = std::current_exception();
          }
          store(*k, std::move(value), std::move(error));
        }
      });
    }
  }

 private:
  // An item's result or error, on its way to the caller.
  struct Outcome {
    std::size_t k;
    std::optional<Result> value;
    std::exception_ptr error;
  };

 public:
  // What a thread that holds several items at once is handed: it takes
  // items in increasing order and gives each one's outcome back in any
  // order. The caller still sees them in item order, and the first failure
  // in that order, as from the pool above. Outcomes are handed over in
  // batches (a lock and a wake-up of the caller for every small file cost
  // more than hashing it): a batch goes when it is full, when its first
  // outcome has waited a little while, when an item fails (so that the
  // other threads stop early) and when the thread takes no more items.
  class Feed {
   public:
    // The next item, or nothing once none is left or wanted.
    std::optional<std::size_t> next() {
      std::optional<std::size_t> k = pool_.claim();
      if (!k) flush();
      return k;
    }
    void done(std::size_t k, Result value) { hold(k, std::move(value), nullptr); }
    void failed(std::size_t k, std::exception_ptr error) {
      hold(k, std::nullopt, std::move(error));
      flush();
    }
    // Whether item k is still needed: no item before it failed and the
    // pool is not going. One that is not may be dropped without an outcome.
    bool wanted(std::size_t k) const { return k <= pool_.first_failure_.load(); }

   private:
    friend class OrderedPool;
    static constexpr std::size_t kBatch = 64;
    static constexpr std::chrono::milliseconds kLongestWait{20};

    explicit Feed(OrderedPool& pool) : pool_(pool) { held_.reserve(kBatch); }

    void hold(std::size_t k, std::optional<Result> value, std::exception_ptr error) {
      const auto now = std::chrono::steady_clock::now();
      if (held_.empty()) first_held_ = now;
      held_.push_back({k, std::move(value), std::move(error)});
      if (held_.size() >= kBatch || now - first_held_ >= kLongestWait) flush();
    }

    void flush() {
      if (held_.empty()) return;
      pool_.store_all(held_);
      held_.clear();
    }

    OrderedPool& pool_;
    std::vector<Outcome> held_;
    std::chrono::steady_clock::time_point first_held_;
  };

  // Starts `threads` threads, each of which calls run(feed) once and works
  // through the items the feed hands it. `run` must give an outcome for
  // every item it takes that is still wanted, and must not throw.
  template <class Run>
  OrderedPool(Batched, std::size_t count, unsigned threads, Run run)
      : slots_(count), first_failure_(count) {
    threads_.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
      threads_.emplace_back([this, run] {
        Feed feed(*this);
        run(feed);
        feed.flush();
      });
    }
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Lets the threads see that nothing more is wanted, then waits for them.
  ~OrderedPool() {
    first_failure_.store(0);
    threads_.clear();
  }

  // The result of item k, once it is there, or its error thrown; items are
  // taken once each, in increasing k.
  Result take(std::size_t k) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return slots_[k].done; });
    if (slots_[k].error) std::rethrow_exception(slots_[k].error);
    Result value = std::move(*slots_[k].value);
    slots_[k].value.reset();
    return value;
  }

 private:
  std::optional<std::size_t> claim() {
    const std::size_t k = next_.fetch_add(1);
    if (k >= slots_.size() || k > first_failure_.load()) return std::nullopt;
    return k;
  }

  void note_failure(std::size_t k) {
    std::size_t seen = first_failure_.load();
    while (k < seen && !first_failure_.compare_exchange_weak(seen, k)) {
    }
  }

  void store(std::size_t k, std::optional<Result> value, std::exception_ptr error) {
    if (error) note_failure(k);
    std::lock_guard lock(mutex_);
    slots_[k].value = std::move(value);
    slots_[k].error = std::move(error);
    slots_[k].done = true;
    ready_.notify_all();
  }

  void store_all(std::vector<Outcome>& outcomes) {
    for (const Outcome& o : outcomes) {
      if (o.error) note_failure(o.k);
    }
    std::lock_guard lock(mutex_);
    for (Outcome& o : outcomes) {
      slots_[o.k].value = std::move(o.value);
      slots_[o.k].error = std::move(o.error);
      slots_[o.k].done = true;
    }
    ready_.notify_all();
  }

  struct Slot {
    std::optional<Result> value;
    std::exception_ptr error;
    bool done = false;
  };

  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::atomic<std::size_t> next_{0};
  // No item after the first failed one is needed.
  std::atomic<std::size_t> first_failure_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace vorbix::util
