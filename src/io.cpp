/*
 * Turns inventory records into CSV text and back. Writing goes through one record formatter,
 * whether the text is returned whole or sent to a file in chunks, and an empty list yields no text
 * at all, not even a header. Reading pulls bytes through a small buffered parser that splits them
 * into fields; the reader then maps columns by the names in the first record and checks each later
 * record before building from it. The first malformed record ends the read with an error giving
 * its position.
 */
#include "io.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "error.hpp"
#include "fsutil.hpp"

namespace vorbix::io {

using stats::Stats;

namespace {

// Our own small CSV code: the writer must quote only when needed and the
// reader must report record, line, byte and field; both are a few lines here.

bool needs_quotes(std::string_view field) {
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Quotes inside a quoted field are doubled, so a"b is written as "a""b"; read_quoted undoes this.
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
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, r.size);
  out.append(digits, res.ptr);
  out += ',';
  append_field(out, r.hash);
  out += '\n';
}

// The names must stay in the order append_record writes its fields.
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
  fs::Fd fd = fs::create_file(path);
  constexpr std::size_t kFlushAt = 64 * 1024;
  std::string buffer;
  buffer.reserve(kFlushAt + 4096);
  if (!records.empty()) buffer += kHeader;
  for (const auto& r : records) {
    append_record(buffer, r);
    // Checked only after a whole record is appended, so the buffer can pass the threshold by one
    // record's length; the reserve leaves room for that in the usual case.
    if (buffer.size() >= kFlushAt) {
      fs::write_all(fd.get(), buffer);
      buffer.clear();
    }
  }
  fs::write_all(fd.get(), buffer);
  fd.close();
}

namespace {

// Where a record starts, for error messages (record counts from 0 for the
// header, lines from 1, bytes from 0).
struct Position {
  std::uint64_t record = 0;
  std::uint64_t line = 1;
  std::uint64_t byte = 0;
};

// Borrows the descriptor, which must stay open while records are being read.
class CsvParser {
 public:
  explicit CsvParser(int fd) : fd_(fd) {}

  // Reads the next record into `fields`; false at the end of input.
  bool next(std::vector<std::string>& fields, Position& start) {
    for (;;) {
      fields.clear();
      int c = peek();
      if (c < 0) return false;
      // Empty lines are skipped.
      if (c == '\n' || c == '\r') {
        take_line_end();
        continue;
      }
      // Taken before the fields are read, because a quoted field may span lines and the error
      // should name where the record began.
      start = Position{record_, line_, byte_};
      read_fields(fields);
      ++record_;
      return true;
    }
  }

 private:
  int peek() {
    if (pos_ == len_) {
      len_ = fs::read_some(fd_, buf_);
      pos_ = 0;
      if (len_ == 0) return -1;
    }
    // The unsigned cast keeps byte 0xFF from being mistaken for the -1 that marks the end.
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int get() {
    int c = peek();
    if (c >= 0) {
      ++pos_;
      ++byte_;
    }
    return c;
  }
  void take_line_end() {
    int c = get();
    if (c == '\r' && peek() == '\n') get();
    ++line_;
  }

  void read_fields(std::vector<std::string>& fields) {
    // A record has one more field than it has delimiting commas, so "a," gives "a" and an empty
    // field.
    fields.emplace_back();
    for (;;) {
      int c = peek();
      if (c < 0) return;
      if (c == '\n' || c == '\r') {
        take_line_end();
        return;
      }
      if (c == ',') {
        get();
        fields.emplace_back();
        continue;
      }
      std::string& field = fields.back();
      // A quote opens quoting only while the field is still empty; in ab"c it is kept as an
      // ordinary character.
      if (c == '"' && field.empty()) {
        get();
        read_quoted(field);
        continue;
      }
      field += static_cast<char>(get());
    }
  }

  void read_quoted(std::string& field) {
    for (;;) {
      int c = get();
      if (c < 0) return;
      if (c == '"') {
        if (peek() == '"') {
          get();
          field += '"';
          continue;
        }
        return;  // what follows up to the delimiter joins the field
      }
      if (c == '\n') ++line_;
      // A lone CR counts as a line here, while CRLF is counted once, at its LF.
      if (c == '\r' && peek() != '\n') ++line_;
      field += static_cast<char>(c);
    }
  }

  int fd_;
  std::array<std::uint8_t, 65536> buf_{};
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t record_ = 0, line_ = 1, byte_ = 0;
};

[[noreturn]] void csv_error(const Position& at, std::string_view what) {
  throw Error(fmt::format("CSV error: record {} (line: {}, byte: {}): {}", at.record, at.line,
                          at.byte, what));
}

// Accepts decimal with an optional plus, or hex after 0x: "+5" gives 5 and "0x1F" gives 31. Empty
// text, a second sign, trailing characters such as "12 " and values beyond 64 bits give nullopt.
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

std::vector<Stats> read_csv(const std::string& path) {
  fs::Fd fd = fs::open_read(path);
  if (!fd) throw_last_os_error();
  CsvParser parser(fd.get());
  std::vector<Stats> out;
  std::vector<std::string> fields;
  Position at;
  if (!parser.next(fields, at)) return out;

  constexpr std::array<std::string_view, 4> kNames = {"folder", "file", "size", "hash"};
  // Maps each known name to its position, -1 while unseen: the header hash,folder,size,file gives
  // {1, 3, 2, 0}. Unknown columns are ignored but still count towards the width.
  std::array<int, 4> column = {-1, -1, -1, -1};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      if (fields[i] != kNames[k]) continue;
      if (column[k] >= 0) csv_error(at, fmt::format("duplicate field `{}`", kNames[k]));
      column[k] = static_cast<int>(i);
    }
  }
  const std::size_t width = fields.size();

  while (parser.next(fields, at)) {
    // Every stored column index is below the header's width, so this check also keeps the lookups
    // below in range.
    if (fields.size() != width) {
      csv_error(at, fmt::format("found record with {} fields, but the previous record has {} fields",
                                fields.size(), width));
    }
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      // Tested per record, so a file holding just a header reads as an empty list even if columns
      // are missing.
      if (column[k] < 0) csv_error(at, fmt::format("missing field `{}`", kNames[k]));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fs::is_valid_utf8(fields[i])) {
        csv_error(at, fmt::format("field {}: invalid utf-8", i));
      }
    }
    Stats r;
    r.folder = std::move(fields[column[0]]);
    r.file = std::move(fields[column[1]]);
    auto size = parse_size(fields[column[2]]);
    if (!size) {
      csv_error(at, fmt::format("field {} (size): invalid number '{}'", column[2], fields[column[2]]));
    }
    r.size = *size;
    r.hash = std::move(fields[column[3]]);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vorbix::io
