// What became of each file of a listed tree in the archive being written,
// for the inventory's hashing beside it.
#pragma once

#include <fcntl.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/zip_writer.hpp"
#include "crypto/md5_lanes.hpp"
#include "inventory/walk.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::deposit {

// What became of each file of the tree in the archive, for the inventory's
// hashing, which reads each file's bytes back from the archive once its
// entry is complete: the inventory holds exactly what the archive holds.
class EntryLog final : public io::ArchiveWatcher {
 public:
  explicit EntryLog(std::size_t files) : entries_(files) {}

  void started(int fd) override {
    std::lock_guard lock(mutex_);
    fd_ = fs::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!fd_) throw_last_os_error();
  }
  void settled(std::uint64_t) override {}
  // A small file's bytes are kept for its hashing (copied, which costs
  // less than reading them back from the archive while it is written);
  // the archive waits while the bytes kept and not yet hashed pass a bound.
  void archived(std::size_t k, std::uint64_t offset, std::uint64_t size,
                std::span<const std::uint8_t> whole) override {
    if (!whole.empty() && whole.size() <= kKeptFile) {
      std::unique_lock lock(mutex_);
      taken_.wait(lock, [&] { return abandoned_ || kept_bytes_ <= kKeptBytes; });
      kept_bytes_ += whole.size();
      kept_.emplace(k, std::string(reinterpret_cast<const char*>(whole.data()), whole.size()));
    }
    publish(k, {Entry::State::kArchived, offset, size}, {});
  }
  void skipped(std::size_t k, std::string line) override {
    publish(k, {Entry::State::kSkipped, 0, 0}, std::move(line));
  }
  // Every file has been archived or skipped: whoever waits is told.
  void finished() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  // The archive is not written on: whoever waits gives up.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
    taken_.notify_all();
  }

  // Opens file k of the tree as the archive holds it, once it does.
  stats::OpenedFile open(std::size_t k) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || entries_[k].state != Entry::State::kPending; });
    Entry& e = entries_[k];
    if (e.state == Entry::State::kPending) throw Error("Cancelled");
    stats::OpenedFile opened;
    if (e.state == Entry::State::kSkipped) {
      opened.skip = std::move(lines_[k]);
      opened.source = crypto::md5_memory_source({});
    } else if (const auto kept = kept_.find(k); kept != kept_.end()) {
      kept_bytes_ -= kept->second.size();
      opened.source = crypto::md5_owned_source(std::move(kept->second));
      kept_.erase(kept);
      opened.size = e.size;
      taken_.notify_one();
    } else {
      opened.source = crypto::md5_range_source(fd_.get(), e.offset, e.size);
      opened.size = e.size;
    }
    return opened;
  }

 private:
  // One for each file of the tree (a tree of a million files holds a
  // million): the rare skip lines are kept apart.
  struct Entry {
    enum class State : std::uint8_t { kPending, kArchived, kSkipped };
    State state = State::kPending;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };

  // The hashing threads wait ahead of the archive most of the time: they are
  // woken for a batch of entries, not for each one (which would wake all of
  // them some 80,000 times for a source tree's small files).
  static constexpr std::size_t kBatchEntries = 64;
  static constexpr std::size_t kKeptFile = 256u << 10;             // a small file
  static constexpr std::uint64_t kKeptBytes = std::uint64_t{32} << 20;  // kept at most
  static constexpr std::uint64_t kBatchBytes = std::uint64_t{8} << 20;

  void publish(std::size_t k, Entry entry, std::string line) {
    std::lock_guard lock(mutex_);
    unannounced_bytes_ += entry.size;
    entries_[k] = entry;
    if (!line.empty()) lines_[k] = std::move(line);
    if (++unannounced_ >= kBatchEntries || unannounced_bytes_ >= kBatchBytes) {
      unannounced_ = 0;
      unannounced_bytes_ = 0;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::map<std::size_t, std::string> lines_;  // the skip lines, by file
  std::condition_variable taken_;                    // kept bytes were taken
  std::unordered_map<std::size_t, std::string> kept_;  // small files' bytes, by file
  std::uint64_t kept_bytes_ = 0;
  fs::Fd fd_;
  bool abandoned_ = false;
  std::size_t unannounced_ = 0;         // entries published since the last wake-up
  std::uint64_t unannounced_bytes_ = 0;  // and their bytes
};

}  // namespace vorbix::deposit
