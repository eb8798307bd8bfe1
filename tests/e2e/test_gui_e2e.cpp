// The window as a person uses it: the program runs on its own X server
// (Xvfb), xdotool moves the mouse and presses keys, xclip reads the clipboard,
// a small owner of our own (support/selection_owner.cpp) fills it, and
// ImageMagick's import keeps a screenshot of every tab under the build folder
// (gui-screenshots/).
//
// The window is 700 x 225 and its layout is fixed, so the tests click at the
// middle of the widgets, in window coordinates: the tab bar is 30 pixels
// high, the rows of a tab are 25 high at y = 45, 80, 115, 150 and 185; a
// full-width field spans x = 230..685, a field with a button x = 230..522 and
// the button x = 522..685.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/testutil.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace vorbix {
namespace {

using namespace std::chrono_literals;
using test::RunResult;
using test::TempDir;
using testing::HasSubstr;

// Where widgets are, in window coordinates.
struct Point {
  int x, y;
};
// The tabs (Notaris, at 45, is the one the window opens on).
constexpr Point kTabLicentiegever{170, 15}, kTabCertificaten{320, 15};
constexpr int kRowY[] = {57, 92, 127, 162, 197};
constexpr int kFieldX = 457;       // a field alone in its cell
constexpr int kPairFieldX = 376;   // a field beside its button
constexpr int kPairButtonX = 603;  // the button beside it
// In FLTK's own file dialog, relative to its window: the file name field.
constexpr Point kChooserName{300, 322};

const std::string kTitle = "^vorbix tool v2\\.0\\.5 - ";

std::string screenshot_dir() {
  const std::string dir = std::string(VORBIX_BUILD_DIR) + "/gui-screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// Starts a program with its output in files; kills it if it is still running
// at the end.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& out_file, const std::string& err_file, const std::string& cwd = "") {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      all[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> env_strings, args = argv;
    for (const auto& [k, v] : all) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status (128 + signal when killed), or none if it is still
  // running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait(5s)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// A private X server on a free display, found by Xvfb itself (-displayfd).
class XServer {
 public:
  explicit XServer(const std::string& log_file) {
    int fds[2];
    if (::pipe(fds) != 0) {
      error_ = "no pipe";
      return;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]),
                                           "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                           // No reset when the last client goes: the next
                                           // program of the same test connects at once.
                                           "-noreset"};
    process_.emplace(argv, std::map<std::string, std::string>{}, log_file, log_file);
    ::close(fds[1]);
    if (!process_->started()) {
      error_ = "Xvfb is not installed";
      ::close(fds[0]);
      return;
    }
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    number.erase(std::remove(number.begin(), number.end(), '\n'), number.end());
    if (number.empty()) {
      error_ = "Xvfb did not start: " + test::read_file(log_file);
      process_.reset();
      return;
    }
    display_ = ":" + number;
  }

  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<Process> process_;
  std::string display_;
  std::string error_;
};

// One session: an X server, two home folders whose FLTK settings choose
// FLTK's own file dialog (most tests type paths into its name field) or the
// GTK one (driven by clicks in its folder list), and the program in the
// window.
class Gui : public testing::Test {
 protected:
  void SetUp() override {
    x_.emplace(dir_ / "xvfb.log");
    if (x_->display().empty()) GTEST_SKIP() << "no X server could be started: " << x_->error();
    for (const auto& [home, gtk] : {std::pair{"home", "0"}, std::pair{"home-gtk", "1"}}) {
      test::write_file(dir_ / (std::string(home) + "/.fltk/fltk.org/fltk.prefs"),
                       std::string("; FLTK preferences file format 1.0\n; vendor: fltk.org\n"
                                   "; application: fltk\n\n[.]\n\n[./options]\n\nFNFCUsesGTK:") +
                           gtk + "\n");
    }
    // The GTK dialog opens on the program's working folder, in a size of its
    // own, and lists folders by name (rows 25 pixels apart).
    test::write_file(dir_ / "home-gtk/.config/gtk-2.0/gtkfilechooser.ini",
                     "[Filechooser Settings]\nLocationMode=path-bar\nShowHidden=false\n"
                     "ShowSizeColumn=true\nGeometryX=0\nGeometryY=0\nGeometryWidth=780\n"
                     "GeometryHeight=585\nSortColumn=name\nSortOrder=ascending\nStartupMode=cwd\n");
    for (const char* tool : {"xdotool", "xclip", "xprop", "import", "convert"}) {
      ASSERT_EQ(test::sh(std::string("command -v ") + tool).status, 0) << tool << " is missing";
    }
  }

  // Which file dialog the program gets: FLTK's own or the GTK one.
  enum class Dialog { kFltk, kGtk };

  // Starts the program (in the test's folder unless `cwd` is given) and
  // waits for its window.
  void start(std::vector<std::string> args = {}, Dialog dialog = Dialog::kFltk,
             std::string cwd = "") {
    args.insert(args.begin(), VORBIX_BIN);
    app_.emplace(args,
                 std::map<std::string, std::string>{
                     {"DISPLAY", x_->display()},
                     {"HOME", dir_ / (dialog == Dialog::kGtk ? "home-gtk" : "home")},
                     {"XDG_CONFIG_HOME",
                      dir_ / (dialog == Dialog::kGtk ? "home-gtk/.config" : "home/.config")},
                     // Fonts are set up once per process by the font library and kept.
                     {"LSAN_OPTIONS", "suppressions=" + suppressions() + ":print_suppressions=0"},
                 },
                 dir_ / "out.txt", dir_ / "err.txt", cwd.empty() ? dir_.path() : cwd);
    ASSERT_TRUE(app_->started());
    window_ = wait_for_window(kTitle);
    ASSERT_FALSE(window_.empty()) << "no window; stderr: " << test::read_file(dir_ / "err.txt");
  }

  // An absolute path: the program runs in another folder, and __FILE__ may
  // be relative to the build folder (a compiler cache rewrites it so).
  static std::string suppressions() {
    return std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path() /
                                     "gui_lsan.supp")
        .string();
  }

  RunResult x(const std::vector<std::string>& argv) {
    return test::run(argv, {.env = {{"DISPLAY", x_->display()}}, .timeout_seconds = static_cast<int>(test::kPatience.count())});
  }
  RunResult xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return x(args);
  }

  std::set<std::string> visible_windows() {
    const auto r = xdotool({"search", "--onlyvisible", "--name", ""});
    std::set<std::string> ids;
    std::string id;
    for (char c : r.out) {
      if (c == '\n') {
        if (!id.empty()) ids.insert(id);
        id.clear();
      } else {
        id += c;
      }
    }
    return ids;
  }

  // The first visible window whose name matches, or "" after a while.
  std::string wait_for_window(const std::string& name_regex) {
    return test::eventually(
        [&]() -> std::string {
          const auto r = xdotool({"search", "--onlyvisible", "--name", name_regex});
          return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
        },
        [](const std::string& id) { return !id.empty(); });
  }

  // A window that was not there before (a message box, a tooltip), or ""
  // after a while.
  std::string wait_for_new_window(const std::set<std::string>& before) {
    return test::eventually(
        [&]() -> std::string {
          for (const auto& id : visible_windows()) {
            if (!before.count(id) && xdotool({"getwindowgeometry", id})
                                             .out.find("Geometry: 1x1") == std::string::npos) {
              return id;
            }
          }
          return "";
        },
        [](const std::string& id) { return !id.empty(); }, 2 * test::kPatience);
  }

  bool window_gone(const std::string& id) {
    return test::eventually([&] { return !visible_windows().count(id); },
                            [](bool gone) { return gone; });
  }

  void click(const std::string& window, Point p) {
    ASSERT_EQ(xdotool({"mousemove", "--window", window, std::to_string(p.x), std::to_string(p.y),
                       "click", "1"})
                  .status,
              0);
  }
  void click(Point p) { click(window_, p); }
  void keys(std::vector<std::string> names) {
    names.insert(names.begin(), "key");
    ASSERT_EQ(xdotool(names).status, 0);
  }
  void type(const std::string& text) {
    ASSERT_EQ(xdotool({"type", "--delay", "20", text}).status, 0);
  }

  void double_click(const std::string& window, Point p) {
    ASSERT_EQ(xdotool({"mousemove", "--window", window, std::to_string(p.x), std::to_string(p.y),
                       "click", "--repeat", "2", "--delay", "80", "1"})
                  .status,
              0);
  }
  // Rests the mouse on a widget of the window and waits for its tooltip,
  // which it returns ("" when none comes). The mouse comes from an empty spot
  // of the page: a tooltip shows for a widget the mouse enters. The window
  // takes a run of moves as one, at the last place, so the mouse stays on the
  // empty spot until the window has seen it there: the tooltip of the last
  // call has gone. The mouse must not rest on the widget before the call.
  std::string tooltip_of(Point p) {
    EXPECT_EQ(xdotool({"mousemove", "--window", window_, "10", "215"}).status, 0);
    if (!tooltip_.empty()) {
      EXPECT_TRUE(window_gone(tooltip_)) << "the last tooltip stays";
    }
    const auto before = visible_windows();
    EXPECT_EQ(xdotool({"mousemove", "--window", window_, std::to_string(p.x),
                       std::to_string(p.y)})
                  .status,
              0);
    tooltip_ = wait_for_new_window(before);
    if (!tooltip_.empty()) wait_drawn(tooltip_);
    return tooltip_;
  }

  // The size of a window.
  Point size_of(const std::string& id) {
    const auto r = xdotool({"getwindowgeometry", id});
    Point size{-1, -1};
    const auto at = r.out.find("Geometry: ");
    if (at != std::string::npos) {
      std::sscanf(r.out.c_str() + at, "Geometry: %dx%d", &size.x, &size.y);
    }
    return size;
  }

  // The greys of a rectangle of a window, from 0 (black) to 1 (white): its
  // darkest pixel, its mean and its lightest pixel. A button's label is
  // black while it can be pressed and grey while not.
  struct Greys {
    double darkest = -1, mean = -1, lightest = -1;
    // Text (or any drawing) on a plain ground.
    bool shows_something() const { return darkest >= 0 && lightest - darkest > 0.4; }
  };
  Greys greys(const std::string& window, Point at, Point size) {
    const std::string file = dir_ / "crop.png";
    EXPECT_EQ(x({"import", "-window", window, file}).status, 0);
    const auto r = test::run({"convert", file, "-crop",
                              std::to_string(size.x) + "x" + std::to_string(size.y) + "+" +
                                  std::to_string(at.x) + "+" + std::to_string(at.y),
                              "+repage", "-colorspace", "Gray", "-format",
                              "%[fx:minima] %[fx:mean] %[fx:maxima]", "info:"});
    Greys g;
    if (r.status == 0) std::sscanf(r.out.c_str(), "%lf %lf %lf", &g.darkest, &g.mean, &g.lightest);
    return g;
  }
  double darkest(Point at, Point size) { return greys(window_, at, size).darkest; }

  // The darkest grey of a rectangle of the main window once `done` holds for
  // it (the window may still be drawing), or what it is after a while.
  template <class Done>
  double darkest_becomes(Point at, Point size, Done done) {
    return test::eventually([&] { return darkest(at, size); }, done);
  }

  // Waits until a new window (a message box, a tooltip, a dialog) shows
  // what FLTK draws into it: a light face with dark text. A window that is
  // mapped but not drawn yet holds black or what was there before.
  void wait_drawn(const std::string& window) {
    const Point size = size_of(window);
    const Greys g = test::eventually(
        [&] { return greys(window, {0, 0}, size); },
        [](const Greys& seen) {
          return seen.mean > 0.6 && seen.darkest >= 0 && seen.darkest < 0.25;
        });
    EXPECT_GT(g.mean, 0.6) << "the window is not drawn";
    EXPECT_LT(g.darkest, 0.25) << "the window shows no text";
  }

  // Where a text is put for the window to take: the clipboard (ctrl+c,
  // ctrl+v) or the primary selection (text selected with the mouse).
  enum class Selection { kClipboard, kPrimary };

  // Puts `text` on a selection, served by an owner process of its own until
  // the window (or the next call) takes the selection over. It returns once
  // the owner has the selection: a copy or paste after it sees the new text.
  void set_selection(Selection which, const std::string& text) {
    const bool primary = which == Selection::kPrimary;
    std::optional<Process>& owner = primary ? primary_owner_ : clipboard_owner_;
    owner.reset();
    const std::string name = primary ? "primary" : "clipboard";
    const std::string file = dir_ / (name + ".txt");
    test::write_file(file, text);
    owner.emplace(std::vector<std::string>{VORBIX_SELECTION_OWNER, file,
                                           primary ? "PRIMARY" : "CLIPBOARD"},
                  std::map<std::string, std::string>{{"DISPLAY", x_->display()}},
                  owner_log(which), dir_ / (name + "-owner.err"));
    ASSERT_TRUE(owner->started()) << "no selection owner";
    const std::string said = test::eventually(
        [&] { return test::read_file(owner_log(which)); },
        [&](const std::string& log) { return log.find("owner\n") != std::string::npos ||
                                             owner->wait(0ms).has_value(); });
    ASSERT_THAT(said, HasSubstr("owner\n"))
        << "the " << name << " was not taken: " << test::read_file(dir_ / (name + "-owner.err"));
  }
  void set_clipboard(const std::string& text) { set_selection(Selection::kClipboard, text); }

  std::string owner_log(Selection which) {
    return dir_ / (which == Selection::kPrimary ? "primary-owner.out" : "clipboard-owner.out");
  }
  // How often the clipboard's owner has handed its text over.
  std::size_t times_pasted() {
    const std::string log = test::read_file(owner_log(Selection::kClipboard));
    std::size_t n = 0;
    for (auto at = log.find("served\n"); at != std::string::npos; at = log.find("served\n", at + 1)) {
      ++n;
    }
    return n;
  }

  // Pastes the clipboard (set_clipboard) into the field that has the
  // keyboard. The window asks the clipboard's owner for the text and gets it
  // later, as an event: this waits until the owner has handed it over, so
  // that the next key comes after the text.
  void paste() {
    const std::size_t before = times_pasted();
    keys({"ctrl+v"});
    const std::size_t after = test::eventually([&] { return times_pasted(); },
                                               [&](std::size_t n) { return n > before; });
    ASSERT_GT(after, before) << "the window did not take the clipboard's text";
  }

  std::string clipboard() { return selection(Selection::kClipboard); }
  std::string selection(Selection which) {
    return x({"xclip", "-o", "-selection", which == Selection::kPrimary ? "primary" : "clipboard"})
        .out;
  }

  // What lands on the clipboard after `action` (which should copy something).
  // An empty field copies nothing, so the clipboard keeps "(nothing copied)".
  static constexpr const char* kNothingCopied = "(nothing copied)";
  template <class Action>
  std::string copied_by(Action action) {
    set_clipboard(kNothingCopied);
    action();
    return test::eventually([&] { return clipboard(); },
                            [&](const std::string& text) { return text != kNothingCopied; });
  }

  void copy_field(Point p) {
    click(p);
    keys({"End", "shift+Home", "ctrl+c"});
  }
  // The whole text of a field, read by selecting it and copying it.
  std::string field_text(Point p) {
    return copied_by([&] { copy_field(p); });
  }
  // Whether a field is empty: it copies nothing. That is known once the
  // window has handled the keys of the copy. So the window is made the owner
  // of the primary selection first, by selecting text with the mouse in the
  // full-width field of the row at `marker_y` (which shows some); a request
  // for that text then reaches the window after those keys (xdotool waits
  // until the X server has handled its events). A window that has gone
  // copies nothing either: it must still be there.
  bool field_is_empty(Point p, int marker_y) {
    const std::string unselected = "(nothing selected)";
    set_selection(Selection::kPrimary, unselected);
    // The window may take a press, move and release that come together as
    // a click, which selects nothing: the text is selected until it is.
    const std::string selected = test::eventually(
        [&] {
          select_with_mouse(marker_y);
          return selection(Selection::kPrimary);
        },
        [&](const std::string& text) { return text != unselected; });
    EXPECT_NE(selected, unselected) << "the window did not take the primary selection";
    set_clipboard(kNothingCopied);
    copy_field(p);
    EXPECT_EQ(selection(Selection::kPrimary), selected) << "the window lost the primary selection";
    const bool empty = clipboard() == kNothingCopied;
    EXPECT_FALSE(app_->wait(0ms).has_value()) << "the window has gone: " << err();
    return empty;
  }
  // Drags the mouse over the full-width field of the row at `y`: press, move
  // and release each from a run of xdotool of its own.
  void select_with_mouse(int y) {
    const std::string at = std::to_string(y);
    EXPECT_EQ(xdotool({"mousemove", "--window", window_, "240", at, "mousedown", "1"}).status, 0);
    EXPECT_EQ(xdotool({"mousemove", "--window", window_, "680", at}).status, 0);
    EXPECT_EQ(xdotool({"mouseup", "1"}).status, 0);
  }

  // The result field of the notary tab, through its "Kopieer" button.
  std::string copy_result() {
    return copied_by([&] { click({kPairButtonX, kRowY[2]}); });
  }

  // Fills FLTK's file dialog with a path and accepts it; a folder is entered
  // first and then accepted.
  void choose_in_dialog(const std::string& path, bool folder) {
    const std::string chooser = wait_for_window("^Choose File$");
    ASSERT_FALSE(chooser.empty()) << "no file dialog";
    wait_drawn(chooser);
    screenshot_window(chooser, folder ? "dialog-folder" : "dialog-file");
    set_clipboard(path);
    click(chooser, kChooserName);
    keys({"End", "shift+Home"});
    paste();
    keys({"Return"});
    if (folder) keys({"Return"});
    ASSERT_TRUE(window_gone(chooser)) << "the dialog stayed open";
  }

  void cancel_dialog() {
    const std::string chooser = wait_for_window("^Choose File$");
    ASSERT_FALSE(chooser.empty()) << "no file dialog";
    // Keys go where the window has its focus: a dialog not drawn yet has
    // not taken it, and an Escape for it would close the main window.
    wait_drawn(chooser);
    click(chooser, kChooserName);
    keys({"Escape"});
    ASSERT_TRUE(window_gone(chooser)) << "the dialog stayed open";
  }

  // Waits for a message box, keeps its picture and closes it.
  void dismiss_message(const std::set<std::string>& before, const std::string& name) {
    const std::string box = wait_for_new_window(before);
    ASSERT_FALSE(box.empty()) << "no message box";
    wait_drawn(box);
    screenshot_screen(name);
    click(box, {10, 10});
    keys({"Return"});
    ASSERT_TRUE(window_gone(box)) << "the message box stayed open";
  }

  // Waits for the password dialog, types `word` into it (what is typed is
  // not shown) and accepts it. Unless a message box comes next (FLTK may
  // show it in the same window), waits until the dialog has gone.
  void type_password(const std::string& word, const std::string& name, bool message_next = false) {
    const std::string box = wait_for_window("^Wachtwoord$");
    ASSERT_FALSE(box.empty()) << "no password dialog";
    wait_drawn(box);
    click(box, {10, 10});
    type(word);
    screenshot_screen(name);
    keys({"Return"});
    if (!message_next) {
      ASSERT_TRUE(window_gone(box)) << "the password dialog stayed open";
    }
  }

  void screenshot_window(const std::string& id, const std::string& name) {
    const auto r = x({"import", "-window", id, screenshot_dir() + "/" + name + ".png"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  void screenshot_screen(const std::string& name) {
    const auto r = x({"import", "-window", "root", screenshot_dir() + "/" + name + ".png"});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // The colour of one pixel of the window once it is `expected` (the window
  // may still be drawing), or what it is after a while.
  std::string pixel_becomes(Point p, const std::string& expected) {
    return test::eventually([&] { return pixel(p); },
                            [&](const std::string& now) { return now == expected; });
  }

  // The colour of one pixel of the window, as #RRGGBB.
  std::string pixel(Point p) {
    const std::string file = dir_ / "pixel.png";
    EXPECT_EQ(x({"import", "-window", window_, file}).status, 0);
    const auto r = test::run({"convert", file, "-crop",
                              "1x1+" + std::to_string(p.x) + "+" + std::to_string(p.y),
                              "-depth", "8", "txt:-"});
    // "# ImageMagick pixel enumeration: ...", then "0,0: (232,232,232)  #E8E8E8  srgb(...)".
    const auto line = r.out.find("\n0,0:");
    const auto hash = r.out.find('#', line == std::string::npos ? 0 : line);
    return line == std::string::npos || hash == std::string::npos ? r.out : r.out.substr(hash, 7);
  }

  // The window closes on Escape; the program then ends by itself.
  int close_window() {
    click({10, 215});  // an empty spot of the page, so the window has the keyboard
    keys({"Escape"});
    const auto status = app_->wait(2 * test::kPatience);
    EXPECT_TRUE(status.has_value()) << "the program did not end after its window closed";
    return status.value_or(-1);
  }

  std::string out() { return test::read_file(dir_ / "out.txt"); }
  std::string err() { return test::read_file(dir_ / "err.txt"); }

  // Two notaries' keys by the openssl command and a session key wrapped for
  // the first, as a `make` for that notary would.
  void make_keys() {
    const auto r = test::sh(
        "set -e; cd '" + dir_.path() + "'; mkdir -p keys; cd keys;"
        "openssl genrsa -traditional -out notary.key 2048 2>/dev/null;"
        "openssl genrsa -out other.key 2048 2>/dev/null;"
        "openssl pkey -in notary.key -pubout -out notary.pub;"
        "head -c 32 /dev/urandom > session.bin;"
        "openssl pkeyutl -encrypt -pubin -inkey notary.pub -in session.bin -out wrapped.bin"
        " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256;"
        "od -An -v -tx1 session.bin | tr -d ' \\n' > session.hex;"
        "od -An -v -tx1 wrapped.bin | tr -d ' \\n' > wrapped.hex");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  TempDir dir_;
  std::optional<XServer> x_;
  std::optional<Process> app_;
  std::optional<Process> clipboard_owner_, primary_owner_;
  std::string window_;
  std::string tooltip_;  // the last one shown
};

const std::string kGrey = "#E8E8E8";   // a read-only field
const std::string kWhite = "#FFFFFF";  // a field to type in

TEST_F(Gui, OpensOnTheNotaryTabAndEndsWithDone) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{"no_command", {}}, Case{"gui_command", {"gui"}}}) {
    SCOPED_TRACE(c.name);
    start(c.args);
    if (HasFatalFailure()) return;
    const auto name = xdotool({"getwindowname", window_});
    EXPECT_THAT(name.out, testing::MatchesRegex(
                              "vorbix tool v2\\.0\\.5 - Copyright \\(c\\) 2019-20[0-9][0-9] Ostravel\n"));
    // 700 x 225, in the middle of the 1280 x 800 screen.
    const auto geometry = xdotool({"getwindowgeometry", window_});
    EXPECT_THAT(geometry.out, HasSubstr("Position: 290,287"));
    EXPECT_THAT(geometry.out, HasSubstr("Geometry: 700x225"));
    // The logo is the window's icon, in sizes that fit the window system.
    const auto icon = x({"xprop", "-id", window_, "-notype", "_NET_WM_ICON"});
    EXPECT_THAT(icon.out, HasSubstr("Icon (256 x 93)"));
    EXPECT_THAT(icon.out, HasSubstr("Icon (32 x 11)"));
    // The notary tab: its first row is the grey key file field, the second
    // the white object key field.
    EXPECT_EQ(pixel_becomes({kPairFieldX, kRowY[0]}, kGrey), kGrey);
    EXPECT_EQ(pixel_becomes({kFieldX, kRowY[1]}, kWhite), kWhite);
    screenshot_window(window_, std::string("start-") + c.name);

    EXPECT_EQ(close_window(), 0) << err();
    const std::string o = out();
    EXPECT_THAT(o, testing::StartsWith("vorbix tool v2.0.5 - Copyright (c) 2019-"));
    EXPECT_EQ(test::after_header(o),
              "No arguments provided: Starting GUI...\n"
              "Try running with --help for more information.\n"
              "GUI: Done.\n");
    EXPECT_EQ(err(), "");
  }
}

TEST_F(Gui, NotaryTabUnwrapsTheObjectKeyAndCopiesIt) {
  make_keys();
  const std::string session = test::read_file(dir_ / "keys/session.hex");
  const std::string wrapped = test::read_file(dir_ / "keys/wrapped.hex");
  ASSERT_EQ(session.size(), 64u);
  start();
  if (HasFatalFailure()) return;

  // An object key before any key file: the error for the empty path.
  click({kFieldX, kRowY[1]});
  type("00ff");
  keys({"Tab"});
  EXPECT_EQ(copy_result(), "Ontsleutelen mislukt: No such file or directory");

  click({kPairButtonX, kRowY[0]});  // Kies een bestand
  choose_in_dialog(dir_ / "keys/notary.key", false);
  EXPECT_EQ(field_text({kPairFieldX, kRowY[0]}), dir_ / "keys/notary.key");

  // The object key pasted with blanks around it, then leaving the field.
  set_clipboard("  " + wrapped + " \n");
  click({kFieldX, kRowY[1]});
  keys({"End", "shift+Home"});
  paste();
  keys({"Tab"});
  EXPECT_EQ(copy_result(), session);
  screenshot_window(window_, "tab-notaris");

  // Another notary's key does not fit the object key.
  click({kPairButtonX, kRowY[0]});
  choose_in_dialog(dir_ / "keys/other.key", false);
  click({kFieldX, kRowY[1]});
  keys({"End", "space", "Tab"});  // a change, so that leaving the field counts
  const std::string refused = copy_result();
  EXPECT_THAT(refused, testing::StartsWith("Ontsleutelen mislukt: "));
  // OpenSSL stops at the OAEP decoding or, when the object key is larger than
  // the other modulus, before it.
  EXPECT_THAT(refused, testing::AnyOf(HasSubstr("rsa routines::oaep decoding error"),
                                      HasSubstr("rsa routines::data too large for modulus")));

  // A file that is no private key is refused when it is chosen.
  const auto before = visible_windows();
  click({kPairButtonX, kRowY[0]});
  choose_in_dialog(dir_ / "keys/notary.pub", false);
  dismiss_message(before, "message-not-a-private-key");
  EXPECT_EQ(field_text({kPairFieldX, kRowY[0]}), dir_ / "keys/other.key");

  EXPECT_EQ(close_window(), 0) << err();
  EXPECT_THAT(out(), testing::EndsWith("GUI: Done.\n"));
}

TEST_F(Gui, LicensorTabComposesTheMakeAndSendLines) {
  make_keys();
  test::make_dirs(dir_ / "Projects/app");
  start();
  if (HasFatalFailure()) return;
  click(kTabLicentiegever);
  EXPECT_EQ(pixel_becomes({kFieldX, kRowY[0]}, kWhite), kWhite) << "the number field is on top";

  click({kFieldX, kRowY[0]});
  type("12345");
  keys({"Tab"});
  EXPECT_EQ(field_text({kFieldX, kRowY[3]}), "Vul een nummer en een map in");

  // A cancelled folder dialog changes nothing.
  auto before = visible_windows();
  click({kPairButtonX, kRowY[1]});  // Kies een map
  cancel_dialog();
  dismiss_message(before, "message-folder-cancelled");
  EXPECT_TRUE(field_is_empty({kPairFieldX, kRowY[1]}, kRowY[3]));
  EXPECT_EQ(field_text({kFieldX, kRowY[3]}), "Vul een nummer en een map in");

  click({kPairButtonX, kRowY[1]});
  choose_in_dialog(dir_ / "Projects/app", true);
  const std::string folder = field_text({kPairFieldX, kRowY[1]});
  EXPECT_THAT(folder, testing::MatchesRegex(".*/Projects/app/?"));
  EXPECT_EQ(field_text({kFieldX, kRowY[3]}), "vorbix make 12345 " + folder);
  EXPECT_EQ(field_text({kFieldX, kRowY[4]}), "Kies een map en een bestand");
  EXPECT_TRUE(field_is_empty({kPairFieldX, kRowY[2]}, kRowY[3]));

  click({kPairButtonX, kRowY[2]});  // Kies een bestand
  choose_in_dialog(dir_ / "keys/notary.key", false);
  EXPECT_EQ(field_text({kFieldX, kRowY[4]}), "vorbix send app.json " + (dir_ / "keys/notary.key"));
  EXPECT_EQ(field_text({kFieldX, kRowY[3]}), "vorbix make 12345 " + folder);
  // The copies went through the window after the dialog: it is drawn.
  screenshot_window(window_, "tab-licentiegever");

  EXPECT_EQ(close_window(), 0) << err();
}

// A key encrypted by the openssl command: both tabs' key choosers ask its
// passphrase in a password dialog; a wrong one refuses the file, the right
// one opens it, and the notary tab unwraps object keys with it after that.
TEST_F(Gui, KeyChoosersTakeAnEncryptedKey) {
  make_keys();
  ASSERT_EQ(test::sh("openssl pkey -in notary.key -aes256 -passout pass:geheim -out notary-enc.key",
                     {.cwd = dir_ / "keys"})
                .status,
            0);
  const std::string key_file = dir_ / "keys/notary-enc.key";
  start();
  if (HasFatalFailure()) return;

  // An unencrypted key first: a refused file leaves it in the field.
  click({kPairButtonX, kRowY[0]});
  choose_in_dialog(dir_ / "keys/other.key", false);
  const auto before = visible_windows();
  click({kPairButtonX, kRowY[0]});
  choose_in_dialog(key_file, false);
  type_password("fout", "password-dialog-wrong", true);
  dismiss_message(before, "message-wrong-password");
  EXPECT_EQ(field_text({kPairFieldX, kRowY[0]}), dir_ / "keys/other.key");

  click({kPairButtonX, kRowY[0]});
  choose_in_dialog(key_file, false);
  type_password("geheim", "password-dialog");
  EXPECT_EQ(field_text({kPairFieldX, kRowY[0]}), key_file);
  set_clipboard(test::read_file(dir_ / "keys/wrapped.hex"));
  click({kFieldX, kRowY[1]});
  paste();
  keys({"Return"});
  EXPECT_EQ(copy_result(), test::read_file(dir_ / "keys/session.hex"));

  click(kTabLicentiegever);
  click({kPairButtonX, kRowY[2]});
  choose_in_dialog(key_file, false);
  type_password("geheim", "password-dialog-licentiegever");
  EXPECT_EQ(field_text({kPairFieldX, kRowY[2]}), key_file);
  EXPECT_EQ(close_window(), 0) << err();
  EXPECT_THAT(out() + err(), testing::Not(HasSubstr("geheim")));
}

// "Met wachtwoord" beside "Opslaan": the passphrase typed twice in the
// password dialog encrypts the new private key.
TEST_F(Gui, CertificatesTabWithAPassphrase) {
  test::make_dirs(dir_ / "chosen");
  start();
  if (HasFatalFailure()) return;
  click(kTabCertificaten);
  click({240, kRowY[1]});  // the check box of "Met wachtwoord"
  screenshot_window(window_, "tab-certificaten-met-wachtwoord");
  click({kFieldX, kRowY[0]});
  choose_in_dialog(dir_ / "chosen", true);
  type_password("een wachtwoord", "password-dialog-new");
  // The pair is made after the dialog has gone: the message box comes later.
  type_password("een wachtwoord", "password-dialog-again");
  const auto before = visible_windows();
  dismiss_message(before, "message-cert-with-password");
  EXPECT_EQ(close_window(), 0) << err();

  EXPECT_THAT(test::read_file(dir_ / "chosen/private.key"),
              testing::StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  const auto derived = test::sh("openssl pkey -in private.key -passin 'pass:een wachtwoord' -pubout",
                                {.cwd = dir_ / "chosen"});
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, test::read_file(dir_ / "chosen/public.key"));
  EXPECT_THAT(out() + err(), testing::Not(HasSubstr("een wachtwoord")));
}

TEST_F(Gui, CertificatesTabWritesAKeyPairIntoTheChosenFolder) {
  test::make_dirs(dir_ / "chosen");
  test::make_dirs(dir_ / "given");
  start({"--output-folder", dir_ / "given"});
  if (HasFatalFailure()) return;
  click(kTabCertificaten);
  screenshot_window(window_, "tab-certificaten");

  // Cancelled: a message box and no files.
  auto before = visible_windows();
  click({kFieldX, kRowY[0]});  // Opslaan
  cancel_dialog();
  dismiss_message(before, "message-cert-cancelled");
  EXPECT_FALSE(test::exists(dir_ / "chosen/private.key"));

  before = visible_windows();
  click({kFieldX, kRowY[0]});
  choose_in_dialog(dir_ / "chosen", true);
  dismiss_message(before, "message-cert-saved");
  EXPECT_EQ(close_window(), 0) << err();

  // The pair belongs together (the openssl command derives the same public
  // key from the private one), and the window's own options did not count.
  const auto derived = test::sh("openssl pkey -in private.key -pubout", {.cwd = dir_ / "chosen"});
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, test::read_file(dir_ / "chosen/public.key"));
  EXPECT_FALSE(test::exists(dir_ / "given/private.key"));
  // The cert run printed its own header, naming how the program was started.
  const std::string o = out();
  EXPECT_THAT(o, HasSubstr("Commando: " + std::string(VORBIX_BIN) + " --output-folder " +
                           (dir_ / "given") + "\n"));
  EXPECT_THAT(o, HasSubstr(dir_ / "chosen/private.key"));
  EXPECT_THAT(o, testing::EndsWith("GUI: Done.\n"));
}

// Where the folder dialogs are clicked, in the dialog's own coordinates:
// the first folder of its list and the button that accepts the choice.
struct DialogSpots {
  Point first_folder, accept;
  Point first_name;  // the top left of the first folder row's name
  Point name_size;   // the part of a row a short name is drawn in
  int row_step;      // from one row to the next
};
// The GTK dialog lists only folders, from its first row on; "Open" at the
// lower right.
constexpr DialogSpots kGtkSpots{{300, 98}, {722, 556}, {185, 91}, {90, 14}, 25};
// FLTK's own dialog lists "../" first; "OK" at the lower right.
constexpr DialogSpots kFltkSpots{{40, 74}, {342, 357}, {12, 68}, {60, 12}, 20};

TEST_F(Gui, FolderChoosersBrowseIntoAnyFolder) {
  struct Case {
    const char* name;
    Dialog dialog;
    bool certificates;  // the certificates tab's "Opslaan", else the licensor's "Kies een map"
  };
  const Case cases[] = {
      {"licensor_gtk", Dialog::kGtk, false},
      {"certificates_gtk", Dialog::kGtk, true},
      {"licensor_fltk", Dialog::kFltk, false},
      {"certificates_fltk", Dialog::kFltk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program starts in a folder with two folders and a file; the user
    // opens "alpha" in the dialog and picks the folder "inner" in it.
    const std::string pick = dir_ / (std::string("pick-") + c.name);
    test::make_dirs(pick + "/alpha/inner");
    test::make_dirs(pick + "/beta");
    test::write_file(pick + "/notes.txt", "not a folder\n");
    start({}, c.dialog, pick);
    if (HasFatalFailure()) return;
    click(c.certificates ? kTabCertificaten : kTabLicentiegever);

    auto before = visible_windows();
    click(c.certificates ? Point{kFieldX, kRowY[0]} : Point{kPairButtonX, kRowY[1]});
    const std::string dialog = wait_for_new_window(before);
    ASSERT_FALSE(dialog.empty()) << "no folder dialog";
    EXPECT_EQ(xdotool({"getwindowname", dialog}).out == "Choose File\n",
              c.dialog == Dialog::kFltk)
        << "the other dialog opened (is the GTK library installed?)";
    const DialogSpots spots = c.dialog == Dialog::kGtk ? kGtkSpots : kFltkSpots;
    // Which of the first two folder rows show a name: both in the starting
    // folder ("alpha", "beta"), the first alone in "alpha" ("inner").
    const auto rows = [&] {
      const auto shows = [&](int row) {
        const Point at{spots.first_name.x, spots.first_name.y + row * spots.row_step};
        return greys(dialog, at, spots.name_size).shows_something();
      };
      return std::pair{shows(0), shows(1)};
    };
    const auto listed = test::eventually(rows, [](auto seen) { return seen == std::pair{true, true}; });
    ASSERT_EQ(listed, std::pair(true, true)) << "the starting folder is not listed";
    screenshot_window(dialog, std::string("dialog-browse-") + c.name);
    double_click(dialog, spots.first_folder);  // into "alpha"
    const auto inside = test::eventually(rows, [](auto seen) { return seen == std::pair{true, false}; });
    ASSERT_EQ(inside, std::pair(true, false)) << "the dialog did not open \"alpha\"";
    // The click on "inner" comes before the click on the accept button: the
    // dialog takes them in that order.
    click(dialog, spots.first_folder);  // "inner"
    screenshot_window(dialog, std::string("dialog-browse-") + c.name + "-inner");
    before = visible_windows();
    click(dialog, spots.accept);
    ASSERT_TRUE(window_gone(dialog)) << "the dialog stayed open";

    if (c.certificates) {
      dismiss_message(before, std::string("message-cert-browse-") + c.name);
      EXPECT_TRUE(test::exists(pick + "/alpha/inner/private.key"));
      EXPECT_TRUE(test::exists(pick + "/alpha/inner/public.key"));
    } else {
      EXPECT_EQ(field_text({kPairFieldX, kRowY[1]}), pick + "/alpha/inner");
    }
    EXPECT_EQ(close_window(), 0) << err();
  }
}

using test::shell_words;

TEST_F(Gui, LicensorLinesWithLongAndOddPathsRunAsShown) {
  make_keys();
  const std::string folder =
      dir_ / "Deposito's van klant 2026/een project met een heel lange naam/app (v2)";
  test::make_dirs(folder);
  const std::string key_file = dir_ / "keys/sleutel van $USER & co.key";
  ASSERT_EQ(test::run({"cp", dir_ / "keys/notary.key", key_file}).status, 0);
  start();
  if (HasFatalFailure()) return;
  click(kTabLicentiegever);
  click({kFieldX, kRowY[0]});
  type("12345");
  keys({"Tab"});
  click({kPairButtonX, kRowY[1]});
  choose_in_dialog(folder, true);
  click({kPairButtonX, kRowY[2]});
  choose_in_dialog(key_file, false);

  const std::string chosen = field_text({kPairFieldX, kRowY[1]});
  EXPECT_THAT(chosen, testing::MatchesRegex(".*/app \\(v2\\)/?"));
  EXPECT_EQ(shell_words(field_text({kFieldX, kRowY[3]})),
            (std::vector<std::string>{"vorbix", "make", "12345", chosen}));
  EXPECT_EQ(shell_words(field_text({kFieldX, kRowY[4]})),
            (std::vector<std::string>{"vorbix", "send", "app (v2).json", key_file}));
  // The copies went through the window after the dialogs: it is drawn.
  screenshot_window(window_, "long-licentiegever");

  // Resting the mouse on a field shows its whole text, within the screen.
  for (const auto& [name, row] : {std::pair{"make", 3}, std::pair{"send", 4}}) {
    SCOPED_TRACE(name);
    const std::string tip = tooltip_of({kFieldX, kRowY[row]});
    ASSERT_FALSE(tip.empty()) << "no tooltip";
    screenshot_screen(std::string("long-licentiegever-tooltip-") + name);
    // Its lines fit the screen (the text itself is the field's, see the
    // unit tests).
    const Point size = size_of(tip);
    EXPECT_GT(size.x, 0);
    EXPECT_LE(size.x, 1280);
    EXPECT_LE(size.y, 800);
  }
  EXPECT_EQ(close_window(), 0) << err();
}

TEST_F(Gui, NotaryTabShowsTheWholeSessionKey) {
  make_keys();
  const std::string session = test::read_file(dir_ / "keys/session.hex");
  const std::string wrapped = test::read_file(dir_ / "keys/wrapped.hex");
  const std::string key_file =
      dir_ / "Documenten van de notaris/sleutels voor deposito's/private-1234567890.key";
  test::make_dirs(dir_ / "Documenten van de notaris/sleutels voor deposito's");
  ASSERT_EQ(test::run({"cp", dir_ / "keys/notary.key", key_file}).status, 0);
  start();
  if (HasFatalFailure()) return;
  click({kPairButtonX, kRowY[0]});
  choose_in_dialog(key_file, false);
  set_clipboard(wrapped);
  click({kFieldX, kRowY[1]});
  paste();
  keys({"Return"});  // Enter moves on, as leaving the field does
  EXPECT_EQ(copy_result(), session);
  screenshot_window(window_, "long-notaris-copied");

  for (const auto& [name, spot] : {std::pair{"key-file", Point{kPairFieldX, kRowY[0]}},
                                   std::pair{"session-key", Point{kPairFieldX, kRowY[2]}}}) {
    SCOPED_TRACE(name);
    const std::string tip = tooltip_of(spot);
    ASSERT_FALSE(tip.empty()) << "no tooltip";
    screenshot_screen(std::string("long-notaris-tooltip-") + name);
    // Its lines fit the screen (the text itself is the field's, see the
    // unit tests).
    const Point size = size_of(tip);
    EXPECT_GT(size.x, 0);
    EXPECT_LE(size.x, 1280);
    EXPECT_LE(size.y, 800);
  }
  EXPECT_EQ(close_window(), 0) << err();
}

TEST_F(Gui, CertificatesTabShowsItIsBusyAndKeepsDrawing) {
  // The public key is written into the user's own FIFO: the command waits
  // there, after generating the pair, until the test reads it. (A private
  // key is never written into a pipe.)
  const std::string chosen = dir_ / "busy";
  test::make_dirs(chosen);
  ASSERT_EQ(test::run({"mkfifo", chosen + "/public.key"}).status, 0);
  start();
  if (HasFatalFailure()) return;
  click(kTabCertificaten);
  // The tab is drawn once the notary tab's white object key field is gone
  // (the certificates tab has a single row).
  EXPECT_NE(test::eventually([&] { return pixel({kFieldX, kRowY[1]}); },
                             [](const std::string& now) { return now != kWhite; }),
            kWhite)
      << "the certificates tab is not drawn";
  // The label of "Opslaan".
  const Point label_at{kFieldX - 30, kRowY[0] - 6}, label_size{60, 12};
  const double idle = darkest_becomes(label_at, label_size, [](double d) { return d < 0.25; });
  EXPECT_LT(idle, 0.25) << "a black label";

  const auto before = visible_windows();
  click({kFieldX, kRowY[0]});
  choose_in_dialog(chosen, true);
  // While the pair is made the window is drawn again, where the dialog was
  // too, with "Opslaan" greyed out.
  const double busy = darkest_becomes(label_at, label_size, [](double d) { return d >= 0.25; });
  screenshot_window(window_, "cert-busy");
  EXPECT_GE(busy, 0.25) << "the button does not show that the window is busy";
  // A click on the greyed-out button starts nothing: no second dialog.
  click({kFieldX, kRowY[0]});

  const auto pem = test::sh("cat public.key", {.cwd = chosen, .timeout_seconds = 180});
  ASSERT_EQ(pem.status, 0) << pem.err;
  dismiss_message(before, "message-cert-busy-saved");
  EXPECT_EQ(visible_windows().size(), before.size()) << "another window is open";
  EXPECT_LT(darkest_becomes(label_at, label_size, [](double d) { return d < 0.25; }), 0.25)
      << "the button is back";
  EXPECT_EQ(close_window(), 0) << err();

  EXPECT_EQ(test::mode_of(chosen + "/private.key"), 0600u);
  const auto derived = test::sh("openssl pkey -in private.key -pubout", {.cwd = chosen});
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, pem.out);
  EXPECT_THAT(out(), HasSubstr("Public key opgeslagen in " + chosen + "/public.key\n"));
}

TEST_F(Gui, LongErrorsComeInANarrowBox) {
  make_keys();
  // A PEM file whose body is no key: OpenSSL's long error text.
  test::write_file(dir_ / "keys/broken.key",
                   "-----BEGIN RSA PRIVATE KEY-----\nbm90IGEga2V5\n-----END RSA PRIVATE KEY-----\n");
  start();
  if (HasFatalFailure()) return;
  for (const char* name : {"notary.pub", "broken.key"}) {
    SCOPED_TRACE(name);
    const auto before = visible_windows();
    click({kPairButtonX, kRowY[0]});
    choose_in_dialog(dir_ / (std::string("keys/") + name), false);
    const std::string box = wait_for_new_window(before);
    ASSERT_FALSE(box.empty()) << "no message box";
    const Point size = size_of(box);
    EXPECT_LE(size.x, 600);
    EXPECT_GT(size.x, 0);
    dismiss_message(before, std::string("message-long-error-") + name);
  }
  EXPECT_EQ(close_window(), 0) << err();
}

TEST(GuiWithoutDisplay, FailsWithAClearError) {
  TempDir dir;
  const auto r = test::run({VORBIX_BIN}, {.cwd = dir.path(), .env = {{"DISPLAY", std::nullopt}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("No arguments provided: Starting GUI...\n"));
  EXPECT_EQ(r.err, "Error: Kan het beeldscherm niet openen: ''\n");
}

}  // namespace
}  // namespace vorbix
