// The archive's entries, stored or deflated: the files are read, checksummed
// and (for deflated entries) compressed by a pipeline on every core, a large
// file in pieces side by side, and written in the tree's order by the
// calling thread as raw entries with their CRC-32 joined from the pieces'.
#include "archive/zip_pieces.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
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
#include "crypto/md5_lanes.hpp"
#include "inventory/walk.hpp"
#include "util/dir.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/ordered_pipeline.hpp"
#include "util/ordered_pool.hpp"
#include "util/regular_file.hpp"

namespace vorbix::archive::zip_detail {

namespace {

// A file as its opening found it: its descriptor and metadata, or the skip
// line of something that is no longer a regular file.
struct Opened {
  util::Fd fd;
  struct stat before{};
  std::string skip;
};

// Opened without blocking, so that a pipe put in the file's place since it
// was listed is met here, and skipped, instead of waited on. The pieces were
// cut by the listed size: a file of another size has changed since.
Opened open_listed(util::Resolver& at, const std::string& path, std::uint64_t listed) {
  Opened o;
  if (!util::open_for_reading(at, path, o.fd, o.before)) inventory::throw_entry_error(errno, path);
  if (!o.fd) {
    o.skip = inventory::skip_line(path, "not a file or directory");
    return o;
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
    n = util::read_full_at(o.fd.get(), buf, offset);
  } catch (const std::system_error& e) {
    inventory::throw_entry_error(e.code().value(), path);
  }
  if (n != buf.size()) throw_changed(path);
}

// The entry holds the file as it was from its opening to the end of its
// reading, or the deposit is refused: a file written meanwhile would be
// stored as a mix of two versions, a file that never was.
void check_unchanged(const Opened& o, const std::string& path) {
  struct stat after{};
  if (::fstat(o.fd.get(), &after) != 0) inventory::throw_entry_error(errno, path);
  if (changed_between(o.before, after)) throw_changed(path);
}

// What the pipeline carries: a run of whole files (small ones, taken
// together so that the hand-over between threads is paid once a run, not
// once a file), or one piece of a large file.
struct Piece {
  std::size_t file = 0;      // the (first) file's number among the tree's files
  std::size_t files = 1;     // the files of the run; 1 for a piece of a large file
  std::uint64_t offset = 0;  // where in a large file the piece starts
  std::size_t size = 0;      // the bytes read: the run's files' together, or the piece's
  bool whole = true;         // whole files, or a piece of one
  bool last = true;          // a large file's last piece
};

// A stored entry is written from the bytes read; a piece of it needs no
// second buffer, so it may be larger. A run holds at most kRunFiles files.
constexpr std::size_t kStoredPiece = std::size_t{512} << 10;
constexpr std::size_t kRunFiles = 256;

// A file of several pieces, opened by whichever of them comes first, and
// hashed piece after piece by the threads that read them, each piece in
// its turn: the pieces of different files are hashed side by side.
struct SharedFile {
  std::mutex mutex;
  std::condition_variable turn;
  bool tried = false;
  Opened opened;
  std::exception_ptr error;
  std::size_t unread = 0;  // pieces not read yet
  crypto::Md5 md5;
  std::size_t hashed = 0;  // pieces hashed
  bool failed = false;     // a piece failed: no later one is hashed
};

// One file's part of a piece: its bytes in the slot's `in` and `out`.
struct FileBytes {
  std::size_t in = 0, in_end = 0, out = 0, out_end = 0;
  std::uint32_t crc = 0;  // of its bytes in `in`
  std::string md5;        // a whole file's checksum
  std::string skip;       // the file is skipped with this line
};

// One piece in flight; a slot is used by one thread at a time.
struct PieceSlot {
  std::optional<PieceDeflater> deflater;  // deflated entries only
  util::Resolver at;                       // paths of any length
  std::vector<std::uint8_t> in, out;      // read; deflated (deflated entries only)
  std::vector<FileBytes> files;           // the piece's files, in order
};

class PieceArchiver {
 public:
  PieceArchiver(const inventory::Tree& tree, EntryWriter& writer, std::uint32_t when,
                ui::Reporter& reporter, ui::Task& progress, ArchiveWatcher* watcher,
                Entries entries)
      : tree_(tree), writer_(writer), when_(when), reporter_(reporter), progress_(progress),
        watcher_(watcher), deflated_(entries == Entries::kDeflated),
        piece_size_(deflated_ ? kDeflatePiece : kStoredPiece) {
    cut_pieces();
  }

  std::uint64_t run() {
    const unsigned threads = static_cast<unsigned>(std::max<std::size_t>(
        1, std::min<std::size_t>(util::usable_cores(), pieces_.size())));
    using Pipeline = util::OrderedPipeline<PieceSlot>;
    std::optional<Pipeline> pipeline;
    try {
      // Two pieces a thread: one read while the other waits its turn.
      pipeline.emplace(
          Pipeline::Options{.count = pieces_.size(), .window = 2 * std::size_t{threads},
                            .threads = threads},
          std::vector<Pipeline::Step>{{util::StepOrder::kAnyOrder,
                                       [this](std::size_t i, PieceSlot& slot) {
                                         take_piece(i, slot);
                                         return true;
                                       }}});
    } catch (const std::system_error&) {
      // No thread to be had: the pieces are taken here, one after the other.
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
    piece_of_.reserve(tree_.files.size() + 1);
    shared_.resize(tree_.files.size());
    bool run_open = false;  // the last piece is a run that may take more files
    for (std::size_t k = 0; k < tree_.files.size(); ++k) {
      const std::uint64_t size = tree_.events[tree_.files[k]].size;
      if (size <= piece_size_) {
        Piece* run = run_open ? &pieces_.back() : nullptr;
        if (run && run->size + size <= piece_size_ && run->files < kRunFiles) {
          piece_of_.push_back(pieces_.size() - 1);
          ++run->files;
          run->size += static_cast<std::size_t>(size);
        } else {
          piece_of_.push_back(pieces_.size());
          pieces_.push_back({.file = k, .size = static_cast<std::size_t>(size)});
          run_open = true;
        }
        continue;
      }
      run_open = false;
      piece_of_.push_back(pieces_.size());
      auto shared = std::make_unique<SharedFile>();
      for (std::uint64_t at = 0; at < size; at += piece_size_) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size_, size - at));
        pieces_.push_back({.file = k, .offset = at, .size = n, .whole = false, .last = at + n == size});
        ++shared->unread;
      }
      shared_[k] = std::move(shared);
    }
    piece_of_.push_back(pieces_.size());
  }

  // On a pipeline thread: reads piece i, checksums it and, for deflated
  // entries, deflates it.
  void take_piece(std::size_t i, PieceSlot& slot) {
    const Piece& piece = pieces_[i];
    slot.files.resize(piece.files);
    slot.in.resize(piece.size);
    slot.out.clear();
    std::size_t at = 0;
    for (std::size_t j = 0; j < piece.files; ++j) {
      FileBytes& f = slot.files[j];
      f.skip.clear();
      f.md5.clear();
      const inventory::TreeEvent& ev = tree_.events[tree_.files[piece.file + j]];
      const std::string path = tree_.path_of(ev);
      f.in = f.in_end = at;
      f.out = f.out_end = slot.out.size();
      const std::span<std::uint8_t> bytes(slot.in.data() + at,
                                          piece.whole ? static_cast<std::size_t>(ev.size) : piece.size);
      at += bytes.size();
      if (!(piece.whole ? read_whole(slot, bytes, ev.size, path, f)
                        : read_part(slot, piece, bytes, ev.size, path, f))) {
        continue;  // skipped
      }
      f.in_end = f.in + bytes.size();
      f.crc = crc32_of(bytes);
      if (deflated_) {
        if (!slot.deflater) slot.deflater.emplace();
        slot.deflater->deflate(bytes, piece.last, slot.out);
        f.out_end = slot.out.size();
      }
    }
    if (piece.whole) hash_run(slot);
  }

  // The checksums of a run's files, side by side in the MD5 lanes.
  static void hash_run(PieceSlot& slot) {
    std::vector<std::span<const std::uint8_t>> bytes;
    bytes.reserve(slot.files.size());
    for (const FileBytes& f : slot.files) {
      if (f.skip.empty()) bytes.emplace_back(slot.in.data() + f.in, f.in_end - f.in);
    }
    const std::vector<crypto::Md5Digest> digests = crypto::md5_buffers(bytes);
    std::size_t d = 0;
    for (FileBytes& f : slot.files) {
      if (f.skip.empty()) f.md5 = crypto::md5_hex(digests[d++]);
    }
  }

  // A whole file into `bytes`; false if it is skipped.
  bool read_whole(PieceSlot& slot, std::span<std::uint8_t> bytes, std::uint64_t listed,
                  const std::string& path, FileBytes& f) {
    Opened o = open_listed(slot.at, path, listed);
    if (!o.skip.empty()) {
      f.skip = std::move(o.skip);
      return false;
    }
    read_piece(o, bytes, 0, path);
    check_unchanged(o, path);
    return true;
  }

  // A large file's piece into `bytes`, hashed in its turn (the last one
  // gives the file's checksum); false if the file is skipped.
  bool read_part(PieceSlot& slot, const Piece& piece, std::span<std::uint8_t> bytes,
                 std::uint64_t listed, const std::string& path, FileBytes& f) {
    SharedFile& file = *shared_[piece.file];
    try {
      if (!read_shared(file, slot, piece, bytes, listed, path)) {
        f.skip = file.opened.skip;
        return false;
      }
      const std::size_t nth = static_cast<std::size_t>(piece.offset / piece_size_);
      {
        // Pieces start in order, and the one before this is being read or
        // hashed, or has failed: the wait ends.
        std::unique_lock lock(file.mutex);
        file.turn.wait(lock, [&] { return file.hashed == nth || file.failed; });
        if (file.failed) throw Error("Cancelled");
      }
      file.md5.update(bytes.data(), bytes.size());
      {
        std::lock_guard lock(file.mutex);
        ++file.hashed;
        if (piece.last) f.md5 = file.md5.hex_digest();
      }
      file.turn.notify_all();
    } catch (...) {
      {
        std::lock_guard lock(file.mutex);
        file.failed = true;
      }
      file.turn.notify_all();
      throw;
    }
    return true;
  }

  // Opens a large file once (for its first piece that comes) and reads one
  // piece of it; false if the file is skipped.
  bool read_shared(SharedFile& file, PieceSlot& slot, const Piece& piece,
                   std::span<std::uint8_t> bytes, std::uint64_t listed, const std::string& path) {
    {
      std::lock_guard lock(file.mutex);
      if (!file.tried) {
        file.tried = true;
        try {
          file.opened = open_listed(slot.at, path, listed);
        } catch (...) {
          file.error = std::current_exception();
        }
      }
    }
    if (file.error) std::rethrow_exception(file.error);
    if (!file.opened.skip.empty()) return false;
    read_piece(file.opened, bytes, piece.offset, path);
    bool all_read = false;
    {
      std::lock_guard lock(file.mutex);
      all_read = --file.unread == 0;
    }
    // Whichever piece is read last sees the file after all its reading; the
    // writer takes the file's last piece only once every piece is done.
    if (all_read) {
      check_unchanged(file.opened, path);
      file.opened.fd = util::Fd();
    }
    return true;
  }

  // Piece p, taken in order: the pieces before it are passed.
  PieceSlot& piece(std::size_t p) {
    while (taken_ <= p) {
      if (pipeline_) {
        slot_ = pipeline_->next();
        if (!slot_) throw Error("Cancelled");
      } else {
        take_piece(taken_, *alone_);
        slot_ = &*alone_;
      }
      ++taken_;
    }
    return *slot_;
  }

  // In the tree's order: file k's bytes, as they come out of the pipeline,
  // become its entry.
  void add_file(std::size_t k, const std::string& path) {
    const std::size_t first = piece_of_[k];
    const std::size_t end = pieces_[first].whole ? first + 1 : piece_of_[k + 1];
    PieceSlot* slot = &piece(first);
    const FileBytes* f = &slot->files[k - pieces_[first].file];
    if (!f->skip.empty()) {
      if (watcher_) watcher_->skipped(k, f->skip);
      if (end > first + 1) (void)piece(end - 1);
      return;
    }
    const std::string name = relative_name(tree_.root, path);
    if (deflated_) {
      writer_.open_deflated_entry(name, when_, kDeflateLevel);
    } else {
      writer_.open_stored_entry(name, when_);
    }
    std::uint32_t crc = 0;
    std::uint64_t size = 0, written = 0;
    for (std::size_t i = first;;) {
      const std::uint8_t* in = slot->in.data() + f->in;
      const std::size_t n = f->in_end - f->in;
      if (deflated_) {
        writer_.write(slot->out.data() + f->out, f->out_end - f->out);
        written += f->out_end - f->out;
      } else {
        writer_.write(in, n);
        written += n;
      }
      crc = i == first ? f->crc : crc32_joined(crc, f->crc, n);
      size += n;
      progress_.add(0, n);
      if (++i == end) break;
      slot = &piece(i);
      f = &slot->files[0];
    }
    // Bytes that do not compress come out a little larger than they went in.
    if (written > kMaxEntrySize) throw Error(kTooLargeMessage);
    writer_.close_raw_entry(size, crc);
    if (watcher_) watcher_->hashed(k, size, f->md5);
    progress_.add(1, 0);
    total_ += size;
  }

  const inventory::Tree& tree_;
  EntryWriter& writer_;
  std::uint32_t when_;
  ui::Reporter& reporter_;
  ui::Task& progress_;
  ArchiveWatcher* watcher_;
  bool deflated_;
  std::size_t piece_size_;
  std::vector<Piece> pieces_;
  std::vector<std::size_t> piece_of_;                // the piece of file k (its first)
  std::vector<std::unique_ptr<SharedFile>> shared_;  // the files of several pieces
  util::OrderedPipeline<PieceSlot>* pipeline_ = nullptr;
  std::optional<PieceSlot> alone_;  // without the pipeline's threads
  std::size_t taken_ = 0;           // the pieces taken in order so far
  PieceSlot* slot_ = nullptr;       // the last of them
  std::uint64_t total_ = 0;
};

}  // namespace

std::uint64_t archive_files(const inventory::Tree& tree, EntryWriter& writer, std::uint32_t when,
                            ui::Reporter& reporter, ui::Task& progress, ArchiveWatcher* watcher,
                            Entries entries) {
  PieceArchiver archiver(tree, writer, when, reporter, progress, watcher, entries);
  return archiver.run();
}

}  // namespace vorbix::archive::zip_detail
