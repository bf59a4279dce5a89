/*
 * Scores a request for signs of Python code injection and names the match. analyzePy clips and
 * normalises the input, leaves early when the gate matches neither the raw nor the normalised
 * text, then lets the collectors append records to one list. The list is capped, each distinct
 * signal is counted once, and the sum times the method's risk multiplier is held against the block
 * and soft thresholds. Both entry points share this path: the scan entry may bring a gate verdict
 * along and gets no Raw text back. The collectors' order matters, because it decides which records
 * the cap keeps and how equal weights are ranked.
 */
#include "internal/engine/python/python.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/engine/python/py_internal.h"

namespace quarn::engine {
namespace python_detail {
namespace {

// Built-in policy values; the family differs from the shared scheme in its
// scoring and route matching, not in these.
const FamilyConstants kPyFamily{3.0, 1.5, 1.0, 1.15, 1.1, 1.1, 1.05, false};

constexpr size_t kMaxScoredRecords = 24;

// The early results of this family carry an empty severity. A call of the
// scan entry (`scan` set) leaves Raw empty.
PySemanticResult earlyResult(std::string_view input, std::string normalized, const ScanGate* scan) {
  PySemanticResult r;
  if (scan == nullptr) r.Raw = std::string(input);
  r.Normalized = std::move(normalized);
  return r;
}

// The prefix makes these signals distinct from those of the plain text, so code_execution and
// decoded_code_execution both add to the score.
void prefixDecoded(std::vector<SemanticEvidence>& records) {
  for (SemanticEvidence& e : records) e.Signal.insert(0, "decoded_");
}

void append(std::vector<SemanticEvidence>& out, std::vector<SemanticEvidence>&& more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

void collectEncodingFacts(const pyNormalizeFacts& f, std::string_view normalized, const std::string& location,
                          const std::string& ctx, std::vector<SemanticEvidence>& out) {
  if (f.HadNullBytes) out.push_back(pyEvidence("null_byte_evasion", 3, 1.5, location, ctx));
  if (f.HadHexEscape) out.push_back(pyEvidence("hex_encoding", 2, 1.0, location, ctx));
  if (f.HadOctalEscape) out.push_back(pyEvidence("octal_encoding", 2, 1.0, location, ctx));
  if (f.HadUnicodeEscape) out.push_back(pyEvidence("unicode_escape", 2, 1.0, location, ctx));
  if (f.HadChrChain) {
    out.push_back(pyEvidence("chr_chain_obfuscation", 3, 1.5, location, ctx));
    // The lookup uses the lower-case form, so the case of the resolved name does not matter. A
    // chain that resolves to nothing, or to a name not in builtinFuncs, adds no second record.
    std::string resolved = base::ToLowerASCII(pyResolveChrChain(normalized));
    if (!resolved.empty()) {
      auto it = tables().builtinFuncs.find(resolved);
      if (it != tables().builtinFuncs.end())
        out.push_back(pyEvidence("chr_resolved_" + it->second.signal, 5, 3.0, location,
                                 "chr_chain\xE2\x86\x92" + resolved));
    }
  }
  // A single URL decoding pass leaves no record; it takes two.
  if (f.URLDecodePasses >= 2) out.push_back(pyEvidence("multi_encoding", 2, 0.75, location, ctx));
}

}  // namespace

// Settles the two thresholds in rising priority: the values passed in, then the method's entry,
// then the matching route entries. A value of zero or below in an entry leaves the one before it
// in force, so an entry may set just one of the two.
std::pair<double, double> resolvePyThresholds(const std::map<std::string, SemanticThresholds>& methodEntries,
                                              const std::map<std::string, SemanticThresholds>& routeEntries,
                                              std::string_view method, std::string_view route, double block,
                                              double soft) {
  double b = block, s = soft;
  // Written as !(x > 0) so that a NaN also takes the default.
  if (!(b > 0)) b = kPyFamily.defaultBlock;
  if (!(s > 0)) s = kPyFamily.defaultSoft;
  auto apply = [&](const SemanticThresholds& p) {
    if (p.Block > 0) b = p.Block;
    if (p.Soft > 0) s = p.Soft;
  };
  // The method is trimmed and put in upper case but the keys are not, so an entry applies only if
  // its key is stored in upper case.
  if (auto it = methodEntries.find(base::ToUpper(base::TrimSpace(method))); it != methodEntries.end()) apply(it->second);
  std::string r = base::ToLower(base::TrimSpace(route));
  if (!r.empty()) {
    // A key applies anywhere in the route, so the empty key applies to every route.
    for (const auto& [key, pair] : routeEntries) {
      // Every matching key is applied in map order, so the last one wins: for route "/api/login",
      // the key "/api/login" sorts after "/api" and overrides it.
      if (r.find(base::ToLower(key)) != std::string::npos) apply(pair);
    }
  }
  // The soft threshold is held at or below the block threshold: block 3 with soft 5 gives 3 and 3.
  return {b, std::min(b, s)};
}

namespace {

// The detector; `scan` set: a call of the scan entry.
PySemanticResult analyzePy(std::string_view input, std::string_view method, std::string_view route,
                           std::string_view location, const PySemanticPolicy* policy, const ScanGate* scan) {
  // Declared at function level because policy may point to it until the end of the call.
  PySemanticPolicy builtin;
  if (policy == nullptr) {
    builtin = BuiltinPolicy(kPyFamily);
    policy = &builtin;
  }
  // All later steps work on this clipped view, while Raw keeps the whole input.
  const std::string_view request = input.substr(0, kPyMaxInput);
  if (base::TrimSpace(request).empty()) return earlyResult(input, {}, scan);

  const pyTables& t = tables();
  // A verdict supplied by the caller saves a second gate run; without one the gate is run here on
  // the clipped text.
  const bool gateRaw = scan != nullptr && scan->matched ? *scan->matched : t.gate.Match(request);
  // A text the normalisation keeps, the gate has already judged.
  if (scan != nullptr && !gateRaw && pyNormalizeKeeps(request)) return earlyResult(input, {}, scan);
  auto [normalized, facts] = pyNormalize(request);
  // A normalisation that changed nothing needs no second gate test.
  if (!gateRaw && (normalized == request || !t.gate.Match(normalized)))
    return earlyResult(input, std::move(normalized), scan);

  PySemanticResult result = earlyResult(input, std::move(normalized), scan);
  // A reference into result, not a copy: Normalized must stay unchanged while the collectors read
  // it.
  const std::string& text = result.Normalized;
  auto [block, soft] =
      resolvePyThresholds(policy->MethodThreshold, policy->RouteThreshold, method, route, policy->BlockThreshold,
                          policy->SoftThreshold);
  result.BlockThreshold = block;
  result.SoftThreshold = soft;
  const double multiplier = ResolveRiskMultiplier(*policy, method);
  const std::string loc = location.empty() ? std::string("payload") : std::string(location);
  // Every record of a call carries the same context.
  const std::string ctx = pyTruncCtx(request);

  std::vector<SemanticEvidence> ev;
  ev.reserve(kMaxScoredRecords);
  append(ev, collectPyTokenEvidence(mergeAdjacentPyIdents(tokenizePython(text)), loc, ctx));
  collectPyPickleEvidence(text, loc, ctx, ev);
  collectPySSTIEvidence(text, loc, ctx, ev);
  collectEncodingFacts(facts, text, loc, ctx, ev);
  collectPySandboxEvidence(text, loc, ctx, ev);
  if (std::string decoded = pyDecodeBase64Content(text); !decoded.empty()) {
    // The decoded content takes the same token path as the text, with "_decoded" added to the
    // location and the context still taken from the request.
    auto more = collectPyTokenEvidence(mergeAdjacentPyIdents(tokenizePython(decoded)), loc + "_decoded", ctx);
    prefixDecoded(more);
    append(ev, std::move(more));
  }
  collectPyRegexFallback(text, loc, ctx, ev);

  // The cut comes before the sort, so it keeps the first 24 records collected, not the 24
  // heaviest. Moving a collector up or down can therefore change the score.
  if (ev.size() > kMaxScoredRecords) ev.resize(kMaxScoredRecords);
  // Unlike the early results above, this one already carries the resolved thresholds.
  if (ev.empty()) return result;

  // Each distinct signal counts once, with its largest weight; confidence
  // plays no part. Summed in the order the signals first appear.
  std::vector<std::pair<std::string_view, double>> best;
  // The keys in best are views into the signals of ev, so this pass must be finished before the
  // sort moves those strings. Two command_execution records of 3.5 add 3.5, not 7, while signals
  // of 3.5 and 1.5 add 5.
  for (const SemanticEvidence& e : ev) {
    auto it = std::find_if(best.begin(), best.end(), [&](const auto& b) { return b.first == e.Signal; });
    if (it == best.end()) {
      best.emplace_back(e.Signal, e.Weight);
    } else if (e.Weight > it->second) {
      it->second = e.Weight;
    }
  }
  double sum = 0;
  for (const auto& [signal, weight] : best) sum += weight;
  result.Score = sum * multiplier;

  // A stable sort keeps records of equal weight in the order they were collected, so TopSignal is
  // the earliest of the heaviest ones.
  std::stable_sort(ev.begin(), ev.end(),
                   [](const SemanticEvidence& a, const SemanticEvidence& b) { return a.Weight > b.Weight; });
  result.Evidence = std::move(ev);
  result.TopSignal = result.Evidence.front().Signal;
  result.Severity = SeverityFor(result.Score, result.BlockThreshold);
  result.BlockHit = result.Score >= result.BlockThreshold;
  result.SoftHit = result.BlockHit || result.Score >= result.SoftThreshold;
  return result;
}

}  // namespace

PySemanticResult scanPySemantic(std::string_view input, std::string_view method, std::string_view route,
                                std::string_view location, const PySemanticPolicy* policy, ScanGate gate) {
  // gate is a by-value parameter and lives until the call returns, so passing its address down is
  // enough.
  return analyzePy(input, method, route, location, policy, &gate);
}

}  // namespace python_detail

using namespace python_detail;

PySemanticResult AnalyzePySemantic(std::string_view input, std::string_view method, std::string_view route,
                                   std::string_view location, const PySemanticPolicy* policy) {
  // The null gate pointer marks a direct call: the gate is run here and Raw is filled in.
  return analyzePy(input, method, route, location, policy, nullptr);
}

std::string pySignalToMatchDetail(std::string_view signal) {
  const auto& details = tables().matchDetails;
  // An exact entry in the table wins over the prefix rules below.
  if (auto it = details.find(signal); it != details.end()) return it->second;
  // 8 is the length of "decoded_". This test comes before the others, so a decoded decorator
  // signal keeps its full name instead of becoming python_decorator_abuse.
  if (signal.starts_with("decoded_")) return "python_decoded_" + std::string(signal.substr(8));
  // Whatever name the chain resolved to, the detail is the same; the name itself remains in the
  // signal.
  if (signal.starts_with("chr_resolved_")) return "python_chr_resolved";
  if (signal.starts_with("decorator_")) return "python_decorator_abuse";
  return "python_" + std::string(signal);
}

}  // namespace quarn::engine
