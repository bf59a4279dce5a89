// A scripted FastCGI server for tests: listens on a unix socket in a temp
// directory or on 127.0.0.1 (port picked free), reads each request's records
// and lets the test's handler write whatever answer bytes it likes. Counts
// connections and requests. Everything it starts stops in the destructor.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/fastcgi/protocol.h"

namespace quarn::agent::fastcgi::testing {

// One request as read from the wire, built anew for each so that nothing carries over on a kept
// connection.
struct ReceivedRequest {
  std::map<std::string, std::string> params;
  std::string stdinData;
  int connection = 0;  // 1 for the first connection accepted
};

// Loops because send may take just part of the data. MSG_NOSIGNAL makes a closed peer show up as
// false instead of a SIGPIPE that would end the test process.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// False on an error and on end of input, even if some bytes had arrived. With n at 0 it returns
// true without calling recv, which a record with no content and no padding relies on.
inline bool readExact(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, out, n, 0);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The records of a whole answer with this STDOUT text (and STDERR first).
inline std::string answerRecords(std::string_view stdoutText, std::string_view stderrText = "") {
  std::string s;
  if (!stderrText.empty()) writeStream(s, kStderr, stderrText);
  writeStream(s, kStdout, stdoutText);
  writeRecord(s, kEndRequest, std::string(8, '\0'));
  return s;
}

// Reverses the pair encoding: 01 02 "Abc" gives A = "bc". A later duplicate overwrites, and a pair
// cut short ends the loop with the earlier pairs kept.
inline std::map<std::string, std::string> decodeParams(std::string_view b) {
  std::map<std::string, std::string> m;
  // Takes one length off the front of b, so the name's length must be read before the value's.
  auto len = [&](size_t& n) {
    if (b.empty()) return false;
    unsigned char c = static_cast<unsigned char>(b[0]);
    if (c < 128) {
      n = c;
      b.remove_prefix(1);
      return true;
    }
    if (b.size() < 4) return false;
    // The top bit just marks the long form and is masked off: 80 00 00 80 is 128.
    n = ((size_t{c} & 0x7f) << 24) | (size_t{static_cast<unsigned char>(b[1])} << 16) |
        (size_t{static_cast<unsigned char>(b[2])} << 8) | static_cast<unsigned char>(b[3]);
    b.remove_prefix(4);
    return true;
  };
  while (!b.empty()) {
    size_t nl = 0, vl = 0;
    if (!len(nl) || !len(vl) || b.size() < nl + vl) break;
    m[std::string(b.substr(0, nl))] = std::string(b.substr(nl, vl));
    b.remove_prefix(nl + vl);
  }
  return m;
}

// One thread accepts, and each connection gets a worker that reads requests and calls the handler
// in turn. Handlers of different connections can run at once, so what they share needs its own
// locking.
class FakeFCGIServer {
 public:
  // Writes the answer to fd; returns false to close the connection after it.
  using Handler = std::function<bool(int fd, const ReceivedRequest&)>;
  // Runs on a new connection before any request is read; false closes it.
  using OnAccept = std::function<bool(int fd, int connection)>;

  FakeFCGIServer(bool unixSocket, Handler h, OnAccept onAccept = {})
      : handler_(std::move(h)), onAccept_(std::move(onAccept)) {
    if (unixSocket) {
      // A writable array, because mkdtemp fills in the X characters in place.
      char tmpl[] = "/tmp/fcgi-fake-XXXXXX";
      dir_ = ::mkdtemp(tmpl);
      path_ = dir_ + "/fcgi.sock";
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
      upstream_ = "fcgi:unix:" + path_;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
      // The port was bound as 0, so the kernel's choice is read back here for the upstream string.
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      upstream_ = "fcgi://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ::listen(fd_, 64);
    // Comes last: the thread uses the listening socket. Clients can connect as soon as the
    // constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. The flag is set before the shutdown wakes accept, and once the acceptor is
  // joined no connection or worker can be added. Shutting down the connections then wakes workers
  // blocked in recv.
  ~FakeFCGIServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // Joined without the lock, since each worker takes it to close its socket before it ends.
    for (auto& t : workers_) t.join();
    ::close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  const std::string& upstream() const { return upstream_; }
  const std::string& socketPath() const { return path_; }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  // The peak of connections being served at once, idle ones included, not of requests.
  int maxConcurrent() const { return maxConcurrent_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        if (errno == EINTR) continue;
        return;
      }
      int id = ++connections_;
      // Held over both insertions, so a worker that ends at once can't erase its socket before it
      // is listed.
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c, id] { serve(c, id); });
    }
  }

  // Reads up to the empty STDIN record that ends a request. Other record types, BEGIN_REQUEST
  // among them, are read and ignored.
  bool readRequest(int c, ReceivedRequest& req) {
    std::string params;
    for (;;) {
      unsigned char h[8];
      if (!readExact(c, reinterpret_cast<char*>(h), 8)) return false;
      size_t len = (size_t{h[4]} << 8) | h[5];
      // Padding is read along with the content and cut off after: 4 bytes of each means 8 read and
      // 4 kept.
      std::string content(len + h[6], '\0');
      if (!readExact(c, content.data(), content.size())) return false;
      content.resize(len);
      if (h[1] == kParams) params += content;
      if (h[1] == kStdin) {
        if (len == 0) break;
        req.stdinData += content;
      }
    }
    // Decoded after the last record, as a pair may run across two PARAMS records.
    req.params = decodeParams(params);
    return true;
  }

  void serve(int c, int id) {
    int now = ++active_;
    int prev = maxConcurrent_.load();
    // A failed exchange reloads prev, so the loop ends once this count is stored or another thread
    // has stored one at least as high.
    while (now > prev && !maxConcurrent_.compare_exchange_weak(prev, now)) {
    }
    bool keep = !onAccept_ || onAccept_(c, id);
    while (keep) {
      ReceivedRequest req;
      req.connection = id;
      if (!readRequest(c, req)) break;
      ++requests_;
      keep = handler_(c, req);
    }
    --active_;
    ::shutdown(c, SHUT_RDWR);
    // Closing and erasing under one lock keeps the destructor from shutting down a descriptor
    // number that has been reused.
    std::lock_guard lock(mu_);
    ::close(c);
    std::erase(conns_, c);
  }

  Handler handler_;
  OnAccept onAccept_;
  std::string dir_, path_, upstream_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0}, requests_{0}, active_{0}, maxConcurrent_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers_;
};

}  // namespace quarn::agent::fastcgi::testing
