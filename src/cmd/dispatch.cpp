#include "cmd/dispatch.hpp"

#include <algorithm>
#include <concepts>
#include <sstream>
#include <type_traits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "api.hpp"
#include "deposit/verify_report.hpp"
#include "util/error.hpp"

namespace vorbix::cmd {

namespace {

// Merges the call operators of several lambdas into one visitor, so that std::visit picks the
// lambda by record type. An alternative that no lambda accepts does not compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// What every record of CommandValue carries: its name and help text and the
// parser of its arguments (its result message comes from result(), see
// Command::run).
template <class Record>
concept CommandRecord = requires(CLI::App& sub, Record& into) {
  { Record::kName } -> std::convertible_to<std::string_view>;
  { Record::kHelp } -> std::convertible_to<std::string_view>;
  Record::define(sub, into);
};
template <class... Records>
constexpr bool all_command_records(const std::variant<Records...>*) {
  return (CommandRecord<Records> && ...);
}
static_assert(all_command_records(static_cast<const CommandValue*>(nullptr)));

// Clamps before narrowing: 300 becomes 255, where a bare cast would wrap to 44.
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
    records[I].template emplace<I>();
    CLI::App* sub = app.add_subcommand(std::string(Record::kName), std::string(Record::kHelp));
    Record::define(*sub, std::get<I>(records[I]));
    subs.push_back(sub);
    add_commands<I + 1>(app, records, subs);
  }
}

// The command the parser had reached: the deepest subcommand taken, or the
// program itself.
const CLI::App& reached(const CLI::App& app) {
  // Without arguments, get_subcommands() gives the subcommands actually taken, not the ones
  // defined. For "vorbix make --bad" the walk therefore ends at "make".
  const CLI::App* at = &app;
  while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
  return *at;
}

// "vorbix" or "vorbix {command}": how help and usage name a command.
std::string command_path(const CLI::App& app, const CLI::App& command) {
  return &command == &app ? std::string(ui::kProgram)
                          : fmt::format("{} {}", ui::kProgram, command.get_name());
}

// "Usage: vorbix make [OPTIONS] NUMBER SRC_FOLDER [BASE_NAME]" and a newline.
std::string usage_line(const CLI::App& app, const CLI::App& command) {
  // make_usage belongs to CLI::Formatter, not to the base class that get_formatter() returns,
  // hence the cast and the default formatter when it fails.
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

// The program's own options: HOST, the hidden folders, --passphrase-file.
void add_global_options(CLI::App& app, Arguments& out) {
  // Command line first, then VORBIX_HOST, then the built-in default.
  out.host = std::string(ui::kDefaultHost);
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

  app.add_option("--passphrase-file", out.passphrase_file,
                 "bestand waarvan de eerste regel het wachtwoord van een versleutelde private key "
                 "is (voor scripts; op een terminal wordt erom gevraagd)")
      ->option_text("<FILE>");
}

// What "help [COMMAND]" prints: the program's help, or the command's, the
// same text as "{command} --help" gives, named with the program; a command
// that does not exist is a command-line error.
Exit help_exit(const CLI::App& app, const CLI::App& help, const std::vector<CLI::App*>& subs,
               const std::string& topic) {
  const CLI::App* target = topic.empty() ? &app : nullptr;
  if (!target) {
    for (const CLI::App* sub : subs) {
      if (sub->get_name() == topic) target = sub;
    }
  }
  if (!target) {
    return Exit{2, "",
                failure_text(app, help, fmt::format("error: unrecognized subcommand '{}'", topic))};
  }
  return Exit{0,
              app.get_formatter()->make_help(target, command_path(app, *target),
                                             CLI::AppFormatMode::Normal),
              ""};
}

}  // namespace

Parsed Arguments::parse(const std::vector<std::string>& argv) {
  Parsed parsed;
  Arguments& out = parsed.args;
  out.argv = argv;

  CLI::App app{std::string(kAbout), std::string(ui::kProgram)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", ui::kProgram, ui::kVersion));
  app.require_subcommand(0, 1);
  app.footer(
      "On a terminal, long work shows a live status line on standard error;\n"
      "-q, TERM=dumb or standard error that is not a terminal turns it off.\n"
      "HOST is an https:// URL (http:// only for localhost, 127.0.0.0/8 and [::1]).");
  app.failure_message([&app](const CLI::App*, const CLI::Error& error) {
    return failure_text(app, reached(app), error.what());
  });

  add_global_options(app, out);

  // -v and -q are global: accepted before the command and among its own
  // arguments, counted everywhere and conflicting with each other.
  std::vector<std::int64_t> verbose_counts, quiet_counts;
  verbose_counts.reserve(16);
  quiet_counts.reserve(16);
  auto add_counters = [&](CLI::App& level) {
    auto& v = verbose_counts.emplace_back(0);
    auto& q = quiet_counts.emplace_back(0);
    auto* vo = level.add_flag("-v,--verbose", v, "Increase logging verbosity");
    auto* qo = level.add_flag("-q,--quiet", q, "Decrease logging verbosity");
    vo->excludes(qo);
  };
  add_counters(app);

  CommandValue records[std::variant_size_v<CommandValue>];
  std::vector<CLI::App*> subs;
  add_commands(app, records, subs);
  for (CLI::App* sub : subs) add_counters(*sub);

  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::string help_topic;
  help->add_option("COMMAND", help_topic, "De opdracht waarvan de hulptekst getoond wordt");

  try {
    std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    std::reverse(rest.begin(), rest.end());
    app.parse(rest);
    std::int64_t v = 0, q = 0;
    for (auto c : verbose_counts) v += c;
    for (auto c : quiet_counts) q += c;
    if (v > 0 && q > 0) throw CLI::ExcludesError("--verbose", "--quiet");
    out.verbose = saturate(v);
    out.quiet = saturate(q);
  } catch (const CLI::ParseError& e) {
    std::ostringstream to_out, to_err;
    const int code = app.exit(e, to_out, to_err);
    parsed.exit = Exit{code == 0 ? 0 : 2, to_out.str(), to_err.str()};
    return parsed;
  }

  if (help->parsed()) {
    parsed.exit = help_exit(app, *help, subs, help_topic);
    return parsed;
  }

  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (subs[i]->parsed()) parsed.command = Command{std::move(records[i])};
  }
  return parsed;
}

std::string run_header(const Arguments& args) {
  // A user name or password in HOST is never printed, also not where the
  // command line shows it.
  std::vector<std::string> shown = args.argv;
  for (std::size_t i = 1; i < shown.size(); ++i) {
    if (shown[i] == args.host) shown[i] = api::shown_host(args.host);
  }
  return ui::run_header(shown, api::shown_host(args.host));
}

// Does not look at `exit`, which the caller has to handle first: such a Parsed has no command and
// would start the GUI here.
std::string Parsed::run(ui::Reporter& report) const {
  report.text(run_header(args));
  const Command chosen = command ? *command : Command{GuiArgs{}};
  return chosen.run(args, report);
}

std::string_view Command::name() const {
  return std::visit([](const auto& record) { return std::decay_t<decltype(record)>::kName; }, value);
}

std::string Command::run(const Arguments& args, ui::Reporter& report) const {
  return std::visit(
      Overloaded{
          [&](const auto& a) -> std::string { return a.result(args, report); },
          [&](const VerifyArgs& a) -> std::string {
            const deposit::Verification result = a.run(args, report);
            std::string message =
                a.json ? deposit::to_json(result).dump(2, ' ', false,
                                                       nlohmann::json::error_handler_t::replace)
                       : deposit::verification_summary(result);
            if (!result.whole()) throw FailedResult(std::move(message));
            return message;
          },
      },
      value);
}

}  // namespace vorbix::cmd
