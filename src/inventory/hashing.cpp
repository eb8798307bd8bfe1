#include "inventory/hashing.hpp"

#include <memory>
#include <span>
#include <utility>

#include "util/error.hpp"

namespace vorbix::inventory {

namespace {

// Thrown by a source whose file is no longer wanted; never leaves hash_files.
struct Dropped {};

// A file's pieces, read between checks of the stop flag and of whether the
// file is still wanted, like calculate_file_checksum checks between chunks.
class WatchedSource final : public crypto::Md5Source {
 public:
  WatchedSource(std::unique_ptr<crypto::Md5Source> inner, std::size_t id, const HashTasks& tasks,
                const std::atomic<bool>* stop)
      : inner_(std::move(inner)), id_(id), tasks_(tasks), stop_(stop) {}

  std::span<const std::uint8_t> next() override {
    if (tasks_.wanted && !tasks_.wanted(id_)) throw Dropped{};
    const std::span<const std::uint8_t> piece = inner_->next();
    if (!piece.empty() && stop_ && stop_->load(std::memory_order_relaxed)) {
      throw Error("Cancelled");
    }
    if (tasks_.read && !piece.empty()) tasks_.read(piece.size());
    return piece;
  }

 private:
  std::unique_ptr<crypto::Md5Source> inner_;
  std::size_t id_;
  const HashTasks& tasks_;
  const std::atomic<bool>* stop_;
};

}  // namespace

crypto::Md5LaneOptions lanes_for(std::size_t files, unsigned threads) {
  const std::size_t share = threads == 0 ? files : (files + threads - 1) / threads;
  if (share < 2) return {.kernel = crypto::Md5Kernel::kOpenSsl};
  return {.kernel = crypto::md5_kernel_for_streams(share), .lanes = share};
}

void hash_files(const HashTasks& tasks, const std::atomic<bool>* stop,
                const crypto::Md5LaneOptions& options) {
  const auto is_dropped = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const Dropped&) {
      return true;
    } catch (...) {
      return false;
    }
  };
  crypto::md5_streams(
      [&]() -> std::optional<crypto::Md5Stream> {
        // A file that fails before it is open gives its lane to the next one.
        while (const std::optional<std::size_t> id = tasks.next()) {
          try {
            if (stop && stop->load(std::memory_order_relaxed)) throw Error("Cancelled");
            const std::string path = tasks.prepare(*id);
            return crypto::Md5Stream{
                *id, std::make_unique<WatchedSource>(
                         tasks.open ? tasks.open(*id, path)
                                    : crypto::md5_file_source_at(tasks.dir_fd, path),
                         *id, tasks, stop)};
          } catch (...) {
            tasks.failed(*id, std::current_exception());
          }
        }
        return std::nullopt;
      },
      [&](std::size_t id, const crypto::Md5Digest& digest) { tasks.done(id, crypto::md5_hex(digest)); },
      options,
      [&](std::size_t id, std::exception_ptr error) {
        if (!is_dropped(error)) tasks.failed(id, std::move(error));
      });
}

}  // namespace vorbix::inventory
