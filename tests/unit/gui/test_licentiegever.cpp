// The licensor tab: the composed command lines and what its buttons and
// number field do, with a scripted user in place of the dialogs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <FL/Fl_Group.H>
#include <FL/Fl_Output.H>

#include "gui/licentiegever.hpp"
#include "deposit/make.hpp"
#include "util/error.hpp"
#include "support/testutil.hpp"

namespace vorbix::gui::licentiegever {
namespace {

constexpr const char* kMakeHint = "Vul een nummer en een map in";
constexpr const char* kSendHint = "Kies een map en een bestand";

struct MakeCase {
  const char* name;
  const char* number;
  const char* folder;
  const char* expected;
};

class SetMakeCmd : public testing::TestWithParam<MakeCase> {};

TEST_P(SetMakeCmd, ComposesOrHints) {
  const auto& c = GetParam();
  Fl_Output field(0, 0, 10, 10);
  // Old text in the field makes a case fail if set_make_cmd adds to the field or leaves it alone.
  field.value("earlier text");
  set_make_cmd(field, c.number, c.folder);
  EXPECT_STREQ(field.value(), c.expected);
}

// Words of plain characters stay bare; others go in single quotes, and the blanks of ' 12 ' are
// not trimmed. A quote inside closes the quoted part, adds an escaped quote and opens it again, as
// in the /a/it's case. The number is not checked to be one, but quoting keeps the semicolon of
// abc;rm from ending the command. The hint about the folder's name shows when both texts are there
// but the folder gives no usable name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetMakeCmd,
    testing::Values(
        MakeCase{"example", "12345", "/Users/a/Projects/app", "vorbix make 12345 /Users/a/Projects/app"},
        MakeCase{"plain_words_as_they_are", "007", "rel/a@b%c+d=e:f,g.h_i-j",
                 "vorbix make 007 rel/a@b%c+d=e:f,g.h_i-j"},
        MakeCase{"texts_as_typed_in_quotes", " 12 ", "/a/my app", "vorbix make ' 12 ' '/a/my app'"},
        MakeCase{"number_not_checked", "abc;rm", "/x", "vorbix make 'abc;rm' /x"},
        MakeCase{"quote_in_folder", "1", "/a/it's", "vorbix make 1 '/a/it'\\''s'"},
        MakeCase{"no_number", "", "/Users/a/Projects/app", kMakeHint},
        MakeCase{"no_folder", "12345", "", kMakeHint},
        MakeCase{"nothing", "", "", kMakeHint},
        // Folders that make cannot name a deposit after: no line it would refuse.
        MakeCase{"not_utf8_like_make", "7", "/a/b\xff", "Kies een map met een eigen naam"},
        MakeCase{"root_has_no_name", "7", "/", "Kies een map met een eigen naam"}),
    test::CaseName());

struct SendCase {
  const char* name;
  std::string folder;
  const char* key_file;
  std::string expected;
};

class SetSendCmd : public testing::TestWithParam<SendCase> {};

TEST_P(SetSendCmd, PointsAtTheAnnouncementOfTheFolder) {
  const auto& c = GetParam();
  Fl_Output field(0, 0, 10, 10);
  set_send_cmd(field, c.folder, c.key_file);
  EXPECT_EQ(std::string(field.value()), c.expected);
}

// The announcement is the folder's last name with .json added: /tmp/pick/ gives pick.json and
// proj/. gives proj.json. A byte that is not UTF-8 matters in that last name alone, so a bad
// parent folder still gives b.json. The key file goes in with its whole path.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetSendCmd,
    testing::Values(
        SendCase{"example", "/Users/a/Projects/app", "/Users/a/keys/private.key",
                 "vorbix send app.json /Users/a/keys/private.key"},
        SendCase{"trailing_slash", "/tmp/pick/", "k.key", "vorbix send pick.json k.key"},
        SendCase{"dot_at_end", "proj/.", "k.key", "vorbix send proj.json k.key"},
        SendCase{"relative", "app", "k.key", "vorbix send app.json k.key"},
        SendCase{"spaces_kept_in_quotes", "/a/my app", "/k/my key.key",
                 "vorbix send 'my app.json' '/k/my key.key'"},
        // make refuses to name a deposit after such a folder: no line that
        // points at an announcement it never writes.
        SendCase{"not_utf8_like_make", "/a/b\xff", "k.key", "Kies een map met een eigen naam"},
        SendCase{"not_utf8_below_a_good_name", "/a\xff/b", "k.key", "vorbix send b.json k.key"},
        SendCase{"root_has_no_name", "/", "k.key", "Kies een map met een eigen naam"},
        SendCase{"parent_has_no_name", "a/..", "k.key", "Kies een map met een eigen naam"},
        SendCase{"current_has_no_name", ".", "k.key", "Kies een map met een eigen naam"},
        SendCase{"no_key_file", "/Users/a/Projects/app", "", kSendHint},
        SendCase{"no_folder", "", "/Users/a/keys/private.key", kSendHint}),
    test::CaseName());

// The tab composes lines only for a folder that make can name a deposit
// after, and the send line names the announcement that make then writes.
TEST(ComposedLines, FollowMakesBaseName) {
  // Two of the folders spell the same word: \xc3\xa9 is valid UTF-8, while \xe9 followed by a t is
  // not, since \xe9 has to be followed by continuation bytes.
  for (const std::string folder :
       {"/a/app", "proj/./", "./proj", "a/b/.", "/a/b\xff", "\xc3\xa9t\xc3\xa9", "\xe9t\xe9",
        "a/..", ".", "/", "//", "x/\xff/.."}) {
    SCOPED_TRACE(folder);
    Fl_Output make(0, 0, 10, 10), send(0, 0, 10, 10);
    set_make_cmd(make, "7", folder);
    set_send_cmd(send, folder, "k.key");
    std::string make_line, send_line;
    try {
      // The expected lines come from derive_base_name itself, so the tab is held to its rules even
      // when these change. If it throws, neither line is composed and both fields must show the
      // hint.
      const std::string base = deposit::derive_base_name(folder);
      make_line = "vorbix make 7 " + shell_word(folder);
      send_line = "vorbix send " + shell_word(base + ".json") + " k.key";
    } catch (const Error&) {
      make_line = send_line = "Kies een map met een eigen naam";
    }
    EXPECT_EQ(make.value(), make_line);
    EXPECT_EQ(send.value(), send_line);
  }
}

using test::shell_words;

TEST(ComposedLines, RunAsShownInAShell) {
  struct Case {
    const char* name;
    std::string number, folder, key_file;
  };
  // Unquoted, $HOME would be expanded, * would match file names and 12 345 would be two words; the
  // command has to get the texts as they were typed.
  const std::vector<Case> cases = {
      {"plain", "12345", "/Users/a/Projects/app", "/Users/a/keys/private.key"},
      {"blanks", "12 345", "/home/u/my app", "/home/u/my keys/private.key"},
      {"single_quotes", "'1'", "/home/u/it's", "/k/''.key"},
      {"double_quotes_and_backslash", "\"1\"", "/a/\"b\"\\c", "/k/\\n.key"},
      {"expansions", "$HOME", "/a/$(id)/`id`", "/k/${USER}.key"},
      {"globs_and_tilde", "*", "~/a*b?[c]", "~"},
      {"operators", "1;2", "/a/b&c|d<e>f(g)", "/k/#x!y{z}.key"},
      {"tabs_and_line_ends", "1\t2", "/a/b\nc", "/k/\r.key"},
      {"leading_dash", "-5", "-folder", "--key.key"},
      {"not_ascii", "\xc3\xa9\xc3\xa9n", "/a/caf\xc3\xa9", "/k/\xe2\x82\xac.key"},
  };
  Fl_Output make(0, 0, 10, 10), send(0, 0, 10, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_make_cmd(make, c.number, c.folder);
    EXPECT_EQ(shell_words(make.value()),
              (std::vector<std::string>{"vorbix", "make", c.number, c.folder}))
        << make.value();
    set_send_cmd(send, c.folder, c.key_file);
    // Takes the part after the last slash. For -folder there is none: rfind gives npos, and npos +
    // 1 is 0, so the whole text is the name. A folder ending in a slash or in /. would not suit
    // this shortcut.
    const std::string name = c.folder.substr(c.folder.rfind('/') + 1);
    EXPECT_EQ(shell_words(send.value()),
              (std::vector<std::string>{"vorbix", "send", name + ".json", c.key_file}))
        << send.value();
  }
}

TEST(ComposedLines, WholeTextInTheTooltipFromItsStart) {
  // The apostrophe makes the folder's 60 characters 65 once quoted. With the 18 of "vorbix make
  // 12345 " before it the line is 83 long, over the 64 that fit on one tooltip line.
  const std::string folder = "/home/notaris/Documenten/Deposito's van klanten/2026/project";
  Fl_Output make(0, 0, 10, 10), send(0, 0, 10, 10);
  set_make_cmd(make, "12345", folder);
  set_send_cmd(send, folder, "/home/notaris/sleutels/private.key");
  for (const Fl_Output* field : {&make, &send}) {
    ASSERT_NE(field->tooltip(), nullptr);
    std::string tip = field->tooltip();
    // The tooltip breaks the line only after a '/' or a blank.
    for (std::size_t at = tip.find('\n'); at != std::string::npos; at = tip.find('\n', at)) {
      EXPECT_NE(std::string("/ ").find(tip[at - 1]), std::string::npos) << tip;
      // With the line end erased, the next character takes over its index, so the search can go on
      // from at. What is left in the end must equal the field's value.
      tip.erase(at, 1);
    }
    EXPECT_EQ(tip, field->value());
    EXPECT_EQ(field->position(), 0) << "scrolled to its start";
  }
  set_make_cmd(make, "", folder);
  EXPECT_STREQ(make.tooltip(), "Vul een nummer en een map in");
}

// The tab built in a page, with dialogs that play back what a user chose and
// record the message boxes.
class LicensorTab : public testing::Test {
 protected:
  // The page is the current group until end(), so the widgets that build makes go into it. The
  // dialogs hold the fixture's this and read the answers when they are called, so a test can set a
  // new answer before a button is pressed.
  void SetUp() override {
    page_ = std::make_unique<Fl_Group>(0, 30, 700, 195);
    components::Dialogs dialogs;
    dialogs.choose_path = [this](int kind, const char* filter) {
      chooser_calls_.push_back({kind, filter});
      return answer(folder_answer_);
    };
    dialogs.choose_key_file = [this](const crypto::key::AskPassphrase&) { return answer(key_answer_); };
    dialogs.message = [this](const std::string& text) { messages_.push_back(text); };
    dialogs.copy = [](const std::string&) { FAIL() << "the licensor tab copies nothing"; };
    tab_ = build(dialogs);
    page_->end();
  }
  // The page goes while the fixture's members still exist, since the dialogs refer to them. Its
  // widgets go with it, so the pointers in tab_ are not to be used after this. With no current
  // group, widgets that a later test makes do not join an old one.
  void TearDown() override {
    page_.reset();
    Fl_Group::current(nullptr);
  }

  // A choice, or the error the dialog ends with.
  struct Answer {
    std::string path;
    std::optional<Error> error;
  };
  static std::string answer(const Answer& a) {
    // Throws a copy of the stored error from inside the dialog call, so the tab meets it while its
    // button's callback runs.
    if (a.error) throw *a.error;
    return a.path;
  }

  void type_number(const char* text) {
    // Setting the value from code does not run the callback, so the next line calls it by hand.
    tab_.number->value(text);
    tab_.number->do_callback();  // leaving the field after a change
  }
  void choose_folder(Answer a) {
    folder_answer_ = std::move(a);
    tab_.choose_folder->do_callback();
  }
  void choose_key_file(Answer a) {
    key_answer_ = std::move(a);
    tab_.choose_key_file->do_callback();
  }

  // The order matters: tests use index 3 for the make line and index 4 for the send line.
  std::vector<std::string> fields() const {
    return {tab_.number->value(), tab_.folder->value(), tab_.key_file->value(), tab_.make->value(),
            tab_.send->value()};
  }

  struct ChooserCall {
    int kind;
    std::string filter;
  };

  std::unique_ptr<Fl_Group> page_;
  Tab tab_;
  Answer folder_answer_, key_answer_;
  std::vector<ChooserCall> chooser_calls_;
  std::vector<std::string> messages_;
};

TEST_F(LicensorTab, LabelsAndEmptyStart) {
  EXPECT_STREQ(tab_.grid->label(), "Licentiegever\t\t");
  EXPECT_STREQ(tab_.number->label(), "Nummer:");
  EXPECT_STREQ(tab_.folder->label(), "Bronmap:");
  EXPECT_STREQ(tab_.choose_folder->label(), "Kies een map");
  EXPECT_STREQ(tab_.key_file->label(), "Privé-sleutel:");
  EXPECT_STREQ(tab_.choose_key_file->label(), "Kies een bestand");
  EXPECT_STREQ(tab_.make->label(), "Depot-object maken:");
  EXPECT_STREQ(tab_.send->label(), "Aanmeldbericht verzenden:");
  // Both command lines start empty; a hint comes with the first change that touches its line.
  EXPECT_EQ(fields(), (std::vector<std::string>{"", "", "", "", ""}));
  EXPECT_TRUE(tab_.folder->readonly());
  EXPECT_TRUE(tab_.make->readonly());
  EXPECT_FALSE(tab_.number->readonly());
}

TEST_F(LicensorTab, NumberFolderAndKeyComposeBothLines) {
  type_number("12345");
  EXPECT_EQ(fields(), (std::vector<std::string>{"12345", "", "", kMakeHint, ""}))
      << "typing a number never touches the send line";

  // The empty braces mean no error, so the dialog returns the path. Both lines use the folder: the
  // make line is now complete, and the send line shows its hint because the key file is missing.
  choose_folder({"/Users/a/Projects/app", {}});
  ASSERT_EQ(chooser_calls_.size(), 1u);
  EXPECT_EQ(chooser_calls_[0].kind, components::kPickFolder);
  EXPECT_EQ(chooser_calls_[0].filter, "Folders");
  EXPECT_EQ(fields(), (std::vector<std::string>{"12345", "/Users/a/Projects/app", "",
                                                "vorbix make 12345 /Users/a/Projects/app",
                                                kSendHint}));

  choose_key_file({"/Users/a/keys/private.key", {}});
  EXPECT_EQ(fields(), (std::vector<std::string>{"12345", "/Users/a/Projects/app",
                                                "/Users/a/keys/private.key",
                                                "vorbix make 12345 /Users/a/Projects/app",
                                                "vorbix send app.json /Users/a/keys/private.key"}));

  // Emptying the number turns the make line back into its hint, while the send line stands, as it
  // does not use the number.
  type_number("");
  EXPECT_EQ(fields()[3], kMakeHint);
  EXPECT_EQ(fields()[4], "vorbix send app.json /Users/a/keys/private.key");
  EXPECT_TRUE(messages_.empty());
}

TEST_F(LicensorTab, KeyFileFirstThenFolder) {
  // A key file on its own leaves the make line empty, without its hint, as that line does not use
  // the key file.
  choose_key_file({"/k/private.key", {}});
  EXPECT_EQ(fields()[4], kSendHint);
  EXPECT_EQ(fields()[3], "") << "the make line waits for a number or folder";
  choose_folder({"/src/app", {}});
  EXPECT_EQ(fields()[3], kMakeHint);
  EXPECT_EQ(fields()[4], "vorbix send app.json /k/private.key");
}

TEST_F(LicensorTab, FailedChoicesShowAMessageAndChangeNothing) {
  type_number("7");
  choose_folder({"/src/app", {}});
  choose_key_file({"/k/private.key", {}});
  const auto before = fields();

  struct Case {
    const char* name;
    bool folder;  // which button
    Error error;
    std::string message;
  };
  // The button decides the opening words, with map or bestand, and the error adds its outermost
  // message; the inner cause stays out.
  const std::vector<Case> cases = {
      {"cancelled_folder", true, Error("Geen bestand geselecteerd"),
       "Fout bij het kiezen van map: Geen bestand geselecteerd"},
      {"cancelled_key_file", false, Error("Geen bestand geselecteerd"),
       "Fout bij het kiezen van bestand: Geen bestand geselecteerd"},
      {"not_a_key_outermost_only", false,
       Error("error:1E08010C:DECODER routines::unsupported", {"inner cause"}),
       "Fout bij het kiezen van bestand: error:1E08010C:DECODER routines::unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that comparing with a list of one text demands exactly one message
    // box per failure.
    messages_.clear();
    if (c.folder) choose_folder({"", c.error});
    else choose_key_file({"", c.error});
    EXPECT_EQ(messages_, std::vector<std::string>{c.message});
    EXPECT_EQ(fields(), before);
  }
}

}  // namespace
}  // namespace vorbix::gui::licentiegever
