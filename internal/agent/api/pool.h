// The remote-analysis pool: framed analysis requests over mutual TLS to a
// remote analysis service, on kept-alive connections.
//
// get and put never wait on another caller: idle connections sit in a small
// queue under a mutex held for a push or pop only. Any number of connections
// may be open at once; the capacity bounds only how many idle ones are kept.
// Every network operation has a deadline: dial and handshake together
// (connectTimeout), one write and read of a round trip (rwTimeout).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/agent/runtime/config.h"
#include "internal/base/result.h"

namespace quarn::agent::api {

// Client TLS settings (TLS 1.2+, client certificate, the CA bundle as the
// only roots, the server name to verify). Opaque: OpenSSL stays in pool.cpp.
struct TLSClientSettings;

struct UpstreamConfig {
  std::string addr;        // host:port
  std::string serverName;  // verified against the service's certificate
  std::shared_ptr<const TLSClientSettings> tls;
};

// The service address and TLS settings from the start-up record (credentials
// file, or the three PEM paths).
base::Result<UpstreamConfig> buildUpstreamConfig(const runtime::Config& cfg);

// "tls://host:443/x" -> "host:443"; ":9000" -> "127.0.0.1:9000"; "" when the
// text does not split as host:port.
std::string tcpURLToHostPort(std::string_view s);

// Literal "\n" sequences to line ends, CR LF to LF, trimmed, one final line end.
std::string normalizePEM(std::string_view s);

// Frame types and the largest payload of the framed protocol.
inline constexpr uint8_t kFrameAnalyze = 0x02;
inline constexpr uint8_t kFrameAnswer = 0x82;
inline constexpr uint32_t kMaxFramePayload = 10485760;

struct upstreamConn;

class UpstreamPool {
 public:
  UpstreamPool(UpstreamConfig cfg, int64_t maxPayload, std::chrono::nanoseconds connectTimeout,
               std::chrono::nanoseconds rwTimeout, size_t capacity);
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // One analysis: the answer payload, or an error after one retry on a fresh
  // connection. Safe for concurrent use.
  base::Result<std::string> Analyze(std::string_view payload);
  // Closes the idle connections; connections in use are not affected.
  void Close();

  const std::string& Addr() const { return cfg_.addr; }
  int64_t maxPayload() const { return maxPayload_; }
  size_t Idle() const;
  // Connections opened so far (for tests and metrics).
  uint64_t Opened() const { return opened_.load(); }

 private:
  base::Result<std::unique_ptr<upstreamConn>> get();
  void put(std::unique_ptr<upstreamConn> c);
  base::Result<std::unique_ptr<upstreamConn>> newConn();
  base::Result<std::string> roundTrip(upstreamConn* c, uint8_t type, std::string_view payload);

  UpstreamConfig cfg_;
  int64_t maxPayload_;
  std::chrono::nanoseconds connectTimeout_;
  std::chrono::nanoseconds rwTimeout_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<upstreamConn>> conns_;
  std::atomic<uint64_t> opened_{0};
};

}  // namespace quarn::agent::api
