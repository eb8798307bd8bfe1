// An error whose message is a text from outside the program (the deposit
// service's ERROR text). Such a text may hold a NUL, where what() ends; this
// error keeps the whole text, and error_report shows all of it.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vorbix {

class WholeTextError : public Error {
 public:
  explicit WholeTextError(std::string message, std::vector<std::string> causes = {});

  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The message of an error: whole for a WholeTextError, what() otherwise.
std::string message_of(const std::exception& e);

}  // namespace vorbix
