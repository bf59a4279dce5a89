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

std::optional<std::string> Written(std::string_view s) {
  std::string out;
  JSONText w(out);
  w.String(s);
  if (!w.ok()) return std::nullopt;
  return out;
}

TEST(JSONText, StringsAsDumpWritesThem) {
  std::vector<std::string> texts = {"", "plain", "quote \" and \\ backslash", "tab\tnew\nline\rcr\fff\bbs",
                                    "del \x7f", "é 日本 \xF0\x9F\x98\x80 \xE2\x80\xA8", "<script>&"};
  for (int c = 0; c < 0x80; c++) texts.push_back(std::string("a") + static_cast<char>(c) + "b");
  // Not UTF-8: a lone continuation byte, an overlong form, a surrogate, a
  // cut sequence, a byte that never occurs.
  for (const char* bad : {"\x80", "\xC0\x80", "\xED\xA0\x80", "ok \xE2\x82", "\xFF"}) texts.push_back(bad);
  for (const auto& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    EXPECT_EQ(Written(t), Dump(Json(t)));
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
  for (const Event& e : {full, bare}) {
    std::string out;
    JSONText w(out);
    AppendJSON(w, e);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(out, ToJSON(e).dump());
  }
}

}  // namespace
}  // namespace quarn::ebpf
