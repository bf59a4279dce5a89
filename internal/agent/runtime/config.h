// The agent's start-up record, filled by the command line and read by Run.
// Passed by value; Run works on its own copy with the defaults applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quarn::agent::runtime {

inline constexpr int64_t kDefaultMaxPayloadBytes = 10485760;  // 10 MiB
inline constexpr std::chrono::nanoseconds kDefaultConnectTimeout = std::chrono::milliseconds(700);
inline constexpr std::chrono::nanoseconds kDefaultRWTimeout = std::chrono::milliseconds(300);

struct Config {
  std::string Mode;              // "local", "proxy" or "hybrid"; compared trimmed and lower-cased
  std::string ListenAddr;        // agent HTTP API, TCP host:port
  std::string SocketPath;        // agent HTTP API, unix socket
  std::string BinarySocketPath;  // framed analysis socket
  std::string UpstreamAddr;      // remote analysis service host:port
  std::string CredentialsPath;
  std::string CertPath;
  std::string KeyPath;
  std::string CAPath;
  std::string RulesPath;    // rule-map file; empty: the built-in document
  std::string Sensitivity;  // "safe"/"1", "aggressive"/"3", else balanced
  std::string ProjectID;
  int64_t PoolSize = 0;         // idle-connection queue of the remote pool
  int64_t MaxPayloadBytes = 0;  // largest payload sent to the remote service
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds RWTimeout{0};
  bool FailOpen = false;
  bool EBPFEnabled = false;
  std::string EBPFInterface;
  std::string EBPFXDPObject;
  std::string EBPFTCObject;
  std::string EBPFPinPath;
  std::string EBPFXDPMode;
  bool TraceEnabled = false;
  std::string TraceObjectPath;
  std::string ServerURL;
  std::string AgentAPIKey;
  std::string HostKey;
  std::string AgentName;
  std::string GeoIPDBPath;
  std::string ProxyListen;    // static proxy listener, TCP host:port
  std::string ProxyUpstream;  // upstream of the static default route
  std::string IPRepLevel1File;
  std::string IPRepLevel2File;
  std::string GRPCServer;
  std::string GRPCServerName;
  std::string GRPCClientCert;
  std::string GRPCClientKey;
  std::string GRPCCACert;
};

// The record with Run's defaults: PoolSize below 1 is 1, MaxPayloadBytes
// outside 1..10 MiB is 10 MiB, timeouts of 0 or less are 700 ms and 300 ms,
// an empty Mode is "local".
Config applyDefaults(Config c);

// The trimmed, lower-cased mode word: "local", "proxy" or "hybrid"; any other
// word fails with "invalid mode %q (use local|proxy|hybrid)", quoting mode as given.
base::Result<std::string> normalizeMode(std::string_view mode);

}  // namespace quarn::agent::runtime
