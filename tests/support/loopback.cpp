#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <thread>

#include <httplib.h>

#include "support/wait.hpp"

namespace vorbix::test {

std::optional<std::string> ScriptedServer::Request::header(const std::string& name) const {
  // Header names are compared without regard to case, and the first match wins when a header was
  // sent more than once.
  for (const auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

struct ScriptedServer::Impl {
  std::unique_ptr<httplib::Server> server;
  Answer answer;
  bool tls = false;
  int port = 0;
  // Guards only `seen`, which handlers append to while a test reads it. The answer needs no lock:
  // it is set before the thread starts and only read afterwards.
  mutable std::mutex mutex;
  std::vector<Request> seen;
  std::thread thread;

  void start() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Request r;
      r.method = req.method;
      r.path = req.path;
      r.target = req.target;
      r.content_type = req.get_header_value("Content-Type");
      r.body = req.body;
      for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
      {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(r));
      }
      res.status = answer.status;
      for (const auto& [name, value] : answer.headers) res.set_header(name, value);
      if (!answer.body.empty() || !answer.content_type.empty()) {
        res.set_content(answer.body, answer.content_type.c_str());
      }
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    // Binding happens here and not in the thread, so the port is known once start() returns.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("scripted server: cannot bind");
    thread = std::thread([this] { server->listen_after_bind(); });
    // stop() only reaches a server that runs. The port is bound already, so
    // a client that comes before the loop runs waits in the backlog.
    const bool running = eventually_with(
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
        [&] { return server->is_running(); }, [](bool r) { return r; });
    if (!running) throw std::runtime_error("scripted server: its loop did not start");
  }
};

ScriptedServer::ScriptedServer(Answer answer) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

ScriptedServer::ScriptedServer(Answer answer, const std::string& cert_file,
                               const std::string& key_file)
    : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  auto ssl = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  if (!ssl->is_valid()) throw std::runtime_error("scripted server: bad certificate or key");
  impl_->server = std::move(ssl);
  impl_->tls = true;
  impl_->start();
}

ScriptedServer::~ScriptedServer() {
  // stop() makes listen_after_bind() return; without it the join would wait forever.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

std::vector<ScriptedServer::Request> ScriptedServer::requests() const {
  // The copy is made under the lock, so the caller can go through it while further requests come
  // in.
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

struct RawServer::Impl {
  int listener = -1;
  // The destructor writes one byte to wake[1]. It is never read, so wake[0] stays readable and
  // each later poll sees it too.
  int wake[2] = {-1, -1};
  int port = 0;
  std::optional<std::string> reply;
  RawServer::Then then = RawServer::Then::kClose;
  std::vector<int> held;
  std::thread thread;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Without a reply the connection is accepted and kept open in silence, so the client meets
      // neither an answer nor a close until the destructor runs.
      if (!reply) {
        held.push_back(conn);
        continue;
      }
      // Read the request head (and whatever body came with it), then answer.
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        pollfd p{conn, POLLIN, 0};
        // A client that sends nothing for 5 seconds gets the reply anyway, so an unfinished head
        // cannot block the thread for good.
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t off = 0;
      while (off < reply->size()) {
        // send() may take only part of the reply, hence the offset. MSG_NOSIGNAL turns a client
        // that has gone into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(conn, reply->data() + off, reply->size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      if (then == RawServer::Then::kReset) {
        // Lingering for 0 seconds makes close() send a reset instead of an orderly end.
        const linger reset{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(conn);
        continue;
      }
      if (then == RawServer::Then::kSendForever) {
        // Until the client closes its end or the server goes.
        const std::string filler(65536, 'x');
        for (;;) {
          // The wake pipe is watched here as well, since this loop can last until the destructor.
          // MSG_DONTWAIT below keeps send() from blocking when there is room for only part of the
          // filler.
          pollfd p[2] = {{conn, POLLOUT, 0}, {wake[0], POLLIN, 0}};
          if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
          if (p[1].revents) {
            ::close(conn);
            return;
          }
          if (p[0].revents & (POLLERR | POLLHUP)) break;
          if ((p[0].revents & POLLOUT) &&
              ::send(conn, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
              errno != EAGAIN && errno != EINTR) {
            break;
          }
        }
        ::close(conn);
        continue;
      }
      ::shutdown(conn, SHUT_WR);
      // Let the client read before the connection goes.
      pollfd p{conn, POLLIN, 0};
      // Reads until the client closes or is silent for 2 seconds. Closing with unread input would
      // send a reset, which can cost the client the end of the reply.
      while (::poll(&p, 1, 2000) > 0 && ::recv(conn, buf, sizeof buf, 0) > 0) {
      }
      ::close(conn);
    }
  }
};

RawServer::RawServer(std::optional<std::string> reply, Then then)
    : impl_(std::make_unique<Impl>()) {
  impl_->reply = std::move(reply);
  impl_->then = then;
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listener < 0 || ::pipe2(impl_->wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("raw server: socket failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname() then fills in the real one. Clients can connect
  // from listen() on, even before the thread runs.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw server: bind failed");
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([this] { impl_->serve(); });
}

RawServer::~RawServer() {
  (void)!::write(impl_->wake[1], "x", 1);
  // The descriptors are closed only after the join, because the thread polls them and adds to
  // `held` until it ends.
  if (impl_->thread.joinable()) impl_->thread.join();
  for (int fd : impl_->held) ::close(fd);
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

int RawServer::port() const { return impl_->port; }

std::string RawServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

}  // namespace vorbix::test
