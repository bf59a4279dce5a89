// Test support: a scripted container engine on a unix socket and a
// temporary directory. Only tests and benchmarks include this header.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::agent::telemetry::testing {

// A scripted container engine: HTTP/1.1 on a unix socket, one answer per
// connection, chosen by the request target.
struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer
};

// Connections are served one at a time on a single thread, so a delayed reply also holds up the
// next client. The mutex guards the script and the recorded targets, which tests may use while the
// engine runs.
class FakeEngine {
 public:
  using Script = std::function<Reply(const std::string& target)>;

  explicit FakeEngine(std::string path) : path_(std::move(path)) {}
  ~FakeEngine() { Stop(); }

  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

  // False when the socket cannot be opened.
  [[nodiscard]] bool Start() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zero-filled addr already
    // provides.
    if (fd_ < 0 || path_.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0) return false;
    // Started only after listen() succeeded, so a client can connect as soon as Start() returns
    // true.
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  // Shutting the socket down wakes the blocked accept4(), which ends the loop. The thread is
  // joined before the descriptor is closed, so it never accepts on a reused number. A second call
  // does nothing.
  void Stop() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      if (thread_.joinable()) thread_.join();
      ::close(fd_);
      fd_ = -1;
      ::unlink(path_.c_str());
    }
  }

 private:
  void Loop() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = req.find(' ');
    size_t sp2 = req.find(' ', sp1 + 1);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so two characters are taken from position
    // 4.
    std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Script script;
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
      // Copied so that the script runs without the lock and may itself call Targets() or
      // SetScript().
      script = script_;
    }
    Reply r = script ? script(target) : Reply{404, "{}"};
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    size_t off = 0;
    while (off < out.size()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // has hung up into an error instead of a SIGPIPE.
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  Script script_;
  std::vector<std::string> targets_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-ce-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so it needs the writable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code remove_all() reports failures without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quarn::agent::telemetry::testing
