// vorbix as it is installed: `cmake --install` into a temporary prefix, the
// manual pages read by man and lexgrog, the menu entry checked by
// desktop-file-validate, the icons measured by ImageMagick, the changelog
// read by dpkg-parsechangelog, and the bash completion asked in bash itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.hpp"

namespace vorbix {
namespace {

using test::RunResult;
using test::TempDir;
using testing::HasSubstr;

// The Changelog and completion tests read dist/ under this source folder, not the installed
// copies, so they need no installation.
const std::string kSource = VORBIX_SOURCE_DIR;

// The build installed into `prefix`; fails the test when the install does.
void install_into(const std::string& prefix) {
  // ASSERT_EQ needs a function returning void and leaves only that function, so the caller carries
  // on after a failed install with the failure recorded.
  const RunResult r = test::run({VORBIX_CMAKE, "--install", VORBIX_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// A man page rendered as plain text, as a person reads it in a terminal.
RunResult render_man_page(const std::string& page) {
  // With --warnings man reports formatting problems on stderr, which RendersWithoutWarnings
  // expects to be empty. `col -b` drops the backspace overstriking used for bold and `-x` turns
  // tabs into blanks, so that columns can be counted. The fixed width and locale keep the layout
  // the same on every machine.
  return test::sh("man --warnings -l " + test::quote(page) + " | col -bx",
                  {.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}}});
}

// Blank lines stay as empty strings, and a final newline adds no extra line: "a\n\nb\n" gives "a",
// "", "b". Empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One installation serves all tests of a suite, so a test must only read from it. ManPage inherits
// the set-up and is a suite of its own, so it installs again; the two can share dir_ because
// googletest runs suites one after the other.
class Installed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    install_into(dir_->path() + "/usr");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, since dir_ is null outside them.
  static std::string prefix() { return dir_->path() + "/usr"; }

 private:
  static TempDir* dir_;
};
TempDir* Installed::dir_ = nullptr;

TEST_F(Installed, EveryPartLandsInItsFolder) {
  struct Part {
    std::string path;  // under the prefix
    bool executable;
  };
  const std::vector<Part> parts = {
      {"bin/vorbix", true},
      {"bin/vorbix-depot", true},
      {"libexec/vorbix/vorbix-net.so", false},
      {"libexec/vorbix/vorbix-gui.so", false},
      {"share/man/man1/vorbix.1.gz", false},
      {"share/man/man1/vorbix-depot.1.gz", false},
      {"share/applications/vorbix.desktop", false},
      {"share/bash-completion/completions/vorbix", false},
      {"share/doc/vorbix/copyright", false},
      {"share/doc/vorbix/changelog.gz", false},
  };
  for (const Part& part : parts) {
    SCOPED_TRACE(part.path);
    struct stat st{};
    // A missing file ends the test here, because the mode checks below would mean nothing on a
    // zeroed stat.
    ASSERT_EQ(::stat((prefix() + "/" + part.path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Any one of the three execute bits counts as executable: 0755 & 0111 is 0111, while 0644 &
    // 0111 is 0. The modules are loaded rather than run, so they are expected without these bits.
    EXPECT_EQ((st.st_mode & 0111) != 0, part.executable);
  }
  const RunResult version = test::run({prefix() + "/bin/vorbix", "--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "vorbix " VORBIX_VERSION "\n");
}

// The package's copyright file in Debian's machine-readable form: the
// project's own files under the Apache License 2.0, and every licence that a
// Files paragraph names given in full in a paragraph of its own.
TEST_F(Installed, CopyrightFileNamesTheLicenceOfEveryPart) {
  const std::string text = test::read_file(prefix() + "/share/doc/vorbix/copyright");
  std::vector<std::vector<std::string>> paragraphs(1);
  for (const std::string& line : lines_of(text)) {
    if (line.empty()) {
      // A blank line opens a new paragraph only when the last one has lines, so several blank
      // lines in a row separate just once.
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
    } else {
      paragraphs.back().push_back(line);
    }
  }
  // A blank line at the end, or an empty file, leaves one empty paragraph behind. Without it the
  // count below is true and front().front() has a line to read.
  if (paragraphs.back().empty()) paragraphs.pop_back();
  ASSERT_GE(paragraphs.size(), 3U);
  EXPECT_EQ(paragraphs.front().front(),
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");

  // Gives the rest of the first line that starts with the name, a colon and a blank: for "License:
  // Apache-2.0" it skips 7 + 2 characters and returns "Apache-2.0". Continuation lines are not
  // joined, and an absent field gives an empty string.
  const auto field = [](const std::vector<std::string>& para, const std::string& name) {
    for (const std::string& line : para)
      if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    return std::string();
  };
  std::set<std::string> named;
  std::set<std::string> given;
  for (const auto& para : paragraphs) {
    const std::string license = field(para, "License");
    if (!field(para, "Files").empty()) {
      SCOPED_TRACE(para.front());
      EXPECT_FALSE(field(para, "Copyright").empty());
      ASSERT_FALSE(license.empty());
      // An expression is taken apart into its licences: "A and B" adds A and B to the named set.
      // Each must later match the whole License value of a stand-alone paragraph.
      std::istringstream words(license);
      for (std::string word; words >> word;)
        if (word != "and" && word != "or") named.insert(word);
    } else if (!license.empty()) {
      // A stand-alone licence paragraph holds the text (or, for a licence in
      // /usr/share/common-licenses, the notice that points there).
      EXPECT_GT(para.size(), 3U) << license;
      given.insert(license);
    }
  }
  // In this format the last matching Files paragraph wins, so the catch-all "*" has to come before
  // the more specific ones.
  EXPECT_EQ(field(paragraphs.at(1), "Files"), "*");
  EXPECT_EQ(field(paragraphs.at(1), "License"), "Apache-2.0");
  // The check goes one way: each licence named by a Files paragraph needs its own text, but a text
  // that nothing names does not fail.
  for (const std::string& license : named) EXPECT_TRUE(given.count(license) == 1) << license;
  EXPECT_THAT(text, HasSubstr("/usr/share/common-licenses/Apache-2.0"));
}

// The installed program finds its modules in libexec/vorbix: the window opens
// and finds no display (tests/e2e/test_modules_e2e.cpp has every case).
TEST_F(Installed, ProgramLoadsItsModules) {
  TempDir dir;
  const RunResult window = test::run({prefix() + "/bin/vorbix", "gui"},
                                     {.cwd = dir.path(), .env = {{"DISPLAY", std::nullopt}}});
  EXPECT_EQ(window.status, 1);
  EXPECT_EQ(window.err, "Error: Kan het beeldscherm niet openen: ''\n");
}

TEST_F(Installed, IconsAreSquarePngsOfTheirFolderSize) {
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    SCOPED_TRACE(name);
    const std::string icon = prefix() + "/share/icons/hicolor/" + name + "/apps/vorbix.png";
    // Prints the format, the measured size and the channels, so the 16 pixel icon must give
    // exactly "PNG 16x16 srgba". The final "a" is the alpha channel: an icon without transparency
    // fails.
    const RunResult r = test::sh("identify -format '%m %wx%h %[channels]' " + test::quote(icon));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PNG " + name + " srgba");
  }
}

TEST_F(Installed, MenuEntryValidatesAndStartsTheWindow) {
  const std::string entry = prefix() + "/share/applications/vorbix.desktop";
  const RunResult r = test::run({"desktop-file-validate", entry});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Hints are advice; warnings and errors are not.
  EXPECT_THAT(r.out + r.err, testing::Not(HasSubstr("error:")));
  // Both streams are searched, so it does not matter on which one the tool reports.
  EXPECT_THAT(r.out + r.err, testing::Not(HasSubstr("warning:")));

  const std::vector<std::string> lines = lines_of(test::read_file(entry));
  for (const char* wanted : {"Exec=vorbix gui", "Categories=Utility;Security;", "Icon=vorbix",
                             "Type=Application", "Terminal=false"}) {
    // Contains compares whole lines, so an extra argument after "vorbix gui" fails. The name and
    // comment below are matched by their beginning only.
    EXPECT_THAT(lines, testing::Contains(wanted));
  }
  // The Dutch name and comment, in the main (untranslated) keys.
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith("Name=vorbix depot en notaris")));
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith("Comment=Broncode versleuteld deponeren")));
}

// Each page against the help of its program: every command and option the
// program offers is described in its page.
struct PageCase {
  std::string page;     // file name under share/man/man1
  std::string program;  // file name under bin
  // The text lexgrog must print between the quotes: the program's name, " - " and its description,
  // exactly as in the page's NAME section.
  std::string name_line;
};

// googletest finds this by argument-dependent lookup and shows the page's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.page; }

class ManPage : public Installed, public testing::WithParamInterface<PageCase> {};

TEST_P(ManPage, RendersWithoutWarnings) {
  const std::string page = prefix() + "/share/man/man1/" + GetParam().page;
  const RunResult r = render_man_page(page);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("vorbix " VORBIX_VERSION));
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES",
                              "EXAMPLES", "SEE ALSO"}) {
    // The heading must be the whole line, starting in the first column; the same word inside a
    // paragraph does not count.
    EXPECT_THAT(lines_of(r.out), testing::Contains(section));
  }
}

TEST_P(ManPage, LexgrogFindsItsNameLine) {
  const std::string page = prefix() + "/share/man/man1/" + GetParam().page;
  const RunResult r = test::run({"lexgrog", page});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, page + ": \"" + GetParam().name_line + "\"\n");
}

TEST_P(ManPage, DescribesEveryCommandAndOptionOfTheHelp) {
  const std::string program = prefix() + "/bin/" + GetParam().program;
  const RunResult help = test::run({program, "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const RunResult page = render_man_page(prefix() + "/share/man/man1/" + GetParam().page);
  ASSERT_EQ(page.status, 0);

  // Options: every "-x" or "--long" word of the help. Commands: the first
  // word of each line in the help's list of subcommands.
  std::set<std::string> offered;
  bool in_commands = false;
  for (const std::string& line : lines_of(help.out)) {
    std::string spaced = line;
    // Makes "-h,--help" two words, so the short and the long form are checked separately.
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::istringstream words(spaced);
    for (std::string w; words >> w;) {
      // The index of the first other character is also the number of leading dashes: 1 for "-h", 2
      // for "--help", 0 for a plain word. A bare "--" gives npos and falls out at the upper bound,
      // and "-1" falls out because a letter must follow.
      const std::size_t letter = w.find_first_not_of('-');
      if (letter >= 1 && letter <= 2 && letter < w.size() && std::isalpha(static_cast<unsigned char>(w[letter]))) {
        offered.insert(w);
      }
    }
    if (line == "Subcommands:") {
      in_commands = true;
    } else if (in_commands && line.size() > 2 && line[0] == ' ') {
      // Counts on an indent of exactly two blanks: in "  make  text" the name starts at 2 and the
      // next blank is at 6, so 6 - 2 = 4 characters give "make". With a deeper indent the first
      // blank is at 2 already and the word comes out empty.
      offered.insert(line.substr(line.find_first_not_of(' '), line.find(' ', 2) - 2));
    } else if (in_commands && !line.empty()) {
      in_commands = false;
    }
  }
  // Without this, a help text in which nothing was recognised would pass, as the last loop would
  // have nothing to check.
  ASSERT_FALSE(offered.empty()) << help.out;
  // A command or option is described where it is a word of a paragraph's
  // tag in the sections OPTIONS and COMMANDS (the tags are the lines
  // indented by seven blanks: "-h, --help", "make NUMBER SRC_FOLDER ...").
  std::set<std::string> tagged;
  bool in_list = false;
  for (const std::string& line : lines_of(page.out)) {
    // Any line starting in the first column is taken as a heading and switches the list on or off;
    // blank and indented lines leave it as it is.
    if (!line.empty() && line[0] != ' ') in_list = line == "OPTIONS" || line == "COMMANDS";
    // Descriptions are indented deeper than their tags and so are skipped, as are blank lines, for
    // which the search gives npos.
    if (!in_list || line.find_first_not_of(' ') != 7) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      if (w.ends_with(",")) w.pop_back();
      tagged.insert(w);
    }
  }
  // Only words missing from the page fail; the page may describe more than the help. EXPECT lets
  // one run report all the missing words.
  for (const std::string& word : offered) {
    EXPECT_TRUE(tagged.count(word)) << word << " is not described in " << GetParam().page;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ManPage,
    testing::Values(
        PageCase{"vorbix.1.gz", "vorbix",
                 "vorbix - make, send and open encrypted source deposits for a notary"},
        PageCase{"vorbix-depot.1.gz", "vorbix-depot",
                 "vorbix-depot - a small local deposit service for vorbix, on loopback"}),
    [](const testing::TestParamInfo<PageCase>& c) {
      // Test names may not contain a dash, so "vorbix-depot" cannot be used as it is.
      return c.param.program == "vorbix" ? std::string("vorbix") : std::string("depot");
    });

TEST(Changelog, IsADebianChangelogOfThisVersion) {
  // `-S Version` limits the output to that one field of the newest entry, which must equal the
  // version built in.
  const RunResult r =
      test::run({"dpkg-parsechangelog", "-l", kSource + "/dist/changelog", "-S", "Version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, VORBIX_VERSION "\n");
}

// The completion function asked as bash asks it: the words of the line (as
// bash splits them: "=" and ":" are words of their own) and the index of the
// word being completed, which is always the last one here.
struct CompletionCase {
  std::string name;
  // Starts with the program's own name. An empty last word means that the cursor stands after a
  // blank with nothing typed yet.
  std::vector<std::string> words;
  std::vector<std::string> offered;  // in any order
};

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class Completion : public testing::TestWithParam<CompletionCase> {
 protected:
  // The folder the line is typed in.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // One file of each kind at the top level, so a completion that filters by kind shows exactly
    // which one it picked. "my dir" has a blank, to catch an offer split in two, and "other" holds
    // only a .txt, for the case where no file of the wanted kind exists.
    for (const char* file : {"a.json", "b.key", "c.txt", "d.bin", "e.csv", "f.fp", "my dir/h.txt",
                             "sub/g.json", "other/notes.txt"}) {
      test::write_file(*dir_ / file, "");
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* Completion::dir_ = nullptr;

TEST_P(Completion, Offers) {
  const CompletionCase& c = GetParam();
  std::string words;
  // Quoting keeps an empty word as an element of the array, so that COMP_CWORD still points at the
  // last one.
  for (const std::string& w : c.words) words += " " + test::quote(w);
  // For the words vorbix, diff and "--" the script sets COMP_WORDS to those three and COMP_CWORD
  // to 3 - 1 = 2, calls the function without arguments and prints each reply on its own line. A
  // case needs at least one word, or the subtraction wraps around.
  const std::string script = "source " + test::quote(kSource + "/dist/bash-completion/vorbix") +
                             "\nCOMP_WORDS=(" + words + ")\nCOMP_CWORD=" +
                             std::to_string(c.words.size() - 1) +
                             "\n_vorbix\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  // No startup files are read, so a user's own bash settings cannot change the result. The working
  // folder decides which paths are offered.
  const RunResult r = test::run({"bash", "--norc", "--noprofile", "-c", script}, {.cwd = dir_->path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The exit status is that of the final printf, so a complaint from within the completion shows
  // only here.
  EXPECT_EQ(r.err, "");
  std::vector<std::string> got = lines_of(r.out);
  // With no replies printf still prints one empty line, which has to go for "nothing offered" to
  // equal an empty list.
  got.erase(std::remove(got.begin(), got.end(), ""), got.end());
  // Order is free but the number of offers is not: one offered twice fails.
  EXPECT_THAT(got, testing::UnorderedElementsAreArray(c.offered));
}

// What an empty first argument must offer, no more and no less, so adding or removing a command in
// the completion means changing this list too.
const std::vector<std::string> kAllCommands = {
    "make", "send", "key", "decrypt", "from-announcement", "cert", "fingerprint", "diff", "verify",
    "gui", "help"};

INSTANTIATE_TEST_SUITE_P(
    Lines, Completion,
    testing::Values(
        CompletionCase{"Commands", {"vorbix", ""}, kAllCommands},
        CompletionCase{"CommandByPrefix", {"vorbix", "f"}, {"fingerprint", "from-announcement"}},
        CompletionCase{"CommandAfterHost", {"vorbix", "http", ":", "//depot/", "m"}, {"make"}},
        CompletionCase{"GlobalOptions",
                       {"vorbix", "-"},
                       {"-v", "--verbose", "-q", "--quiet", "-h", "--help", "-V", "--version",
                        "--input-folder", "--output-folder", "--passphrase-file"}},
        CompletionCase{"DiffOptions",
                       {"vorbix", "diff", "--"},
                       {"--verbose", "--quiet", "--help", "--list", "--json", "--old-prefix",
                        "--new-prefix"}},
        CompletionCase{"MakeNumberIsNotAPath", {"vorbix", "make", ""}, {}},
        CompletionCase{"MakeSourceFolder", {"vorbix", "make", "2025-001", ""}, {"my dir", "other", "sub"}},
        CompletionCase{"MakeBaseNameIsNotAPath", {"vorbix", "make", "2025-001", "sub", ""}, {}},
        CompletionCase{"SendAnnouncement", {"vorbix", "send", ""}, {"a.json", "my dir", "other", "sub"}},
        CompletionCase{"SendKey", {"vorbix", "-v", "send", "a.json", ""}, {"b.key", "my dir", "other", "sub"}},
        CompletionCase{"SendAnnouncementInAFolder", {"vorbix", "send", "sub/"}, {"sub/g.json"}},
        CompletionCase{"AnyFileWhereNoneOfTheKind", {"vorbix", "send", "other/"}, {"other/notes.txt"}},
        CompletionCase{"KeyFile", {"vorbix", "key", "0a1b", ""}, {"b.key", "my dir", "other", "sub"}},
        CompletionCase{"DecryptObject", {"vorbix", "decrypt", ""}, {"d.bin", "my dir", "other", "sub"}},
        CompletionCase{"DecryptSessionKeyFromStandardInput", {"vorbix", "decrypt", "d.bin", ""}, {"-"}},
        CompletionCase{"DecryptSessionKeyDash",
                       {"vorbix", "decrypt", "d.bin", "-"},
                       {"-", "-v", "--verbose", "-q", "--quiet", "-h", "--help"}},
        CompletionCase{"FromAnnouncementFiles",
                       {"vorbix", "from-announcement", "a.json", ""},
                       {"b.key", "my dir", "other", "sub"}},
        CompletionCase{"VerifyAnnouncement", {"vorbix", "verify", ""}, {"a.json", "my dir", "other", "sub"}},
        CompletionCase{"VerifyKeyFile", {"vorbix", "verify", "a.json", ""}, {"b.key", "my dir", "other", "sub"}},
        CompletionCase{"VerifyOptions", {"vorbix", "verify", "--"}, {"--verbose", "--quiet", "--help", "--json"}},
        CompletionCase{"FingerprintFolder", {"vorbix", "fingerprint", ""}, {"my dir", "other", "sub"}},
        CompletionCase{"DiffSides",
                       {"vorbix", "diff", "-j", "e.csv", ""},
                       {"e.csv", "f.fp", "my dir", "other", "sub"}},
        CompletionCase{"DiffAfterPrefixOption",
                       {"vorbix", "diff", "--old-prefix", "x", "e"},
                       {"e.csv"}},
        CompletionCase{"FolderOption", {"vorbix", "--input-folder", "s"}, {"sub"}},
        CompletionCase{"FolderOptionWithEquals", {"vorbix", "--output-folder", "=", "o"}, {"other"}},
        CompletionCase{"AfterFolderOption",
                       {"vorbix", "--input-folder", "=", "sub", "decrypt", ""},
                       {"d.bin", "my dir", "other", "sub"}},
        CompletionCase{"HelpTopics", {"vorbix", "help", "d"}, {"decrypt", "diff"}},
        CompletionCase{"CertTakesNothing", {"vorbix", "cert", ""}, {}},
        CompletionCase{"CertOptions", {"vorbix", "cert", "--"}, {"--verbose", "--quiet", "--help", "--passphrase"}},
        CompletionCase{"PassphraseFile", {"vorbix", "--passphrase-file", "o"}, {"other"}},
        CompletionCase{"AfterPassphraseFile",
                       {"vorbix", "--passphrase-file", "c.txt", "key", "0a1b", ""},
                       {"b.key", "my dir", "other", "sub"}}),
    test::CaseName());

TEST(CompletionScript, BindsTheFunctionToVorbix) {
  // `complete -p` prints the binding as a command that would recreate it. The && makes a script
  // that fails to load fail the test by its status.
  const RunResult r = test::run(
      {"bash", "--norc", "--noprofile", "-c",
       "source " + test::quote(kSource + "/dist/bash-completion/vorbix") + " && complete -p vorbix"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "complete -F _vorbix vorbix\n");
}

}  // namespace
}  // namespace vorbix
