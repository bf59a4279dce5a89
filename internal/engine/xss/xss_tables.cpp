
/*
 * Builds the lookup data shared by the XSS checks: tag and attribute names, character references,
 * script names and compiled patterns. The first call to either public function runs build(), which
 * fills the tables and records an error beside them; later calls reuse that object. xssTables()
 * hands out the tables without mentioning the error, so a failed pattern shows only through
 * InitXSSTables(), which also checks the JavaScript grammar.
 */
#include "internal/engine/xss/xss.h"
#include "internal/engine/xss/xss_internal.h"

namespace quarn::engine {
namespace {

constexpr std::string_view kDangerousTags[] = {
    "script", "iframe", "object", "embed", "base", "applet", "svg", "animate",
    "animatetransform", "set", "foreignobject", "use", "math", "annotation-xml", "template"};
constexpr std::string_view kRiskyTags[] = {"form",   "link",    "meta",    "details", "video",   "audio",
                                           "source", "marquee", "isindex", "keygen",  "noscript"};
constexpr std::string_view kURLAttributes[] = {"href", "src",        "action",   "formaction", "poster",
                                               "background", "dynsrc", "lowsrc", "xlink:href", "data",
                                               "codebase",   "cite",   "manifest", "content"};
// "xlink:href" and "formaction" are also URL attributes, so being in one list does not rule out
// the other.
constexpr std::string_view kRiskyAttributes[] = {"srcdoc",    "xlink:href",      "formaction", "autofocus",
                                                 "accesskey", "contenteditable", "tabindex"};

// replaceXSSEntities looks for the ";" no further than seven bytes past the "&", so a key of more
// than eight bytes would never be found. A key must also match the entity pattern, because
// normalizeXSSForSemantic skips the replacement when that pattern finds nothing.
struct EntityPair {
  std::string_view key;
  std::string_view replacement;
};
// The middle reference of a letter is the upper-case letter's code and still
// yields the lower-case letter (for "j": the same code with an upper-case hex
// digit). Keys all end in ';' and none is a prefix of another.
constexpr EntityPair kEntities[] = {
    {"&#x6a;", "j"}, {"&#x6A;", "j"}, {"&#106;", "j"},  {"&#x61;", "a"},  {"&#x41;", "a"},  {"&#97;", "a"},
    {"&#x76;", "v"}, {"&#x56;", "v"}, {"&#118;", "v"},  {"&#x73;", "s"},  {"&#x53;", "s"},  {"&#115;", "s"},
    {"&#x63;", "c"}, {"&#x43;", "c"}, {"&#99;", "c"},   {"&#x72;", "r"},  {"&#x52;", "r"},  {"&#114;", "r"},
    {"&#x69;", "i"}, {"&#x49;", "i"}, {"&#105;", "i"},  {"&#x70;", "p"},  {"&#x50;", "p"},  {"&#112;", "p"},
    {"&#x74;", "t"}, {"&#x54;", "t"}, {"&#116;", "t"},  {"&#x65;", "e"},  {"&#x45;", "e"},  {"&#101;", "e"},
    {"&#x6c;", "l"}, {"&#x4c;", "l"}, {"&#108;", "l"},  {"&#x6f;", "o"},  {"&#x4f;", "o"},  {"&#111;", "o"},
    {"&#x3a;", ":"}, {"&#58;", ":"},  {"&lt;", "<"},    {"&gt;", ">"},    {"&amp;", "&"},   {"&quot;", "\""},
    {"&#x09;", "\t"}, {"&#9;", "\t"}, {"&#x0a;", "\n"}, {"&#10;", "\n"},  {"&#x0d;", "\r"}, {"&#13;", "\r"},
};

// The tree walk looks up the whole callee name in lower case, which is why "eval" and
// "window.eval" are separate entries. The text search instead looks for each name followed by "("
// or " (".
constexpr std::string_view kJSDangerousCalls[] = {
    "eval", "alert", "confirm", "prompt", "settimeout", "setinterval", "execscript", "document.write",
    "document.writeln", "document.createcontextualfragment", "document.createelement",
    "document.createelementns", "document.execcommand", "location.assign", "location.replace", "window.eval",
    "window.execscript", "window.open", "fetch", "navigator.sendbeacon", "xmlhttprequest", "url.createobjecturl",
    "url.revokeobjecturl", "postmessage", "window.postmessage", "range.createcontextualfragment",
    "element.insertadjacenthtml", "element.insertadjacentelement", "trustedhtml", "trustedscripturl",
    "trustedscript"};
// For a call or an assignment the walk tries the part after the last dot: el.innerHTML gives
// "innerhtml". Assignments also try the whole target, which is how "document.cookie" matches
// although "cookie" is not listed.
constexpr std::string_view kJSSinkNames[] = {
    "innerhtml", "outerhtml", "insertadjacenthtml", "srcdoc", "document.cookie", "document.domain",
    "document.title", "document.referrer", "location", "location.href", "location.hash", "location.search",
    "location.pathname", "location.protocol", "window.name", "window.location", "src", "href", "action",
    "csstext", "style.csstext"};
// Used for the callee of "new" in the tree walk. The text search has its own two fixed strings, so
// a name added here does not reach it.
constexpr std::string_view kJSConstructorNames[] = {"function", "asyncfunction", "generatorfunction"};

struct Built {
  XSSTables tables;
  base::Error err;
};

Built* build() {
  auto* b = new Built();
  XSSTables& t = b->tables;
  for (auto s : kDangerousTags) t.dangerousTags.insert(s);
  for (auto s : kRiskyTags) t.riskyTags.insert(s);
  for (auto s : kURLAttributes) t.urlAttributes.insert(s);
  for (auto s : kRiskyAttributes) t.riskyAttributes.insert(s);
  for (const auto& e : kEntities) t.entityReplacer.emplace(e.key, e.replacement);

  struct Pattern {
    const char* name;
    const char* text;
    base::Regex* into;
  };
  // xssEntityIn and xssSpacedProtocolIn skip texts by byte tests derived from the first two
  // patterns. Change those tests along with the patterns: a spaced protocol ending in a letter
  // other than "t" or "a" would never reach its pattern.
  const Pattern patterns[] = {
      {"xssEntityPattern", R"((?i)&(#x?[0-9a-f]+|[a-z]{2,10});)", &t.entityPattern},
      {"xssSpacedProtocolPattern",
       R"((?i)(j\s*a\s*v\s*a\s*s\s*c\s*r\s*i\s*p\s*t\s*:|vb\s*s\s*c\s*r\s*i\s*p\s*t\s*:|d\s*a\s*t\s*a\s*:))",
       &t.spacedProtocolPattern},
      {"xssPageEventPattern", R"((?i)<(?:body|html|head|frameset)\b[^>]*\bon\w+\s*=)", &t.pageEventPattern},
      {"xssPageURLPattern",
       R"((?i)<(?:body|html|head|frameset)\b[^>]*\b(?:background|dynsrc|lowsrc)\s*=\s*["']?\s*(?:javascript|vbscript|data)\s*:)",
       &t.pageURLPattern},
  };
  for (const Pattern& p : patterns) {
    auto re = base::Regex::Compile(p.text);
    if (!re.ok()) {
      // Only the first failure is kept, and the loop goes on so that the other patterns still get
      // compiled.
      if (b->err.ok()) b->err = base::Wrap(std::string("compile ") + p.name, re.error());
      continue;
    }
    *p.into = std::move(re).value();
  }

  // The set answers exact lookups from the tree walk; the list gives the text search something to
  // iterate in table order.
  for (auto s : kJSDangerousCalls) {
    t.jsDangerousCalls.insert(s);
    t.jsDangerousCallList.push_back(s);
  }
  for (auto s : kJSSinkNames) {
    t.jsSinkNames.insert(s);
    t.jsSinkNameList.push_back(s);
  }
  for (auto s : kJSConstructorNames) t.jsConstructorNames.insert(s);
  return b;
}

// Initialisation of a local static is thread-safe: concurrent first callers wait until build() has
// finished.
const Built& built() {
  // Built once, never freed: the tables live as long as the process.
  static const Built* b = build();
  return *b;
}

}  // namespace

const XSSTables& xssTables() { return built().tables; }

// A pattern error comes before a grammar error. Calling this again does not rebuild anything and
// gives the same pattern error.
base::Error InitXSSTables() {
  if (!built().err.ok()) return built().err;
  return checkJSGrammar();
}

}  // namespace quarn::engine
