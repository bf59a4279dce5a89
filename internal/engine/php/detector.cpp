// The PHP detector: gate, evidence phases, scoring and match detail.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/engine/php/php.h"
#include "internal/engine/php/php_internal.h"

namespace quarn::engine {
namespace phpdetail {
namespace {

// Each entry gives the signal name, its confidence and its weight. Only the weight enters the
// score in analyzePHP; the confidence is carried along in the evidence. The names are also the
// keys of phpSignalToMatchDetail, so renaming one here without changing that table sends it to the
// generic "php_" fallback.
constexpr phpFixedSignal kSerializedObject{"serialized_object", 5, 3.0};
constexpr phpFixedSignal kSerializedArray{"serialized_array", 3, 1.5};
constexpr phpFixedSignal kMagicMethod{"magic_method_in_serialized", 5, 1.5};
constexpr phpFixedSignal kPopChain{"pop_chain", 5, 2.0};
constexpr phpFixedSignal kGadgetChainClass{"gadget_chain_class", 5, 3.5};
constexpr phpFixedSignal kSSTIPayload{"ssti_payload", 5, 3.0};
constexpr phpFixedSignal kTemplateInjectionActive{"template_injection_active", 4, 2.5};
constexpr phpFixedSignal kTemplateExpression{"template_expression", 2, 1.0};
constexpr phpFixedSignal kTwigBlockTag{"twig_block_tag", 4, 2.0};
constexpr phpFixedSignal kBladePHPDirective{"blade_php_directive", 5, 2.5};
constexpr phpFixedSignal kBladeRawOutput{"blade_raw_output", 3, 1.5};
constexpr phpFixedSignal kSmartyPHPTag{"smarty_php_tag", 5, 3.0};
constexpr phpFixedSignal kSmartyLiteral{"smarty_literal", 2, 1.0};
constexpr phpFixedSignal kNullByteEvasion{"null_byte_evasion", 3, 1.5};
constexpr phpFixedSignal kHexEncoding{"hex_encoding", 2, 1.0};
constexpr phpFixedSignal kOctalEncoding{"octal_encoding", 2, 1.0};
constexpr phpFixedSignal kUnicodeEscape{"unicode_escape", 2, 1.0};
constexpr phpFixedSignal kChrChainObfuscation{"chr_chain_obfuscation", 3, 1.5};
// Kept apart from the fixed signals because the signal name is put together at run time, from
// "chr_resolved_" and the class of the function found.
constexpr int kChrResolvedConfidence = 5;
constexpr double kChrResolvedWeight = 3.0;
constexpr phpFixedSignal kMultiEncoding{"multi_encoding", 2, 0.75};
constexpr phpFixedSignal kPHPScriptTag{"php_script_tag", 5, 2.5};
constexpr phpFixedSignal kPregReplaceEval{"preg_replace_eval", 5, 3.0};
constexpr phpFixedSignal kConcatEvasion{"concat_evasion_function", 5, 2.5};
constexpr phpFixedSignal kComplexVarInterpolation{"complex_variable_interpolation", 3, 1.5};
constexpr phpFixedSignal kPharWrapper{"phar_wrapper", 5, 3.0};
constexpr phpFixedSignal kDataWrapper{"data_wrapper_php", 5, 3.0};
constexpr phpFixedSignal kExpectWrapper{"expect_wrapper", 5, 3.0};
constexpr phpFixedSignal kFilterChain{"php_filter_chain", 5, 3.0};
constexpr phpFixedSignal kInputWrapper{"php_input_wrapper", 5, 3.0};

// Class-name prefixes of well-known deserialisation gadget chains (byte for byte).
constexpr std::array<std::string_view, 17> kGadgetPrefixes = {
    "Illuminate\\",  "Symfony\\",           "Doctrine\\",   "Monolog\\",           "Guzzle\\",
    "GuzzleHttp\\",  "Phalcon\\",           "Zend\\",       "Laminas\\",           "Yii\\",
    "PHPMailer\\PHPMailer", "SwiftMailer\\", "SplDoublyLinkedList", "SplObjectStorage", "SplPriorityQueue",
    "PDOStatement", "ArrayObject"};

}  // namespace

// Looks for serialized PHP values. An object outranks an array, and the magic-method,
// second-object and class-name tests count only once an object was found, so they add to
// serialized_object and never stand alone. An object with a second one scores 3.0 + 2.0 before the
// multiplier. `text` is what gets matched; `raw` only supplies the context of the records.
std::vector<SemanticEvidence> collectPHPSerializationEvidence(std::string_view text, const std::string& location,
                                                              std::string_view raw) {
  const PHPTables& t = phpTables();
  std::vector<SemanticEvidence> out;
  // Every pattern needs "O:" or "a:"; without either nothing can match.
  if (text.find(':') == std::string_view::npos) return out;
  phpLazyContext ctx(raw);
  bool object = t.serObject.Match(text);
  if (object) out.push_back(phpRecord(kSerializedObject, location, ctx.get()));
  if (!object && t.serArray.Match(text)) out.push_back(phpRecord(kSerializedArray, location, ctx.get()));
  if (object && t.serMagic.Match(text)) out.push_back(phpRecord(kMagicMethod, location, ctx.get()));
  if (object && t.serTwoObjects.Match(text)) out.push_back(phpRecord(kPopChain, location, ctx.get()));
  if (object) {
    // Group 1 holds the class name as byte offsets into `text`. The prefix test respects case, so
    // "Monolog\Handler" is a gadget and "monolog\Handler" is not. Bare names such as "ArrayObject"
    // are prefixes too and also accept longer class names.
    for (const auto& groups : t.serClassName.FindAllSubmatchIndex(text)) {
      std::string_view name = text.substr(groups[1].begin, groups[1].end - groups[1].begin);
      bool gadget = std::any_of(kGadgetPrefixes.begin(), kGadgetPrefixes.end(),
                                [&](std::string_view p) { return base::HasPrefix(name, p); });
      if (gadget) {
        // The context is the class name itself, not an excerpt of the request, so the record shows
        // which class was found. One gadget is enough, hence the break: further ones would repeat
        // the signal without raising the score.
        out.push_back(phpRecord(kGadgetChainClass, location, truncCtx(name)));
        break;
      }
    }
  }
  return out;
}

// Tells an active template expression from a plain placeholder: true when some "{{...}}" holds a
// call, filter, member access or index character. In "{{ a }} {{ b.c }}" the first pair has none,
// the search resumes behind its "}}", and the "." in the second pair gives true. An opening
// without a closing pair ends the search with false.
bool phpTemplateHasDangerousExpr(std::string_view text) {
  size_t from = 0;
  while (true) {
    size_t open = text.find("{{", from);
    if (open == std::string_view::npos) return false;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return false;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    if (inner.find_first_of("()|.[]") != std::string_view::npos) return true;
    from = close + 2;
  }
}

// Collects template evidence in two parts: at most one record for the expression itself, then the
// block, Blade and Smarty tests, which are independent of it and of each other. A single text can
// therefore yield several signals whose weights add up.
std::vector<SemanticEvidence> collectPHPTemplateEvidence(std::string_view text, const std::string& location,
                                                         std::string_view raw) {
  const PHPTables& t = phpTables();
  std::vector<SemanticEvidence> out;
  // Every template pattern needs one of "{" or "@"; without them nothing can match.
  if (text.find_first_of("{@") == std::string_view::npos) return out;
  phpLazyContext ctx(raw);
  // A known payload takes the place of the general expression test. Were both recorded, the same
  // braces would count twice, as 3.0 + 2.5 for an active expression.
  if (t.tplPayload.Match(text)) {
    out.push_back(phpRecord(kSSTIPayload, location, ctx.get()));
  } else if (t.tplExpression.Match(text)) {
    out.push_back(phpRecord(phpTemplateHasDangerousExpr(text) ? kTemplateInjectionActive : kTemplateExpression, location,
                         ctx.get()));
  }
  if (t.tplBlock.Match(text)) out.push_back(phpRecord(kTwigBlockTag, location, ctx.get()));
  if (t.tplBladePHP.Match(text)) out.push_back(phpRecord(kBladePHPDirective, location, ctx.get()));
  if (t.tplBladeRaw.Match(text)) out.push_back(phpRecord(kBladeRawOutput, location, ctx.get()));
  if (t.tplSmartyPHP.Match(text)) out.push_back(phpRecord(kSmartyPHPTag, location, ctx.get()));
  if (t.tplSmartyLiteral.Match(text)) out.push_back(phpRecord(kSmartyLiteral, location, ctx.get()));
  return out;
}

// Covers constructs by pattern on the whole normalised text, without tokens. The cheap character
// checks in front only save regex runs; a change to one of the patterns must keep its check true,
// or matches get lost silently.
std::vector<SemanticEvidence> collectPHPRegexFallback(std::string_view text, const std::string& location,
                                                      std::string_view raw) {
  const PHPTables& t = phpTables();
  std::vector<SemanticEvidence> out;
  phpLazyContext ctx(raw);
  // Each test below is skipped only when the text lacks a character its
  // pattern cannot match without (none of them folds under (?i)).
  auto has = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
  if (has("<") && t.fbScriptTag.Match(text)) out.push_back(phpRecord(kPHPScriptTag, location, ctx.get()));
  if (has("_") && has("(") && t.fbPregReplaceEval.Match(text)) out.push_back(phpRecord(kPregReplaceEval, location, ctx.get()));
  if (has(".") && text.find_first_of("'\"") != std::string_view::npos) {
    // A match counts only when its joined pieces name a known function, so 'sys'.'tem' is evidence
    // while 'foo'.'bar' is not. Lower-casing before the lookup covers PHP's case-insensitive
    // function names. The break keeps it to one record.
    for (const std::string& m : t.fbConcat.FindAll(text, 4)) {
      if (t.funcClasses.count(base::ToLower(phpAssembleConcatString(m))) != 0) {
        out.push_back(phpRecord(kConcatEvasion, location, ctx.get()));
        break;
      }
    }
  }
  if (has("${") && t.fbComplexVar.Match(text)) out.push_back(phpRecord(kComplexVarInterpolation, location, ctx.get()));
  // The wrapper tests are not exclusive: a text that uses two different wrappers gets a record for
  // each, and both weights count.
  if (has("://")) {
    if (t.fbPhar.Match(text)) out.push_back(phpRecord(kPharWrapper, location, ctx.get()));
    if (t.fbDataWrapper.Match(text)) out.push_back(phpRecord(kDataWrapper, location, ctx.get()));
    if (t.fbExpect.Match(text)) out.push_back(phpRecord(kExpectWrapper, location, ctx.get()));
    if (t.fbFilterChain.Match(text)) out.push_back(phpRecord(kFilterChain, location, ctx.get()));
    if (t.fbInputWrapper.Match(text)) out.push_back(phpRecord(kInputWrapper, location, ctx.get()));
  }
  return out;
}

// Settles the thresholds from general to specific: policy value or family default, then the
// method's entry, then matching routes, each overriding the one before. With a policy block of 5,
// 4 for the method and 3 for a matching route, the result is 3. Block and soft are overridden
// separately, so an entry may set just one and leave the other at zero.
std::pair<double, double> resolvePHPThresholds(const std::map<std::string, SemanticThresholds>& methodThresholds,
                                               const std::map<std::string, SemanticThresholds>& routeThresholds,
                                               const std::map<std::string, double>& /*methodRisk*/,
                                               std::string_view method, std::string_view route, double block,
                                               double soft) {
  // Written as !(x > 0) so that a NaN also takes the default.
  if (!(block > 0)) block = kPHPFamily.defaultBlock;
  if (!(soft > 0)) soft = kPHPFamily.defaultSoft;
  std::string m = base::ToUpper(base::TrimSpace(method));
  // The lookup is exact on the trimmed, upper-cased method, so policy keys have to be in upper
  // case: " post " finds "POST".
  if (auto it = methodThresholds.find(m); it != methodThresholds.end()) {
    if (it->second.Block > 0) block = it->second.Block;
    if (it->second.Soft > 0) soft = it->second.Soft;
  }
  std::string r = base::ToLower(base::TrimSpace(route));
  if (!r.empty()) {
    // A key matches anywhere in the route, without regard to case. The map is walked in key order
    // and later matches overwrite earlier ones, so for "/api/admin/x" the key "/api/admin" wins
    // over "/api", which sorts before it.
    for (const auto& [key, pair] : routeThresholds) {
      if (!base::Contains(r, base::ToLower(key))) continue;
      if (pair.Block > 0) block = pair.Block;
      if (pair.Soft > 0) soft = pair.Soft;
    }
  }
  // Soft is capped at block, so that a blocking score also reaches the soft threshold. A block of
  // 2 with a soft of 3 becomes {2, 2}.
  return {block, std::min(soft, block)};
}

// Looks up the factor for the method, with the same upper-case key rule as the thresholds. A
// missing, zero, negative or NaN entry gives 1.0, so a policy cannot switch the score off or turn
// it negative here.
double resolvePHPRiskMultiplier(const std::map<std::string, SemanticThresholds>& /*methodThresholds*/,
                                const std::map<std::string, SemanticThresholds>& /*routeThresholds*/,
                                const std::map<std::string, double>& methodRisk, std::string_view method) {
  auto it = methodRisk.find(base::ToUpper(base::TrimSpace(method)));
  if (it != methodRisk.end() && it->second > 0) return it->second;
  return 1.0;
}

namespace {

// The detector; `scan` set: a call of the scan entry.
PHPSemanticResult analyzePHP(std::string_view input, std::string_view method, std::string_view route,
                             std::string_view location, const PHPSemanticPolicy* policy, const ScanGate* scan) {
  const PHPTables& t = phpTables();
  if (policy == nullptr) policy = &t.builtinPolicy;

  PHPSemanticResult result;
  // Only the direct entry point gets its input copied back. Results of the scan entry have an
  // empty Raw.
  if (scan == nullptr) result.Raw = std::string(input);
  // Oversized input is cut, not refused: the first kPHPMaxInput bytes are analysed as usual, while
  // Raw above keeps the full text. Everything below, including the evidence context, works on the
  // cut text.
  std::string_view request = input.size() > kPHPMaxInput ? input.substr(0, kPHPMaxInput) : input;
  if (base::TrimSpace(request).empty()) return result;

  // The caller's gate answer is used when it has one; an unset `matched` means that the gate still
  // has to run here.
  const bool gateRaw = scan != nullptr && scan->matched ? *scan->matched : t.gate.Match(request);
  // A text the normalisation keeps, the gate has already judged.
  if (scan != nullptr && !gateRaw && phpNormalizeKeeps(request)) return result;
  auto [normalized, facts] = phpNormalize(request);
  result.Normalized = std::move(normalized);
  // A reference into the result, so Normalized must not be moved or changed while the collectors
  // read from it.
  const std::string& norm = result.Normalized;

  // The gate may open on either form, because an encoded payload can show its telltale text only
  // after normalisation. When normalisation changed nothing, the second run would repeat the first
  // answer and is skipped. A result that leaves here has Normalized set, but its thresholds and
  // evidence are not filled in.
  if (!gateRaw && (norm == request || !t.gate.Match(norm))) return result;
  const std::string loc = location.empty() ? std::string("payload") : std::string(location);

  auto [block, soft] = resolvePHPThresholds(policy->MethodThreshold, policy->RouteThreshold, policy->MethodRisk, method,
                                            route, policy->BlockThreshold, policy->SoftThreshold);
  result.BlockThreshold = block;
  result.SoftThreshold = soft;
  double multiplier = resolvePHPRiskMultiplier(policy->MethodThreshold, policy->RouteThreshold, policy->MethodRisk,
                                               method);

  std::vector<SemanticEvidence> ev;
  ev.reserve(kPHPMaxEvidence);
  auto append = [&ev](std::vector<SemanticEvidence>&& more) {
    for (SemanticEvidence& e : more) ev.push_back(std::move(e));
  };

  // The order of the collectors is part of the result: it decides which records survive the cap,
  // the order of the summation and which of two equally heavy signals comes first. A collector
  // placed elsewhere can change verdicts and TopSignal.
  append(collectPHPTokenEvidence(mergeAdjacentIdents(tokenizePHP(norm)), norm, loc, request));
  append(collectPHPSerializationEvidence(norm, loc, request));
  append(collectPHPTemplateEvidence(norm, loc, request));

  phpLazyContext ctx(request);
  auto fact = [&](const phpFixedSignal& f) { ev.push_back(phpRecord(f, loc, ctx.get())); };
  // These facts come from phpNormalize because the escapes themselves may be gone from the
  // normalised text; the collectors could no longer see them.
  if (facts.HadNullBytes) fact(kNullByteEvasion);
  if (facts.HadHexEscape) fact(kHexEncoding);
  if (facts.HadOctalEscape) fact(kOctalEncoding);
  if (facts.HadUnicodeEscape) fact(kUnicodeEscape);
  // The chain is evidence by itself, weight 1.5. If it also resolves to a known function name, a
  // second record with weight 3.0 is added under its own signal, which makes 4.5 together. An
  // unresolved or unknown name leaves just the first.
  if (facts.HadChrChain) {
    fact(kChrChainObfuscation);
    std::string resolved = phpResolveChrChain(norm);
    if (!resolved.empty()) {
      std::string name = base::ToLower(resolved);
      if (auto it = t.funcClasses.find(name); it != t.funcClasses.end()) {
        ev.push_back(SemanticEvidence{"chr_resolved_" + it->second.signal,
                                      static_cast<double>(kChrResolvedConfidence), kChrResolvedWeight, loc,
                                      "chr_chain\xE2\x86\x92" + name});
      }
    }
  }
  // A single decoding pass is ordinary for request data; only a second one counts as layering.
  if (facts.URLDecodePasses >= 2) fact(kMultiEncoding);

  append(collectPHPRegexFallback(norm, loc, request));

  // Text hidden in base64 goes through the token collector once more, but not through the
  // serialization, template or fallback collectors. The "_decoded" location and the "decoded_"
  // prefix keep these records apart. Because of the prefix, a function present both in plain and
  // in encoded form counts as two signals in the score.
  std::string decoded = phpDecodeBase64Content(norm);
  if (!decoded.empty()) {
    std::vector<SemanticEvidence> more =
        collectPHPTokenEvidence(mergeAdjacentIdents(tokenizePHP(decoded)), decoded, loc + "_decoded", request);
    for (SemanticEvidence& e : more) e.Signal = "decoded_" + e.Signal;
    append(std::move(more));
  }

  // The cap applies before the sort, so the records collected first stay, whatever their weight.
  // Only the surviving ones are scored.
  if (ev.size() > kPHPMaxEvidence) ev.resize(kPHPMaxEvidence);
  if (ev.empty()) return result;

  // Highest weight per distinct signal, summed in order of first appearance.
  std::vector<std::pair<std::string_view, double>> best;
  // The keys are views into the signal strings of `ev`. They hold only while `ev` is neither
  // resized nor reordered, so the sum has to be finished before the sort below.
  best.reserve(ev.size());
  for (const SemanticEvidence& e : ev) {
    auto it = std::find_if(best.begin(), best.end(), [&](const auto& b) { return b.first == e.Signal; });
    if (it == best.end()) {
      best.emplace_back(e.Signal, e.Weight);
    } else if (e.Weight > it->second) {
      // Repeats of a signal do not add up. Records of 1.5, 3.0 and 1.5 under one signal contribute
      // 3.0, so repeating a construct does not inflate the score.
      it->second = e.Weight;
    }
  }
  double sum = 0;
  for (const auto& b : best) sum += b.second;
  double score = sum * multiplier;

  // Heaviest first, with collection order kept among equal weights. TopSignal is thus the same on
  // every run for the same input, and front() below has an element because empty evidence has
  // already returned.
  std::stable_sort(ev.begin(), ev.end(),
                   [](const SemanticEvidence& a, const SemanticEvidence& b) { return a.Weight > b.Weight; });
  result.Evidence = std::move(ev);
  result.Score = score;
  result.TopSignal = result.Evidence.front().Signal;
  result.Severity = SeverityFor(score, block);
  result.BlockHit = score >= block;
  result.SoftHit = result.BlockHit || score >= soft;
  return result;
}

}  // namespace

// Entry for a caller that has already run the gate. The non-null gate pointer also tells
// analyzePHP to leave Raw empty and to drop text early when normalisation would keep it as it is.
PHPSemanticResult scanPHPSemantic(std::string_view input, std::string_view method, std::string_view route,
                                  std::string_view location, const PHPSemanticPolicy* policy, ScanGate gate) {
  return analyzePHP(input, method, route, location, policy, &gate);
}

}  // namespace phpdetail

using namespace phpdetail;

// The direct entry: without a ScanGate, analyzePHP runs the gate itself and returns the whole
// input in Raw.
PHPSemanticResult AnalyzePHPSemantic(std::string_view input, std::string_view method, std::string_view route,
                                     std::string_view location, const PHPSemanticPolicy* policy) {
  return analyzePHP(input, method, route, location, policy, nullptr);
}

// Turns a signal into its match detail, with the exact table first. Several signals may share one
// detail, for instance file_read and file_write. The map is built on first use and holds views of
// literals, so nothing in it can expire.
std::string phpSignalToMatchDetail(std::string_view signal) {
  static const std::unordered_map<std::string_view, std::string_view> kDetails = {
      {"code_execution", "php_code_execution"},
      {"code_execution_regex", "php_code_execution"},
      {"command_execution", "php_command_execution"},
      {"file_read", "php_file_operation"},
      {"file_write", "php_file_operation"},
      {"file_access", "php_file_operation"},
      {"file_delete", "php_file_operation"},
      {"file_enum", "php_file_operation"},
      {"config_read", "php_config_manipulation"},
      {"config_write", "php_config_manipulation"},
      {"deserialization", "php_deserialization"},
      {"dynamic_call", "php_dynamic_call"},
      {"callback_abuse", "php_callback_abuse"},
      {"info_disclosure", "php_info_disclosure"},
      {"extension_load", "php_extension_load"},
      {"env_manipulation", "php_env_manipulation"},
      {"obfuscation_decode", "php_obfuscation"},
      {"network_access", "php_network_access"},
      {"reflection", "php_reflection"},
      {"php_open_tag", "php_code_tag"},
      {"php_short_tag", "php_code_tag"},
      {"eval_obfuscated", "php_eval_obfuscated"},
      {"dynamic_inclusion", "php_dynamic_inclusion"},
      {"superglobal_access", "php_superglobal"},
      {"variable_function_call", "php_variable_function"},
      {"variable_variable", "php_variable_variable"},
      {"backtick_execution", "php_backtick_execution"},
      {"serialized_object", "php_serialized_object"},
      {"magic_method_in_serialized", "php_magic_method"},
      {"pop_chain", "php_pop_chain"},
      {"ssti_payload", "php_template_injection"},
      {"twig_block_tag", "php_template_injection"},
      {"template_injection_active", "php_template_injection"},
      {"blade_php_directive", "php_blade_injection"},
      {"smarty_php_tag", "php_smarty_injection"},
      {"null_byte_evasion", "php_null_byte"},
      {"octal_encoding", "php_octal_encoding"},
      {"unicode_escape", "php_unicode_escape"},
      {"chr_chain_obfuscation", "php_chr_chain"},
      {"php_script_tag", "php_script_tag"},
      {"preg_replace_eval", "php_preg_replace_eval"},
      {"concat_evasion_function", "php_concat_evasion"},
      {"phar_wrapper", "php_phar_wrapper"},
      {"data_wrapper_php", "php_data_wrapper"},
      {"expect_wrapper", "php_expect_wrapper"},
      {"php_filter_chain", "php_filter_chain"},
      {"php_input_wrapper", "php_input_wrapper"},
  };
  if (auto it = kDetails.find(signal); it != kDetails.end()) return std::string(it->second);
  constexpr std::string_view kDecoded = "decoded_";
  // A decoded signal keeps its own name and is not mapped through the table: "decoded_file_read"
  // becomes "php_decoded_file_read", not "php_file_operation".
  if (base::HasPrefix(signal, kDecoded)) return "php_decoded_" + std::string(signal.substr(kDecoded.size()));
  // The function class is dropped here, so the resolved chains of all classes share one detail.
  // Without this line they would fall through and get one detail per class.
  if (base::HasPrefix(signal, "chr_resolved_")) return "php_chr_resolved";
  // Signals without an entry just get the prefix: "hex_encoding" becomes "php_hex_encoding". An
  // empty signal gives "php_", unlike lfiSignalToMatchDetail, which returns an empty text.
  return "php_" + std::string(signal);
}

}  // namespace quarn::engine
