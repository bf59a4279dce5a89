/*
 * Copies the verdict and the request's identifying fields into one event for the configured
 * sender, and wraps the taxonomy's normalised reason and detail in a named struct.
 */
#include "internal/application/siem_event.h"

#include "internal/engine/taxonomy/taxonomy.h"

namespace quarn::application {

SIEMForm NormalizeForSIEM(const std::string& reason, const std::string& detail) {
  auto [r, d] = engine::NormalizeSemanticForSIEM(reason, detail);
  return {std::move(r), std::move(d)};
}

void sendSIEMEvent(const AnalyzeConfig& cfg, const domain::IncomingRequest& req, const domain::AnalysisResult& r,
                   std::string matchDetail, std::string bodyField, std::string headerField) {
  if (!cfg.SIEMSender) return;
  siem::Event e;
  e.Action = r.Action;
  e.Score = r.Score;
  e.RuleIDs = r.RuleIDs;
  e.Categories = r.Categories;
  e.AnalyzeMethod = r.AnalyzeMethod;
  // A configuration without a clock falls back to the process clock; the event carries wall time
  // because it is reported, not compared.
  e.Timestamp = (cfg.Clock ? cfg.Clock : base::SystemClock())->Now().wall;
  e.Method = req.Method;
  e.URI = req.URI;
  e.Host = req.Host;
  e.RemoteAddr = req.RemoteAddr;
  e.UserAgent = req.UserAgent;
  e.RequestID = req.RequestID;
  // Taken from the argument, not from r.MatchDetail, so the caller decides what text leaves.
  e.MatchDetail = std::move(matchDetail);
  e.MatchSource = r.MatchSource;
  e.CWE = r.CWE;
  e.MITRETechniques = r.MITRETechniques;
  e.BodyInjectionFields = std::move(bodyField);
  e.HeaderInjectionFields = std::move(headerField);
  (void)cfg.SIEMSender->Send(std::move(e));
}

}  // namespace quarn::application
