// The archive's file over minizip.
#include "archive/zip_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ioapi.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"

namespace vorbix::archive::zip_detail {

namespace {

[[noreturn]] void throw_zip_error(int code, int saved_errno) {
  if (code == ZIP_ERRNO && saved_errno != 0) throw_os_error(saved_errno);
  switch (code) {
    case ZIP_PARAMERROR: throw Error("ZIP writer error: invalid parameter");
    case ZIP_BADZIPFILE: throw Error("ZIP writer error: bad ZIP file");
    case ZIP_INTERNALERROR: throw Error("ZIP writer error: internal error");
    default: throw Error(fmt::format("ZIP writer error {}", code));
  }
}

// minizip writes through stdio; it is handed a stream on our own descriptor
// (the archive's temporary file) instead of opening a path itself.
voidpf ZCALLBACK open_descriptor(voidpf opaque, const void*, int) {
  const int fd = ::fcntl(*static_cast<int*>(opaque), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // A device or pipe written in place is open for writing only, and a
  // stream's mode must not ask for more than its descriptor allows.
  const int flags = ::fcntl(fd, F_GETFL);
  FILE* stream = ::fdopen(fd, flags >= 0 && (flags & O_ACCMODE) == O_WRONLY ? "wb" : "r+b");
  if (!stream) ::close(fd);
  return stream;
}

}  // namespace

void throw_changed(const std::string& path) {
  throw Error(fmt::format("'{}' veranderde terwijl het depot gemaakt werd; probeer het opnieuw",
                          util::shown(path)));
}

bool changed_between(const struct stat& before, const struct stat& after) {
  return after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
         after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
         after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

void for_each_entry(const inventory::Tree& tree, ui::Reporter& reporter,
                    const std::function<void(std::size_t k, const std::string& path)>& file) {
  std::size_t k = 0;
  for (const inventory::TreeEvent& ev : tree.events) {
    switch (ev.kind) {
      case inventory::TreeEvent::Kind::kFolder:
        reporter.item(fmt::format("   Adding directory: {}",
                                  relative_name(tree.root, tree.folders[ev.folder])));
        break;
      case inventory::TreeEvent::Kind::kNote:
        reporter.item(ev.text);
        break;
      case inventory::TreeEvent::Kind::kSkip:
        break;
      case inventory::TreeEvent::Kind::kFile:
        file(k++, tree.path_of(ev));
        break;
    }
  }
}

ZipWriter::ZipWriter(const std::string& path, ArchiveWatcher* watcher)
    : file_(path), watcher_(watcher) {
  fd_ = file_.fd();
  zlib_filefunc64_def io{};
  fill_fopen64_filefunc(&io);
  io.zopen64_file = &open_descriptor;
  io.opaque = &fd_;
  errno = 0;
  zip_ = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  if (!zip_) {
    const int e = errno;
    if (e != 0) throw_os_error(e);
    throw Error("ZIP writer error: cannot start the archive");
  }
  if (watcher_) watcher_->started(fd_);
}

ZipWriter::~ZipWriter() {
  // minizip's stream is closed; the temporary file goes with file_.
  if (zip_) zipClose(zip_, nullptr);
}

void ZipWriter::open(const std::string& name, std::uint32_t dos_date_time, int method, int level,
                     int raw) {
  zip_fileinfo info{};
  info.dosDate = dos_date_time;
  info.internal_fa = 0;
  info.external_fa = static_cast<uLong>(kModeRegular0755) << 16;
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  errno = 0;
  const int rc = zipOpenNewFileInZip4_64(
      zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level, raw,
      /*windowBits=*/-MAX_WBITS, /*memLevel=*/8, /*strategy=*/0, /*password=*/nullptr,
      /*crcForCrypting=*/0, kMadeByUnix, ascii ? 0 : kFlagUtf8, /*zip64=*/0);
  if (rc != ZIP_OK) throw_zip_error(rc, errno);
}

void ZipWriter::open_stored_entry(const std::string& name, std::uint32_t dos_date_time) {
  open(name, dos_date_time, /*method=*/0, /*level=*/0, /*raw=*/1);
}

void ZipWriter::open_deflated_entry(const std::string& name, std::uint32_t dos_date_time,
                                    int level) {
  open(name, dos_date_time, Z_DEFLATED, level, /*raw=*/1);
}

void ZipWriter::write(const std::uint8_t* data, std::size_t n) {
  errno = 0;
  const int rc = zipWriteInFileInZip(zip_, data, static_cast<unsigned>(n));
  if (rc != ZIP_OK) throw_zip_error(rc, errno);
  // The archive goes out to the disk while it grows, so that the sync at
  // the end finds little left. The count of entry bytes trails the file's
  // end (headers), and minizip's stream holds some back: each request
  // starts a step behind and runs to the end of the file.
  written_ += n;
  if (written_ - behind_ >= util::kWriteBehindStep) {
    util::start_writeback(fd_, behind_ > util::kWriteBehindStep ? behind_ - util::kWriteBehindStep : 0, 0);
    behind_ = written_;
  }
}

std::uint64_t ZipWriter::settle() {
  // minizip has gone back to fill in the entry's header and returned to its
  // end (a seek, which empties its stream's buffer into the file):
  // everything in the file is final now, and the next entry follows it.
  struct stat st{};
  if (::fstat(fd_, &st) != 0) throw_last_os_error();
  const auto end = static_cast<std::uint64_t>(st.st_size);
  if (watcher_) watcher_->settled(end);
  return end;
}

std::uint64_t ZipWriter::close_raw_entry(std::uint64_t size, std::uint32_t crc) {
  errno = 0;
  const int rc = zipCloseFileInZipRaw64(zip_, size, crc);
  if (rc != ZIP_OK) throw_zip_error(rc, errno);
  return settle();
}

void ZipWriter::finish() {
  zipFile z = zip_;
  zip_ = nullptr;
  errno = 0;
  const int rc = zipClose(z, nullptr);
  if (rc != ZIP_OK) throw_zip_error(rc, errno);
  restore_unix_made_by(fd_);
  // minizip writes the ZIP64 end records only for offsets beyond 4 GiB;
  // 65,535 entries or more need them too.
  add_zip64_end_records(fd_);
  file_.commit();
}

}  // namespace vorbix::archive::zip_detail
