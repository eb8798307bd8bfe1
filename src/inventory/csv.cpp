#include "inventory/csv.hpp"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <system_error>
#include <memory>
#include <span>
#include <optional>

#include <fmt/format.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vorbix::inventory {


namespace {

// Our own small CSV code: the writer must quote only when needed and the
// reader must report record, line, byte and field; both are a few lines here.

bool needs_quotes(std::string_view field) {
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

void append_field(std::string& out, std::string_view field) {
  if (!needs_quotes(field)) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_record(std::string& out, const Stats& r) {
  append_field(out, r.folder);
  out += ',';
  append_field(out, r.file);
  out += ',';
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, r.size);
  out.append(digits, res.ptr);
  out += ',';
  append_field(out, r.hash);
  out += '\n';
}

constexpr std::string_view kHeader = "folder,file,size,hash\n";

}  // namespace

std::string format_file_list(const std::vector<Stats>& records) {
  std::string out;
  if (records.empty()) return out;
  out += kHeader;
  for (const auto& r : records) append_record(out, r);
  return out;
}

void write_file_list(const std::string& path, const std::vector<Stats>& records) {
  // Put in place only when complete: a cut file could pass for a whole inventory.
  util::AtomicFile out(path);
  constexpr std::size_t kFlushAt = 64 * 1024;
  std::string buffer;
  buffer.reserve(kFlushAt + 4096);
  if (!records.empty()) buffer += kHeader;
  for (const auto& r : records) {
    append_record(buffer, r);
    if (buffer.size() >= kFlushAt) {
      out.write(buffer);
      buffer.clear();
    }
  }
  out.write(buffer);
  out.commit();
}

namespace {

// Where a record starts, for error messages (record counts from 0 for the
// header, lines from 1, bytes from 0).
struct Position {
  std::uint64_t record = 0;
  std::uint64_t line = 1;
  std::uint64_t byte = 0;
};

// The first of [from, end) that is one of a, b and c, or end. Sixteen bytes
// are looked at in one step where the processor allows.
const char* find_any(const char* from, const char* end, char a, char b, char c) {
#ifdef __SSE2__
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  while (end - from >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                     _mm_cmpeq_epi8(v, vc));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return from + __builtin_ctz(static_cast<unsigned>(mask));
    from += 16;
  }
#endif
  while (from != end && *from != a && *from != b && *from != c) ++from;
  return from;
}

// The fields of one record. The strings keep their buffers from record to
// record, so reading a record allocates nothing once they are large enough.
class Fields {
 public:
  std::size_t size() const { return count_; }
  std::string& operator[](std::size_t i) { return texts_[i]; }
  void clear() { count_ = 0; }
  // A new empty field at the end.
  std::string& add() {
    if (count_ == texts_.size()) texts_.emplace_back();
    std::string& field = texts_[count_++];
    field.clear();
    return field;
  }

 private:
  std::vector<std::string> texts_;
  std::size_t count_ = 0;
};

[[noreturn]] void csv_error(const Position& at, std::string_view what);

// A record longer than this many bytes or with more fields ends the read: no
// real inventory comes near them, and a hostile file cannot exhaust memory.
constexpr std::size_t kMaxFields = 1024;

class CsvParser {
 public:
  explicit CsvParser(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

  ui::Task* progress = nullptr;  // told the bytes read
  const std::function<void(std::span<const std::uint8_t>)>* bytes = nullptr;  // given them

  // Reads the next record into `fields`; false at the end of input.
  bool next(Fields& fields, Position& start) {
    for (;;) {
      fields.clear();
      start_ = Position{record_, line_, byte_};
      if (!fill()) return false;
      // Empty lines are skipped.
      const char c = buf_[pos_];
      if (c == '\n' || c == '\r') {
        take_line_end();
        continue;
      }
      start = start_;
      read_fields(fields);
      ++record_;
      return true;
    }
  }

  // Reads what is left of the input into `buf`, for `bytes` only.
  void rest(std::span<std::uint8_t> buf) {
    if (!bytes) return;
    while (const std::size_t n = util::read_some(fd_, buf)) (*bytes)(buf.first(n));
  }

 private:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  // True when there is a byte at pos_, reading more input when the buffer is
  // used up; false at the end of input.
  bool fill() {
    if (pos_ < len_) return true;
    len_ = util::read_some(fd_, std::span(reinterpret_cast<std::uint8_t*>(buf_.get()), kBufferSize));
    pos_ = 0;
    if (progress) progress->add(0, len_);
    if (bytes && len_ > 0) (*bytes)({reinterpret_cast<const std::uint8_t*>(buf_.get()), len_});
    return len_ != 0;
  }
  void advance(std::size_t n) {
    pos_ += n;
    byte_ += n;
    // (the line end after a record of the greatest length is still taken)
    if (byte_ - start_.byte > inventory::kMaxLineLength + 2) {
      csv_error(start_, fmt::format("record longer than {} bytes", inventory::kMaxLineLength));
    }
  }
  bool next_is(char c) { return fill() && buf_[pos_] == c; }

  // At a "\n", "\r\n" or lone "\r".
  void take_line_end() {
    const char c = buf_[pos_];
    advance(1);
    if (c == '\r' && next_is('\n')) advance(1);
    ++line_;
  }

  void read_fields(Fields& fields) {
    std::string* field = &fields.add();
    while (fill()) {
      const char c = buf_[pos_];
      if (c == '\n' || c == '\r') {
        take_line_end();
        return;
      }
      if (c == ',') {
        advance(1);
        if (fields.size() == kMaxFields) {
          csv_error(start_, fmt::format("record with more than {} fields", kMaxFields));
        }
        field = &fields.add();
        continue;
      }
      if (c == '"' && field->empty()) {
        advance(1);
        read_quoted(*field);
        continue;
      }
      // A run of field bytes up to the next delimiter or the end of the
      // buffer; the field is no longer empty after its first byte, so a quote
      // in the run is an ordinary byte.
      const char* from = buf_.get() + pos_;
      const char* at = find_any(from + 1, buf_.get() + len_, ',', '\n', '\r');
      field->append(from, static_cast<std::size_t>(at - from));
      advance(static_cast<std::size_t>(at - from));
    }
  }

  // After an opening quote: up to the closing quote ("" stands for one quote);
  // what follows it up to the delimiter joins the field.
  void read_quoted(std::string& field) {
    while (fill()) {
      const char* from = buf_.get() + pos_;
      const char* end = buf_.get() + len_;
      const char* at = find_any(from, end, '"', '\n', '\r');
      field.append(from, static_cast<std::size_t>(at - from));
      advance(static_cast<std::size_t>(at - from));
      if (at == end) continue;
      const char c = *at;
      advance(1);
      if (c == '"') {
        if (!next_is('"')) return;
        advance(1);
        field += '"';
        continue;
      }
      if (c == '\n' || !next_is('\n')) ++line_;  // a line break inside the field
      field += c;
    }
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  Position start_;  // of the record being read
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t record_ = 0, line_ = 1, byte_ = 0;
};

void csv_error(const Position& at, std::string_view what) {
  throw Error(fmt::format("CSV error: record {} (line: {}, byte: {}): {}", at.record, at.line,
                          at.byte, what));
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  int base = 10;
  if (text.substr(0, 2) == "0x") {
    text.remove_prefix(2);
    base = 16;
  } else if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void read_csv(const std::string& path, const inventory::RecordSink& each) {
  ui::NullReporter quiet;
  read_csv(path, each, quiet);
}

namespace {

// The records of the CSV file read by `parser`.
void read_records(CsvParser& parser, const inventory::RecordSink& each, ui::Task& progress) {
  Fields fields;
  Position at;
  if (!parser.next(fields, at)) return;

  constexpr std::array<std::string_view, 4> kNames = {"folder", "file", "size", "hash"};
  std::array<int, 4> column = {-1, -1, -1, -1};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      if (fields[i] != kNames[k]) continue;
      if (column[k] >= 0) csv_error(at, fmt::format("duplicate field `{}`", kNames[k]));
      column[k] = static_cast<int>(i);
    }
  }
  const std::size_t width = fields.size();
  // Read once every column has been found, so that each is a place in the record.
  const auto field = [&](std::size_t k) -> const std::string& {
    return fields[static_cast<std::size_t>(column[k])];
  };

  while (parser.next(fields, at)) {
    if (fields.size() != width) {
      csv_error(at, fmt::format("found record with {} fields, but the previous record has {} fields",
                                fields.size(), width));
    }
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      if (column[k] < 0) csv_error(at, fmt::format("missing field `{}`", kNames[k]));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!util::is_valid_utf8(fields[i])) {
        csv_error(at, fmt::format("field {}: invalid utf-8", i));
      }
    }
    const std::string& size_text = field(2);
    const auto size = parse_size(size_text);
    if (!size) {
      csv_error(at, fmt::format("field {} (size): invalid number '{}'", column[2], size_text));
    }
    each(inventory::RecordView{field(0), field(1), *size, field(3)});
    progress.add(1, 0);
  }
}

}  // namespace

void read_csv(const std::string& path, const inventory::RecordSink& each, ui::Reporter& reporter) {
  util::Fd fd = util::open_read(path);
  if (!fd) throw_last_os_error();
  struct stat st{};
  const bool sized = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  // Named by the file: two sides may be read at once.
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  ui::Task progress = reporter.task(fmt::format("{} {}", ui::steps::kReading, util::lossy_utf8(std::string(name))),
                                    "records", true, 0,
                                    sized ? static_cast<std::uint64_t>(st.st_size) : 0);
  CsvParser parser(fd.get());
  parser.progress = &progress;
  read_records(parser, each, progress);
}

void read_csv(int fd, const inventory::RecordSink& each,
              const std::function<void(std::span<const std::uint8_t>)>& bytes) {
  CsvParser parser(fd);
  parser.bytes = &bytes;
  ui::Task progress;
  try {
    read_records(parser, each, progress);
  } catch (const std::system_error&) {
    throw;
  } catch (...) {
    // The records went wrong: the rest of the file still goes to `bytes`.
    const auto error = std::current_exception();
    std::vector<std::uint8_t> buf(256 * 1024);
    parser.rest(buf);
    std::rethrow_exception(error);
  }
}

std::vector<Stats> read_csv(const std::string& path) {
  std::vector<Stats> out;
  read_csv(path, [&](const inventory::RecordView& r) { out.push_back(inventory::to_stats(r)); });
  return out;
}

}  // namespace vorbix::inventory
