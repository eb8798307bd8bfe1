/*
 * Renders a finished comparison as text and as JSON, without changing it. change_lines is the
 * shared source of the per-path lines: difference_lines puts a summary line before them and
 * report_list indents them. The text report and the JSON summary give counts only, while to_json
 * lists the changed paths themselves. Unchanged files appear only as numbers.
 */
#include "diff/report.hpp"

#include <iterator>
#include <ostream>

#include <fmt/format.h>

namespace vorbix::diff {

std::string report_text(const DiffResult& r) {
  const std::uint64_t old_count = r.old_count();
  const auto line = [&](std::string_view label, std::uint64_t count) {
    // Every share is taken of the old count, added files included, so the shares need not sum to
    // 100: 6 added against 4 old files gives 150.00%. An empty old side gives 0.00% instead of a
    // division by zero.
    const double percentage =
        old_count == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(old_count) * 100.0;
    return fmt::format("{}: {} ({:.2f}%)\n", label, count, percentage);
  };
  std::string out;
  out += line("Ongewijzigde bestanden", r.unchanged.size());
  out += line("Toegevoegd", r.added.size());
  out += line("Verplaatst", r.moved.size());
  out += line("Verwijderd", r.removed.size());
  out += line("Gewijzigd", r.modified.size());
  out += fmt::format("Aantal oude bestanden: {}\n", old_count);
  out += fmt::format("Aantal nieuwe bestanden: {}\n", r.new_count());
  out += fmt::format("Groei: {} bytes\n", r.growth);
  return out;
}

std::vector<std::string> difference_lines(const DiffResult& r, std::string_view against,
                                          std::size_t per_kind) {
  std::vector<std::string> out;
  // An empty result means that no path was added, moved, removed or modified; unchanged files
  // alone give no line.
  if (r.added.empty() && r.moved.empty() && r.removed.empty() && r.modified.empty()) return out;
  out.push_back(fmt::format(
      "{} ongewijzigd, {} toegevoegd, {} verplaatst, {} verwijderd, {} gewijzigd ten opzichte van {}",
      r.unchanged.size(), r.added.size(), r.moved.size(), r.removed.size(), r.modified.size(),
      against));
  std::vector<std::string> changes = change_lines(r, per_kind);
  out.insert(out.end(), std::make_move_iterator(changes.begin()),
             std::make_move_iterator(changes.end()));
  return out;
}

std::vector<std::string> change_lines(const DiffResult& r, std::size_t per_kind) {
  std::vector<std::string> out;
  const auto kind = [&](std::string_view name, std::size_t count, const auto& shown) {
    // At most per_kind paths are shown, then one line counts the rest: 5 added with a limit of 2
    // gives two paths and "toegevoegd: en nog 3". A count equal to the limit gets no such line.
    for (std::size_t i = 0; i < count && i < per_kind; ++i) {
      out.push_back(fmt::format("{}: {}", name, shown(i)));
    }
    if (count > per_kind) out.push_back(fmt::format("{}: en nog {}", name, count - per_kind));
  };
  const auto in = [](const std::vector<std::string>& paths) {
    // Holds a reference to the list and returns one to the path, so nothing is copied; the list
    // must outlive the lambda.
    return [&paths](std::size_t i) -> const std::string& { return paths[i]; };
  };
  kind("toegevoegd", r.added.size(), in(r.added));
  kind("verplaatst", r.moved.size(), [&](std::size_t i) {
    return fmt::format("{} -> {}", r.moved[i].first, r.moved[i].second);
  });
  kind("verwijderd", r.removed.size(), in(r.removed));
  kind("gewijzigd", r.modified.size(), in(r.modified));
  return out;
}

std::string report_list(const DiffResult& r) {
  std::string out;
  // Uses the default limit per kind from the declaration of change_lines.
  for (const std::string& line : change_lines(r)) {
    out += "   ";
    out += line;
    out += '\n';
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const DiffResult& result) {
  return out << report_text(result);
}

nlohmann::json to_json(const DiffResult& r) {
  // nlohmann::json objects are std::maps: the members come out sorted by key.
  nlohmann::json moved = nlohmann::json::array();
  // Each move is a two-element array, old path first.
  for (const auto& [from, to] : r.moved) moved.push_back(nlohmann::json::array({from, to}));
  nlohmann::json doc = nlohmann::json::object();
  doc["added"] = r.added;
  doc["growth"] = r.growth;
  doc["modified"] = r.modified;
  doc["moved"] = std::move(moved);
  doc["new_count"] = r.new_count();
  doc["old_count"] = r.old_count();
  doc["removed"] = r.removed;
  return doc;
}

// Shares its key names with to_json, but added, modified, moved and removed hold numbers here and
// arrays there. The unchanged count is added under "unmodified", a key to_json does not have.
nlohmann::json to_json_summary(const DiffResult& r) {
  nlohmann::json doc = nlohmann::json::object();
  doc["added"] = static_cast<std::uint64_t>(r.added.size());
  doc["growth"] = r.growth;
  doc["modified"] = static_cast<std::uint64_t>(r.modified.size());
  doc["moved"] = static_cast<std::uint64_t>(r.moved.size());
  doc["new_count"] = r.new_count();
  doc["old_count"] = r.old_count();
  doc["removed"] = static_cast<std::uint64_t>(r.removed.size());
  doc["unmodified"] = static_cast<std::uint64_t>(r.unchanged.size());
  return doc;
}

}  // namespace vorbix::diff
