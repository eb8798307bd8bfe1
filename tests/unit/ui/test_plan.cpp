// The time left of a whole command, on a fake clock: a plan of steps that
// cost differently per byte and per item, fed as a machine three times
// slower than the costs would feed it; the estimate is the whole command's,
// falls steadily and ends at 0:00.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/testutil.hpp"
#include "ui/plan.hpp"

namespace vorbix::ui {
namespace {

using Clock = Estimator::Clock;
using std::chrono::duration_cast;

constexpr std::uint64_t kMiB = 1u << 20;
// How much slower than the costs say the fake machine goes.
constexpr double kSlower = 3.0;
constexpr double kTick = 0.1;

Clock::duration secs(double s) { return duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

// A run of `plan` as the fake machine makes it: the steps of a lane one
// after the other, `pause` seconds without progress after the first step of
// lane 0 (its file being synced), each lane from the start.
struct Run {
  std::vector<PlanStep> plan;
  double pause = 0;

  double duration_of(std::size_t i) const {
    const PlanStep& s = plan[i];
    return kSlower * 1e-9 *
           (static_cast<double>(s.items) * s.item_cost + static_cast<double>(s.bytes) * s.byte_cost);
  }
  // When step i begins.
  double start_of(std::size_t i) const {
    double t = 0;
    for (std::size_t j = 0; j < i; ++j) {
      if (plan[j].lane != plan[i].lane) continue;
      t += duration_of(j);
      if (plan[j].lane == 0 && j == 0) t += pause;
    }
    return t;
  }
  double end() const {
    double last = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) last = std::max(last, start_of(i) + duration_of(i));
    return last;
  }
  // Feeds the counts at `t` seconds after `t0`.
  void feed(Estimator& e, Clock::time_point t0, double t) const {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const double begun = start_of(i);
      if (t < begun) continue;
      const double share = std::min(1.0, (t - begun) / duration_of(i));
      e.set(i, static_cast<std::uint64_t>(share * static_cast<double>(plan[i].items)),
            static_cast<std::uint64_t>(share * static_cast<double>(plan[i].bytes)), t0 + secs(begun));
    }
  }
};

struct EstimateCase {
  const char* name;
  Run run;
  double error;  // the largest share of the real time left the estimate misses by, from 20 to 80 % of the run
};

class PlanEstimate : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(PlanEstimate, FallsSteadilyToTheEndAndKeepsNearTheRealTimeLeft) {
  const EstimateCase& c = GetParam();
  Estimator estimator(c.run.plan);
  const Clock::time_point t0{};
  const double end = c.run.end();
  ASSERT_GT(end, 5.0);
  std::optional<double> before;
  int readings = 0;
  for (double t = 0; t <= end + 1.0; t += kTick) {
    c.run.feed(estimator, t0, t);
    const std::optional<double> left = estimator.left(t0 + secs(t));
    if (!left) {
      // Only until the pace is known.
      EXPECT_LT(t, 1.0) << c.name;
      continue;
    }
    ++readings;
    if (before) {
      EXPECT_LE(*left, *before + 1e-9) << "at " << t << " s of " << end;
    }
    const double real = std::max(0.0, end - t);
    if (t >= 0.2 * end && t <= 0.8 * end) {
      EXPECT_NEAR(*left, real, c.error * real) << "at " << t << " s of " << end;
    }
    before = left;
  }
  EXPECT_GT(readings, 10);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 0.0);
}

PlanStep step(const char* name, std::uint64_t items, std::uint64_t bytes, double item_cost,
              double byte_cost, unsigned lane = 0) {
  return {.name = name, .items = items, .bytes = bytes, .item_cost = item_cost,
          .byte_cost = byte_cost, .lane = lane};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanEstimate,
    ::testing::Values(
        // Per byte eight times dearer in the second step than in the first.
        EstimateCase{"steps_of_different_cost",
                     {{step("inpakken", 0, 1024 * kMiB, 0, 1.0),
                       step("versleutelen", 0, 512 * kMiB, 0, 8.0),
                       step("controlegetal", 0, 256 * kMiB, 0, 2.0)}},
                     0.01},
        // Small files: their number costs more than their bytes.
        EstimateCase{"items_and_bytes",
                     {{step("inpakken", 200000, 100 * kMiB, 20000, 1.0),
                       step("versleutelen", 0, 1024 * kMiB, 0, 3.0)}},
                     0.01},
        // A second without progress between the steps (a sync).
        EstimateCase{"a_pause_between_steps",
                     {{step("inpakken", 0, 2048 * kMiB, 0, 1.0),
                       step("versleutelen", 0, 1024 * kMiB, 0, 3.0)},
                      1.0},
                     0.15},
        // A lane beside the main one that ends long before it.
        EstimateCase{"a_lane_beside_that_ends_first",
                     {{step("inpakken", 0, 1024 * kMiB, 0, 2.0),
                       step("versleutelen", 0, 1024 * kMiB, 0, 3.0),
                       step("inventaris", 0, 1024 * kMiB, 0, 0.5, 1)}},
                     0.01},
        // A lane beside the main one that takes longer: the end is its end.
        EstimateCase{"a_lane_beside_that_ends_last",
                     {{step("inpakken", 0, 512 * kMiB, 0, 2.0),
                       step("inventaris", 0, 1024 * kMiB, 0, 4.0, 1)}},
                     0.01}),
    test::CaseName());

TEST(PlanEstimate, StepsAreFoundByTheirTasksLabels) {
  const Estimator e({step("lezen", 0, 10, 0, 1), step("vergelijken", 10, 0, 1, 0)});
  struct Label {
    const char* label;
    std::optional<std::size_t> step;
  };
  for (const Label& l : {Label{"lezen", 0}, Label{"lezen oud.csv", 0}, Label{"vergelijken", 1},
                         Label{"lezenx", std::nullopt}, Label{"lez", std::nullopt},
                         Label{"inpakken", std::nullopt}}) {
    EXPECT_EQ(e.step_of(l.label), l.step) << l.label;
  }
}

TEST(PlanEstimate, NothingUntilThePaceIsKnown) {
  Estimator e({step("inpakken", 0, 100, 0, 1)});
  const Clock::time_point t0{};
  EXPECT_FALSE(e.left(t0 + secs(1)));  // no step begun
  e.set(0, 0, 0, t0);
  EXPECT_FALSE(e.left(t0 + secs(1)));  // nothing done yet
  e.set(0, 0, 10, t0);
  EXPECT_FALSE(e.left(t0 + secs(0.2)));  // too soon to tell
  const auto left = e.left(t0 + secs(1));
  ASSERT_TRUE(left);
  EXPECT_NEAR(*left, 9.0, 1e-9);
}

TEST(PlanEstimate, DurationsAreMinutesAndSecondsThenHours) {
  struct Text {
    double seconds;
    const char* text;
  };
  for (const Text& t : {Text{0, "0:00"}, Text{-3, "0:00"}, Text{59.4, "0:59"}, Text{59.6, "1:00"},
                        Text{61, "1:01"}, Text{3599, "59:59"}, Text{3600, "1:00:00"},
                        Text{3725, "1:02:05"}}) {
    EXPECT_EQ(duration_text(t.seconds), t.text) << t.seconds;
  }
}

}  // namespace
}  // namespace vorbix::ui
