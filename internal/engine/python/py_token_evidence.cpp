// The token phase: dangerous constructs recognised by their shape in the
// merged token list (built-in and dotted calls, dunder names, imports, string
// formatting, f-strings, decorators). Looks at most five tokens ahead, except
// for the argument scanners, which stop at the end of the call's arguments.
#include "internal/base/text.h"
#include "internal/engine/python/py_internal.h"

namespace quarn::engine::python_detail {
namespace {

// Includes the bounds check, so callers can look ahead past the end and simply get false.
bool is(const std::vector<pyToken>& t, size_t i, pyTokenType type) { return i < t.size() && t[i].Type == type; }

void addClass(std::vector<SemanticEvidence>& out, const pyFuncClass& c, const std::string& location,
              const std::string& ctx) {
  out.push_back(pyEvidence(c.signal, c.confidence, c.weight, location, ctx));
}

// Returns nullptr for an unknown name. The pointer refers into the table itself, which stays valid
// because the tables are never changed or destroyed after the build.
const pyFuncClass* lookup(const pyClassTable& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// Scans a call's arguments from `start` until `hit` says yes, or until the
// closing parenthesis of the call or of the first parenthesised group inside.
template <class Hit>
bool scanArgs(const std::vector<pyToken>& tokens, size_t start, Hit hit) {
  // `start` lies behind the call's own "(", so depth 0 means directly among the arguments.
  int depth = 0;
  for (size_t k = start; k < tokens.size(); ++k) {
    const pyToken& t = tokens[k];
    if (t.Type == pyTokenLParen) {
      ++depth;
    } else if (t.Type == pyTokenRParen) {
      // A ")" at depth 0 closes the call itself; scanning on would read tokens that are not
      // arguments.
      if (depth == 0) return false;
      if (--depth == 0) return false;
    } else if (hit(t)) {
      return true;
    }
  }
  return false;
}

// Compares whole names: "chr" counts, "mychr" does not. The caller must pass the name in lower
// case.
bool isObfuscatingName(std::string_view lower) {
  static constexpr std::string_view kNames[] = {"chr",    "ord",    "join",    "bytes",    "decode",   "encode",
                                                "base64", "codecs", "compile", "reversed", "bytearray"};
  for (std::string_view n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

// Tests the shapes that can begin at identifier `i`. The checks are mostly independent, so one
// token can add several records, and the following tokens are examined again in their own turn.
void identChecks(const std::vector<pyToken>& tokens, size_t i, const std::string& location, const std::string& ctx,
                 std::vector<SemanticEvidence>& out) {
  const pyTables& tb = tables();
  const std::string L = base::ToLowerASCII(tokens[i].Value);

  if (L.size() >= 2 && L.starts_with("__") && L.ends_with("__")) {
    if (const pyFuncClass* c = lookup(tb.dunderFuncs, L)) addClass(out, *c, location, ctx);
  }

  if (is(tokens, i + 1, pyTokenLParen)) {
    if (const pyFuncClass* c = lookup(tb.builtinFuncs, L)) {
      // Leaving here skips nothing relevant: the next token is "(", while the checks below want a
      // dot or a name in that place. A dunder record added above is kept.
      if (pyFuncIsProseReference(tokens, i)) return;
      addClass(out, *c, location, ctx);
      if ((L == "eval" || L == "exec") && pyHasObfuscationArg(tokens, i + 2))
        out.push_back(pyEvidence("eval_obfuscated", 5, 1.5, location, ctx));
      if (L == "exec" && pyHasCompileArg(tokens, i + 2))
        out.push_back(pyEvidence("exec_compile", 5, 1.5, location, ctx));
      // type() with one argument only asks for a type; with three, name, bases and namespace, it
      // creates a class.
      if (L == "type" && pyArgCount(tokens, i + 1) >= 3)
        out.push_back(pyEvidence("dynamic_class_creation", 5, 2.5, location, ctx));
      if (L == "getattr" && pyHasDunderStringArg(tokens, i + 2))
        out.push_back(pyEvidence("getattr_dunder", 5, 2.0, location, ctx));
    }
  }

  if (i + 3 < tokens.size() && is(tokens, i + 1, pyTokenDot) && is(tokens, i + 2, pyTokenIdent)) {
    // Keys are joined in lower case, so "subprocess.Popen(" is looked up as "subprocess.popen".
    std::string n2 = L + "." + base::ToLowerASCII(tokens[i + 2].Value);
    if (is(tokens, i + 3, pyTokenLParen)) {
      if (const pyFuncClass* c = lookup(tb.dottedFuncs, n2)) addClass(out, *c, location, ctx);
    }
    // A three-part name needs no "(" but at least one token after it.
    if (i + 5 < tokens.size() && is(tokens, i + 3, pyTokenDot) && is(tokens, i + 4, pyTokenIdent)) {
      std::string n3 = n2 + "." + base::ToLowerASCII(tokens[i + 4].Value);
      if (const pyFuncClass* c = lookup(tb.dottedFuncs, n3)) addClass(out, *c, location, ctx);
    }
  }

  if (L == "import" && is(tokens, i + 1, pyTokenIdent)) {
    if (const pyFuncClass* c = lookup(tb.importFuncs, base::ToLowerASCII(tokens[i + 1].Value)))
      addClass(out, *c, location, ctx);
  }

  // Requiring "import" as the third token keeps an ordinary "from" in prose from counting as an
  // import.
  if (L == "from" && i + 3 < tokens.size() && is(tokens, i + 1, pyTokenIdent) && is(tokens, i + 2, pyTokenIdent) &&
      base::ToLowerASCII(tokens[i + 2].Value) == "import") {
    if (const pyFuncClass* c = lookup(tb.importFuncs, base::ToLowerASCII(tokens[i + 1].Value)))
      addClass(out, *c, location, ctx);
  }
}

}  // namespace

// Every record of the phases shown here is built by this function. The cast is needed because
// brace initialisation does not accept a variable int for a double.
SemanticEvidence pyEvidence(std::string signal, int confidence, double weight, const std::string& location,
                            const std::string& ctx) {
  return SemanticEvidence{std::move(signal), static_cast<double>(confidence), weight, location, ctx};
}

// Visits each token once and looks ahead from it, so records come out in the order of the tokens
// that trigger them. An empty list gives an empty result.
std::vector<SemanticEvidence> collectPyTokenEvidence(const std::vector<pyToken>& tokens, const std::string& location,
                                                     const std::string& ctx) {
  std::vector<SemanticEvidence> out;
  out.reserve(16);
  const pyTables& tb = tables();
  for (size_t i = 0; i < tokens.size(); ++i) {
    const pyToken& t = tokens[i];
    switch (t.Type) {
      case pyTokenIdent:
        identChecks(tokens, i, location, ctx, out);
        break;
      case pyTokenString:
        // No "(" is required after "format"; the field access inside the string is what makes it
        // count.
        if (is(tokens, i + 1, pyTokenDot) && is(tokens, i + 2, pyTokenIdent) &&
            base::ToLowerASCII(tokens[i + 2].Value) == "format" && pyStringHasFieldAccess(t.Value))
          out.push_back(pyEvidence("format_string_injection", 5, 3.0, location, ctx));
        // Needs both the placeholder in the string and a "%" operator after it, since "%s" alone
        // is just text.
        if (is(tokens, i + 1, pyTokenPercent) &&
            (t.Value.find("%s") != std::string::npos || t.Value.find("%r") != std::string::npos))
          out.push_back(pyEvidence("string_format_percent", 2, 0.5, location, ctx));
        break;
      case pyTokenFString:
        if (pyFStringHasDunderOrCall(t.Value)) out.push_back(pyEvidence("fstring_injection", 4, 2.5, location, ctx));
        break;
      case pyTokenAt:
        if (is(tokens, i + 1, pyTokenIdent)) {
          std::string D = base::ToLowerASCII(tokens[i + 1].Value);
          if (D == "eval" || D == "exec") out.push_back(pyEvidence("decorator_code_execution", 5, 3.0, location, ctx));
          if (is(tokens, i + 2, pyTokenDot) && is(tokens, i + 3, pyTokenIdent)) {
            // "@os.system" gives "decorator_command_execution". Only the signal name is taken from
            // the table; confidence and weight are fixed at 5 and 3.0.
            if (const pyFuncClass* c = lookup(tb.dottedFuncs, D + "." + base::ToLowerASCII(tokens[i + 3].Value)))
              out.push_back(pyEvidence("decorator_" + c->signal, 5, 3.0, location, ctx));
          }
        }
        break;
      default:
        break;
    }
  }
  return out;
}

// Recognises a mention such as "eval() is dangerous": the parentheses are empty and a listed word
// follows. With an argument, or with nothing after the ")", the result is false and the call
// counts.
bool pyFuncIsProseReference(const std::vector<pyToken>& tokens, size_t i) {
  return is(tokens, i + 1, pyTokenLParen) && is(tokens, i + 2, pyTokenRParen) && is(tokens, i + 3, pyTokenIdent) &&
         tables().proseWords.contains(base::ToLowerASCII(tokens[i + 3].Value));
}

bool pyHasObfuscationArg(const std::vector<pyToken>& tokens, size_t start) {
  return scanArgs(tokens, start, [](const pyToken& t) {
    return t.Type == pyTokenIdent && isObfuscatingName(base::ToLowerASCII(t.Value));
  });
}

bool pyHasCompileArg(const std::vector<pyToken>& tokens, size_t start) {
  return scanArgs(tokens, start,
                  [](const pyToken& t) { return t.Type == pyTokenIdent && base::ToLowerASCII(t.Value) == "compile"; });
}

bool pyHasDunderStringArg(const std::vector<pyToken>& tokens, size_t start) {
  // Lower-casing cannot make or break "__", so the value is tested as written.
  return scanArgs(tokens, start, [](const pyToken& t) {
    return (t.Type == pyTokenString || t.Type == pyTokenFString) && t.Value.find("__") != std::string::npos;
  });
}

// `k` must point at the "(", otherwise the result is 0. Only commas at depth 1 separate arguments:
// in type("X", (), {}) the inner brackets raise and lower the depth, two commas count and the
// result is 3.
int pyArgCount(const std::vector<pyToken>& tokens, size_t k) {
  if (!is(tokens, k, pyTokenLParen)) return 0;
  int depth = 1, commas = 0;
  for (size_t m = k + 1; m < tokens.size(); ++m) {
    switch (tokens[m].Type) {
      case pyTokenLParen:
      case pyTokenLBracket:
      case pyTokenLBrace:
        ++depth;
        break;
      case pyTokenRParen:
        // Without any token between the parentheses there are no arguments, which the comma count
        // alone would report as one.
        if (depth <= 1) return m > k + 1 ? commas + 1 : 0;
        --depth;
        break;
      case pyTokenRBracket:
      case pyTokenRBrace:
        --depth;
        break;
      case pyTokenComma:
        if (depth == 1) ++commas;
        break;
      default:
        break;
    }
  }
  // The list ended before the call was closed; what was seen so far is counted, so "(a, b" gives
  // 2.
  return commas + 1;
}

bool pyFStringHasDunderOrCall(std::string_view value) {
  if (value.find("__") != std::string_view::npos || value.find('(') != std::string_view::npos) return true;
  // Unicode lower-casing, so that forms such as U+0130 in "\u0130mport" count too.
  return base::ToLower(value).find("import") != std::string::npos;
}

// Covers the attribute form, as in "{0.__class__}", and the index form with either kind of quote.
bool pyStringHasFieldAccess(std::string_view value) {
  return value.find(".__") != std::string_view::npos || value.find("['__") != std::string_view::npos ||
         value.find("[\"__") != std::string_view::npos;
}

// Turns text into a one-line context of at most 120 bytes. The limit counts bytes, not characters.
std::string pyTruncCtx(std::string_view text) {
  constexpr size_t kMax = 120;
  std::string out;
  // The loop last runs with 119 bytes at most, and a rune adds up to four, so 123 bytes fit
  // without growing.
  out.reserve(kMax + 4);
  size_t i = 0;
  // Every rune adds at least one byte, so the first 120 output bytes come
  // from at most the first 120 runes.
  while (i < text.size() && out.size() < kMax) {
    base::DecodedRune d = base::DecodeRune(text, i);
    char32_t r = d.rune;
    // Control characters, including newlines, DEL and the range 0x80 to 0x9F, become blanks so
    // that the context stays on one line.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) r = ' ';
    base::AppendRune(out, r);
    i += static_cast<size_t>(d.size);
  }
  // The last rune can pass the limit, for instance from 119 to 123 bytes, so the excess is cut
  // here.
  if (out.size() > kMax) out.resize(kMax);
  return out;
}

}  // namespace quarn::engine::python_detail
