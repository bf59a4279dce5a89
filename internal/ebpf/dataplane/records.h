// Records of the host dataplane: the kernel records (layout.h, shared with
// the BPF programs), the JSON records of the dataplane API, the conversions
// between them and the tables that turn kernel codes into text.
//
// Everything here is pure and safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/ebpf/bpf/layout.h"

namespace quarn::ebpf {

class JSONText;

using layout::AnomalyConfig;
using layout::BwState;
using layout::ConnKey;
using layout::ConnVal;
using layout::GeoCountryVal;
using layout::geoCIDRv4Key;
using layout::geoCIDRv6Key;
using layout::GeoVal;
using layout::GlobalConfig;
using layout::IPKey;
using layout::IPListVal;
using layout::MetricsVal;
using layout::PerfEventData;
using layout::PortPolicyConfig;
using layout::PortPolicyKey;
using layout::PortPolicyVal;
using layout::PortScanConfig;
using layout::RateConfig;

using Time = std::chrono::system_clock::time_point;

// ---- addresses ----

// The key of an address given as 4 or 16 bytes (network order): IPv4 and
// IPv4-mapped IPv6 give family 2, other 16-byte addresses family 10,
// anything else the all-zero key.
IPKey IPKeyFromIP(std::span<const uint8_t> addr);
bool IsWildcard(const IPKey& k);
// Family 2: the 4 address bytes; any other family: all 16.
std::vector<uint8_t> ToIP(const IPKey& k);
// Family 2 as a dotted quad, any other family as the IPv6 text of all sixteen
// bytes (the wildcard reads "::").
std::string AddressText(const IPKey& k);
// An address text parsed strictly (one IPv4 or IPv6 address, no prefix, zone
// or blanks) into its 4 or 16 bytes.
std::optional<std::vector<uint8_t>> ParseAddress(std::string_view text);
// The key of an address-list text: "0.0.0.0/0" and "::/0" give the wildcard
// key, any other text must be one address.
std::optional<IPKey> ParseListKey(std::string_view text);
// The list entries' form: family 255 reads "0.0.0.0/0", else AddressText.
std::string ListKeyText(const IPKey& k);

// Country codes: the two bytes c0 c1 as c0 * 256 + c1, and back.
uint16_t CountryCodeNumber(std::string_view code);
std::string CountryCodeText(uint16_t n);

// ---- JSON records ----

struct GlobalConfigAPI {
  bool enabled = false, monitor_only = false, log_allowed = false, log_blocked = false, enable_conntrack = false,
       enable_synflood = false, enable_ratelimit = false, enable_geoblock = false;
  uint32_t max_payload_bytes = 0;
  bool operator==(const GlobalConfigAPI&) const = default;
};
struct RateConfigAPI {
  uint64_t window_ms = 0;
  uint32_t max_pps = 0, max_bps = 0, max_syn_pps = 0, burst_pps = 0, burst_syn = 0;
  bool drop_on_limit = false;
  bool operator==(const RateConfigAPI&) const = default;
};
struct AnomalyConfigAPI {
  bool detect_xmas = false, detect_null = false, detect_fin_only = false, drop_on_detect = false;
  bool operator==(const AnomalyConfigAPI&) const = default;
};
struct PortScanConfigAPI {
  bool enabled = false;
  uint64_t window_ms = 0;
  uint32_t max_unique_ports = 0;
  bool drop_on_detect = false;
  bool operator==(const PortScanConfigAPI&) const = default;
};
struct FullConfigAPI {
  GlobalConfigAPI global;
  RateConfigAPI rate;
  AnomalyConfigAPI anomaly;
  PortScanConfigAPI port_scan;
  bool operator==(const FullConfigAPI&) const = default;
};
struct PortPolicyConfigAPI {
  bool enabled = false;
  std::string default_ingress, default_egress;
  bool operator==(const PortPolicyConfigAPI&) const = default;
};
struct PortPolicyAPI {
  uint16_t port = 0;
  std::string proto, direction, action;
  int64_t ttl_ms = 0;      // input only; omitted when 0
  uint64_t hit_count = 0;  // omitted when 0
  std::string added_at, expires_at;  // whole-second RFC 3339; omitted when empty
  bool operator==(const PortPolicyAPI&) const = default;
};
struct PortPoliciesSnapshot {
  PortPolicyConfigAPI config;
  std::vector<PortPolicyAPI> policies;
};
struct Status {
  bool running = false;
  std::string interface;
  int interface_idx = 0;
  bool xdp_attached = false, tc_ingress_attached = false, tc_egress_attached = false;
  std::string xdp_mode;
  std::optional<Time> started_at;  // absent: the zero time
  double uptime_seconds = 0;
  std::string pin_path;
  std::string kernel_version;
  std::optional<FullConfigAPI> config;
  std::optional<PortPoliciesSnapshot> port_policies;
};
struct Metrics {
  MetricsVal counters{};  // sums over all CPUs
  double pps = 0, bps = 0, drop_rate_pct = 0;
  Time timestamp{};
};
// BlocklistEntry, AllowlistEntry and EgressBlocklistEntry share one shape.
struct BlocklistEntry {
  std::string ip;
  Time added_at{};
  std::optional<Time> expires_at;  // absent: never expires
  uint32_t hit_count = 0;
};
using AllowlistEntry = BlocklistEntry;
using EgressBlocklistEntry = BlocklistEntry;
struct Connection {
  std::string src_ip, dst_ip;
  uint16_t src_port = 0, dst_port = 0;
  std::string proto, state;
  Time first_seen{}, last_seen{};
  uint64_t packets = 0, bytes = 0;
};
struct BandwidthEntry {
  std::string ip;
  uint64_t ingress_bytes = 0, egress_bytes = 0, ingress_packets = 0, egress_packets = 0;
  double ingress_bps = 0, egress_bps = 0;  // never computed
};
struct Event {
  Time timestamp{};
  std::string src_ip, dst_ip;
  uint16_t src_port = 0, dst_port = 0;
  std::string proto, action, reason;
  std::string tcp_flags;  // omitted when empty
  uint32_t pkt_len = 0;
  uint32_t rule_id = 0;  // omitted when 0
};
struct IPEntry {
  std::string ip;
  int64_t ttl_ms = 0;
};
struct CountryEntry {
  std::string code;
  bool blocked = false;
};

// JSON writing, keys in the documented order with the documented omissions.
base::Json ToJSON(const GlobalConfigAPI& v);
base::Json ToJSON(const RateConfigAPI& v);
base::Json ToJSON(const AnomalyConfigAPI& v);
base::Json ToJSON(const PortScanConfigAPI& v);
base::Json ToJSON(const FullConfigAPI& v);
base::Json ToJSON(const PortPolicyConfigAPI& v);
base::Json ToJSON(const PortPolicyAPI& v);
base::Json ToJSON(const PortPoliciesSnapshot& v);
base::Json ToJSON(const Status& v);
base::Json ToJSON(const Metrics& v);
base::Json ToJSON(const BlocklistEntry& v);
base::Json ToJSON(const Connection& v);
base::Json ToJSON(const BandwidthEntry& v);
base::Json ToJSON(const Event& v);
// Each writes the text of ToJSON(v).dump().
void AppendJSON(JSONText& w, const Connection& v);
void AppendJSON(JSONText& w, const BandwidthEntry& v);
void AppendJSON(JSONText& w, const Event& v);
base::Json ToJSON(const IPEntry& v);
base::Json ToJSON(const CountryEntry& v);

// JSON reading of the records that the API takes as input (keys match
// without regard to case; unknown keys are ignored; a wrong type fails).
base::Error FromJSON(const base::Json& j, GlobalConfigAPI& out);
base::Error FromJSON(const base::Json& j, RateConfigAPI& out);
base::Error FromJSON(const base::Json& j, AnomalyConfigAPI& out);
base::Error FromJSON(const base::Json& j, PortScanConfigAPI& out);
base::Error FromJSON(const base::Json& j, FullConfigAPI& out);
base::Error FromJSON(const base::Json& j, PortPolicyConfigAPI& out);
base::Error FromJSON(const base::Json& j, PortPolicyAPI& out);
base::Error FromJSON(const base::Json& j, IPEntry& out);
base::Error FromJSON(const base::Json& j, CountryEntry& out);

// The JSON text of a time: local RFC 3339 with up to nine fractional digits.
std::string TimeText(Time t);
// The zero time's text, "0001-01-01T00:00:00Z".
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// ---- conversions ----

GlobalConfigAPI ToAPI(const GlobalConfig& c);
RateConfigAPI ToAPI(const RateConfig& c);
AnomalyConfigAPI ToAPI(const AnomalyConfig& c);
PortScanConfigAPI ToAPI(const PortScanConfig& c);
PortPolicyConfigAPI ToAPI(const PortPolicyConfig& c);
GlobalConfig FromAPI(const GlobalConfigAPI& a);
RateConfig FromAPI(const RateConfigAPI& a);
AnomalyConfig FromAPI(const AnomalyConfigAPI& a);
PortScanConfig FromAPI(const PortScanConfigAPI& a);
PortPolicyConfig FromAPI(const PortPolicyConfigAPI& a);

// Port-policy texts, compared exactly: "tcp" 6, "udp" 17, else 0 (any);
// "egress" 1, "both" 2, else 0 (ingress); "allow" 0, "log" 2, else 1 (drop).
uint8_t PortPolicyProtoCode(std::string_view text);
uint8_t PortPolicyDirectionCode(std::string_view text);
uint32_t PortPolicyActionCode(std::string_view text);
std::string PortPolicyProtoText(uint8_t code);
std::string PortPolicyDirectionText(uint8_t code);
std::string PortPolicyActionText(uint32_t code);

// ---- name tables ----

std::string eventReasonString(uint8_t code);
std::string actionString(uint8_t code);
std::string protoString(uint8_t code);
std::string tcpFlagsString(uint8_t flags);
std::string tcpStateString(uint32_t state);

enum class XDPAttachMode : int { kAuto = 0, kSkb = 1, kDriver = 2, kHw = 3 };
std::string String(XDPAttachMode m);
// The mode word of the start-up record: "skb" 1, "driver" 2, "hw" 3, any
// other text 0. The caller lower-cases it.
XDPAttachMode XDPAttachModeFromText(std::string_view text);
// XDP link flags of a mode: auto 0, skb 2, driver 4, hw 8.
uint32_t XDPFlags(XDPAttachMode m);

// ---- perf events ----

// A raw sample of at least 64 bytes, its ports turned to host byte order;
// bytes after the 64th are ignored. Shorter: "perf event too short: %d < 64".
base::Result<PerfEventData> ParsePerfEvent(std::span<const uint8_t> sample);
// The API event; its timestamp is the record's stamp as Unix nanoseconds.
Event ToEvent(const PerfEventData& d);

}  // namespace quarn::ebpf
