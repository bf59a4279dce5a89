/*
 * Turns the dataplane's fixed binary records into API structs, text and JSON, and configuration
 * back again. A raw perf sample passes through ParsePerfEvent, which checks its length and puts
 * the ports in host order, then ToEvent, which makes the texts, then ToJSON or AppendJSON.
 * Configuration goes both ways: FromJSON fills an API struct and FromAPI makes the map record from
 * it, while ToAPI and ToJSON lead back out. Addresses meet in IPKey, so one address gives one key
 * whether it came as text or as bytes. Apart from constant lookup tables, nothing is kept between
 * calls.
 */
#include "internal/ebpf/dataplane/records.h"

#include <arpa/inet.h>

#include <array>
#include <cmath>
#include <cstring>

#include "internal/ebpf/dataplane/json_text.h"

namespace quarn::ebpf {
namespace {

using base::Json;

// Floating-point values by IntegralNumber's rule.
Json Number(double v) {
  // A value that IntegralNumber accepts is written as a JSON integer, any other as a
  // floating-point number.
  if (auto i = IntegralNumber(v)) return Json(*i);
  return Json(v);
}

// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d; the IPv4 address is in the
// last four.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// ---- addresses ----

IPKey IPKeyFromIP(std::span<const uint8_t> addr) {
  // Starting from zero matters: an IPv4 key fills only 4 of the 16 address bytes, and the rest
  // must be equal for two keys of the same address to match as map keys. A span that is neither 4
  // nor 16 bytes long leaves the key zeroed, with no error.
  IPKey k{};
  if (addr.size() == 4) {
    k.Family = QUARN_FAMILY_V4;
    std::memcpy(k.Addr, addr.data(), 4);
  } else if (addr.size() == 16 && std::memcmp(addr.data(), kMappedPrefix, 12) == 0) {
    k.Family = QUARN_FAMILY_V4;
    std::memcpy(k.Addr, addr.data() + 12, 4);
  } else if (addr.size() == 16) {
    k.Family = QUARN_FAMILY_V6;
    std::memcpy(k.Addr, addr.data(), 16);
  }
  return k;
}

bool IsWildcard(const IPKey& k) { return k.Family == QUARN_FAMILY_WILDCARD; }

// Gives 4 bytes for an IPv4 key and 16 for every other family, the wildcard included.
std::vector<uint8_t> ToIP(const IPKey& k) {
  if (k.Family == QUARN_FAMILY_V4) return {k.Addr, k.Addr + 4};
  return {k.Addr, k.Addr + 16};
}

namespace {

// The decimal text of every byte value followed by a dot, and its length
// without the dot: a dotted quad is a few fixed-size copies.
struct OctetText {
  char text[4];
  uint8_t len;
};
// Built at compile time. The digits are written without leading zeros: 7 becomes "7." with len 1,
// and 105 becomes "105." with len 3, which just fills the four characters.
constexpr std::array<OctetText, 256> kOctets = [] {
  std::array<OctetText, 256> t{};
  for (unsigned v = 0; v < 256; v++) {
    uint8_t n = 0;
    if (v >= 100) t[v].text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t[v].text[n++] = static_cast<char>('0' + v / 10 % 10);
    t[v].text[n++] = static_cast<char>('0' + v % 10);
    t[v].text[n] = '.';
    t[v].len = n;
  }
  return t;
}();

}  // namespace

// A dotted quad is written straight into the string's own (short-string)
// buffer: this runs for every event and listed entry, and a copy through a
// stack buffer costs more than the formatting.
std::string AddressText(const IPKey& k) {
  // Everything that is not IPv4 is printed as IPv6, the wildcard too; ListKeyText is the function
  // that tests for the wildcard first.
  if (k.Family != QUARN_FAMILY_V4) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, k.Addr, buf, sizeof buf);
    return std::string(buf);
  }
  std::string s(15, '\0');  // the longest quad; no allocation
  char* out = s.data();
  size_t n = 0;
  for (int i = 0; i < 3; i++) {
    const OctetText& o = kOctets[k.Addr[i]];
    std::memcpy(out + n, o.text, sizeof o.text);  // up to index 11, inside the 15
    n += o.len + 1u;
  }
  const OctetText& last = kOctets[k.Addr[3]];
  // The last octet is copied by its exact length, because it has no dot after it and a fixed copy
  // of four could run past the 15 characters.
  for (unsigned i = 0; i < last.len; i++) out[n++] = last.text[i];
  s.resize(n);
  return s;
}

// Returns 4 bytes for IPv4 text and 16 for IPv6 text, or nothing if the text is neither. A mapped
// address written as IPv6 still gives 16 bytes here; IPKeyFromIP is what shortens it.
std::optional<std::vector<uint8_t>> ParseAddress(std::string_view text) {
  // The limit leaves room for the terminating NUL that inet_pton needs and a string_view does not
  // promise.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  // Without this test inet_pton would stop at the NUL and accept an address with anything behind
  // it.
  if (std::strlen(buf) != text.size()) return std::nullopt;  // an embedded NUL
  uint8_t out[16];
  if (inet_pton(AF_INET, buf, out) == 1) return std::vector<uint8_t>(out, out + 4);
  if (inet_pton(AF_INET6, buf, out) == 1) return std::vector<uint8_t>(out, out + 16);
  return std::nullopt;
}

std::optional<IPKey> ParseListKey(std::string_view text) {
  if (text == "0.0.0.0/0" || text == "::/0") {
    IPKey k{};
    k.Family = QUARN_FAMILY_WILDCARD;
    return k;
  }
  auto a = ParseAddress(text);
  if (!a) return std::nullopt;
  return IPKeyFromIP(*a);
}

std::string ListKeyText(const IPKey& k) { return IsWildcard(k) ? "0.0.0.0/0" : AddressText(k); }

// Packs a two-letter code into one number, first letter in the high byte: "US" is 85 * 256 + 83 =
// 21843. Any other length gives 0. Letter case is not changed, so "us" is a different number.
uint16_t CountryCodeNumber(std::string_view code) {
  if (code.size() != 2) return 0;
  // The casts to uint8_t come first because char may be signed, and a byte above 127 would
  // otherwise count as negative.
  return static_cast<uint16_t>(static_cast<uint8_t>(code[0]) * 256 + static_cast<uint8_t>(code[1]));
}

// The reverse of CountryCodeNumber; it always gives two characters, even for numbers that did not
// come from letters.
std::string CountryCodeText(uint16_t n) {
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
}

// ---- times ----

std::string TimeText(Time t) { return base::FormatRFC3339NanoLocal(t); }

// ---- JSON writing ----

Json ToJSON(const GlobalConfigAPI& v) {
  Json j = Json::object();
  j["enabled"] = v.enabled;
  j["monitor_only"] = v.monitor_only;
  j["log_allowed"] = v.log_allowed;
  j["log_blocked"] = v.log_blocked;
  j["enable_conntrack"] = v.enable_conntrack;
  j["enable_synflood"] = v.enable_synflood;
  j["enable_ratelimit"] = v.enable_ratelimit;
  j["enable_geoblock"] = v.enable_geoblock;
  j["max_payload_bytes"] = v.max_payload_bytes;
  return j;
}

Json ToJSON(const RateConfigAPI& v) {
  Json j = Json::object();
  j["window_ms"] = v.window_ms;
  j["max_pps"] = v.max_pps;
  j["max_bps"] = v.max_bps;
  j["max_syn_pps"] = v.max_syn_pps;
  j["burst_pps"] = v.burst_pps;
  j["burst_syn"] = v.burst_syn;
  j["drop_on_limit"] = v.drop_on_limit;
  return j;
}

Json ToJSON(const AnomalyConfigAPI& v) {
  Json j = Json::object();
  j["detect_xmas"] = v.detect_xmas;
  j["detect_null"] = v.detect_null;
  j["detect_fin_only"] = v.detect_fin_only;
  j["drop_on_detect"] = v.drop_on_detect;
  return j;
}

Json ToJSON(const PortScanConfigAPI& v) {
  Json j = Json::object();
  j["enabled"] = v.enabled;
  j["window_ms"] = v.window_ms;
  j["max_unique_ports"] = v.max_unique_ports;
  j["drop_on_detect"] = v.drop_on_detect;
  return j;
}

Json ToJSON(const FullConfigAPI& v) {
  Json j = Json::object();
  j["global"] = ToJSON(v.global);
  j["rate"] = ToJSON(v.rate);
  j["anomaly"] = ToJSON(v.anomaly);
  j["port_scan"] = ToJSON(v.port_scan);
  return j;
}

Json ToJSON(const PortPolicyConfigAPI& v) {
  Json j = Json::object();
  j["enabled"] = v.enabled;
  j["default_ingress"] = v.default_ingress;
  j["default_egress"] = v.default_egress;
  return j;
}

Json ToJSON(const PortPolicyAPI& v) {
  Json j = Json::object();
  j["port"] = v.port;
  j["proto"] = v.proto;
  j["direction"] = v.direction;
  j["action"] = v.action;
  // Zero numbers and empty texts are left out, so a policy without an expiry has no expires_at
  // member at all.
  if (v.ttl_ms != 0) j["ttl_ms"] = v.ttl_ms;
  if (v.hit_count != 0) j["hit_count"] = v.hit_count;
  if (!v.added_at.empty()) j["added_at"] = v.added_at;
  if (!v.expires_at.empty()) j["expires_at"] = v.expires_at;
  return j;
}

Json ToJSON(const PortPoliciesSnapshot& v) {
  Json j = Json::object();
  j["config"] = ToJSON(v.config);
  Json list = Json::array();
  for (const auto& p : v.policies) list.push_back(ToJSON(p));
  j["policies"] = std::move(list);
  // The count is taken from the same list that was just written, so the two cannot disagree.
  j["count"] = v.policies.size();
  return j;
}

Json ToJSON(const Status& v) {
  Json j = Json::object();
  j["running"] = v.running;
  if (!v.interface.empty()) j["interface"] = v.interface;
  if (v.interface_idx != 0) j["interface_idx"] = v.interface_idx;
  j["xdp_attached"] = v.xdp_attached;
  j["tc_ingress_attached"] = v.tc_ingress_attached;
  j["tc_egress_attached"] = v.tc_egress_attached;
  j["xdp_mode"] = v.xdp_mode;
  // Unlike the optional members, started_at is present even when there is no start time; it then
  // holds the fixed zero-time text.
  j["started_at"] = v.started_at ? TimeText(*v.started_at) : std::string(kZeroTimeText);
  if (v.uptime_seconds != 0) j["uptime_seconds"] = Number(v.uptime_seconds);
  j["pin_path"] = v.pin_path;
  if (!v.kernel_version.empty()) j["kernel_version"] = v.kernel_version;
  // Config and policies are optional in the struct, and an empty optional means no member rather
  // than null.
  if (v.config) j["config"] = ToJSON(*v.config);
  if (v.port_policies) j["port_policies"] = ToJSON(*v.port_policies);
  return j;
}

Json ToJSON(const Metrics& v) {
  const MetricsVal& c = v.counters;
  Json j = Json::object();
  j["rx_packets"] = c.RxPackets;
  j["rx_bytes"] = c.RxBytes;
  j["tx_packets"] = c.TxPackets;
  j["tx_bytes"] = c.TxBytes;
  j["dropped_packets"] = c.DroppedPackets;
  j["dropped_bytes"] = c.DroppedBytes;
  j["ratelimited_packets"] = c.RatelimitedPackets;
  j["synflood_drops"] = c.SynfloodDrops;
  j["blocklist_drops"] = c.BlocklistDrops;
  j["allowlist_passes"] = c.AllowlistPasses;
  j["geoblock_drops"] = c.GeoblockDrops;
  j["conntrack_entries"] = c.ConntrackEntries;
  j["port_scan_drops"] = c.PortScanDrops;
  j["port_policy_drops"] = c.PortPolicyDrops;
  j["egress_ip_drops"] = c.EgressIPDrops;
  j["pps"] = Number(v.pps);
  j["bps"] = Number(v.bps);
  j["drop_rate_pct"] = Number(v.drop_rate_pct);
  j["timestamp"] = TimeText(v.timestamp);
  return j;
}

Json ToJSON(const BlocklistEntry& v) {
  Json j = Json::object();
  j["ip"] = v.ip;
  j["added_at"] = TimeText(v.added_at);
  if (v.expires_at) j["expires_at"] = TimeText(*v.expires_at);
  j["hit_count"] = v.hit_count;
  return j;
}

// One list of fields serves both ToJSON and AppendJSON through the sink s, so the two outputs
// cannot drift apart. A field added here appears in both. The same holds for the two overloads
// below.
template <class S>
void WriteFields(S& s, const Connection& v) {
  s.field("src_ip", v.src_ip);
  s.field("dst_ip", v.dst_ip);
  s.field("src_port", v.src_port);
  s.field("dst_port", v.dst_port);
  s.field("proto", v.proto);
  s.field("state", v.state);
  s.field("first_seen", TimeText(v.first_seen));
  s.field("last_seen", TimeText(v.last_seen));
  s.field("packets", v.packets);
  s.field("bytes", v.bytes);
}

template <class S>
void WriteFields(S& s, const BandwidthEntry& v) {
  s.field("ip", v.ip);
  s.field("ingress_bytes", v.ingress_bytes);
  s.field("egress_bytes", v.egress_bytes);
  s.field("ingress_packets", v.ingress_packets);
  s.field("egress_packets", v.egress_packets);
  // The two rates are floating-point and go through number, while the counters before them are
  // integers and go through field.
  s.number("ingress_bps", v.ingress_bps);
  s.number("egress_bps", v.egress_bps);
}

template <class S>
void WriteFields(S& s, const Event& v) {
  s.field("timestamp", TimeText(v.timestamp));
  s.field("src_ip", v.src_ip);
  s.field("dst_ip", v.dst_ip);
  s.field("src_port", v.src_port);
  s.field("dst_port", v.dst_port);
  s.field("proto", v.proto);
  s.field("action", v.action);
  s.field("reason", v.reason);
  // ToEvent leaves the flags empty for anything but TCP, so other protocols have no tcp_flags
  // member; nor does a TCP packet with none of the named flags set.
  if (!v.tcp_flags.empty()) s.field("tcp_flags", v.tcp_flags);
  s.field("pkt_len", v.pkt_len);
  if (v.rule_id != 0) s.field("rule_id", v.rule_id);
}

// These build a JSON value; the AppendJSON overloads below write the same fields straight into a
// text buffer.
Json ToJSON(const Connection& v) { return FieldsValue(v); }
Json ToJSON(const BandwidthEntry& v) { return FieldsValue(v); }
Json ToJSON(const Event& v) { return FieldsValue(v); }
void AppendJSON(JSONText& w, const Connection& v) { AppendFieldsObject(w, v); }
void AppendJSON(JSONText& w, const BandwidthEntry& v) { AppendFieldsObject(w, v); }
void AppendJSON(JSONText& w, const Event& v) { AppendFieldsObject(w, v); }

Json ToJSON(const IPEntry& v) {
  Json j = Json::object();
  j["ip"] = v.ip;
  if (v.ttl_ms != 0) j["ttl_ms"] = v.ttl_ms;
  return j;
}

Json ToJSON(const CountryEntry& v) {
  Json j = Json::object();
  j["code"] = v.code;
  j["blocked"] = v.blocked;
  return j;
}

// ---- JSON reading ----

namespace {

base::Error NotObject(const Json& j) {
  return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(j)) + " into object");
}

// Reads each (key, field) pair in turn; the first error wins.
template <class... Pairs>
base::Error ReadAll(const Json& j, Pairs&&... pairs) {
  if (!j.is_object()) return NotObject(j);
  // The pairs are read in the order they are listed. After an error the rest are skipped, but
  // fields read before it keep their new values, so a caller must not use the struct when an error
  // comes back.
  base::Error first;
  auto one = [&](auto& p) {
    if (!first.ok()) return;
    first = base::ReadField(j, p.first, p.second);
  };
  (one(pairs), ...);
  return first;
}

// Pairs a JSON member name with a reference to the field it fills. The pair must not outlive the
// struct; here it lives only for the one ReadAll call.
template <class T>
std::pair<std::string_view, T&> F(std::string_view k, T& v) {
  return {k, v};
}

// A nested record: every member named key is decoded into out.
template <class T>
base::Error ReadNested(const Json& j, std::string_view key, T& out) {
  // If there is no member with this name, out keeps its values and the result is no error, so
  // callers may send only some of the sections.
  base::Error first;
  base::ForEachField(j, key, [&](const Json& v) {
    if (!first.ok()) return;
    base::Error e = FromJSON(v, out);
    // The section's name is added to the error, so it shows which nested record was wrong.
    if (!e.ok()) first = e.wrap(key);
  });
  return first;
}

}  // namespace

base::Error FromJSON(const Json& j, GlobalConfigAPI& o) {
  return ReadAll(j, F("enabled", o.enabled), F("monitor_only", o.monitor_only), F("log_allowed", o.log_allowed),
                 F("log_blocked", o.log_blocked), F("enable_conntrack", o.enable_conntrack),
                 F("enable_synflood", o.enable_synflood), F("enable_ratelimit", o.enable_ratelimit),
                 F("enable_geoblock", o.enable_geoblock), F("max_payload_bytes", o.max_payload_bytes));
}

base::Error FromJSON(const Json& j, RateConfigAPI& o) {
  return ReadAll(j, F("window_ms", o.window_ms), F("max_pps", o.max_pps), F("max_bps", o.max_bps),
                 F("max_syn_pps", o.max_syn_pps), F("burst_pps", o.burst_pps), F("burst_syn", o.burst_syn),
                 F("drop_on_limit", o.drop_on_limit));
}

base::Error FromJSON(const Json& j, AnomalyConfigAPI& o) {
  return ReadAll(j, F("detect_xmas", o.detect_xmas), F("detect_null", o.detect_null),
                 F("detect_fin_only", o.detect_fin_only), F("drop_on_detect", o.drop_on_detect));
}

base::Error FromJSON(const Json& j, PortScanConfigAPI& o) {
  return ReadAll(j, F("enabled", o.enabled), F("window_ms", o.window_ms), F("max_unique_ports", o.max_unique_ports),
                 F("drop_on_detect", o.drop_on_detect));
}

base::Error FromJSON(const Json& j, FullConfigAPI& o) {
  if (!j.is_object()) return NotObject(j);
  // All four sections are decoded while the list is built, before the first test. An error in
  // "global" therefore does not keep "rate" from being filled in; the error returned is the first
  // in this order.
  for (auto e : {ReadNested(j, "global", o.global), ReadNested(j, "rate", o.rate),
                 ReadNested(j, "anomaly", o.anomaly), ReadNested(j, "port_scan", o.port_scan)})
    if (!e.ok()) return e;
  return {};
}

base::Error FromJSON(const Json& j, PortPolicyConfigAPI& o) {
  return ReadAll(j, F("enabled", o.enabled), F("default_ingress", o.default_ingress),
                 F("default_egress", o.default_egress));
}

base::Error FromJSON(const Json& j, PortPolicyAPI& o) {
  return ReadAll(j, F("port", o.port), F("proto", o.proto), F("direction", o.direction), F("action", o.action),
                 F("ttl_ms", o.ttl_ms), F("hit_count", o.hit_count), F("added_at", o.added_at),
                 F("expires_at", o.expires_at));
}

base::Error FromJSON(const Json& j, IPEntry& o) { return ReadAll(j, F("ip", o.ip), F("ttl_ms", o.ttl_ms)); }

base::Error FromJSON(const Json& j, CountryEntry& o) {
  return ReadAll(j, F("code", o.code), F("blocked", o.blocked));
}

// ---- conversions ----

GlobalConfigAPI ToAPI(const GlobalConfig& c) {
  GlobalConfigAPI a;
  a.enabled = c.Enabled != 0;
  // The map record holds a mode number; any value but 0 counts as monitor only, and FromAPI writes
  // 1 for it.
  a.monitor_only = c.Mode != 0;
  a.log_allowed = c.LogAllowed != 0;
  a.log_blocked = c.LogBlocked != 0;
  a.enable_conntrack = c.EnableConntrack != 0;
  a.enable_synflood = c.EnableSynflood != 0;
  a.enable_ratelimit = c.EnableRatelimit != 0;
  a.enable_geoblock = c.EnableGeoblock != 0;
  a.max_payload_bytes = c.MaxPayloadBytes;
  return a;
}

GlobalConfig FromAPI(const GlobalConfigAPI& a) {
  GlobalConfig c{};
  c.Enabled = a.enabled;
  c.Mode = a.monitor_only;
  c.LogAllowed = a.log_allowed;
  c.LogBlocked = a.log_blocked;
  c.EnableConntrack = a.enable_conntrack;
  c.EnableSynflood = a.enable_synflood;
  c.EnableRatelimit = a.enable_ratelimit;
  c.EnableGeoblock = a.enable_geoblock;
  c.MaxPayloadBytes = a.max_payload_bytes;
  return c;
}

RateConfigAPI ToAPI(const RateConfig& c) {
  RateConfigAPI a;
  // The map holds nanoseconds and the API milliseconds. The division rounds down, so a window of
  // 1500000 ns reads as 1 ms.
  a.window_ms = c.WindowNs / 1000000;
  a.max_pps = c.MaxPPS;
  a.max_bps = c.MaxBPS;
  a.max_syn_pps = c.MaxSynPPS;
  a.burst_pps = c.BurstPPS;
  a.burst_syn = c.BurstSyn;
  // Only the drop code reads as true. Any other action reads as false, and FromAPI writes that
  // back as the log code.
  a.drop_on_limit = c.Action == QUARN_LIMIT_DROP;
  return a;
}

RateConfig FromAPI(const RateConfigAPI& a) {
  RateConfig c{};
  c.WindowNs = a.window_ms * 1000000;
  c.MaxPPS = a.max_pps;
  c.MaxBPS = a.max_bps;
  c.MaxSynPPS = a.max_syn_pps;
  c.BurstPPS = a.burst_pps;
  c.BurstSyn = a.burst_syn;
  c.Action = a.drop_on_limit ? QUARN_LIMIT_DROP : QUARN_LIMIT_LOG;
  return c;
}

AnomalyConfigAPI ToAPI(const AnomalyConfig& c) {
  return {c.DetectXmas != 0, c.DetectNull != 0, c.DetectFinOnly != 0, c.Action == QUARN_LIMIT_DROP};
}

AnomalyConfig FromAPI(const AnomalyConfigAPI& a) {
  AnomalyConfig c{};
  c.DetectXmas = a.detect_xmas;
  c.DetectNull = a.detect_null;
  c.DetectFinOnly = a.detect_fin_only;
  c.Action = a.drop_on_detect ? QUARN_LIMIT_DROP : QUARN_LIMIT_LOG;
  return c;
}

PortScanConfigAPI ToAPI(const PortScanConfig& c) {
  PortScanConfigAPI a;
  // The record has no enabled flag of its own: a port limit of 0 means that detection is off.
  a.enabled = c.MaxUniquePorts != 0;
  a.window_ms = c.WindowNs / 1000000;
  a.max_unique_ports = c.MaxUniquePorts;
  a.drop_on_detect = c.Action == QUARN_LIMIT_DROP;
  return a;
}

PortScanConfig FromAPI(const PortScanConfigAPI& a) {
  PortScanConfig c{};
  // Switching off writes a zeroed record, so the window, limit and action are not kept for
  // switching on again. An enabled configuration with a limit of 0 reads back as disabled.
  if (!a.enabled) return c;
  c.WindowNs = a.window_ms * 1000000;
  c.MaxUniquePorts = a.max_unique_ports;
  c.Action = a.drop_on_detect ? QUARN_LIMIT_DROP : QUARN_LIMIT_LOG;
  return c;
}

PortPolicyConfigAPI ToAPI(const PortPolicyConfig& c) {
  PortPolicyConfigAPI a;
  a.enabled = c.Enabled != 0;
  // Only 1 means deny; any other number reads as allow.
  a.default_ingress = c.DefaultIngress == 1 ? "deny" : "allow";
  a.default_egress = c.DefaultEgress == 1 ? "deny" : "allow";
  return a;
}

PortPolicyConfig FromAPI(const PortPolicyConfigAPI& a) {
  PortPolicyConfig c{};
  c.Enabled = a.enabled;
  // The comparison is exact: only the lower-case word "deny" gives 1, and every other text gives
  // allow.
  c.DefaultIngress = a.default_ingress == "deny";
  c.DefaultEgress = a.default_egress == "deny";
  return c;
}

// The numbers are the IP protocol numbers of TCP and UDP, with 0 for any. A word that is not known
// also gives 0, without an error, so a caller that wants to refuse it must check the text
// beforehand.
uint8_t PortPolicyProtoCode(std::string_view t) { return t == "tcp" ? 6 : t == "udp" ? 17 : 0; }
// An unknown word falls back to ingress.
uint8_t PortPolicyDirectionCode(std::string_view t) {
  return t == "egress" ? QUARN_DIR_EGRESS : t == "both" ? QUARN_DIR_BOTH : QUARN_DIR_INGRESS;
}
// An unknown word falls back to drop, the strictest of the three.
uint32_t PortPolicyActionCode(std::string_view t) {
  return t == "allow" ? QUARN_POLICY_ALLOW : t == "log" ? QUARN_POLICY_LOG : QUARN_POLICY_DROP;
}
// The three text functions mirror the code functions above, fallbacks included: a protocol number
// such as 47 reads as "any".
std::string PortPolicyProtoText(uint8_t c) { return c == 6 ? "tcp" : c == 17 ? "udp" : "any"; }
std::string PortPolicyDirectionText(uint8_t c) {
  return c == QUARN_DIR_EGRESS ? "egress" : c == QUARN_DIR_BOTH ? "both" : "ingress";
}
std::string PortPolicyActionText(uint32_t c) {
  return c == QUARN_POLICY_ALLOW ? "allow" : c == QUARN_POLICY_LOG ? "log" : "drop";
}

// ---- name tables ----

namespace {

// The known names as views (no allocation); empty for other codes.
std::string_view ReasonName(uint8_t code) {
  // The position in the table is the code in the record, so the order must not change, and a new
  // name needs the bound in the return below raised with it.
  static constexpr std::string_view kNames[] = {
      "",          "blocklist", "ratelimit_pps", "ratelimit_bps", "synflood",    "conntrack",  "geoblock",
      "port_scan", "allowlist", "http_pattern",  "payload_size",  "port_policy", "egress_ip"};
  return code <= 12 ? kNames[code] : std::string_view();
}

std::string_view ActionName(uint8_t code) {
  static constexpr std::string_view kNames[] = {"allow", "drop", "log", "ratelimit"};
  return code <= 3 ? kNames[code] : std::string_view();
}

std::string_view ProtoName(uint8_t code) {
  switch (code) {
    case 1: return "ICMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 58: return "ICMPv6";
    default: return {};
  }
}

// The known name, else prefix and the code in decimal.
std::string Name(std::string_view known, const char* prefix, uint8_t code) {
  // An empty view stands for "no name", which keeps the numeric code visible: protocol 47 becomes
  // "proto_47".
  if (!known.empty()) return std::string(known);
  return prefix + std::to_string(code);
}

}  // namespace

std::string eventReasonString(uint8_t code) { return Name(ReasonName(code), "unknown_", code); }
std::string actionString(uint8_t code) { return Name(ActionName(code), "unknown_", code); }
std::string protoString(uint8_t code) { return Name(ProtoName(code), "proto_", code); }

namespace {

// The texts of all 64 combinations of the six named bits, made once.
const std::string& FlagsText(uint8_t flags) {
  // A local static is initialized once even when threads race for the first call, and it is never
  // changed afterwards, so the returned reference stays valid without a lock.
  static const std::vector<std::string> table = [] {
    static const char* const kNames[] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG"};
    std::vector<std::string> t(64);
    for (unsigned f = 0; f < 64; f++) {
      for (unsigned i = 0; i < 6; i++) {
        // Bit i belongs to the i-th name, lowest bit first. For 0x12, bits 1 and 4 are set and the
        // text is "SYN|ACK"; for 0 it stays empty.
        if (!(f & (1u << i))) continue;
        if (!t[f].empty()) t[f] += '|';
        t[f] += kNames[i];
      }
    }
    return t;
  }();
  // The mask keeps the index inside the 64 entries and ignores the two upper bits: 0xC2 reads as
  // "SYN".
  return table[flags & 0x3f];
}

}  // namespace

std::string tcpFlagsString(uint8_t flags) { return FlagsText(flags); }

std::string tcpStateString(uint32_t state) {
  switch (state) {
    case 0: return "new";
    case 1: return "established";
    case 2: return "fin";
    case 3: return "rst";
    // An unknown state keeps its number, such as "state_7", instead of being taken for a known
    // one.
    default: return "state_" + std::to_string(state);
  }
}

std::string String(XDPAttachMode m) {
  switch (m) {
    case XDPAttachMode::kSkb: return "skb";
    case XDPAttachMode::kDriver: return "driver";
    case XDPAttachMode::kHw: return "hw";
    default: return "auto";
  }
}

// The reverse of String. Any other text, including an empty or misspelled one, gives the automatic
// mode and no error.
XDPAttachMode XDPAttachModeFromText(std::string_view t) {
  if (t == "skb") return XDPAttachMode::kSkb;
  if (t == "driver") return XDPAttachMode::kDriver;
  if (t == "hw") return XDPAttachMode::kHw;
  return XDPAttachMode::kAuto;
}

// The numbers are the kernel's XDP attach flags for generic, driver and hardware mode. With 0 no
// mode is asked for and the kernel chooses.
uint32_t XDPFlags(XDPAttachMode m) {
  switch (m) {
    case XDPAttachMode::kSkb: return 2;
    case XDPAttachMode::kDriver: return 4;
    case XDPAttachMode::kHw: return 8;
    default: return 0;
  }
}

// ---- perf events ----

base::Result<PerfEventData> ParsePerfEvent(std::span<const uint8_t> sample) {
  // Only a sample that is too short is refused. Extra bytes at the end are ignored, since the perf
  // buffer may pad a sample.
  if (sample.size() < sizeof(PerfEventData))
    return base::Error("perf event too short: " + std::to_string(sample.size()) + " < 64");
  PerfEventData d;
  // The copy avoids reading the struct in place, where the sample's bytes need not be aligned for
  // it.
  std::memcpy(&d, sample.data(), sizeof d);
  // The ports arrive in network byte order: bytes 01 BB become 443. They are converted here once,
  // so ToEvent must not do it again.
  d.Sport = ntohs(d.Sport);
  d.Dport = ntohs(d.Dport);
  return d;
}

// Every text is built in place, straight into its member: an assignment
// into an empty string costs this path more than the formatting does.
Event ToEvent(const PerfEventData& d) {
  // The record's time is taken as nanoseconds from the epoch of Time. Codes without a name become
  // numbered texts, so no record is refused at this step.
  return Event{
      .timestamp = Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(d.Timestamp))),
      .src_ip = AddressText(d.Src),
      .dst_ip = AddressText(d.Dst),
      .src_port = d.Sport,
      .dst_port = d.Dport,
      .proto = Name(ProtoName(d.Proto), "proto_", d.Proto),
      .action = Name(ActionName(d.Action), "unknown_", d.Action),
      .reason = Name(ReasonName(d.Reason), "unknown_", d.Reason),
      .tcp_flags = d.Proto == 6 ? FlagsText(d.TCPFlags) : std::string(),
      .pkt_len = d.PktLen,
      .rule_id = d.RuleID,
  };
}

}  // namespace quarn::ebpf
