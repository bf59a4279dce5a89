// Helpers of the api tests (included by *_test.cpp only): a local executor
// over the rule set's setup file, socket clients, and a TLS frame server that
// plays the remote analysis service.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/api/pool.h"
#include "internal/agent/runtime/executor.h"
#include "internal/agent/runtime/executor_holder.h"
#include "internal/agent/runtime/test_support.h"
#include "internal/testsupport/controlplane/pki.h"
#include "internal/testsupport/loopback/loopback.h"

namespace quarn::agent::api::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The global executor over the rule set's setup file and the built-in rule map.
inline std::shared_ptr<runtime::ExecutorHolder> MakeExecutor() {
  return std::make_shared<runtime::ExecutorHolder>(::quarn::agent::testsupport::RuleSetExecutor());
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quarn-api-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Blocking connections to a unix socket, or to 127.0.0.1 with Nagle off;
// -1 when refused.
using ::quarn::testsupport::loopback::ConnectTCP;
using ::quarn::testsupport::loopback::ConnectUnix;

inline bool WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes, or fewer when the peer closes or `timeout` passes.
inline std::string ReadN(int fd, size_t n, std::chrono::milliseconds timeout = 20s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// True when the peer closed (read gives end of stream) within timeout.
inline bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

inline std::string Frame(uint8_t type, std::string_view payload) {
  std::string f;
  f += static_cast<char>(type);
  auto n = static_cast<uint32_t>(payload.size());
  for (int s = 24; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xFF);
  f += payload;
  return f;
}

// Reads one answer frame: type and payload; nullopt on a close or timeout.
inline std::optional<std::pair<uint8_t, std::string>> ReadFrame(int fd, std::chrono::milliseconds timeout = 20s) {
  std::string head = ReadN(fd, 5, timeout);
  if (head.size() < 5) return std::nullopt;
  uint32_t n = 0;
  for (int i = 1; i < 5; ++i) n = (n << 8) | static_cast<uint8_t>(head[i]);
  std::string body = ReadN(fd, n, timeout);
  if (body.size() < n) return std::nullopt;
  return std::make_pair(static_cast<uint8_t>(head[0]), body);
}

// The remote analysis service: a TLS frame server on 127.0.0.1:0 that
// requires a client certificate from the test CA.
class FrameService {
 public:
  // kExtraFrame: a second, unasked frame ("stale") follows each answer.
  enum class Mode { kAnswer, kWrongType, kStall, kHoldUntil3, kExtraFrame };

  explicit FrameService(const ::quarn::testsupport::controlplane::TestPKI& pki)
      : ctx_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    ctx_.use_certificate_chain_file(pki.server_cert);
    ctx_.use_private_key_file(pki.server_key, boost::asio::ssl::context::pem);
    ctx_.load_verify_file(pki.ca_cert);
    ctx_.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
    using tcp = boost::asio::ip::tcp;
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~FrameService() {
    Stop();
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Connections the clients keep open end here.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    lock.unlock();
    for (auto& t : conns_) t.join();
  }
  // Stops accepting (new dials are refused); open connections go on.
  void Stop() {
    boost::system::error_code ec;
    if (thread_.joinable()) {
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      thread_.join();
    }
    acceptor_.close(ec);
  }
  void SetMode(Mode m) { mode_ = m; }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  int handshakes() const { return handshakes_.load(); }
  std::vector<std::string> payloads() {
    std::lock_guard<std::mutex> lock(mu_);
    return payloads_;
  }
  std::string answer = R"({"action":"allow","score":0})";

 private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  void acceptLoop() {
    while (true) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      accepted_++;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.emplace_back([this, sock = std::move(s)]() mutable { serve(std::move(sock)); });
    }
  }
  void serve(boost::asio::ip::tcp::socket sock) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      fds_.push_back(sock.native_handle());
    }
    Stream s(std::move(sock), ctx_);
    boost::system::error_code ec;
    s.handshake(Stream::server, ec);
    if (ec) return;
    handshakes_++;
    while (true) {
      char head[5];
      boost::asio::read(s, boost::asio::buffer(head), ec);
      if (ec) return;
      uint32_t n = 0;
      for (int i = 1; i < 5; ++i) n = (n << 8) | static_cast<uint8_t>(head[i]);
      std::string body(n, '\0');
      boost::asio::read(s, boost::asio::buffer(body), ec);
      if (ec) return;
      {
        std::unique_lock<std::mutex> lock(mu_);
        payloads_.push_back(body);
        ++requests_;
        cv_.notify_all();
        Mode m = mode_.load();
        if (m == Mode::kStall) {
          cv_.wait(lock, [&] { return stopping_; });
          return;
        }
        if (m == Mode::kHoldUntil3) cv_.wait_for(lock, 20s, [&] { return stopping_ || requests_ >= 3; });
      }
      std::string f = Frame(mode_.load() == Mode::kWrongType ? 0x02 : 0x82, answer);
      if (mode_.load() == Mode::kExtraFrame) f += Frame(0x82, "stale");
      boost::asio::write(s, boost::asio::buffer(f), ec);
      if (ec) return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<int> accepted_{0}, handshakes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int requests_ = 0;
  std::vector<std::string> payloads_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
};

// The test PKI, made once per test binary; its directory goes at exit.
inline const ::quarn::testsupport::controlplane::TestPKI& PKI() {
  static TempDir dir;
  static ::quarn::testsupport::controlplane::TestPKI pki = [] {
    auto p = ::quarn::testsupport::controlplane::MakeTestPKI(dir.path(), "agent-api-test");
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    return p.ok() ? p.value() : ::quarn::testsupport::controlplane::TestPKI{};
  }();
  return pki;
}

// A pool to the service with the test client certificate.
inline std::shared_ptr<UpstreamPool> MakePool(const std::string& addr, size_t capacity = 4,
                                              std::chrono::nanoseconds rw = 5s, int64_t maxPayload = 10485760) {
  runtime::Config c;
  c.UpstreamAddr = addr;
  c.CertPath = PKI().client_cert;
  c.KeyPath = PKI().client_key;
  c.CAPath = PKI().ca_cert;
  auto up = buildUpstreamConfig(c);
  EXPECT_TRUE(up.ok()) << (up.ok() ? "" : up.error().message());
  if (!up.ok()) return nullptr;
  return std::make_shared<UpstreamPool>(std::move(up.value()), maxPayload, 5s, rw, capacity);
}

}  // namespace quarn::agent::api::testing
