// The error model: every operation returns its result or throws one error.
//
// vorbix::Error is the program's own failure: a message and, optionally, the
// causes behind it, outermost first. Failures of the operating system are
// std::system_error whose message is the system's own description.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorbix {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::vector<std::string> causes = {});

  const std::vector<std::string>& causes() const noexcept { return causes_; }

 private:
  std::vector<std::string> causes_;
};

// An error whose message is a text from outside the program (the deposit
// service's ERROR text). Such a text may hold a NUL, where what() ends; this
// error keeps the whole text, and error_report shows all of it.
class WholeTextError : public Error {
 public:
  explicit WholeTextError(std::string message, std::vector<std::string> causes = {});

  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The message of an error: whole for a WholeTextError, what() otherwise.
std::string message_of(const std::exception& e);

// The system's error for `errnum`, with the system's description as its message.
[[noreturn]] void throw_os_error(int errnum);
// The same for the current errno.
[[noreturn]] void throw_last_os_error();

// The causes of an error, outermost first (empty for errors other than Error).
std::vector<std::string> causes_of(const std::exception& e);

// The report the program prints on standard error for a failed run:
// "Error: {message}", then, when there are causes, an empty line, "Caused by:"
// and the causes; ends with a newline.
std::string error_report(const std::exception& e);

}  // namespace vorbix
