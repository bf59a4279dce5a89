// The SecLang engine instance: detection-only, request-body access on, the
// agent's own body-processor directives, then the rule set's setup file and
// rule files. Built once at start and shared read-only by every request; each
// request runs its own transaction (see internal/adapter/wafanalyzer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace modsecurity {
class ModSecurity;
class RulesSet;
}  // namespace modsecurity

namespace quarn::waf {

// The agent's directives, loaded after the engine mode and before the rule set.
// `dataDir` is the engine's runtime data directory.
std::string SystemDirectives(const std::string& dataDir);

// One built engine. Immutable after NewWAF returns.
class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  modsecurity::ModSecurity* modsec() const { return modsec_.get(); }
  modsecurity::RulesSet* rules() const { return rules_.get(); }

  // What was loaded besides the built-in directives ("crs-setup", "rules (N files)").
  const std::vector<std::string>& loaded() const { return loaded_; }
  int64_t requestBodyLimit() const { return requestBodyLimit_; }
  int64_t requestBodyInMemoryLimit() const { return inMemoryLimit_; }
  int64_t responseBodyLimit() const { return responseBodyLimit_; }  // 0: the engine's default
  const std::string& dataDir() const { return dataDir_; }

 private:
  friend base::Result<std::shared_ptr<Engine>> NewWAF(const std::string&, const std::string&, int64_t, int64_t,
                                                      int64_t);
  Engine();

  std::unique_ptr<modsecurity::ModSecurity> modsec_;
  std::unique_ptr<modsecurity::RulesSet> rules_;
  std::vector<std::string> loaded_;
  int64_t requestBodyLimit_ = 0;
  int64_t inMemoryLimit_ = 0;
  int64_t responseBodyLimit_ = 0;
  std::string dataDir_;
};

// Builds the engine. Limits are bytes; a request-body limit of 0 or less is
// 1 MiB, an in-memory limit of 0 or less is the request-body limit, and a
// response-body limit of 0 or less leaves the engine's default. A missing setup
// file or a glob without matches only means fewer rules.
base::Result<std::shared_ptr<Engine>> NewWAF(const std::string& setupFile, const std::string& rulesGlob,
                                             int64_t requestBodyLimit, int64_t inMemoryLimit,
                                             int64_t responseBodyLimit);

}  // namespace quarn::waf
