/*
 * Compiles the patterns of the path-traversal detector into one LFITables value and hands it out
 * read-only. The first call of lfiTables runs buildTables, and InitLFITables is such a call that
 * passes on the stored error. Besides the separate traversal rows, the build joins the rows, the
 * sensitive paths and the wrapper prefixes into one alternation each, which tells in a single scan
 * whether a row-by-row search can find anything. After a failed build the members that come later
 * in the order stay unfilled, so the error has to be checked before the tables are relied on.
 */
#include <array>

#include "internal/engine/lfi/lfi.h"
#include "internal/engine/lfi/lfi_internal.h"

namespace quarn::engine {
namespace lfi {
namespace {

constexpr std::string_view kUNCPattern =
    R"((?i)(?:^|[\s=:])(?:\\\\|//|%5c%5c|%2f%2f)[a-z0-9._-]{2,}(?:\\|/|%5c|%2f)[a-z0-9._-]+)";

constexpr std::string_view kGatePattern =
    R"((?i)\.\.|%2e|%252e|%c0%ae|%c0%af|%c1%1c|%c1%5c|%u002e|%u2215|%uff0e|%00|\x00|php://|expect://|phar://|zip://|file://|data://|glob://|compress\.|ssh2://|%3a%2f%2f|/etc/|/proc/|\.env|\.git|\.ht|/var/log|\\windows|web\.config|wp-config|docker-compose|appsettings|application\.(yml|properties)|config\.php|database\.yml|settings\.py|dockerfile|boot\.ini|~[0-9])";

constexpr std::string_view kDotDotSegmentPattern = R"((?:^|[/\\])\.\.(?:[/\\]|$))";

struct TraversalSpec {
  std::string_view pattern;
  std::string_view signal;
  double confidence;
  double weight;
};

// Case-sensitive; matched against lower-cased text.
constexpr std::array<TraversalSpec, 33> kTraversalSpecs = {{
    {R"(%00|\x00)", "null_byte", 0.95, 3.2},
    {R"(\.\./)", "literal", 0.9, 2.5},
    {R"(\.\.\\)", "windows", 0.9, 2.5},
    {R"(\.\.\.\.//)", "literal", 0.9, 2.5},
    {R"(\.\.\.\.\\\\)", "windows", 0.9, 2.5},
    {R"(\.\.\./\./)", "literal", 0.9, 2.5},
    {R"(\.\.;/)", "literal", 0.88, 2.3},
    {R"(\.\.\\\.)", "windows", 0.9, 2.5},
    {R"(%2e%2e[%/\\])", "encoded", 0.93, 2.8},
    {R"(\.\.%2f)", "encoded", 0.93, 2.8},
    {R"(\.\.%5c)", "encoded", 0.93, 2.8},
    {R"(%2f\.\.%2f)", "encoded", 0.93, 2.8},
    {R"(%5c\.\.%5c)", "encoded", 0.93, 2.8},
    {R"(%252e%252e%252f)", "double_encoded", 0.96, 3.3},
    {R"(%252e%252e/)", "double_encoded", 0.96, 3.3},
    {R"(%252e%252e%255c)", "double_encoded", 0.96, 3.3},
    {R"(%c0%ae)", "unicode", 0.95, 3.0},
    {R"(%c0%af)", "unicode", 0.95, 3.0},
    {R"(%c0%2e)", "unicode", 0.95, 3.0},
    {R"(%c0%2f)", "unicode", 0.95, 3.0},
    {R"(%e0%80%af)", "unicode", 0.95, 3.0},
    {R"(%e0%40%ae)", "unicode", 0.95, 3.0},
    {R"(%c1%1c)", "iis_unicode", 0.95, 3.0},
    {R"(%c1%5c)", "iis_unicode", 0.95, 3.0},
    {R"(%c0%5c)", "iis_unicode", 0.95, 3.0},
    {R"(%c1%9c)", "iis_unicode", 0.95, 3.0},
    {R"(%u002e)", "unicode", 0.95, 3.0},
    {R"(%u2215)", "unicode", 0.95, 3.0},
    {R"(%u2216)", "unicode", 0.95, 3.0},
    {R"(%uff0e)", "unicode", 0.95, 3.0},
    {R"(/;/)", "path_param", 0.88, 2.3},
    {R"(\.\.;)", "path_param", 0.88, 2.3},
    {R"(~[0-9])", "shortname", 0.88, 2.1},
}};

constexpr std::array<std::string_view, 24> kPathParameters = {
    "file",    "path",    "page", "include", "template", "dir",  "doc",  "document", "folder",   "root",     "pg",
    "style",   "pdf",     "lang", "content", "view",     "layout", "mod", "conf",     "filename", "filepath", "fn",
    "download", "open"};

// `out` is assigned only on success; the error carries the name and the pattern, so a bad
// traversal row can be found by its number, counted from 1.
base::Error compile(std::string_view name, std::string_view pattern, base::Regex& out) {
  auto re = base::Regex::Compile(pattern);
  if (!re.ok()) return base::Wrap("compile " + std::string(name) + " " + std::string(pattern), re.error());
  out = std::move(re).value();
  return {};
}

LFITables buildTables() {
  LFITables t;
  // Build order: UNC pattern, traversal rows, path parameters, gate, ".."
  // segment; the first pattern that fails to compile stops the build.
  if (t.error = compile("lfiUNCPattern", kUNCPattern, t.unc); !t.error.ok()) return t;
  t.traversal.reserve(kTraversalSpecs.size());
  for (size_t i = 0; i < kTraversalSpecs.size(); ++i) {
    const TraversalSpec& s = kTraversalSpecs[i];
    base::Regex re;
    t.error = compile("lfiTraversalPatterns row " + std::to_string(i + 1), s.pattern, re);
    if (!t.error.ok()) {
      t.traversal.clear();
      return t;
    }
    t.traversal.push_back(TraversalRow{std::move(re), s.signal, s.confidence, s.weight});
  }
  std::string any;
  // Each row gets its own group, so that the "|" inside a row such as "%00|\x00" stays within that
  // row.
  for (const TraversalSpec& s : kTraversalSpecs) any += (any.empty() ? "(?:" : "|(?:") + std::string(s.pattern) + ")";
  if (t.error = compile("lfiTraversalPatterns (any row)", any, t.anyTraversal); !t.error.ok()) return t;
  any.clear();
  // Quoting makes dots and backslashes literal. Unquoted, the "." of "/.env" would accept other
  // characters too, and this scan would no longer agree with a plain substring search.
  for (const SensitivePath& p : kSensitivePaths) any += (any.empty() ? "" : "|") + base::QuoteMeta(p.path);
  if (t.error = compile("lfiSensitivePaths (any path)", any, t.anySensitivePath); !t.error.ok()) return t;
  any.clear();
  for (const StreamWrapper& w : kStreamWrappers) any += (any.empty() ? "" : "|") + base::QuoteMeta(w.prefix);
  if (t.error = compile("lfiStreamWrappers (any prefix)", any, t.anyStreamWrapper); !t.error.ok()) return t;
  t.pathParams.insert(kPathParameters.begin(), kPathParameters.end());
  if (t.error = compile("lfiGatePattern", kGatePattern, t.gate); !t.error.ok()) return t;
  t.error = compile("lfiDotDotSegmentPattern", kDotDotSegmentPattern, t.dotDotSegment);
  return t;
}

}  // namespace

const LFITables& lfiTables() {
  // Initialisation of a local static runs once even when threads race for it. A failed build is
  // kept as well: later calls return the same error and do not try again.
  static const LFITables tables = buildTables();
  return tables;
}

}  // namespace lfi

base::Error InitLFITables() { return lfi::lfiTables().error; }

}  // namespace quarn::engine
