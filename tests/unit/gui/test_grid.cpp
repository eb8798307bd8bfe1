// The grid layout: how space is shared between rows and columns, and where
// the tabs' widgets end up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>

#include "gui/components.hpp"
#include "gui/grid.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::gui {
namespace {

using Box = Grid::Box;

// The space includes the gaps but not the margins. A track is written as its minimum and its
// weight, and expected holds one size per track.
struct SizesCase {
  const char* name;
  int space;
  std::vector<Track> tracks;
  int gap;
  std::vector<int> expected;
};

class TrackSizes : public testing::TestWithParam<SizesCase> {};

// Gaps and minimums go off first and the weights divide what is left. For tab_columns: 670 - 10 -
// 350 = 310, half of it is 155, so 50 and 300 become 205 and 455.
TEST_P(TrackSizes, SharesTheRestByWeight) {
  const auto& c = GetParam();
  EXPECT_EQ(track_sizes(c.space, c.tracks, c.gap), c.expected);
}

// Tracks without a given weight share equally, and what rounding leaves goes to the last: 185
// spare pixels in field_row become 92 and 93. Minimums are never cut, so in
// too_small_keeps_minimums the tracks add up to 270 in a space of 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackSizes,
    testing::Values(
        // A tab of 700 pixels: margins 15 + 15, a gap of 10, minimums 50 and 300.
        SizesCase{"tab_columns", 670, {{50}, {300}}, 10, {205, 455}},
        // Its 165 pixels of height in five rows with gaps of 10.
        SizesCase{"tab_rows", 165, {{}, {}, {}, {}, {}}, 10, {25, 25, 25, 25, 25}},
        // A field and its button in a 455 pixel cell; the odd pixel goes last.
        SizesCase{"field_row", 455, {{200}, {70}}, 0, {292, 163}},
        SizesCase{"rounding_to_last", 100, {{}, {}, {}}, 0, {33, 33, 34}},
        SizesCase{"too_small_keeps_minimums", 100, {{200}, {70}}, 0, {200, 70}},
        SizesCase{"gaps_eat_the_rest", 290, {{100}, {100}}, 90, {100, 100}},
        SizesCase{"weight_zero_stays_minimal", 200, {{50, 0}, {50, 50}}, 0, {50, 150}},
        SizesCase{"weights_share_unevenly", 400, {{0, 25}, {0, 75}}, 0, {100, 300}},
        SizesCase{"no_weights_no_growth", 400, {{10, 0}, {20, 0}}, 0, {10, 20}},
        SizesCase{"no_tracks", 400, {}, 10, {}}),
    test::CaseName());

// A parent the size of a tab page, as the window places it.
class GridLayout : public testing::Test {
 protected:
  // The new page is the current group, so the widgets a test makes become its children and are
  // deleted with it.
  void SetUp() override { page_ = std::make_unique<Fl_Group>(0, 30, 700, 195); }
  void TearDown() override {
    // Has to come before the reset, while the page still exists.
    page_->end();
    page_.reset();
    Fl_Group::current(nullptr);
  }

  // Starts without a size, so whatever size a test finds was given by the layout.
  static Fl_Box* box() { return new Fl_Box(0, 0, 0, 0); }

  static Box where(const Fl_Widget* w) { return {w->x(), w->y(), w->w(), w->h()}; }

  std::unique_ptr<Fl_Group> page_;
};

// Positions count from the window, not from the grid. With a margin of 15 and a gap of 10 the
// second column starts at 15 + 205 + 10 = 230, and row 2 at 30 + 15 + 2 * (25 + 10) = 115.
TEST_F(GridLayout, TabCellsFillTheirCells) {
  Grid* tab = components::create_tab("Tab\t\t");
  Fl_Box* first = box();
  Fl_Box* label_column = box();
  Fl_Box* last = box();
  tab->widget(first, 0, 1);
  tab->widget(label_column, 2, 0);
  tab->widget(last, 4, 1);
  tab->end();
  tab->layout();

  EXPECT_EQ(where(tab), (Box{0, 30, 700, 195}));
  EXPECT_STREQ(tab->label(), "Tab\t\t");
  EXPECT_EQ(where(first), (Box{230, 45, 455, 25}));
  EXPECT_EQ(where(label_column), (Box{15, 115, 205, 25}));
  EXPECT_EQ(where(last), (Box{230, 185, 455, 25}));
}

TEST_F(GridLayout, FieldRowInsideATab) {
  Grid* tab = components::create_tab("Tab");
  Grid* row = components::create_row();
  Fl_Box* field = box();
  Fl_Box* button = box();
  row->widget(field, 0, 0);
  row->widget(button, 0, 1);
  // Makes the tab the current group again; without it, widgets made later would end up in the row.
  row->end();
  tab->widget(row, 2, 1);
  tab->end();
  // Only the tab is laid out by hand: giving the row its cell must make the row place its own
  // children. The button starts at 230 + 292 = 522, as the row has no margin or gap.
  tab->layout();

  EXPECT_EQ(where(row), (Box{230, 115, 455, 25}));
  EXPECT_EQ(where(field), (Box{230, 115, 292, 25}));
  EXPECT_EQ(where(button), (Box{522, 115, 163, 25}));
}

TEST_F(GridLayout, ResizingLaysOutAgain) {
  Grid* grid = new Grid(0, 30, 700, 195);
  // One row, two columns, a margin of 10 and a gap of 20. The first column has weight 0 and stays
  // 100 wide, so the second gets 700 - 20 - 20 - 100 = 560.
  grid->layout(1, 2, 10, 20);
  grid->col_width(0, 100);
  grid->col_weight(0, 0);
  Fl_Box* fixed = box();
  Fl_Box* growing = box();
  grid->widget(fixed, 0, 0);
  grid->widget(growing, 0, 1);
  grid->end();

  // The size is the one the grid already has, and the children must be placed all the same.
  grid->resize(0, 30, 700, 195);
  EXPECT_EQ(where(fixed), (Box{10, 40, 100, 175}));
  EXPECT_EQ(where(growing), (Box{130, 40, 560, 175}));

  grid->resize(50, 0, 400, 100);
  EXPECT_EQ(where(fixed), (Box{60, 10, 100, 80}));
  EXPECT_EQ(where(growing), (Box{180, 10, 260, 80}));
}

TEST_F(GridLayout, MarginsPerSideAndPlacingAgainMoves) {
  Grid* grid = new Grid(0, 0, 200, 100);
  grid->layout(2, 2);
  // The order is left, top, right, bottom; the gap below is first the one between rows, then the
  // one between columns.
  grid->margin(1, 2, 3, 4);
  grid->gap(6, 8);
  Fl_Box* w = box();
  grid->widget(w, 0, 0);
  grid->widget(w, 1, 1);  // one widget, one cell
  grid->end();
  grid->layout();
  // Width 200 - 1 - 3 - 8 = 188 in two columns, height 100 - 2 - 4 - 6 = 88 in two rows.
  EXPECT_EQ(where(w), (Box{1 + 94 + 8, 2 + 44 + 6, 94, 44}));
  // Cell 0, 0 has lost its widget and still has a box: the box follows from the tracks alone.
  EXPECT_EQ(grid->cell_box(0, 0), (Box{1, 2, 94, 44}));
}

TEST_F(GridLayout, CellsOutsideTheGridAreErrors) {
  Grid* grid = components::create_tab("Tab");
  Fl_Box* w = box();
  grid->end();
  struct Case {
    int row, col;
  };
  // The tab has five rows and two columns, so 5 and 2 are the first indexes past the end.
  for (const Case& c : {Case{5, 1}, Case{0, 2}, Case{-1, 0}, Case{0, -1}}) {
    SCOPED_TRACE(testing::Message() << c.row << "," << c.col);
    EXPECT_THROW(grid->widget(w, c.row, c.col), Error);
    EXPECT_THROW(grid->cell_box(c.row, c.col), Error);
  }
  EXPECT_THROW(grid->col_width(2, 10), Error);
  EXPECT_THROW(grid->row_height(5, 10), Error);
  EXPECT_THROW(grid->widget(nullptr, 0, 0), Error);
  // EXPECT_THROW does not give access to the message, so this call is caught by hand.
  try {
    grid->widget(w, 7, 1);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Rij 7 bestaat niet in een raster van 5 rijen");
  }
}

TEST_F(GridLayout, AWidgetFromElsewhereBecomesAChild) {
  Grid* grid = new Grid(0, 0, 100, 100);
  grid->layout(1, 1);
  // Ended before the box is made, so that the box becomes a child of the page and not of the grid.
  grid->end();
  Fl_Box* outside = box();  // a child of the page
  ASSERT_EQ(outside->parent(), page_.get());
  grid->widget(outside, 0, 0);
  EXPECT_EQ(outside->parent(), grid);
  // A widget that left the grid keeps no cell: laying out leaves it alone.
  page_->add(outside);
  // A box the grid would not choose: a cell still remembered would stretch the widget to the full
  // 100 x 100.
  outside->resize(1, 2, 3, 4);
  grid->layout();
  EXPECT_EQ(where(outside), (Box{1, 2, 3, 4}));
}

}  // namespace
}  // namespace vorbix::gui
