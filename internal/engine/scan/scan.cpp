#include "internal/engine/scan/scan.h"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <vector>

#include "internal/base/byte_set.h"
#include "internal/base/regex.h"
#include "internal/base/text.h"
#include "internal/engine/cmd/cmd.h"
#include "internal/engine/cmd/cmd_internal.h"
#include "internal/engine/java/java_detector.h"
#include "internal/engine/java/java_tables.h"
#include "internal/engine/lfi/lfi.h"
#include "internal/engine/lfi/lfi_internal.h"
#include "internal/engine/php/php.h"
#include "internal/engine/php/php_internal.h"
#include "internal/engine/python/py_internal.h"
#include "internal/engine/python/python.h"
#include "internal/engine/scan/scan_internal.h"
#include "internal/engine/sql/sql.h"
#include "internal/engine/ssrf/ssrf.h"
#include "internal/engine/xss/xss.h"

namespace quarn::engine {
namespace {

constexpr std::string_view kLocation = "payload";

// Reasons, one per family.
constexpr char kReasonSQL[] = "SEMANTIC_SQL";
constexpr char kReasonXSS[] = "SEMANTIC_XSS";
constexpr char kReasonCMD[] = "SEMANTIC_CMD";
constexpr char kReasonPHP[] = "SEMANTIC_PHP";
constexpr char kReasonPython[] = "SEMANTIC_PYTHON";
constexpr char kReasonLFI[] = "SEMANTIC_LFI";
constexpr char kReasonSSRF[] = "SEMANTIC_SSRF";
constexpr char kReasonJava[] = "SEMANTIC_JAVA";

constexpr std::string_view kSQLGatePattern =
    R"((?i)['"\s;=()]|--|/\*|\*/|select|union|insert|update|delete|drop|exec|execute|from\s|where\s|or\s|and\s)";

base::Error compileSQLGate(base::Regex& into) {
  auto r = base::Regex::Compile(kSQLGatePattern);
  if (!r.ok()) return base::Wrap("compile sqlGatePattern", r.error());
  into = *r;
  return {};
}

// The pre-check runs on every scan from every thread; base::Regex keeps
// per-thread replicas, so one process-wide instance scales. Built by
// InitScanTables at start (or on first use before that).
struct SQLGate {
  base::Regex re;
  base::Error err;
};
const SQLGate& sqlGateTable() {
  static const SQLGate gate = [] {
    SQLGate g;
    g.err = compileSQLGate(g.re);
    return g;
  }();
  return gate;
}
const base::Regex& sqlGate() { return sqlGateTable().re; }

// Whether the text holds a byte of the pre-check's first alternative (a
// quote, a blank, ";", "=", a parenthesis): the pre-check then matches,
// without a search. Most texts hold one.
bool sqlGateByteIn(std::string_view text) {
  static constexpr base::ByteSet kBytes("'\"\t\n\f\r ;=()");
  return kBytes.AnyIn(text);
}

// A detector counts only with the soft flag and a top signal.
bool isHit(const SemanticResult& r) { return r.SoftHit && !r.TopSignal.empty(); }

semanticResult hitOf(int64_t score, const char* reason, std::string detail) {
  return semanticResult{score, reason, std::move(detail)};
}

bool alwaysOn(const SemanticConfig&) { return true; }
bool xssOn(const SemanticConfig& c) { return c.EnableXSSSemantic; }
template <int64_t SemanticConfig::*Base>
bool basePositive(const SemanticConfig& c) {
  return c.*Base > 0;
}

// A family whose detector takes (text, method, route, location, policy) and
// whose hit maps through `Detail`.
template <auto Analyze, auto Detail, int64_t SemanticConfig::*Base, auto Policy, const char* Reason>
semanticResult familyStep(std::string_view text, const SemanticConfig& c) {
  auto r = Analyze(text, c.RequestMethod, c.RoutePath, kLocation, (c.*Policy).get());
  if (!isHit(r)) return {};
  return hitOf(c.*Base, Reason, Detail(r.TopSignal));
}

// The same family through its scan entry, which takes the gate's answer.
template <auto Scan, auto Detail, int64_t SemanticConfig::*Base, auto Policy, const char* Reason>
semanticResult gatedFamilyStep(std::string_view text, const SemanticConfig& c, size_t /*joinAt*/,
                               std::optional<bool> gateMatched, std::optional<uint64_t> /*rows*/) {
  auto r = Scan(text, c.RequestMethod, c.RoutePath, kLocation, (c.*Policy).get(), ScanGate{gateMatched});
  if (!isHit(r)) return {};
  return hitOf(c.*Base, Reason, Detail(r.TopSignal));
}

// The step table entry of such a family: on when its base score is above 0.
template <auto Analyze, auto Scan, auto Gate, auto Detail, int64_t SemanticConfig::*Base, auto Policy,
          const char* Reason>
constexpr scanStep familyOf(const char* name) {
  return scanStep{name,
                  basePositive<Base>,
                  familyStep<Analyze, Detail, Base, Policy, Reason>,
                  nullptr,
                  gatedFamilyStep<Scan, Detail, Base, Policy, Reason>,
                  Gate};
}

// The gates of the families matched in the scan's one pass, as the step
// table names them. Those of SQL and command injection match most texts (a
// blank, a quote, a ";"), early, which would cost every text a second pass:
// the SQL step matches its own, and the pass matches only the tool names of
// the command gate, whose step looks for the metacharacters itself.
const base::Regex& cmdToolsGate() { return cmd::cmdTables().gateTools; }
const base::Regex& phpGate() { return phpdetail::phpTables().gate; }
const base::Regex& pythonGate() { return python_detail::tables().gate; }
const base::Regex& lfiGate() { return lfi::lfiTables().gate; }
const base::Regex& javaGate() { return javatables::get().gate; }

semanticResult sqlStep(std::string_view text, const SemanticConfig& c) {
  if (!sqlGateByteIn(text) && !sqlGate().Match(text)) return {};
  auto [statements, parsed] = parseSQLStatements(text);
  if (parsed) {
    auto r = AnalyzeSQLSemantic(text, c.RequestMethod, c.RoutePath, kLocation, c.SQLSemanticPolicy.get(), statements);
    if (isHit(r)) return hitOf(c.SQLiBaseScore, kReasonSQL, sqlSignalToMatchDetail(r.TopSignal));
  }
  std::string raw = sqlRawDangerDetail(text);
  if (raw.empty()) return {};
  return hitOf(c.SQLiBaseScore, kReasonSQL, std::move(raw));
}

semanticResult xssStep(std::string_view text, const SemanticConfig& c) {
  if (!hasXSSPreCheckChars(text)) return {};
  auto r = AnalyzeXSSSemantic(text, c.RequestMethod, c.RoutePath, kLocation, c.XSSSemanticPolicy.get());
  if (!isHit(r)) return {};
  return hitOf(c.XSSBaseScore, kReasonXSS, xssSignalToMatchDetail(r.TopSignal));
}

// The command step of a joined text (the whole request): the joining line
// feed is not a line break for the newline row.
semanticResult cmdJoinedStep(std::string_view text, const SemanticConfig& c, size_t joinAt) {
  auto r = cmd::analyzeCMDSemanticJoined(text, c.RequestMethod, c.RoutePath, kLocation, c.CMDSemanticPolicy.get(),
                                         joinAt);
  if (!isHit(r)) return {};
  return hitOf(c.CmdInjectionBaseScore, kReasonCMD, cmdSignalToMatchDetail(r.TopSignal));
}

semanticResult cmdGatedStep(std::string_view text, const SemanticConfig& c, size_t joinAt,
                            std::optional<bool> gateMatched, std::optional<uint64_t> rows) {
  auto r = cmd::scanCMDSemantic(text, c.RequestMethod, c.RoutePath, kLocation, c.CMDSemanticPolicy.get(),
                                joinAt == kNoJoin ? cmd::kNoJoinAt : joinAt, ScanGate{gateMatched}, rows);
  if (!isHit(r)) return {};
  return hitOf(c.CmdInjectionBaseScore, kReasonCMD, cmdSignalToMatchDetail(r.TopSignal));
}

semanticResult ssrfStep(std::string_view text, const SemanticConfig& c) {
  auto r = AnalyzeSSRFSemantic(text, c.RequestMethod, c.RoutePath, kLocation, c.SSRFConfig.get(),
                               c.SSRFSemanticPolicy.get());
  if (!isHit(r)) return {};
  return hitOf(c.SSRFBaseScore, kReasonSSRF, ssrfSignalToMatchDetail(r.TopSignal));
}

semanticResult ssrfGatedStep(std::string_view text, const SemanticConfig& c, size_t /*joinAt*/,
                             std::optional<bool> gateMatched, std::optional<uint64_t> /*rows*/) {
  auto r = scanSSRFSemantic(text, c.RequestMethod, c.RoutePath, kLocation, c.SSRFConfig.get(),
                            c.SSRFSemanticPolicy.get(), ScanGate{gateMatched});
  if (!isHit(r)) return {};
  return hitOf(c.SSRFBaseScore, kReasonSSRF, ssrfSignalToMatchDetail(r.TopSignal));
}

// The command family's fallback rows in row order; none when its tables did
// not build.
std::vector<std::string_view> cmdRowPatterns() {
  const cmd::CMDTables& t = cmd::cmdTables();
  std::vector<std::string_view> out;
  if (!t.error.ok()) return out;
  for (const cmd::FallbackRow& row : t.fallback) out.push_back(row.pattern.pattern());
  return out;
}

// Step order fixes the tie-break. A family joins with one line here once its
// detector library is part of the build.
constexpr scanStep kSteps[] = {
    {"sql", alwaysOn, sqlStep},
    {"xss", xssOn, xssStep},
    {"cmd", basePositive<&SemanticConfig::CmdInjectionBaseScore>,
     familyStep<AnalyzeCMDSemantic, cmdSignalToMatchDetail, &SemanticConfig::CmdInjectionBaseScore,
                &SemanticConfig::CMDSemanticPolicy, kReasonCMD>,
     cmdJoinedStep, cmdGatedStep, cmdToolsGate, cmdRowPatterns},
    familyOf<AnalyzePHPSemantic, phpdetail::scanPHPSemantic, phpGate, phpSignalToMatchDetail,
             &SemanticConfig::PHPBaseScore, &SemanticConfig::PHPSemanticPolicy, kReasonPHP>("php"),
    familyOf<AnalyzePySemantic, python_detail::scanPySemantic, pythonGate, pySignalToMatchDetail,
             &SemanticConfig::PythonBaseScore, &SemanticConfig::PythonSemanticPolicy, kReasonPython>("python"),
    familyOf<AnalyzeLFISemantic, lfi::scanLFISemantic, lfiGate, lfiSignalToMatchDetail,
             &SemanticConfig::LFIBaseScore, &SemanticConfig::LFISemanticPolicy, kReasonLFI>("lfi"),
    {"ssrf", basePositive<&SemanticConfig::SSRFBaseScore>, ssrfStep, nullptr, ssrfGatedStep, ssrfGate},
    // The Java detail rewrites the class, method, name and chain prefixes to "java_".
    familyOf<AnalyzeJavaSemantic, scanJavaSemantic, javaGate, javaSignalToMatchDetail,
             &SemanticConfig::JavaBaseScore, &SemanticConfig::JavaSemanticPolicy, kReasonJava>("java"),
};

// The gates of a step table in one set: bit k of a match answers for the
// k-th step that has a gate. After them come the row patterns of the steps
// that have some, step by step. Absent when a gate is missing (a table that
// did not build) or the set does not compile: every step then matches its
// own. A step whose rows are missing, or do not fit in the 64 bits, matches
// them itself.
struct gateSet {
  bool ok = false;
  base::RegexSet set;
  // By step index: the first bit of its rows, or kNoRows.
  static constexpr size_t kNoRows = static_cast<size_t>(-1);
  std::vector<size_t> rowsAt;
  std::vector<uint64_t> rowsMask;  // by step index: the bits of its rows, unshifted
  size_t rows = 0;                 // row patterns in the set, after the gates
};

gateSet buildGateSet(std::span<const scanStep> steps) {
  gateSet g;
  std::vector<std::string_view> patterns;
  for (const scanStep& s : steps) {
    if (s.gate == nullptr) continue;
    const std::string& p = s.gate().pattern();
    if (p.empty()) return g;
    patterns.push_back(p);
  }
  if (patterns.empty() || patterns.size() > 64) return g;
  g.rowsAt.assign(steps.size(), gateSet::kNoRows);
  g.rowsMask.assign(steps.size(), 0);
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].rowPatterns == nullptr) continue;
    std::vector<std::string_view> rows = steps[i].rowPatterns();
    if (rows.empty() || patterns.size() + rows.size() > 64) continue;
    g.rowsAt[i] = patterns.size();
    g.rowsMask[i] = rows.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << rows.size()) - 1;
    patterns.insert(patterns.end(), rows.begin(), rows.end());
    g.rows += rows.size();
  }
  auto set = base::RegexSet::Compile(patterns);
  if (!set.ok()) return g;
  g.set = std::move(set).value();
  g.ok = true;
  return g;
}

// The set is matched on the first kGatedInputBytes bytes of a text: exactly
// what each gated family's own gate reads, since the families with a gate
// cut their input there or decline a longer one before the gate.
static_assert(phpdetail::kPHPMaxInput == ScanGate::kGatedInputBytes);
static_assert(python_detail::kPyMaxInput == ScanGate::kGatedInputBytes);
static_assert(lfi::kLFIMaxInput == ScanGate::kGatedInputBytes);
static_assert(kSSRFMaxInput == ScanGate::kGatedInputBytes);
// The command family's rows and tool names come from the same pass: it
// declines a text longer than that before reading them.
static_assert(cmd::kCMDMaxInput == ScanGate::kGatedInputBytes);

const gateSet& registeredGateSet() {
  static const gateSet g = buildGateSet(kSteps);
  return g;
}

}  // namespace

base::Error InitScanTables() {
  (void)registeredGateSet();
  return sqlGateTable().err;
}

std::span<const scanStep> registeredScanSteps() { return kSteps; }

size_t registeredGateCount() {
  const gateSet& g = registeredGateSet();
  return g.ok ? g.set.size() - g.rows : 0;
}

size_t registeredRowCount() { return registeredGateSet().ok ? registeredGateSet().rows : 0; }

semanticResult runScanSteps(std::string_view text, const SemanticConfig& config, std::span<const scanStep> steps,
                            scanMode mode, size_t joinAt) {
  const bool tasks = mode == scanMode::taskSteps;
  // Set below on the inline path: the answers of the gates of the registered
  // steps, matched in one pass; bit k for the k-th step that has a gate.
  const gateSet* gates = nullptr;
  uint64_t gateBits = 0;
  auto runStep = [&](const scanStep* s) {
    if (gates != nullptr && s->runGated != nullptr) {
      std::optional<bool> answer;
      if (s->gate != nullptr) {
        size_t bit = 0;
        for (const scanStep* p = steps.data(); p != s; ++p) bit += p->gate != nullptr;
        answer = ((gateBits >> bit) & 1) != 0;
      }
      std::optional<uint64_t> rows;
      const size_t index = static_cast<size_t>(s - steps.data());
      if (gates->rowsAt[index] != gateSet::kNoRows) rows = (gateBits >> gates->rowsAt[index]) & gates->rowsMask[index];
      return s->runGated(text, config, joinAt, answer, rows);
    }
    return joinAt != kNoJoin && s->runJoined ? s->runJoined(text, config, joinAt) : s->run(text, config);
  };
  std::array<const scanStep*, 16> fixed{};
  std::vector<const scanStep*> spill;
  size_t n = 0;
  for (const scanStep& s : steps) {
    if (!s.runs(config)) continue;
    if (n < fixed.size()) {
      fixed[n] = &s;
    } else {
      if (spill.empty()) spill.assign(fixed.begin(), fixed.end());
      spill.push_back(&s);
    }
    ++n;
  }
  if (n == 0) return {};
  const scanStep* const* active = spill.empty() ? fixed.data() : spill.data();
  if (n == 1) return runStep(active[0]);

  if (!tasks && steps.data() == std::data(kSteps) && steps.size() == std::size(kSteps) && registeredGateSet().ok) {
    gates = &registeredGateSet();
    gateBits = gates->set.MatchingMask(text.substr(0, ScanGate::kGatedInputBytes));
  }
  if (!tasks) {
    // Same pick as below, one step at a time: a later step replaces the best
    // only with a strictly greater score.
    semanticResult best;
    for (size_t i = 0; i < n; ++i) {
      semanticResult r = runStep(active[i]);
      if (r.score > best.score) best = std::move(r);
    }
    return best;
  }

  std::vector<semanticResult> slots(n);
  // Isolation keeps a waiting scan from picking up unrelated work (another
  // request's long scan) while its own steps finish; waiting threads still
  // run this scan's steps, so nested scans never block each other. The
  // calling thread takes the first step itself instead of only waiting.
  tbb::this_task_arena::isolate([&] {
    tbb::task_group group;
    for (size_t i = 1; i < n; ++i) {
      group.run([&, i] { slots[i] = runStep(active[i]); });
    }
    slots[0] = runStep(active[0]);
    group.wait();
  });
  semanticResult best;
  for (semanticResult& r : slots) {
    if (r.score > best.score) best = std::move(r);
  }
  return best;
}

SemanticConfig SemanticScanConfigFrom(int64_t blockThreshold, const RuleMap* ruleMap) {
  SemanticConfig c;
  c.BlockThreshold = blockThreshold < 1 ? 150 : blockThreshold;
  if (ruleMap == nullptr) return c;
  auto base = [&](int64_t ruleFile) -> int64_t {
    auto it = ruleMap->find(ruleFile);
    return it == ruleMap->end() ? 0 : it->second.BaseScore;
  };
  c.SQLiBaseScore = base(942);
  c.XSSBaseScore = base(941);
  c.CmdInjectionBaseScore = base(932);
  c.LFIBaseScore = base(930);
  c.PHPBaseScore = base(933);
  c.PythonBaseScore = base(934);
  c.SSRFBaseScore = base(935);
  c.JavaBaseScore = base(944);
  return c;
}

semanticResult SemanticScan(std::string_view text, SemanticConfig config) {
  return semanticScanIn(text, config, scanMode::automatic);
}

semanticResult semanticScanIn(std::string_view text, const SemanticConfig& config, scanMode mode, size_t joinAt) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (joinAt != kNoJoin) {
    size_t lead = static_cast<size_t>(trimmed.data() - text.data());
    joinAt = joinAt >= lead && joinAt - lead < trimmed.size() ? joinAt - lead : kNoJoin;
  }
  return runScanSteps(trimmed, config, kSteps, mode, joinAt);
}

bool hasXSSPreCheckChars(std::string_view text) {
  static constexpr std::string_view kWords[] = {"javascript:", "vbscript:", "data:text", "data:image/svg",
                                                 "expression("};
  // Whether text holds w at `at`, ASCII letters in either case.
  auto foldedAt = [&](size_t at, std::string_view w) {
    if (at > text.size() || text.size() - at < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      char c = text[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != w[k]) return false;
    }
    return true;
  };
  // A byte that decides alone ("<", ">", "&", "%", NUL), then the words.
  // Every word holds a ":" or ends in "n(". A word found in place is there
  // after any case mapping too, since its bytes are ASCII. One pass looks
  // for both and notes whether the text is all ASCII.
  static constexpr base::ByteSet kDecidingBytes(std::string_view("<>&%\0", 5));
  // Where a word can end: a ":" after a "t" or an "a", or a "(" after an
  // "n", in either case. JSON and form texts hold many ":" and "(" after
  // other bytes, so the pairs are sought sixteen at a time.
  auto wordEndsAt = [&](size_t i) {
    if (text[i] == '(') return i >= 10 && foldedAt(i - 10, "expression");
    return (i >= 10 && foldedAt(i - 10, "javascript")) || (i >= 8 && foldedAt(i - 8, "vbscript")) ||
           (i >= 4 && foldedAt(i - 4, "data") && (foldedAt(i + 1, "text") || foldedAt(i + 1, "image/svg")));
  };
  auto pairAt = [&](size_t i) {
    const char c = text[i], before = static_cast<char>(text[i - 1] | 0x20);
    return (c == ':' && (before == 't' || before == 'a')) || (c == '(' && before == 'n');
  };
  if (text.empty()) return false;
  if (kDecidingBytes.Has(static_cast<unsigned char>(text[0]))) return true;
  bool ascii = static_cast<unsigned char>(text[0]) < 0x80;
  size_t i = 1;
#if defined(__SSE2__)
  const __m128i colon = _mm_set1_epi8(':'), paren = _mm_set1_epi8('('), fold = _mm_set1_epi8(0x20);
  const __m128i t = _mm_set1_epi8('t'), a = _mm_set1_epi8('a'), n = _mm_set1_epi8('n');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  const __m128i pct = _mm_set1_epi8('%'), nul = _mm_setzero_si128();
  unsigned high = 0;
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i deciding = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(cur, lt), _mm_cmpeq_epi8(cur, gt)),
                                          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(cur, amp), _mm_cmpeq_epi8(cur, pct)),
                                                       _mm_cmpeq_epi8(cur, nul)));
    if (_mm_movemask_epi8(deciding) != 0) return true;
    high |= static_cast<unsigned>(_mm_movemask_epi8(cur));
    const __m128i before = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i - 1)), fold);
    const __m128i afterTA =
        _mm_and_si128(_mm_cmpeq_epi8(cur, colon), _mm_or_si128(_mm_cmpeq_epi8(before, t), _mm_cmpeq_epi8(before, a)));
    const __m128i afterN = _mm_and_si128(_mm_cmpeq_epi8(cur, paren), _mm_cmpeq_epi8(before, n));
    for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(afterTA, afterN))); m != 0; m &= m - 1)
      if (wordEndsAt(i + static_cast<size_t>(__builtin_ctz(m)))) return true;
  }
  ascii = ascii && high == 0;
#endif
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kDecidingBytes.Has(c)) return true;
    ascii = ascii && c < 0x80;
    if (pairAt(i) && wordEndsAt(i)) return true;
  }
  if (ascii) return false;
  // Other text lower-cases by Unicode rules, which can turn a non-ASCII
  // letter into one of the words' letters.
  std::string lower = base::ToLower(text);
  for (std::string_view w : kWords) {
    if (base::Contains(lower, w)) return true;
  }
  return false;
}

}  // namespace quarn::engine
