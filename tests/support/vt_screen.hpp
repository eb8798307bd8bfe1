// A terminal screen as a person sees it: the bytes a program writes to its
// terminal, played onto rows and columns. It knows what vorbix writes there
// (text in UTF-8, CR, LF, BS, erase to the end of the line, the cursor moved
// up, down, sideways and to a column or a place) and scrolls at the bottom;
// anything else in an escape sequence is passed over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorbix::test {

class VtScreen {
 public:
  VtScreen(int rows, int columns);

  // Plays `bytes` onto the screen; a sequence cut between two calls goes on
  // in the next.
  void feed(std::string_view bytes);

  // Each row's text, blanks at its end left out.
  std::vector<std::string> rows() const;
  // The lowest row that is not blank ("" on a blank screen).
  std::string last_line() const;
  int cursor_row() const { return row_; }

 private:
  void put(const std::string& cell);
  void line_feed();
  void csi(char final);

  int rows_, columns_;
  std::vector<std::vector<std::string>> cells_;  // one UTF-8 character each, empty for blank
  int row_ = 0, column_ = 0;
  enum class State { kText, kEscape, kCsi } state_ = State::kText;
  std::string params_;
  std::string pending_;  // a UTF-8 character not yet whole
};

}  // namespace vorbix::test
