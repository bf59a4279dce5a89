// Classification of CSS text: a tokenised reading first (at-rules that import
// from elsewhere, behaviour bindings, expression() and script URLs in
// declaration values), then a table of substrings for what the tokens miss,
// such as an unquoted url(javascript:...) that tokenises to a bad URL.
#include "internal/base/text.h"
#include "internal/engine/xss/css_tokenizer.h"
#include "internal/engine/xss/xss_internal.h"

namespace quarn::engine {
namespace {

// Measured in bytes after trimming. A longer text gets the same empty result as a blank one, and
// neither reading is run.
constexpr size_t kMaxCSS = 65536;

struct Substring {
  std::string_view text;
  std::string_view signal;
};
// Searched in table order, so the signal comes from the first entry that occurs, not from the
// earliest place in the text: with both "url(javascript:" and "expression(" present, the answer is
// css_expression. Entries must be lower case, because the text is lowered before the search.
constexpr Substring kDangerousSubstrings[] = {
    {"expression(", "css_expression"},
    {"expression (", "css_expression"},
    {"behavior:", "css_behavior"},
    {"behavior :", "css_behavior"},
    {"-moz-binding:", "css_behavior"},
    {"-moz-binding :", "css_behavior"},
    {"url(\"javascript:", "css_javascript_url"},
    {"url('javascript:", "css_javascript_url"},
    {"url(javascript:", "css_javascript_url"},
    {"url(\"data:text/html", "css_data_html_url"},
    {"url('data:text/html", "css_data_html_url"},
    {"url(data:text/html", "css_data_html_url"},
    {"@import", "css_import_dangerous"},
    {"@import ", "css_import_dangerous"},
};

bool isQuoteOrBlank(char c) { return c == '"' || c == '\'' || c == ' ' || c == '\t'; }

// The result is a view into the argument, so the caller's string must outlive it. The predicate is
// a plain function pointer: a lambda passed here cannot capture anything.
std::string_view stripSet(std::string_view s, bool (*in)(char)) {
  while (!s.empty() && in(s.front())) s.remove_prefix(1);
  while (!s.empty() && in(s.back())) s.remove_suffix(1);
  return s;
}

// The target of an @import token: quotes and blanks off both ends, then the
// url( wrapper, then quotes and blanks again.
bool importsFromElsewhere(std::string_view token) {
  // The token must already be in lower case, since the prefixes are compared exactly. For example,
  // url("//host/a.css") loses "url(", then ")", then the quotes, and the remaining //host/a.css
  // counts as elsewhere; a relative a.css does not.
  std::string_view t = stripSet(token, isQuoteOrBlank);
  if (base::HasPrefix(t, "url(")) t.remove_prefix(4);
  if (base::HasSuffix(t, ")")) t.remove_suffix(1);
  t = stripSet(t, isQuoteOrBlank);
  // A leading "//" keeps the page's scheme but names another host, so it counts like a full
  // address.
  return base::HasPrefix(t, "http://") || base::HasPrefix(t, "https://") || base::HasPrefix(t, "//");
}

}  // namespace

std::string compactCSSURL(std::string_view value) { return removeURLBlanks(value); }

// Returns the signal for a script-bearing URL, or an empty string. URL('JavaScript:x') is lowered,
// unwrapped to 'javascript:x' with its quotes, stripped to javascript:x and reported as
// css_javascript_url. Both halves of the wrapper are optional, so a bare string value takes the
// same path.
std::string cssDangerousURLDetail(std::string_view value) {
  if (value.empty()) return {};
  std::string lower = base::ToLower(base::TrimSpace(value));
  std::string_view v = lower;
  if (base::HasPrefix(v, "url(")) v.remove_prefix(4);
  if (base::HasSuffix(v, ")")) v.remove_suffix(1);
  v = stripSet(v, [](char c) { return c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  // The scheme tests below look for prefixes, so quotes and outer blanks must be gone before this
  // step, and the tests read its result rather than v.
  std::string c = compactCSSURL(v);
  if (base::HasPrefix(c, "javascript:")) return "css_javascript_url";
  if (base::HasPrefix(c, "vbscript:")) return "css_vbscript_url";
  if (base::HasPrefix(c, "data:text/html")) return "css_data_html_url";
  if (base::HasPrefix(c, "data:text/javascript") || base::HasPrefix(c, "data:application/javascript")) {
    return "css_data_js_url";
  }
  return {};
}

// Reads items in source order and returns the first finding. An empty result means only that the
// tokens showed nothing; cssSemanticDetail then goes on to its substring table.
std::string cssSemanticDetailByParser(std::string_view css) {
  CSSDeclarationListParser parser(css);
  CSSItem item;
  while (parser.Next(item)) {
    switch (item.kind) {
      // Ends the token reading at once. A finding in an earlier item has already been returned by
      // then.
      case CSSItemKind::Error: return {};
      case CSSItemKind::AtRule:
      case CSSItemKind::BeginAtRule: {
        if (base::ToLower(base::TrimSpace(item.text)) != "@import") break;
        for (const CSSToken& t : item.tokens) {
          if (t.kind != CSSTokenKind::Function && t.kind != CSSTokenKind::String && t.kind != CSSTokenKind::URL) {
            continue;
          }
          std::string text = base::ToLower(base::TrimSpace(t.text));
          // Inside an import the kind of URL does not matter: a javascript: target is reported as
          // css_import_dangerous, not as css_javascript_url.
          if (!cssDangerousURLDetail(text).empty()) return "css_import_dangerous";
          if (importsFromElsewhere(text)) return "css_import_dangerous";
        }
        break;
      }
      case CSSItemKind::Declaration:
      case CSSItemKind::CustomPropertyDeclaration: {
        std::string name = base::ToLower(base::TrimSpace(item.text));
        // The property name alone decides here; the value is not looked at.
        if (name == "behavior" || name == "-moz-binding") return "css_behavior";
        for (const CSSToken& t : item.tokens) {
          switch (t.kind) {
            case CSSTokenKind::Ident:
            case CSSTokenKind::String:
            case CSSTokenKind::URL: {
              // A harmless value only leaves the inner switch, so the remaining tokens of the
              // declaration are still examined.
              std::string d = cssDangerousURLDetail(base::ToLower(base::TrimSpace(t.text)));
              if (!d.empty()) return d;
              break;
            }
            case CSSTokenKind::Function: {
              std::string text = base::ToLower(base::TrimSpace(t.text));
              if (base::HasPrefix(text, "expression(")) return "css_expression";
              if (base::HasPrefix(text, "url(")) {
                std::string d = cssDangerousURLDetail(text);
                if (!d.empty()) return d;
              }
              break;
            }
            default: break;
          }
        }
        break;
      }
      default: break;
    }
  }
  return {};
}

// The signal from the tokens wins over one from the table, which is searched only when the tokens
// gave nothing. That search covers the whole text, selectors and comments included.
std::string cssSemanticDetail(std::string_view css) {
  std::string_view t = base::TrimSpace(css);
  if (t.empty() || t.size() > kMaxCSS) return {};
  std::string d = cssSemanticDetailByParser(t);
  if (!d.empty()) return d;
  std::string lower = base::ToLower(t);
  for (const Substring& s : kDangerousSubstrings) {
    if (lower.find(s.text) != std::string::npos) return std::string(s.signal);
  }
  return {};
}

}  // namespace quarn::engine
