// The text writer against base::Json's dump(): the same bytes for every
// value the records write, and a failure where dump() throws.
#include "internal/ebpf/dataplane/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "internal/ebpf/dataplane/records.h"

namespace quarn::ebpf {
namespace {

using base::Json;

// dump()'s text, or nothing when it throws.
std::optional<std::string> Dump(const Json& v) {
  try {
    return v.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr auto kReplace = JSONText::Invalid::kReplace;

// dump()'s text with the replacing error handler.
std::string DumpReplacing(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<std::string> Written(std::string_view s) {
  std::string out;
  JSONText w(out);
  w.String(s);
  if (!w.ok()) return std::nullopt;
  return out;
}

// The text as a value, a key and a member after another member, by a
// writer that replaces invalid UTF-8: {"a":1,"t":t,t:"t",t:t} as dump()
// with the replacing handler writes that object (keys kept distinct).
std::string WrittenReplacing(const std::string& t) {
  std::string out;
  JSONText w(out, kReplace);
  w.BeginObject();
  w.IntMember("a", 1);
  w.Key("t");
  w.String(t);
  w.Key(t + "k");
  w.String("t");
  w.StringMember(t + "m", t);
  w.UintMember(t + "n", 7);
  w.EndObject();
  EXPECT_TRUE(w.ok());
  return out;
}

std::string DumpedReplacing(const std::string& t) {
  Json j = Json::object();
  j["a"] = 1;
  j["t"] = t;
  j[t + "k"] = "t";
  j[t + "m"] = t;
  j[t + "n"] = 7;
  return DumpReplacing(j);
}

TEST(JSONText, StringsAsDumpWritesThem) {
  std::vector<std::string> texts = {"", "plain", "quote \" and \\ backslash", "tab\tnew\nline\rcr\fff\bbs",
                                    "del \x7f", "é 日本 \xF0\x9F\x98\x80 \xE2\x80\xA8", "<script>&"};
  for (int c = 0; c < 0x80; c++) texts.push_back(std::string("a") + static_cast<char>(c) + "b");
  // Not UTF-8: a lone continuation byte, an overlong form, a surrogate, a
  // cut sequence, a byte that never occurs.
  for (const char* bad : {"\x80", "\xC0\x80", "\xED\xA0\x80", "ok \xE2\x82", "\xFF"}) texts.push_back(bad);
  // Around the length where short texts are copied in one piece.
  for (size_t n : {7, 8, 9, 31, 32, 33, 63, 64, 65, 200}) {
    texts.push_back(std::string(n, 'x'));
    texts.push_back(std::string(n - 1, 'x') + "\"");
    texts.push_back("\n" + std::string(n - 1, 'x'));
    texts.push_back(std::string(n - 1, 'x') + "\xC3");
  }
  for (const auto& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    EXPECT_EQ(Written(t), Dump(Json(t)));
    EXPECT_EQ(WrittenReplacing(t), DumpedReplacing(t));
  }
}

// Documents walked by Value: every kind of value, nested, against dump();
// floats and invalid UTF-8 come out as the library writes them.
TEST(JSONText, ValuesAsDumpWritesThem) {
  const std::vector<Json> docs = {
      Json(nullptr),
      Json::object(),
      Json::array(),
      Json::parse(R"({"a":[1,-2,{"b":null,"c":[true,false]}],"d":"e\u0001\"","":{}})"),
      Json::array({1.5, -0.0, 1e300, 0.1, std::numeric_limits<double>::quiet_NaN(), 1e15}),
      Json::object({{"big", std::numeric_limits<uint64_t>::max()}, {"small", std::numeric_limits<int64_t>::min()}}),
      Json::object({{"bad \xFF key", "bad \xC3 value"}, {"ok", Json::array({"\xED\xA0\x80"})}}),
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(DumpReplacing(doc));
    std::string strict;
    JSONText s(strict);
    s.Value(doc);
    const auto want = Dump(doc);
    EXPECT_EQ(s.ok(), want.has_value());
    if (want) {
      EXPECT_EQ(strict, *want);
    }
    std::string replacing;
    JSONText r(replacing, kReplace);
    r.Value(doc);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(replacing, DumpReplacing(doc));
  }
}

TEST(JSONText, NestingNumbersAndCommasAsDump) {
  Json want = Json::object();
  want["a"] = std::numeric_limits<int64_t>::min();
  want["b"] = std::numeric_limits<uint64_t>::max();
  want["c"] = Json::array({Json::object(), Json::array(), true, false, 0, -1});
  want["d"] = Json::object({{"x", "y"}});
  want["e"] = Json::array({Json::object({{"k", 1}, {"l", Json::array({"m"})}})});

  std::string out;
  JSONText w(out);
  w.BeginObject();
  w.Key("a");
  w.Int(std::numeric_limits<int64_t>::min());
  w.Key("b");
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Key("c");
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Bool(true);
  w.Bool(false);
  w.Uint(0);
  w.Int(-1);
  w.EndArray();
  w.Key("d");
  w.Value(Json::object({{"x", "y"}}));
  w.Key("e");
  w.BeginArray();
  w.BeginObject();
  w.Key("k");
  w.Uint(1);
  w.Key("l");
  w.BeginArray();
  w.String("m");
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, want.dump());

  std::string bad;
  JSONText v(bad);
  v.Value(Json(std::string("\xFF")));
  EXPECT_FALSE(v.ok());
}

// Every record with a text form writes what its JSON value dumps, whatever
// its fields hold; a writer that replaces invalid UTF-8 writes what dump()
// with the replacing handler writes.
template <class R>
void ExpectTextIsTheValues(const R& r) {
  SCOPED_TRACE(DumpReplacing(ToJSON(r)));
  std::string out;
  JSONText w(out);
  AppendJSON(w, r);
  const auto want = Dump(ToJSON(r));
  EXPECT_EQ(w.ok(), want.has_value());
  if (want) {
    EXPECT_EQ(out, *want);
  }
  std::string replacing;
  JSONText rw(replacing, kReplace);
  AppendJSON(rw, r);
  EXPECT_TRUE(rw.ok());
  EXPECT_EQ(replacing, DumpReplacing(ToJSON(r)));
}

TEST(JSONText, ConnectionsAndBandwidthAsTheirJSONValues) {
  Connection full;
  full.src_ip = "198.51.100.7";
  full.dst_ip = "2001:db8::1";
  full.src_port = 65535;
  full.proto = "tcp";
  full.state = "established";
  full.first_seen = Time(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  full.last_seen = Time(std::chrono::nanoseconds(1'700'000'001'000'000'000));
  full.packets = std::numeric_limits<uint64_t>::max();
  full.bytes = uint64_t{1} << 63;
  Connection odd;  // empty texts, the zero time, and bytes no address has
  odd.state = "\x01\"\\\xFF";
  for (const Connection& c : {full, odd, Connection{}}) ExpectTextIsTheValues(c);

  for (double bps : {0.0, -0.0, 12.75, 1e15, 999999999999999.0, -3.0, 1e300, 0.1,
                     std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    BandwidthEntry b;
    b.ip = bps < 0 ? "\xC3" : "192.0.2.1";
    b.ingress_bytes = std::numeric_limits<uint64_t>::max();
    b.ingress_bps = bps;
    b.egress_bps = -bps;
    ExpectTextIsTheValues(b);
  }
}

TEST(JSONText, PacketEventsAsTheirJSONValues) {
  Event full;
  full.timestamp = Time(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  full.src_ip = "198.51.100.7";
  full.dst_ip = "2001:db8::1";
  full.src_port = 65535;
  full.dst_port = 443;
  full.proto = "TCP";
  full.action = "drop";
  full.reason = "blocklist";
  full.tcp_flags = "SYN|ACK";
  full.pkt_len = 1514;
  full.rule_id = 4294967295u;
  Event bare;  // optional fields left out
  Event odd = full;
  odd.reason = "\t\x7f";
  odd.tcp_flags = "\xE2\x82";  // cut short
  for (const Event& e : {full, bare, odd}) ExpectTextIsTheValues(e);
}

}  // namespace
}  // namespace quarn::ebpf
