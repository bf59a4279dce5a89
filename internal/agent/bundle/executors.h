// What bundle intake does to analysis executors. Executors are never changed
// in place: each change makes a new one for the caller to publish, so a
// request keeps the executor it loaded at its start.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/agent/bundle/bundle.h"
#include "internal/agent/runtime/executor.h"
#include "internal/base/result.h"

namespace quarn::agent::bundle {

using runtime::localExecutor;

// A copy of ex with the project id; the stores and every section shared.
std::shared_ptr<const localExecutor> withProjectID(const localExecutor& ex, const std::string& projectID);

// The global executor after a bundle's rule map: its rule map, both
// thresholds and challenge configuration (none when the document has none),
// the two semantic switches only when the document has a semantic section,
// the prepared scan settings computed again; the same stores. A document
// that does not parse is returned as the error.
base::Result<std::shared_ptr<const localExecutor>> applyGlobalRuleMap(const localExecutor& current,
                                                                      std::string_view rulesJSON);

// An application's own executor from its rule-map text, starting from the
// global one: its rule engine, GeoIP lookup, SSRF settings, XSS switch and
// project id are kept; the document's policy sections are taken; stores
// are new; errors read "load per-app rules_json: %w". The SSRF section of a
// bundle's document is never loaded: its list file would be a path a
// bundle chooses.
base::Result<std::shared_ptr<const localExecutor>> buildPerAppExecutor(const localExecutor& global,
                                                                       std::string_view rulesJSON,
                                                                       int64_t sensitivity);

// Lifts the blocks the entries name on the in-memory stores of each
// executor, in order (the global one first), and logs
// "[waf-agent] processed %d unblock entries".
void processUnblockEntries(const std::vector<UnblockEntry>& entries,
                           const std::vector<std::shared_ptr<const localExecutor>>& executors);

}  // namespace quarn::agent::bundle
