#include "util/path.hpp"

namespace vorbix::path {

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

}  // namespace vorbix::path
