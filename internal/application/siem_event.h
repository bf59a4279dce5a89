// How the pipeline turns a result into a SIEM event and sends it. The send
// is synchronous and its error is dropped: a failing webhook never changes a
// verdict. Nothing about the event is logged.
#pragma once

#include <string>

#include "internal/application/analyze_config.h"
#include "internal/domain/types.h"

namespace quarn::application {

struct SIEMForm {
  std::string reason;
  std::string detail;
};
SIEMForm NormalizeForSIEM(const std::string& reason, const std::string& detail);

// Sends the event of `r` when the configuration has a sender. `matchDetail`
// and the two log fields are passed as the reporting step wants them.
void sendSIEMEvent(const AnalyzeConfig& cfg, const domain::IncomingRequest& req, const domain::AnalysisResult& r,
                   std::string matchDetail, std::string bodyField, std::string headerField);

}  // namespace quarn::application
