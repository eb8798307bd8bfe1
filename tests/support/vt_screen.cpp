/*
 * Plays terminal output onto a grid of cells. feed() takes one byte at a time through three
 * states, passing finished characters to put() and the final byte of a control sequence to csi();
 * both work on the same cursor and cells. The column may rest one past the last cell after a full
 * line, so code that uses it as an index or moves it back clamps it first. rows() and last_line()
 * only read the grid.
 */
#include "support/vt_screen.hpp"

#include <algorithm>

namespace vorbix::test {

namespace {

// The numbers of a control sequence ("12;3"), missing ones as `fallback`.
std::vector<int> numbers(const std::string& params, int fallback) {
  std::vector<int> out;
  int value = 0;
  bool given = false;
  for (const char c : params) {
    if (c == ';') {
      out.push_back(given ? value : fallback);
      value = 0;
      given = false;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      given = true;
    }
  }
  // The last number has no ';' behind it, so it is added here. The result is therefore never
  // empty: "" gives one fallback, "5;" gives 5 and the fallback.
  out.push_back(given ? value : fallback);
  return out;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

VtScreen::VtScreen(int rows, int columns)
    : rows_(rows), columns_(columns),
      cells_(static_cast<std::size_t>(rows), std::vector<std::string>(static_cast<std::size_t>(columns))) {}

void VtScreen::feed(std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::kEscape:
        if (c == '[') {
          state_ = State::kCsi;
          params_.clear();
        } else {
          state_ = State::kText;
        }
        continue;
      case State::kCsi:
        if ((c >= '0' && c <= '9') || c == ';' || c == '?') {
          params_.push_back(ch);
        } else {
          csi(ch);
          state_ = State::kText;
        }
        continue;
      case State::kText:
        break;
    }
    // A byte that does not continue the pending character leaves "?" in its place and is then
    // handled below in its own right.
    if (!pending_.empty()) {
      if ((c & 0xC0) == 0x80) {
        pending_.push_back(ch);
        if (pending_.size() == utf8_length(static_cast<unsigned char>(pending_[0]))) {
          put(pending_);
          pending_.clear();
        }
        continue;
      }
      put("?");
      pending_.clear();
    }
    if (c == 0x1b) {
      state_ = State::kEscape;
    } else if (c == '\r') {
      column_ = 0;
    } else if (c == '\n') {
      line_feed();
    } else if (c == '\b') {
      // On 80 columns a full line leaves the column at 80; it counts as 79 here, so the backspace
      // lands on 78.
      column_ = std::max(0, std::min(column_, columns_ - 1) - 1);
    } else if (c >= 0xC0) {
      pending_.assign(1, ch);
    } else if (c >= 0x20 && c != 0x7f) {
      put(std::string(1, ch));
    }
  }
}

void VtScreen::put(const std::string& cell) {
  if (column_ >= columns_) {
    // The line was full: the character goes on at the start of the next.
    column_ = 0;
    line_feed();
  }
  cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)] = cell;
  // May reach columns_: the wrap waits for the next character, so a CR after a full line stays on
  // that row.
  ++column_;
}

void VtScreen::line_feed() {
  if (row_ + 1 < rows_) {
    ++row_;
    return;
  }
  // Dropping the top row and adding a blank one keeps rows_ rows, so row_ stays valid.
  cells_.erase(cells_.begin());
  cells_.emplace_back(static_cast<std::size_t>(columns_));
}

void VtScreen::csi(char final) {
  const std::vector<int> n = numbers(params_, 0);
  // A missing or zero count moves by one; 'K' reads n[0] itself, where 0 has its own meaning.
  const int count = std::max(1, n[0]);
  switch (final) {
    case 'K': {
      // 0 (or none): to the end of the line; 1: to its start; 2: all of it.
      auto& row = cells_[static_cast<std::size_t>(row_)];
      const int from = n[0] == 0 ? std::min(column_, columns_) : 0;
      const int to = n[0] == 1 ? std::min(column_ + 1, columns_) : columns_;
      for (int i = from; i < to; ++i) row[static_cast<std::size_t>(i)].clear();
      break;
    }
    case 'A': row_ = std::max(0, row_ - count); break;
    case 'B': row_ = std::min(rows_ - 1, row_ + count); break;
    case 'C': column_ = std::min(columns_ - 1, column_ + count); break;
    case 'D': column_ = std::max(0, std::min(column_, columns_ - 1) - count); break;
    case 'G': column_ = std::clamp(count - 1, 0, columns_ - 1); break;
    case 'H': {
      // Places count from 1, so missing numbers are read again as 1: "3" gives row_ 2, column_ 0.
      const std::vector<int> at = numbers(params_, 1);
      row_ = std::clamp(at[0] - 1, 0, rows_ - 1);
      column_ = std::clamp((at.size() > 1 ? at[1] : 1) - 1, 0, columns_ - 1);
      break;
    }
    default: break;
  }
}

std::vector<std::string> VtScreen::rows() const {
  std::vector<std::string> out;
  for (const auto& row : cells_) {
    std::size_t end = row.size();
    while (end > 0 && (row[end - 1].empty() || row[end - 1] == " ")) --end;
    std::string text;
    // Blank cells inside the text become spaces, which keeps later characters in their columns.
    for (std::size_t i = 0; i < end; ++i) text += row[i].empty() ? std::string(1, ' ') : row[i];
    out.push_back(std::move(text));
  }
  return out;
}

std::string VtScreen::last_line() const {
  const auto all = rows();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return {};
}

}  // namespace vorbix::test
