/*
 * Decides whether an HTTP request is allowed, logged or blocked. Policy checks run first and may
 * refuse it at once, gathering the path exception, bot score and block key as they go. The
 * semantic stage then scans the request text and either decides or leaves its finding for the rule
 * stage, which weighs rule hits, bot score and finding together. Analyze runs everything in one
 * call, while AnalyzeFirstStage and AnalyzeRuleStage split the work in two. Bot, semantic and rule
 * blocks are also counted per key and can open a temporary block window that later requests meet
 * in the policy checks.
 */
#include "internal/application/analyze.h"
#include "internal/application/analyze_internal.h"

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "internal/application/input_parts.h"
#include "internal/application/siem_event.h"
#include "internal/base/text.h"
#include "internal/domain/log_fields.h"
#include "internal/engine/rulemap/decision.h"
#include "internal/engine/taxonomy/taxonomy.h"
#include "internal/geo/ip.h"

namespace quarn::application {

using domain::AnalysisResult;
using domain::IncomingRequest;

namespace {

// These defaults stand in when the configured threshold is zero or negative.
constexpr int64_t kDefaultBlockThreshold = 150;
constexpr int64_t kDefaultLogThreshold = 80;

// What the policy checks hand to the semantic and rule stages.
using Gathered = RuleStage::Gathered;
using Finding = RuleStage::Finding;

struct Family {
  const char* category;
  const char* message;
};

// Maps a semantic reason to the category and message shown for it. An unknown reason still gets an
// entry, with category SQLi and a neutral message, so callers need no check for a missing one.
Family familyFor(std::string_view reason) {
  if (reason == "SEMANTIC_SQL") return {"SQLi", "Request blocked: potential SQL injection detected."};
  if (reason == "SEMANTIC_XSS") return {"XSS", "Request blocked: potential XSS detected."};
  if (reason == "SEMANTIC_CMD") return {"RCE", "Request blocked: potential command injection detected."};
  if (reason == "SEMANTIC_LFI")
    return {"LFI", "Request blocked: potential path traversal / local file inclusion detected."};
  if (reason == "SEMANTIC_PHP") return {"PHP", "Request blocked: potential PHP injection detected."};
  if (reason == "SEMANTIC_PYTHON") return {"Python", "Request blocked: potential Python injection detected."};
  if (reason == "SEMANTIC_JAVA") return {"Java", "Request blocked: potential Java/EL injection detected."};
  if (reason == "SEMANTIC_SSRF")
    return {"SSRF", "Request blocked: potential server-side request forgery (SSRF) detected."};
  return {"SQLi", "Request blocked: suspicious input detected."};
}

// Builds a refusal with one category. Score, match source and block window keep their defaults
// unless the caller sets them afterwards.
AnalysisResult policyBlock(std::string category, std::string method, std::string message) {
  AnalysisResult r;
  r.Action = "block";
  r.Categories = {std::move(category)};
  r.AnalyzeMethod = std::move(method);
  r.Message = std::move(message);
  return r;
}

AnalysisResult allow(std::string method, std::string message) {
  AnalysisResult r;
  r.Action = "allow";
  r.AnalyzeMethod = std::move(method);
  r.Message = std::move(message);
  return r;
}

base::ClockReading now(const AnalyzeConfig& cfg) { return (cfg.Clock ? cfg.Clock : base::SystemClock())->Now(); }

// True only when policy and store are both present, so code behind this check may dereference
// either.
bool blockPolicyOn(const AnalyzeConfig& cfg) { return cfg.BlockPolicy && cfg.BlockPolicy->Enabled && cfg.BlockStore; }

// Records a block for the key and, at the policy's count, starts a temporary
// block. An empty key never escalates: it would make unrelated clients share
// one counter and one block window.
std::optional<domain::Instant> escalate(const AnalyzeConfig& cfg, const std::string& key) {
  if (!blockPolicyOn(cfg) || key.empty()) return std::nullopt;
  // The block is recorded before the count is read, so the present one takes part. With
  // BlockAfterNBlocks at 3, counts of 1 and 2 return nothing and a count of 3 sets the window.
  cfg.BlockStore->RecordBlock(key);
  if (cfg.BlockStore->GetBlockCount(key) < cfg.BlockPolicy->BlockAfterNBlocks) return std::nullopt;
  domain::Instant until = base::SaturatingAdd(now(cfg).wall, base::SaturatingSeconds(cfg.BlockPolicy->BlockDurationSec));
  cfg.BlockStore->SetBlockUntil(key, until);
  return until;
}

// ---- policy checks ----

std::optional<AnalysisResult> policyChecks(const IncomingRequest& req, const AnalyzeConfig& cfg, Gathered& g) {
  // The checks run in a fixed order and the first refusal wins; no value means the request goes
  // on. What later stages need is written to g on the way, so they must not run before this
  // function.
  int64_t size = domain::EffectiveBodySize(req);
  if (cfg.RequestBodyLimit > 0 && size > cfg.RequestBodyLimit)
    return policyBlock("BodyLimit", "body_limit", "Request body exceeds configured limit");

  // The semantic engines are off if either the global setting or the matching path exception says
  // so. The rule engine can be turned off here only by a path exception.
  g.semanticOff = cfg.DisableSemanticEngines;
  if (cfg.PathExceptions && !cfg.PathExceptions->empty()) {
    g.pathException = engine::MatchPathException(req.URI, *cfg.PathExceptions);
    if (g.pathException) {
      g.semanticOff = g.semanticOff || g.pathException->DisableSemantic;
      g.ruleOff = g.pathException->DisableRuleBased;
    }
  }
  // This runs after the general limit, so a path limit can tighten a general limit that is set but
  // not loosen it. With a general limit of 1000, a path limit of 5000 has no effect, while one of
  // 200 refuses a body of 300.
  if (g.pathException && g.pathException->BodySizeLimit > 0 && size > g.pathException->BodySizeLimit)
    return policyBlock("BodyLimit", "body_limit", "Request body exceeds path-specific size limit");

  if (cfg.L7Flood && cfg.L7Flood->Enabled && cfg.RateLimitStore && !cfg.L7Flood->KeyFields.empty()) {
    std::string key = blockPolicyKey(req, cfg.L7Flood->KeyFields);
    // The project id scopes the rate counters, and requests without a project share the scope
    // "default".
    std::string scope = cfg.ProjectID.empty() ? std::string("default") : cfg.ProjectID;
    if (!cfg.RateLimitStore->Allow(scope, key, cfg.L7Flood->MaxRequests, cfg.L7Flood->WindowSec))
      return policyBlock("L7Flood", "policy", "L7 HTTP flood: request rate exceeded");
  }

  if (blockPolicyOn(cfg) && !cfg.BlockPolicy->KeyFields.empty()) {
    // The key is kept in g because the escalations in this function and in both later stages count
    // blocks under it. Without key fields it stays empty, and escalate then does nothing.
    g.blockKey = blockPolicyKey(req, cfg.BlockPolicy->KeyFields);
    auto st = cfg.BlockStore->GetBlockUntil(g.blockKey);
    // The end of the window is exclusive: a request arriving exactly at st.until passes. A refusal
    // here reports the existing end time and does not record a further block, so repeated requests
    // do not extend the window.
    if (st.blocked && now(cfg).wall < st.until) {
      AnalysisResult r = policyBlock("Policy", "policy", "blocked by policy (temporary block window)");
      r.BlockUntil = st.until;
      return r;
    }
  }

  if (cfg.Geo) {
    GeoVerdict v = applyGeoblocking(req, cfg);
    if (v.blocked) return policyBlock("Geo", "geo", v.message);
  }

  if (cfg.BotProtection && cfg.BotProtection->Enabled && cfg.BotProtection->Mode != "off") {
    // The verdict is stored even when it does not block, because the rule stage uses it in the
    // "score" and "log" modes.
    g.bot = engine::BotDetect(req, cfg.BotProtection.get());
    if (g.bot.Score > 0 && cfg.BotProtection->Mode == "block") {
      AnalysisResult r = policyBlock("Bot", "bot", "bot detected: " + g.bot.Reason);
      r.Score = g.bot.Score;
      r.MatchDetail = g.bot.Detail;
      r.MatchSource = "header:User-Agent";
      // Of the policy checks, only this one counts its block towards escalation and sends a SIEM
      // event; the others just return their result.
      if (auto until = escalate(cfg, g.blockKey)) r.BlockUntil = *until;
      sendSIEMEvent(cfg, req, r, g.bot.Detail, /*bodyField=*/"", /*headerField=*/"");
      return r;
    }
  }

  if (g.pathException && g.pathException->IPRules && !g.pathException->IPRules->IPs.empty()) {
    const auto& rules = *g.pathException->IPRules;
    // A path's IP list works in one of two modes: "allowlist" refuses addresses that are not
    // listed, "blocklist" those that are. With another mode value, neither line refuses.
    bool listed = geo::IPInList(clientIPForGeo(req), rules.IPs);
    if (rules.Mode == "allowlist" && !listed) return policyBlock("PathIPRule", "policy", "IP not in path allowlist");
    if (rules.Mode == "blocklist" && listed) return policyBlock("PathIPRule", "policy", "IP blocked by path rule");
  }

  if (g.pathException && g.pathException->LoginProtection && g.pathException->LoginProtection->Enabled &&
      cfg.RateLimitStore && engine::MethodAllowed(g.pathException->LoginProtection->Methods, req.Method)) {
    const auto& lp = *g.pathException->LoginProtection;
    const std::string scope = "login:" + cfg.ProjectID + ":" + req.URI;
    std::string identifier;
    bool proceed = true;
    if (!lp.IdentifierField.empty()) {
      identifier = extractBodyField(req, lp.IdentifierField, "any");
      // When an identifier field is configured but the request does not carry it, none of the
      // login counters is touched, including those for address and user agent.
      proceed = !identifier.empty();
    }
    if (proceed) {
      bool refused = false;
      // Counts one attempt under a scope made of the login scope, a NUL byte and a tag, so an
      // identifier and an address with the same text have separate counters. A refusal is only
      // remembered, so that the remaining counters still register this attempt.
      auto count = [&](const char* tag, const std::string& key) {
        std::string s = scope;
        s.push_back('\0');
        s += tag;
        if (!cfg.RateLimitStore->AllowLogin(s, key, lp.MaxAttempts, lp.WindowSec, lp.LockoutSec)) refused = true;
      };
      if (!identifier.empty()) count("f", identifier);
      // The address is counted when asked for, and also as the fallback when neither an identifier
      // field nor the user agent is configured, so that login protection has at least one counter.
      if (lp.ByIP || (!lp.ByUserAgent && lp.IdentifierField.empty())) count("ip", clientIPForGeo(req));
      if (lp.ByUserAgent) {
        std::string ua = req.UserAgent.empty() ? getHeaderValue(req.Headers, "User-Agent") : req.UserAgent;
        if (!ua.empty()) count("ua", ua);
      }
      if (refused) return policyBlock("LoginProtection", "policy", "Login attempt limit exceeded");
    }
  }
  return std::nullopt;
}

// ---- semantic and rule stages ----

void applyOverride(engine::SemanticConfig& sc, const engine::PathSemanticOverride& o) {
  // Each override that is present replaces that detector's whole policy; a null one leaves the
  // policy already in sc.
  if (o.SQL) sc.SQLSemanticPolicy = engine::ToSQLPolicy(o.SQL.get());
  if (o.XSS) sc.XSSSemanticPolicy = engine::ToXSSPolicy(o.XSS.get());
  if (o.CMD) sc.CMDSemanticPolicy = engine::ToCMDPolicy(o.CMD.get());
  if (o.PHP) sc.PHPSemanticPolicy = engine::ToPHPPolicy(o.PHP.get());
  if (o.Python) sc.PythonSemanticPolicy = engine::ToPythonPolicy(o.Python.get());
  if (o.LFI) sc.LFISemanticPolicy = engine::ToLFIPolicy(o.LFI.get());
  if (o.SSRF) sc.SSRFSemanticPolicy = engine::ToSSRFPolicy(o.SSRF.get());
  if (o.Java) sc.JavaSemanticPolicy = engine::ToJavaPolicy(o.Java.get());
}

// `headerSc`: the settings of header parts, or null to derive them from `sc`.
Finding scanRequest(const IncomingRequest& req, const engine::SemanticConfig& sc,
                    const engine::SemanticConfig* headerSc, engine::scanMode mode) {
  // Scans the whole input and its parts separately and merges the results into one finding, the
  // one with the highest score.
  Finding f;
  // The line feed that joins the decoded URI and the decoded body in the
  // whole input: the command step does not read it as a line break of the
  // request.
  scanInputs in = requestScanInputs(req);
  const std::string& whole = in.whole;
  const size_t joinAt = in.joinAt == std::string::npos ? engine::kNoJoin : in.joinAt;
  std::vector<scanPart>& parts = in.parts;
  // Drops parts shorter than 8 bytes and parts equal to the whole input, which would be scanned
  // twice. This has to happen before the slots are sized, because slot i + 1 refers to part i of
  // the filtered list.
  std::erase_if(parts, [&](const scanPart& p) { return p.Value.size() < 8 || p.Value == whole; });

  // Header parts run without the request-forgery detector.
  std::optional<engine::SemanticConfig> ownHeaderConfig;
  if (headerSc == nullptr) {
    bool anyHeader = false;
    // The header settings are derived only if a header part survived the filter. This is what
    // makes the dereference of headerSc in scanOne valid: a header part implies a non-null
    // pointer.
    for (const scanPart& p : parts) anyHeader = anyHeader || base::HasPrefix(p.Source, "header:");
    if (anyHeader) headerSc = &ownHeaderConfig.emplace(headerSemanticConfig(sc));
  }
  // Slot 0 is the whole input, slot i + 1 part i.
  // Most requests have a few parts: their slots live on the stack.
  std::array<engine::semanticResult, 12> fixedSlots;
  std::vector<engine::semanticResult> moreSlots;
  // The 12 fixed slots hold the whole input and up to 11 parts; with 12 parts or more, all results
  // move to the vector. The span hides which of the two is in use.
  if (parts.size() + 1 > fixedSlots.size()) moreSlots.resize(parts.size() + 1);
  const std::span<engine::semanticResult> results =
      moreSlots.empty() ? std::span(fixedSlots).first(parts.size() + 1) : std::span(moreSlots);
  auto scanOne = [&](size_t slot) {
    if (slot == 0) {
      // Only the whole input contains the joining line feed, so only this call passes its
      // position.
      results[0] = engine::semanticScanIn(whole, sc, mode, joinAt);
      return;
    }
    const scanPart& p = parts[slot - 1];
    results[slot] = engine::semanticScanIn(p.Value, base::HasPrefix(p.Source, "header:") ? *headerSc : sc, mode);
  };
  // Scans run side by side only with the task mode forced: as for the steps
  // of one scan, tasks cost more CPU than they save in wall time, even for a
  // large body (the whole input and the body part), so the texts run one
  // after the other on the calling thread.
  const bool concurrent = mode == engine::scanMode::taskSteps && parts.size() >= 2;
  if (!concurrent) {
    for (size_t i = 0; i < results.size(); ++i) scanOne(i);
  } else {
    // Isolated like the scan's own steps: a thread waiting here runs only
    // this request's scans.
    const size_t first = mode == engine::scanMode::taskSteps ? 1 : 0;
    // The whole input is scanned first, alone. With three parts, slots 2 and 3 then become tasks
    // while slot 1 runs on the calling thread. Each scan writes only its own slot, so no lock is
    // needed, and wait must return before the results are read.
    if (first == 1) scanOne(0);
    tbb::this_task_arena::isolate([&] {
      tbb::task_group tg;
      // The index is captured by value because the loop changes it while tasks may still be
      // waiting to run.
      for (size_t i = first + 1; i < results.size(); ++i) tg.run([&, i] { scanOne(i); });
      scanOne(first);
      tg.wait();
    });
  }

  engine::semanticResult& w = results[0];
  f.score = w.score;
  f.reason = std::move(w.reason);
  f.detail = std::move(w.detail);
  // The whole input has no source of its own, so its place is guessed from the URI, and the flag
  // marks it as replaceable.
  if (!f.reason.empty()) f.source = matchSourceFromURI(req.URI);
  bool sourceFromWhole = !f.source.empty();
  for (size_t i = 0; i < parts.size(); ++i) {
    engine::semanticResult& r = results[i + 1];
    // A part takes over only with a strictly higher score. If the whole input and two parts all
    // score 100 with a reason, reason and detail stay those of the whole input, and the source
    // becomes that of the first part; the second no longer changes it.
    if (r.score > f.score) {
      f.score = r.score;
      f.reason = std::move(r.reason);
      f.detail = std::move(r.detail);
      f.source = parts[i].Source;
      sourceFromWhole = false;
    } else if (r.score == f.score && !r.reason.empty() && (f.source.empty() || sourceFromWhole)) {
      // On a tie the part that holds the finding names its place: the whole
      // input's source is only a guess from the URI.
      f.source = parts[i].Source;
      sourceFromWhole = false;
    }
  }
  if (f.source.empty() && !f.reason.empty()) f.source = matchSourceFromURI(req.URI);
  return f;
}

std::string joinCategories(const std::vector<std::string>& cats) {
  std::string s;
  for (const std::string& c : cats) s += (s.empty() ? "" : ", ") + c;
  return s;
}

// The semantic stage and the verdicts decided without the rule engine; else
// what the rule stage needs, in `stage` (whose gathered state is filled).
std::optional<AnalysisResult> semanticStage(const IncomingRequest& req, const AnalyzeConfig& cfg, RuleStage& stage,
                                            engine::scanMode mode) {
  // Reads what policyChecks gathered in the same stage object, so that function must have run
  // first.
  const Gathered& g = stage.gathered;
  if (g.semanticOff && g.ruleOff) return allow("policy", "path exception: WAF engines disabled for this path");

  const bool semanticOn = !g.semanticOff;
  Finding f;
  int64_t semanticThreshold = kDefaultBlockThreshold;
  if (semanticOn) {
    // The precomputed settings are read in place; a path override or their
    // absence makes a copy for this request.
    const engine::SemanticConfig* sc = cfg.cachedSemanticConfig.get();
    const engine::SemanticConfig* headerSc = cfg.cachedHeaderSemanticConfig.get();
    std::optional<engine::SemanticConfig> own;
    const bool override = g.pathException && g.pathException->SemanticOverride;
    // A path override is applied to a copy, as the cached settings are shared between requests and
    // must stay as they are.
    if (sc == nullptr || override) {
      own = sc != nullptr ? *sc : buildSemanticConfig(cfg);
      if (override) applyOverride(*own, *g.pathException->SemanticOverride);
      sc = &*own;
      // The cached header settings do not contain the override. Null makes scanRequest derive them
      // anew from the copy, so that header parts follow the override too.
      headerSc = nullptr;
    }
    if (sc->BlockThreshold > 0) semanticThreshold = sc->BlockThreshold;
    f = scanRequest(req, *sc, headerSc, mode);
  }

  // With the semantic engines off, the finding is still in its default state here. Otherwise a
  // score equal to the threshold already blocks.
  if (f.score >= semanticThreshold) {
    // Taxonomy and result both use the normalised detail, so the reported detail and the CWE and
    // MITRE entries belong together.
    SIEMForm form = NormalizeForSIEM(f.reason, f.detail);
    engine::Taxonomy tax = engine::GetTaxonomyForSemantic(f.reason, form.detail);
    Family fam = familyFor(f.reason);
    AnalysisResult r;
    r.Action = "block";
    r.Score = f.score;
    r.Categories = {fam.category};
    r.Message = fam.message;
    r.AnalyzeMethod = "semantic";
    r.MatchDetail = form.detail;
    r.MatchSource = f.source;
    r.CWE = tax.CWE;
    r.MITRETechniques = tax.MITRETechniques;
    if (auto until = escalate(cfg, g.blockKey)) {
      r.BlockUntil = *until;
      r.Message = "Request blocked; temporary block applied (exceeded threshold).";
    }
    sendSIEMEvent(cfg, req, r, r.MatchDetail, domain::BodyInjectionFieldsForLog(req.Body, req.Method),
                  domain::HeaderInjectionFieldsForLog(req.Headers));
    return r;
  }

  // This comes after the semantic verdict, so turning off the rule engine for a path does not lift
  // a semantic block. A finding below the threshold is dropped here.
  if (g.ruleOff) return allow("policy", "path exception: rule-based engine disabled for this path");
  // Both conditions are needed: a score of 0 with a reason comes from a disabled category, and the
  // rule stage still has to log it.
  if (semanticOn && cfg.SkipRuleEngineWhenSemanticClean && f.score == 0 && f.reason.empty())
    return allow("semantic", "Request allowed; semantic scan clean, rule engine skipped.");
  stage.finding = std::move(f);
  return std::nullopt;
}

AnalysisResult ruleStage(const base::Context& ctx, const IncomingRequest& req, const AnalyzeConfig& cfg,
                         const RuleStage& stage) {
  const Gathered& g = stage.gathered;
  const Finding& f = stage.finding;
  const bool semanticOn = !g.semanticOff;
  // A missing rule engine is turned into an error result, so it takes the same path as a failed
  // analysis: the request is allowed, with the error in the message.
  auto ids = cfg.WAF ? cfg.WAF->Analyze(ctx, req) : base::Result<std::vector<int64_t>>(base::Error("no rule engine"));
  if (!ids.ok()) return allow("rule_based", "waf error: " + ids.error().message());

  int64_t T = cfg.BlockThreshold > 0 ? cfg.BlockThreshold : kDefaultBlockThreshold;
  int64_t L = cfg.LogThreshold > 0 ? cfg.LogThreshold : kDefaultLogThreshold;
  static const engine::RuleMap kEmptyRuleMap;
  const engine::RuleMap& baseMap = cfg.RuleMap ? *cfg.RuleMap : kEmptyRuleMap;
  const engine::RuleMap* decisionMap = &baseMap;
  // Declared out here because decisionMap may point to it until the decision is made. The rule map
  // is copied only when the path overrides categories, which leaves the shared map untouched.
  engine::RuleMap overridden;
  if (g.pathException && g.pathException->RuleOverride) {
    const auto& ro = *g.pathException->RuleOverride;
    if (ro.BlockThreshold) T = *ro.BlockThreshold;
    if (ro.LogThreshold) L = *ro.LogThreshold;
    if (!ro.Categories.empty()) {
      overridden = baseMap;
      for (auto& [file, meta] : overridden) {
        // The override is keyed by category, so one entry changes every rule file of that
        // category; files in other categories keep their scores.
        auto it = ro.Categories.find(meta.Category);
        if (it == ro.Categories.end()) continue;
        meta.BaseScore = it->second.BaseScore;
        meta.Sensitivity = it->second.Sensitivity;
        meta.Confidence = it->second.Confidence;
      }
      decisionMap = &overridden;
    }
  }
  engine::RuleDecision D = engine::DecisionEngine(ids.value(), *decisionMap, cfg.Sensitivity, T, L);
  int64_t P = D.Score;

  const engine::BotProtectionConfig* bp = cfg.BotProtection.get();
  const bool botEnabled = bp && bp->Enabled;
  bool botBoosted = false;
  if (botEnabled && bp->Mode == "score" && g.bot.Score > 0) {
    // The sum is capped at INT64_MAX instead of overflowing; the subtraction is in range because
    // the bot score is positive. With T at 150, a rule score of 140 and a bot score of 20 give 160
    // and a block.
    P = D.Score > INT64_MAX - g.bot.Score ? INT64_MAX : D.Score + g.bot.Score;
    if (P >= T) {
      D.Action = 2;
      D.Score = P;
      D.SuppressedRuleIDs.clear();
      D.SuppressedCategories.clear();
      botBoosted = true;
    }
  }

  bool hybrid = false;
  // A semantic finding below its own threshold can still tip the balance, but only if the rules
  // matched something, even if those matches were suppressed. The finding alone does not reach
  // this branch.
  if (semanticOn && !botBoosted && !f.reason.empty() && f.score > 0 && P < T &&
      (D.Score > 0 || !D.RuleIDs.empty() || !D.SuppressedRuleIDs.empty())) {
    // Adds a third of the threshold to the higher of the two scores. With T at 150, a finding of
    // 100 and a rule score of 40 give 50 + 100 = 150, which blocks; a finding of 99 gives 149,
    // which does not.
    int64_t H = T / 3 + std::max(f.score, D.Score);
    P = std::max(P, H);
    if (P >= T) {
      D.Action = 2;
      D.Score = P;
      // If only suppressed rules matched, their ids are reported as the rules behind the block.
      if (D.RuleIDs.empty()) D.RuleIDs = D.SuppressedRuleIDs;
      hybrid = true;
    }
  }

  AnalysisResult r;
  // Categories are looked up in the base map, not the overridden one; the override changes scores,
  // not categories.
  r.Categories = engine::categoriesFromRuleIDs(D.RuleIDs, baseMap);
  if (botEnabled && g.bot.Score > 0 && (bp->Mode == "score" || bp->Mode == "log")) r.Categories.push_back("Bot");
  if (hybrid && r.Categories.empty()) r.Categories = D.SuppressedCategories;
  // Decision codes: 1 logs, 2 blocks, and the rest allow.
  r.Action = D.Action == 1 ? "log" : D.Action == 2 ? "block" : "allow";
  // This is the combined score, which can exceed the rule score without changing the action. In
  // "score" mode, a rule score of 40 and a bot score of 30 report 70 while the action still
  // follows the 40.
  r.Score = P;
  r.RuleIDs = D.RuleIDs;
  r.AnalyzeMethod = hybrid ? "hybrid" : botBoosted ? "bot" : "rule_based";
  // Computed once and used twice, for guessing the match source and for the SIEM event below.
  const std::string bodyField = domain::BodyInjectionFieldsForLog(req.Body, req.Method);
  const std::string headerField = domain::HeaderInjectionFieldsForLog(req.Headers);
  r.MatchSource = guessMatchSource(&req, bodyField, headerField);
  if (bp && (botBoosted || (bp->Mode == "log" && g.bot.Score > 0))) r.MatchDetail = "bot:" + g.bot.Detail;
  if (hybrid) {
    SIEMForm form = NormalizeForSIEM(f.reason, f.detail);
    r.MatchDetail = "hybrid:" + (form.detail.empty() ? f.reason : form.detail);
    engine::Taxonomy tax = engine::GetTaxonomyForSemantic(f.reason, form.detail);
    r.CWE = tax.CWE;
    r.MITRETechniques = tax.MITRETechniques;
  }
  if (D.Action == 0) r.Message = "Request allowed.";
  if (D.Action == 1) r.Message = "Request allowed; logged for review.";

  // A finding with a reason but a score of 0 belongs to a disabled category. When the rules allow
  // the request, a semantic log entry replaces the whole rule result, so its score, rule ids and
  // categories are not carried over.
  if (D.Action == 0 && f.score == 0 && !f.reason.empty()) {
    SIEMForm form = NormalizeForSIEM(f.reason, f.detail);
    engine::Taxonomy tax = engine::GetTaxonomyForSemantic(f.reason, form.detail);
    AnalysisResult c;
    c.Action = "log";
    c.AnalyzeMethod = "semantic";
    c.Categories = {familyFor(f.reason).category};
    c.Message = "Request allowed; logged (category disabled).";
    c.MatchDetail = form.detail;
    c.MatchSource = f.source;
    c.CWE = tax.CWE;
    c.MITRETechniques = tax.MITRETechniques;
    r = std::move(c);
  }

  if (D.Action == 2) {
    // Escalation sets its own message, so the general messages below are used only when no
    // temporary window was started.
    if (auto until = escalate(cfg, g.blockKey)) {
      r.BlockUntil = *until;
      r.Message = "blocked; temporary block applied (exceeded threshold)";
    }
    if (r.Message.empty())
      r.Message = r.Categories.empty() ? std::string("Request blocked by rules.")
                                       : "Request blocked: " + joinCategories(r.Categories) + ".";
  }

  // Tests r.Action and not D.Action, because the disabled-category case above turns an allowed
  // request into a logged one.
  if (r.Action == "block" || r.Action == "log") {
    sendSIEMEvent(cfg, req, r, r.MatchDetail.empty() ? joinCategories(r.Categories) : r.MatchDetail, bodyField,
                  headerField);
  }
  return r;
}

}  // namespace

// Joins the chosen request fields with NUL bytes, so that neighbouring values cannot run together:
// "a" and "bc" give a different key from "ab" and "c". An empty field list means the remote
// address. Blank names are skipped, while an unknown name or a missing header keeps its place as
// an empty value.
std::string blockPolicyKey(const IncomingRequest& req, const std::vector<std::string>& fields) {
  if (fields.empty()) return req.RemoteAddr;
  std::string key;
  bool first = true;
  for (const std::string& raw : fields) {
    std::string_view name = base::TrimSpace(raw);
    if (name.empty()) continue;
    std::string_view value;
    // Declared next to value because value may be a view into it; a string local to the header
    // branch would be gone before the append.
    std::string header;
    if (name == "remote_addr") {
      value = req.RemoteAddr;
    } else if (name == "host") {
      value = req.Host;
    } else if (name == "user_agent") {
      value = req.UserAgent;
    } else if (name == "request_id") {
      // The prefix is matched without regard to case and spaces after it are trimmed, so "Header:
      // X-Id" reads X-Id.
      value = req.RequestID;
    } else if (name.size() >= 7 && base::EqualFold(name.substr(0, 7), "header:")) {
      header = getHeaderValue(req.Headers, base::TrimSpace(name.substr(7)));
      value = header;
    }
    if (!first) key.push_back('\0');
    key += value;
    first = false;
  }
  return key;
}

std::string clientIPForGeo(const IncomingRequest& req) { return geo::ParseClientIP(req.RemoteAddr); }

GeoVerdict applyGeoblocking(const IncomingRequest& req, const AnalyzeConfig& cfg) {
  // The caller must have checked that cfg.Geo is set, as policyChecks does.
  const engine::GeoConfig& geoCfg = *cfg.Geo;
  std::string ip = clientIPForGeo(req);
  if (ip.empty()) return {};
  if (auto addr = geo::ParseIP(ip)) {
    // The IP lists are asked before the country, and the allow list before the block list. An
    // address on both lists passes, and an allowed address is not held back by its country.
    if (!geoCfg.AllowIPs.empty() && geoCfg.IPAllowed(*addr)) return {};
    if (!geoCfg.BlockIPs.empty() && geoCfg.IPBlocked(*addr))
      return {true, "Request blocked: geoblocking (IP or range not allowed)."};
  }
  if (!cfg.GeoLookup) return {};
  auto country = cfg.GeoLookup->Country(ip);
  // Without a country there is nothing to compare, so a failed lookup or a blank code leaves the
  // request unblocked, even when only listed countries are allowed.
  if (!country.ok()) return {};
  std::string code = base::ToUpper(base::TrimSpace(country.value()));
  if (code.empty()) return {};
  // A country allow list decides alone: once it has entries, the country block list is not
  // consulted.
  if (!geoCfg.AllowCountries.empty()) {
    if (!geoCfg.CountryAllowListed(code)) return {true, "Request blocked: geoblocking (country not allowed)."};
    return {};
  }
  if (!geoCfg.BlockCountries.empty() && geoCfg.CountryBlocked(code))
    return {true, "Request blocked: geoblocking (country not allowed)."};
  return {};
}

AnalysisResult Analyze(const base::Context& ctx, const IncomingRequest& req, const AnalyzeConfig& cfg) {
  return analyzeWithScanMode(ctx, req, cfg, engine::scanMode::automatic);
}

namespace {

// Runs the stages that work without the rule engine. The variant holds a final result if one of
// them decided, and otherwise the filled stage for ruleStage.
std::variant<AnalysisResult, RuleStage> firstStage(const IncomingRequest& req, const AnalyzeConfig& cfg,
                                                   engine::scanMode mode) {
  RuleStage stage;
  // The order is fixed: semanticStage reads the switches, path exception and block key that this
  // call writes.
  if (auto refused = policyChecks(req, cfg, stage.gathered)) return std::move(*refused);
  if (auto decided = semanticStage(req, cfg, stage, mode)) return std::move(*decided);
  return stage;
}

}  // namespace

std::variant<AnalysisResult, RuleStage> AnalyzeFirstStage(const IncomingRequest& req, const AnalyzeConfig& cfg) {
  return firstStage(req, cfg, engine::scanMode::automatic);
}

// The stage must come from AnalyzeFirstStage for the same request and configuration, since its
// block key, bot score and finding describe that request.
AnalysisResult AnalyzeRuleStage(const base::Context& ctx, const IncomingRequest& req, const AnalyzeConfig& cfg,
                                const RuleStage& stage) {
  return ruleStage(ctx, req, cfg, stage);
}

AnalysisResult analyzeWithScanMode(const base::Context& ctx, const IncomingRequest& req, const AnalyzeConfig& cfg,
                                   engine::scanMode mode) {
  auto first = firstStage(req, cfg, mode);
  // A decision from the first half ends the analysis here, and the rule engine is not called.
  if (auto* decided = std::get_if<AnalysisResult>(&first)) return std::move(*decided);
  return ruleStage(ctx, req, cfg, std::get<RuleStage>(first));
}

}  // namespace quarn::application
