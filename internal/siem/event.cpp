/*
 * Turns an event into JSON by appending members to one string, in source order, with no document
 * tree in between. The helpers work out separators from what the string already holds, so a
 * skipped member leaves no stray comma behind.
 */
#include "internal/siem/event.h"

#include <string_view>

#include "internal/base/json.h"

namespace quarn::siem {

namespace {

// A length of 1 means only the opening brace is there, so the first member gets no comma. The
// brace must therefore be written before the first call, and a value must follow each call.
void Key(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  base::AppendJSONString(out, key);
  out += ':';
}

// With always set, an empty text is written as "" instead of losing its key.
void Text(std::string& out, std::string_view key, const std::string& v, bool always) {
  if (v.empty() && !always) return;
  Key(out, key);
  base::AppendJSONString(out, v);
}

void Texts(std::string& out, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  Key(out, key);
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    base::AppendJSONString(out, v[i]);
  }
  out += ']';
}

}  // namespace

std::string EncodeEventJSON(const Event& e) {
  std::string out = "{";
  Text(out, "action", e.Action, true);
  Key(out, "score");
  out += std::to_string(e.Score);
  // Texts would quote the numbers, so this array is written by hand.
  if (!e.RuleIDs.empty()) {
    Key(out, "rule_ids");
    out += '[';
    for (size_t i = 0; i < e.RuleIDs.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(e.RuleIDs[i]);
    }
    out += ']';
  }
  Texts(out, "categories", e.Categories);
  Text(out, "analyze_method", e.AnalyzeMethod, false);
  Key(out, "timestamp");
  base::AppendJSONString(out, base::FormatRFC3339Nano(e.Timestamp));
  Text(out, "method", e.Method, false);
  Text(out, "uri", e.URI, false);
  Text(out, "host", e.Host, false);
  Text(out, "remote_addr", e.RemoteAddr, false);
  Text(out, "user_agent", e.UserAgent, false);
  Text(out, "request_id", e.RequestID, false);
  Text(out, "match_detail", e.MatchDetail, false);
  Text(out, "match_source", e.MatchSource, true);
  Text(out, "cwe", e.CWE, false);
  Texts(out, "mitre_techniques", e.MITRETechniques);
  Text(out, "body_injection_fields", e.BodyInjectionFields, true);
  Text(out, "header_injection_fields", e.HeaderInjectionFields, true);
  out += '}';
  return out;
}

}  // namespace quarn::siem
