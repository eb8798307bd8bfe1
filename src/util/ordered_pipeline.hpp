// Numbered items carried through a few steps by a few threads, in a bounded
// window, and handed to the caller in their own order: the caller sees
// results, and the first failure, exactly as if it had done the items one
// after the other itself. A container's chunks (read, opened or sealed,
// written, hashed) go through it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vorbix::util {

// How a step of an OrderedPipeline runs: on one item at a time, in item
// order (reading a stream, writing a file, a checksum), or on several items
// at once in any order (opening or sealing a chunk).
enum class StepOrder { kInOrder, kAnyOrder };

// Whether the caller takes every item with next() (its slot is free again
// at the next call), or the items are done once their last step is (the
// caller only waits for the end with wait()).
enum class Delivery { kToCaller, kNone };

// The promises:
// - items 0, 1, 2, ... start in increasing order; each in-order step runs
//   on one item at a time, in item order;
// - at most `window` items are started and not yet free again: an item
//   holds its slot (slots_[k % window]) from its first step until the
//   caller takes the next one (or, without a caller, until its last step
//   is done), so a slow caller holds the work back;
// - an item that fails (a step throws) is the last: no item after it starts
//   or begins another step, and the caller gets the items before it and
//   then its error, whichever failed first in time;
// - an in-order step may end the sequence (it returns false): the item it
//   was given and every later one do not exist;
// - the pipeline going (the caller stopped early, or failed itself) lets
//   the threads finish the step they are in and start nothing more, then
//   waits for them. A step that waits for something outside the pipeline
//   must be woken by its owner before the pipeline goes.
template <class Slot>
class OrderedPipeline {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // A step gets the item's number and its slot; false (in-order steps
  // only) ends the sequence before this item.
  using Run = std::function<bool(std::size_t k, Slot& slot)>;
  struct Step {
    StepOrder order;
    Run run;
  };

  struct Options {
    std::size_t count = kUnbounded;  // items 0 .. count-1, or fewer if a step ends them
    std::size_t window = 4;          // items in flight, at least 1
    unsigned threads = 2;            // at least 1
    Delivery delivery = Delivery::kToCaller;
  };

  OrderedPipeline(Options options, std::vector<Step> steps)
      : options_(options),
        steps_(std::move(steps)),
        slots_(std::max<std::size_t>(options.window, 1)),
        state_(slots_.size()),
        turns_(steps_.size(), 0),
        limit_(options.count),
        end_(options.count) {
    const unsigned threads = std::max(options.threads, 1u);
    threads_.reserve(threads);
    try {
      for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    } catch (...) {
      // A thread that cannot be started: those that did are called off and
      // joined before the error leaves, instead of being waited for.
      stop();
      throw;
    }
  }

  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  ~OrderedPipeline() { stop(); }

  // The next item in order (Delivery::kToCaller): its slot, valid until the
  // next call; nullptr once there are no more. A failed item's error is
  // thrown, after which there are no more.
  Slot* next() {
    std::exception_ptr error;
    Slot* slot = next(error);
    if (error) std::rethrow_exception(error);
    return slot;
  }

  // The same, but a failed item is returned with its slot as its steps left
  // it, and its error in `error` (for what the caller reports before it).
  Slot* next(std::exception_ptr& error) {
    std::unique_lock lock(mutex_);
    if (over_) return nullptr;
    released_ = taken_;
    changed_.notify_all();
    const std::size_t k = taken_;
    State& st = state_[k % slots_.size()];
    changed_.wait(lock, [&] { return (st.item == k && (st.done || st.error)) || k >= end_; });
    if (st.item == k && st.error) {
      over_ = true;
      error = st.error;
      return &slots_[k % slots_.size()];
    }
    if (!(st.item == k && st.done)) {
      over_ = true;
      return nullptr;
    }
    ++taken_;
    return &slots_[k % slots_.size()];
  }

  // Waits until every item is done (Delivery::kNone); throws the first
  // failure in item order.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ == threads_.size(); });
    if (first_error_) std::rethrow_exception(first_error_);
  }

  // Whether item k is still wanted: nothing before it failed or ended the
  // sequence, and the pipeline is not going. A step that waits for
  // something may give up once it is not.
  bool wanted(std::size_t k) const noexcept { return k < limit_.load(); }

 private:
  struct State {
    std::size_t item = kUnbounded;  // the item in this slot
    bool done = false;
    std::exception_ptr error;
  };

  // Items from `limit` on are not wanted. Called with mutex_ held.
  // Lets the threads finish the step they are in, starts nothing more and
  // joins them.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      lower_limit(0);
      released_ = kUnbounded / 2;  // no thread waits for room any more
    }
    changed_.notify_all();
    threads_.clear();
  }

  void lower_limit(std::size_t limit) {
    if (limit < limit_.load()) limit_.store(limit);
  }

  void work() {
    for (;;) {
      std::size_t k = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return claimed_ >= limit_.load() || claimed_ < released_ + slots_.size();
        });
        if (claimed_ >= limit_.load()) break;
        k = claimed_++;
        State& st = state_[k % slots_.size()];
        st = State{k, false, nullptr};
      }
      carry(k);
    }
    {
      std::lock_guard lock(mutex_);
      ++finished_;
    }
    changed_.notify_all();
  }

  // Takes item k through the steps.
  void carry(std::size_t k) {
    Slot& slot = slots_[k % slots_.size()];
    State& st = state_[k % slots_.size()];
    try {
      for (std::size_t s = 0; s < steps_.size(); ++s) {
        const bool in_order = steps_[s].order == StepOrder::kInOrder;
        if (in_order) {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return turns_[s] == k || k >= limit_.load(); });
          if (k >= limit_.load()) return;
        } else if (k >= limit_.load()) {
          return;
        }
        const bool more = steps_[s].run(k, slot);
        if (in_order || !more) {
          {
            std::lock_guard lock(mutex_);
            if (in_order) turns_[s] = k + 1;
            if (!more) {
              end_ = std::min(end_, k);
              lower_limit(k);
            }
          }
          changed_.notify_all();
        }
        if (!more) return;
      }
      {
        std::lock_guard lock(mutex_);
        st.done = true;
        // Without a caller the slots come free in item order, as they
        // would be taken.
        if (options_.delivery == Delivery::kNone) {
          for (;;) {
            const State& first = state_[released_ % slots_.size()];
            if (first.item != released_ || !first.done) break;
            ++released_;
          }
        }
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      st.error = std::current_exception();
      if (k < first_failed_) {
        first_failed_ = k;
        first_error_ = st.error;
      }
      lower_limit(k + 1);
      // An item that fails ends the sequence for a caller that waits.
      end_ = std::min(end_, k + 1);
    }
    changed_.notify_all();
  }

  const Options options_;
  const std::vector<Step> steps_;
  std::vector<Slot> slots_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> state_;        // beside slots_, under mutex_
  std::vector<std::size_t> turns_;  // the item each in-order step waits for
  std::size_t claimed_ = 0;         // the next item to start
  std::size_t released_ = 0;        // items whose slots are free again
  std::size_t taken_ = 0;           // the next item the caller takes
  std::atomic<std::size_t> limit_;  // items from here on are not wanted
  std::size_t end_;                 // items from here on do not exist (or failed before)
  std::size_t first_failed_ = kUnbounded;
  std::exception_ptr first_error_;
  std::size_t finished_ = 0;  // threads that have stopped
  bool over_ = false;         // the caller has had the last item or the error
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace vorbix::util
