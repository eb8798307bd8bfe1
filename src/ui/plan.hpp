// The time left of a whole command. Once a command knows what its long
// steps will read and write, it declares them as a plan: each step with its
// size and what a byte (and an item) of it costs. The tasks the engines run
// feed the steps whose names they carry as labels, and the estimator turns
// the weighted work done so far into one time left that falls steadily to
// the end, however differently fast the steps are.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::ui {

// The names of the long steps, which are also the labels of the tasks that
// feed them (a task's label may go on after the name and a blank: "lezen
// oud.csv" feeds "lezen").
namespace steps {
inline constexpr std::string_view kCounting = "tellen";          // walking the folder for sizes
inline constexpr std::string_view kZipping = "inpakken";         // writing the archive
inline constexpr std::string_view kSealing = "versleutelen";     // sealing the container
inline constexpr std::string_view kChecksum = "controlegetal";   // an MD5 of a whole file
inline constexpr std::string_view kHashing = "inventaris";       // the MD5 of every file
inline constexpr std::string_view kOpening = "ontsleutelen";     // opening the container
inline constexpr std::string_view kComparing = "vergelijken";    // two inventories side by side
inline constexpr std::string_view kReading = "lezen";            // an inventory read in
inline constexpr std::string_view kChecking = "controleren";     // an archive checked entry by entry
}  // namespace steps

// What a byte and an item of each step cost, in nanoseconds of the wall
// time of the lane they run in. Measured once on the development machine
// (15 cores shared with other builds, warm page cache, outputs on the same
// disk as the source) with release builds: zipping and sealing from
// bench/status-screen's looks at make of the kernel 6.1 tree (78,599 files,
// 1.26 GB; per item from stretches of small files against stretches of
// large ones), and from the times between the step lines of make,
// fingerprint and from-announcement of that tree and of four files of
// 256 MiB (per byte from the large files, per item from what the small
// files took beyond their bytes). Opening took 0.4 to 1.7 ns a byte
// (writing the archive out): 1.0 is taken. Only their ratios matter: the
// estimator scales them by how fast the work goes where it runs.
namespace costs {
inline constexpr double kZippingByte = 1.0;
inline constexpr double kDeflatingByte = 1.0;  // deflating on every core
inline constexpr double kZippingItem = 13000;
inline constexpr double kSealingByte = 1.35;
inline constexpr double kChecksumByte = 1.1;
inline constexpr double kHashingByte = 0.22;
inline constexpr double kHashingItem = 600;
inline constexpr double kOpeningByte = 1.0;
}  // namespace costs

struct PlanStep {
  std::string name;          // the label of the tasks that feed it
  std::uint64_t items = 0;   // what it will handle
  std::uint64_t bytes = 0;
  double item_cost = 0;      // see costs::
  double byte_cost = 0;
  // Steps of one lane run one after the other; lanes run side by side (a
  // walk on threads of its own beside the archive).
  unsigned lane = 0;
};

// The time left of a plan, from the counts of its steps. Each lane's own
// pace (the weighted work it has done over the time since its first step
// began) tells how long the rest of its steps take; the plan ends with its
// slowest lane. What it shows follows that estimate smoothly while counting
// down the seconds that pass, so that it neither jumps nor stands still.
class Estimator {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Estimator(std::vector<PlanStep> steps);

  // The index of the step a task labelled `label` feeds, if any.
  std::optional<std::size_t> step_of(std::string_view label) const;
  const std::vector<PlanStep>& steps() const { return steps_; }

  // The counts of step `step` so far, all its tasks together; `started` is
  // when the first of them began.
  void set(std::size_t step, std::uint64_t items, std::uint64_t bytes, Clock::time_point started);

  // The seconds left at `now`, once the pace is known; to be asked in turn
  // (each call takes the time since the one before off what it shows).
  std::optional<double> left(Clock::time_point now);

  // The estimate alone, without the smoothing.
  std::optional<double> raw_left(Clock::time_point now) const;

 private:
  struct Done {
    std::uint64_t items = 0, bytes = 0;
    std::optional<Clock::time_point> started;
  };
  double cost(std::size_t step, std::uint64_t items, std::uint64_t bytes) const;

  std::vector<PlanStep> steps_;
  std::vector<Done> done_;
  std::optional<double> shown_;
  Clock::time_point shown_at_{};
};

// "m:ss", "h:mm:ss" from an hour on.
std::string duration_text(double seconds);

}  // namespace vorbix::ui
