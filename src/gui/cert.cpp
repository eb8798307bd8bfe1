#include "gui/cert.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include <sodium.h>

#include "deposit/keys.hpp"
#include "util/error.hpp"
#include "ui/banner.hpp"
#include "ui/reporter.hpp"

namespace vorbix::gui::cert {

namespace {

// The server a typed command would name in its header: VORBIX_HOST when it
// is set and not empty, else the operator's service.
std::string host_from_environment() {
  const char* host = std::getenv("VORBIX_HOST");
  return host && *host ? std::string(host) : std::string(ui::kDefaultHost);
}

}  // namespace

std::string save(const std::string& folder, const std::vector<std::string>& process_argv,
                 const std::optional<crypto::SecretBytes>& passphrase) {
  // Told as a typed `vorbix cert` tells it: the run header, then a line per
  // key file. Options the window was started with do not count here.
  ui::StdoutReporter console;
  std::string text;
  try {
    console.text(ui::run_header(process_argv, host_from_environment()));
    deposit::NewPassphrase given;
    if (passphrase) given = [&] { return *passphrase; };
    const deposit::SavedPair saved = deposit::write_key_pair(folder, console, given);
    text = "Certificaat opgeslagen in: " + saved.folder;
    if (!saved.kept.empty()) text += "\n" + deposit::kept_line(saved.kept);
  } catch (const std::exception& e) {
    text = components::error_text("Fout bij het maken van certificaat: ", e);
  }
  return text;
}

crypto::SecretBytes ask_new_passphrase(const components::Dialogs& dialogs) {
  std::optional<crypto::SecretBytes> first =
      dialogs.ask_password("Wachtwoord voor de nieuwe private key:");
  if (!first) throw Error("Geen wachtwoord gegeven");
  if (first->size() == 0) throw Error("Een leeg wachtwoord is niet toegestaan");
  const std::optional<crypto::SecretBytes> again = dialogs.ask_password("Herhaal het wachtwoord:");
  if (!again) throw Error("Geen wachtwoord gegeven");
  if (again->size() != first->size() ||
      sodium_memcmp(again->data(), first->data(), first->size()) != 0) {
    throw Error("De wachtwoorden komen niet overeen");
  }
  return std::move(*first);
}

namespace {

// Makes key pairs on a worker thread, one at a time, while the window goes
// on drawing itself: a 4096-bit pair takes seconds. The button stays greyed
// out and the window shows the wait cursor until the pair is written; then
// the message box comes, on the main thread.
class Generator : public std::enable_shared_from_this<Generator> {
 public:
  Generator(Fl_Button& button, components::Dialogs dialogs, std::vector<std::string> process_argv)
      : button_(button), dialogs_(std::move(dialogs)), process_argv_(std::move(process_argv)) {}
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  // Goes with the button, when the window closes: a pair being made is
  // finished first, so that no file is left half written.
  ~Generator() {
    if (worker_.joinable()) worker_.join();
  }

  bool busy() const { return busy_; }

  void start(const std::string& folder, std::optional<crypto::SecretBytes> passphrase) {
    if (busy_) return;
    if (worker_.joinable()) worker_.join();  // the last one has handed back its text
    busy_ = true;
    show_busy(true);
    worker_ = std::thread([self = weak_from_this(), folder, argv = process_argv_,
                           passphrase = std::move(passphrase)] {
      std::string text;
      try {
        text = save(folder, argv, passphrase);
      } catch (const std::exception& e) {
        text = components::error_text("Fout bij het maken van certificaat: ", e);
      }
      Fl::awake(&Generator::finished, new Result{self, std::move(text)});
    });
  }

 private:
  struct Result {
    std::weak_ptr<Generator> generator;
    std::string text;
  };

  // On the main thread, inside the event loop.
  static void finished(void* data) {
    const std::unique_ptr<Result> result(static_cast<Result*>(data));
    if (const auto self = result->generator.lock()) {
      self->busy_ = false;
      self->show_busy(false);
      self->dialogs_.message(result->text);
    }
  }

  void show_busy(bool busy) {
    if (busy) button_.deactivate();
    else button_.activate();
    if (Fl_Window* window = button_.window()) {
      window->cursor(busy ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
    }
  }

  Fl_Button& button_;
  components::Dialogs dialogs_;
  std::vector<std::string> process_argv_;
  bool busy_ = false;  // main thread only
  std::thread worker_;
};

}  // namespace

Tab build(const components::Dialogs& dialogs, const std::vector<std::string>& process_argv) {
  Tab tab;
  tab.grid = components::create_tab("Certificaten\t\t");
  tab.caption = new Fl_Box(0, 0, 0, 0, "Nieuw certificaat:");
  tab.grid->widget(tab.caption, 0, 0);
  tab.save = new Bound<Fl_Button>(0, 0, 0, 0, "Opslaan");
  tab.grid->widget(tab.save, 0, 1);
  tab.with_passphrase = new Fl_Check_Button(0, 0, 0, 0, "Met wachtwoord");
  tab.grid->widget(tab.with_passphrase, 1, 1);

  auto generator = std::make_shared<Generator>(*tab.save, dialogs, process_argv);
  tab.save->on([tab, dialogs, generator] {
    // A click that comes in while a pair is being made starts nothing.
    if (generator->busy()) return;
    const auto folder = components::choose_folder(dialogs);
    if (!folder) return;
    std::optional<crypto::SecretBytes> passphrase;
    if (tab.with_passphrase->value()) {
      try {
        passphrase = ask_new_passphrase(dialogs);
      } catch (const std::exception& e) {
        dialogs.message(components::error_text("Fout bij het maken van certificaat: ", e));
        return;
      }
    }
    generator->start(*folder, std::move(passphrase));
  });
  tab.grid->end();
  return tab;
}

void draw(const std::vector<std::string>& process_argv) {
  build(components::system_dialogs(), process_argv);
}

}  // namespace vorbix::gui::cert
