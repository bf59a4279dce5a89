/*
 * Checks the record layer from both ends: address texts and raw kernel structs go in, and keys,
 * API records and exact JSON text are compared with literals. Each test runs on a fixture that
 * pins the process time zone to UTC, since times are written in local time and the literals end in
 * "Z". The address helper feeds the key and perf-event cases. Most JSON is compared as dumped
 * text, so key order and omitted keys count as much as the values.
 */
#include "internal/ebpf/dataplane/records.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace quarn::ebpf {
namespace {

// Dereferences the optional unchecked, so the text must be a valid address; a typo in a test
// literal is undefined behaviour, not a failed expectation.
std::vector<uint8_t> Bytes(std::string_view text) { return *ParseAddress(text); }

// One record in UTC so the time texts are fixed.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // variable changes.
    if (had_) saved_ = old;
    setenv("TZ", "UTC0", 1);
    // Makes the C library reread TZ; without it a zone cached earlier in the process could still
    // be used.
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Tells an unset TZ from one set to an empty text, so that TearDown removes the variable in the
  // first case and restores it in the second.
  bool had_ = false;
  std::string saved_;
};

TEST_F(Records, AddressKeys) {
  struct Case {
    std::vector<uint8_t> in;
    uint8_t family;
    std::string text;
  } cases[] = {
      {Bytes("::ffff:10.0.0.1"), 2, "10.0.0.1"},
      {Bytes("10.0.0.1"), 2, "10.0.0.1"},
      {Bytes("2001:db8::1"), 10, "2001:db8::1"},
      {{1, 2, 3}, 0, "::"},
  };
  for (const auto& c : cases) {
    IPKey k = IPKeyFromIP(c.in);
    EXPECT_EQ(k.Family, c.family) << c.text;
    EXPECT_EQ(AddressText(k), c.text);
    // Padding must be zero because keys are compared as whole memory blocks, as the memcmp checks
    // below do; a stray pad byte would make equal addresses differ.
    EXPECT_EQ(k.Pad[0] | k.Pad[1] | k.Pad[2], 0);
  }
  IPKey mapped = IPKeyFromIP(Bytes("::ffff:10.0.0.1"));
  // The twelve bytes not listed are zero: a mapped address is stored with its IPv4 part moved to
  // the front, not left at offsets 12 to 15.
  const uint8_t want[16] = {10, 0, 0, 1};
  EXPECT_EQ(std::memcmp(mapped.Addr, want, 16), 0);
  EXPECT_EQ(ToIP(mapped).size(), 4u);
  EXPECT_EQ(ToIP(IPKeyFromIP(Bytes("2001:db8::1"))).size(), 16u);

  // Every byte value in every position of a dotted quad, as inet_ntop writes it.
  for (unsigned v = 0; v < 256; v++) {
    // The casts keep the low eight bits, so v = 100 gives 100, 155, 188 (700 mod 256) and 33. The
    // rotation below then puts v in each of the four positions.
    const uint8_t a[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v * 7),
                          static_cast<uint8_t>(v / 3)};
    for (int r = 0; r < 4; r++) {
      const uint8_t quad[4] = {a[r], a[(r + 1) % 4], a[(r + 2) % 4], a[(r + 3) % 4]};
      char want_text[INET_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET, quad, want_text, sizeof want_text), nullptr);
      EXPECT_EQ(AddressText(IPKeyFromIP(std::vector<uint8_t>(quad, quad + 4))), want_text);
    }
  }

  // Strict parsing: no prefix, zone, blanks or leading zeros.
  for (const char* bad : {"10.0.0.0/8", " 10.0.0.1", "10.0.0.1 ", "fe80::1%eth0", "", "010.0.0.1", "1.2.3",
                          "::1/128", "0.0.0.0/1"})
    EXPECT_FALSE(ParseListKey(bad).has_value()) << bad;
  auto w4 = ParseListKey("0.0.0.0/0"), w6 = ParseListKey("::/0");
  ASSERT_TRUE(w4 && w6);
  EXPECT_TRUE(IsWildcard(*w4));
  EXPECT_EQ(std::memcmp(&*w4, &*w6, sizeof(IPKey)), 0);
  EXPECT_EQ(ListKeyText(*w6), "0.0.0.0/0");
  EXPECT_EQ(AddressText(*w6), "::");
  EXPECT_EQ(ListKeyText(*ParseListKey("::ffff:192.0.2.9")), "192.0.2.9");

  // 'U' is 0x55 and 'S' is 0x53, so 0x55 * 256 + 0x53 = 0x5553. Case is not folded: "us" is a
  // different number, and so a different key.
  EXPECT_EQ(CountryCodeNumber("US"), 0x5553);
  EXPECT_EQ(CountryCodeNumber("us"), 0x7573);
  EXPECT_EQ(CountryCodeText(0x5553), "US");
}

TEST_F(Records, PerfEventsAndNames) {
  PerfEventData raw{};
  raw.Timestamp = 1700000000123456789ull;
  raw.Src = IPKeyFromIP(Bytes("192.0.2.7"));
  raw.Dst = IPKeyFromIP(Bytes("192.0.2.1"));
  // A raw sample carries ports in network order. 443 is 0x01BB, so bytes 48 and 49 must read 01 BB
  // on any host, which the checks below confirm along with the field's offset.
  raw.Sport = htons(443);
  raw.Dport = htons(8080);
  raw.Proto = 6;
  raw.Action = 1;
  raw.Reason = 1;
  raw.TCPFlags = 0x12;
  raw.PktLen = 60;
  // Sixteen bytes of 0xee stay behind the 64-byte record, to show that trailing data does not
  // reach the parsed fields.
  std::vector<uint8_t> sample(80, 0xee);
  std::memcpy(sample.data(), &raw, 64);
  EXPECT_EQ(sample[48], 0x01);
  EXPECT_EQ(sample[49], 0xBB);

  EXPECT_EQ(ParsePerfEvent(std::span(sample).first(63)).error().message(), "perf event too short: 63 < 64");
  auto d = ParsePerfEvent(sample);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Sport, 443);
  EXPECT_EQ(d->Dport, 8080);
  Event e = ToEvent(*d);
  // RuleID was left at 0, so the text has no rule_id key. The flags 0x12 are SYN (0x02) plus ACK
  // (0x10), and the nanosecond stamp keeps all nine fractional digits.
  EXPECT_EQ(ToJSON(e).dump(),
            R"({"timestamp":"2023-11-14T22:13:20.123456789Z","src_ip":"192.0.2.7","dst_ip":"192.0.2.1",)"
            R"("src_port":443,"dst_port":8080,"proto":"TCP","action":"drop","reason":"blocklist",)"
            R"("tcp_flags":"SYN|ACK","pkt_len":60})");

  struct FlagCase {
    uint8_t proto, flags;
    bool has_key;
    const char* text;
  } flag_cases[] = {{6, 0x12, true, "SYN|ACK"}, {6, 0xC0, false, ""}, {6, 0x3f, true, "FIN|SYN|RST|PSH|ACK|URG"},
                    {17, 0x12, false, ""}};
  // 0xC0 sets only the two bits above URG, which have no name here, so the text is empty and the
  // key is dropped. Protocol 17 gives no flags text even though its flags byte is 0x12.
  for (const auto& c : flag_cases) {
    PerfEventData x = *d;
    x.Proto = c.proto;
    x.TCPFlags = c.flags;
    x.RuleID = 7;
    Event ev = ToEvent(x);
    EXPECT_EQ(ev.tcp_flags, c.text);
    auto j = ToJSON(ev);
    EXPECT_EQ(j.contains("tcp_flags"), c.has_key) << int(c.flags);
    EXPECT_EQ(j["rule_id"], 7);
  }

  EXPECT_EQ(eventReasonString(13), "unknown_13");
  EXPECT_EQ(eventReasonString(12), "egress_ip");
  EXPECT_EQ(eventReasonString(0), "unknown_0");
  EXPECT_EQ(actionString(4), "unknown_4");
  EXPECT_EQ(actionString(3), "ratelimit");
  EXPECT_EQ(protoString(2), "proto_2");
  EXPECT_EQ(protoString(58), "ICMPv6");
  EXPECT_EQ(tcpStateString(7), "state_7");
  EXPECT_EQ(tcpStateString(1), "established");
  EXPECT_EQ(String(XDPAttachMode::kDriver), "driver");
  // The enum has a fixed underlying type, so 9 is a legal value to hold; it must fall back to
  // "auto".
  EXPECT_EQ(String(static_cast<XDPAttachMode>(9)), "auto");
  EXPECT_EQ(XDPAttachModeFromText("SKB"), XDPAttachMode::kAuto);  // the caller lower-cases
  EXPECT_EQ(XDPFlags(XDPAttachModeFromText("hw")), 8u);
}

TEST_F(Records, ConfigConversions) {
  RateConfigAPI r;
  r.window_ms = 1500;
  r.drop_on_limit = true;
  EXPECT_EQ(FromAPI(r).WindowNs, 1500000000ull);
  EXPECT_EQ(FromAPI(r).Action, 1u);
  RateConfig rk{};
  // Nanoseconds are cut, not rounded, to milliseconds: 1999999 / 1000000 gives 1. Action 2 reads
  // back as false, so a nonzero action is not enough to mean drop.
  rk.WindowNs = 1999999;
  rk.Action = 2;
  EXPECT_EQ(ToAPI(rk).window_ms, 1u);
  EXPECT_FALSE(ToAPI(rk).drop_on_limit);

  // Switching the scan check off clears the window, port limit and action together, so 5000, 20
  // and true do not survive a round trip.
  PortScanConfigAPI off{false, 5000, 20, true};
  PortScanConfig pk = FromAPI(off);
  EXPECT_EQ(pk.WindowNs | pk.MaxUniquePorts | pk.Action, 0u);
  EXPECT_EQ(ToAPI(pk), (PortScanConfigAPI{false, 0, 0, false}));
  // A port limit of 0 reads back as disabled although enabled was true and the window was 1000.
  PortScanConfigAPI zero_ports{true, 1000, 0, false};
  EXPECT_FALSE(ToAPI(FromAPI(zero_ports)).enabled);

  GlobalConfigAPI g{true, true, false, true, true, false, true, false, 1400};
  EXPECT_EQ(ToAPI(FromAPI(g)), g);
  EXPECT_EQ(FromAPI(g).Mode, 1u);
  AnomalyConfigAPI a{true, false, true, true};
  EXPECT_EQ(ToAPI(FromAPI(a)), a);

  struct DefaultCase {
    const char* text;
    uint32_t stored;
  } defaults[] = {{"deny", 1}, {"Deny", 0}, {"", 0}, {"allow", 0}};
  // The match is exact, so "Deny" and the empty text store 0 just as "allow" does. In the other
  // direction, the stored value 7 below reads as "allow" while 1 reads as "deny".
  for (const auto& c : defaults) {
    PortPolicyConfigAPI pc{true, c.text, c.text};
    EXPECT_EQ(FromAPI(pc).DefaultIngress, c.stored) << c.text;
    EXPECT_EQ(FromAPI(pc).DefaultEgress, c.stored) << c.text;
  }
  PortPolicyConfig ppc{};
  ppc.DefaultIngress = 7;
  ppc.DefaultEgress = 1;
  EXPECT_EQ(ToAPI(ppc), (PortPolicyConfigAPI{false, "allow", "deny"}));

  EXPECT_EQ(PortPolicyProtoCode("TCP"), 0);
  EXPECT_EQ(PortPolicyProtoCode("udp"), 17);
  EXPECT_EQ(PortPolicyDirectionCode("both"), 2);
  EXPECT_EQ(PortPolicyDirectionCode("Egress"), 0);
  // "deny" is a word for the default policy, not for a rule's action; here it takes the fallback
  // code 1, which is drop.
  EXPECT_EQ(PortPolicyActionCode("deny"), 1u);
  EXPECT_EQ(PortPolicyActionCode("log"), 2u);
  EXPECT_EQ(PortPolicyActionText(9), "drop");
  EXPECT_EQ(PortPolicyProtoText(1), "any");
  EXPECT_EQ(PortPolicyDirectionText(5), "ingress");
}

TEST_F(Records, JSONShapes) {
  Status stopped;
  stopped.xdp_mode = "auto";
  stopped.pin_path = "/sys/fs/bpf/quarn";
  // Empty texts, zero numbers and absent sections vanish, but the false flags stay and started_at
  // is written as the zero time.
  EXPECT_EQ(ToJSON(stopped).dump(),
            R"({"running":false,"xdp_attached":false,"tc_ingress_attached":false,"tc_egress_attached":false,)"
            R"("xdp_mode":"auto","started_at":"0001-01-01T00:00:00Z","pin_path":"/sys/fs/bpf/quarn"})");

  Time t{std::chrono::seconds(1700000000)};
  Status running = stopped;
  running.running = true;
  running.interface = "eth0";
  running.interface_idx = 3;
  running.started_at = t;
  running.uptime_seconds = 2.5;
  running.kernel_version = "6.18.0";
  running.config = FullConfigAPI{};
  running.port_policies = PortPoliciesSnapshot{};
  auto j = ToJSON(running);
  std::vector<std::string> keys;
  // Walking the object shows its key order, so this relies on the JSON type keeping keys in the
  // order they were added.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "interface", "interface_idx", "xdp_attached",
                                            "tc_ingress_attached", "tc_egress_attached", "xdp_mode", "started_at",
                                            "uptime_seconds", "pin_path", "kernel_version", "config",
                                            "port_policies"}));
  // An empty list is written as [] and not left out; count has no field in the snapshot struct and
  // appears only in the JSON.
  EXPECT_EQ(j["port_policies"].dump(),
            R"({"config":{"enabled":false,"default_ingress":"","default_egress":""},"policies":[],"count":0})");
  EXPECT_EQ(j["config"]["port_scan"].dump(),
            R"({"enabled":false,"window_ms":0,"max_unique_ports":0,"drop_on_detect":false})");

  BlocklistEntry b{"0.0.0.0/0", t, std::nullopt, 3};
  EXPECT_EQ(ToJSON(b).dump(), R"({"ip":"0.0.0.0/0","added_at":"2023-11-14T22:13:20Z","hit_count":3})");
  b.expires_at = t + std::chrono::seconds(60);
  EXPECT_EQ(ToJSON(b)["expires_at"], "2023-11-14T22:14:20Z");

  PortPolicyAPI p{443, "tcp", "ingress", "drop", 0, 0, "", ""};
  EXPECT_EQ(ToJSON(p).dump(), R"({"port":443,"proto":"tcp","direction":"ingress","action":"drop"})");
  p.hit_count = 2;
  p.added_at = "2023-11-14T22:13:20Z";
  EXPECT_EQ(ToJSON(p).dump(),
            R"({"port":443,"proto":"tcp","direction":"ingress","action":"drop","hit_count":2,)"
            R"("added_at":"2023-11-14T22:13:20Z"})");

  Metrics m;
  m.counters.RxPackets = 10;
  m.pps = 1000;
  m.drop_rate_pct = 12.5;
  m.timestamp = t;
  auto mj = ToJSON(m);
  EXPECT_EQ(mj.begin().key(), "rx_packets");
  EXPECT_EQ(mj.size(), 19u);
  // A double with a whole value is printed without a fraction, while 12.5 keeps its digit.
  EXPECT_EQ(mj["pps"].dump(), "1000");
  EXPECT_EQ(mj["drop_rate_pct"].dump(), "12.5");

  BandwidthEntry bw{"192.0.2.2", 1, 2, 3, 4, 0, 0};
  EXPECT_EQ(ToJSON(bw).dump(),
            R"({"ip":"192.0.2.2","ingress_bytes":1,"egress_bytes":2,"ingress_packets":3,"egress_packets":4,)"
            R"("ingress_bps":0,"egress_bps":0})");
  Connection c{"192.0.2.2", "192.0.2.1", 40000, 80, "TCP", "established", t, t, 5, 300};
  EXPECT_EQ(ToJSON(c).dump(),
            R"({"src_ip":"192.0.2.2","dst_ip":"192.0.2.1","src_port":40000,"dst_port":80,"proto":"TCP",)"
            R"("state":"established","first_seen":"2023-11-14T22:13:20Z","last_seen":"2023-11-14T22:13:20Z",)"
            R"("packets":5,"bytes":300})");
  EXPECT_EQ(ToJSON(IPEntry{"192.0.2.1", 0}).dump(), R"({"ip":"192.0.2.1"})");
  EXPECT_EQ(ToJSON(CountryEntry{"US", true}).dump(), R"({"code":"US","blocked":true})");
}

TEST_F(Records, JSONInput) {
  FullConfigAPI f;
  // "Enabled" is capitalised on purpose to exercise case-blind key matching. The anomaly section
  // and many fields are missing, which is accepted.
  ASSERT_TRUE(FromJSON(*base::ParseJSON(R"({"global":{"Enabled":true,"max_payload_bytes":1400},)"
                                        R"("rate":{"window_ms":1500},"port_scan":{"enabled":true}})"),
                       f)
                  .ok());
  EXPECT_TRUE(f.global.enabled);
  EXPECT_EQ(f.global.max_payload_bytes, 1400u);
  EXPECT_EQ(f.rate.window_ms, 1500u);
  EXPECT_TRUE(f.port_scan.enabled);
  EXPECT_FALSE(FromJSON(*base::ParseJSON(R"({"global":{"enabled":"yes"}})"), f).ok());
  PortPolicyAPI p;
  ASSERT_TRUE(FromJSON(*base::ParseJSON(R"({"port":443,"proto":"TCP","ttl_ms":5000})"), p).ok());
  EXPECT_EQ(p.port, 443);
  EXPECT_EQ(p.ttl_ms, 5000);
  // 70000 does not fit the 16-bit port and must be refused; plain narrowing would turn it into
  // 4464.
  EXPECT_FALSE(FromJSON(*base::ParseJSON(R"({"port":70000})"), p).ok());
  // Valid JSON that is an array, not an object, must fail as well.
  EXPECT_FALSE(FromJSON(*base::ParseJSON(R"([1])"), p).ok());
  IPEntry ip;
  ASSERT_TRUE(FromJSON(*base::ParseJSON(R"({"ip":"192.0.2.1","ttl_ms":60000})"), ip).ok());
  EXPECT_EQ(ip.ttl_ms, 60000);
}

}  // namespace
}  // namespace quarn::ebpf
