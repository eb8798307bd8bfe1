// Deflated entries: the files are read and deflated by a pipeline on every
// core, a large file in pieces side by side, and written in the tree's
// order by the calling thread as raw entries with their CRC-32 joined from
// the pieces'.
#include "archive/zip_deflated.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "archive/deflate.hpp"
#include "archive/zip_records.hpp"
#include "crypto/checksum.hpp"
#include "inventory/walk.hpp"
#include "util/dir.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/ordered_pipeline.hpp"
#include "util/ordered_pool.hpp"

namespace vorbix::io::zip_detail {

namespace {

// A file as its opening found it: its descriptor and metadata, or the skip
// line of something that is no longer a regular file.
struct Opened {
  fs::Fd fd;
  struct stat before{};
  std::string skip;
};

// Opened without blocking, so that a pipe put in the file's place since it
// was listed is met here, and skipped, instead of waited on. The pieces were
// cut by the listed size: a file of another size has changed since.
Opened open_listed(dir::Resolver& at, const std::string& path, std::uint64_t listed) {
  Opened o;
  o.fd = fs::Fd(at.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!o.fd) stats::throw_entry_error(errno, path);
  if (::fstat(o.fd.get(), &o.before) != 0) stats::throw_entry_error(errno, path);
  if (!S_ISREG(o.before.st_mode)) {
    o.skip = fmt::format("   Skipping: {} (not a file or directory)", fs::lossy_utf8(path));
    o.fd = fs::Fd();
    return o;
  }
  const int flags = ::fcntl(o.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(o.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    stats::throw_entry_error(errno, path);
  }
  const auto size = static_cast<std::uint64_t>(o.before.st_size);
  if (size > kMaxEntrySize) throw Error(kTooLargeMessage);
  if (size != listed) throw_changed(path);
  return o;
}

// Bytes [offset, offset + buf.size()) of the file, all of them, or it has
// been cut short while it was read.
void read_piece(const Opened& o, std::span<std::uint8_t> buf, std::uint64_t offset,
                const std::string& path) {
  std::size_t n = 0;
  try {
    n = fs::read_full_at(o.fd.get(), buf, offset);
  } catch (const std::system_error& e) {
    stats::throw_entry_error(e.code().value(), path);
  }
  if (n != buf.size()) throw_changed(path);
}

// The entry holds the file as it was from its opening to the end of its
// reading, or the deposit is refused: a file written meanwhile would be
// stored as a mix of two versions, a file that never was.
void check_unchanged(const Opened& o, const std::string& path) {
  struct stat after{};
  if (::fstat(o.fd.get(), &after) != 0) stats::throw_entry_error(errno, path);
  if (changed_between(o.before, after)) throw_changed(path);
}

struct Piece {
  std::size_t file = 0;      // the file's number among the tree's files
  std::uint64_t offset = 0;  // where in the file the piece starts
  std::size_t size = 0;
  bool whole = false;        // the file's only piece
  bool last = false;         // the file's last piece
};

// A file of several pieces, opened by whichever of them comes first.
struct SharedFile {
  std::mutex mutex;
  bool tried = false;
  Opened opened;
  std::exception_ptr error;
  std::size_t unread = 0;  // pieces not read yet
};

// One piece in flight; a slot is used by one thread at a time.
struct PieceSlot {
  PieceDeflater deflater;
  dir::Resolver at;  // paths of any length
  std::vector<std::uint8_t> in, out;
  std::uint32_t crc = 0;  // of `in`
  std::string skip;       // the file is skipped with this line
  std::string md5;        // a whole file's checksum
};

class DeflatedArchiver {
 public:
  DeflatedArchiver(const stats::Tree& tree, ZipWriter& writer, std::uint32_t when,
                   ui::Reporter& reporter, ui::Task& progress, ArchiveWatcher* watcher)
      : tree_(tree), writer_(writer), when_(when), reporter_(reporter), progress_(progress),
        watcher_(watcher) {
    cut_pieces();
  }

  std::uint64_t run() {
    const unsigned threads = static_cast<unsigned>(std::max<std::size_t>(
        1, std::min<std::size_t>(util::usable_cores(), pieces_.size())));
    using Pipeline = util::OrderedPipeline<PieceSlot>;
    std::optional<Pipeline> pipeline;
    try {
      // Two pieces a thread: one deflated while the other waits its turn.
      pipeline.emplace(
          Pipeline::Options{.count = pieces_.size(), .window = 2 * std::size_t{threads},
                            .threads = threads},
          std::vector<Pipeline::Step>{{util::StepOrder::kAnyOrder,
                                       [this](std::size_t i, PieceSlot& slot) {
                                         deflate_piece(i, slot);
                                         return true;
                                       }}});
    } catch (const std::system_error&) {
      // No thread to be had: the pieces are deflated here, one after the other.
      alone_.emplace();
    }
    pipeline_ = pipeline ? &*pipeline : nullptr;
    for_each_entry(tree_, reporter_,
                   [&](std::size_t k, const std::string& path) { add_file(k, path); });
    pipeline_ = nullptr;
    return total_;
  }

 private:
  void cut_pieces() {
    first_piece_.reserve(tree_.files.size() + 1);
    shared_.resize(tree_.files.size());
    for (std::size_t k = 0; k < tree_.files.size(); ++k) {
      first_piece_.push_back(pieces_.size());
      const std::uint64_t size = tree_.events[tree_.files[k]].size;
      if (size <= kDeflatePiece) {
        pieces_.push_back({k, 0, static_cast<std::size_t>(size), true, true});
        continue;
      }
      auto shared = std::make_unique<SharedFile>();
      for (std::uint64_t at = 0; at < size; at += kDeflatePiece) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kDeflatePiece, size - at));
        pieces_.push_back({k, at, n, false, at + n == size});
        ++shared->unread;
      }
      shared_[k] = std::move(shared);
    }
    first_piece_.push_back(pieces_.size());
  }

  // On a pipeline thread: reads piece i and deflates it.
  void deflate_piece(std::size_t i, PieceSlot& slot) {
    const Piece& piece = pieces_[i];
    slot.skip.clear();
    slot.md5.clear();
    const stats::TreeEvent& ev = tree_.events[tree_.files[piece.file]];
    const std::string path = tree_.path_of(ev);
    slot.in.resize(piece.size);
    if (piece.whole) {
      Opened o = open_listed(slot.at, path, ev.size);
      if (!o.skip.empty()) {
        slot.skip = std::move(o.skip);
        return;
      }
      read_piece(o, slot.in, 0, path);
      check_unchanged(o, path);
      crypto::Md5 md5;
      md5.update(slot.in.data(), slot.in.size());
      slot.md5 = md5.hex_digest();
    } else {
      SharedFile& file = *shared_[piece.file];
      {
        std::lock_guard lock(file.mutex);
        if (!file.tried) {
          file.tried = true;
          try {
            file.opened = open_listed(slot.at, path, ev.size);
          } catch (...) {
            file.error = std::current_exception();
          }
        }
      }
      if (file.error) std::rethrow_exception(file.error);
      if (!file.opened.skip.empty()) {
        slot.skip = file.opened.skip;
        return;
      }
      read_piece(file.opened, slot.in, piece.offset, path);
      bool all_read = false;
      {
        std::lock_guard lock(file.mutex);
        all_read = --file.unread == 0;
      }
      // Whichever piece is read last sees the file after all its reading;
      // the writer takes the file's last piece only once every piece is done.
      if (all_read) {
        check_unchanged(file.opened, path);
        file.opened.fd = fs::Fd();
      }
    }
    slot.crc = crc32_of(slot.in);
    slot.deflater.deflate(slot.in, piece.last, slot.out);
  }

  // The next piece in order, deflated.
  PieceSlot& take() {
    if (!pipeline_) {
      deflate_piece(taken_++, *alone_);
      return *alone_;
    }
    PieceSlot* slot = pipeline_->next();
    if (!slot) throw Error("Cancelled");
    return *slot;
  }

  // In the tree's order: file k's pieces, as they come out of the pipeline,
  // become its entry.
  void add_file(std::size_t k, const std::string& path) {
    const std::size_t first = first_piece_[k], end = first_piece_[k + 1];
    PieceSlot* slot = &take();
    if (!slot->skip.empty()) {
      if (watcher_) watcher_->skipped(k, slot->skip);
      for (std::size_t i = first + 1; i < end; ++i) (void)take();
      return;
    }
    writer_.open_deflated_entry(relative_name(tree_.root, path), when_, kDeflateLevel);
    // A file of several pieces is hashed here, its pieces in order.
    std::optional<crypto::Md5> md5;
    if (end - first > 1) md5.emplace();
    std::uint32_t crc = 0;
    std::uint64_t size = 0, deflated = 0;
    for (std::size_t i = first;;) {
      writer_.write(slot->out.data(), slot->out.size());
      deflated += slot->out.size();
      crc = i == first ? slot->crc : crc32_joined(crc, slot->crc, slot->in.size());
      size += slot->in.size();
      if (md5) md5->update(slot->in.data(), slot->in.size());
      progress_.add(0, slot->in.size());
      if (++i == end) break;
      slot = &take();
    }
    // Bytes that do not compress come out a little larger than they went in.
    if (deflated > kMaxEntrySize) throw Error(kTooLargeMessage);
    writer_.close_raw_entry(size, crc);
    if (watcher_) watcher_->hashed(k, size, md5 ? md5->hex_digest() : slot->md5);
    progress_.add(1, 0);
    total_ += size;
  }

  const stats::Tree& tree_;
  ZipWriter& writer_;
  std::uint32_t when_;
  ui::Reporter& reporter_;
  ui::Task& progress_;
  ArchiveWatcher* watcher_;
  std::vector<Piece> pieces_;
  std::vector<std::size_t> first_piece_;             // file k's pieces start here
  std::vector<std::unique_ptr<SharedFile>> shared_;  // the files of several pieces
  util::OrderedPipeline<PieceSlot>* pipeline_ = nullptr;
  std::optional<PieceSlot> alone_;  // without the pipeline's threads
  std::size_t taken_ = 0;           // the pieces deflated without them
  std::uint64_t total_ = 0;
};

}  // namespace

std::uint64_t archive_deflated(const stats::Tree& tree, ZipWriter& writer, std::uint32_t when,
                               ui::Reporter& reporter, ui::Task& progress,
                               ArchiveWatcher* watcher) {
  DeflatedArchiver archiver(tree, writer, when, reporter, progress, watcher);
  return archiver.run();
}

}  // namespace vorbix::io::zip_detail
