// The report forms of a verification: each check as its line (begun when
// the check begins, completed by its outcome), the last line, and the JSON
// document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "deposit/verification.hpp"
#include "ui/reporter.hpp"

namespace vorbix::deposit {

// "ok", "mislukt" or "niet uitgevoerd".
std::string_view outcome_text(Check::Outcome outcome);

// "{number}. {name}", without its end: the outcome completes it.
void report_check_line(ui::Reporter& report, std::size_t number, const std::string& name);
// ": ok", ": {first detail}" or ": niet uitgevoerd ({why})", then one line
// per further detail, indented by three blanks.
void report_check_outcome(ui::Reporter& report, const Check& check);

// The last line: "Het depot is compleet: ..." or how many checks failed.
std::string verification_summary(const Verification& result);

// {"checks": [{"check", "name", "outcome", "details"}...], "failed",
// "summary", "whole"}.
nlohmann::json to_json(const Verification& result);

}  // namespace vorbix::deposit
