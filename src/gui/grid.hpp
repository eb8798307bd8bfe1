// A small grid layout for FLTK 1.3, on the model of FLTK 1.4's Fl_Grid: a
// group split into rows and columns, with outer margins, gaps between rows
// and between columns, minimum column widths and row heights, and weights
// that share the remaining space. Every widget placed in the grid fills its
// one cell. The interface follows Fl_Grid's, so that moving to it later only
// means renaming.
#pragma once

#include <vector>

#include <FL/Fl_Group.H>

namespace vorbix::gui {

// One row or column of a grid.
struct Track {
  int minimum = 0;   // never smaller than this
  int weight = 50;   // share of the space left over after all minimums
};

// The sizes of `tracks` laid out in `space` pixels with `gap` pixels between
// neighbours: every track gets its minimum, the rest is shared by weight and
// the pixels lost to rounding go to the last track with a weight. When the
// minimums do not fit, the tracks keep them and overflow.
std::vector<int> track_sizes(int space, const std::vector<Track>& tracks, int gap);

class Grid : public Fl_Group {
 public:
  struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box&) const = default;
  };

  Grid(int x, int y, int w, int h, const char* label = nullptr);

  // Sets the number of rows and columns; earlier cells and sizes are dropped.
  // A negative margin or gap leaves that setting as it is.
  void layout(int rows, int cols, int margin = -1, int gap = -1);
  // Margins in pixels; a negative value leaves that side as it is.
  void margin(int left, int top = -1, int right = -1, int bottom = -1);
  // Gaps between rows and between columns; a negative value leaves it as it is.
  void gap(int row_gap, int col_gap = -1);
  // Minimum width of a column and minimum height of a row. Throws Error for a
  // column or row that does not exist.
  void col_width(int col, int width);
  void row_height(int row, int height);
  void col_weight(int col, int weight);
  void row_weight(int row, int weight);

  // Places `w` in the cell (row, col), filling it; the widget becomes a child
  // of the grid if it is not one yet. Throws Error when the cell does not
  // exist or the widget is null.
  void widget(Fl_Widget* w, int row, int col);

  int rows() const { return static_cast<int>(rows_.size()); }
  int cols() const { return static_cast<int>(cols_.size()); }

  // Where the cell (row, col) lies for the grid's current position and size.
  Box cell_box(int row, int col) const;

  // Positions every placed widget in its cell now.
  void layout();

  void resize(int x, int y, int w, int h) override;

 protected:
  void draw() override;

 private:
  struct Placement {
    Fl_Widget* widget;
    int row, col;
  };

  void check_row(int row) const;
  void check_col(int col) const;

  std::vector<Track> rows_, cols_;
  std::vector<Placement> cells_;
  int margin_left_ = 0, margin_top_ = 0, margin_right_ = 0, margin_bottom_ = 0;
  int row_gap_ = 0, col_gap_ = 0;
  bool need_layout_ = true;
};

}  // namespace vorbix::gui
