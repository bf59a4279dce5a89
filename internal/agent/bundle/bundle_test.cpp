/*
 * Feeds literal JSON to DecodeBundle and checks either the decoded Bundle or the text of the
 * error. The tests share no state: one reads a full document, one expects refusals that name the
 * path of the bad value, and one covers key case and null. The last checks rule text, which is
 * carried as the raw slice of the input.
 */
#include "internal/agent/bundle/bundle.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace quarn::agent::bundle {
namespace {

TEST(DecodeBundle, ReadsEveryField) {
  // The keys sensitivity and rules_json occur both at the top and inside the app with different
  // values, so mixing up the two levels would fail a check below.
  auto b = DecodeBundle(R"({
    "agent_id": "a-1", "project_id": "p-9", "generation": 42, "sensitivity": 2,
    "good_bot_cidrs": ["66.249.64.0/19"], "management_only": false,
    "rules_json": { "block_threshold" : 120 },
    "unblock_entries": [{"type": "ratelimit", "scope": "login", "key": "1.2.3.4"}],
    "apps": [{
      "app_id": "shop", "listen_host": "127.0.0.1", "listen_port": 8080, "aliases": ["www.shop"],
      "upstream": "http://127.0.0.1:9000", "mode": "monitor", "body_limit_bytes": 1024, "paranoia": 2,
      "exclude_rules": ["942100"], "rules_json": {"x": [1, "}"]}, "sensitivity": 3,
      "proxy_max_conns": 10, "proxy_conn_wait_ms": 20, "proxy_read_buf": 30, "proxy_write_buf": 40,
      "fcgi_doc_root": "/srv", "fcgi_index": "app.php"
    }]
  })");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->AgentID, "a-1");
  EXPECT_EQ(b->ProjectID, "p-9");
  EXPECT_EQ(b->Generation, 42);
  EXPECT_EQ(b->Sensitivity, 2);
  EXPECT_EQ(b->GoodBotCIDRs, std::vector<std::string>{"66.249.64.0/19"});
  EXPECT_EQ(b->RulesJSON, R"({ "block_threshold" : 120 })");
  ASSERT_EQ(b->UnblockEntries.size(), 1u);
  EXPECT_EQ(b->UnblockEntries[0].Type, "ratelimit");
  EXPECT_EQ(b->UnblockEntries[0].Scope, "login");
  EXPECT_EQ(b->UnblockEntries[0].Key, "1.2.3.4");
  ASSERT_EQ(b->Apps.size(), 1u);
  const BundleApp& a = b->Apps[0];
  EXPECT_EQ(a.AppID, "shop");
  EXPECT_EQ(a.ListenHost, "127.0.0.1");
  EXPECT_EQ(a.ListenPort, 8080);
  EXPECT_EQ(a.Aliases, std::vector<std::string>{"www.shop"});
  EXPECT_EQ(a.Upstream, "http://127.0.0.1:9000");
  EXPECT_EQ(a.Mode, "monitor");
  EXPECT_EQ(a.BodyLimit, 1024);
  EXPECT_EQ(a.Paranoia, 2);
  EXPECT_EQ(a.ExcludeRules, std::vector<std::string>{"942100"});
  // The brace inside the string must not be taken for the end of the object.
  EXPECT_EQ(a.RulesJSON, R"({"x": [1, "}"]})");
  EXPECT_EQ(a.Sensitivity, 3);
  EXPECT_EQ(a.ProxyMaxConns, 10);
  EXPECT_EQ(a.ProxyConnWaitMs, 20);
  EXPECT_EQ(a.ProxyReadBuf, 30);
  EXPECT_EQ(a.ProxyWriteBuf, 40);
  EXPECT_EQ(a.FCGIDocRoot, "/srv");
  EXPECT_EQ(a.FCGIIndex, "app.php");
}

TEST(DecodeBundle, BadDocumentsFailAndSayWhere) {
  struct Case {
    const char* json;
    const char* want;  // a part of the error text
  };
  // Numbers are read strictly: a quoted 80, the fraction 80.5 and even 1e2, which equals 100, are
  // refused as a port, and 9223372036854775808 is one more than an int64 holds. The second row
  // puts two good apps first, so the path must say index 2. The last two rows are valid JSON, but
  // not an object.
  const Case cases[] = {
      {R"({"apps":[{"listen_port":"80"}]})", "apps[0].listen_port: "},
      {R"({"apps":[{}, {}, {"listen_port": 80.5}]})", "apps[2].listen_port: "},
      {R"({"apps":[{"listen_port": 1e2}]})", "apps[0].listen_port: "},
      {R"({"generation": 9223372036854775808})", "generation: "},
      {R"({"apps":{"app_id":"x"}})", "apps: "},
      {R"({"apps":[{"mode": 3}]})", "apps[0].mode: "},
      {R"({"management_only":"true"})", "management_only: "},
      {R"({"unblock_entries":[{"type": 1}]})", "unblock_entries[0].type: "},
      {R"({"apps":[5]})", "apps[0]: "},
      {R"({"apps":[{"app_id":"x"})", "invalid JSON"},
      {R"([1,2])", "into bundle"},
      {R"("text")", "into bundle"},
  };
  for (const auto& c : cases) {
    auto b = DecodeBundle(c.json);
    ASSERT_FALSE(b.ok()) << c.json;
    EXPECT_NE(b.error().message().find(c.want), std::string::npos) << c.json << " -> " << b.error().message();
  }
}

TEST(DecodeBundle, KeysAndNulls) {
  // Keys match without regard to case, the later one winning; null leaves the
  // zero value; unknown keys are ignored.
  auto b = DecodeBundle(R"({"Generation": 1, "GENERATION": 7, "project_id": null, "extra": {"a": 1},
                            "apps": [null, {"APP_ID": "b", "Listen_Port": 0}]})");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->Generation, 7);
  EXPECT_EQ(b->ProjectID, "");
  ASSERT_EQ(b->Apps.size(), 2u);
  // The null element still takes up a place as a zero-valued app, so the app after it keeps index
  // 1.
  EXPECT_EQ(b->Apps[0].AppID, "");
  EXPECT_EQ(b->Apps[1].AppID, "b");
}

TEST(DecodeBundle, RulesJSONKeepsItsExactText) {
  struct Case {
    const char* json;
    const char* top;
    const char* app;
  };
  const Case cases[] = {
      {R"({"rules_json": {"a" :  [1,  2],"b":"\"}"}  , "apps":[{"rules_json":"text"}]})",
       R"({"a" :  [1,  2],"b":"\"}"})", R"("text")"},
      {R"({"rules_json": null, "apps":[{"rules_json": null}]})", "null", "null"},
      {R"({"RULES_JSON": {"first": 1}, "rules_json": {"second": 2}})", R"({"second": 2})", ""},
      {R"({"rules\u005fjson": [ ]})", "[ ]", ""},
      {R"({"apps":[{"x":1}], "apps":[{"rules_json":{"y":2}}]})", "", R"({"y":2})"},
      {R"({"apps":[{"rules_json":{"k":{"rules_json":1}}}]})", "", R"({"k":{"rules_json":1}})"},
      {R"({"sensitivity": 1})", "", ""},
  };
  for (const auto& c : cases) {
    auto b = DecodeBundle(c.json);
    ASSERT_TRUE(b.ok()) << c.json << ": " << b.error().message();
    EXPECT_EQ(b->RulesJSON, c.top) << c.json;
    std::string app = b->Apps.empty() ? "" : b->Apps[0].RulesJSON;
    EXPECT_EQ(app, c.app) << c.json;
  }
}

}  // namespace
}  // namespace quarn::agent::bundle
