/*
 * Turns a block verdict into a page body and its content type. The method text first chooses
 * between a message-only page ("policy" or "geo") and the WAF page with six values; the format
 * setting of that page kind then picks the template, the escaper and the content type together. A
 * non-empty custom template wins over the built-in one. Values are escaped for the chosen format
 * before they are inserted, while the template text itself goes out as it stands.
 */
#include "internal/agent/proxy/block_response.h"

#include "internal/base/escape.h"
#include "internal/base/html.h"

namespace quarn::agent::proxy {
namespace {

// BlockResponse keeps only a view of its content type; these views refer to string literals, so it
// stays valid after the call returns.
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kXMLType = "application/xml; charset=utf-8";
// Three UTF-8 bytes, which is why the pages rely on the charset given in the content types above.
constexpr std::string_view kDash = "\xE2\x80\x94";

enum class Format { html, json, xml };

// Exact case: "XML" or "Json" select HTML.
Format formatOf(std::string_view v) {
  if (v == "xml") return Format::xml;
  if (v == "json") return Format::json;
  return Format::html;
}

// Every occurrence of `placeholder` replaced by `value`, scanning on after
// each inserted value so that a value is never re-read by this placeholder.
void replaceAll(std::string& s, std::string_view placeholder, std::string_view value) {
  // With "a{{QUARN_CWE}}b" and a 6-byte value, the match at 1 is replaced and the search resumes
  // at 7. Resuming at the match itself would loop forever on a value that contains its own
  // placeholder.
  for (size_t at = s.find(placeholder); at != std::string::npos; at = s.find(placeholder, at + value.size())) {
    s.replace(at, placeholder.size(), value);
  }
}

std::string orDash(std::string_view v) { return v.empty() ? std::string(kDash) : std::string(v); }

// The result is a view into one of the arguments, so custom must outlive it; the callers pass
// configuration strings or the static kNone and copy the text into the body at once.
std::string_view pick(const std::string& custom, std::string_view builtin) {
  return custom.empty() ? builtin : std::string_view(custom);
}

}  // namespace

BlockResponse buildBlockResponse(int64_t score, const std::vector<std::string>& categories,
                                 std::string_view analyzeMethod, std::string_view matchDetail,
                                 const engine::ChallengeConfig* cfg, std::string_view cwe,
                                 std::string_view message) {
  const std::string scoreText = std::to_string(score);
  std::string joined;
  // {"SQLI", "XSS"} becomes "SQLI, XSS"; an empty list leaves joined empty and so ends up as the
  // dash.
  for (size_t i = 0; i < categories.size(); ++i) {
    if (i) joined += ", ";
    joined += categories[i];
  }
  const std::string cats = orDash(joined);
  const std::string method = orDash(analyzeMethod);
  const std::string detail = orDash(matchDetail);
  const std::string cweText = orDash(cwe);
  const std::string msg = message.empty() ? std::string("Request blocked by WAF.") : std::string(message);

  // Static and of the same const string type as the configuration fields, so the conditionals
  // below bind references to it without copying; being empty, it selects HTML and the built-in
  // template when cfg is null.
  static const std::string kNone;
  // Compared in exact case: "Policy" is neither kind and gets the WAF page.
  const bool policy = method == "policy";
  const bool geo = method == "geo";

  if (policy || geo) {
    const std::string& fmt = cfg ? (policy ? cfg->PolicyBlockFormat : cfg->GeoBlockFormat) : kNone;
    BlockResponse out;
    switch (formatOf(fmt)) {
      case Format::xml: {
        const std::string& custom = cfg ? (policy ? cfg->CustomPolicyBlockXML : cfg->CustomGeoBlockXML) : kNone;
        out.body = std::string(pick(custom, engine::kDefaultMessageBlockXML));
        // The message is the one value filled on policy and geo pages; another placeholder in a
        // custom template stays in the body as literal text.
        replaceAll(out.body, "{{QUARN_MESSAGE}}", base::xmlEscape(msg));
        out.contentType = kXMLType;
        return out;
      }
      case Format::json: {
        const std::string& custom = cfg ? (policy ? cfg->CustomPolicyBlockJSON : cfg->CustomGeoBlockJSON) : kNone;
        out.body = std::string(pick(custom, engine::kDefaultMessageBlockJSON));
        replaceAll(out.body, "{{QUARN_MESSAGE}}", base::jsonEscape(msg));
        out.contentType = kJSONType;
        return out;
      }
      case Format::html: {
        const std::string& custom = cfg ? (policy ? cfg->CustomPolicyBlockHTML : cfg->CustomGeoBlockHTML) : kNone;
        // HTML has a separate built-in page for each kind, whereas the JSON and XML built-ins are
        // shared by both.
        out.body =
            std::string(pick(custom, policy ? engine::DefaultPolicyBlockHTML() : engine::DefaultGeoBlockHTML()));
        replaceAll(out.body, "{{QUARN_MESSAGE}}", base::HTMLEscape(msg));
        out.contentType = kHTMLType;
        return out;
      }
    }
  }

  // A WAF page: the six placeholders in this order, each at every occurrence.
  BlockResponse out;
  // Writes into the enclosing out by reference, starting from a fresh copy of the template. The
  // order matters when a value itself holds a placeholder: a later pass fills it, but one whose
  // pass is over stays literal.
  auto fill = [&](std::string_view tmpl, std::string (*esc)(std::string_view), bool escapeScore) {
    out.body = std::string(tmpl);
    replaceAll(out.body, "{{QUARN_SCORE}}", escapeScore ? esc(scoreText) : scoreText);
    replaceAll(out.body, "{{QUARN_CATEGORIES}}", esc(cats));
    replaceAll(out.body, "{{QUARN_METHOD}}", esc(method));
    replaceAll(out.body, "{{QUARN_DETAIL}}", esc(detail));
    replaceAll(out.body, "{{QUARN_CWE}}", esc(cweText));
    replaceAll(out.body, "{{QUARN_MESSAGE}}", esc(msg));
  };
  // A null cfg yields the empty format and therefore HTML, so the XML and JSON cases can
  // dereference cfg without a check; the HTML case can't.
  switch (formatOf(cfg ? cfg->WAFBlockFormat : kNone)) {
    case Format::xml:
      fill(pick(cfg->CustomWAFBlockXML, engine::kDefaultWAFBlockXML), base::xmlEscape, false);
      out.contentType = kXMLType;
      break;
    case Format::json:
      fill(pick(cfg->CustomWAFBlockJSON, engine::kDefaultWAFBlockJSON), base::jsonEscape, false);
      out.contentType = kJSONType;
      break;
    case Format::html:
      // The built-in page carries the same six placeholders in its rows.
      fill(pick(cfg ? cfg->CustomBlockHTML : kNone, engine::DefaultWAFBlockHTML()), base::HTMLEscape, true);
      out.contentType = kHTMLType;
      break;
  }
  return out;
}

}  // namespace quarn::agent::proxy
