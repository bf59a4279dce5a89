// The PHP detector's patterns and vocabulary, built once per process.
#include <mutex>

#include "internal/engine/php/php.h"
#include "internal/engine/php/php_internal.h"

namespace quarn::engine {

// The initialiser is positional, so its order must follow the fields of FamilyConstants. A const
// at namespace scope would normally be private to its source file; the extern declaration in
// php.h, included above, is what gives this one external linkage.
const FamilyConstants kPHPFamily{3.0, 1.5, 1.0, 1.15, 1.1, 1.1, 1.05, false};

namespace phpdetail {
namespace {

// The gate: one alternation, case-insensitive, in this order.
constexpr const char* kGateAlternatives[] = {
    R"(<\?(?:php\b|=|\s))",
    R"(\$_(?:GET|POST|REQUEST|COOKIE|SERVER|FILES|ENV|SESSION)\b)",
    R"(\b(?:eval|assert|system|exec|passthru|shell_exec|popen|proc_open|pcntl_exec)\s*\()",
    R"(\\(?:eval|assert|system|exec|passthru|shell_exec|popen|proc_open)\s*\()",
    R"(\b(?:base64_decode|gzinflate|gzuncompress|str_rot13|convert_uudecode)\s*\()",
    R"(\b(?:unserialize|maybe_unserialize)\s*\()",
    R"(\b(?:call_user_func|call_user_func_array|forward_static_call)\s*\()",
    R"(\b(?:include|require|include_once|require_once)\s*[\($])",
    R"(\b(?:phpinfo|php_uname|get_defined_vars|get_defined_functions)\s*\()",
    R"(\b(?:create_function|preg_replace)\s*\()",
    R"(\bchr\s*\(\s*\d)",
    R"(O:\d+:")",
    R"(a:\d+:\{)",
    R"(\{\{.*\}\})",
    R"(\{%\s*)",
    R"(<script\s[^>]*language\s*=\s*["']?php)",
    R"(\$\{)",
    R"(\$\$\w)",
    R"(phar://)",
    R"(expect://)",
    R"(php://(?:filter|input|stdin|fd|memory|temp))",
    R"(data://[^,]*(?:text/plain|application/x-httpd-php))",
    R"(<<<\s*['"]?\w)",
    R"(\\[0-7]{3})",
    R"(\\u\{[0-9a-fA-F])",
    R"(`.+`)",
};

// One row of the function vocabulary; build turns it into a phpFuncClass keyed by name.
struct FuncRow {
  const char* name;
  const char* signal;
  double weight;
  int confidence;
};

// Names must be lower case, because the token phase folds an identifier before looking it up. Rows
// sharing a signal don't add up, since the score takes the highest weight per distinct signal:
// system at 3.5 beside exec at 3.0 contributes 3.5, while system beside phpinfo contributes 3.5 +
// 2.0.
constexpr FuncRow kFuncClasses[] = {
    {"eval", "code_execution", 3.5, 5},
    {"assert", "code_execution", 3.0, 5},
    {"create_function", "code_execution", 3.0, 5},
    {"preg_replace", "code_execution_regex", 2.0, 3},
    {"system", "command_execution", 3.5, 5},
    {"exec", "command_execution", 3.0, 5},
    {"passthru", "command_execution", 3.5, 5},
    {"shell_exec", "command_execution", 3.5, 5},
    {"popen", "command_execution", 3.0, 5},
    {"proc_open", "command_execution", 3.0, 5},
    {"pcntl_exec", "command_execution", 3.0, 5},
    {"proc_nice", "command_execution", 1.5, 3},
    {"expect_popen", "command_execution", 3.0, 4},
    {"file_get_contents", "file_read", 1.5, 3},
    {"file_put_contents", "file_write", 2.0, 4},
    {"fopen", "file_access", 1.5, 3},
    {"readfile", "file_read", 1.5, 3},
    {"fread", "file_read", 1.0, 2},
    {"fwrite", "file_write", 1.5, 3},
    {"copy", "file_write", 1.5, 3},
    {"rename", "file_write", 1.5, 3},
    {"unlink", "file_delete", 2.0, 4},
    {"rmdir", "file_delete", 1.5, 3},
    {"mkdir", "file_write", 1.0, 2},
    {"move_uploaded_file", "file_write", 1.0, 2},
    {"file", "file_read", 1.0, 2},
    {"glob", "file_enum", 1.0, 2},
    {"unserialize", "deserialization", 3.0, 5},
    {"maybe_unserialize", "deserialization", 3.0, 5},
    {"call_user_func", "dynamic_call", 2.5, 4},
    {"call_user_func_array", "dynamic_call", 2.5, 4},
    {"forward_static_call", "dynamic_call", 2.5, 4},
    {"array_map", "callback_abuse", 1.5, 3},
    {"array_filter", "callback_abuse", 1.5, 3},
    {"array_walk", "callback_abuse", 1.5, 3},
    {"usort", "callback_abuse", 1.5, 3},
    {"uasort", "callback_abuse", 1.5, 3},
    {"uksort", "callback_abuse", 1.5, 3},
    {"array_reduce", "callback_abuse", 1.5, 3},
    {"register_shutdown_function", "callback_abuse", 2.0, 3},
    {"register_tick_function", "callback_abuse", 2.0, 3},
    {"phpinfo", "info_disclosure", 2.0, 4},
    {"php_uname", "info_disclosure", 1.5, 3},
    {"getenv", "info_disclosure", 1.0, 2},
    {"get_defined_vars", "info_disclosure", 2.0, 4},
    {"get_defined_functions", "info_disclosure", 2.0, 4},
    {"get_defined_constants", "info_disclosure", 1.5, 3},
    {"ini_get", "config_read", 1.0, 2},
    {"ini_set", "config_write", 2.0, 4},
    {"ini_restore", "config_write", 1.5, 3},
    {"dl", "extension_load", 3.0, 5},
    {"putenv", "env_manipulation", 2.0, 4},
    {"base64_decode", "obfuscation_decode", 1.0, 2},
    {"gzinflate", "obfuscation_decode", 1.5, 3},
    {"gzuncompress", "obfuscation_decode", 1.5, 3},
    {"gzdecode", "obfuscation_decode", 1.5, 3},
    {"str_rot13", "obfuscation_decode", 1.5, 3},
    {"convert_uudecode", "obfuscation_decode", 1.5, 3},
    {"rawurldecode", "obfuscation_decode", 0.5, 1},
    {"hex2bin", "obfuscation_decode", 1.0, 2},
    {"pack", "obfuscation_decode", 1.0, 2},
    {"curl_exec", "network_access", 1.5, 3},
    {"curl_init", "network_access", 0.5, 1},
    {"fsockopen", "network_access", 2.0, 4},
    {"stream_socket_client", "network_access", 2.0, 4},
    {"socket_create", "network_access", 2.0, 4},
    {"reflectionfunction", "reflection", 1.5, 3},
    {"reflectionmethod", "reflection", 1.5, 3},
    {"reflectionclass", "reflection", 1.0, 2},
};

// Kept apart from the function table because PHP lets these run without parentheses, so the token
// phase tests them even when no "(" follows.
constexpr const char* kIncludeKeywords[] = {"include", "require", "include_once", "require_once"};

// Stored in upper case with the leading "$", since the token phase upper-cases a variable before
// the lookup.
constexpr const char* kSuperglobals[] = {"$_GET",   "$_POST", "$_REQUEST", "$_COOKIE", "$_SERVER",
                                         "$_FILES", "$_ENV",  "$_SESSION", "$GLOBALS"};

// Keeps the tables with the first compile error, so that one construction serves both phpTables
// and InitPHPTables.
struct Built {
  PHPTables tables;
  base::Error error;
};

// Compiles into `slot` unless an earlier pattern already failed.
void compileInto(base::Regex& slot, std::string_view pattern, base::Error& error) {
  // The first failure sticks: every later call returns here and leaves its slot
  // default-constructed. The vocabulary is filled regardless, as those steps don't look at the
  // error.
  if (!error.ok()) return;
  auto r = base::Regex::Compile(pattern);
  if (!r.ok()) {
    error = base::Wrap("php pattern", r.error());
    return;
  }
  slot = std::move(r).value();
}

void build(Built& b) {
  PHPTables& t = b.tables;
  base::Error& err = b.error;

  // The flag is written once in front and covers the whole alternation. The gate is therefore
  // looser than some later patterns: it lets o:8:" through, while serObject insists on a capital
  // O.
  std::string gate = "(?i)";
  bool first = true;
  for (const char* alt : kGateAlternatives) {
    // The bar goes only between alternatives; a leading one would add an empty alternative that
    // matches every text.
    if (!first) gate += '|';
    gate += alt;
    first = false;
  }
  compileInto(t.gate, gate, err);

  // The trailing + demands at least two calls: chr(101).chr(118) is a chain, a lone chr(101) is
  // not. chrArg below captures the number of a single call.
  compileInto(t.chrChain, R"((?i)chr\s*\(\s*\d+\s*\)(?:\s*\.\s*chr\s*\(\s*\d+\s*\))+)", err);
  compileInto(t.octalEscape, R"(\\[0-7]{2,3})", err);
  compileInto(t.unicodeEscape, R"(\\u\{[0-9a-fA-F]+\})", err);
  compileInto(t.chrArg, R"((?i)chr\s*\(\s*(\d+)\s*\))", err);
  // Eight characters is the minimum, padding included, so 'ZXZhbA==' just qualifies.
  compileInto(t.base64Arg, R"((?i)base64_decode\s*\(\s*['"]([A-Za-z0-9+/=]{8,})['"])", err);

  for (const FuncRow& row : kFuncClasses) {
    t.funcClasses.emplace(row.name, phpFuncClass{row.signal, row.weight, row.confidence});
  }
  for (const char* k : kIncludeKeywords) {
    t.includeKeywords.emplace(k);
  }
  for (const char* s : kSuperglobals) t.superglobals.emplace(s);
  // Must follow the filling of both vocabularies, because it reads them. Each name also enters its
  // own prefixes: eval adds e, ev, eva and eval. A join of split identifiers that is not among the
  // prefixes cannot grow into a known name, so trying longer joins is pointless.
  for (const auto& [name, cls] : t.funcClasses) t.joinableNames.insert(name);
  for (const std::string& k : t.includeKeywords) t.joinableNames.insert(k);
  for (const std::string& name : t.joinableNames)
    for (size_t len = 1; len <= name.size(); ++len) t.joinablePrefixes.insert(name.substr(0, len));

  compileInto(t.serObject, R"(O:\d+:"[^"]+":)", err);
  compileInto(t.serArray, R"(a:\d+:\{)", err);
  // The closing \b keeps __call from matching inside a longer word, and makes __callStatic match
  // as a whole although call is listed before it.
  compileInto(t.serMagic,
              R"((?i)__(?:wakeup|destruct|toString|call|callStatic|get|set|isset|unset|sleep|construct|invoke|debugInfo|serialize|unserialize)\b)",
              err);
  compileInto(t.serTwoObjects, R"(O:\d+:"[^"]+":.*O:\d+:"[^"]+":)", err);
  // Same shape as serObject, but with a group that captures the class name. The re delimiter is
  // needed because the pattern itself contains )" and would end a plain raw string early.
  compileInto(t.serClassName, R"re(O:\d+:"([^"]+)":)re", err);

  // Narrower than tplExpression: {{7*7}} matches through the arithmetic branch and {{ config }} by
  // name, while {{ user.name }} matches only the general expression.
  compileInto(t.tplPayload,
              R"(\{\{\s*(?:\d+\s*[*+\-/]\s*\d+|config|self|request|cycler|joiner|lipsum|namespace|range\s*\(|[\w.'"]+\.__class__))",
              err);
  compileInto(t.tplExpression, R"(\{\{.*?\}\})", err);
  compileInto(t.tplBlock, R"(\{%.*?%\})", err);
  compileInto(t.tplBladePHP, R"((?i)@php\b)", err);
  compileInto(t.tplBladeRaw, R"(\{!!.*?!!\})", err);
  compileInto(t.tplSmartyPHP, R"((?i)\{php\})", err);
  compileInto(t.tplSmartyLiteral, R"((?i)\{literal\})", err);

  compileInto(t.fbScriptTag, R"((?i)<script\s[^>]*language\s*=\s*["']?php["']?[^>]*>)", err);
  // Looks for an e among the modifiers after a slash, the flag that made PHP run the replacement
  // as code: "/x/e" matches, "/x/i" by itself does not.
  compileInto(t.fbPregReplaceEval, R"((?i)preg_replace\s*\(\s*['"].*?/[a-z]*e[a-z]*['"])", err);
  // Finds only the shape of two short joined literals. The match still has to be assembled and
  // found in funcClasses: 'sys'.'tem' gives system and counts, 'foo'.'bar' does not.
  compileInto(t.fbConcat, R"((?i)["'][a-z]{1,6}["']\s*\.\s*["'][a-z]{1,8}["'])", err);
  compileInto(t.fbComplexVar, R"(\$\{[^}]+\})", err);
  compileInto(t.fbPhar, R"((?i)phar://)", err);
  compileInto(t.fbDataWrapper, R"((?i)data://[^,]*(?:text/plain|application/x-httpd-php))", err);
  compileInto(t.fbExpect, R"((?i)expect://)", err);
  compileInto(t.fbFilterChain, R"((?i)php://filter/.*(?:convert|read|write|resource))", err);
  compileInto(t.fbInputWrapper, R"((?i)php://(?:input|stdin|fd|memory|temp))", err);

  t.builtinPolicy = BuiltinPolicy(kPHPFamily);
}

const Built& built() {
  // Concurrent first callers wait in call_once until build has finished, so nobody sees
  // half-filled tables. The object is never deleted, which keeps references valid even while
  // static objects are destroyed at exit.
  static std::once_flag once;
  static Built* b = nullptr;
  std::call_once(once, [] {
    b = new Built();  // lives for the whole process
    build(*b);
  });
  return *b;
}

}  // namespace

// Gives no hint of a failed pattern; only InitPHPTables reports that.
const PHPTables& phpTables() { return built().tables; }

}  // namespace phpdetail

base::Error InitPHPTables() { return phpdetail::built().error; }

}  // namespace quarn::engine
