/*
 * Turns an announcement file into a signed message and sends it. prepare() reads the announcement,
 * takes its compact text, loads the private key, checks the files beside the announcement and only
 * then signs; run() sends that same text with the signature in hex. The order matters: a failure
 * in any step of prepare() leaves before anything is sent.
 */
#include "cmd/send.hpp"

#include <algorithm>
#include <cstring>

#include <CLI/CLI.hpp>

#include "announcement.hpp"
#include "api.hpp"
#include "cmd/context.hpp"
#include "cmd/passphrase.hpp"
#include "crypto/hex.hpp"
#include "crypto/key.hpp"
#include "crypto/sign.hpp"
#include "deposit/consistency.hpp"

namespace vorbix::cmd {

void SendArgs::define(CLI::App& sub, SendArgs& into) {
  sub.add_option("ANNOUNCEMENT", into.announcement, "bestandsnaam van het aanmeldbericht")
      ->required();
  sub.add_option("KEY", into.key,
                 "private key om aanmeldbericht mee te ondertekenen (kan ook worden opgegeven via "
                 "de omgevingsvariabele VORBIX_KEY)")
      ->envname("VORBIX_KEY")
      ->required();
}

std::pair<std::string, std::vector<std::uint8_t>> SendArgs::prepare(const Arguments& args) const {
  ui::NullReporter quiet;
  return prepare(args, quiet);
}

std::pair<std::string, std::vector<std::uint8_t>> SendArgs::prepare(const Arguments& args,
                                                                    ui::Reporter& report) const {
  const std::string announcement_path = args.get_input_file(announcement);
  const announcement::Announcement record = announcement::Announcement::read(announcement_path);
  std::string text = record.compact();

  // No reporter is passed on here, so a passphrase prompt flushes nothing first.
  const crypto::key::Pkey private_key = crypto::key::read_private_key(args.get_input_file(key), passphrase_source(args));
  deposit::check_files_beside(announcement_path, record, report);
  std::size_t offset = 0;
  // Feeds the text to the signer piece by piece. With a larger buffer, a text of 100 bytes gives
  // 100 on the first call and 0, the end of input, on the second.
  const crypto::Reader reader = [&](std::span<std::uint8_t> buf) -> std::size_t {
    const std::size_t n = std::min(buf.size(), text.size() - offset);
    std::memcpy(buf.data(), text.data() + offset, n);
    offset += n;
    return n;
  };
  std::vector<std::uint8_t> signature = crypto::sign::sign_reader(private_key.get(), reader);
  // The reader refers to `text` itself, so the text may be moved out only now that signing is
  // done.
  return {std::move(text), std::move(signature)};
}

std::string SendArgs::run(const Arguments& args, ui::Reporter& report) const {
  auto [text, signature] = prepare(args, report);
  const std::string url = args.get_url({"announce"});
  return api::send_announcement(url, std::move(text), crypto::hex::encode(signature));
}

std::string SendArgs::result(const Arguments& args, ui::Reporter& report) const {
  return run(args, report);
}

}  // namespace vorbix::cmd
