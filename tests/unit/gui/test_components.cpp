// The window's shared pieces: message texts, the fatal-error text, the
// logo, the read-only field and the tab layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>

#include "gui/components.hpp"
#include "gui/gui.hpp"
#include "gui/logo.hpp"
#include "util/error.hpp"

namespace vorbix::gui {
namespace {

using testing::HasSubstr;

TEST(ErrorText, PrefixAndOutermostMessageOnly) {
  const std::string prefix = "Fout bij het kiezen van bestand: ";
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string expected;
  };
  // The percent signs in the last case have to come through as they are, so an error's message
  // must not serve as a printf format.
  const std::vector<Case> cases = {
      {"own_error", std::make_exception_ptr(Error("Geen bestand geselecteerd")),
       prefix + "Geen bestand geselecteerd"},
      {"causes_left_out",
       std::make_exception_ptr(Error("Kan sleutel niet lezen", {"bad PEM", "bad base64"})),
       prefix + "Kan sleutel niet lezen"},
      {"system_error",
       std::make_exception_ptr(std::system_error(ENOENT, std::generic_category())),
       prefix + "No such file or directory"},
      {"percent_signs_kept", std::make_exception_ptr(Error("100% %s %n")), prefix + "100% %s %n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(components::error_text(prefix, e), c.expected);
    }
  }
}

TEST(DescribeFatal, NamesTheErrorAndThePlace) {
  const auto here = SourcePlace::current();
  const std::string text = describe_fatal("Failed to load logo", here);
  EXPECT_THAT(text, testing::StartsWith("Interne fout: Failed to load logo\nPlaats: "));
  // The place is given from the project's folders on, with its line.
  EXPECT_THAT(text, HasSubstr("tests/unit/gui/test_components.cpp:" + std::to_string(here.line())));
  EXPECT_THAT(text, HasSubstr(here.function_name()));
}

TEST(Logo, EmbeddedPngDecodesToTheIcon) {
  const auto png = logo::png();
  // The comparison below reads eight bytes from png without checking its length, so a shorter
  // array has to stop the test here.
  ASSERT_GT(png.size(), 8u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  const auto image = logo::decode(png);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->w(), 901);
  EXPECT_EQ(image->h(), 329);
  EXPECT_EQ(image->d(), 4);  // red, green, blue and alpha
}

TEST(Logo, IconsKeepProportionsAndFitOneXRequest) {
  auto image = logo::decode(logo::png());
  ASSERT_NE(image, nullptr);
  const auto icons = logo::icons(*image);
  struct Size {
    int w, h;
    bool operator==(const Size&) const = default;
  };
  std::vector<Size> sizes;
  // The sizes below give 23808 + 5888 + 1472 + 352 = 31520 pixels, 31528 with two values more per
  // icon and 31534 with the header. Heights are rounded down: 128 * 329 / 901 = 46.7 gives 46.
  long elements = 0;
  for (const auto& icon : icons) {
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->d(), 4);
    sizes.push_back({icon->w(), icon->h()});
    elements += 2 + static_cast<long>(icon->w()) * icon->h();  // width, height, pixels
  }
  // 901 x 329 scaled down.
  EXPECT_EQ(sizes, (std::vector<Size>{{256, 93}, {128, 46}, {64, 23}, {32, 11}}));
  // _NET_WM_ICON holds all of them as 32-bit values in one request of at
  // most 65535 four-byte units, its own header of 6 units included.
  EXPECT_LE(elements + 6, 65535);
  // The original stays as it was.
  EXPECT_EQ(image->w(), 901);
}

TEST(Logo, SmallImagesAreNotEnlarged) {
  std::vector<unsigned char> pixels(20 * 10 * 4, 0x80);
  // The image does not copy the pixel buffer, so pixels has to outlive small, which its earlier
  // declaration sees to. A width of 20 is below the smallest icon width, 32.
  Fl_RGB_Image small(pixels.data(), 20, 10, 4);
  const auto icons = logo::icons(small);
  // An image too small to scale still gives one icon for each width, so the same size comes back
  // several times instead of a shorter list.
  ASSERT_EQ(icons.size(), std::size(logo::kIconWidths));
  for (const auto& icon : icons) {
    EXPECT_EQ(icon->w(), 20);
    EXPECT_EQ(icon->h(), 10);
  }
}

TEST(Logo, BrokenPngIsRefused) {
  const auto png = logo::png();
  const std::vector<std::uint8_t> whole(png.begin(), png.end());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> corrupted = whole;
  corrupted[1] = 'X';  // signature
  // The cuts follow the PNG layout: 8 bytes are the signature alone, and 20 add the first chunk's
  // length, its type and the image width, 4 bytes each, so the height is already gone.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"signature_only", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 8)},
      {"truncated_header", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 20)},
      {"bad_signature", corrupted},
      {"not_a_png", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logo::decode(c.bytes), nullptr);
  }
}

TEST(CreateOutput, ReadOnlyGreyAndLabelled) {
  // A group is the current one from its construction to end(), and widgets made in between become
  // its children. It deletes them when it goes, so the output is not deleted here.
  Fl_Group parent(0, 0, 100, 100);
  Fl_Output* out = components::create_output("Depot-object maken:");
  parent.end();
  EXPECT_STREQ(out->label(), "Depot-object maken:");
  EXPECT_EQ(out->color(), fl_rgb_color(232, 232, 232));
  EXPECT_TRUE(out->readonly());
  EXPECT_EQ(out->parent(), &parent);
}

TEST(TabsLayout, PagesGetTheWidthAndAllButTheTabBar) {
  Tabs tabs(10, 20, 700, 225);
  auto* first = new Fl_Group(0, 0, 1, 1, "Een");
  // Without this end() the first page would still be the current group, and the second would land
  // inside it instead of in tabs.
  first->end();
  auto* second = new Fl_Group(0, 0, 1, 1, "Twee");
  second->end();
  tabs.end();
  tabs.place_pages();
  // The tab bar takes 30 pixels at the top: pages start at 20 + 30 = 50 and are 225 - 30 = 195
  // high. The groups were made 1 x 1, so these numbers come from place_pages.
  for (Fl_Widget* page : {static_cast<Fl_Widget*>(first), static_cast<Fl_Widget*>(second)}) {
    EXPECT_EQ(page->x(), 10);
    EXPECT_EQ(page->y(), 50);
    EXPECT_EQ(page->w(), 700);
    EXPECT_EQ(page->h(), 195);
  }
  // There is no second place_pages call: resizing alone has to move the pages, to y 30 and a
  // height of 300 - 30 = 270.
  tabs.resize(0, 0, 800, 300);
  EXPECT_EQ(first->y(), 30);
  EXPECT_EQ(second->w(), 800);
  EXPECT_EQ(second->h(), 270);
}

TEST(BoundDeathTest, FaultInACallbackEndsTheProgramWithItsPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fl_Group parent(0, 0, 100, 100);
  auto* button = new Bound<Fl_Button>(0, 0, 10, 10, "x");
  parent.end();
  // This is the number of the line right below, so the on() call has to stay directly under it.
  // The place reported is where the action was bound, not where do_callback is called.
  const std::string line = std::to_string(__LINE__ + 1);
  button->on([] { throw Error("kapotte aanname"); });
  // The place is this file and the line that bound the action. The file is
  // matched by its name: a compiler cache may give __FILE__ as a path
  // relative to the build folder instead of from the project's folder on.
  const std::string expected =
      "Error: Interne fout: kapotte aanname\nPlaats: ([^\n]*/)?test_components\\.cpp:" + line + " \\(";
  EXPECT_EXIT(button->do_callback(), testing::ExitedWithCode(1), expected);
}

TEST(Bound, RunsItsAction) {
  Fl_Group parent(0, 0, 100, 100);
  auto* button = new Bound<Fl_Button>(0, 0, 10, 10, "x");
  parent.end();
  int runs = 0;
  button->on([&runs] { ++runs; });
  button->do_callback();
  button->do_callback();
  EXPECT_EQ(runs, 2);
}

TEST(WrapText, LinesNoWiderThanAllowed) {
  // Every character 10 pixels wide: 5 characters to a line of 50.
  const auto width = [](std::string_view s) {
    int n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: of 0xC3 0xA9 only
    // the first counts, so the pair is 10 pixels wide.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // characters, not bytes
    return n * 10;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // A break at a blank uses the blank up; a break inside a word drops nothing. In "abcde fgh" five
  // characters fill the 50 pixels and the blank needs no room. After "ab" the word of 8 characters
  // starts a new line and is cut into 5 and 3. A leading blank stays and leaves room for 4
  // letters.
  const std::vector<Case> cases = {
      {"short_as_it_is", "ab cd", "ab cd"},
      {"empty", "", ""},
      {"at_blanks", "ab cd ef gh", "ab cd\nef gh"},
      {"blank_just_after_the_room", "abcde fgh", "abcde\nfgh"},
      {"long_word_broken", "abcdefghijkl", "abcde\nfghij\nkl"},
      {"long_word_after_a_short_one", "ab cdefghij", "ab\ncdefg\nhij"},
      {"line_ends_kept", "ab\ncd ef gh\n", "ab\ncd ef\ngh\n"},
      {"characters_not_split", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n\xc3\xa9\xc3\xa9"},
      {"leading_blank_then_long_word", " abcdefg", " abcd\nefg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(components::wrap_text(c.text, 50, width), c.expected);
  }
}

TEST(WrapText, OpenSslErrorKeepsEveryWord) {
  const std::string text =
      "Fout bij het kiezen van bestand: error:1E08010C:DECODER routines::unsupported:No supported "
      "data to decode. Input type: PEM, error:0480006C:PEM routines::no start line";
  const auto width = [](std::string_view s) { return static_cast<int>(s.size()) * 7; };
  const std::string wrapped = components::wrap_text(text, components::kMessageWidth, width);
  std::size_t start = 0;
  std::string joined;
  while (true) {
    const std::size_t end = wrapped.find('\n', start);
    const std::string line = wrapped.substr(start, end - start);
    EXPECT_LE(width(line), components::kMessageWidth) << line;
    // Putting a blank back for each line end gives the text again only if the wrapping broke at
    // blanks and cut no word.
    joined += (joined.empty() ? "" : " ") + line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_EQ(joined, text);
}

TEST(TooltipText, LongValuesInLinesThatFit) {
  const std::string key(64, 'a');
  const std::string path = "/home/notaris/Documenten/Deposito's van klanten/2026/private-123.key";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // A line holds up to 64 bytes. The path has 68, so it breaks after the slash at byte 53; unlike
  // in wrap_text, that slash or blank stays. With no such place the cut comes at 64: 130 gives 64,
  // 64 and 2. In the last case the two-byte character would take bytes 64 and 65, so the cut moves
  // back to 63.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"session_key_on_one_line", key, key},
      {"after_the_last_slash_that_fits", path,
       "/home/notaris/Documenten/Deposito's van klanten/2026/\nprivate-123.key"},
      {"after_a_blank", "vorbix make 12345 " + std::string(60, 'b'),
       "vorbix make 12345 \n" + std::string(60, 'b')},
      {"no_place_to_break", std::string(130, 'c'),
       std::string(64, 'c') + "\n" + std::string(64, 'c') + "\ncc"},
      {"characters_not_split", std::string(63, 'd') + "\xc3\xa9" + "e",
       std::string(63, 'd') + "\n\xc3\xa9" + "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(components::tooltip_text(c.text), c.expected);
  }
}

TEST(ShowValue, TextFromItsStartAndWholeInTheTooltip) {
  Fl_Group parent(0, 0, 100, 100);
  Fl_Output* out = components::create_output("Bronmap:");
  parent.end();
  const std::string path = "/a/" + std::string(100, 'x');
  components::show_value(*out, path);
  EXPECT_EQ(out->value(), path);
  EXPECT_EQ(out->position(), 0);
  EXPECT_EQ(out->tooltip(), components::tooltip_text(path));
  // The earlier value left a tooltip, so this shows that an empty value takes it away.
  components::show_value(*out, "");
  EXPECT_STREQ(out->value(), "");
  EXPECT_EQ(out->tooltip(), nullptr) << "no empty tooltip";
}

TEST(FlashLabel, ShownForAMomentThenTheRestingLabel) {
  auto parent = std::make_unique<Fl_Group>(0, 0, 100, 100);
  auto* stays = new Fl_Button(0, 0, 10, 10, "Kopieer");
  auto* goes = new Fl_Button(0, 0, 10, 10, "Kopieer");
  parent->end();
  // The widget to be deleted gets the shorter time, so its 0.2 seconds run out while the loop
  // below still waits for the other's 0.5.
  components::flash_label(*goes, "Gekopieerd", "Kopieer", 0.2);
  components::flash_label(*stays, "Gekopieerd", "Kopieer", 0.5);
  EXPECT_STREQ(stays->label(), "Gekopieerd");
  // A widget gone before its time is up is left alone.
  parent->remove(goes);
  delete goes;
  // FLTK runs due timers from Fl::wait, so the loop has to keep calling it. The minute is a bound
  // for a label that does not come back; otherwise the loop ends as soon as the label changes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::string(stays->label()) != "Kopieer" && std::chrono::steady_clock::now() < deadline) {
    Fl::wait(0.1);
  }
  EXPECT_STREQ(stays->label(), "Kopieer");
}

}  // namespace
}  // namespace vorbix::gui
