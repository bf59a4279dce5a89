// The pattern phases on the normalised text: pickle and YAML payloads,
// template injection, sandbox-escape chains and a fallback for obfuscations
// the token phase cannot see. Each test adds at most one record.
#include "internal/base/code_escapes.h"
#include "internal/base/text.h"
#include "internal/engine/python/py_internal.h"

namespace quarn::engine::python_detail {
namespace {

// Adds one record for each row that matches, in table order, however often the pattern occurs in
// the text. Rows do not exclude one another, so a text can collect several signals.
void runRows(const std::vector<pyPatternRow>& rows, std::string_view text, const std::string& location,
             const std::string& ctx, std::vector<SemanticEvidence>& out) {
  for (const pyPatternRow& r : rows) {
    if (r.re.Match(text)) out.push_back(pyEvidence(r.signal, r.confidence, r.weight, location, ctx));
  }
}

}  // namespace

// The header test applies only at offset 0 and is independent of the rows run after it. Its casts
// matter where char is signed, since the byte 0x80 would then compare as a negative number.
void collectPyPickleEvidence(std::string_view text, const std::string& location, const std::string& ctx,
                             std::vector<SemanticEvidence>& out) {
  // The protocol opcode 0x80 and a protocol number from 2 to 5, as raw bytes:
  // a pattern over UTF-8 text reads a lone 0x80 as U+FFFD and cannot see it.
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0x80 && static_cast<unsigned char>(text[1]) >= 0x02 &&
      static_cast<unsigned char>(text[1]) <= 0x05)
    out.push_back(pyEvidence("pickle_protocol_header", 5, 3.0, location, ctx));
  runRows(tables().pickle, text, location, ctx, out);
}

// Checks the "{{...}}" pairs from left to right and stops at the first suspicious one. In "{{ name
// }} {{ user.id }}" the first pair has neither a listed character nor a listed word, and the "."
// in the second gives true. An opening without a close ends the search with false.
bool pySSTIExprHasDangerous(std::string_view text) {
  static constexpr std::string_view kWords[] = {"import", "class", "config", "builtins"};
  size_t from = 0;
  while (true) {
    size_t open = text.find("{{", from);
    if (open == std::string_view::npos) return false;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return false;
    std::string inner = base::ToLower(text.substr(open + 2, close - open - 2));
    if (inner.find_first_of("()|._[]") != std::string::npos) return true;
    for (std::string_view w : kWords) {
      if (inner.find(w) != std::string::npos) return true;
    }
    // Continuing behind the closing braces guarantees progress, even for an empty "{{}}".
    from = close + 2;
  }
}

void collectPySSTIEvidence(std::string_view text, const std::string& location, const std::string& ctx,
                           std::vector<SemanticEvidence>& out) {
  const pyTables& t = tables();
  // The three signals below are graded and exclusive: "{{ 7*7 }}" gives ssti_payload, "{{
  // user.name }}" ssti_active and "{{ title }}" template_expression. The strongest must be tested
  // first, because the expression pattern would match a payload as well.
  if (text.find("{{") != std::string_view::npos) {
    if (t.sstiPayload.Match(text)) {
      out.push_back(pyEvidence("ssti_payload", 5, 3.5, location, ctx));
    } else if (t.sstiExpression.Match(text)) {
      if (pySSTIExprHasDangerous(text)) {
        out.push_back(pyEvidence("ssti_active", 4, 2.5, location, ctx));
      } else {
        out.push_back(pyEvidence("template_expression", 2, 0.5, location, ctx));
      }
    }
  }
  if (t.jinjaBlock.Match(text)) out.push_back(pyEvidence("jinja_block_tag", 4, 2.0, location, ctx));
  // Only the expression Find returns is graded: "${x}" is a plain mako_expression, "${f(x)}" an
  // injection because of its parenthesis.
  if (auto m = t.makoExpression.Find(text)) {
    bool injected = m->find("import") != std::string::npos || m->find("__") != std::string::npos ||
                    m->find('(') != std::string::npos;
    if (injected) {
      out.push_back(pyEvidence("mako_injection", 5, 3.0, location, ctx));
    } else {
      out.push_back(pyEvidence("mako_expression", 2, 1.0, location, ctx));
    }
  }
  if (t.formatFieldDunder.Match(text)) out.push_back(pyEvidence("format_field_dunder", 5, 3.0, location, ctx));
}

void collectPySandboxEvidence(std::string_view text, const std::string& location, const std::string& ctx,
                              std::vector<SemanticEvidence>& out) {
  runRows(tables().sandbox, text, location, ctx, out);
}

std::string pyAssembleConcatString(std::string_view text) { return base::AssembleQuotedParts(text); }

void collectPyRegexFallback(std::string_view text, const std::string& location, const std::string& ctx,
                            std::vector<SemanticEvidence>& out) {
  const pyTables& t = tables();
  for (const std::string& m : t.concatString.FindAll(text, 4)) {
    // The joined literal must equal a listed name as a whole: 'ev'+'al' becomes "eval" and counts.
    // Lower-casing is needed because the set holds lower-case names.
    if (t.dangerousNames.contains(base::ToLower(pyAssembleConcatString(m)))) {
      out.push_back(pyEvidence("concat_evasion_function", 5, 2.5, location, ctx));
      // Without this, several split names would repeat the same record.
      break;
    }
  }
  // These rows run whether or not a split name was found.
  runRows(t.fallback, text, location, ctx, out);
}

}  // namespace quarn::engine::python_detail
