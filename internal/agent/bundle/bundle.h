// The bundle document the control plane pushes: the protected applications,
// their routes and rule sets, and blocks to lift.
//
// Decoding follows the configuration reader rules of internal/base/json.h
// (keys without regard to case, last wins, unknown keys ignored, a wrong type
// anywhere fails the whole document, strict integers). The two `rules_json`
// members are kept as the exact text of their JSON value, byte for byte;
// a `null` there is kept as the text "null".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quarn::agent::bundle {

struct UnblockEntry {
  std::string Type;   // "ratelimit", "blockpolicy" or "login_scope"; others ignored
  std::string Scope;  // rate-limit scope
  std::string Key;    // the blocked key
};

struct BundleApp {
  std::string AppID;
  std::string ListenHost;
  int64_t ListenPort = 0;
  std::vector<std::string> Aliases;
  std::string Upstream;
  std::string Mode;
  int64_t BodyLimit = 0;
  int64_t Paranoia = 0;
  std::vector<std::string> ExcludeRules;
  std::string RulesJSON;  // exact text of the embedded rule-map document, empty when absent
  int64_t Sensitivity = 0;
  int64_t ProxyMaxConns = 0;
  int64_t ProxyConnWaitMs = 0;
  int64_t ProxyReadBuf = 0;
  int64_t ProxyWriteBuf = 0;
  std::string FCGIDocRoot;
  std::string FCGIIndex;
};

struct Bundle {
  std::string AgentID;
  std::string ProjectID;
  int64_t Generation = 0;
  std::vector<BundleApp> Apps;
  std::string RulesJSON;
  int64_t Sensitivity = 0;
  std::vector<std::string> GoodBotCIDRs;
  std::vector<UnblockEntry> UnblockEntries;
  bool ManagementOnly = false;
};

// Decodes one bundle document. Errors say where: "apps[2].listen_port: ...".
base::Result<Bundle> DecodeBundle(std::string_view json);

}  // namespace quarn::agent::bundle
