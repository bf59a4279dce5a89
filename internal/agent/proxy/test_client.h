// Test-only: the client side of the proxy's tests. The global executor over
// the rule set, raw HTTP/1.1 exchanges with a listener, and proxy options
// whose gate sources point at a closed loopback port, so a proxy made in a
// test never downloads from outside.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/runtime/executor.h"
#include "internal/agent/runtime/test_support.h"
#include "internal/base/text.h"
#include "internal/testsupport/httpstub/httpstub.h"
#include "internal/testsupport/loopback/loopback.h"

namespace quarn::agent::proxy::testing {

// One global executor over the rule set and the built-in rule map.
inline std::shared_ptr<const runtime::localExecutor> globalExecutor() {
  return ::quarn::agent::testsupport::RuleSetExecutor();
}

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closedWithoutAnswer = false;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFold(k, name)) return v;
    }
    return "";
  }
};

inline int connectTo(int port, const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads one answer (Content-Length framed, or to the close).
inline Answer readAnswer(int fd, std::string& buf) {
  Answer a;
  char tmp[65536];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      a.closedWithoutAnswer = true;
      return a;
    }
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  a.status = std::atoi(head.substr(9, 3).c_str());
  size_t pos = head.find("\r\n");
  long length = -1;
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon), v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      if (base::EqualFold(k, "content-length")) length = std::atol(v.c_str());
      a.headers.emplace_back(k, v);
    }
    pos = next;
  }
  if (length < 0) {
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    a.body = std::move(buf);
    buf.clear();
    return a;
  }
  while (buf.size() < static_cast<size_t>(length)) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
  }
  a.body = buf.substr(0, static_cast<size_t>(length));
  buf.erase(0, static_cast<size_t>(length));
  return a;
}

inline Answer roundTrip(int port, const std::string& request, const std::string& ip = "127.0.0.1") {
  int fd = connectTo(port, ip);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  std::string_view rest = request;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string buf;
  Answer a = readAnswer(fd, buf);
  ::close(fd);
  return a;
}

inline std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n" + headers;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "Connection: close\r\n\r\n" + body;
}

// A loopback port that was free a moment ago (for listeners a bundle opens).
inline int freePort() { return ::quarn::testsupport::loopback::FreePort(); }

// Options whose gate sources (reputation lists, crawler lists, siteverify)
// all point at one closed loopback port held for the whole test binary.
inline ProxyOptions offline(ProxyOptions o = {}) {
  static ::quarn::testsupport::httpstub::ClosedPort closed;
  o.gate.ipRep.level1URL = closed.URL("/level1.netset");
  o.gate.ipRep.level2URL = closed.URL("/level2.netset");
  for (auto& src : o.gate.goodBots.sources) src.url = closed.URL("/" + src.name + ".json");
  o.gate.siteverify.turnstileURL = closed.URL("/turnstile");
  o.gate.siteverify.hcaptchaURL = closed.URL("/hcaptcha");
  return o;
}

// The head of a browser's GET (Host, User-Agent, Accept), ending in CRLF.
inline const std::string kBrowser =
    "Host: shop.example\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html\r\n";

}  // namespace quarn::agent::proxy::testing
