#include "targets.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sodium.h>

#include "announcement.hpp"
#include "api.hpp"
#include "crypto/hex.hpp"
#include "crypto/md5_lanes.hpp"
#include "crypto/secretbox.hpp"
#include "crypto/vault.hpp"
#include "crypto/vault_format.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "inventory/csv.hpp"
#include "inventory/fp.hpp"
#include "inventory/record.hpp"
#include "ui/reporter.hpp"
#include "archive/zip_reader.hpp"

namespace vorbix::fuzz {

MemFile::MemFile(std::span<const std::uint8_t> data) {
  fd_ = ::memfd_create("vorbix-fuzz", MFD_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  util::write_all(fd_, data);
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() {
  if (fd_ >= 0) ::close(fd_);
}

void run_quietly(Target target, std::span<const std::uint8_t> data) {
  try {
    target(data);
  } catch (const std::exception&) {
    // A clear error is the expected outcome for bad input.
  }
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using inventory::Stats;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A broken promise of the code under test: libFuzzer saves the input.
[[noreturn]] void defect(const std::string& what) {
  std::fprintf(stderr, "fuzz target found a defect: %s\n", what.c_str());
  std::abort();
}

Bytes read_all(const std::string& path) {
  util::Fd fd = util::open_read(path);
  if (!fd) defect("cannot open " + path);
  Bytes out;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    const std::size_t n = util::read_some(fd.get(), buf);
    if (n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// A folder of this process for the container reader's output, removed at exit.
class Scratch {
 public:
  Scratch() {
    char templ[] = "/tmp/vorbix-fuzz-XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string output() const { return path_ + "/out.zip"; }
  // The names in the folder.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  void clear() const {
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      std::filesystem::remove(e.path());
    }
  }

 private:
  std::string path_;
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

// Decrypts `container` with `key` into the scratch folder. Returns the
// output on success, nothing on failure; either way the folder must then
// hold exactly the output or nothing at all.
std::optional<Bytes> decrypt_container(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> container) {
  const Scratch& s = scratch();
  s.clear();
  MemFile in(container);
  ui::NullReporter quiet;  // the counter says nothing about the outcome
  bool ok = true;
  try {
    crypto::vault::decrypt(key, in.path(), s.output(), quiet);
  } catch (const std::exception&) {
    ok = false;
  }
  const auto names = s.names();
  if (!ok) {
    if (!names.empty()) defect("a failed decryption left " + names.front());
    return std::nullopt;
  }
  if (names != std::vector<std::string>{"out.zip"}) defect("a decryption left other files");
  Bytes out = read_all(s.output());
  s.clear();
  return out;
}

constexpr std::size_t kChunk = crypto::vault::kChunkSize;
constexpr std::size_t kMac = crypto_secretbox_MACBYTES;
using Nonce = std::array<std::uint8_t, crypto_secretbox_NONCEBYTES>;

// The container format written out plainly, apart from the program's own
// writer: size, nonce, then each chunk sealed under the nonce counted up as
// a big-endian number.
Bytes seal_container(std::span<const std::uint8_t> key, Nonce nonce,
                     std::span<const std::uint8_t> plain) {
  if (sodium_init() < 0) defect("sodium_init");
  Bytes out(32);
  const std::uint64_t size = plain.size();
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(size >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), out.begin() + 8);
  for (std::size_t at = 0; at < plain.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, plain.size() - at);
    const std::size_t start = out.size();
    out.resize(start + kMac + n);
    crypto_secretbox_easy(out.data() + start, plain.data() + at, n, nonce.data(), key.data());
    for (std::size_t i = nonce.size(); i-- > 0;) {
      if (++nonce[i] != 0) break;
    }
  }
  return out;
}

std::uint64_t le64(std::span<const std::uint8_t> data, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && at + i < data.size(); ++i) {
    v |= std::uint64_t{data[at + i]} << (8 * i);
  }
  return v;
}

// The CSV records of a text read one byte at a time, with where each starts:
// the model that the buffered reader must agree with.
struct ModelRecord {
  std::vector<std::string> fields;
  std::uint64_t record, line, byte;
};

std::vector<ModelRecord> model_csv_records(std::string_view in) {
  std::vector<ModelRecord> out;
  std::size_t i = 0;
  std::uint64_t line = 1;
  const auto at = [&](char c) { return i < in.size() && in[i] == c; };
  const auto line_end = [&] {
    if (in[i++] == '\r' && at('\n')) ++i;
    ++line;
  };
  while (i < in.size()) {
    if (at('\n') || at('\r')) {
      line_end();
      continue;
    }
    ModelRecord r{{""}, out.size(), line, i};
    while (i < in.size()) {
      const char c = in[i];
      if (c == '\n' || c == '\r') {
        line_end();
        break;
      }
      ++i;
      if (c == ',') {
        r.fields.emplace_back();
      } else if (c == '"' && r.fields.back().empty()) {
        while (i < in.size()) {
          const char q = in[i++];
          if (q == '"' && !at('"')) break;
          if (q == '"') ++i;
          if (q == '\n' || (q == '\r' && !at('\n'))) ++line;
          r.fields.back() += q;
        }
      } else {
        r.fields.back() += c;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// read_csv's outcome held against the model: the same records, or an error
// placed at the start of one of the model's records.
void check_csv_against_model(std::string_view text, const std::vector<Stats>* records,
                             const std::string& error) {
  const auto model = model_csv_records(text);
  if (!records) {
    unsigned long long record = 0, line = 0, byte = 0;
    if (std::sscanf(error.c_str(), "CSV error: record %llu (line: %llu, byte: %llu)", &record,
                    &line, &byte) != 3) {
      return;  // not a positioned error
    }
    if (record >= model.size() || model[record].line != line || model[record].byte != byte) {
      defect("CSV error at a place the model does not know: " + error);
    }
    return;
  }
  std::vector<Stats> want;
  if (!model.empty()) {
    const auto& header = model.front().fields;
    const auto column = [&](std::string_view name) {
      return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) -
                                      header.begin());
    };
    if (model.size() > 1 && std::max({column("folder"), column("file"), column("hash")}) >=
                                header.size()) {
      defect("CSV records read without the model's columns");
    }
    if (model.size() - 1 != records->size()) defect("CSV record count differs from the model's");
    for (std::size_t k = 1; k < model.size(); ++k) {
      const auto& f = model[k].fields;
      if (f.size() != header.size()) defect("CSV record width differs from the model's");
      want.push_back(Stats{f.at(column("folder")), f.at(column("file")), records->at(k - 1).size,
                           f.at(column("hash"))});
    }
  }
  if (want != *records) defect("CSV records differ from the model's");
}

}  // namespace

void csv(std::span<const std::uint8_t> data) {
  MemFile f(data);
  std::vector<Stats> records;
  try {
    records = inventory::read_csv(f.path());
  } catch (const Error& e) {
    check_csv_against_model(text_of(data), nullptr, e.what());
    throw;
  }
  check_csv_against_model(text_of(data), &records, "");
  // What was read must survive a write and a second read unchanged.
  const std::string text = inventory::format_file_list(records);
  MemFile again(bytes_of(text));
  if (inventory::read_csv(again.path()) != records) std::abort();
}

void fp(std::span<const std::uint8_t> data) {
  MemFile f(data);
  ui::NullReporter quiet;
  inventory::_read_fingerprint(f.path(), quiet);
}

void zip(std::span<const std::uint8_t> data) {
  MemFile f(data);
  for (const Stats& r : archive::read_zip(f.path())) {
    if (!util::is_valid_utf8(r.folder) || !util::is_valid_utf8(r.file)) defect("an entry name is not UTF-8");
    if (r.hash.size() != 32) defect("a digest is not 32 digits");
  }
}

void announcement(std::span<const std::uint8_t> data) {
  MemFile f(data);
  const announcement::Announcement record = announcement::Announcement::read(f.path());
  const std::string pretty = record.pretty();
  const std::string compact = record.compact();
  if (!util::is_valid_utf8(pretty) || !util::is_valid_utf8(compact)) defect("invalid UTF-8 written");
  if (announcement::Announcement::parse(pretty) != record) defect("the file form does not read back");
  if (announcement::Announcement::parse(compact) != record) defect("the compact text does not read back");
}

std::vector<std::uint8_t> fixed_vault_key() {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

void vault_fixed_key(std::span<const std::uint8_t> data) {
  static const Bytes key = fixed_vault_key();
  const auto plain = decrypt_container(key, data);
  // Whatever was accepted is never longer than its container says.
  if (plain && plain->size() > data.size()) defect("more plain bytes than container bytes");
}

// Input layout: key (32 bytes), nonce (24), damage kind (1), damage
// parameter (8, little-endian), length selector (1), then the plain bytes,
// repeated up to the selected length. Shorter inputs are padded with zeros.
void vault_input_key(std::span<const std::uint8_t> data) {
  Bytes head(66, 0);
  std::copy_n(data.begin(), std::min(data.size(), head.size()), head.begin());
  const std::span<const std::uint8_t> rest =
      data.size() > head.size() ? data.subspan(head.size()) : std::span<const std::uint8_t>{};
  const std::span<const std::uint8_t> key(head.data(), 32);
  Nonce nonce;
  std::copy_n(head.begin() + 32, nonce.size(), nonce.begin());
  const unsigned kind = head[56] % 5;
  const std::uint64_t param = le64(head, 57);
  const std::uint8_t selector = head[65];

  // Mostly the plain bytes as given; now and then (they are slow) one or two
  // full chunks plus or minus a little, to cross chunk boundaries.
  std::size_t length = rest.size();
  if ((selector & 0x1F) == 0x1F) {
    const int delta = static_cast<std::int8_t>(param >> 56);
    const std::size_t chunks = 1 + ((selector >> 5) & 1);
    length = delta < 0 ? chunks * kChunk - static_cast<std::size_t>(-delta)
                       : chunks * kChunk + static_cast<std::size_t>(delta);
  }
  // The plain bytes repeated up to the length (zeros when there are none).
  Bytes plain(length);
  if (!rest.empty()) {
    std::size_t filled = std::min(length, rest.size());
    std::copy_n(rest.begin(), filled, plain.begin());
    while (filled < length) {
      const std::size_t n = std::min(filled, length - filled);
      std::copy_n(plain.begin(), n, plain.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += n;
    }
  }

  Bytes container = seal_container(key, nonce, plain);
  const std::size_t sealed_size = container.size();
  // What the reader must do with the damaged container: the plain bytes it
  // yields, or nothing when it must fail.
  std::optional<Bytes> expected;
  switch (kind) {
    case 0:  // untouched
      expected = plain;
      break;
    case 1: {  // one byte of the nonce or of a sealed chunk changed
      const std::size_t at = 8 + param % (sealed_size - 8);
      container[at] ^= static_cast<std::uint8_t>((param >> 32) | 1);
      if (plain.empty()) expected = Bytes{};  // no chunk reads the nonce
      break;
    }
    case 2:  // cut short
      container.resize(param % sealed_size);
      break;
    case 3:  // bytes appended after the last chunk
      container.insert(container.end(), param % 64 + 1, static_cast<std::uint8_t>(param >> 8));
      // are ignored after a full chunk; a short last chunk is read up to the
      // end of the input, so they become part of it and it fails.
      if (length % kChunk == 0) expected = plain;
      break;
    case 4: {  // another plain size: decryption stops after the chunk that crosses it
      const std::uint64_t size =
          (param >> 63) ? param : param % (static_cast<std::uint64_t>(length) + 2 * kChunk + 1);
      for (std::size_t i = 0; i < 8; ++i) container[i] = static_cast<std::uint8_t>(size >> (8 * i));
      if (size <= length) {
        const std::uint64_t chunks = crypto::vault::chunk_count(size);
        const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunks * kChunk));
        expected = Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(end));
      }
      break;
    }
  }

  const auto got = decrypt_container(key, container);
  if (got.has_value() != expected.has_value()) {
    defect(fmt::format("damage {} on {} plain bytes: decryption {} but should {}", kind, length,
                       got ? "succeeded" : "failed", expected ? "succeed" : "fail"));
  }
  if (got && *got != *expected) defect(fmt::format("damage {}: wrong plain bytes", kind));
}

void hex(std::span<const std::uint8_t> data) {
  const std::string_view text = text_of(data);
  // Every byte string survives encoding and decoding.
  if (crypto::hex::decode(crypto::hex::encode(data)) != Bytes(data.begin(), data.end())) {
    defect("encode then decode changed the bytes");
  }
  std::size_t first_bad = text.size();
  for (std::size_t i = 0; i < text.size() && first_bad == text.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) first_bad = i;
  }
  try {
    const Bytes decoded = crypto::hex::decode(text);
    if (text.size() % 2 != 0 || first_bad != text.size()) defect("accepted bad hexadecimal text");
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (crypto::hex::encode(decoded) != lower) defect("decoded to other bytes");
  } catch (const Error& e) {
    const std::string message = e.what();
    if (text.size() % 2 != 0) {
      if (message != "Odd number of digits") defect("odd length: " + message);
      return;
    }
    const std::string tail = fmt::format("' at position {}", first_bad);
    if (first_bad == text.size() || !message.starts_with("Invalid character '") ||
        !message.ends_with(tail) || !util::is_valid_utf8(message)) {
      defect("wrong error: " + message);
    }
  }
}

void api(std::span<const std::uint8_t> data) {
  std::string_view body = text_of(data);
  std::string_view content_type;
  const auto newline = body.substr(0, 129).find('\n');
  if (newline != std::string_view::npos) {
    content_type = body.substr(0, newline);
    body.remove_prefix(newline + 1);
  }

  // The announcement answer: always valid UTF-8; a UTF-8 body without a byte
  // order mark under no charset or a UTF-8 one comes back unchanged.
  const std::string decoded = api::decode_body(body, content_type);
  if (!util::is_valid_utf8(decoded)) defect("decoded answer is not valid UTF-8");
  if (content_type.find("charset") == std::string_view::npos && util::is_valid_utf8(body) &&
      !body.starts_with("\xEF\xBB\xBF") && decoded != body) {
    defect("a UTF-8 answer was changed");
  }

  // The deposit-data answer, checked against a plain JSON reading of it.
  using json = nlohmann::json;
  // The plain reading stops at a NUL as at the end of its input; JSON text
  // holds no NUL byte.
  const json value = body.find('\0') == std::string_view::npos
                         ? json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false)
                         : json(json::value_t::discarded);
  const auto string_member = [&](const char* key) -> const std::string* {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const auto* depot = string_member("DEPOT");
  const auto* key = string_member("KEY");
  const auto* certificaat = string_member("CERTIFICAAT");
  const auto* error = string_member("ERROR");
  try {
    const api::MakeResponse r = api::parse_guarded_response(body);
    if (!depot || !key || !certificaat || r.DEPOT != *depot || r.KEY != *key ||
        r.CERTIFICAAT != *certificaat) {
      defect("accepted an answer that is no deposit data");
    }
  } catch (const Error& e) {
    if (depot && key && certificaat) defect("refused deposit data");
    if (error) {
      if (message_of(e) != *error || !e.causes().empty()) defect("ERROR text not passed on");
    } else if (std::string_view(e.what()) != "error decoding response body" ||
               e.causes().size() != 1) {
      defect(std::string("wrong error: ") + e.what());
    }
  }
}

namespace {

// A stream in pieces of one size, each handed over from a buffer that is
// overwritten before the next one, the way a file's reader reuses its buffer.
class PieceSource final : public crypto::Md5Source {
 public:
  PieceSource(std::span<const std::uint8_t> bytes, std::size_t piece)
      : bytes_(bytes), buffer_(piece) {}
  std::span<const std::uint8_t> next() override {
    const std::size_t n = std::min(buffer_.size(), bytes_.size());
    std::fill(buffer_.begin(), buffer_.end(), std::uint8_t{0x5A});
    std::copy_n(bytes_.begin(), n, buffer_.begin());
    bytes_ = bytes_.subspan(n);
    return {buffer_.data(), n};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  Bytes buffer_;
};

}  // namespace

void md5_lanes(std::span<const std::uint8_t> data) {
  Bytes head(3, 0);
  std::copy_n(data.begin(), std::min(data.size(), head.size()), head.begin());
  const std::size_t lanes = head[0];
  const std::size_t piece = 1 + (head[1] | std::size_t{head[2]} << 8);
  std::vector<std::span<const std::uint8_t>> inputs;
  for (std::size_t at = std::min(data.size(), head.size()); at < data.size();) {
    const std::size_t length = data[at] | (at + 1 < data.size() ? std::size_t{data[at + 1]} << 8 : 0);
    at = std::min(data.size(), at + 2);
    const std::size_t n = std::min(length, data.size() - at);
    inputs.push_back(data.subspan(at, n));
    at += n;
  }
  std::vector<crypto::Md5Digest> want;
  for (const auto& input : inputs) {
    crypto::Md5Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
      defect("OpenSSL's MD5 failed");
    }
    want.push_back(digest);
  }
  for (const auto kernel : {crypto::Md5Kernel::kOpenSsl, crypto::Md5Kernel::kScalar2,
                            crypto::Md5Kernel::kScalar4, crypto::Md5Kernel::kAvx2,
                            crypto::Md5Kernel::kAvx512}) {
    if (!crypto::md5_kernel_supported(kernel)) continue;
    const crypto::Md5LaneOptions options{kernel, lanes};
    if (crypto::md5_buffers(inputs, options) != want) {
      defect(fmt::format("{}: a digest of whole inputs differs", crypto::md5_kernel_name(kernel)));
    }
    std::vector<crypto::Md5Digest> got(inputs.size());
    std::vector<bool> seen(inputs.size());
    std::size_t next = 0;
    crypto::md5_streams(
        [&]() -> std::optional<crypto::Md5Stream> {
          if (next == inputs.size()) return std::nullopt;
          const std::size_t id = next++;
          return crypto::Md5Stream{id, std::make_unique<PieceSource>(inputs[id], piece)};
        },
        [&](std::size_t id, const crypto::Md5Digest& digest) {
          if (seen[id]) defect("a stream finished twice");
          seen[id] = true;
          got[id] = digest;
        },
        options);
    if (std::find(seen.begin(), seen.end(), false) != seen.end()) defect("a stream never finished");
    if (got != want) {
      defect(fmt::format("{}: a digest of inputs in pieces of {} differs",
                         crypto::md5_kernel_name(kernel), piece));
    }
  }
}

void secretbox(std::span<const std::uint8_t> data) {
  constexpr std::size_t kHead = crypto::secretbox::kKeySize + crypto::secretbox::kNonceSize + 3;
  Bytes head(kHead, 0);
  std::copy_n(data.begin(), std::min(data.size(), head.size()), head.begin());
  const auto key = std::span<const std::uint8_t>(head).first<crypto::secretbox::kKeySize>();
  const auto nonce = std::span<const std::uint8_t>(head)
                         .subspan<crypto::secretbox::kKeySize, crypto::secretbox::kNonceSize>();
  const std::uint8_t flip = head[kHead - 3];
  const std::size_t at = head[kHead - 2] | std::size_t{head[kHead - 1]} << 8;
  const auto plain = data.subspan(std::min(data.size(), kHead));

  Bytes sealed(plain.size() + crypto::secretbox::kMacSize);
  if (crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), nonce.data(), key.data()) != 0) {
    defect("libsodium's seal failed");
  }
  const Bytes want_box = sealed;  // libsodium's box, whole
  // A flip of 0 leaves the box whole; any other damages the byte at `at`.
  if (flip != 0) sealed[at % sealed.size()] ^= flip;
  Bytes want(plain.size());
  const bool want_ok = crypto_secretbox_open_easy(want.data(), sealed.data(), sealed.size(),
                                                  nonce.data(), key.data()) == 0;
  if (want_ok != (flip == 0)) defect("libsodium's open disagrees with the damage");
  for (const bool wide : {true, false}) {
    crypto::secretbox::detail::allow_wide_path(wide);
    // The plain bytes behind an authenticator's place of leftovers.
    Bytes ours(crypto::secretbox::kMacSize, 0xA5);
    ours.insert(ours.end(), plain.begin(), plain.end());
    if (!crypto::secretbox::seal_in_place(ours, nonce, key)) {
      defect(fmt::format("seal_in_place ({}) refuses a whole box", wide ? "wide" : "narrow"));
    }
    if (ours != want_box) {
      defect(fmt::format("seal_in_place ({}) gives other box bytes", wide ? "wide" : "narrow"));
    }
    Bytes box = sealed;
    const bool ok = crypto::secretbox::open_in_place(box, nonce, key);
    if (ok != want_ok) defect(fmt::format("open_in_place ({}) disagrees on authenticity", wide ? "wide" : "narrow"));
    if (ok && !std::equal(want.begin(), want.end(), box.begin())) {
      defect(fmt::format("open_in_place ({}) gives other plain bytes", wide ? "wide" : "narrow"));
    }
  }
  crypto::secretbox::detail::allow_wide_path(true);
}

const std::vector<NamedTarget>& all_targets() {
  static const std::vector<NamedTarget> targets = {
      {"csv", &csv},
      {"fp", &fp},
      {"announcement", &announcement},
      {"vault_fixed_key", &vault_fixed_key},
      {"vault_input_key", &vault_input_key},
      {"hex", &hex},
      {"api", &api},
      {"zip", &zip},
      {"md5_lanes", &md5_lanes},
      {"secretbox", &secretbox},
  };
  return targets;
}

}  // namespace vorbix::fuzz
