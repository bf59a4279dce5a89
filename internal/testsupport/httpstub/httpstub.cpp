/*
 * Accepts loopback connections on one thread and serves each on a worker thread, which reads a
 * request, records it and runs the handler stored for its path. Start sets the port before
 * launching AcceptLoop, which passes each accepted descriptor to Serve. One mutex guards the
 * flags, handlers, recorded requests, workers and open descriptors. One condition variable wakes
 * tests waiting for requests as well as stalled or held handlers. Stop raises the flag, shuts the
 * sockets down to unblock the threads, then joins them with the mutex free, because Serve needs it
 * to finish.
 */
#include "internal/testsupport/httpstub/httpstub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/base/text.h"

namespace quarn::testsupport::httpstub {

namespace {

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::abort();
}

// Borrows the descriptor: Serve closes it, after taking it off openFDs_.
class plainConn final : public Conn {
 public:
  explicit plainConn(int fd) : fd_(fd) {}
  bool Write(std::string_view b) override {
    while (!b.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that would end
      // the test process. A send may take only part of b, hence the loop.
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  ssize_t Read(char* buf, size_t n) { return ::recv(fd_, buf, n, 0); }

 private:
  int fd_;
};

// Borrows the SSL object, which Serve shuts down and frees after the handler has returned.
class tlsConn final : public Conn {
 public:
  explicit tlsConn(SSL* ssl) : ssl_(ssl) {}
  bool Write(std::string_view b) override {
    while (!b.empty()) {
      int n = SSL_write(ssl_, b.data(), static_cast<int>(b.size()));
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  ssize_t Read(char* buf, size_t n) { return SSL_read(ssl_, buf, static_cast<int>(n)); }

 private:
  SSL* ssl_;
};

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // The number still goes out for other codes, so 503 gives "HTTP/1.1 503 Status".
    default: return "Status";
  }
}

bool ParseRequest(std::string_view head, Request& r) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // The target lies between the first and the last space. For "GET /x?y HTTP/1.1" these are 3 and
  // 8, so 4 characters, "/x?y", are taken. A line with fewer than two spaces is rejected.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    // Serve cuts the head before its blank line, so the last header has no CRLF and empties rest
    // here, which ends the loop.
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(base::TrimSpace(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

// Completes the type the header only declares. The unique_ptr holding it needs the full definition
// before the Server constructors and destructor below.
struct Server::tlsState {
  SSL_CTX* ctx = nullptr;
  ~tlsState() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

bool Request::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return base::EqualFold(h.first, name); });
}

// An absent header and one with an empty value both give an empty string; Has tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFold(h.first, name)) return h.second;
  }
  return {};
}

bool Conn::Respond(int status, std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
  bool hasLength = false;
  for (const auto& h : headers) {
    // A length given by the caller goes out as it stands, even if it differs from the body's size.
    // Without one, "not found\n" is announced as 10.
    if (base::EqualFold(h.first, "Content-Length")) hasLength = true;
    out += h.first + ": " + h.second + "\r\n";
  }
  if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return Write(out);
}

bool Conn::WaitStop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(server->mu_);
  // The predicate is tested before sleeping, so a server already stopping returns true at once.
  // The calling handler must not hold mu_.
  return server->cv_.wait_for(lock, timeout, [&] { return server->stopping_; });
}

Server::Server() { Start(); }

Server::Server(TLSFiles files) : tls_(std::make_unique<tlsState>()) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr || SSL_CTX_use_certificate_chain_file(tls_->ctx, files.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL keeps its reasons in a queue of its own, not in errno, so they are printed before
    // Fail aborts.
    ERR_print_errors_fp(stderr);
    Fail("httpstub: TLS set-up");
  }
  // Comes last because the threads it starts read tls_ without a lock.
  Start();
}

Server::~Server() { Stop(); }

void Server::Start() {
  listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFD_ < 0) Fail("httpstub: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(listenFD_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("httpstub: bind");
  // The socket listens before the constructor returns, so a client may connect at once and wait in
  // the backlog until the acceptor runs.
  if (::listen(listenFD_, 64) != 0) Fail("httpstub: listen");
  socklen_t len = sizeof a;
  ::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void Server::Stop() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // A repeated call, such as the destructor after an explicit Stop, ends here.
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    // Ends blocked reads and writes but leaves the descriptors open, as closing them is the
    // workers' job.
    for (int fd : openFDs_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // On Linux this makes a blocked accept4 return. The descriptor is closed only after the joins,
  // so its number cannot be reused while AcceptLoop still uses it.
  if (listenFD_ >= 0) ::shutdown(listenFD_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // With the acceptor gone, no worker can be added any more. The list is taken out so that the
    // joins run without mu_, which Serve locks on its way out.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  if (listenFD_ >= 0) ::close(listenFD_);
  listenFD_ = -1;
}

void Server::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // Stop has already gone through openFDs_ by now and would miss this connection, so it is
    // dropped here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFDs_.push_back(fd);
    // Joining under mu_ cannot deadlock here: done is set after Serve has returned, when the
    // worker no longer needs the lock.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                Serve(fd);
                                done->store(true);
                              }),
                              done});
  }
}

void Server::Serve(int fd) {
  // A receive that gets no bytes for 30 seconds fails, so a silent client cannot keep a worker for
  // good.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  std::unique_ptr<Conn> conn;
  // Read is not part of Conn, so the concrete pointers are kept for reading. Just one of them is
  // set, and conn owns the object.
  plainConn* plain = nullptr;
  tlsConn* secure = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      secure = new tlsConn(ssl);
      conn.reset(secure);
    }
  } else {
    plain = new plainConn(fd);
    conn.reset(plain);
  }
  if (conn) {
    conn->server = this;
    std::string head;
    char buf[4096];
    // The terminator may be split between two reads, so the whole head is searched again after
    // each. Reading stops once 64 KiB have arrived without it.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
      ssize_t n = plain != nullptr ? plain->Read(buf, sizeof buf) : secure->Read(buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    Request req;
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos && ParseRequest(std::string_view(head).substr(0, end), req)) {
      // A body announced by Content-Length is read whole (up to 16 MiB).
      req.body = head.substr(end + 4);
      // Stays 0 without a Content-Length, and the body is then just what arrived along with the
      // head.
      size_t want = 0;
      if (req.Has("Content-Length")) want = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
      want = std::min<size_t>(want, 16 << 20);
      while (req.body.size() < want) {
        ssize_t n = plain != nullptr ? plain->Read(buf, sizeof buf) : secure->Read(buf, sizeof buf);
        if (n <= 0) break;
        req.body.append(buf, static_cast<size_t>(n));
      }
      // "/f?x=1" is looked up as "/f"; without a '?' the whole target is the path.
      std::string path = req.target.substr(0, req.target.find('?'));
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        for (const auto& [p, handler] : handlers_) {
          // The handler is copied so that it runs without mu_; it may then call Set or WaitStop,
          // which lock it. Set keeps paths unique, so at most one entry matches.
          if (p == path) h = handler;
        }
      }
      // Sent before the handler runs, so WaitForRequests also sees requests whose answer is
      // stalled or held.
      cv_.notify_all();
      if (h) {
        h(req, *conn);
      } else {
        conn->Respond(404, "not found\n");
      }
    }
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  // Removal and close share one lock. Otherwise Stop could shut down a number the kernel had
  // already given to another socket.
  std::lock_guard lock(mu_);
  std::erase(openFDs_, fd);
  ::close(fd);
}

// A replaced handler affects later lookups only; a request being answered keeps its copy.
void Server::Set(const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  for (auto& [p, handler] : handlers_) {
    if (p == path) {
      handler = std::move(h);
      return;
    }
  }
  handlers_.emplace_back(path, std::move(h));
}

std::string Server::URL(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t Server::RequestCount(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
    return std::string_view(r.target).substr(0, r.target.find('?')) == path;
  }));
}

void Server::Release() {
  {
    std::lock_guard lock(mu_);
    // Stays set, so a held handler that starts after Release runs straight away.
    released_ = true;
  }
  cv_.notify_all();
}

bool Server::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

bool Server::WaitForRequests(std::string_view path, size_t count) {
  std::unique_lock lock(mu_);
  // Requests recorded before the call count too, and a count of 0 returns true at once.
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
    return std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
             return std::string_view(r.target).substr(0, r.target.find('?')) == path;
           }) >= static_cast<std::ptrdiff_t>(count);
  });
}

Handler Server::Body(std::string body, int status, std::string contentType) {
  return [body = std::move(body), status, contentType = std::move(contentType)](const Request&, Conn& c) {
    c.Respond(status, body, {{"Content-Type", contentType}});
  };
}

Handler Server::Stall(std::string firstBytes) {
  return [firstBytes = std::move(firstBytes)](const Request&, Conn& c) {
    // With "abc" as first bytes the client still waits for 99999997 more, until Stop or the
    // five-minute limit ends the connection.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\nConnection: close\r\n\r\n" + firstBytes;
    if (!c.Write(head)) return;
    c.WaitStop(std::chrono::minutes(5));
  };
}

Handler Server::Big(size_t total, char fill) {
  return [total, fill](const Request&, Conn& c) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n";
    if (!c.Write(head)) return;
    std::string piece(64 * 1024, fill);
    for (size_t sent = 0; sent < total;) {
      // A total of 100000 goes out as 65536 and then 34464 bytes; a total of 0 sends the headers
      // alone.
      size_t n = std::min(piece.size(), total - sent);
      if (!c.Write(std::string_view(piece).substr(0, n))) return;
      sent += n;
    }
  };
}

Handler Server::Redirect(std::string location) {
  return [location = std::move(location)](const Request&, Conn& c) {
    c.Respond(302, "", {{"Location", location}});
  };
}

Handler Server::Hold(Handler h) {
  return [h = std::move(h)](const Request& r, Conn& c) {
    {
      std::unique_lock lock(c.server->mu_);
      c.server->cv_.wait(lock, [&] { return c.server->released_ || c.server->stopping_; });
      // Stopped without a release: the connection closes with no answer. If both flags are set, h
      // still runs.
      if (c.server->stopping_ && !c.server->released_) return;
    }
    // Called after the lock's scope ends, since h may itself lock mu_, as Stall does through
    // WaitStop.
    h(r, c);
  };
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("httpstub: socket");
  // The port stays 0 from the zero initialisation, so bind picks a free one, which getsockname
  // reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("httpstub: bind");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace quarn::testsupport::httpstub
