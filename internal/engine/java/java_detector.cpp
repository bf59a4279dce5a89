/*
 * Scores a text for signs of Java attack payloads and turns the score into a severity and block or
 * soft hits. A regex gate first rejects texts that match neither raw nor normalized. The rest is
 * normalized, tokenized and lower-cased, and ten phases read these forms and return weighted
 * evidence without seeing each other's results. analyzeJava then merges records by signal, caps
 * their number, sums weight times confidence, applies the method's risk factor and compares the
 * total with the policy's thresholds. The pattern and weight tables come from javatables::get(),
 * and the two public entries differ in the gate verdict and text copies.
 */
#include "internal/engine/java/java_detector.h"

#include <utf8proc.h>

#include <algorithm>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/engine/java/java_tables.h"

namespace quarn::engine {
namespace {

// Input beyond this length is not examined. It is taken from ScanGate so that a gate verdict
// handed in and the phases here use the same bound.
constexpr size_t kJavaCut = ScanGate::kGatedInputBytes;
// Upper bound on the records that survive merging, and therefore also on how many can add to the
// score.
constexpr size_t kJavaMaxRecords = 28;

JavaSemanticEvidence rec(std::string signal, double conf, double weight, const char* location, const char* context) {
  return JavaSemanticEvidence{std::move(signal), conf, weight, location, context};
}

// MethodThreshold and RouteThreshold stay empty, so no method or route has its own limits by
// default. The risk keys are upper case because analyzeJava upper-cases the method before the
// lookup; a method without an entry counts as 1.0.
JavaSemanticPolicy builtinJavaPolicy() {
  JavaSemanticPolicy p;
  p.BlockThreshold = 3.0;
  p.SoftThreshold = 1.5;
  p.MethodRisk = {{"GET", 1.0}, {"POST", 1.15}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.05}};
  return p;
}

// The needle must not be empty, since the position moves on by its length and would otherwise
// stand still. Overlaps are skipped: "aa" is counted twice in "aaaa", not three times.
size_t countNonOverlapping(std::string_view s, std::string_view needle) {
  size_t n = 0, i = 0;
  while ((i = s.find(needle, i)) != std::string_view::npos) {
    ++n;
    i += needle.size();
  }
  return n;
}

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Standard base64 with padding required: the length must be whole quanta.
std::optional<std::string> decodePadded(std::string_view s, bool urlSafe) {
  // A token of 10 characters is refused here before any decoding, while one of 12 goes on to the
  // decoder for the chosen alphabet.
  if (s.size() % 4 != 0) return std::nullopt;
  return urlSafe ? base::Base64URLDecode(s) : base::Base64StdDecode(s);
}

// A phase rule that holds when its pattern matches anywhere.
struct PatternRule {
  const base::Regex* re;
  const char* signal;
  double conf, weight;
  const char* context;
};

void applyRules(std::initializer_list<PatternRule> rules, const std::string& text, const char* location,
                std::vector<JavaSemanticEvidence>& out) {
  // A rule adds one record at most, however often its pattern occurs, and records come out in the
  // order of the list.
  for (const PatternRule& r : rules)
    if (r.re->Match(text)) out.push_back(rec(r.signal, r.conf, r.weight, location, r.context));
}

// The bounds check here and in isType lets callers look ahead from any index without testing the
// size themselves.
bool isIdent(const std::vector<javaToken>& t, size_t i) { return i < t.size() && t[i].Type == javaTokIdent; }
bool isType(const std::vector<javaToken>& t, size_t i, javaTokenType k) { return i < t.size() && t[i].Type == k; }

}  // namespace

// Makes text from the input usable inside a signal name by turning each rune that is not a letter,
// a decimal digit or an underscore into one underscore, so "java.lang.runtime" becomes
// "java_lang_runtime".
std::string sanitizeSignal(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    base::DecodedRune d = base::DecodeRune(s, i);
    // The size tells a byte that failed to decode from a properly encoded U+FFFD, which takes
    // three bytes in UTF-8.
    bool invalid = d.rune == base::kReplacementChar && d.size == 1;
    bool keep = false;
    if (!invalid) {
      if (d.rune == '_') {
        keep = true;
      } else {
        auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(d.rune));
        keep = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
               cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
      }
    }
    if (keep) {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    } else {
      out.push_back('_');
    }
    i += static_cast<size_t>(d.size);
  }
  // The limit counts bytes, not characters, and excludes the prefix the caller puts in front.
  if (out.size() > 40) out.resize(40);
  return out;
}

// Joins the longest run of identifiers separated by dots, beginning at start. A dot without an
// identifier after it ends the name, so the tokens of "java.lang.(" give "java.lang". The result
// is empty when start is not an identifier.
std::string extractDottedClassName(const std::vector<javaToken>& t, size_t start) {
  if (!isIdent(t, start)) return {};
  std::string name = t[start].Value;
  size_t i = start;
  while (isType(t, i + 1, javaTokDot) && isIdent(t, i + 2)) {
    i += 2;
    name += ".";
    name += t[i].Value;
  }
  return name;
}

// Expects pos to be the index of a dot. Follows the chain to the right, stepping over argument
// lists: ".getRuntime().exec(x)" gives getRuntime and exec. It stops after eight names, which
// bounds the work done for one dot.
std::vector<std::string> collectChainMethods(const std::vector<javaToken>& t, size_t pos) {
  std::vector<std::string> names;
  while (names.size() < 8 && isType(t, pos, javaTokDot) && isIdent(t, pos + 1)) {
    names.push_back(t[pos + 1].Value);
    size_t after = pos + 2;
    if (isType(t, after, javaTokLParen)) {
      // Depth counting finds the parenthesis that closes this call, so names used inside the
      // arguments do not enter the chain. If it is never closed, pos lands beyond the last token
      // and the loop condition ends the walk.
      int depth = 0;
      size_t j = after;
      for (; j < t.size(); ++j) {
        if (t[j].Type == javaTokLParen) ++depth;
        if (t[j].Type == javaTokRParen && --depth == 0) break;
      }
      pos = j + 1;
    } else {
      pos = after;
    }
  }
  return names;
}

// Looks for two methods in the given order, not necessarily adjacent, in the chain that starts at
// this dot. The order of the table, not of the chain, decides which pair is reported when several
// fit.
std::string detectMethodChain(const std::vector<javaToken>& t, size_t dot) {
  std::vector<std::string> names = collectChainMethods(t, dot);
  if (names.size() < 2) return {};
  for (std::string& n : names) n = base::ToLower(n);
  for (const auto& [first, second] : javatables::get().chainPairs) {
    // Taking the earliest occurrence of the first name leaves the longest tail to search, so no
    // later occurrence needs to be tried.
    auto it = std::find(names.begin(), names.end(), first);
    if (it == names.end()) continue;
    if (std::find(it + 1, names.end(), second) != names.end()) return first + "_" + second;
  }
  return {};
}

// Rates identifiers by their neighbours: the weight comes from the table, the confidence from
// whether the name is used as a call or merely mentioned. One identifier can yield a class, a
// method and a qualified-name record together.
std::vector<JavaSemanticEvidence> javaPhase1TokenEvidence(const std::vector<javaToken>& t) {
  const auto& tables = javatables::get();
  std::vector<JavaSemanticEvidence> out;
  for (size_t i = 0; i < t.size() && t[i].Type != javaTokEnd; ++i) {
    if (t[i].Type == javaTokIdent) {
      std::string name = base::ToLower(t[i].Value);
      // A following dot or parenthesis suggests use: "Runtime.getRuntime()" gives its first name
      // confidence 0.75, whereas the bare word gets 0.5.
      bool nextDotOrParen = isType(t, i + 1, javaTokDot) || isType(t, i + 1, javaTokLParen);
      if (auto c = tables.classWeights.find(name); c != tables.classWeights.end()) {
        out.push_back(nextDotOrParen ? rec("java_class_" + name, 0.75, c->second, "token", "class_invoke")
                                     : rec("java_class_" + name, 0.5, c->second, "token", "class_ref"));
      }
      if (auto m = tables.methodWeights.find(name); m != tables.methodWeights.end()) {
        bool dotBefore = i > 0 && t[i - 1].Type == javaTokDot;
        bool parenAfter = isType(t, i + 1, javaTokLParen);
        if (dotBefore && parenAfter) {
          out.push_back(rec("java_method_" + name, 0.85, m->second, "token", "method_call"));
        } else if (parenAfter) {
          out.push_back(rec("java_method_" + name, 0.7, m->second, "token", "function_call"));
        } else {
          out.push_back(rec("java_method_" + name, 0.5, m->second, "token", "method_ref"));
        }
      }
      // At least two segments are required. The test is repeated at the later segments of a name,
      // so "a.b.c" is tried as "a.b.c" and then as "b.c"; the prefixes are compared in lower case.
      if (i + 2 < t.size() && t[i + 1].Type == javaTokDot && t[i + 2].Type == javaTokIdent) {
        std::string dotted = base::ToLower(extractDottedClassName(t, i));
        for (const std::string& prefix : tables.dangerousClassPrefixes) {
          if (base::HasPrefix(dotted, prefix)) {
            out.push_back(rec("java_fqcn_" + sanitizeSignal(dotted), 0.9, 1.5, "token", "fully_qualified_class"));
            break;
          }
        }
      }
    } else if (t[i].Type == javaTokDot && isIdent(t, i + 1)) {
      // This runs at each dot followed by an identifier, so a long chain can report the same pair
      // several times. The merge in analyzeJava reduces them to one record.
      std::string chain = detectMethodChain(t, i);
      if (!chain.empty()) out.push_back(rec("java_chain_" + chain, 0.9, 1.8, "token", "method_chain"));
    }
  }
  return out;
}

std::vector<JavaSemanticEvidence> javaPhase2JNDI(const std::string& norm, const std::string& lower) {
  const auto& t = javatables::get();
  std::vector<JavaSemanticEvidence> out;
  if (t.jndiLookup.Match(norm)) out.push_back(rec("jndi_lookup", 0.98, 3.0, "jndi", "jndi_expression"));
  if (t.jndiBareProtocol.Match(norm)) out.push_back(rec("jndi_bare_protocol", 0.92, 2.5, "jndi", "bare_jndi_ref"));
  if (t.log4shellObfuscated.Match(norm))
    out.push_back(rec("log4shell_obfuscated", 0.97, 3.0, "jndi", "nested_lookup_obfuscation"));
  if (t.log4jNested.Match(norm)) {
    // The number of "${" openings refines the rating. Two with an environment lookup give
    // confidence 1.0 and weight 2.5; two without it give 0.8 and 1.5. From four on, both values
    // are fixed and the environment lookup no longer matters.
    size_t n = countNonOverlapping(lower, "${");
    bool env = t.log4jEnvLookup.Match(norm);
    double conf = env ? 0.9 : 0.7, weight = env ? 2.0 : 1.0;
    if (n >= 4) {
      conf = 0.95;
      weight = 2.5;
    } else if (n >= 2) {
      // The cap keeps confidence within 1.0 if the base value of 0.9 is ever raised.
      conf = std::min(1.0, conf + 0.1);
      weight += 0.5;
    }
    out.push_back(rec("log4j_nested_lookup", conf, weight, "jndi", "nested_lookup"));
  }
  // Only the first scheme found in this order is recorded, so a text with several adds the weight
  // once. "ldap" does not hide "ldaps", because the "://" is part of the search.
  for (const char* proto : {"ldap", "ldaps", "rmi", "dns", "iiop", "corba", "nds", "nis"}) {
    if (contains(lower, std::string(proto) + "://")) {
      out.push_back(rec(std::string("jndi_protocol_") + proto, 0.85, 2.0, "jndi", "protocol_ref"));
      break;
    }
  }
  return out;
}

std::vector<JavaSemanticEvidence> javaPhase3ExpressionLanguage(const std::string& norm) {
  const auto& t = javatables::get();
  std::vector<JavaSemanticEvidence> out;
  // These rules are independent: an expression that fits several patterns gets a record for each,
  // and their scores add up.
  applyRules({
      {&t.spelType, "spel_type_access", 0.95, 2.5, "spel_T_operator"},
      {&t.spelNew, "spel_new_dangerous", 0.92, 2.2, "spel_instantiation"},
      {&t.spelVar, "spel_var_access", 0.85, 2.0, "spel_variable"},
      {&t.ognlStatic, "ognl_static_access", 0.95, 2.5, "ognl_static_method"},
      {&t.ognlContext, "ognl_context_access", 0.93, 2.3, "ognl_security_bypass"},
      {&t.ognlExec, "ognl_exec", 0.95, 2.8, "ognl_command_exec"},
      {&t.jspEL, "jsp_el_access", 0.88, 2.0, "jsp_implicit_object"},
      {&t.uelChain, "uel_method_chain", 0.93, 2.5, "unified_el_exec"},
      {&t.elClassChain, "el_class_chain", 0.9, 2.2, "el_reflection_chain"},
  }, norm, "el", out);
  return out;
}

// Called after serialBase64 has matched, to name a class inside the payload. It decodes at most
// three candidates and returns at the first word found, so it adds one record at most, and the
// order of kWords decides between words in the same candidate.
void javaCheckBase64Payload(const std::string& norm, std::vector<JavaSemanticEvidence>& out) {
  static const char* const kWords[] = {"runtime",          "processbuilder",     "classloader",        "scriptengine",
                                       "objectinputstream", "xmldecoder",        "transformerfactory", "invokertransformer",
                                       "chainedtransformer", "lazymap",          "tiedmapentry",       "hashtable",
                                       "templatesi",        "jdbcrowset",        "beanfactory",        "jndi"};
  for (const std::string& m : javatables::get().base64Payload.FindAll(norm, 3)) {
    auto decoded = decodePadded(m, false);
    // The URL-safe alphabet matters for candidates with "-" or "_", which the standard one does
    // not contain.
    if (!decoded) decoded = decodePadded(m, true);
    if (!decoded) continue;
    std::string low = base::ToLower(*decoded);
    for (const char* w : kWords) {
      if (contains(low, w)) {
        out.push_back(rec(std::string("serial_payload_") + w, 0.95, 2.8, "deser", "decoded_gadget_class"));
        return;
      }
    }
  }
}

std::vector<JavaSemanticEvidence> javaPhase4Deserialization(const std::string& norm, const std::string& lower) {
  const auto& t = javatables::get();
  std::vector<JavaSemanticEvidence> out;
  // Matched on the lower-cased text, so the case of the hex digits makes no difference.
  if (t.serialHex.Match(lower)) out.push_back(rec("java_serial_hex", 0.95, 2.5, "deser", "serialized_object_magic"));
  if (t.serialBase64.Match(norm)) {
    out.push_back(rec("java_serial_base64", 0.95, 2.5, "deser", "base64_serialized_object"));
    javaCheckBase64Payload(norm, out);
  }
  bool fastjsonType = t.fastjsonType.Match(norm);
  if (fastjsonType) out.push_back(rec("fastjson_type_attack", 0.93, 2.3, "deser", "fastjson_polymorphic"));
  if (contains(lower, "@type") && t.fastjsonAutotype.Match(norm))
    out.push_back(rec("fastjson_autotype", 0.85, 1.5, "deser", "fastjson_autotype_config"));
  bool jackson = t.jacksonTyping.Match(norm);
  if (jackson) out.push_back(rec("jackson_default_typing", 0.85, 1.8, "deser", "jackson_polymorphic"));
  // The combined record is added to the two single ones. Together they give 2.139 + 1.53 + 3.8 =
  // 7.469, which is beyond the critical mark of 4.5 under the built-in thresholds with risk 1.0.
  if (jackson && fastjsonType)
    out.push_back(rec("jackson_polymorph_rce", 0.95, 4.0, "deser", "jackson_polymorph_rce_chain"));
  if (t.xstreamGadget.Match(norm)) out.push_back(rec("xstream_gadget", 0.92, 2.3, "deser", "xstream_xml_deser"));
  if (t.snakeyaml.Match(norm)) out.push_back(rec("snakeyaml_constructor", 0.93, 2.5, "deser", "yaml_constructor_attack"));
  if (t.gadgetClass.Match(norm)) out.push_back(rec("gadget_chain_class", 0.92, 2.2, "deser", "known_gadget_class"));
  if (t.deserCode.Match(norm)) out.push_back(rec("deser_code_pattern", 0.7, 1.2, "deser", "deserialization_api"));
  return out;
}

std::vector<JavaSemanticEvidence> javaPhase5Reflection(const std::string& norm) {
  const auto& t = javatables::get();
  std::vector<JavaSemanticEvidence> out;
  if (t.reflectForName.Match(norm)) out.push_back(rec("reflect_forname", 0.9, 1.8, "reflect", "class_forname_string"));
  // Needed before the invoke test because it strengthens that record. Invoke alone contributes 0.7
  // * 1.2 = 0.84; with setAccessible the two records contribute 1.86 + 1.408 = 3.268, enough to
  // reach the built-in block threshold of 3.0.
  bool setAccessible = t.reflectSetAccessible.Match(norm);
  if (t.reflectInvoke.Match(norm)) {
    out.push_back(setAccessible ? rec("reflect_invoke", 0.93, 2.0, "reflect", "reflection_method_call")
                                : rec("reflect_invoke", 0.7, 1.2, "reflect", "reflection_method_call"));
  }
  if (setAccessible) out.push_back(rec("reflect_setaccessible", 0.88, 1.6, "reflect", "security_manager_bypass"));
  if (t.reflectDefineClass.Match(norm))
    out.push_back(rec("reflect_defineclass", 0.9, 2.0, "reflect", "dynamic_class_definition"));
  if (t.sunUnsafe.Match(norm)) out.push_back(rec("sun_unsafe", 0.92, 2.2, "reflect", "sun_misc_unsafe"));
  if (t.methodHandle.Match(norm)) out.push_back(rec("method_handle", 0.7, 1.0, "reflect", "method_handle_api"));
  return out;
}

// Rebuilds the text of the first character array found, from quoted characters and from numeric
// codes, so that the caller can search it for words. Codes 101, 120, 101, 99 become "exec". No
// array gives an empty string.
std::string resolveJavaCharArray(const std::string& norm) {
  const auto& t = javatables::get();
  auto m = t.charArrayBody.FindSubmatch(norm);
  if (!m) return {};
  const std::string& body = (*m)[1];
  std::string literals, numbers;
  for (const auto& g : t.charLiteral.FindAllSubmatch(body)) literals += g[1];
  for (const auto& g : t.charNumber.FindAllSubmatch(body)) {
    int v = std::stoi(g[1]);
    // Codes outside printable ASCII are dropped, which also keeps the cast to char in range.
    if (v >= 32 && v <= 126) numbers.push_back(static_cast<char>(v));
  }
  return literals + numbers;
}

// Joins the literals of the first concatenation chain only, so "Run" + "time" becomes "Runtime".
// The caller lower-cases the result before comparing.
std::string resolveJavaStringConcat(const std::string& norm) {
  const auto& t = javatables::get();
  auto chain = t.concatChain.Find(norm);
  if (!chain) return {};
  std::string joined;
  for (const auto& g : t.concatLiteral.FindAllSubmatch(*chain)) joined += g[1];
  return joined;
}

// Needs the raw text as well as its normal form: an escape is visible only in the former, the word
// it spells only in the latter.
std::vector<JavaSemanticEvidence> javaPhase6Obfuscation(std::string_view raw, const std::string& norm,
                                                        const std::string& lower) {
  const auto& t = javatables::get();
  std::vector<JavaSemanticEvidence> out;
  if (contains(raw, "\\u") || contains(raw, "\\U")) {
    std::string rawLower = base::ToLower(raw);
    for (const char* w : {"runtime", "processbuilder", "exec", "forname", "classloader", "scriptengine",
                          "objectinputstream", "jndi"}) {
      if (contains(lower, w) && !contains(rawLower, w)) {
        out.push_back(rec(std::string("obfuscation_unicode_") + w, 0.93, 2.0, "obfuscation", "unicode_escape_evasion"));
        break;
      }
    }
  }
  if (t.charArrayGate.Match(norm)) {
    std::string resolved = base::ToLower(resolveJavaCharArray(norm));
    if (!resolved.empty()) {
      for (const char* w : {"runtime", "exec", "processbuilder", "forname", "classloader", "cmd", "/bin/sh", "jndi"}) {
        if (contains(resolved, w)) {
          out.push_back(rec(std::string("obfuscation_chararray_") + w, 0.93, 2.2, "obfuscation",
                            "char_array_construction"));
          break;
        }
      }
    }
  }
  // A weak hint by design of its numbers: 0.6 * 0.8 = 0.48, below the built-in soft threshold of
  // 1.5 unless other evidence joins it.
  if (t.stringBuilder.Match(norm))
    out.push_back(rec("obfuscation_stringbuilder", 0.6, 0.8, "obfuscation", "string_builder_concat"));
  if (t.concatGate.Match(norm)) {
    std::string joined = base::ToLower(resolveJavaStringConcat(norm));
    if (!joined.empty()) {
      for (const char* w : {"runtime", "exec", "processbuilder", "forname", "classloader", "jndi", "ldap", "rmi"}) {
        if (contains(joined, w)) {
          out.push_back(rec(std::string("obfuscation_concat_") + w, 0.88, 1.8, "obfuscation", "string_concat_evasion"));
          break;
        }
      }
    }
  }
  // Use of the API is recorded whatever the tokens hold. A decoded token with a listed word raises
  // the contribution from 0.8 * 1.5 = 1.2 to 0.95 * 2.5 = 2.375. Only the standard alphabet is
  // tried here.
  if (t.base64API.Match(norm)) {
    bool dangerous = false;
    for (const std::string& tok : t.base64Token.FindAll(norm)) {
      auto d = decodePadded(tok, false);
      if (!d) continue;
      std::string low = base::ToLower(*d);
      for (const char* w : {"runtime", "processbuilder", "exec", "classloader", "jndi", "java.lang", "javax.naming"}) {
        if (contains(low, w)) {
          dangerous = true;
          break;
        }
      }
      if (dangerous) break;
    }
    out.push_back(dangerous ? rec("obfuscation_base64", 0.95, 2.5, "obfuscation", "base64_decode_api")
                            : rec("obfuscation_base64", 0.8, 1.5, "obfuscation", "base64_decode_api"));
  }
  if (auto hex = t.hexRun.Find(lower)) {
    // Only the first hex run is examined, up to 100 decoded bytes. The limit is even so that the
    // cut itself never splits a pair of digits.
    std::string digits = hex->substr(0, 200);
    if (auto d = base::HexDecode(digits)) {
      std::string low = base::ToLower(*d);
      if (contains(low, "runtime") || contains(low, "processbuilder") || contains(low, "classloader"))
        out.push_back(rec("obfuscation_hex_class", 0.88, 2.0, "obfuscation", "hex_encoded_class_bytes"));
    }
  }
  return out;
}

std::vector<JavaSemanticEvidence> javaPhase7Scripting(const std::string& norm) {
  const auto& t = javatables::get();
  std::vector<JavaSemanticEvidence> out;
  applyRules({
      {&t.scriptEngine, "scripting_engine", 0.85, 1.8, "scriptengine_api"},
      {&t.nashorn, "scripting_nashorn", 0.88, 2.0, "nashorn_js_engine"},
      {&t.graalvm, "scripting_graalvm", 0.85, 1.8, "graalvm_polyglot"},
      {&t.groovy, "scripting_groovy", 0.9, 2.2, "groovy_code_exec"},
      {&t.groovyMeta, "groovy_meta_programming", 0.88, 2.5, "groovy_metaprog_override"},
      {&t.beanshell, "scripting_beanshell", 0.88, 2.0, "beanshell_interpreter"},
      {&t.kotlin, "scripting_kotlin", 0.82, 1.6, "kotlin_scripting"},
  }, norm, "scripting", out);
  return out;
}

std::vector<JavaSemanticEvidence> javaPhase8XML(const std::string& norm, const std::string& lower) {
  const auto& t = javatables::get();
  std::vector<JavaSemanticEvidence> out;
  if (t.xmlDecoder.Match(norm)) out.push_back(rec("xml_decoder", 0.9, 2.0, "xml", "xmldecoder_deser"));
  if (t.xmlTransformer.Match(norm)) {
    // The names of template classes or of a stylesheet instruction separate a likely attack from
    // ordinary use of a transformer, which gets the lower rating.
    bool strong = contains(lower, "templates") || contains(lower, "stylesheetpi");
    out.push_back(strong ? rec("xml_transformer", 0.88, 1.8, "xml", "xslt_processor")
                         : rec("xml_transformer", 0.7, 1.2, "xml", "xslt_processor"));
  }
  if (t.xsltExec.Match(norm)) out.push_back(rec("xslt_exec", 0.85, 1.8, "xml", "xslt_code_execution"));
  if (t.xxeEntity.Match(norm)) {
    out.push_back(rec("xxe_entity", 0.92, 2.2, "xml", "external_entity_decl"));
    // The search stops at the second declaration, since two are enough. The chain record comes on
    // top of the single one: 0.92 * 2.2 + 0.93 * 3.0 = 4.814.
    if (t.entityDecl.FindAllIndex(norm, 2).size() >= 2 || t.paramEntity.Match(norm))
      out.push_back(rec("xxe_entity_chain", 0.93, 3.0, "xml", "chained_external_entities"));
  }
  if (t.xinclude.Match(norm)) out.push_back(rec("xinclude", 0.88, 2.0, "xml", "xinclude_injection"));
  // Tested outside the external entity check, because expansion needs only internal declarations.
  if (countNonOverlapping(lower, "<!entity") >= 3)
    out.push_back(rec("xml_entity_expansion", 0.9, 2.0, "xml", "billion_laughs_candidate"));
  return out;
}

std::vector<JavaSemanticEvidence> javaPhase9Templates(const std::string& norm) {
  const auto& t = javatables::get();
  std::vector<JavaSemanticEvidence> out;
  applyRules({{&t.freemarker, "template_freemarker", 0.88, 2.0, "freemarker_injection"},
              {&t.velocity, "template_velocity", 0.88, 2.0, "velocity_injection"},
              {&t.thymeleaf, "template_thymeleaf", 0.88, 2.0, "thymeleaf_injection"},
              {&t.pebble, "template_pebble", 0.85, 1.8, "pebble_injection"}},
             norm, "template", out);
  return out;
}

// Reads the text with regexes where phase 1 reads tokens. Its signals have names of their own, so
// they add to the token evidence for the same code rather than being merged with it.
std::vector<JavaSemanticEvidence> javaPhase10Regex(const std::string& norm, const std::string& lower) {
  const auto& t = javatables::get();
  std::vector<JavaSemanticEvidence> out;
  if (t.runtimeExec.Match(norm)) out.push_back(rec("regex_runtime_exec", 0.95, 2.5, "regex", "runtime_exec_chain"));
  if (t.javaPackage.Match(norm)) out.push_back(rec("regex_java_package", 0.8, 1.2, "regex", "dangerous_package_ref"));
  if (t.springFramework.Match(norm)) {
    bool strong = contains(lower, "classpathxmlapplicationcontext") || contains(lower, "filesystemxmlapplicationcontext");
    out.push_back(strong ? rec("regex_spring_framework", 0.92, 2.0, "regex", "spring_injection")
                         : rec("regex_spring_framework", 0.85, 1.5, "regex", "spring_injection"));
  }
  if (t.dangerousImport.Match(norm)) out.push_back(rec("regex_import", 0.7, 0.8, "regex", "dangerous_import"));
  if (t.jdbcURL.Match(norm)) out.push_back(rec("regex_jdbc_url", 0.82, 1.5, "regex", "jdbc_url_injection"));
  if (t.javaAgent.Match(norm)) out.push_back(rec("regex_java_agent", 0.85, 1.8, "regex", "java_instrumentation"));
  return out;
}

// Folds the four kinds of token signal into one form: "java_method_exec" and "java_class_exec"
// both become "java_exec". Other signals, such as "jndi_lookup", pass through unchanged.
std::string javaSignalToMatchDetail(std::string_view top) {
  for (std::string_view prefix : {"java_class_", "java_method_", "java_fqcn_", "java_chain_"}) {
    if (base::HasPrefix(top, prefix)) return "java_" + std::string(top.substr(prefix.size()));
  }
  return std::string(top);
}

namespace {

// The detector; `scan` set: a call of the scan entry.
JavaSemanticResult analyzeJava(std::string_view input, std::string_view method, std::string_view route,
                               const JavaSemanticPolicy* policy, const ScanGate* scan) {
  const auto& tables = javatables::get();
  // The built-in policy with the given one's entries over it; the maps are
  // referred to, not copied, so a call allocates nothing for its policy.
  static const JavaSemanticPolicy kBuiltin = builtinJavaPolicy();
  // A threshold overrides the built-in one only if it is above zero, and a map only if it is not
  // empty. A map is replaced as a whole: a policy whose MethodRisk holds just GET loses the
  // built-in factor for POST. Both arms of each map choice are const lvalues of one type, which is
  // what lets the references bind without a copy.
  struct {
    double BlockThreshold;
    double SoftThreshold;
    const decltype(kBuiltin.MethodThreshold)& MethodThreshold;
    const decltype(kBuiltin.RouteThreshold)& RouteThreshold;
    const decltype(kBuiltin.MethodRisk)& MethodRisk;
  } merged{
      policy != nullptr && policy->BlockThreshold > 0 ? policy->BlockThreshold : kBuiltin.BlockThreshold,
      policy != nullptr && policy->SoftThreshold > 0 ? policy->SoftThreshold : kBuiltin.SoftThreshold,
      policy != nullptr && !policy->MethodThreshold.empty() ? policy->MethodThreshold : kBuiltin.MethodThreshold,
      policy != nullptr && !policy->RouteThreshold.empty() ? policy->RouteThreshold : kBuiltin.RouteThreshold,
      policy != nullptr && !policy->MethodRisk.empty() ? policy->MethodRisk : kBuiltin.MethodRisk,
  };
  JavaSemanticResult r;
  // Set before the early returns, so a result without evidence still reports the thresholds;
  // method and route limits replace them further down.
  r.BlockThreshold = merged.BlockThreshold;
  r.SoftThreshold = merged.SoftThreshold;
  if (scan == nullptr) r.Raw = std::string(input);

  std::string_view cut = input.substr(0, std::min(input.size(), kJavaCut));
  if (base::TrimSpace(cut).empty()) return r;
  std::string norm;
  // A verdict supplied by the scan entry spares a run of the gate on the raw text. Without one,
  // the gate is run here.
  bool gateRaw = scan != nullptr && scan->matched ? *scan->matched : tables.gate.Match(cut);
  if (!gateRaw) {
    // The normal form of such a text is the text itself: the gate has
    // already said no.
    if (isJavaNormalForm(cut)) return r;
    // Nor can the gate match a normal form that differs only in white space:
    // its alternatives hold no blank and read white space only through \s,
    // which matches a run as well as the one blank that replaces it. The
    // exception is a "." that a line break stops and a blank does not: in
    // "!!.*javax" (the other alternatives with ".*" begin with one that
    // matches on its own).
    if (onlyJavaBlanksToCollapse(cut) && cut.find("!!") == std::string_view::npos) return r;
    // Normalizing can uncover what the raw text hid, so the gate gets a second try on the normal
    // form. When the raw text has matched already, that second test is skipped.
    norm = normalizeJavaInput(cut);
    if (!tables.gate.Match(norm)) return r;
  } else {
    norm = normalizeJavaInput(cut);
  }
  if (scan == nullptr) r.Normalized = norm;
  std::vector<javaToken> tokens = javaMergeAdjacentIdents(tokenizeJava(norm));
  std::string lower = base::ToLower(norm);

  // The order of the phases shows in the result: merging keeps a signal where it was first seen,
  // and the front record later supplies TopSignal.
  std::vector<JavaSemanticEvidence> all = javaPhase1TokenEvidence(tokens);
  auto append = [&](std::vector<JavaSemanticEvidence> v) {
    for (auto& e : v) all.push_back(std::move(e));
  };
  append(javaPhase2JNDI(norm, lower));
  append(javaPhase3ExpressionLanguage(norm));
  append(javaPhase4Deserialization(norm, lower));
  append(javaPhase5Reflection(norm));
  // Receives the shortened raw text, not the full input, so that it compares the same stretch that
  // was normalized.
  append(javaPhase6Obfuscation(cut, norm, lower));
  append(javaPhase7Scripting(norm));
  append(javaPhase8XML(norm, lower));
  append(javaPhase9Templates(norm));
  append(javaPhase10Regex(norm, lower));

  std::vector<JavaSemanticEvidence> kept;
  std::unordered_map<std::string, size_t> index;
  for (auto& e : all) {
    // try_emplace copies the signal as its key, so moving the record afterwards does not disturb
    // the index. The stored number is the place the record is about to take in kept.
    auto [it, fresh] = index.try_emplace(e.Signal, kept.size());
    if (fresh) {
      kept.push_back(std::move(e));
    } else if (e.Confidence * e.Weight > kept[it->second].Confidence * kept[it->second].Weight) {
      kept[it->second] = std::move(e);
    }
  }
  // Sorting happens only when records must be dropped, so the weakest go. A list that fits keeps
  // the order in which the phases found it.
  if (kept.size() > kJavaMaxRecords) {
    std::sort(kept.begin(), kept.end(), [](const JavaSemanticEvidence& a, const JavaSemanticEvidence& b) {
      return a.Confidence * a.Weight > b.Confidence * b.Weight;
    });
    kept.resize(kJavaMaxRecords);
  }
  r.Evidence = std::move(kept);
  if (r.Evidence.empty()) return r;

  double sum = 0;
  // A lone jndi_lookup gives 0.98 * 3.0 = 2.94. With the built-in policy that is a soft hit for
  // GET, while POST raises it to 2.94 * 1.15 = 3.381 and blocks.
  for (const auto& e : r.Evidence) sum += e.Weight * e.Confidence;
  double risk = 1.0;
  double block = merged.BlockThreshold, soft = merged.SoftThreshold;
  if (!method.empty()) {
    std::string m = base::ToUpper(method);
    if (auto it = merged.MethodRisk.find(m); it != merged.MethodRisk.end()) risk = it->second;
    if (auto it = merged.MethodThreshold.find(m); it != merged.MethodThreshold.end()) {
      block = it->second.Block;
      soft = it->second.Soft;
    }
  }
  // Comes after the method so that route limits win over method limits, as a pair. The route must
  // equal the key exactly, and the method's risk factor still applies.
  if (!route.empty()) {
    if (auto it = merged.RouteThreshold.find(std::string(route)); it != merged.RouteThreshold.end()) {
      block = it->second.Block;
      soft = it->second.Soft;
    }
  }
  r.Score = sum * risk;
  r.BlockThreshold = block;
  r.SoftThreshold = soft;
  // Tested from the highest limit down, so the first match is the most severe. With a block
  // threshold of 3.0, critical begins at 4.5.
  if (r.Score >= 1.5 * block) {
    r.Severity = "critical";
  } else if (r.Score >= block) {
    r.Severity = "high";
  } else if (r.Score >= soft) {
    r.Severity = "medium";
  } else if (r.Score > 0) {
    r.Severity = "low";
  }
  r.TopSignal = r.Evidence.front().Signal;
  // A block always sets the soft hit too, even if a policy puts its soft threshold above the block
  // threshold.
  if (r.Score >= block) {
    r.BlockHit = r.SoftHit = true;
  } else if (r.Score >= soft) {
    r.SoftHit = true;
  }
  return r;
}

}  // namespace

// The null gate makes the detector run its own gate and fill Raw and Normalized in the result. The
// location argument has no influence.
JavaSemanticResult AnalyzeJavaSemantic(std::string_view input, std::string_view method, std::string_view route,
                                       std::string_view /*location*/, const JavaSemanticPolicy* policy) {
  return analyzeJava(input, method, route, policy, nullptr);
}

// Leaves Raw and Normalized unset, which spares copying the text. The gate is a by-value parameter
// whose address is used only during the call.
JavaSemanticResult scanJavaSemantic(std::string_view input, std::string_view method, std::string_view route,
                                    std::string_view /*location*/, const JavaSemanticPolicy* policy, ScanGate gate) {
  return analyzeJava(input, method, route, policy, &gate);
}

}  // namespace quarn::engine
