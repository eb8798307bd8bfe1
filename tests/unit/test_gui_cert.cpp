// The certificates tab: a key pair written into the chosen folder through
// the program's own `cert` command, and the messages a user sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <FL/Fl_Group.H>

#include "cmd/gui/cert.hpp"
#include "crypto/key.hpp"
#include "error.hpp"
#include "support/testutil.hpp"

namespace vorbix::cmd::gui::cert {
namespace {

using testing::HasSubstr;

// Drives the certificates tab by building it with scripted dialogs, firing the save button's
// callback and checking the messages, the captured stdout and the files on disk. The dialog
// closures read folder_ and folder_error_ at the click, so a test sets them before do_callback. A
// last test calls save directly with a folder that does not exist. canonical resolves links so
// that the expected path matches the reported one, and returns the path unchanged when it cannot
// be resolved.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

class CertificatesTab : public testing::Test {
 protected:
  void SetUp() override {
    // An Fl_Group makes itself the current group when constructed, so widgets created by build
    // join it until end() is called.
    page_ = std::make_unique<Fl_Group>(0, 30, 700, 195);
    components::Dialogs dialogs;
    dialogs.choose_path = [this](int kind, const char* filter) -> std::string {
      EXPECT_EQ(kind, components::kPickFolder);
      EXPECT_STREQ(filter, "Folders");
      // A cancelled choice reaches the tab as an exception, not as an empty path.
      if (folder_error_) throw *folder_error_;
      return folder_;
    };
    dialogs.choose_key_file = []() -> std::string {
      ADD_FAILURE() << "the certificates tab asks for no key file";
      return "";
    };
    dialogs.message = [this](const std::string& text) { messages_.push_back(text); };
    dialogs.copy = [](const std::string&) { ADD_FAILURE() << "nothing is copied"; };
    // The window was started with an output folder of its own; it must not count.
    tab_ = build(dialogs, {"vorbix", "--output-folder", dir_ / "elsewhere", "gui"});
    page_->end();
  }
  void TearDown() override {
    // Deleting the group deletes its child widgets too, so tab_ must not be used after this.
    page_.reset();
    // FLTK keeps the current group in static state, which would otherwise carry over into the next
    // test.
    Fl_Group::current(nullptr);
  }

  test::TempDir dir_;
  std::unique_ptr<Fl_Group> page_;
  Tab tab_;
  std::string folder_;
  std::optional<Error> folder_error_;
  std::vector<std::string> messages_;
};

TEST_F(CertificatesTab, Labels) {
  EXPECT_STREQ(tab_.grid->label(), "Certificaten\t\t");
  EXPECT_STREQ(tab_.caption->label(), "Nieuw certificaat:");
  EXPECT_STREQ(tab_.save->label(), "Opslaan");
}

TEST_F(CertificatesTab, SavesAKeyPairInTheChosenFolder) {
  test::make_dirs(dir_ / "keys");
  // This folder exists so that the missing key in it shows it was passed over, not that writing
  // there was impossible.
  test::make_dirs(dir_ / "elsewhere");
  folder_ = dir_ / "keys";
  testing::internal::CaptureStdout();
  tab_.save->do_callback();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(messages_,
            std::vector<std::string>{"Certificaat opgeslagen in: " + canonical(dir_ / "keys")});
  // The run header shows how the program was started.
  EXPECT_THAT(out, HasSubstr("Commando: vorbix --output-folder " + (dir_ / "elsewhere") + " gui\n"));
  EXPECT_THAT(out, HasSubstr(dir_ / "keys/private.key"));
  EXPECT_THAT(out, HasSubstr(dir_ / "keys/public.key"));
  EXPECT_NE(crypto::key::read_private_key(dir_ / "keys/private.key"), nullptr);
  EXPECT_TRUE(test::exists(dir_ / "keys/public.key"));
  EXPECT_FALSE(test::exists(dir_ / "elsewhere/private.key"));
  // A relative path: nothing may land in the working directory either.
  EXPECT_FALSE(test::exists("private.key"));
}

TEST_F(CertificatesTab, CancelledDialogWritesNothing) {
  folder_error_ = Error("Geen bestand geselecteerd");
  testing::internal::CaptureStdout();
  tab_.save->do_callback();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(messages_,
            std::vector<std::string>{"Fout bij het kiezen van map: Geen bestand geselecteerd"});
  EXPECT_EQ(out, "") << "no command ran";
}

TEST(CertSave, FailureIsShownWithItsPrefix) {
  test::TempDir dir;
  testing::internal::CaptureStdout();
  const std::string text = save(dir / "missing", {"vorbix"});
  testing::internal::GetCapturedStdout();
  EXPECT_THAT(text, testing::StartsWith("Fout bij het maken van certificaat: "));
  // The prefix alone is not enough; a reason has to follow it.
  EXPECT_GT(text.size(), std::string("Fout bij het maken van certificaat: ").size());
  EXPECT_FALSE(test::exists(dir / "missing"));
}

}  // namespace
}  // namespace vorbix::cmd::gui::cert
