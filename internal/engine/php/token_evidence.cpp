// The token phase: one pass over the token list, turning PHP constructs into
// evidence records. Every record's context is the same cleaned prefix of the
// request text, whichever token produced it (except an assert payload, whose
// context is the asserted string).
#include <array>
#include <string_view>

#include "internal/base/text.h"
#include "internal/engine/php/php_internal.h"

namespace quarn::engine::phpdetail {
namespace {

// A limit in bytes, not characters; the fuzz test checks it on every record.
constexpr size_t kContextBytes = 120;

constexpr phpFixedSignal kOpenTag{"php_open_tag", 4, 2.0};
constexpr phpFixedSignal kShortTag{"php_short_tag", 3, 1.5};
constexpr phpFixedSignal kEvalObfuscated{"eval_obfuscated", 5, 1.5};
constexpr phpFixedSignal kAssertEvalPayload{"assert_eval_payload", 5, 3.5};
// Held as two constants instead of a phpFixedSignal because the signal name is put together at run
// time from the class of the callback.
constexpr int kDangerousCallbackConfidence = 5;
constexpr double kDangerousCallbackWeight = 1.5;
constexpr phpFixedSignal kDynamicInclusion{"dynamic_inclusion", 4, 2.5};
constexpr phpFixedSignal kSuperglobalAccess{"superglobal_access", 3, 1.5};
constexpr phpFixedSignal kVariableFunctionCall{"variable_function_call", 4, 2.5};
constexpr phpFixedSignal kVariableVariable{"variable_variable", 3, 1.5};
constexpr phpFixedSignal kBacktickExecution{"backtick_execution", 5, 3.0};
// This signal and the next describe combinations and come on top of their parts: an open tag (2.0)
// with a superglobal (1.5) gains another 1.0, making 4.5.
constexpr phpFixedSignal kTagWithSuperglobal{"php_tag_with_superglobal", 5, 1.0};
constexpr phpFixedSignal kUserControlledVarFunction{"user_controlled_var_function", 5, 3.5};

// Names whose presence in the arguments of eval/assert marks an obfuscated payload.
constexpr std::array<std::string_view, 9> kObfuscationNames = {
    "chr", "pack", "hex2bin", "gzdecode", "gzinflate", "str_rot13", "gzuncompress", "base64_decode", "convert_uudecode"};

// Functions that take a callback by name.
constexpr std::array<std::string_view, 12> kCallbackFunctions = {
    "usort",          "uasort",        "uksort",      "array_map",           "array_walk",
    "array_filter",   "array_reduce",  "call_user_func", "forward_static_call", "call_user_func_array",
    "register_tick_function", "register_shutdown_function"};

// Words that, after "name()", make the text read as prose about the function.
constexpr std::array<std::string_view, 34> kProseWords = {
    "a",         "in",        "is",         "or",       "and",      "can",           "for",
    "may",       "not",       "the",        "was",      "call",     "docs",          "will",
    "calls",     "could",     "might",      "never",    "shall",    "takes",         "always",
    "method",    "should",    "removed",    "returns",  "warning",  "disabled",      "function",
    "security",  "functions", "deprecated", "documentation", "vulnerability", "vulnerabilities"};

// Exact, case-sensitive comparison, so callers pass a name already in lower case.
template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
  for (std::string_view x : set)
    if (x == s) return true;
  return false;
}

// Walks the arguments from `start` (just after the call's "(") until the
// first ")" that brings the depth to 0 or below; `test` returning true ends
// the walk with a result.
template <class Test>
bool scanArgs(const std::vector<phpToken>& tokens, size_t start, Test&& test) {
  int depth = 0;
  for (size_t k = start; k < tokens.size(); ++k) {
    const phpToken& tok = tokens[k];
    if (tok.Type == phpTokenLParen) {
      ++depth;
    } else if (tok.Type == phpTokenRParen) {
      if (--depth <= 0) return false;
    } else if (test(tok)) {
      return true;
    }
  }
  // Running out of tokens counts as no match; an unclosed call is simply examined to the end of
  // the list.
  return false;
}

}  // namespace

// Makes the context printable: control characters become spaces and undecodable bytes become the
// replacement character.
std::string truncCtx(std::string_view text) {
  std::string out;
  // The spare four bytes cover the last character: one of four bytes begun at length 119 brings
  // the text to 123 before it is cut back, without a reallocation.
  out.reserve(kContextBytes + 4);
  size_t i = 0;
  // Only the first 120 bytes of the cleaned text are kept, so the walk stops there.
  while (i < text.size() && out.size() < kContextBytes) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b <= 0x1F || b == 0x7F ? ' ' : static_cast<char>(b));
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(text, i);
    char32_t r = d.rune;
    // Tested on the decoded character, because the controls U+0080 to U+009F take two bytes in
    // UTF-8 and never reach the ASCII branch above. Two bytes are read and one space is written.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
      out.push_back(' ');
    } else if (r == base::kReplacementChar && d.size == 1) {
      // Size 1 tells an invalid byte from a replacement character really present in the text,
      // which is three bytes long and is copied unchanged below.
      base::AppendRune(out, base::kReplacementChar);
    } else {
      out.append(text.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  if (out.size() > kContextBytes) out.resize(kContextBytes);
  return out;
}

// Only identifiers count, so a quoted 'chr' is ignored, and the name need not be followed by "(".
bool hasObfuscationArg(const std::vector<phpToken>& tokens, size_t start) {
  return scanArgs(tokens, start, [](const phpToken& tok) {
    return tok.Type == phpTokenIdent && contains(kObfuscationNames, base::ToLowerASCII(tok.Value));
  });
}

// Returns the signal of the first string argument that is exactly a known function name, or an
// empty string when there is none. For array_map('system', $x) it returns command_execution, which
// the caller appends to "dangerous_callback_".
std::string findDangerousCallbackArg(const std::vector<phpToken>& tokens, size_t start) {
  const PHPTables& t = phpTables();
  std::string found;
  scanArgs(tokens, start, [&](const phpToken& tok) {
    if (tok.Type != phpTokenString) return false;
    auto it = t.funcClasses.find(base::ToLower(tok.Value));
    if (it == t.funcClasses.end()) return false;
    found = it->second.signal;
    return true;
  });
  return found;
}

// Expects i at the function name and needs three tokens after it: empty parentheses and a listed
// word. "eval() is deprecated" is prose; "eval(x) is deprecated" is not, as the parentheses hold
// something.
bool functionCallIsProseReference(const std::vector<phpToken>& tokens, size_t i) {
  if (i + 3 >= tokens.size()) return false;
  if (tokens[i + 1].Type != phpTokenLParen || tokens[i + 2].Type != phpTokenRParen ||
      tokens[i + 3].Type != phpTokenIdent)
    return false;
  return contains(kProseWords, base::ToLowerASCII(tokens[i + 3].Value));
}

// Records come out in token order, with repeats; nothing is ranked or summed here. The tokens of
// <?php system($_GET['c']); give php_open_tag 2.0, command_execution 3.5 and superglobal_access
// 1.5, then php_tag_with_superglobal 1.0 after the loop: 8.0 over distinct signals.
std::vector<SemanticEvidence> collectPHPTokenEvidence(const std::vector<phpToken>& tokens, std::string_view /*text*/,
                                                      const std::string& location, std::string_view raw) {
  const PHPTables& t = phpTables();
  std::vector<SemanticEvidence> out;
  out.reserve(12);
  phpLazyContext ctx(raw);
  bool openTagSeen = false, superglobalSeen = false, varVarSeen = false;
  const size_t n = tokens.size();

  for (size_t i = 0; i < n; ++i) {
    const phpToken& tok = tokens[i];
    switch (tok.Type) {
      case phpTokenOpenTag:
        out.push_back(phpRecord(kOpenTag, location, ctx.get()));
        openTagSeen = true;
        break;
      case phpTokenShortTag:
        out.push_back(phpRecord(kShortTag, location, ctx.get()));
        openTagSeen = true;
        break;
      case phpTokenIdent: {
        std::string name = base::ToLowerASCII(tok.Value);
        // A function name counts only when called, so the bare word "system" in a sentence yields
        // nothing.
        if (i + 1 < n && tokens[i + 1].Type == phpTokenLParen) {
          auto it = t.funcClasses.find(name);
          if (it != t.funcClasses.end()) {
            // The prose exception ends once an open tag has been seen, since the text is then
            // treated as code. The break leaves the switch, not the loop, so scanning goes on with
            // the next token.
            if (!openTagSeen && functionCallIsProseReference(tokens, i)) break;
            const phpFuncClass& fc = it->second;
            out.push_back(SemanticEvidence{fc.signal, static_cast<double>(fc.confidence), fc.weight, location, ctx.get()});
            if ((name == "eval" || name == "assert") && hasObfuscationArg(tokens, i + 2))
              out.push_back(phpRecord(kEvalObfuscated, location, ctx.get()));
            // PHP's assert could run a string argument as code, so a string in first position is
            // tokenized again and searched for a known call. assert('system(1)') adds 3.5 to the
            // 3.0 of assert itself.
            if (name == "assert" && i + 2 < n && tokens[i + 2].Type == phpTokenString && !tokens[i + 2].Value.empty()) {
              std::vector<phpToken> inner = tokenizePHP(tokens[i + 2].Value);
              // Written as k + 1 < size because size - 1 would wrap around when the string gives
              // no tokens.
              for (size_t k = 0; k + 1 < inner.size(); ++k) {
                if (inner[k].Type != phpTokenIdent || inner[k + 1].Type != phpTokenLParen) continue;
                if (t.funcClasses.count(base::ToLowerASCII(inner[k].Value)) == 0) continue;
                out.push_back(phpRecord(kAssertEvalPayload, location, truncCtx(tokens[i + 2].Value)));
                // One known call is enough; further ones would only repeat the same signal.
                break;
              }
            }
            if (contains(kCallbackFunctions, name)) {
              // The callback class adds to the function's own record: call_user_func('system', $x)
              // gives dynamic_call 2.5 plus dangerous_callback_command_execution 1.5.
              std::string cls = findDangerousCallbackArg(tokens, i + 2);
              if (!cls.empty())
                out.push_back(SemanticEvidence{"dangerous_callback_" + cls,
                                               static_cast<double>(kDangerousCallbackConfidence),
                                               kDangerousCallbackWeight, location, ctx.get()});
            }
          }
        }
        // Stands outside the "(" test because include $x is valid PHP without parentheses.
        if (t.includeKeywords.count(name) != 0) {
          // Looks at no more than five tokens and stops at the end of the statement, so a variable
          // in the next statement isn't blamed on this include. include 'a' . $x is dynamic at the
          // dot; include 'a'; $x is not.
          for (size_t k = i + 1; k <= i + 5 && k < n; ++k) {
            phpTokenType ty = tokens[k].Type;
            if (ty == phpTokenCloseTag || ty == phpTokenSemicolon) break;
            if (ty == phpTokenVariable || ty == phpTokenVarVar || ty == phpTokenDot ||
                (ty == phpTokenIdent && k + 1 < n && tokens[k + 1].Type == phpTokenLParen)) {
              out.push_back(phpRecord(kDynamicInclusion, location, ctx.get()));
              break;
            }
          }
        }
        break;
      }
      case phpTokenVariable:
        if (t.superglobals.count(base::ToUpperASCII(tok.Value)) != 0) {
          out.push_back(phpRecord(kSuperglobalAccess, location, ctx.get()));
          superglobalSeen = true;
        }
        // Independent of the superglobal test, so one variable can produce both records.
        if (i + 1 < n && tokens[i + 1].Type == phpTokenLParen) out.push_back(phpRecord(kVariableFunctionCall, location, ctx.get()));
        break;
      case phpTokenVarVar:
        out.push_back(phpRecord(kVariableVariable, location, ctx.get()));
        varVarSeen = true;
        break;
      case phpTokenBacktick:
        // Requires a blank or a shell separator between the backticks, so that a single word
        // quoted in Markdown style, such as `name`, isn't reported, while `ls -la` is.
        if (tok.Value.find_first_of("\t\n &;<>|") != std::string::npos)
          out.push_back(phpRecord(kBacktickExecution, location, ctx.get()));
        break;
      default:
        break;
    }
  }
  // Combinations are judged after the loop because their parts may appear in either order and any
  // distance apart.
  if (openTagSeen && superglobalSeen) out.push_back(phpRecord(kTagWithSuperglobal, location, ctx.get()));
  if (varVarSeen && superglobalSeen) out.push_back(phpRecord(kUserControlledVarFunction, location, ctx.get()));
  return out;
}

}  // namespace quarn::engine::phpdetail
