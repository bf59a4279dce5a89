// A small scriptable HTTP/1.1 server on loopback for tests of downloads.
//
// It listens on 127.0.0.1 on a port the kernel picks, serves each connection
// on a thread of its own (one request, then the connection closes), and
// answers each path with the handler set for it (404 otherwise). Handlers
// can answer with a status and body, stream a body in pieces, stall, or hold
// their answer until the test releases it. With a certificate and key it
// speaks TLS.
//
// Stop (or the destructor) closes the listener, wakes every stalled or held
// handler, and joins all threads. Handlers and Set may be used from any
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::testsupport::httpstub {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // as much as Content-Length announced

  // The first header of that name (any case), or none.
  bool Has(std::string_view name) const;
  std::string Header(std::string_view name) const;
};

class Server;

// One connection, handed to a handler.
class Conn {
 public:
  virtual ~Conn() = default;
  // Writes raw bytes; false once the peer is gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Status line, the given headers, Content-Length (unless a header of that
  // name is given) and the body.
  bool Respond(int status, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Waits until the server stops (or the timeout passes); true when stopping.
  bool WaitStop(std::chrono::milliseconds timeout);
  Server* server = nullptr;
};

using Handler = std::function<void(const Request&, Conn&)>;

struct TLSFiles {
  std::string certFile;  // PEM chain, server certificate first
  std::string keyFile;   // PEM private key
};

class Server {
 public:
  // Plain HTTP, or TLS when files are given. Aborts the test process when it
  // cannot listen (tests cannot do without it).
  Server();
  explicit Server(TLSFiles tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler for an exact path (the target without its query).
  void Set(const std::string& path, Handler h);

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" ("https://..." with TLS).
  std::string URL(std::string_view path) const;

  // Every request received so far, in order.
  std::vector<Request> Requests() const;
  size_t RequestCount(std::string_view path) const;

  // A held handler waits for Release (or Stop).
  void Release();
  bool released() const;
  // Blocks until a request for path has arrived `count` times (or 30 s
  // pass); true when it did.
  bool WaitForRequests(std::string_view path, size_t count);

  void Stop();

  // Canned handlers.
  static Handler Body(std::string body, int status = 200, std::string contentType = "text/plain");
  // Headers announcing a long body, the given first bytes, then silence until
  // the server stops.
  static Handler Stall(std::string firstBytes = {});
  // Sends `total` bytes of `fill` in pieces (Content-Length set).
  static Handler Big(size_t total, char fill);
  // A redirect (302) to location.
  static Handler Redirect(std::string location);
  // Waits for Release, then runs h.
  static Handler Hold(Handler h);

 private:
  friend class Conn;
  void Start();
  void AcceptLoop();
  void Serve(int fd);

  struct tlsState;
  std::unique_ptr<tlsState> tls_;
  int listenFD_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::vector<Request> requests_;
  // One thread a connection; a finished one is joined when the next
  // connection comes, so a long run of short connections holds no stacks.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::vector<int> openFDs_;
};

// A loopback port that refuses connections: a TCP socket bound to
// 127.0.0.1 that never listens, held until destruction so no one else gets
// the port. For default download addresses in tests that must not download.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string URL(std::string_view path) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quarn::testsupport::httpstub
