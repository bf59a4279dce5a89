// The SIEM event: one reported block or logged finding, and its JSON form.
//
// The JSON object has a fixed key order; empty optional texts and empty
// arrays leave their key out, while "action", "score", "timestamp",
// "match_source" and the two injection-field keys are always written.
// Texts escape "<", ">", "&", U+2028 and U+2029 and write invalid UTF-8
// bytes as U+FFFD; the timestamp is RFC 3339 in UTC with up to nine
// fractional digits. The event carries body previews and cookie values in
// its injection fields: never log an event or parts of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/domain/types.h"

namespace quarn::siem {

struct Event {
  std::string Action;
  int64_t Score = 0;
  std::vector<int64_t> RuleIDs;
  std::vector<std::string> Categories;
  std::string AnalyzeMethod;
  domain::Instant Timestamp{};
  std::string Method;
  std::string URI;
  std::string Host;
  std::string RemoteAddr;
  std::string UserAgent;
  std::string RequestID;
  std::string MatchDetail;
  std::string MatchSource;
  std::string CWE;
  std::vector<std::string> MITRETechniques;
  std::string BodyInjectionFields;
  std::string HeaderInjectionFields;
};

// The event as one JSON object, without white space or a trailing newline.
std::string EncodeEventJSON(const Event& e);

}  // namespace quarn::siem
