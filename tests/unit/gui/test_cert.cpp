// The certificates tab: a key pair written into the chosen folder through
// the program's own `cert` command, and the messages a user sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Group.H>

#include "gui/cert.hpp"
#include "crypto/key.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"
#include "support/wait.hpp"

namespace vorbix::gui::cert {
namespace {

using testing::HasSubstr;

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

class CertificatesTab : public testing::Test {
 protected:
  void SetUp() override {
    // As the window does: the pair is reported from a worker thread.
    Fl::lock();
    page_ = std::make_unique<Fl_Group>(0, 30, 700, 195);
    components::Dialogs dialogs;
    dialogs.choose_path = [this](int kind, const char* filter) -> std::string {
      ++dialogs_shown_;
      EXPECT_EQ(kind, components::kPickFolder);
      EXPECT_STREQ(filter, "Folders");
      if (folder_error_) throw *folder_error_;
      return folder_;
    };
    dialogs.choose_key_file = [](const crypto::key::AskPassphrase&) -> std::string {
      ADD_FAILURE() << "the certificates tab asks for no key file";
      return "";
    };
    dialogs.message = [this](const std::string& text) { messages_.push_back(text); };
    dialogs.ask_password = [this](const std::string& prompt) -> std::optional<crypto::SecretBytes> {
      prompts_.push_back(prompt);
      if (passwords_.empty()) return std::nullopt;  // cancelled
      const std::string typed = passwords_.front();
      passwords_.erase(passwords_.begin());
      return crypto::SecretBytes(std::vector<std::uint8_t>(typed.begin(), typed.end()));
    };
    dialogs.copy = [](const std::string&) { ADD_FAILURE() << "nothing is copied"; };
    // The window was started with an output folder of its own; it must not count.
    tab_ = build(dialogs, {"vorbix", "--output-folder", dir_ / "elsewhere", "gui"});
    page_->end();
  }
  void TearDown() override {
    page_.reset();
    Fl_Group::current(nullptr);
  }

  // Runs the event loop until a message box is asked for (the pair is
  // written or has failed).
  void wait_for_message() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (messages_.empty() && std::chrono::steady_clock::now() < deadline) Fl::wait(0.1);
  }

  test::TempDir dir_;
  std::unique_ptr<Fl_Group> page_;
  Tab tab_;
  int dialogs_shown_ = 0;
  std::string folder_;
  std::optional<Error> folder_error_;
  std::vector<std::string> messages_;
  std::vector<std::string> passwords_, prompts_;
};

TEST_F(CertificatesTab, Labels) {
  EXPECT_STREQ(tab_.grid->label(), "Certificaten\t\t");
  EXPECT_STREQ(tab_.caption->label(), "Nieuw certificaat:");
  EXPECT_STREQ(tab_.save->label(), "Opslaan");
}

TEST_F(CertificatesTab, SavesAKeyPairInTheChosenFolder) {
  test::make_dirs(dir_ / "keys");
  test::make_dirs(dir_ / "elsewhere");
  folder_ = dir_ / "keys";
  testing::internal::CaptureStdout();
  tab_.save->do_callback();
  // The pair is made while the window goes on; the button shows that it is
  // busy, and a second click starts nothing.
  EXPECT_FALSE(tab_.save->active());
  EXPECT_TRUE(messages_.empty()) << "the message box comes when the pair is written";
  tab_.save->do_callback();
  EXPECT_EQ(dialogs_shown_, 1);
  wait_for_message();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(tab_.save->active());

  EXPECT_EQ(messages_,
            std::vector<std::string>{"Certificaat opgeslagen in: " + canonical(dir_ / "keys")});
  // The run header shows how the program was started.
  EXPECT_THAT(out, HasSubstr("Commando: vorbix --output-folder " + (dir_ / "elsewhere") + " gui\n"));
  // One run of the command: one header and one line per key file.
  EXPECT_EQ(test::after_header(out),
            "Private key opgeslagen in " + (dir_ / "keys/private.key") + "\n" +
                "Public key opgeslagen in " + (dir_ / "keys/public.key") + "\n");
  EXPECT_NE(crypto::key::read_private_key(dir_ / "keys/private.key"), nullptr);
  EXPECT_TRUE(test::exists(dir_ / "keys/public.key"));
  EXPECT_FALSE(test::exists(dir_ / "elsewhere/private.key"));
  EXPECT_FALSE(test::exists("private.key"));
}

// Saving again keeps the earlier pair, and the message box says so.
TEST_F(CertificatesTab, SavingAgainKeepsTheEarlierPair) {
  test::make_dirs(dir_ / "keys");
  test::write_file(dir_ / "keys/private.key", "the earlier key\n");
  test::write_file(dir_ / "keys/public.key", "its public half\n");
  folder_ = dir_ / "keys";
  testing::internal::CaptureStdout();
  tab_.save->do_callback();
  wait_for_message();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string kept = "Vorige sleutels bewaard als " + (dir_ / "keys/private.key.~1~") + " en " +
                           (dir_ / "keys/public.key.~1~");
  EXPECT_EQ(messages_, std::vector<std::string>{"Certificaat opgeslagen in: " + canonical(dir_ / "keys") +
                                                "\n" + kept});
  EXPECT_THAT(out, HasSubstr(kept + "\n"));
  EXPECT_EQ(test::read_file(dir_ / "keys/private.key.~1~"), "the earlier key\n");
  EXPECT_EQ(test::read_file(dir_ / "keys/public.key.~1~"), "its public half\n");
}

// "Met wachtwoord": the passphrase typed twice encrypts the new private key;
// a cancelled, empty or mistyped one writes nothing.
TEST_F(CertificatesTab, WithAPassphrase) {
  EXPECT_STREQ(tab_.with_passphrase->label(), "Met wachtwoord");
  EXPECT_EQ(tab_.with_passphrase->value(), 0) << "off unless chosen";
  test::make_dirs(dir_ / "keys");
  folder_ = dir_ / "keys";
  tab_.with_passphrase->value(1);
  const struct {
    const char* name;
    std::vector<std::string> typed;
    const char* message;
  } refused[] = {
      {"cancelled", {}, "Geen wachtwoord gegeven"},
      {"empty", {""}, "Een leeg wachtwoord is niet toegestaan"},
      {"mistyped", {"geheim", "gehiem"}, "De wachtwoorden komen niet overeen"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    messages_.clear();
    passwords_ = c.typed;
    testing::internal::CaptureStdout();
    tab_.save->do_callback();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no command ran";
    EXPECT_EQ(messages_, std::vector<std::string>{std::string("Fout bij het maken van certificaat: ") + c.message});
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "keys"));
    EXPECT_TRUE(tab_.save->active());
  }
  messages_.clear();
  prompts_.clear();
  passwords_ = {"geheim", "geheim"};
  testing::internal::CaptureStdout();
  tab_.save->do_callback();
  wait_for_message();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(prompts_, (std::vector<std::string>{"Wachtwoord voor de nieuwe private key:", "Herhaal het wachtwoord:"}));
  EXPECT_EQ(messages_, std::vector<std::string>{"Certificaat opgeslagen in: " + canonical(dir_ / "keys")});
  EXPECT_THAT(test::read_file(dir_ / "keys/private.key"), testing::StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  const auto opened = test::sh("openssl pkey -in private.key -passin pass:geheim -pubout", {.cwd = dir_ / "keys"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, test::read_file(dir_ / "keys/public.key"));
}

TEST_F(CertificatesTab, CancelledDialogWritesNothing) {
  folder_error_ = Error("Geen bestand geselecteerd");
  testing::internal::CaptureStdout();
  tab_.save->do_callback();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(messages_,
            std::vector<std::string>{"Fout bij het kiezen van map: Geen bestand geselecteerd"});
  EXPECT_EQ(out, "") << "no command ran";
  EXPECT_TRUE(tab_.save->active());
}

TEST_F(CertificatesTab, FailureComesWhenTheRunEndsAndFreesTheButton) {
  folder_ = dir_ / "missing";
  testing::internal::CaptureStdout();
  tab_.save->do_callback();
  EXPECT_FALSE(tab_.save->active());
  wait_for_message();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_THAT(messages_[0], testing::StartsWith("Fout bij het maken van certificaat: "));
  EXPECT_TRUE(tab_.save->active());
  // The next click asks for a folder again.
  folder_error_ = Error("Geen bestand geselecteerd");
  tab_.save->do_callback();
  EXPECT_EQ(dialogs_shown_, 2);
}

TEST_F(CertificatesTab, WindowClosedWhileThePairIsMade) {
  test::make_dirs(dir_ / "keys");
  folder_ = dir_ / "keys";
  testing::internal::CaptureStdout();
  tab_.save->do_callback();
  page_.reset();  // waits for the pair: no file is left half written
  testing::internal::GetCapturedStdout();
  EXPECT_NE(crypto::key::read_private_key(dir_ / "keys/private.key"), nullptr);
  EXPECT_TRUE(test::exists(dir_ / "keys/public.key"));
  // The report finds no tab any more. It was handed to the event loop before
  // the pair was whole, so it is handled before a call handed over now.
  bool handled = false;
  Fl::awake([](void* flag) { *static_cast<bool*>(flag) = true; }, &handled);
  const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  while (!handled && std::chrono::steady_clock::now() < deadline) Fl::wait(0.1);
  ASSERT_TRUE(handled) << "the event loop did not run";
  EXPECT_TRUE(messages_.empty());
}

TEST(CertSave, FailureIsShownWithItsPrefix) {
  test::TempDir dir;
  testing::internal::CaptureStdout();
  const std::string text = save(dir / "missing", {"vorbix"});
  testing::internal::GetCapturedStdout();
  EXPECT_THAT(text, testing::StartsWith("Fout bij het maken van certificaat: "));
  EXPECT_GT(text.size(), std::string("Fout bij het maken van certificaat: ").size());
  EXPECT_FALSE(test::exists(dir / "missing"));
}

}  // namespace
}  // namespace vorbix::gui::cert
