// Scripted servers on 127.0.0.1 for the service client's tests: one that
// answers every request with a fixed answer (cpp-httplib, plain or TLS) and
// records what it received, and a raw one that writes canned bytes, or
// nothing at all, for the answers no well-behaved server gives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorbix::test {

class ScriptedServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers = {};  // more header fields
  };
  struct Request {
    std::string method;
    std::string path;    // decoded
    std::string target;  // as the request line gave it (percent-encoded)
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    // The value of the header (any case), or nullopt.
    std::optional<std::string> header(const std::string& name) const;
  };

  // Plain HTTP.
  explicit ScriptedServer(Answer answer);
  // HTTPS with a PEM certificate and key.
  ScriptedServer(Answer answer, const std::string& cert_file, const std::string& key_file);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}/" (https for TLS): a base URL for the client.
  std::string url() const;
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class RawServer {
 public:
  // What happens after the reply has been written.
  enum class Then {
    kClose,          // the connection is closed normally
    kReset,          // the connection is reset (RST), cutting the answer off
    kSendForever,    // filler bytes follow without end, until the client goes
  };
  // Reads each request's head, writes `reply` and goes on as `then` says;
  // with no reply it keeps every connection open and silent until it goes.
  explicit RawServer(std::optional<std::string> reply, Then then = Then::kClose);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const;
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbix::test
