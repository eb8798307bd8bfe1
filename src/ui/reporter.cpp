#include "ui/reporter.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include "util/error.hpp"

namespace vorbix::ui {

void Reporter::put(Kind kind, std::string_view text, bool line) {
  if (!line) {
    write(kind, text);
    return;
  }
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
  write(kind, whole);
}

void StdoutReporter::write(Kind kind, std::string_view text) {
  std::FILE* to = kind == Kind::kMarker ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), to);
  if (std::fflush(to) != 0 && to == stdout && lost_errno_ == 0) lost_errno_ = errno;
}

void StdoutReporter::flush() {
  // A line lost on its way (each is flushed at once) counts as much as one
  // still waiting in the buffer.
  const int lost = lost_errno_;
  lost_errno_ = 0;
  if (std::fflush(stdout) != 0) throw_last_os_error();
  if (lost != 0) {
    errno = lost;
    throw_last_os_error();
  }
}

void BufferReporter::write(Kind kind, std::string_view text) {
  pieces_.emplace_back(kind, std::string(text));
}

void BufferReporter::replay(Reporter& to) {
  auto pieces = std::move(pieces_);
  pieces_.clear();
  for (const auto& [kind, text] : pieces) to.write_piece(kind, text);
}

std::string BufferReporter::contents() const {
  std::string all;
  for (const auto& piece : pieces_) all += piece.second;
  return all;
}

void ForwardingReporter::write(Kind kind, std::string_view text) { to_.write_piece(kind, text); }

}  // namespace vorbix::ui
