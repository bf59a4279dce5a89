// Helpers of the host-API tests (included by *_test.cpp only): the agent API
// server on a loopback port (and a unix socket) with the routers under test,
// a libcurl client, a raw streaming client, and an in-process exchange that
// records what a router answered.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/api/handler.h"
#include "internal/agent/httpserver/server.h"
#include "internal/agent/runtime/listener.h"

namespace quarn::ebpf::api::testing {

using namespace std::chrono_literals;
namespace hs = agent::httpserver;

// An exchange that records the answer a router gives (whole answers only).
class Recorder final : public hs::Exchange {
 public:
  Recorder(std::string method, std::string target, std::string body, hs::Headers headers) {
    req_.method = std::move(method);
    req_.target = std::move(target);
    req_.body = std::move(body);
    req_.headers = std::move(headers);
  }
  hs::Request& request() override { return req_; }
  void Respond(hs::Response r) override {
    std::lock_guard lk(mu_);
    if (resp_) return;
    resp_ = std::move(r);
    cv_.notify_all();
  }
  void StartStream(int, hs::Headers) override {}
  void StartEndlessStream(int, hs::Headers) override {}
  void Write(std::string, std::function<void(bool)> done) override {
    if (done) done(false);
  }
  void End() override {}
  bool ClientGone() const override { return true; }

  // The answer, waiting for it (bounded).
  std::optional<hs::Response> answer() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return resp_.has_value(); });
    return resp_;
  }

 private:
  hs::Request req_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<hs::Response> resp_;
};

struct Routed {
  bool taken = false;
  int status = 0;
  std::string body;
  std::string contentType;  // empty: none
};

// Offers one request to a router the way the agent handler does.
inline Routed Route(agent::api::HostRouter& router, const std::string& method, const std::string& target,
                    const std::string& body = "", hs::Headers headers = {}) {
  auto ex = std::make_shared<Recorder>(method, target, body, std::move(headers));
  std::shared_ptr<hs::Exchange> base = ex;
  Routed out;
  auto hr = agent::api::hostRequestOf(base);
  if (!hr) return out;
  out.taken = router.Handle(*hr);
  if (!out.taken) return out;
  auto a = ex->answer();
  if (!a) {
    ADD_FAILURE() << method << " " << target << ": no answer";
    return out;
  }
  out.status = a->status;
  out.body = a->body;
  if (auto ct = hs::FindHeader(a->headers, "Content-Type")) out.contentType = std::string(*ct);
  return out;
}

// The agent API server over the given routers, on 127.0.0.1:<free port> and
// a unix socket in a temp dir. Shut down (bounded) in the destructor.
class APIServer {
 public:
  explicit APIServer(agent::api::Routers routers) {
    char tmpl[] = "/tmp/quarn-ebpfapi-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    agent::api::HandlerParams hp;
    hp.routers = std::move(routers);
    hp.mode = "local";
    server_ = std::make_unique<hs::Server>(agent::api::agentServerSettings(hp.failOpen), agent::api::agentHandler(std::move(hp)));
    auto tcp = agent::runtime::ListenTCPPlain("127.0.0.1:0");
    EXPECT_TRUE(tcp.ok());
    if (!tcp.ok()) return;
    tcp_ = std::move(tcp.value());
    port_ = static_cast<uint16_t>(std::stoi(tcp_.Addr().substr(tcp_.Addr().rfind(':') + 1)));
    auto un = agent::runtime::ListenUnix(socketPath());
    EXPECT_TRUE(un.ok());
    if (un.ok()) unix_ = std::move(un.value());
    server_->ServeAsync(tcp_.fd(), [](base::Error) {});
    if (unix_.fd() >= 0) server_->ServeAsync(unix_.fd(), [](base::Error) {});
  }
  ~APIServer() {
    Shutdown();
    std::filesystem::remove_all(dir_);
  }
  // Graceful shutdown; open event streams end with it.
  base::Error Shutdown() {
    if (!server_) return {};
    base::Error e = server_->Shutdown(30s);
    tcp_.Close();
    unix_.Close();
    return e;
  }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  uint16_t port() const { return port_; }
  std::string socketPath() const { return dir_ + "/api.sock"; }
  hs::Server& server() { return *server_; }

 private:
  std::string dir_;
  std::unique_ptr<hs::Server> server_;
  agent::runtime::Listener tcp_, unix_;
  uint16_t port_ = 0;
};

struct Reply {
  long status = 0;
  std::string body;
  std::string head;  // the header block as received
  bool has(const std::string& field) const {
    std::string h = "\n" + head;
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string f = "\n" + field + ":";
    for (auto& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h.find(f) != std::string::npos;
  }
  // The value of a field (first occurrence, case-insensitive name).
  std::string field(const std::string& name) const {
    size_t at = 0;
    while (at < head.size()) {
      size_t eol = head.find("\r\n", at);
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(at, eol - at);
      size_t colon = line.find(':');
      if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
      }
      at = eol + 2;
    }
    return "";
  }
};

// One request with libcurl. unixPath: over that socket instead of TCP.
inline Reply Curl(const std::string& method, const std::string& url, const std::string& body = "",
                  const std::vector<std::string>& headers = {}, const std::string& unixPath = "") {
  Reply r;
  CURL* h = curl_easy_init();
  if (!h) {
    ADD_FAILURE() << "curl_easy_init";
    return r;
  }
  auto append = +[](char* p, size_t s, size_t n, void* out) -> size_t {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  };
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  if (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE") list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.head);
  if (!unixPath.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, unixPath.c_str());
  CURLcode rc = curl_easy_perform(h);
  EXPECT_EQ(rc, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

// A raw client of an event stream over loopback: sends the request, then
// reads the answer's head and its de-chunked body as it comes.
class StreamClient {
 public:
  StreamClient(uint16_t port, const std::string& target, const std::string& extra = "")
      : StreamClient(port, Raw{"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n"}) {}
  // Sends a request as it stands.
  struct Raw {
    std::string request;
  };
  StreamClient(uint16_t port, const Raw& raw) {
    const std::string& request = raw.request;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ADD_FAILURE() << "connect";
      return;
    }
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~StreamClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // The head (status line and fields), waiting for it.
  std::string head(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (raw_.find("\r\n\r\n") == std::string::npos && fill(end)) {
    }
    size_t at = raw_.find("\r\n\r\n");
    if (at == std::string::npos) return "";
    std::string h = raw_.substr(0, at);
    raw_.erase(0, at + 4);
    headDone_ = true;
    return h;
  }

  // Body text until it holds `count` blank-line-ended blocks (frames and
  // heartbeats); returns them and keeps the rest.
  std::vector<std::string> blocks(size_t count, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> out;
    for (;;) {
      dechunk();
      size_t at;
      while (out.size() < count && (at = body_.find("\n\n")) != std::string::npos) {
        out.push_back(body_.substr(0, at + 2));
        body_.erase(0, at + 2);
      }
      if (out.size() >= count || ended_ || !fill(end)) return out;
    }
  }

  // True once the stream's last chunk came and the server closed, within
  // the limit.
  bool endedAndClosed(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (fill(end)) dechunk();
    dechunk();
    return ended_ && closed_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point end) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r <= 0) {
      closed_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(r));
    return true;
  }
  void dechunk() {
    if (!headDone_) return;
    for (;;) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      size_t n = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (n == 0) {
        ended_ = true;
        raw_.clear();
        return;
      }
      if (raw_.size() < eol + 2 + n + 2) return;
      body_ += raw_.substr(eol + 2, n);
      raw_.erase(0, eol + 2 + n + 2);
    }
  }

  int fd_ = -1;
  std::string raw_, body_;
  bool headDone_ = false, ended_ = false, closed_ = false;
};

}  // namespace quarn::ebpf::api::testing
