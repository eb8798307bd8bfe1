// The notary tab: unwrapping object keys made by the openssl command, and
// what its fields and buttons do with a scripted user in place of the dialogs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Group.H>

#include "gui/notaris.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::gui::notaris {
namespace {

using testing::HasSubstr;

// How OpenSSL refuses an object key made for another notary: at the OAEP
// decoding or, when the object key is larger than that key's modulus, before it.
auto RsaRefusal() {
  // Which text comes up varies with the keys, which are random on every run: the object key is a
  // number below the first notary's modulus, but it can still be at or above the other's.
  return testing::AnyOf(HasSubstr("rsa routines::oaep decoding error"),
                        HasSubstr("rsa routines::data too large for modulus"));
}

// Writes two digits per byte, high half first, so the 32 bytes of a session key become 64 digits.
// `digits` must hold sixteen characters.
std::string to_hex(const std::string& bytes, const char* digits = "0123456789abcdef") {
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xC2 is negative, and shifting it would index in front
    // of `digits`.
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Two notaries' keys made by the openssl command (one PKCS#1, one PKCS#8),
// and a session key wrapped for the first by RSA-OAEP with SHA-256.
class NotaryKeys : public testing::Test {
 protected:
  // Runs once before the tests of a suite. NotaryTab inherits it, so that suite gets fresh keys of
  // its own and the static members below are filled again.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const std::string d = dir_->path();
    // With `set -e` the first failing command ends the script with its status; without it only the
    // last command would count, and the tests would run on missing files. The last command
    // encrypts the first key under a passphrase, so both files open the same object key.
    const auto r = test::sh(
        "set -e; cd '" + d + "';"
        "openssl genrsa -traditional -out notary.key 2048 2>/dev/null;"
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key 2>/dev/null;"
        "openssl pkey -in notary.key -pubout -out notary.pub;"
        "head -c 32 /dev/urandom > session.bin;"
        "openssl pkeyutl -encrypt -pubin -inkey notary.pub -in session.bin -out wrapped.bin"
        " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256;"
        "openssl pkey -in notary.key -aes256 -passout pass:geheim -out notary-enc.key");
    // A failed ASSERT leaves this function at once, so nothing is read after a failed script.
    ASSERT_EQ(r.status, 0) << r.err;
    session_hex_ = to_hex(test::read_file(d + "/session.bin"));
    wrapped_ = test::read_file(d + "/wrapped.bin");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Only joins the path, so it also serves for a file that does not exist, such as missing.key.
  static std::string key(const char* name) { return *dir_ / name; }
  static std::string object_key() { return to_hex(wrapped_); }

  static inline test::TempDir* dir_ = nullptr;
  static inline std::string session_hex_;
  static inline std::string wrapped_;
};

TEST_F(NotaryKeys, UnwrapsTheSessionKey) {
  ASSERT_EQ(session_hex_.size(), 64u);
  struct Case {
    const char* name;
    std::string key_file;
    std::string object_key;
  };
  // The UTF-8 bytes of U+00A0, U+3000 and U+2003. A strip that knows ASCII blanks only would leave
  // them in place, and they would then count as invalid digits.
  const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80", em = "\xe2\x80\x83";
  const std::vector<Case> cases = {
      {"as_in_the_announcement", key("notary.key"), object_key()},
      {"upper_case", key("notary.key"), to_hex(wrapped_, "0123456789ABCDEF")},
      {"blanks_and_lines_around", key("notary.key"), " \t\n" + object_key() + "\r\n "},
      {"unicode_spaces_around", key("notary.key"), nbsp + ideographic + object_key() + em + nbsp},
      {"spaces_around_key_file", "  " + key("notary.key") + "\n", object_key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decrypt(c.key_file, c.object_key), session_hex_);
  }
}

TEST_F(NotaryKeys, RefusesWhatCannotBeUnwrapped) {
  struct Case {
    const char* name;
    std::string key_file;
    std::string object_key;
    testing::Matcher<std::string> message;
  };
  const std::string nbsp = "\xc2\xa0";
  // For cases that must fail with some text but whose wording is left open.
  const auto any = testing::Not(testing::IsEmpty());
  // Two orders are fixed here. Blanks are stripped before positions are counted: "  0g12" becomes
  // "0g12", so the 'g' is at 1, not 3. The length is checked before the digits: "xyz" holds no hex
  // digit at all, yet its three characters give the odd-number error. The bad-character cases
  // therefore have an even length, such as the six of "ab cd0". A cut to 64 digits leaves 32 of
  // the object key's 256 bytes, which is valid hex but too short for the key.
  const std::vector<Case> cases = {
      {"no_key_file_chosen", "", object_key(), testing::Eq("No such file or directory")},
      {"blank_key_file", "  ", object_key(), testing::Eq("No such file or directory")},
      {"missing_key_file", key("missing.key"), object_key(), testing::Eq("No such file or directory")},
      {"public_key_is_no_private_key", key("notary.pub"), object_key(), any},
      {"another_notarys_key", key("other.key"), object_key(), RsaRefusal()},
      {"odd_number_of_digits", key("notary.key"), object_key().substr(1), testing::Eq("Odd number of digits")},
      {"odd_checked_first", key("notary.key"), "xyz", testing::Eq("Odd number of digits")},
      {"position_in_stripped_text", key("notary.key"), "  0g12",
       testing::Eq("Invalid character 'g' at position 1")},
      {"space_inside", key("notary.key"), "ab cd0", testing::Eq("Invalid character ' ' at position 2")},
      {"unicode_space_inside", key("notary.key"), "ab" + nbsp + "cd", HasSubstr("Invalid character")},
      {"truncated_object_key", key("notary.key"), object_key().substr(0, 64), any},
      {"empty_object_key", key("notary.key"), "   ", any},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const std::string out = decrypt(c.key_file, c.object_key);
      ADD_FAILURE() << "no error, got " << out;
    } catch (const std::exception& e) {
      EXPECT_THAT(std::string(e.what()), c.message);
    }
  }
}

// The tab built in a page, with dialogs that play back what a user chose and
// record message boxes and the clipboard.
class NotaryTab : public NotaryKeys {
 protected:
  void SetUp() override {
    // Has to come before build(): a new Fl_Group makes itself the current group, and widgets made
    // after it become its children.
    page_ = std::make_unique<Fl_Group>(0, 30, 700, 195);
    components::Dialogs dialogs;
    dialogs.choose_path = [](int, const char*) -> std::string {
      ADD_FAILURE() << "the notary tab asks for no folder";
      return "";
    };
    dialogs.choose_key_file = [this](const crypto::key::AskPassphrase& ask) -> std::string {
      // A set error wins over the answer. It stays set, and is thrown at each press of the button,
      // until choose_key_file() clears it.
      if (key_error_) throw *key_error_;
      // As the real chooser does, where a test asks for it.
      if (read_chosen_) crypto::key::read_private_key(key_answer_, ask);
      return key_answer_;
    };
    // The prompt is recorded before an answer is looked up, so a cancelled question counts too. An
    // empty list means cancel, while an empty string in the list is a password typed as nothing.
    dialogs.ask_password = [this](const std::string& prompt) -> std::optional<crypto::SecretBytes> {
      prompts_.push_back(prompt);
      if (passwords_.empty()) return std::nullopt;  // cancelled
      const std::string typed = passwords_.front();
      passwords_.erase(passwords_.begin());
      return crypto::SecretBytes(std::vector<std::uint8_t>(typed.begin(), typed.end()));
    };
    dialogs.message = [this](const std::string& text) { messages_.push_back(text); };
    dialogs.copy = [this](const std::string& text) { clipboard_.push_back(text); };
    tab_ = build(dialogs);
    // Closes the group that its constructor opened; widgets made later would otherwise be added to
    // it.
    page_->end();
  }
  void TearDown() override {
    // Deleting the group deletes the widgets in it, so they may not be used through tab_ after
    // this.
    page_.reset();
    Fl_Group::current(nullptr);
  }

  // Sets the scripted answer and presses the button. Without the reset, an error left by
  // fail_key_file() would be thrown again.
  void choose_key_file(std::string path) {
    key_answer_ = std::move(path);
    key_error_.reset();
    tab_.choose_key_file->do_callback();
  }
  void fail_key_file(Error error) {
    key_error_ = std::move(error);
    tab_.choose_key_file->do_callback();
  }
  // Setting the value from code runs no callback, so the change has to be announced by hand.
  void enter_object_key(const std::string& text) {
    tab_.object_key->value(text.c_str());
    tab_.object_key->do_callback();  // leaving the field after a change
  }

  std::unique_ptr<Fl_Group> page_;
  Tab tab_;
  std::string key_answer_;
  std::optional<Error> key_error_;
  // While this is off, the scripted chooser returns the path unread, so an unsuitable key shows up
  // only when an object key is entered.
  bool read_chosen_ = false;
  std::vector<std::string> passwords_;  // what the password dialog is given, in turn
  std::vector<std::string> prompts_;
  std::vector<std::string> messages_, clipboard_;
};

TEST_F(NotaryTab, LabelsAndEmptyStart) {
  EXPECT_STREQ(tab_.grid->label(), "Notaris\t\t");
  EXPECT_STREQ(tab_.key_file->label(), "Privé-sleutel:");
  EXPECT_STREQ(tab_.choose_key_file->label(), "Kies een bestand");
  EXPECT_STREQ(tab_.object_key->label(), "Object-sleutel:");
  EXPECT_STREQ(tab_.result->label(), "Eenmalige sleutel:");
  EXPECT_STREQ(tab_.copy->label(), "Kopieer");
  EXPECT_STREQ(tab_.key_file->value(), "");
  EXPECT_STREQ(tab_.object_key->value(), "");
  EXPECT_STREQ(tab_.result->value(), "");
  EXPECT_TRUE(tab_.result->readonly());
  EXPECT_FALSE(tab_.object_key->readonly());
}

TEST_F(NotaryTab, ObjectKeyBeforeKeyFileThenAgain) {
  enter_object_key(object_key());
  EXPECT_STREQ(tab_.result->value(), "Ontsleutelen mislukt: No such file or directory");

  choose_key_file(key("notary.key"));
  EXPECT_EQ(tab_.key_file->value(), key("notary.key"));
  EXPECT_STREQ(tab_.result->value(), "Ontsleutelen mislukt: No such file or directory")
      << "choosing a key decrypts nothing by itself";

  // Entering the object key again is what starts the unwrapping; the blanks around it are
  // stripped.
  enter_object_key("  " + object_key() + "  ");
  EXPECT_EQ(tab_.result->value(), session_hex_);

  tab_.copy->do_callback();
  EXPECT_EQ(clipboard_, std::vector<std::string>{session_hex_});
  EXPECT_TRUE(messages_.empty());
}

TEST_F(NotaryTab, ErrorsReplaceTheResultAndCanBeCopied) {
  choose_key_file(key("notary.key"));
  enter_object_key(object_key());
  ASSERT_EQ(tab_.result->value(), session_hex_);

  // Three valid hex digits, refused only for their odd number.
  enter_object_key("abc");
  EXPECT_STREQ(tab_.result->value(), "Ontsleutelen mislukt: Odd number of digits");
  tab_.copy->do_callback();

  choose_key_file(key("other.key"));
  enter_object_key(object_key());
  EXPECT_THAT(tab_.result->value(), testing::StartsWith("Ontsleutelen mislukt: "));
  EXPECT_THAT(tab_.result->value(), RsaRefusal());

  // Copy was pressed once, while the error for "abc" stood in the field, so the later RSA error is
  // not on the clipboard.
  EXPECT_EQ(clipboard_, std::vector<std::string>{"Ontsleutelen mislukt: Odd number of digits"});
}

TEST_F(NotaryTab, RefusedKeyFileKeepsTheFieldAndShowsAMessage) {
  // A good choice comes first, so that the field has a value the two refusals could lose.
  choose_key_file(key("notary.key"));
  // The second argument appears nowhere in the expected message: the box shows the first text
  // alone.
  fail_key_file(Error("error:1E08010C:DECODER routines::unsupported", {"PEM_read_bio"}));
  fail_key_file(Error("Geen bestand geselecteerd"));
  EXPECT_EQ(tab_.key_file->value(), key("notary.key"));
  EXPECT_EQ(messages_,
            (std::vector<std::string>{
                "Fout bij het kiezen van bestand: error:1E08010C:DECODER routines::unsupported",
                "Fout bij het kiezen van bestand: Geen bestand geselecteerd"}));
}

TEST_F(NotaryTab, WholeSessionKeyInTheTooltip) {
  choose_key_file(key("notary.key"));
  enter_object_key(object_key());
  ASSERT_EQ(tab_.result->value(), session_hex_);
  ASSERT_NE(tab_.result->tooltip(), nullptr);
  EXPECT_EQ(tab_.result->tooltip(), session_hex_) << "64 digits on one line";
  EXPECT_EQ(tab_.result->position(), 0) << "its start in view";
  // A long path is broken into lines (after a '/') and otherwise kept.
  ASSERT_NE(tab_.key_file->tooltip(), nullptr);
  // The path of the temporary folder varies, so the places of the breaks are not fixed; with the
  // breaks removed the text must be the path again.
  std::string tip = tab_.key_file->tooltip();
  std::erase(tip, '\n');
  EXPECT_EQ(tip, key("notary.key"));
  enter_object_key("abc");
  EXPECT_STREQ(tab_.result->tooltip(), "Ontsleutelen mislukt: Odd number of digits");
}

TEST_F(NotaryTab, CopySaysSoForAMoment) {
  choose_key_file(key("notary.key"));
  enter_object_key(object_key());
  tab_.copy->do_callback();
  EXPECT_EQ(clipboard_, std::vector<std::string>{session_hex_});
  // Checked before the event loop runs, so no timer can have put the old label back yet.
  EXPECT_STREQ(tab_.copy->label(), "Gekopieerd");
  // The event loop puts the label back after a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The 60 seconds are only an upper bound for slow machines. The loop stops as soon as the label
  // is back, and the check after it tells which of the two ended it.
  while (std::string(tab_.copy->label()) != "Kopieer" &&
         std::chrono::steady_clock::now() < deadline) {
    // FLTK runs its timers inside the event loop, so merely sleeping here would never change the
    // label.
    Fl::wait(0.1);
  }
  EXPECT_STREQ(tab_.copy->label(), "Kopieer");
}

TEST_F(NotaryTab, CopyTakesAnEmptyResultAsItIs) {
  // The result is still empty, and the clipboard must get one entry holding an empty string, not
  // none.
  tab_.copy->do_callback();
  EXPECT_EQ(clipboard_, std::vector<std::string>{""});
}

// A key encrypted by the openssl command: its passphrase is asked once,
// when the file is chosen, and opens every object key after that; a wrong
// or cancelled one refuses the file and the field keeps what it had.
TEST_F(NotaryTab, EncryptedKeyAsksItsPassphraseOnce) {
  // Makes the scripted chooser really read the file, which is the moment the passphrase is asked.
  read_chosen_ = true;
  const std::string prompt = "Wachtwoord voor '" + key("notary-enc.key") + "':";
  // An empty `typed` is a cancel and {""} an empty password; both end in the same message.
  // Messages are compared by their start only, because the path follows.
  const struct {
    const char* name;
    std::vector<std::string> typed;
    const char* message;
  } refused[] = {
      {"cancelled", {}, "Fout bij het kiezen van bestand: Geen wachtwoord gegeven voor '"},
      {"empty", {""}, "Fout bij het kiezen van bestand: Geen wachtwoord gegeven voor '"},
      {"wrong", {"fout"}, "Fout bij het kiezen van bestand: Het wachtwoord voor '"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the single prompt and message expected below belong to it.
    messages_.clear();
    prompts_.clear();
    passwords_ = c.typed;
    choose_key_file(key("notary-enc.key"));
    EXPECT_EQ(prompts_, std::vector<std::string>{prompt});
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_THAT(messages_[0], testing::StartsWith(c.message));
    // No choice has succeeded so far, so keeping the old value means staying empty.
    EXPECT_STREQ(tab_.key_file->value(), "");
  }

  messages_.clear();
  prompts_.clear();
  passwords_ = {"geheim"};
  choose_key_file(key("notary-enc.key"));
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(tab_.key_file->value(), key("notary-enc.key"));
  // The only password was used up at the choice. If unwrapping asked again, the dialog would
  // answer with a cancel, and the prompts would number more than one.
  for (int i = 0; i < 2; ++i) {
    enter_object_key(i ? " " + object_key() : object_key());
    EXPECT_EQ(tab_.result->value(), session_hex_);
  }
  EXPECT_EQ(prompts_.size(), 1u) << "asked again";
}

}  // namespace
}  // namespace vorbix::gui::notaris
