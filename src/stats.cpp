/*
 * Builds lists of file records (folder, file, size, hash) from one of three sources.
 * read_fingerprint makes the choice: a directory is walked and each regular file in it is hashed,
 * a name with the extension "fp" goes to the line parser, and other paths go to io::read_csv.
 * Walked paths become record text through fs::lossy_utf8, and the line parser insists on valid
 * UTF-8. A system error or invalid text throws and no list comes back, while a skipped entry or a
 * malformed line is reported on standard output and the work goes on.
 */
#include "stats.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "crypto/checksum.hpp"
#include "error.hpp"
#include "fsutil.hpp"
#include "io.hpp"

namespace vorbix::stats {

Stats Stats::create(std::string folder, const std::string& entry_path, std::string path) {
  struct stat st{};
  if (::lstat(entry_path.c_str(), &st) != 0) throw_last_os_error();
  Stats record;
  record.size = static_cast<std::uint64_t>(st.st_size);
  record.hash = crypto::calculate_file_checksum(path);
  if (folder.empty()) {
    record.file = std::move(path);
  } else {
    // The slash belongs to the prefix, so folder "data" turns "data/x.txt" into "x.txt" but leaves
    // "database/x.txt" whole.
    std::string prefix = folder.back() == '/' ? folder : folder + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) {
      record.file = path.substr(prefix.size());
    } else {
      record.file = std::move(path);
    }
  }
  // Moved last, because the prefix above is built from it.
  record.folder = std::move(folder);
  return record;
}

// Backslashes are turned only in a copy of the folder; the record and its file name stay as they
// are.
std::string get_path(const Stats& record) {
  std::string folder = record.folder;
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  return fs::join(folder, record.file);
}

// Counts bytes: 5 taken from "data/src" leaves "src", and the full length leaves an empty folder.
// A longer length throws before the record is touched.
void strip_prefix(Stats& record, std::size_t length) {
  const std::size_t folder_length = record.folder.size();
  if (length > folder_length) {
    throw Error(fmt::format("Prefix length {} is longer than folder length {} of {}", length,
                            folder_length, record.folder));
  }
  record.folder.erase(0, length);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

using FileId = std::pair<dev_t, ino_t>;

// The walk of one folder; `on_path` holds the folders from the top down to
// this one, so that a link back into one of them is seen as a loop.
void walk(const std::string& folder, std::set<FileId>& on_path, std::vector<Stats>& out) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) throw_last_os_error();
  const std::string folder_text = fs::lossy_utf8(folder);
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw_last_os_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = fs::join(folder, name);

    struct stat st{};
    // stat follows links, so a link to a folder is walked and a link to a file is recorded. A
    // dangling link does not resolve and ends in the last branch.
    const bool resolved = ::stat(path.c_str(), &st) == 0;
    if (resolved && S_ISDIR(st.st_mode)) {
      // Device and inode name the folder itself, whatever path led to it.
      const FileId id{st.st_dev, st.st_ino};
      if (on_path.count(id)) {
        std::fputs(fmt::format("   Skipping: {} (symbolic link loop)\n", fs::lossy_utf8(path)).c_str(),
                   stdout);
        continue;
      }
      on_path.insert(id);
      walk(path, on_path, out);
      // Taken off again so that only ancestors count as a loop: a folder reached by two separate
      // links is listed under both.
      on_path.erase(id);
    } else if (resolved && S_ISREG(st.st_mode)) {
      out.push_back(Stats::create(folder_text, path, fs::lossy_utf8(path)));
    } else {
      std::fputs(
          fmt::format("   Skipping: {} (not a file or directory)\n", fs::lossy_utf8(path)).c_str(),
          stdout);
    }
  }
}

}  // namespace

std::vector<Stats> _get_file_list(const std::string& folder) {
  std::vector<Stats> out;
  std::set<FileId> on_path;
  struct stat st{};
  // The top folder goes in first, so a link back to it is caught too. A failure here is passed
  // over, since walk opens the same folder and throws if it cannot.
  if (::stat(folder.c_str(), &st) == 0) on_path.insert({st.st_dev, st.st_ino});
  walk(folder, on_path, out);
  return out;
}

std::vector<Stats> read_fingerprint(const std::string& path) {
  const std::string shown = fs::lossy_utf8(path);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fputs(fmt::format("Reading fingerprint from dir: {}\n", shown).c_str(), stdout);
    return _get_file_list(path);
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view name = fs::file_name(trimmed);
  auto dot = name.rfind('.');
  // With dot > 0, a file named just ".fp" has no extension and is read as CSV; "a.fp" goes to the
  // line parser. The case of the letters counts.
  if (dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "fp") {
    std::fputs(fmt::format("Reading fingerprint from fingerprint file: {}\n", shown).c_str(),
               stdout);
    return _read_fingerprint(path);
  }
  std::fputs(fmt::format("Reading fingerprint from CSV file: {}\n", shown).c_str(), stdout);
  return io::read_csv(path);
}

}  // namespace vorbix::stats

namespace vorbix::stats {

namespace {

// Decodes one UTF-8 sequence at s[i] (valid input); returns the code point.
char32_t decode_at(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte, to which each further byte adds six. For C2 A0, len
  // is 2, the mask 0x1F leaves 2, and (2 << 6) | 0x20 gives 0xA0.
  char32_t cp = c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  return cp;
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The tokens are views into `line`, which must outlive them. A run of spaces gives no empty
// tokens.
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
  // One sign is dropped by hand because from_chars takes no "+". "+12" gives 12, while "++5",
  // "12x" and a number beyond 64 bits give 0.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return 0;
  std::uint64_t value = 0;
  auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  if (res.ec != std::errc() || res.ptr != token.data() + token.size()) return 0;
  return value;
}

// Slots 0 to 19. A folder line fills slot `depth`, so 19 is its highest; a file line reads the
// slots below its depth, so it may have 20.
constexpr std::size_t kFolderTable = 20;

}  // namespace

std::vector<Stats> _read_fingerprint(const std::string& path) {
  fs::Fd fd = fs::open_read(path);
  if (!fd) throw_last_os_error();

  std::vector<std::string> folders(kFolderTable);
  std::vector<Stats> out;
  // In the hash column this value marks a folder line.
  const std::string zero_hash(32, '0');

  auto handle_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '%') return;
    // Checked before the split, because decode_at trusts the lead byte for the length and could
    // run past the end of a broken sequence. Comment lines have already been left out and may hold
    // other bytes.
    if (!fs::is_valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
    const auto tokens = split_whitespace(line);
    const std::uint64_t depth = tokens.size() >= 6 ? parse_count(tokens[0]) : 0;
    const bool folder_line = tokens.size() >= 6 && tokens[1] == zero_hash;
    // Too few tokens, or a depth outside the folder table.
    if (tokens.size() < 6 || (folder_line && depth >= kFolderTable) ||
        (!folder_line && depth > kFolderTable)) {
      std::fputs(fmt::format("Malformed line: {}\n", line).c_str(), stdout);
      return;
    }
    // The name is the sixth token and all that follow, joined by single spaces.
    std::string name(tokens[5]);
    for (std::size_t t = 6; t < tokens.size(); ++t) {
      name += ' ';
      name.append(tokens[t]);
    }
    if (folder_line) {
      std::string cleaned;
      for (char c : name) {
        if (c != '\\') cleaned += c;
      }
      // Only this slot changes; deeper ones keep their old names until folder lines of their own
      // replace them.
      folders[depth] = std::move(cleaned);
      return;
    }
    Stats r;
    // The folder lines read so far give the path: at depth 2, with "src" and "lib" in slots 0 and
    // 1, it is "src/lib". Depth 0 leaves it empty.
    for (std::uint64_t d = 0; d < depth; ++d) {
      if (d) r.folder += '/';
      r.folder += folders[d];
    }
    r.file = std::move(name);
    r.size = parse_count(tokens[4]);
    r.hash = std::string(tokens[1]);
    out.push_back(std::move(r));
  };

  std::string pending;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::size_t n = fs::read_some(fd.get(), buf);
    if (n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), n);
    for (;;) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // The start of a line cut off by the buffer's end waits here for the next read.
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        // A line that lies whole in the buffer is handled without a copy.
        handle_line(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        handle_line(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its newline.
  if (!pending.empty()) handle_line(pending);
  return out;
}

}  // namespace vorbix::stats
