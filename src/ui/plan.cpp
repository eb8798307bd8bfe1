#include "ui/plan.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace vorbix::ui {

namespace {

// A pace over less time than this says little.
constexpr double kFirstPace = 0.5;
// How quickly what is shown follows the estimate: about two thirds of a
// difference is made good in this many seconds.
constexpr double kFollow = 3.0;

double seconds(Estimator::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Estimator::Estimator(std::vector<PlanStep> steps)
    : steps_(std::move(steps)), done_(steps_.size()) {}

std::optional<std::size_t> Estimator::step_of(std::string_view label) const {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const std::string& name = steps_[i].name;
    if (label == name || (label.size() > name.size() && label.starts_with(name) &&
                          label[name.size()] == ' ')) {
      return i;
    }
  }
  return std::nullopt;
}

void Estimator::set(std::size_t step, std::uint64_t items, std::uint64_t bytes,
                    Clock::time_point started) {
  Done& d = done_.at(step);
  d.items = items;
  d.bytes = bytes;
  if (!d.started || started < *d.started) d.started = started;
}

double Estimator::cost(std::size_t step, std::uint64_t items, std::uint64_t bytes) const {
  const PlanStep& s = steps_[step];
  return static_cast<double>(std::min(items, s.items)) * s.item_cost +
         static_cast<double>(std::min(bytes, s.bytes)) * s.byte_cost;
}

std::optional<double> Estimator::raw_left(Clock::time_point now) const {
  struct Lane {
    double total = 0, done = 0;
    std::optional<Clock::time_point> started;
  };
  std::vector<Lane> lanes;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const unsigned l = steps_[i].lane;
    if (lanes.size() <= l) lanes.resize(l + 1);
    Lane& lane = lanes[l];
    lane.total += cost(i, steps_[i].items, steps_[i].bytes);
    lane.done += cost(i, done_[i].items, done_[i].bytes);
    if (done_[i].started && (!lane.started || *done_[i].started < *lane.started)) {
      lane.started = done_[i].started;
    }
  }
  // Each lane's seconds per unit of cost, where it has gone long enough to
  // tell; a lane that has not (or not yet begun) goes at the slowest pace
  // seen, which is what a lane waiting for its turn on a busy machine gets.
  std::vector<std::optional<double>> pace(lanes.size());
  std::optional<double> slowest;
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    const Lane& lane = lanes[l];
    if (!lane.started || lane.done <= 0) continue;
    const double elapsed = seconds(now - *lane.started);
    if (elapsed < kFirstPace) continue;
    pace[l] = elapsed / lane.done;
    slowest = std::max(slowest.value_or(0.0), *pace[l]);
  }
  double left = 0;
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    const double rest = lanes[l].total - lanes[l].done;
    if (rest <= 0) continue;
    const std::optional<double> p = pace[l] ? pace[l] : slowest;
    if (!p) return std::nullopt;
    left = std::max(left, rest * *p);
  }
  return left;
}

std::optional<double> Estimator::left(Clock::time_point now) {
  const std::optional<double> raw = raw_left(now);
  if (!shown_) {
    if (!raw) return std::nullopt;
    shown_ = raw;
  } else {
    const double passed = std::max(0.0, seconds(now - shown_at_));
    const double counted = std::max(0.0, *shown_ - passed);
    if (!raw) {
      shown_ = counted;
    } else if (*raw <= 0) {
      shown_ = 0.0;
    } else {
      shown_ = counted + (*raw - counted) * (1.0 - std::exp(-passed / kFollow));
    }
  }
  shown_at_ = now;
  return shown_;
}

std::string duration_text(double seconds) {
  const auto whole = static_cast<unsigned long long>(std::clamp(seconds, 0.0, 359999.0) + 0.5);
  if (whole >= 3600) return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

}  // namespace vorbix::ui
