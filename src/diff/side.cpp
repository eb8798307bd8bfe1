#include "diff/side.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "diff/source.hpp"
#include "util/error.hpp"
#include "util/path.hpp"
#include "util/fs.hpp"

namespace vorbix::diff {

namespace {

// Walks the components of a path text the way the comparison counts them:
// a leading root, a leading ".", ".." and names; empty and inner "."
// segments are skipped. With `backslash` set, "\" separates like "/" (for
// stored folder texts, which get_path reads with "\" turned into "/").
class ComponentReader {
 public:
  ComponentReader(std::string_view path, bool backslash)
      : reader_(path, backslash ? vorbix::util::Separators::SlashAndBackslash
                                : vorbix::util::Separators::Slash) {}

  std::optional<vorbix::util::Component> next() { return reader_.next(); }

 private:
  vorbix::util::Reader reader_;
};

std::string join_components(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty() && out != "/") out += '/';
    out.append(part);
  }
  return out;
}

// True when `rest`, the part of a path after a cut, holds a component.
bool has_component(std::string_view rest) {
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!segment.empty() && segment != ".") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

// Where to cut a folder text (with "/" separators) to drop its first `count`
// components, `prefix` being those components joined: just after the
// count-th component, or the whole text when it holds fewer components or
// nothing but separators and "." after the cut.
std::size_t cut_length(std::string_view folder, std::size_t count, std::string_view prefix) {
  // Most folders start with the prefix text itself.
  if (folder.starts_with(prefix)) {
    if (folder.size() == prefix.size()) return folder.size();
    if (folder[prefix.size()] == '/' && prefix != "/") {
      return has_component(folder.substr(prefix.size())) ? prefix.size() : folder.size();
    }
  }
  ComponentReader reader(folder, false);
  std::size_t end = 0;
  for (std::size_t k = 0; k < count; ++k) {
    auto c = reader.next();
    if (!c) return folder.size();
    end = c->end;
  }
  if (!reader.next()) return folder.size();
  return end;
}

}  // namespace

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  ComponentReader reader(path, false);
  while (auto c = reader.next()) out.push_back(c->text);
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  ComponentReader ra(a, false), rb(b, false);
  for (;;) {
    auto ca = ra.next();
    auto cb = rb.next();
    if (!ca || !cb) return !ca && !cb;
    if (ca->text != cb->text) return false;
  }
}

std::string common_prefix(const Side& side) {
  if (side.size() == 0) return {};
  const std::string first(side.path(0));
  std::vector<std::string_view> prefix = components(first);
  std::string joined = join_components(prefix);
  for (std::size_t i = 1; i < side.size() && !prefix.empty(); ++i) {
    const std::string_view path = side.path(i);
    // Most paths start with the prefix text itself, followed by a separator.
    if (path.starts_with(joined) &&
        (path.size() == joined.size() || (path[joined.size()] == '/' && joined != "/"))) {
      continue;
    }
    ComponentReader reader(path, false);
    std::size_t kept = 0;
    while (kept < prefix.size()) {
      auto c = reader.next();
      if (!c || c->text != prefix[kept]) break;
      ++kept;
    }
    prefix.resize(kept);
    joined = join_components(prefix);
  }
  return joined;
}

Side read_side(const std::string& input_folder, const std::string& fingerprint,
               ui::Reporter& reporter) {
  Side side;
  read_fingerprint(util::join(input_folder, fingerprint), reporter,
                   [&](const inventory::RecordView& r) { side.add(r); });
  side.strip_common_prefix(reporter);
  return side;
}

namespace {

// A side that a second thread can read while the old side is read: a
// regular file (an fp, CSV or ZIP file), not a pipe whose data only one
// reader gets, nor a folder, whose walk keeps both cores busy hashing and
// could not be given up halfway when the old side fails.
bool readable_beside(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Thrown into the second reader when its side is no longer wanted.
struct Abandoned {};

}  // namespace

std::pair<Side, Side> read_sides(const std::string& input_folder, const std::string& old_fp,
                                 const std::string& new_fp, ui::Reporter& reporter) {
  const std::string new_path = util::join(input_folder, new_fp);
  if (!readable_beside(new_path)) {
    Side old_side = read_side(input_folder, old_fp, reporter);
    return {std::move(old_side), read_side(input_folder, new_fp, reporter)};
  }
  // The new side is read on a second thread, which also cuts its common
  // prefix, while the old side is read; what it reports is kept until its
  // turn: its lines and its error come out after the old side's, as when the
  // sides are read one after the other. The new side is given up as soon as
  // the old one fails.
  std::atomic<bool> abandon = false;
  ui::HoldingReporter new_lines;
  new_lines.attach(reporter.status());
  std::future<Side> pending;
  try {
    pending = std::async(std::launch::async, [&] {
      Side side;
      try {
        read_fingerprint(new_path, new_lines, [&](const inventory::RecordView& r) {
          if (abandon.load(std::memory_order_relaxed)) throw Abandoned{};
          side.add(r);
        });
      } catch (const Abandoned&) {
        return side;
      }
      side.strip_common_prefix(new_lines);
      return side;
    });
  } catch (const std::system_error&) {
    // No second thread to be had: one side after the other.
    Side old_side = read_side(input_folder, old_fp, reporter);
    return {std::move(old_side), read_side(input_folder, new_fp, reporter)};
  }
  Side old_side;
  try {
    old_side = read_side(input_folder, old_fp, reporter);
  } catch (...) {
    abandon = true;
    pending.wait();
    throw;
  }
  // The new side's lines come out before its error, if it failed: those so
  // far at once, the rest as they come.
  new_lines.release(reporter);
  Side new_side = pending.get();
  return {std::move(old_side), std::move(new_side)};
}

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

[[noreturn, gnu::cold, gnu::noinline]] void too_long(std::size_t n) {
  throw Error(fmt::format("Fingerprint field of {} bytes is too long", n));
}

// Called three times for every record: the check inline, the error out of line.
inline std::uint32_t checked_length(std::size_t n) {
  if (n >= std::numeric_limits<std::uint32_t>::max()) [[unlikely]] too_long(n);
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::size_t path_length(std::string_view folder, std::string_view file) {
  // As get_path: the folder with "\\" read as "/", joined with the file.
  if (folder.empty() || (!file.empty() && file.front() == '/')) return file.size();
  const char last = folder.back();
  return folder.size() + (last == '/' || last == '\\' ? 0 : 1) + file.size();
}

void write_path(std::string_view folder, std::string_view file, char* out) {
  if (folder.empty() || (!file.empty() && file.front() == '/')) {
    std::memcpy(out, file.data(), file.size());
    return;
  }
  std::memcpy(out, folder.data(), folder.size());
  char* const folder_end = out + folder.size();
  for (char* c = out;
       (c = static_cast<char*>(std::memchr(c, '\\', static_cast<std::size_t>(folder_end - c))));
       ++c) {
    *c = '/';
  }
  out = folder_end;
  const char last = folder.back();
  if (last != '/' && last != '\\') *out++ = '/';
  std::memcpy(out, file.data(), file.size());
}

void* TextStore::block(std::size_t size, bool huge) {
  void* block = huge ? std::aligned_alloc(kHugeBlock, (size + kHugeBlock - 1) / kHugeBlock * kHugeBlock)
                     : std::malloc(size);
  if (!block) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Only advice: without huge pages the block is used as it is.
  if (huge) ::madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

char* TextStore::allocate(std::size_t n) {
  if (n > left_) {
    // A large side's texts go into blocks of one huge page each: a page
    // fault per 4 KiB of texts costs a large side about a fifth of its time.
    const bool huge = held_ >= kHugeFrom && n <= kHugeBlock;
    const std::size_t size = huge ? kHugeBlock : std::max(n, kBlock);
    blocks_.emplace_back(static_cast<char*>(block(size, huge)));
    free_ = blocks_.back().get();
    left_ = size;
    held_ += size;
  }
  char* at = free_;
  free_ += n;
  left_ -= n;
  return at;
}

namespace {

// Eight lowercase hex digits (a little-endian word, first digit in the low
// byte) packed into four bytes, or false when any byte is not such a digit.
// All eight at once: checksums are random, a branch per digit would be
// mispredicted half the time.
bool pack_word(std::uint64_t w, char* out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  // Byte b + (0x80 - k) has its top bit set exactly when b >= k (b < 0x80,
  // so no byte carries into the next).
  const auto at_least = [&](unsigned k) { return (w + (0x80 - k) * kOnes) & kHigh; };
  const std::uint64_t digit = at_least('0') & ~at_least('9' + 1);
  const std::uint64_t letter = at_least('a') & ~at_least('f' + 1);
  if ((w & kHigh) != 0 || (digit | letter) != kHigh) return false;
  // '0'..'9' -> 0..9, 'a'..'f' -> 1..6 + 9 (bit 6 is set in the letters only).
  const std::uint64_t value = (w & 0x0F * kOnes) + 9 * ((w >> 6) & kOnes);
  // Each even byte takes its digit as the high half and the next as the low.
  std::uint64_t pairs = ((value << 4) | (value >> 8)) & 0x00FF00FF00FF00FFu;
  pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFu;
  pairs = pairs | (pairs >> 16);
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>(pairs >> (8 * k));
  return true;
}

}  // namespace

bool pack_hex_words(std::string_view hash, char* out) {
  if (hash.size() != 32) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint64_t w;
    std::memcpy(&w, hash.data() + 8 * k, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    if (!pack_word(w, out + 4 * k)) return false;
  }
  return true;
}

bool pack_hex(std::string_view hash, char* out) {
#if defined(__SSE2__)
  if (hash.size() != 32) return false;
  // Sixteen digits per register: the same checks and sums as pack_word.
  const auto half = [](const char* in, __m128i& value) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // Signed compares: bytes from 0x80 up are negative and fail both ranges.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(v, _mm_set1_epi8('f' + 1)));
    value = _mm_add_epi8(_mm_and_si128(v, _mm_set1_epi8(0x0F)),
                         _mm_and_si128(letter, _mm_set1_epi8(9)));
    return _mm_movemask_epi8(_mm_or_si128(digit, letter)) == 0xFFFF;
  };
  __m128i low, high;
  if (!half(hash.data(), low) || !half(hash.data() + 16, high)) return false;
  // Each 16-bit lane holds two digits, the first in its low byte.
  const auto pairs = [](__m128i v) {
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), 4),
                        _mm_srli_epi16(v, 8));
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs(low), pairs(high)));
  return true;
#else
  return pack_hex_words(hash, out);
#endif
}

void Side::add(const inventory::RecordView& r) {
  if (size_ + 1 >= kNone) {
    throw Error(fmt::format("Fingerprint with {} records is too large", size_ + 1));
  }
  if (!store_) store_ = std::make_shared<TextStore>();
  const std::size_t path_size = path_length(r.folder, r.file);
  const std::uint32_t path_length = checked_length(path_size);
  const std::uint32_t hash_length = checked_length(r.hash.size());
  char packed[kPackedSize];
  const bool is_packed = pack_hex(r.hash, packed);
  char* text = store_->allocate(path_size + (is_packed ? kPackedSize : r.hash.size()));
  write_path(r.folder, r.file, text);
  if (is_packed) {
    std::memcpy(text + path_size, packed, kPackedSize);
  } else if (!r.hash.empty()) {
    std::memcpy(text + path_size, r.hash.data(), r.hash.size());
  }
  // The folder's length counts only where the path begins with the folder.
  const std::size_t folder_size = path_size == r.file.size() ? 0 : r.folder.size();
  folder_lengths_.push_back(checked_length(folder_size));
  if ((size_ & (kChunk - 1)) == 0) {
    chunks_.emplace_back(static_cast<Entry*>(TextStore::block(kChunk * sizeof(Entry), !chunks_.empty())));
  }
  entry(size_++) = Entry{text, path_length, is_packed ? kPacked : hash_length};
  total_size_ += r.size;  // unsigned: wraps around
}

std::string Side::hash(std::size_t i) const {
  const HashKey key = hash_key(i);
  if (!key.packed) return std::string(key.bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * kPackedSize, '0');
  for (std::size_t k = 0; k < kPackedSize; ++k) {
    const auto byte = static_cast<unsigned char>(key.bytes[k]);
    out[2 * k] = kDigits[byte >> 4];
    out[2 * k + 1] = kDigits[byte & 15];
  }
  return out;
}

Side::Side(std::vector<inventory::Stats>&& records) {
  if (records.size() >= kNone) {
    throw Error(fmt::format("Fingerprint with {} records is too large", records.size()));
  }
  folder_lengths_.reserve(records.size());
  for (inventory::Stats& r : records) {
    add(inventory::RecordView{r.folder, r.file, r.size, r.hash});
    // Give the record's texts back now (moving them out frees them; assigning
    // an empty record would keep their buffers).
    { const inventory::Stats dropped(std::move(r)); }
  }
  std::vector<inventory::Stats>().swap(records);
}

std::string Side::strip_common_prefix(ui::Reporter& reporter) {
  std::string prefix = common_prefix(*this);
  std::vector<std::uint32_t> folder_lengths;
  folder_lengths.swap(folder_lengths_);
  const std::size_t count = components(prefix).size();
  if (count == 0) return prefix;
  reporter.item(fmt::format("   stripping common prefix: {}", prefix));
  for (std::size_t i = 0; i < size_; ++i) {
    Entry& e = entry(i);
    // A path that does not begin with its folder (an empty folder, a file
    // text starting with "/") stays as it is.
    if (folder_lengths[i] == 0) continue;
    const std::string_view folder(e.text, folder_lengths[i]);
    const std::size_t cut = cut_length(folder, count, prefix);
    // The path loses the cut part of its folder; a folder cut whole takes
    // its separator with it, leaving the file text.
    const std::size_t dropped =
        cut < folder.size() ? cut : folder.size() + (folder.back() == '/' ? 0 : 1);
    e.text += dropped;
    e.path_length -= static_cast<std::uint32_t>(dropped);
  }
  return prefix;
}

void Side::clear() {
  std::vector<std::unique_ptr<Entry[], TextStore::Free>>().swap(chunks_);
  size_ = 0;
  std::vector<std::uint32_t>().swap(folder_lengths_);
  store_.reset();
  total_size_ = 0;
}

}  // namespace vorbix::diff
