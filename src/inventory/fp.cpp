/*
 * Reads a text fingerprint file into a list of file records. Bytes are cut into lines, each line
 * is split at white space, and its second token decides whether it names a folder or a file.
 * Folder lines only fill a table indexed by depth; a file line builds its folder path from that
 * table, so lines have to be handled in file order. Malformed lines are reported and skipped,
 * while an overlong line or invalid UTF-8 ends the read with an error.
 */
#include "inventory/fp.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/fs.hpp"

namespace vorbix::inventory {

namespace {

// Decodes one UTF-8 sequence at s[i] (valid input); returns the code point.
char32_t decode_at(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits: E2 82 AC has len 3, mask 0x0F, and gives 0x20AC.
  // Nothing here checks bounds, so the caller must validate the UTF-8 first.
  char32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  return cp;
}

bool is_unicode_space(char32_t cp) { return vorbix::util::is_white_space(cp); }

// The tokens are views into `line` and must not outlive it. `start` is npos while outside a token,
// so runs of white space yield no empty tokens.
std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t at = i;
    char32_t cp = decode_at(line, i);
    if (is_unicode_space(cp)) {
      if (start != std::string_view::npos) tokens.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(line.substr(start));
  return tokens;
}

// An unsigned decimal with an optional leading "+"; anything else counts as 0.
std::uint64_t parse_count(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return 0;
  std::uint64_t value = 0;
  auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  // Trailing characters and overflow also give 0: "+12" is 12, "12x" is 0.
  if (res.ec != std::errc() || res.ptr != token.data() + token.size()) return 0;
  return value;
}

constexpr std::size_t kFolderTable = 20;

// Hands each line of the file open as `fd` to `each`, without its "\n". A
// line longer than any real entry ends the read instead of growing without
// bound: no path is that long.
template <class Each>
void for_each_line(int fd, const Each& each) {
  // Holds the start of a line that continues in the next chunk.
  std::string pending;
  std::uint64_t line_number = 1;
  auto too_long = [&] {
    throw Error(fmt::format("Line {} is longer than {} bytes", line_number, kMaxLineLength));
  };
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::size_t n = util::read_some(fd, buf);
    if (n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), n);
    for (;;) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // The one byte over the limit leaves room for a "\r" before the "\n".
        if (pending.size() + chunk.size() > kMaxLineLength + 1) too_long();
        pending.append(chunk);
        break;
      }
      if (pending.size() + nl > kMaxLineLength + 1) too_long();
      if (pending.empty()) {
        each(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        each(pending);
        pending.clear();
      }
      ++line_number;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without "\n" still counts.
  if (!pending.empty()) each(pending);
}

}  // namespace

std::vector<Stats> _read_fingerprint(const std::string& path, ui::Reporter& reporter) {
  util::Fd fd = util::open_read(path);
  if (!fd) throw_last_os_error();

  std::vector<std::string> folders(kFolderTable);
  std::vector<Stats> out;
  const std::string zero_hash(32, '0');

  auto handle_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    // A comment is a line too: one that is not UTF-8 ends the read.
    if (!util::is_valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
    if (line.front() == '%') return;
    const auto tokens = split_whitespace(line);
    const std::uint64_t depth = tokens.size() >= 6 ? parse_count(tokens[0]) : 0;
    // Tokens from the sixth on form the name, hence the minimum of six.
    const bool folder_line = tokens.size() >= 6 && tokens[1] == zero_hash;
    // Too few tokens, or a depth outside the folder table.
    if (tokens.size() < 6 || (folder_line && depth >= kFolderTable) ||
        (!folder_line && depth > kFolderTable)) {
      reporter.skip(fmt::format("Malformed line: {}", line));
      return;
    }
    std::string name(tokens[5]);
    // White space inside a name comes out as one space per run.
    for (std::size_t t = 6; t < tokens.size(); ++t) {
      name += ' ';
      name.append(tokens[t]);
    }
    if (folder_line) {
      std::string cleaned;
      for (char c : name) {
        if (c != '\\') cleaned += c;
      }
      folders[depth] = std::move(cleaned);
      return;
    }
    Stats r;
    // A file at depth 2 gets folders[0]/folders[1]. It uses only entries below its depth, so depth
    // 20 is still valid for a file but not for a folder.
    for (std::uint64_t d = 0; d < depth; ++d) {
      if (d) r.folder += '/';
      r.folder += folders[d];
    }
    r.file = std::move(name);
    r.size = parse_count(tokens[4]);
    r.hash = std::string(tokens[1]);
    out.push_back(std::move(r));
  };

  for_each_line(fd.get(), handle_line);
  return out;
}

}  // namespace vorbix::inventory
