// The semantic scan: runs the enabled attack-family detectors over one text
// and reduces their verdicts to one result (score, reason, match detail).
//
// Families run in a fixed order (SQL, XSS, command injection, PHP, Python,
// path traversal, request forgery, Java) that also breaks ties: a later family
// replaces the best so far only with a strictly greater score. A text is
// scanned on the caller's thread, family after family, with the gates of
// several families matched in one pass; the task path that runs each family
// as its own task on the shared task scheduler is kept for the differential
// tests and gives the same result (see scan_internal.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/httpreq.h"
#include "internal/base/result.h"
#include "internal/engine/rulemap/rulemap.h"
#include "internal/engine/scoring/scoring.h"
#include "internal/engine/ssrf/blocklist.h"

namespace quarn::engine {

// The settings of one scan. Policies and the blocklist are shared read-only;
// an absent policy means the detector's built-in thresholds.
struct SemanticConfig {
  // Block threshold of the semantic stage (150 when below 1); for the caller.
  int64_t BlockThreshold = 0;
  int64_t SQLiBaseScore = 0;
  std::shared_ptr<const engine::SQLSemanticPolicy> SQLSemanticPolicy;
  // Handed to every detector as the request method and route.
  std::string RequestMethod;
  std::string RoutePath;
  int64_t XSSBaseScore = 0;
  std::shared_ptr<const engine::XSSSemanticPolicy> XSSSemanticPolicy;
  // The base scores below switch their family on when above 0.
  int64_t CmdInjectionBaseScore = 0;
  std::shared_ptr<const engine::CMDSemanticPolicy> CMDSemanticPolicy;
  int64_t PHPBaseScore = 0;
  std::shared_ptr<const engine::PHPSemanticPolicy> PHPSemanticPolicy;
  int64_t PythonBaseScore = 0;
  std::shared_ptr<const engine::PySemanticPolicy> PythonSemanticPolicy;
  int64_t LFIBaseScore = 0;
  std::shared_ptr<const engine::LFISemanticPolicy> LFISemanticPolicy;
  int64_t SSRFBaseScore = 0;
  std::shared_ptr<const engine::SSRFSemanticPolicy> SSRFSemanticPolicy;
  int64_t JavaBaseScore = 0;
  std::shared_ptr<const engine::JavaSemanticPolicy> JavaSemanticPolicy;
  // Switches the XSS family on.
  bool EnableXSSSemantic = false;
  // The configured host blocklist for the request-forgery detector.
  std::shared_ptr<const engine::SSRFConfig> SSRFConfig;
};

// The result of one family step and of the whole scan; empty: score 0, no
// reason, no detail.
struct semanticResult {
  int64_t score = 0;
  std::string reason;
  std::string detail;

  friend bool operator==(const semanticResult&, const semanticResult&) = default;
};

// Block threshold and the eight base scores from the rule map (may be null:
// every base score 0). Policies, switches and the blocklist stay empty.
SemanticConfig SemanticScanConfigFrom(int64_t blockThreshold, const RuleMap* ruleMap);

// Compiles the scan's SQL pre-check once (thread-safe, idempotent); returns
// its compile error. The raw-request pattern has base::InitHTTPRequestTables.
base::Error InitScanTables();

// Scans one text; never fails. Builds the families' tables on first use.
semanticResult SemanticScan(std::string_view text, SemanticConfig config);

// Whether a text can hold markup or a script URI at all: the XSS pre-check.
bool hasXSSPreCheckChars(std::string_view text);

using base::LooksLikeHTTPRequest;

}  // namespace quarn::engine
