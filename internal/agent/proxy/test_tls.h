// Test-only: a certificate authority made for the test (openssl CLI, in a
// temporary directory removed afterwards) and a loopback HTTPS origin whose
// certificate it signed. The origin answers "tls <target>" (and, for a
// request with a body, its digest) and closes; a few targets get longer
// answers of other framings (below).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/agent/proxy/test_raw_origin.h"
#include "internal/testsupport/loopback/loopback.h"

namespace quarn::agent::proxy::testing {

class TestPKI {
 public:
  TestPKI() {
    dir_ = std::filesystem::temp_directory_path() / ("quarn-pki-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=quarn-test-ca"
        " -keyout " + d + "/ca.key -out " + d + "/ca.pem");
    leaf("good", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    leaf("wrong", "subjectAltName=DNS:other.example");
  }
  ~TestPKI() { std::filesystem::remove_all(dir_); }

  std::string caFile() const { return (dir_ / "ca.pem").string(); }
  std::string certFile(const std::string& name) const { return (dir_ / (name + ".pem")).string(); }
  std::string keyFile(const std::string& name) const { return (dir_ / (name + ".key")).string(); }

 private:
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  void leaf(const std::string& name, const std::string& san) {
    const std::string d = dir_.string();
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " + d + "/" +
        name + ".key -out " + d + "/" + name + ".csr");
    std::ofstream(dir_ / (name + ".ext")) << san << "\n";
    run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
  }
  std::filesystem::path dir_;
};

class TLSOrigin {
 public:
  // The body of "/upto-close..." (ended by the close) and "/short..." (one
  // byte short of its Content-Length). "/early..." is answered 401 at once,
  // its body unread.
  static constexpr size_t kLongBody = 300000;

  TLSOrigin(const TestPKI& pki, const std::string& leaf = "good") {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, pki.certFile(leaf).c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.keyFile(leaf).c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = ::quarn::testsupport::loopback::BindLoopback(fd_);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { loop(); });
  }
  ~TLSOrigin() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::string lastServerName() const {
    std::lock_guard lock(mu_);
    return sni_;
  }

 private:
  static size_t contentLength(const std::string& head) {
    std::string lower;
    for (char c : head.substr(0, head.find("\r\n\r\n"))) {
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }
  void loop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Each write goes out at once, as a server's does: an answer held
      // back (Nagle) when the connection closes with a body unread would be
      // dropped with the reset, never sent.
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        if (const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
          std::lock_guard lock(mu_);
          sni_ = n;
        }
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        const std::string target = sp1 == std::string::npos ? std::string() : req.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string body = "tls " + target;
        // A request body (Content-Length only) is read whole and answered
        // with its digest.
        if (size_t want = contentLength(req); want > 0 && !target.starts_with("/early")) {
          std::string got = req.substr(req.find("\r\n\r\n") + 4);
          while (got.size() < want) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
          }
          body += " " + Digest(got);
        }
        std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
        if (target.starts_with("/upto-close")) {
          answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + Pattern(kLongBody);
        } else if (target.starts_with("/early")) {
          answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope";
        } else if (target.starts_with("/short")) {
          answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLongBody + 1) + "\r\n\r\n" +
                   Pattern(kLongBody);
        }
        for (size_t at = 0; at < answer.size();) {
          int n = SSL_write(ssl, answer.data() + at, static_cast<int>(answer.size() - at));
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        // A target ending in "-raw" closes the connection without the TLS
        // closure alert, as some servers do.
        if (!target.ends_with("-raw")) SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string sni_;
};

}  // namespace quarn::agent::proxy::testing
