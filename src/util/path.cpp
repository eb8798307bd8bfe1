#include "util/path.hpp"

#include <fmt/format.h>

#include "util/fs.hpp"

namespace vorbix::util {

std::optional<Component> Reader::next() noexcept {
  if (pos_ == 0 && !path_.empty()) {
    if (is_separator(path_[0])) {
      pos_ = 1;
      return Component{"/", 0, 1, Kind::Root};
    }
  }
  while (pos_ < path_.size()) {
    const std::size_t begin = pos_;
    while (pos_ < path_.size() && !is_separator(path_[pos_])) ++pos_;
    const std::size_t end = pos_;
    if (pos_ < path_.size()) ++pos_;
    const std::string_view text = path_.substr(begin, end - begin);
    if (text.empty()) continue;
    if (text == ".") {
      // Only a "." that starts the path says anything (that it is relative
      // to the current folder); elsewhere it names nothing.
      if (begin != 0) continue;
      return Component{text, begin, end, Kind::Current};
    }
    return Component{text, begin, end, text == ".." ? Kind::Parent : Kind::Name};
  }
  return std::nullopt;
}

std::vector<Component> components(std::string_view path, Separators separators) {
  std::vector<Component> out;
  Reader reader(path, separators);
  while (auto c = reader.next()) out.push_back(*c);
  return out;
}

std::optional<Component> last_component(std::string_view path) noexcept {
  std::optional<Component> last;
  Reader reader(path);
  while (auto c = reader.next()) last = c;
  return last;
}

std::string shown(std::string_view path) {
  if (path.size() <= kShownWhole) return lossy_utf8(path);
  // A start and an end of 160 bytes or a little less: a cut never splits a
  // character.
  constexpr std::size_t kEnds = 160;
  std::size_t head = kEnds;
  while (head > 0 && (static_cast<unsigned char>(path[head]) & 0xC0) == 0x80) --head;
  std::size_t tail = path.size() - kEnds;
  while (tail < path.size() && (static_cast<unsigned char>(path[tail]) & 0xC0) == 0x80) ++tail;
  return fmt::format("{}[… {} bytes …]{}", lossy_utf8(path.substr(0, head)),
                     tail - head, lossy_utf8(path.substr(tail)));
}

std::string non_utf8_message(std::string_view path) {
  std::string out = "\"";
  while (!path.empty()) {
    // The longest valid UTF-8 prefix is copied with escapes for quotes,
    // backslashes and control characters; each byte that is not part of
    // valid UTF-8 becomes \xHH.
    std::size_t valid = 0;
    while (valid < path.size()) {
      std::size_t len = 1;
      const auto c = static_cast<unsigned char>(path[valid]);
      if (c >= 0x80) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (valid + len > path.size() || !is_valid_utf8(path.substr(valid, len))) break;
      valid += len;
    }
    for (char ch : path.substr(0, valid)) {
      const auto c = static_cast<unsigned char>(ch);
      switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
          else out += ch;
      }
    }
    path.remove_prefix(valid);
    if (!path.empty()) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(path.front()));
      path.remove_prefix(1);
    }
  }
  out += "\" Is a Non UTF-8 Path";
  return out;
}

}  // namespace vorbix::util
