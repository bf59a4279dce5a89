#include "internal/agent/runtime/executor.h"

#include <cstdlib>

#include "internal/adapter/wafanalyzer/rule_engine_analyzer.h"
#include "internal/application/executor_config.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/geo/lookup.h"
#include "internal/waf/waf.h"

namespace quarn::agent::runtime {

namespace {

// Writes value into the variable when the process holds it empty or not at
// all; a value already present stays.
void handOffBotList(const char* variable, const std::string& value) {
  const char* current = std::getenv(variable);
  if ((current == nullptr || *current == '\0') && !value.empty()) ::setenv(variable, value.c_str(), 1);
}

}  // namespace

base::Result<localExecutor> buildLocalExecutor(const Config& cfg) {
  auto appCfg = config::Load();
  if (!appCfg.ok()) return base::Wrap("load app config", appCfg.error());

  // Parsing a rule map with a bot_protection section loads the default bot
  // lists once per process from the files these variables name: they must be
  // in place before the rule map is parsed.
  handOffBotList("QUARN_UA_BAD_BOT_FILE", appCfg->BotDefaults.UABadBotFile);
  handOffBotList("QUARN_JA3_BLACKLIST_FILE", appCfg->BotDefaults.JA3BlacklistFile);

  auto lr = loadRuleConfig(cfg.RulesPath);
  if (!lr.ok()) return lr.error();

  WAFConfig w = buildWAFConfig(appCfg->CRS.DefaultDir, appCfg->CRS.CRSSetup, appCfg->CRS.CRSRules);
  if (lr->RequestBodyLimit > 0) w.RequestBodyLimit = lr->RequestBodyLimit;
  if (lr->RequestBodyInMemoryLimit > 0) w.RequestBodyInMemoryLimit = lr->RequestBodyInMemoryLimit;
  if (lr->ResponseBodyLimit > 0) w.ResponseBodyLimit = lr->ResponseBodyLimit;

  auto engine = waf::NewWAF(w.SetupFile, w.RulesGlob, w.RequestBodyLimit, w.RequestBodyInMemoryLimit,
                            w.ResponseBodyLimit);
  if (!engine.ok()) return base::Wrap("init local WAF engine", engine.error());
  auto analyzer = std::make_shared<wafanalyzer::RuleEngineAnalyzer>(engine.value());

  std::shared_ptr<domain::GeoLookup> lookup;
  const std::string& dbPath = appCfg->Geo.CountryDBPath;
  if (!dbPath.empty()) {
    auto opened = geo::NewMaxMindLookup(dbPath);
    if (opened.ok()) {
      lookup = opened.value();
    } else {
      base::Log("agent geo db open failed (" + dbPath + "): " + opened.error().message());
    }
  }
  if (!lookup) lookup = std::make_shared<geo::NoopLookup>();

  localExecutor exec;
  exec.cfg = application::ConfigFromLoadResult(lr.value(), std::move(analyzer), parseSensitivity(cfg.Sensitivity),
                                               std::move(lookup));
  exec.cfg.ProjectID = cfg.ProjectID;
  // The project id is no input of the prepared semantic configuration; it is
  // prepared again anyway so that it is the last step over the finished record.
  application::PrecomputeSemanticConfig(exec.cfg);
  exec.Challenge = lr->Challenge;
  return exec;
}

base::Result<engine::LoadResult> loadRuleConfig(std::string_view rulesPath) {
  std::string_view path = base::TrimSpace(rulesPath);
  if (path.empty()) return engine::parseRuleMapJSON(engine::builtinRuleMapJSON);
  return engine::LoadRuleMapFromFile(std::string(path));
}

int64_t parseSensitivity(std::string_view s) {
  const std::string w = base::ToLower(base::TrimSpace(s));
  if (w == "1" || w == "safe") return 1;
  if (w == "3" || w == "aggressive") return 3;
  return 2;
}

WAFConfig buildWAFConfig(const std::string& crsDir, const std::string& setupFile, const std::string& rulesGlob) {
  WAFConfig w;
  w.SetupFile = resolveCRSPath(crsDir, setupFile);
  w.RulesGlob = resolveCRSPath(crsDir, rulesGlob);
  return w;
}

std::string resolveCRSPath(std::string_view dir, std::string_view path) {
  if (path.empty()) return "";
  if (path.front() == '/' || dir.empty()) return std::string(path);
  std::string joined(dir);
  joined += '/';
  joined += path;
  return base::CleanPath(joined);
}

}  // namespace quarn::agent::runtime
