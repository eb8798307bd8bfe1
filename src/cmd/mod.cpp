/*
 * Parses the command line into an Arguments value and runs the command it holds. Arguments::parse
 * binds the commands' options to records, lets CLI11 fill them and moves the record of the command
 * that was used into the result; help, version and command-line errors end the process there.
 * Arguments::run prints the run header and hands over to Command::run, which calls the matching
 * runner and makes its result into one text. The window function has to be registered with
 * set_gui_runner before a run without a command.
 */
#include "cmd/mod.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <type_traits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/platform.hpp"

namespace vorbix::cmd {

namespace {

// Null until set_gui_runner is called; the gui command throws in that case.
GuiRunner g_gui_runner = nullptr;

// Merges several lambdas into one visitor, so that std::visit picks the one to call by the type of
// the record.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

struct CommandInfo {
  const char* name;
  const char* help;
};

// Names and help texts, in the order of CommandValue.
constexpr CommandInfo kCommands[] = {
    {"make", "Genereer een versleuteld depotobject en aanmeldbericht"},
    {"send", "Onderteken en verzend een aanmeldbericht"},
    {"key", "Ontsleutel een object-sleutel"},
    {"decrypt", "Ontsleutel een depotobject"},
    {"from-announcement", "Ontsleutel een depotobject obv van een aanmeldbericht"},
    {"cert", "Genereer een certicaat met een private en public key"},
    {"fingerprint", "Genereer een fingerprint van een directory"},
    {"diff", "vergelijk twee fingerprints"},
    {"gui", "Open the GUI"},
};
static_assert(std::size(kCommands) == std::variant_size_v<CommandValue>);

// Formats a time in the local time zone. When the text does not fit in the 64 bytes strftime gives
// 0, so the result is then empty.
std::string local_time_text(std::time_t now, const char* format) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Keeps a count within the uint8_t it is stored in: 300 gives 255, where a bare cast would give
// 44.
std::uint8_t saturate(std::int64_t count) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(count, 0, 255));
}

// Each command's parser, bound to one record of every kind; after parsing,
// the one whose subcommand was used becomes the run's command.
template <std::size_t I = 0>
void add_commands(CLI::App& app, CommandValue (&records)[std::variant_size_v<CommandValue>],
                  std::vector<CLI::App*>& subs) {
  if constexpr (I < std::variant_size_v<CommandValue>) {
    using Record = std::variant_alternative_t<I, CommandValue>;
    // The record must hold its own alternative before define binds options to its fields. CLI11
    // keeps references to those fields, so the records must stay in place until parsing is over.
    records[I].template emplace<I>();
    CLI::App* sub = app.add_subcommand(kCommands[I].name, kCommands[I].help);
    Record::define(*sub, std::get<I>(records[I]));
    subs.push_back(sub);
    add_commands<I + 1>(app, records, subs);
  }
}

// The command the parser had reached: the deepest subcommand taken, or the
// program itself.
const CLI::App& reached(const CLI::App& app) {
  // For "vorbix make" this ends at make, so an error shows that command's usage; without a
  // subcommand it stays at the program.
  const CLI::App* at = &app;
  while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
  return *at;
}

// "vorbix" or "vorbix {command}": how help and usage name a command.
std::string command_path(const CLI::App& app, const CLI::App& command) {
  return &command == &app ? std::string(kProgram)
                          : fmt::format("{} {}", kProgram, command.get_name());
}

// "Usage: vorbix make [OPTIONS] NUMBER SRC_FOLDER [BASE_NAME]" and a newline.
std::string usage_line(const CLI::App& app, const CLI::App& command) {
  // The usage text comes from CLI::Formatter, not from its base class, hence the cast and the
  // default formatter when the app holds another kind.
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  const CLI::Formatter fallback;
  return (formatter ? *formatter : fallback).make_usage(&command, command_path(app, command));
}

// A command-line error: the message, the usage of the command it concerns
// and where to read more, on standard error.
std::string failure_text(const CLI::App& app, const CLI::App& command, std::string_view message) {
  return fmt::format("{}\n{}Run with --help for more information.\n", message,
                     usage_line(app, command));
}

}  // namespace

void set_gui_runner(GuiRunner runner) { g_gui_runner = runner; }
GuiRunner gui_runner() { return g_gui_runner; }

std::string banner() {
  return fmt::format("vorbix tool v{} - Copyright (c) 2019-{} Ostravel", kVersion,
                     local_time_text(std::time(nullptr), "%Y"));
}

Arguments Arguments::parse(const std::vector<std::string>& argv) {
  Arguments out;
  out.argv = argv;

  CLI::App app{std::string(kAbout), std::string(kProgram)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgram, kVersion));
  // No command at all is allowed and opens the window; two are refused.
  app.require_subcommand(0, 1);
  app.failure_message([&app](const CLI::App*, const CLI::Error& error) {
    return failure_text(app, reached(app), error.what());
  });

  // Command line first, then VORBIX_HOST, then the built-in default.
  out.host = std::string(kDefaultHost);
  app.add_option("HOST", out.host, "URL waar depotgegevens vandaan gehaald moeten worden")
      ->envname("VORBIX_HOST");
  app.add_option("--output-folder", out.output_folder,
                 "folder waar de bestanden worden opgeslagen (mainly for testing)")
      ->option_text("<OUTPUT_FOLDER>")
      ->group("");
  app.add_option("--input-folder", out.input_folder,
                 "folder waar de bestanden worden gelezen (mainly for testing)")
      ->option_text("<INPUT_FOLDER>")
      ->group("");

  // -v and -q are global: accepted before the command and among its own
  // arguments, counted everywhere and conflicting with each other.
  std::vector<std::int64_t> verbose_counts, quiet_counts;
  // The flags keep references to the elements, so the vectors must not reallocate: one element for
  // the program and one for each command have to fit in the reserved 16.
  verbose_counts.reserve(16);
  quiet_counts.reserve(16);
  auto add_counters = [&](CLI::App& level) {
    auto& v = verbose_counts.emplace_back(0);
    auto& q = quiet_counts.emplace_back(0);
    auto* vo = level.add_flag("-v,--verbose", v, "Increase logging verbosity");
    auto* qo = level.add_flag("-q,--quiet", q, "Decrease logging verbosity");
    // Covers only the two flags of one level; -v before the command and -q after it are caught by
    // the sums after parsing.
    vo->excludes(qo);
  };
  add_counters(app);

  CommandValue records[std::variant_size_v<CommandValue>];
  std::vector<CLI::App*> subs;
  add_commands(app, records, subs);
  for (CLI::App* sub : subs) add_counters(*sub);

  // Added after the counters and kept out of subs, so it gets no -v or -q of its own and never
  // becomes the run's command.
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::string help_topic;
  help->add_option("COMMAND", help_topic, "De opdracht waarvan de hulptekst getoond wordt");

  try {
    // Leaves out the program's name; an empty argv has nothing to skip. CLI11 takes this vector in
    // reverse order, with the first argument last.
    std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    std::reverse(rest.begin(), rest.end());
    app.parse(rest);
    std::int64_t v = 0, q = 0;
    for (auto c : verbose_counts) v += c;
    for (auto c : quiet_counts) q += c;
    // "vorbix -v make -q" gives v = 1 and q = 1 and is refused here, while "vorbix -v make -v"
    // adds up to 2.
    if (v > 0 && q > 0) throw CLI::ExcludesError("--verbose", "--quiet");
    out.verbose = saturate(v);
    out.quiet = saturate(q);
  } catch (const CLI::ParseError& e) {
    // Help and version go to standard output with code 0, errors to standard error; any other code
    // of CLI11 becomes 2.
    int code = app.exit(e, std::cout, std::cerr);
    std::cout.flush();
    std::exit(code == 0 ? 0 : 2);
  }

  if (help->parsed()) {
    CLI::App* target = help_topic.empty() ? &app : nullptr;
    if (!target) {
      for (CLI::App* sub : subs) {
        if (sub->get_name() == help_topic) target = sub;
      }
    }
    if (!target) {
      std::cerr << failure_text(app, *help,
                                fmt::format("error: unrecognized subcommand '{}'", help_topic));
      std::exit(2);
    }
    // The same text as "{command} --help" gives: named with the program.
    std::cout << app.get_formatter()->make_help(target, command_path(app, *target),
                                                CLI::AppFormatMode::Normal)
              << std::flush;
    std::exit(0);
  }

  // At most one of the commands can have been parsed. Its record may be moved out because the
  // parser is done with it; with none, run falls back to the window.
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (subs[i]->parsed()) out.command = Command{std::move(records[i])};
  }
  return out;
}

int Arguments::verbosity() const {
  // Without flags the level is 3; -v gives 4, -vvv reaches 6 and is cut to 5, -qqqq reaches -1 and
  // is cut to 0.
  int level = 3 + static_cast<int>(verbose) - static_cast<int>(quiet);
  return std::clamp(level, 0, 5);
}

std::string Arguments::get_output_file(std::string_view name) const {
  return fs::join(output_folder, name);
}

std::string Arguments::get_input_file(std::string_view name) const {
  return fs::join(input_folder, name);
}

std::string Arguments::get_url(const std::vector<std::string>& segments) const {
  // The host must end in a slash, as none is added here. The segments "staging" and "123" give
  // api/v1/staging/123 after it.
  std::string url = host + "api/v1/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) url += '/';
    url += segments[i];
  }
  return url;
}

std::string Arguments::get_basename(const std::string& folder) {
  const std::string shown = fs::lossy_utf8(folder);
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    throw Error(fmt::format("Directory does not exist: {}", shown));
  }
  if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("Path must be a directory: {}", shown));

  // The last component that is a name: "." components are ignored except at
  // the start, where (like ".." and the root) they leave no name.
  std::vector<std::string_view> parts;
  std::string_view rest = folder;
  bool first = true;
  // "./a/b/." leaves the parts ".", "a" and "b" and so the name b; "/" leaves no parts and "a/.."
  // ends in "..", so both throw.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (!part.empty() && (part != "." || first)) parts.push_back(part);
    first = false;
  }
  if (parts.empty() || parts.back() == "." || parts.back() == "..") {
    throw Error(fmt::format("Unable to derive base name from folder: {}", shown));
  }
  std::string_view name = parts.back();
  // A name that is not valid UTF-8 is refused with the same message as an empty one.
  if (name.empty() || !fs::is_valid_utf8(name)) {
    throw Error(fmt::format("Directory name is empty: {}", shown));
  }
  return std::string(name);
}

std::string run_header(const Arguments& args) {
  std::string command_line;
  for (std::size_t i = 0; i < args.argv.size(); ++i) {
    if (i) command_line += ' ';
    command_line += fs::lossy_utf8(args.argv[i]);
  }
  return fmt::format("{}\nTijd: {}\nCommando: {}\nServer: {}\nPlatform: {}\n\n", banner(),
                     local_time_text(std::time(nullptr), "%d-%m-%Y %H:%M:%S"), command_line,
                     args.host, util::platform());
}

std::string Arguments::run() const {
  std::fputs(run_header(*this).c_str(), stdout);
  // Flushed at once, so that the header is out before the command starts its work, however long
  // that takes.
  std::fflush(stdout);
  const Command chosen = command ? *command : Command{GuiArgs{}};
  return chosen.run(*this);
}

std::string_view Command::name() const { return kCommands[value.index()].name; }

std::string Command::run(const Arguments& args) const {
  return std::visit(
      Overloaded{
          [&](const MakeArgs& a) -> std::string { return deposit_summary(a.run(args)); },
          [&](const SendArgs& a) -> std::string { return a.run(args); },
          [&](const KeyArgs& a) -> std::string {
            return "Ontsleutelde sessie key: " + a.run();
          },
          [&](const DecryptArgs& a) -> std::string {
            return "Bestand ontsleuteld naar: " + fs::lossy_utf8(a.run(args));
          },
          [&](const FromAnnouncementArgs& a) -> std::string {
            // The runner returns the announcement, not a path, so the archive's path is put
            // together again from BASE_NAME.
            const Announcement record = a.run(args);
            return "Bestand ontsleuteld uit aanmeldbericht naar: " +
                   fs::lossy_utf8(args.get_output_file(record.BASE_NAME)) + ".zip";
          },
          [&](const CertArgs&) -> std::string {
            return "Certificaat opgeslagen in: " + cert::generate(args);
          },
          [&](const FingerprintArgs& a) -> std::string {
            a.run(args);
            return "Done";
          },
          [&](const DiffArgs& a) -> std::string {
            const DiffResult result = DiffArgs(a).run(args);
            if (!a.json) return "\nFingerprints vergeleken:\n" + report_text(result);
            // Exactly one -v more than -q gives the full document; any other
            // level (-vv included) the summary.
            const nlohmann::json doc =
                args.verbosity() == 4 ? to_json(result) : to_json_summary(result);
            // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the
            // default one would throw.
            return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
          },
          [&](const GuiArgs&) -> std::string {
            std::fputs("No arguments provided: Starting GUI...\n"
                       "Try running with --help for more information.\n",
                       stdout);
            // Flushed before the runner takes over, so the text is visible while the window is
            // open.
            std::fflush(stdout);
            if (!g_gui_runner) throw Error("Deze versie van vorbix heeft geen venster");
            return "GUI: " + g_gui_runner(args);
          },
      },
      value);
}

}  // namespace vorbix::cmd
