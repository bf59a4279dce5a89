/*
 * Turns one request text into a scored verdict and maps the resulting signal names to coarser ones
 * for reporting. The text is normalised first, and the traces left by that step become evidence
 * next to whatever the markup analysis finds in the normalised form. Both kinds of evidence reach
 * the scorer through a callback that borrows locals of the caller, so it may run only while that
 * caller is active.
 */
#include "internal/engine/xss/xss.h"

#include "internal/base/text.h"
#include "internal/engine/xss/xss_internal.h"

namespace quarn::engine {

XSSSemanticResult AnalyzeXSSSemantic(std::string_view input, std::string_view method, std::string_view route,
                                     std::string_view location, const XSSSemanticPolicy* policy) {
  XSSNormalized norm = normalizeXSSForSemantic(input);
  // Nothing is left to classify, so no collector runs; the early result still carries the input as
  // received.
  if (norm.text.empty()) return EarlyResult(std::string(input));

  XSSSemanticResult result;
  result.Raw = std::string(input);
  // Only the text is moved out. The pass count and flags in norm stay readable for the collector,
  // which must take the text from result.Normalized instead.
  result.Normalized = std::move(norm.text);
  // The collector refers to one record, so that the std::function holds it
  // in place instead of allocating.
  const struct {
    const XSSNormalized& norm;
    std::string_view input;
    const std::string& normalized;
  } in{norm, input, result.Normalized};
  ScoreDetector(kXSSFamily, result, method, route, location, policy,
                [&in](const std::string& loc, std::vector<SemanticEvidence>& out) {
                  const XSSNormalized& n = in.norm;
                  // One pass that changed the text adds no record; a count of 2 or 3 does. The
                  // evasion records cite the raw input, because normalising removes the very
                  // spelling they report.
                  if (n.passes >= 2) out.push_back(NewEvidence("multi_decode_evasion", 0.75, 1.7, loc, in.input));
                  if (n.sawEntity) out.push_back(NewEvidence("entity_obfuscation", 0.72, 1.6, loc, in.input));
                  if (n.sawNul) out.push_back(NewEvidence("nullbyte_evasion", 0.86, 2.0, loc, in.input));
                  if (n.spacedProtocol) out.push_back(NewEvidence("protocol_obfuscation", 0.83, 2.1, loc, in.input));
                  std::vector<SemanticEvidence> dom = collectXSSDOMEvidence(in.normalized, loc);
                  for (auto& e : dom) out.push_back(std::move(e));
                });
  return result;
}

std::string xssSignalToMatchDetail(std::string_view signal) {
  std::string s = base::ToLower(base::TrimSpace(signal));
  if (s.empty()) return s;
  // Keys and values are views of string literals, so the map never dangles.
  static const std::unordered_map<std::string_view, std::string_view> kDetail = {
      {"script_tag", "script_tag"},
      {"dangerous_tag", "script_tag"},
      {"event_handler", "event_handler"},
      {"dangerous_attribute", "event_handler"},
      {"javascript_uri", "javascript_uri"},
      {"vbscript_uri", "vbscript_uri"},
      {"data_html", "data_html"},
      {"data_html_base64_xss", "data_html"},
      {"data_svg_xss", "data_html"},
      {"data_javascript", "data_javascript"},
      {"script_dangerous_js", "script_dangerous_js"},
      {"script_sink_and_call", "script_dangerous_js"},
      {"script_sink_assignment", "script_dangerous_js"},
      {"script_dangerous_constructor", "script_dangerous_js"},
      {"script_dynamic_import", "script_dangerous_js"},
      {"script_template_injection", "script_dangerous_js"},
      {"event_handler_dangerous_js", "event_handler_dangerous_js"},
      {"event_handler_sink_and_call", "event_handler_dangerous_js"},
      {"event_handler_sink_assignment", "event_handler_dangerous_js"},
      {"style_dangerous_css", "style_dangerous_css"},
      {"css_expression", "style_dangerous_css"},
      {"css_behavior", "style_dangerous_css"},
      {"css_javascript_url", "style_dangerous_css"},
      {"css_vbscript_url", "style_dangerous_css"},
      {"css_data_html_url", "style_dangerous_css"},
      {"css_data_js_url", "style_dangerous_css"},
      {"css_import_dangerous", "style_dangerous_css"},
      {"css_dangerous_pattern", "style_dangerous_css"},
  };
  auto it = kDetail.find(s);
  if (it != kDetail.end()) return std::string(it->second);
  // Signals without an entry, such as multi_decode_evasion, pass through trimmed and in lower
  // case.
  return s;
}

}  // namespace quarn::engine
