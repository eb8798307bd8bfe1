/*
 * Turns a deposit record into JSON and back, unwraps its key and formats local times. Reading
 * streams the text through nlohmann's SAX parser into a state machine that fills the record as
 * events arrive, while the input iterator updates a byte count that the state machine uses to
 * place errors. Writing runs one loop over the same name table for both the indented and the
 * compact form. The order of that table therefore fixes the written order, though input may come
 * in another.
 */
#include "announcement.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/wrap.hpp"
#include "crypto/hex.hpp"
#include "util/error.hpp"
#include "util/atomic_file.hpp"
#include "util/fs.hpp"
#include "util/json_tail.hpp"
#include "util/regular_file.hpp"
#include "util/platform.hpp"

namespace vorbix::announcement {

namespace {

// The members by JSON key, in the order of the record (and of the file).
enum Field : int {
  // Each value is also an index into kNames and seen_, so a new member needs its name at the same
  // position there, and a case in text_member() unless it is handled apart as kFileCount and
  // kSuspects are.
  kBaseName,
  kCertificaat,
  kChecksum,
  kDepot,
  kFileCount,
  kFingerprint,
  kKey,
  kSuspects,
  kTime,
  kVersion,
  kPlatform,
  kFieldCount
};

// Matched to Field by position alone. With a name too few the array still compiles and ends in an
// empty name.
constexpr std::array<std::string_view, kFieldCount> kNames = {
    "BASE_NAME", "CERTIFICAAT", "CHECKSUM", "DEPOT",   "FILE_COUNT", "FINGERPRINT",
    "KEY",       "SUSPECTS",    "TIME",     "VERSION", "PLATFORM"};

std::optional<Field> field_of(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kNames[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// Works for both directions: the reader gets a writable pointer, the writer a const one.
// kFileCount and kSuspects are no strings and give null, which callers dereference unchecked, so
// they must deal with those two first.
template <class A>
auto* text_member(A& a, Field f) {
  using Text = std::conditional_t<std::is_const_v<A>, const std::string, std::string>;
  // A typed null, because a bare nullptr would not fit the deduced return type.
  Text* none = nullptr;
  switch (f) {
    case kBaseName: return &a.BASE_NAME;
    case kCertificaat: return &a.CERTIFICAAT;
    case kChecksum: return &a.CHECKSUM;
    case kDepot: return &a.DEPOT;
    case kFingerprint: return &a.FINGERPRINT;
    case kKey: return &a.KEY;
    case kTime: return &a.TIME;
    case kVersion: return &a.VERSION;
    case kPlatform: return &a.PLATFORM;
    default: return none;
  }
}

// ---------------------------------------------------------------------------
// Reading. nlohmann's SAX interface gives the events but no positions, so the
// input goes through an iterator that counts the bytes the lexer has taken;
// every error then names the line and column of the last byte read, as
// "... at line L column C" (lines from 1; the column counts the bytes since
// the last line feed).

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The count lives outside the iterator because the parser works on copies of it; whichever copy
  // advances reports to the same place.
  CountingIterator(const char* p, std::size_t* taken, const char* base)
      : p_(p), taken_(taken), base_(base) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    // The count is set from the position instead of being incremented, so copies that pass the
    // same byte do not count it twice.
    ++p_;
    *taken_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
  const char* base_;
};

using json = nlohmann::json;

// `expect_` holds what the next event must be. The opening brace moves Top to Key, a key selects
// Text, Count, List or Skip, and a finished value returns to Key. A callback that returns false
// stops the parse with error_ set. For {"FILE_COUNT":3} the states run Top, Key, Count, Key, and
// then the closing brace fails on the missing BASE_NAME.
class Reader final : public nlohmann::json_sax<json> {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t taken = 0;  // bytes handed to the lexer so far

  const std::string& error() const { return error_; }
  // Moves the record out, so it is good for one call, after a parse that succeeded.
  Announcement take() { return std::move(record_); }

  bool null() override { return scalar("null", false); }
  bool boolean(bool v) override {
    return scalar(fmt::format("boolean `{}`", v ? "true" : "false"), false);
  }
  bool number_integer(number_integer_t v) override {
    // Only negative numbers arrive here.
    if (skip_scalar()) return true;
    if (expect_ == Expect::Count) return fail(fmt::format("invalid value: integer `{}`, expected u64", v), true);
    return scalar(fmt::format("integer `{}`", v), true);
  }
  // Takes the full 64-bit range. A larger whole number reaches number_float() instead and is
  // refused there.
  bool number_unsigned(number_unsigned_t v) override {
    if (skip_scalar()) return true;
    if (expect_ == Expect::Count) {
      record_.FILE_COUNT = v;
      return value_done();
    }
    return scalar(fmt::format("integer `{}`", v), true);
  }
  // Quotes the number's source text, so the message shows it as written and not as rounded to a
  // double.
  bool number_float(number_float_t, const string_t& text) override {
    return scalar(fmt::format("floating point `{}`", text), true);
  }
  bool string(string_t& v) override {
    if (skip_scalar()) return true;
    switch (expect_) {
      case Expect::Text:
        *text_member(record_, current_) = std::move(v);
        return value_done();
      // The state stays at Element, ready for another string; the closing bracket ends the list.
      case Expect::Element:
        record_.SUSPECTS.push_back(std::move(v));
        return true;
      default:
        return scalar(fmt::format("string {}", json_quote(v)), false);
    }
  }
  bool binary(binary_t&) override { return scalar("byte array", false); }

  bool start_object(std::size_t) override {
    // Must come before the other tests: it counts the level that end_object() takes off again, for
    // ignored containers too.
    if (too_deep()) return false;
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    if (expect_ == Expect::Top) {
      expect_ = Expect::Key;
      return true;
    }
    return scalar("map", false);
  }
  bool key(string_t& k) override {
    // Names inside an ignored value mean nothing: in {"X":{"KEY":1}} the inner KEY neither counts
    // as seen nor clashes with a real one.
    if (skip_depth_ > 0) return true;
    // A key of the top-level object.
    const auto f = field_of(k);
    if (!f) {
      expect_ = Expect::Skip;
      return true;
    }
    const auto at = static_cast<std::size_t>(*f);
    // A repeated known member is refused, so a later value cannot silently replace an earlier one.
    // Repeats of unknown members pass.
    if (seen_[at]) return fail(fmt::format("duplicate field `{}`", kNames[at]), false);
    seen_[at] = true;
    current_ = *f;
    expect_ = *f == kSuspects ? Expect::List : *f == kFileCount ? Expect::Count : Expect::Text;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (skip_depth_ > 0) {
      // Only the close of the outermost ignored container ends the member. For "X":{"A":[1]}
      // skip_depth_ runs 1, 2, 1, 0, and then a key may follow.
      if (--skip_depth_ == 0) expect_ = Expect::Key;
      return true;
    }
    // The end of the top-level object.
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      // The first absent member in table order is the one reported.
      if (seen_[i] || i == kPlatform) continue;
      return fail(fmt::format("missing field `{}`", kNames[i]), false);
    }
    // Only absence brings the default; a PLATFORM given as an empty string stays empty.
    if (!seen_[kPlatform]) record_.PLATFORM = Announcement::default_platform();
    expect_ = Expect::Done;
    return true;
  }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    if (expect_ == Expect::List) {
      expect_ = Expect::Element;
      return true;
    }
    return scalar("sequence", false);
  }
  bool end_array() override {
    --depth_;
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0) expect_ = Expect::Key;
      return true;
    }
    // The end of SUSPECTS.
    return value_done();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Drop nlohmann's "[json.exception...] parse error at line 1, column 2: ".
    std::string_view what = ex.what();
    const auto colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    return fail(std::string(what), false);
  }

 private:
  enum class Expect { Top, Key, Text, Count, List, Element, Skip, Done };

  bool skipping() const { return skip_depth_ > 0 || expect_ == Expect::Skip; }

  // One level deeper; past util::kMaxJsonDepth the reading stops there (an ignored
  // member may hold anything, but not without end).
  bool too_deep() {
    if (++depth_ <= util::kMaxJsonDepth) return false;
    error_ = util::json_too_deep(text_, taken);
    return true;
  }

  // True when the scalar just read belongs to an ignored member.
  bool skip_scalar() {
    // Inside an ignored container a scalar does not finish the member, so `expect_` must stay as
    // it is until the container closes.
    if (skip_depth_ > 0) return true;
    if (expect_ == Expect::Skip) return value_done();
    return false;
  }

  // A scalar (or the start of a container, for the type message) where
  // `expect_` says what should stand.
  bool scalar(const std::string& what, bool is_number) {
    // The container callbacks have ruled out skipping before they call this, so for them it always
    // ends in the type error.
    if (skip_scalar()) return true;
    return fail(fmt::format("invalid type: {}, expected {}", what, expected()), is_number);
  }

  std::string_view expected() const {
    switch (expect_) {
      case Expect::Top: return "struct Announcement";
      case Expect::Count: return "u64";
      case Expect::List: return "a sequence";
      default: return "a string";
    }
  }

  bool value_done() {
    expect_ = Expect::Key;
    return true;
  }

  // Stops the parse with `message` at the last byte read. The lexer reads one
  // byte past a number before it reports it; that byte is not counted.
  bool fail(std::string message, bool after_number) {
    std::size_t end = taken;
    // A JSON number ends in a digit, so any other last byte is the one read beyond it. In
    // {"KEY":12} ten bytes are taken, the tenth being the brace, and the error is placed at byte
    // 9. A number that ends the text needs no correction.
    if (after_number && end > 0) {
      const char last = text_[end - 1];
      if (last < '0' || last > '9') --end;
    }
    error_ = fmt::format("{} {}", message, util::json_error_place(text_, end));
    return false;
  }

  std::string_view text_;
  Announcement record_;
  std::array<bool, kFieldCount> seen_{};
  // Set by key() and read only in the Text state, so the starting value has no meaning.
  Field current_ = kBaseName;
  Expect expect_ = Expect::Top;
  int skip_depth_ = 0;  // nesting inside an ignored member's value
  std::size_t depth_ = 0;  // nesting of the whole text
  std::string error_;
};

// Both forms share this loop, so they differ in white space alone.
void append_member_list(std::string& out, const Announcement& a, bool pretty) {
  const std::string_view sep = pretty ? ": " : ":";
  const std::string_view indent = pretty ? "  " : "";
  const std::string_view newline = pretty ? "\n" : "";
  out += '{';
  out += newline;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const auto f = static_cast<Field>(i);
    out += indent;
    out += '"';
    out += kNames[i];
    out += '"';
    out += sep;
    if (f == kFileCount) {
      out += fmt::format("{}", a.FILE_COUNT);
    } else if (f == kSuspects) {
      out += '[';
      // An empty list is written as [] in both forms, with no line break inside.
      if (!a.SUSPECTS.empty()) {
        out += newline;
        for (std::size_t k = 0; k < a.SUSPECTS.size(); ++k) {
          if (pretty) out += "    ";
          out += json_quote(a.SUSPECTS[k]);
          if (k + 1 < a.SUSPECTS.size()) out += ',';
          out += newline;
        }
        out += indent;
      }
      out += ']';
    } else {
      out += json_quote(*text_member(a, f));
    }
    if (i + 1 < kFieldCount) out += ',';
    out += newline;
  }
  out += '}';
}

}  // namespace

Announcement Announcement::create(std::string base_name, std::string time, std::string version) {
  Announcement a;
  a.BASE_NAME = std::move(base_name);
  a.TIME = std::move(time);
  a.VERSION = std::move(version);
  a.PLATFORM = util::platform();
  return a;
}

std::string Announcement::default_platform() { return "Unknown"; }

Announcement Announcement::parse(std::string_view text) {
  Reader reader(text);
  const CountingIterator first(text.data(), &reader.taken, text.data());
  const CountingIterator last(text.data() + text.size(), &reader.taken, text.data());
  // Strict mode refuses anything but white space after the object.
  const bool ok = json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) throw Error(reader.error());
  // nlohmann takes a NUL byte for the end of the input, so the strict parse alone would accept a
  // text that goes on after one.
  if (auto nul = util::nul_after_json_value(text)) throw Error(*nul);
  return reader.take();
}

Announcement Announcement::read(const std::string& path) {
  // An announcement is a few hundred bytes; it comes from another party.
  return parse(util::read_small_file(path, "een aanmeldbericht"));
}

std::string Announcement::pretty() const {
  std::string out;
  append_member_list(out, *this, true);
  return out;
}

std::string Announcement::compact() const {
  std::string out;
  append_member_list(out, *this, false);
  return out;
}

void Announcement::write(const std::string& path) const {
  util::AtomicFile out(path);
  out.write(pretty());
  out.commit();
}

crypto::SecretBytes Announcement::decrypt_key(EVP_PKEY* private_key) const {
  // These bytes are still encrypted, so an ordinary vector will do; the unwrapped key goes
  // straight into SecretBytes.
  const std::vector<std::uint8_t> wrapped = crypto::hex::decode(KEY);
  return crypto::SecretBytes(crypto::encrypt::decrypt_data(private_key, wrapped));
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass
        // this test and UTF-8 text would be escaped as controls.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string format_local_time(const std::timespec& moment) {
  std::tm tm{};
  const std::time_t seconds = moment.tv_sec;
  localtime_r(&seconds, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long ns = moment.tv_nsec;
  // Uses the shortest of three widths that loses nothing: 250000000 ns gives .250, 1500000 gives
  // .001500, and 1 gives .000000001. A whole second gets no fraction.
  if (ns != 0) {
    if (ns % 1000000 == 0) out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
    else out += fmt::format(".{:09}", ns);
  }
  long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first, since division and remainder of a negative offset would give
  // negative parts. An offset of -12600 seconds becomes -03:30.
  if (offset < 0) offset = -offset;
  out += fmt::format(" {}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
  // Some zones have offsets that are not whole minutes: 1172 seconds gives +00:19:32.
  if (offset % 60 != 0) out += fmt::format(":{:02}", offset % 60);
  return out;
}

std::string local_time_now() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return format_local_time(now);
}

}  // namespace vorbix::announcement
