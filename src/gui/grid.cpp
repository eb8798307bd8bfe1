/*
 * Arranges child widgets in rows and columns whose sizes come from a minimum and a weight. The
 * setters only store values and set need_layout_; positions are worked out at the next draw, or at
 * once on a resize. For each placed widget layout() asks cell_box for a rectangle, which runs
 * track_sizes once per axis. layout(rows, cols) has to come before the other settings, since it
 * resets the tracks and drops the placements.
 */
#include "gui/grid.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "util/error.hpp"

namespace vorbix::gui {

std::vector<int> track_sizes(int space, const std::vector<Track>& tracks, int gap) {
  std::vector<int> sizes;
  sizes.reserve(tracks.size());
  long used = 0;
  long total_weight = 0;
  for (const Track& t : tracks) {
    sizes.push_back(std::max(t.minimum, 0));
    used += sizes.back();
    total_weight += std::max(t.weight, 0);
  }
  // The test for no tracks matters: size() - 1 is unsigned and would wrap around.
  if (!tracks.empty()) used += static_cast<long>(gap) * static_cast<long>(tracks.size() - 1);
  const long rest = space - used;
  // When the minimums already fill the space, tracks keep them and may run past the edge. A zero
  // total weight must also stop here, before the division below.
  if (rest <= 0 || total_weight == 0) return sizes;

  long given = 0;
  std::size_t last_weighted = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const long weight = std::max(tracks[i].weight, 0);
    // Skipped so that `last_weighted` cannot name a track that should not grow.
    if (weight == 0) continue;
    const long share = rest * weight / total_weight;
    sizes[i] += static_cast<int>(share);
    given += share;
    last_weighted = i;
  }
  // Shares are rounded down, and the last weighted track takes the remainder. Space 100, no gap
  // and three tracks of minimum 10 and weight 1 leave 70: each gets 23, and the last one 1 more,
  // giving 33, 33 and 34.
  sizes[last_weighted] += static_cast<int>(rest - given);
  return sizes;
}

Grid::Grid(int x, int y, int w, int h, const char* label) : Fl_Group(x, y, w, h, label) {}

void Grid::layout(int rows, int cols, int margin, int gap) {
  rows_.assign(static_cast<std::size_t>(std::max(rows, 0)), Track{});
  cols_.assign(static_cast<std::size_t>(std::max(cols, 0)), Track{});
  // The widgets remain children of the group, but layout() no longer moves them until they are
  // placed again.
  cells_.clear();
  if (margin >= 0) this->margin(margin, margin, margin, margin);
  if (gap >= 0) this->gap(gap, gap);
  need_layout_ = true;
}

void Grid::margin(int left, int top, int right, int bottom) {
  if (left >= 0) margin_left_ = left;
  if (top >= 0) margin_top_ = top;
  if (right >= 0) margin_right_ = right;
  if (bottom >= 0) margin_bottom_ = bottom;
  need_layout_ = true;
}

void Grid::gap(int row_gap, int col_gap) {
  if (row_gap >= 0) row_gap_ = row_gap;
  if (col_gap >= 0) col_gap_ = col_gap;
  need_layout_ = true;
}

void Grid::check_row(int row) const {
  if (row < 0 || row >= rows()) {
    throw Error(fmt::format("Rij {} bestaat niet in een raster van {} rijen", row, rows()));
  }
}

void Grid::check_col(int col) const {
  if (col < 0 || col >= cols()) {
    throw Error(fmt::format("Kolom {} bestaat niet in een raster van {} kolommen", col, cols()));
  }
}

void Grid::col_width(int col, int width) {
  check_col(col);
  cols_[static_cast<std::size_t>(col)].minimum = width;
  need_layout_ = true;
}

void Grid::row_height(int row, int height) {
  check_row(row);
  rows_[static_cast<std::size_t>(row)].minimum = height;
  need_layout_ = true;
}

void Grid::col_weight(int col, int weight) {
  check_col(col);
  cols_[static_cast<std::size_t>(col)].weight = weight;
  need_layout_ = true;
}

void Grid::row_weight(int row, int weight) {
  check_row(row);
  rows_[static_cast<std::size_t>(row)].weight = weight;
  need_layout_ = true;
}

void Grid::widget(Fl_Widget* w, int row, int col) {
  if (!w) throw Error("Geen widget om in het raster te plaatsen");
  check_row(row);
  check_col(col);
  // A widget created while this grid was current is already a child; adding it again would move it
  // to the end of the child order.
  if (w->parent() != this) add(w);
  // A widget has one cell; placing it again moves it.
  std::erase_if(cells_, [w](const Placement& p) { return p.widget == w; });
  cells_.push_back({w, row, col});
  need_layout_ = true;
}

Grid::Box Grid::cell_box(int row, int col) const {
  check_row(row);
  check_col(col);
  const auto widths = track_sizes(w() - margin_left_ - margin_right_, cols_, col_gap_);
  const auto heights = track_sizes(h() - margin_top_ - margin_bottom_, rows_, row_gap_);
  Box box;
  box.x = x() + margin_left_;
  // Each earlier column adds its width and one gap: with left margin 15, gap 10 and a first column
  // of 50, column 1 starts at x() + 75.
  for (int c = 0; c < col; ++c) box.x += widths[static_cast<std::size_t>(c)] + col_gap_;
  box.y = y() + margin_top_;
  for (int r = 0; r < row; ++r) box.y += heights[static_cast<std::size_t>(r)] + row_gap_;
  box.w = widths[static_cast<std::size_t>(col)];
  box.h = heights[static_cast<std::size_t>(row)];
  return box;
}

void Grid::layout() {
  need_layout_ = false;
  // Widgets that left the group (removed or deleted elsewhere) lose their cell.
  std::erase_if(cells_, [this](const Placement& p) { return find(p.widget) == children(); });
  // Has to follow the removal above, because resizing a deleted widget would touch freed memory.
  for (const Placement& p : cells_) {
    const Box b = cell_box(p.row, p.col);
    // A child that is itself a Grid lays out its own cells in this call, so nested grids are
    // placed in the same pass.
    p.widget->resize(b.x, b.y, b.w, b.h);
  }
}

void Grid::resize(int x, int y, int w, int h) {
  // The cells decide where the children go, not their old proportions.
  Fl_Widget::resize(x, y, w, h);
  layout();
  redraw();
}

void Grid::draw() {
  // Settings may have changed since the last resize, and children must be in place before Fl_Group
  // paints them.
  if (need_layout_) layout();
  Fl_Group::draw();
}

}  // namespace vorbix::gui
