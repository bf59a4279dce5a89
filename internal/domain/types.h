// The records that pass into and out of the request analysis, and the small
// interfaces through which the analysis reaches the rule engine, the stores and
// the GeoIP lookup. Implementations must allow concurrent calls.
#pragma once

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::domain {

// A wall-clock reading; the default-constructed value is the zero instant ("none").
using Instant = std::chrono::system_clock::time_point;
inline bool IsZero(Instant t) { return t == Instant{}; }

// A field's values, in arrival order; most fields come once.
using HeaderValues = boost::container::small_vector<std::string, 1>;
// The fields by name, in name order. One array for all entries: a request's
// few fields cost one allocation, not one per name and one per value list.
using HeaderMap = boost::container::flat_map<std::string, HeaderValues>;

// The request as analysed. Built by the front end; the analysis never changes it.
struct IncomingRequest {
  std::string Method;
  std::string URI;       // path and query as received, still percent-encoded
  HeaderMap Headers;     // names as the front end stores them, values in arrival order
  std::string RemoteAddr;  // bare client IP, without a port
  std::string Host;
  std::string Body;      // bytes as analysed
  int64_t BodySize = 0;  // size as received; 0 or less: the length of Body counts
  std::string UserAgent;
  std::string RequestID;
  std::string JA3;
  // Set when Body is the summary of a multipart body: the summary's entries
  // in order, as name and value (a file entry's value is "[file:F]"). A
  // reader that parses bodies by their content type (the rule engine) reads
  // these as form arguments instead.
  std::vector<std::pair<std::string, std::string>> BodyEntries;
};

// The size the body limits compare: BodySize when positive, else the length of Body.
inline int64_t EffectiveBodySize(const IncomingRequest& r) {
  return r.BodySize > 0 ? r.BodySize : static_cast<int64_t>(r.Body.size());
}

// The verdict of the analysis.
struct AnalysisResult {
  std::string Action;  // "allow", "log" or "block"
  int64_t Score = 0;
  std::vector<int64_t> RuleIDs;
  std::vector<std::string> Categories;
  Instant BlockUntil{};
  std::string Message;
  std::string AnalyzeMethod;
  std::string MatchDetail;
  std::string MatchSource;
  std::string CWE;
  std::vector<std::string> MITRETechniques;
};

// The SecLang rule engine: ids of the rules a request matched.
class WAFAnalyzer {
 public:
  virtual ~WAFAnalyzer() = default;
  virtual base::Result<std::vector<int64_t>> Analyze(const base::Context& ctx, const IncomingRequest& req) = 0;
};

// Temporary blocks: per key a block count and the end of a running block.
class BlockStore {
 public:
  virtual ~BlockStore() = default;
  virtual void ClearBlock(const std::string& key) = 0;
  virtual int64_t GetBlockCount(const std::string& key) = 0;
  struct BlockState {
    Instant until{};
    bool blocked = false;
  };
  virtual BlockState GetBlockUntil(const std::string& key) = 0;
  virtual void RecordBlock(const std::string& key) = 0;
  virtual void SetBlockUntil(const std::string& key, Instant until) = 0;
};

// Fixed-window rate limits and login counters with lock-out.
class RateLimitStore {
 public:
  virtual ~RateLimitStore() = default;
  virtual bool Allow(const std::string& scope, const std::string& key, int64_t limit, int64_t windowSec) = 0;
  virtual bool AllowLogin(const std::string& scope, const std::string& key, int64_t limit, int64_t windowSec,
                          int64_t lockoutSec) = 0;
  virtual void Unblock(const std::string& scope, const std::string& key) = 0;
};

// IP address to two-letter country code (may be empty).
class GeoLookup {
 public:
  virtual ~GeoLookup() = default;
  virtual base::Result<std::string> Country(const std::string& ip) = 0;
};

}  // namespace quarn::domain
