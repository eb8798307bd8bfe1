// vorbix-depot: a small local deposit service that speaks the service API of
// vorbix, for the end-to-end tests, the demo and anyone integrating with the
// API. Loopback only; plain HTTP or, with a certificate and key, HTTPS.
//
//   GET  api/v1/staging/{number}  the deposit data: DEPOT, KEY (the notary's
//                                 public key PEM) and CERTIFICAAT
//   POST api/v1/announce          {"bericht": ..., "signature": ...}: checks
//                                 the RSASSA-PSS signature of `bericht` with
//                                 the licensor's public key, checks the
//                                 announcement, stores it and answers with a
//                                 short JSON receipt (201), or with status 400
//                                 and an ERROR member.
//
// With --redirect-announce STATUS the announcement moves: POST api/v1/announce
// is answered with STATUS (301, 302, 303, 307 or 308) and the Location
// api/v1/announce/moved, which takes the POST as above and answers a GET with
// 200 and a page that is no receipt (what a client that turned the POST into
// a GET would see).
//
// Stored per accepted announcement, in the storage folder:
//   {seq}-{DEPOT}.json  the announcement text exactly as signed
//   {seq}-{DEPOT}.sig   the signature as lowercase hexadecimal text
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "announcement.hpp"

namespace {

using json = nlohmann::ordered_json;

// These deleters let unique_ptr own the OpenSSL objects, so early returns and exceptions release
// them too.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Reads in binary mode, so the bytes come back unchanged. An empty file gives an empty string; one
// that cannot be opened throws.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read '{}': {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An RSA public key from SubjectPublicKeyInfo PEM text.
Pkey public_key_from_pem(const std::string& pem, const std::string& what) {
  // The BIO reads straight from `pem` without copying it, so the text must outlive the BIO, as it
  // does here.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A failed parse leaves entries in this thread's OpenSSL error queue, where a later call could
  // mistake them for its own.
  ERR_clear_error();
  // An EC key parses well enough but has another base id, so it is refused here.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    throw std::runtime_error(fmt::format("{} is no PEM RSA public key", what));
  }
  return key;
}

// Hexadecimal text, either case, even length.
std::optional<std::vector<unsigned char>> hex_decode(std::string_view text) {
  // Empty text passes and decodes to an empty vector, not to nullopt; a caller that needs content
  // must check for that itself.
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives hi 4 and lo 15, so 4 << 4 | 15 = 0x4f; the shift binds tighter than the or.
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out;
}

// RSASSA-PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt.
bool verify_pss(EVP_PKEY* key, std::string_view message, const std::vector<unsigned char>& sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The order matters: the init call sets `pctx`, which belongs to `ctx` and is not freed here,
  // and the salt length is accepted only once PSS padding is chosen. Each result is compared with
  // 1 because OpenSSL reports some failures as negative values, which would count as true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  // A wrong signature also queues errors. The worker threads are reused and, with HTTPS, run their
  // connections through the same per-thread queue.
  ERR_clear_error();
  return ok;
}

// A deposit number as it may appear in a URL and a file name.
bool acceptable_number(const std::string& number) {
  if (number.empty() || number.size() > 64) return false;
  for (char c : number) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  // Dots are allowed within a number, so "." and "..", which name folders, have to be ruled out
  // separately.
  return number != "." && number != "..";
}

// A request's text for the log: control characters as "?", so that one
// request stays one line.
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would turn
    // into "?"; with it, UTF-8 text stays readable.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// Replaces where acceptable_number refuses, and leaves out the dot: "a/b.c" becomes "a_b_c". The
// result has 1 to 64 characters. Different texts can give the same part, so it is no unique key by
// itself.
std::string safe_file_part(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_';
    out += ok ? c : '_';
  }
  if (out.empty()) out = "_";
  return out.substr(0, 64);
}

// O_EXCL makes the call fail with EEXIST when the path is taken, so no stored file is overwritten;
// store() relies on that code to move on to another number.
void write_new_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call
    // is simply repeated.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), path);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path);
}

// The command line's values. An empty tls_cert means plain HTTP; main lets tls_cert and tls_key be
// given only together.
struct Config {
  std::string notary_key_file;
  std::string certificate;
  std::string licensor_key_file;
  std::string storage;
  // 0 lets the system pick a free port.
  int port = 0;
  std::string tls_cert;
  std::string tls_key;
  int redirect_announce = 0;  // 0: the announcement does not move
};

// Serves both as the route and as the Location value. Having no scheme, host or port, it fits HTTP
// and HTTPS on whichever port was bound.
constexpr const char* kMovedAnnounce = "/api/v1/announce/moved";

// Holds the keys and answers the requests. httplib calls the handlers from several worker threads:
// they only read the configuration and the keys, while the numbering in store() changes under
// store_mutex_. The handlers keep `this`, so the object must outlive the server's run.
class Depot {
 public:
  explicit Depot(const Config& config)
      : config_(config),
        notary_pem_(read_text_file(config.notary_key_file)),
        licensor_key_(public_key_from_pem(read_text_file(config.licensor_key_file),
                                          "the licensor key file")) {
    // Called only for its check: a file that is no RSA public key stops the service at startup.
    // What staging sends is the text itself, so the parsed key is dropped.
    public_key_from_pem(notary_pem_, "the notary key file");
    struct stat st{};
    if (::stat(config.storage.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw std::runtime_error(fmt::format("storage folder '{}' does not exist", config.storage));
    }
  }

  void routes(httplib::Server& server) {
    // The pattern takes one path segment of whatever characters; acceptable_number then decides in
    // staging().
    server.Get(R"(/api/v1/staging/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      staging(req.matches[1], res);
    });
    // Chosen once, at startup. With a redirect set, the usual address stores nothing and only the
    // moved one reaches announce().
    if (config_.redirect_announce == 0) {
      server.Post("/api/v1/announce", [this](const httplib::Request& req, httplib::Response& res) {
        announce(req, res);
      });
    } else {
      server.Post("/api/v1/announce", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Location", kMovedAnnounce);
        reply(res, config_.redirect_announce, json{{"STATUS", "verplaatst"}});
      });
      server.Post(kMovedAnnounce, [this](const httplib::Request& req, httplib::Response& res) {
        announce(req, res);
      });
      server.Get(kMovedAnnounce, [](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, json{{"STATUS", "hier wordt niets aangemeld"}});
      });
    }
    // Runs for the handlers' own error replies too. The test for an empty body keeps their JSON
    // and fills in only errors the server raised itself, such as an address without a route.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        const char* text = res.status == 404 ? "Niet gevonden" : "Verzoek niet verwerkt";
        reply(res, res.status, json{{"ERROR", text}});
      }
    });
    // Takes what a handler throws, such as a failed write in store(); the client learns no cause.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          reply(res, 500, json{{"ERROR", "Interne fout in de depotdienst"}});
        });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      log_line(fmt::format("{} {} {}", printable(req.method), printable(req.path), res.status));
    });
    // 1u << 20 is 1,048,576 bytes; a larger body is refused before announce() sees it.
    server.set_payload_max_length(1u << 20);
  }

  // Static, so that run() can use it as well. The mutex keeps the workers' lines whole, and the
  // flush gets each line out at once even when stdout is a pipe, where it would otherwise wait in
  // the buffer.
  static void log_line(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  static void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  static void refuse(httplib::Response& res, const std::string& why) {
    reply(res, 400, json{{"ERROR", why}});
  }

  // Nothing is looked up: every number of an acceptable form gets the same key and certificate.
  void staging(const std::string& number, httplib::Response& res) {
    if (!acceptable_number(number)) {
      reply(res, 404, json{{"ERROR", fmt::format("Onbekend dossiernummer: {}", number)}});
      return;
    }
    reply(res, 200,
          json{{"DEPOT", number}, {"KEY", notary_pem_}, {"CERTIFICAAT", config_.certificate}});
  }

  // Checks go from the request's form to the signature and then to the contents. Each refusal
  // returns at once, so nothing is stored unless all of them pass.
  void announce(const httplib::Request& req, httplib::Response& res) {
    const std::string type = req.get_header_value("Content-Type");
    // A prefix test, so that "application/json; charset=utf-8" passes too.
    if (type.rfind("application/json", 0) != 0) {
      return refuse(res, "Content-Type moet application/json zijn");
    }
    json body;
    try {
      body = json::parse(req.body);
    } catch (const json::exception&) {
      return refuse(res, "Het verzoek is geen JSON");
    }
    // Size 2 with both names present means no other member. The order matters: operator[] would
    // insert a missing member, so contains comes first.
    if (!body.is_object() || body.size() != 2 || !body.contains("bericht") ||
        !body.contains("signature") || !body["bericht"].is_string() ||
        !body["signature"].is_string()) {
      return refuse(res, "Het verzoek moet precies de teksten bericht en signature bevatten");
    }
    const std::string bericht = body["bericht"].get<std::string>();
    const std::string signature = body["signature"].get<std::string>();
    const auto sig = hex_decode(signature);
    if (!sig) return refuse(res, "De handtekening is geen hexadecimale tekst");
    // The signature covers the decoded text of `bericht`, not the request's raw bytes, so JSON
    // escapes in the request do not affect it.
    if (!verify_pss(licensor_key_.get(), bericht, *sig)) {
      return refuse(res, "Ongeldige handtekening");
    }
    vorbix::announcement::Announcement record;
    try {
      record = vorbix::announcement::Announcement::parse(bericht);
    } catch (const std::exception& e) {
      return refuse(res, fmt::format("Ongeldig aanmeldbericht: {}", e.what()));
    }
    // Text that parses but differs by even one byte from the compact form is refused, although its
    // signature is right.
    if (record.compact() != bericht) {
      return refuse(res, "Het aanmeldbericht is niet in de compacte vorm");
    }
    if (record.CERTIFICAAT != config_.certificate) {
      return refuse(res, fmt::format("Onbekend certificaat: {}", record.CERTIFICAAT));
    }
    // hex_decode accepts empty text, hence the second test.
    if (!hex_decode(record.KEY) || record.KEY.empty()) {
      return refuse(res, "De object-sleutel is geen hexadecimale tekst");
    }

    const std::string name = store(record, bericht, signature);
    reply(res, 201,
          json{{"STATUS", "ontvangen"},
               {"DEPOT", record.DEPOT},
               {"BASE_NAME", record.BASE_NAME},
               {"OPGESLAGEN", name}});
  }

  // Stores the announcement and its signature under the next free number;
  // returns the announcement's file name.
  std::string store(const vorbix::announcement::Announcement& record, const std::string& bericht,
                    const std::string& signature) {
    // Held over the numbering and both writes, so announcements are stored one at a time.
    std::lock_guard lock(store_mutex_);
    for (;;) {
      // DEPOT "A.1" as the first announcement gives "0001-A_1". The width is a minimum: 12345
      // keeps its five digits. What must be free is the whole stem, not the number alone.
      const std::string stem = fmt::format("{:04}-{}", ++sequence_, safe_file_part(record.DEPOT));
      const std::string json_path = config_.storage + "/" + stem + ".json";
      try {
        write_new_file(json_path, bericht);
      } catch (const std::system_error& e) {
        // Only a taken name leads to another try, as after a restart on a folder already in use.
        // Other errors, such as a full disk, would recur with each number and are passed on.
        if (e.code().value() == EEXIST) continue;
        throw;
      }
      std::string lower = signature;
      // hex_decode has already accepted this text, so A to F are the only capitals it can hold.
      for (char& c : lower) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      }
      write_new_file(config_.storage + "/" + stem + ".sig", lower);
      return stem + ".json";
    }
  }

  Config config_;
  std::string notary_pem_;
  Pkey licensor_key_;
  std::mutex store_mutex_;
  // The last number tried. It is not saved, so each start counts from 1 again.
  unsigned sequence_ = 0;
};

// Returns the exit status: 0 after a requested stop, 1 when the certificate, the port or the
// serving fails. The depot is declared before the server and so destroyed after it, as the routes
// point into it.
int run(const Config& config) {
  Depot depot(config);
  std::unique_ptr<httplib::Server> server;
  const bool tls = !config.tls_cert.empty();
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(config.tls_cert.c_str(), config.tls_key.c_str());
    if (!ssl->is_valid()) {
      std::fprintf(stderr, "vorbix-depot: cannot use the TLS certificate '%s' and key '%s'\n",
                   config.tls_cert.c_str(), config.tls_key.c_str());
      return 1;
    }
    server = std::move(ssl);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  depot.routes(*server);

  // SIGINT and SIGTERM are taken by a watcher thread that stops the server;
  // every other thread (the server's workers included) blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  // Must come before the first thread starts, because threads inherit the mask. SIGUSR1 is in the
  // set as the wake-up call for the watcher.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int port = 0;
  if (config.port == 0) {
    // Binding apart from listening makes the real port known before serving starts.
    port = server->bind_to_any_port("127.0.0.1");
  } else {
    port = server->bind_to_port("127.0.0.1", config.port) ? config.port : -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "vorbix-depot: cannot listen on 127.0.0.1 port %d\n", config.port);
    return 1;
  }

  // 0 means that the watcher has taken no signal yet.
  std::atomic<int> stop_signal{0};
  std::atomic<bool> listen_done{false};
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    // Set before stop(), so that the main thread finds the reason once listening ends.
    stop_signal = sig;
    // Sent below when the server has ended by itself, which leaves nothing to stop.
    if (sig == SIGUSR1) return;
    // stop() only reaches a server that has started its loop.
    while (!server->is_running() && !listen_done) {
      // listen_done ends this wait when listening failed and is_running() would not become true.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server->stop();
  });

  Depot::log_line(fmt::format("vorbix-depot listening on {}://127.0.0.1:{}/", tls ? "https" : "http",
                              port));
  const bool listened = server->listen_after_bind();
  listen_done = true;
  // With no signal taken, the watcher still sits in sigwait and join would wait forever.
  if (stop_signal == 0) pthread_kill(watcher.native_handle(), SIGUSR1);
  watcher.join();
  // A requested stop counts as success, whatever listen_after_bind returned.
  if (stop_signal == SIGINT || stop_signal == SIGTERM) {
    Depot::log_line("vorbix-depot stopped");
    return 0;
  }
  if (!listened) std::fprintf(stderr, "vorbix-depot: the server stopped unexpectedly\n");
  return listened ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  CLI::App app{"vorbix-depot: a local deposit service for vorbix (loopback only)", "vorbix-depot"};
  app.add_option("--notary-key", config.notary_key_file,
                 "PEM file with the notary's RSA public key (served as KEY)")
      ->required();
  app.add_option("--certificate", config.certificate,
                 "identifier of the notary's certificate (served as CERTIFICAAT)")
      ->required();
  app.add_option("--licensor-key", config.licensor_key_file,
                 "PEM file with the licensor's RSA public key (checks the signatures)")
      ->required();
  app.add_option("--storage", config.storage, "folder in which received announcements are stored")
      ->required();
  app.add_option("--port", config.port, "port on 127.0.0.1; 0 picks a free one and prints it")
      ->check(CLI::Range(0, 65535));
  auto* cert = app.add_option("--tls-cert", config.tls_cert, "PEM certificate: serve HTTPS");
  auto* key = app.add_option("--tls-key", config.tls_key, "PEM private key of --tls-cert");
  // Needed in both directions, so run() can decide on HTTPS from tls_cert alone.
  cert->needs(key);
  key->needs(cert);
  // Left out, the value stays 0 and the check does not run; an explicit 0 is refused.
  app.add_option("--redirect-announce", config.redirect_announce,
                 "answer POST api/v1/announce with this redirect status (301, 302, 303, 307 or "
                 "308) to api/v1/announce/moved")
      ->check(CLI::IsMember({301, 302, 303, 307, 308}));
  // Returns from main on --help and on wrong arguments.
  CLI11_PARSE(app, argc, argv);

  // Depot's constructor throws on unreadable or unsuitable key files and on a missing storage
  // folder; these end here as one line on stderr.
  try {
    return run(config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorbix-depot: %s\n", e.what());
    return 1;
  }
}
