// Opening a container: decrypt().
#include <sys/stat.h>

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "crypto/vault.hpp"
#include "crypto/vault_format.hpp"
#include "util/atomic_file.hpp"
#include "util/uncached_appender.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/ordered_pipeline.hpp"

namespace vorbix::crypto::vault {

namespace {

// One sealed chunk on its way through decrypt(): gathered in turn, opened
// beside the others, written in turn.
struct OpenedChunk {
  WipedBuffer buf{kSealedChunkSize};
  std::size_t filled = 0;  // the sealed bytes gathered
  bool cut = false;        // the input ended within this chunk
  std::span<const std::uint8_t> plain;
};

// Where the container's bytes go as they are gathered, and how far they
// went (from the file's start).
struct Feed {
  const ContainerBytes& bytes;
  std::uint64_t fed = 0;
};

// Chunks being opened at once, and in flight in all.
constexpr unsigned kOpeningThreads = 3;
constexpr std::size_t kOpeningWindow = 8;

// Opens the chunks of the container `in` and writes them to `out` in turn,
// until the plain bytes reach the size field. The chunks are gathered in
// turn and opened on a few threads while this one writes and reports them
// in order: the progress, the end-of-input marker and the first failure come
// exactly as when one chunk is done after the other. From a regular file of
// `file_size` bytes a chunk is read at its place, and the file may not
// become shorter meanwhile; from a pipe each one is gathered until it is
// full or the input ends.
void open_chunks(std::span<const std::uint8_t> key, int in, const Nonce& first,
                 std::uint64_t plain_size, std::optional<std::uint64_t> file_size,
                 util::UncachedAppender& out, ui::Reporter& report, ui::Task& progress,
                 Feed* feed = nullptr) {
  const std::uint64_t total = counter_total(plain_size);
  // The plain bytes the chunks gathered so far give, if they open: once it
  // reaches the size field, the container has no more chunks to go through.
  std::uint64_t gathered = 0;
  using Pipeline = util::OrderedPipeline<OpenedChunk>;
  Pipeline pipeline(
      {.window = kOpeningWindow, .threads = kOpeningThreads},
      {{util::StepOrder::kInOrder,
        [&](std::size_t k, OpenedChunk& c) {
          if (gathered >= plain_size) return false;
          const std::uint64_t counter = k + 1;
          c.cut = false;
          if (file_size) {
            c.filled = chunk_length(*file_size, counter);
            c.cut = c.filled < kSealedChunkSize;
            read_chunk(in, counter, std::span(c.buf.bytes).first(c.filled));
            if (feed) {
              feed->bytes(std::span(c.buf.bytes).first(c.filled));
              feed->fed = chunk_offset(counter) + c.filled;
            }
          } else {
            c.filled = util::read_full(in, c.buf.bytes);
            c.cut = c.filled < kSealedChunkSize;
          }
          if (c.filled > kMacSize) gathered += c.filled - kMacSize;
          return true;
        }},
       {util::StepOrder::kAnyOrder, [&](std::size_t k, OpenedChunk& c) {
          const std::uint64_t counter = k + 1;
          if (auto reason = open_precondition(c.filled, key.size())) {
            throw Error(fmt::format("Decryption error (chunk {}): {}", counter, *reason));
          }
          c.plain = open_sealed(key, first, counter, std::span(c.buf.bytes).first(c.filled));
          return true;
        }}});
  std::uint64_t written = 0;
  for (std::uint64_t counter = 1; written < plain_size; ++counter) {
    report.progress(fmt::format("\r{} of {}MB  \b\b", counter, total));
    std::exception_ptr failure;
    const OpenedChunk* chunk = pipeline.next(failure);
    if (chunk == nullptr) break;
    if (chunk->cut) report.marker("*");
    if (failure) std::rethrow_exception(failure);
    out.write(chunk->plain);
    written += chunk->plain.size();
    progress.add(0, chunk->plain.size());
  }
}

// The bytes of the file `in` from `from` to its end, to `feed`.
void feed_rest(int in, Feed& feed) {
  WipedBuffer buf(kSealedChunkSize);
  for (;;) {
    const std::size_t n = util::read_full_at(in, buf.bytes, feed.fed);
    if (n == 0) return;
    feed.bytes(std::span(buf.bytes).first(n));
    feed.fed += n;
  }
}

}  // namespace

void decrypt_checked(std::span<const std::uint8_t> key, int in, const std::string& output,
                     ui::Reporter& report, const ContainerBytes& container_bytes,
                     const std::function<void()>& settle) {
  ensure_sodium();
  Feed feed{container_bytes, 0};
  std::optional<util::AtomicFile> out;
  std::optional<util::UncachedAppender> plain;
  // A failure here (the output cannot be made, a cut header, a chunk that
  // does not open) waits until the rest of the file is hashed and settled.
  std::exception_ptr failure;
  try {
    out.emplace(output);
    plain.emplace(*out);
    struct stat st{};
    if (::fstat(in, &st) != 0) throw_last_os_error();
    std::array<std::uint8_t, kHeaderSize> header{};
    if (util::read_full_at(in, header, 0) != header.size()) throw Error("unexpected end of file");
    container_bytes(header);
    feed.fed = header.size();
    const auto [plain_size, nonce] = parse_header(header);
    ui::Task progress = report.task(std::string(ui::steps::kOpening), "", true, 0, plain_size);
    open_chunks(key, in, nonce, plain_size, static_cast<std::uint64_t>(st.st_size), *plain, report,
                progress, &feed);
    plain->finish();
    progress.end();
    report.progress("\n");
  } catch (...) {
    failure = std::current_exception();
  }
  feed_rest(in, feed);
  settle();
  if (failure) std::rethrow_exception(failure);
  out->commit();
}

void decrypt(std::span<const std::uint8_t> key, const std::string& input,
             const std::string& output, ui::Reporter& report) {
  util::Fd in = util::open_read(input);
  if (!in) throw_last_os_error();
  decrypt(key, std::move(in), output, report);
}

void decrypt(std::span<const std::uint8_t> key, util::Fd in, const std::string& output,
             ui::Reporter& report) {
  ensure_sodium();
  // Written beside the output and put in its place only once every chunk has
  // been verified and written; on failure the output path is left untouched.
  util::AtomicFile out(output);
  struct stat st{};
  const bool regular = ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode);

  std::array<std::uint8_t, kHeaderSize> header{};
  if (util::read_full(in.get(), header) != header.size()) throw Error("unexpected end of file");
  const auto [plain_size, nonce] = parse_header(header);

  // The header's size is what the container claims; the count stops where
  // the input does.
  ui::Task progress = report.task(std::string(ui::steps::kOpening), "", true, 0, plain_size);
  util::UncachedAppender plain(out);
  open_chunks(key, in.get(), nonce, plain_size,
              regular ? std::optional(static_cast<std::uint64_t>(st.st_size)) : std::nullopt, plain,
              report, progress);
  plain.finish();
  progress.end();
  report.progress("\n");
  out.commit();
}

}  // namespace vorbix::crypto::vault
