/*
 * Puts a verification into words: Dutch lines for the reporter, a closing sentence and a JSON
 * document. The line of a check is written in two steps: report_check_line starts it without a
 * newline, and report_check_outcome has to follow to end it. The document takes its summary from
 * verification_summary, so new wording there reaches it too.
 */
#include "deposit/verify_report.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorbix::deposit {

using Outcome = Check::Outcome;

std::string_view outcome_text(Check::Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk: return "ok";
    case Outcome::kFailed: return "mislukt";
    case Outcome::kNotRun: break;
  }
  return "niet uitgevoerd";
}

void report_check_line(ui::Reporter& report, std::size_t number, const std::string& name) {
  report.text(fmt::format("{}. {}", number, name));
  // The line has no newline yet; flushing lets the name show while the check still runs.
  report.flush();
}

void report_check_outcome(ui::Reporter& report, const Check& check) {
  switch (check.outcome) {
    case Outcome::kOk:
      report.text(": ok\n");
      break;
    case Outcome::kFailed:
    case Outcome::kNotRun: {
      const std::string first = check.details.empty() ? std::string() : check.details.front();
      // Only a check that did not run gets the fixed words, with its reason in parentheses if
      // there is one; a failed check shows its first detail bare.
      report.text(fmt::format(": {}{}{}\n", check.outcome == Outcome::kNotRun ? "niet uitgevoerd" : "",
                              check.outcome == Outcome::kNotRun && !first.empty() ? " (" : "",
                              check.outcome == Outcome::kNotRun && !first.empty() ? first + ")"
                                                                                  : first));
      for (std::size_t i = 1; i < check.details.size(); ++i) {
        report.item("   " + check.details[i]);
      }
      break;
    }
  }
}

std::string verification_summary(const Verification& result) {
  const std::size_t failed = result.failed();
  if (failed == 0) {
    // Only ok checks count as run: with 7 checks, 5 ok and none failed, the sentence says "5 van
    // 7".
    const auto ran = std::count_if(result.checks.begin(), result.checks.end(),
                                   [](const Check& c) { return c.outcome == Outcome::kOk; });
    return fmt::format("Het depot is compleet: {} van {} controles uitgevoerd, alle in orde", ran,
                       result.checks.size());
  }
  return fmt::format("Het depot is niet compleet: {} van {} controles mislukt", failed,
                     result.checks.size());
}

nlohmann::json to_json(const Verification& result) {
  nlohmann::json checks = nlohmann::json::array();
  for (std::size_t i = 0; i < result.checks.size(); ++i) {
    const Check& c = result.checks[i];
    // Numbered from 1.
    checks.push_back({{"check", i + 1},
                      {"name", c.name},
                      {"outcome", outcome_text(c.outcome)},
                      {"details", c.details}});
  }
  return {{"checks", checks},
          {"failed", result.failed()},
          {"summary", verification_summary(result)},
          {"whole", result.whole()}};
}

}  // namespace vorbix::deposit
