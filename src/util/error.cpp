/*
 * Builds the program's errors and turns a caught exception back into text. The throw helpers carry
 * an errno value out as std::system_error, while error_report puts a message and its causes
 * together through message_of and causes_of, which tell the error classes apart by dynamic_cast.
 */
#include "util/error.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>


namespace vorbix {

Error::Error(const std::string& message, std::vector<std::string> causes)
    : std::runtime_error(message), causes_(std::move(causes)) {}

void throw_os_error(int errnum) { throw std::system_error(errnum, std::generic_category()); }

void throw_last_os_error() { throw_os_error(errno); }

// The base is initialised before message_, so Error copies the text while it is still intact, and
// only then is it moved.
WholeTextError::WholeTextError(std::string message, std::vector<std::string> causes)
    : Error(message, std::move(causes)), message_(std::move(message)) {}

std::string message_of(const std::exception& e) {
  if (const auto* whole = dynamic_cast<const WholeTextError*>(&e)) return whole->message();
  return e.what();
}

std::vector<std::string> causes_of(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->causes();
  return {};
}

namespace {

// Appends `text` with its first line after `first` and every further line
// after `rest`.
void append_indented(std::string& out, const std::string& text, const std::string& first,
                     const std::string& rest) {
  out += first;
  for (char c : text) {
    out += c;
    if (c == '\n') out += rest;
  }
  out += '\n';
}

}  // namespace

std::string error_report(const std::exception& e) {
  std::string out = "Error: " + message_of(e) + "\n";
  const auto causes = causes_of(e);
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    append_indented(out, causes.front(), "    ", "    ");
  } else {
    for (std::size_t i = 0; i < causes.size(); ++i) {
      // Cause 0 starts with "    0: ", seven characters, so seven spaces align its further lines.
      append_indented(out, causes[i], fmt::format("{:>5}: ", i), std::string(7, ' '));
    }
  }
  return out;
}

}  // namespace vorbix
