// The components of a path text, read the one way every module needs them.
//
// A leading "/" is the root; a "." that starts a relative path is a component
// of its own; ".." and names are components; empty segments (repeated and
// trailing separators) and every other "." are skipped. Names are bytes: no
// encoding is assumed, and a name of any length is one component.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::util {

enum class Kind { Root, Current, Parent, Name };

struct Component {
  std::string_view text;  // "/" for the root
  std::size_t begin;      // offset of the component in the path
  std::size_t end;        // offset just after it
  Kind kind;
};

// Which bytes separate components. Stored folder texts written on another
// system may use "\" as well.
enum class Separators { Slash, SlashAndBackslash };

// Reads the components one at a time, front to back.
class Reader {
 public:
  explicit Reader(std::string_view path, Separators separators = Separators::Slash) noexcept
      : path_(path), backslash_(separators == Separators::SlashAndBackslash) {}

  std::optional<Component> next() noexcept;

 private:
  bool is_separator(char c) const noexcept { return c == '/' || (backslash_ && c == '\\'); }

  std::string_view path_;
  bool backslash_;
  std::size_t pos_ = 0;
};

// All components of `path`, in order.
std::vector<Component> components(std::string_view path,
                                  Separators separators = Separators::Slash);

// The last component of `path`, if it has any.
std::optional<Component> last_component(std::string_view path) noexcept;

// A path as a message shows it: its lossy text, and for a path too long to
// read (past kShownWhole bytes) its start and its end around the number of
// bytes left out: "proj/d/d/[… 4812 bytes …]/d/d/a.txt".
std::string shown(std::string_view path);
inline constexpr std::size_t kShownWhole = 400;

// The error text for a path that is not valid UTF-8: the path in double
// quotes, each invalid byte as \xHH, then " Is a Non UTF-8 Path".
std::string non_utf8_message(std::string_view path);

}  // namespace vorbix::util
