// Script analysis: five facts about a script (dangerous calls, sink writes,
// Function constructors, dynamic import, template substitutions), read from a
// JavaScript syntax tree, or from a text search when the script does not
// parse. A tree with an error or a missing node, or with JSX in it, counts as
// a failed parse.
//
// The walk is iterative (a tree cursor), and callee names are built without
// recursion, so nesting depth costs no stack. One parser per thread: parsers
// are not thread-safe and are costly to create.
#include <tree_sitter/api.h>

#include <array>
#include <cstring>

#include "internal/base/text.h"
#include "internal/engine/xss/xss_internal.h"

extern "C" const TSLanguage* tree_sitter_javascript();

namespace quarn::engine {
namespace {

constexpr size_t kMaxScript = 262144;
// The tree-sitter runtime of this platform (0.20.7) corrupts its heap when the
// parse stack reaches about 65,536 entries, which a script of nested brackets
// or calls does at about 64 KiB. Scripts above this size therefore take the
// text search, as a script that does not parse does; a token is at least one
// byte, which keeps the stack at half the failing depth.
constexpr size_t kMaxParsedScript = 32768;
// Renderings longer than this can never equal a table name; they are replaced
// by a marker that matches nothing and holds no dot.
constexpr size_t kMaxRendering = 1024;
// Member chains longer than this keep only their last parts, which are all
// the sink test looks at; a whole name of that many parts is in no table.
constexpr size_t kMaxChainParts = 64;
constexpr std::string_view kUnmatchable = "\x01";

enum class Kind : uint8_t {
  Other,
  JSX,
  Comment,
  MemberExpression,
  ParenthesizedExpression,
  CallExpression,
  NewExpression,
  TemplateSubstitution,
  AssignmentExpression,
  AugmentedAssignmentExpression,
  Pair,
  PairPattern,
  MethodDefinition,
  FieldDefinition,
  ShorthandProperty,
};

struct Grammar {
  const TSLanguage* lang = nullptr;
  bool usable = false;
  std::vector<Kind> kindBySymbol;
  TSFieldId fFunction = 0, fConstructor = 0, fObject = 0, fProperty = 0, fLeft = 0, fKey = 0, fName = 0;
};

const Grammar& grammar() {
  static const Grammar* g = [] {
    auto* gr = new Grammar();
    gr->lang = tree_sitter_javascript();
    TSParser* probe = ts_parser_new();
    gr->usable = ts_parser_set_language(probe, gr->lang);
    ts_parser_delete(probe);
    uint32_t n = ts_language_symbol_count(gr->lang);
    gr->kindBySymbol.assign(n, Kind::Other);
    static const std::pair<std::string_view, Kind> kNamed[] = {
        {"comment", Kind::Comment},
        {"member_expression", Kind::MemberExpression},
        {"parenthesized_expression", Kind::ParenthesizedExpression},
        {"call_expression", Kind::CallExpression},
        {"new_expression", Kind::NewExpression},
        {"template_substitution", Kind::TemplateSubstitution},
        {"assignment_expression", Kind::AssignmentExpression},
        {"augmented_assignment_expression", Kind::AugmentedAssignmentExpression},
        {"pair", Kind::Pair},
        {"pair_pattern", Kind::PairPattern},
        {"method_definition", Kind::MethodDefinition},
        {"field_definition", Kind::FieldDefinition},
        {"shorthand_property_identifier", Kind::ShorthandProperty},
        {"shorthand_property_identifier_pattern", Kind::ShorthandProperty},
    };
    for (uint32_t s = 0; s < n; ++s) {
      if (ts_language_symbol_type(gr->lang, static_cast<TSSymbol>(s)) != TSSymbolTypeRegular) continue;
      std::string_view name = ts_language_symbol_name(gr->lang, static_cast<TSSymbol>(s));
      if (base::HasPrefix(name, "jsx_")) {
        gr->kindBySymbol[s] = Kind::JSX;
        continue;
      }
      for (const auto& [nm, k] : kNamed) {
        if (nm == name) gr->kindBySymbol[s] = k;
      }
    }
    auto field = [&](const char* f) { return ts_language_field_id_for_name(gr->lang, f, std::strlen(f)); };
    gr->fFunction = field("function");
    gr->fConstructor = field("constructor");
    gr->fObject = field("object");
    gr->fProperty = field("property");
    gr->fLeft = field("left");
    gr->fKey = field("key");
    gr->fName = field("name");
    return gr;
  }();
  return *g;
}

struct ThreadParser {
  TSParser* parser = nullptr;
  ThreadParser() {
    parser = ts_parser_new();
    ts_parser_set_language(parser, grammar().lang);
  }
  ~ThreadParser() { ts_parser_delete(parser); }
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;
};

TSParser* threadParser() {
  thread_local ThreadParser tp;
  return tp.parser;
}

class jsFullVisitor {
 public:
  jsFullVisitor(const Grammar& g, std::string_view src) : g_(g), src_(src) {}

  jsASTResult result;

  // false: nothing below this node (nor after it) needs examining.
  bool Enter(TSNode node) {
    if (result.all()) return false;
    switch (kindOf(node)) {
      case Kind::Pair:
      case Kind::PairPattern: propertyName(ts_node_child_by_field_id(node, g_.fKey)); break;
      case Kind::MethodDefinition: propertyName(ts_node_child_by_field_id(node, g_.fName)); break;
      case Kind::FieldDefinition: propertyName(ts_node_child_by_field_id(node, g_.fProperty)); break;
      case Kind::ShorthandProperty: propertyName(node); break;
      case Kind::NewExpression: {
        std::string name = stripParens(base::ToLower(base::TrimSpace(
            exprCalleeString(ts_node_child_by_field_id(node, g_.fConstructor)))));
        if (xssTables().jsConstructorNames.count(name)) result.hasConstructor = true;
        break;
      }
      case Kind::TemplateSubstitution: result.hasTemplateLiteral = true; break;
      case Kind::CallExpression: {
        std::string name = stripParens(base::ToLower(base::TrimSpace(
            exprCalleeString(ts_node_child_by_field_id(node, g_.fFunction)))));
        if (name == "import") result.hasDynamicImport = true;
        if (xssTables().jsDangerousCalls.count(name)) result.hasDangerousCall = true;
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && xssTables().jsSinkNames.count(std::string_view(name).substr(dot + 1))) {
          result.hasSink = true;
        }
        break;
      }
      case Kind::AssignmentExpression:
      case Kind::AugmentedAssignmentExpression: {
        // Both kinds carry one of the sixteen assignment operators.
        std::string target =
            base::ToLower(base::TrimSpace(exprCalleeString(ts_node_child_by_field_id(node, g_.fLeft))));
        size_t dot = target.rfind('.');
        if (dot != std::string::npos) {
          const auto& sinks = xssTables().jsSinkNames;
          if (sinks.count(std::string_view(target).substr(dot + 1)) || sinks.count(target)) result.hasSink = true;
        }
        break;
      }
      default: break;
    }
    return !result.all();
  }
  void Exit(TSNode) {}

 private:
  Kind kindOf(TSNode n) const {
    TSSymbol s = ts_node_symbol(n);
    return s < g_.kindBySymbol.size() ? g_.kindBySymbol[s] : Kind::Other;
  }
  std::string_view text(TSNode n) const {
    uint32_t b = ts_node_start_byte(n), e = ts_node_end_byte(n);
    if (b > e || e > src_.size()) return {};
    return src_.substr(b, e - b);
  }

  void propertyName(TSNode key) {
    if (ts_node_is_null(key)) return;
    // Only literal names: a computed key is an expression, not a name.
    std::string_view type = ts_node_type(key);
    if (type != "property_identifier" && type != "private_property_identifier" && type != "string" &&
        type != "number" && type != "shorthand_property_identifier" &&
        type != "shorthand_property_identifier_pattern") {
      return;
    }
    std::string_view t = base::TrimSpace(text(key));
    while (!t.empty() && (t.front() == '"' || t.front() == '\'' || t.front() == '`')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '"' || t.back() == '\'' || t.back() == '`')) t.remove_suffix(1);
    std::string name = base::ToLower(t);
    if (xssTables().jsDangerousCalls.count(name) || xssTables().jsSinkNames.count(name)) {
      result.hasDangerousCall = true;
    }
  }

  TSNode innerOfParens(TSNode n) const {
    uint32_t c = ts_node_named_child_count(n);
    for (uint32_t i = 0; i < c; ++i) {
      TSNode ch = ts_node_named_child(n, i);
      if (kindOf(ch) != Kind::Comment) return ch;
    }
    return TSNode{};
  }

  // Member access: object name, ".", property name; parentheses: the inner
  // name; anything else (identifiers, literals with their quotes, this): its
  // source text.
  std::string exprCalleeString(TSNode n) const {
    std::array<std::string_view, kMaxChainParts> parts;
    size_t count = 0;
    bool truncated = false;
    std::string_view head;
    for (;;) {
      if (ts_node_is_null(n)) break;
      Kind k = kindOf(n);
      if (k == Kind::MemberExpression) {
        if (count == kMaxChainParts) {
          truncated = true;
          break;
        }
        parts[count++] = text(ts_node_child_by_field_id(n, g_.fProperty));
        n = ts_node_child_by_field_id(n, g_.fObject);
        continue;
      }
      if (k == Kind::ParenthesizedExpression) {
        n = innerOfParens(n);
        continue;
      }
      head = text(n);
      if (head.size() > kMaxRendering) head = kUnmatchable;
      break;
    }
    std::string out(truncated ? kUnmatchable : head);
    for (size_t i = count; i-- > 0;) {
      out.push_back('.');
      out.append(parts[i]);
    }
    return out;
  }

  const Grammar& g_;
  std::string_view src_;
};

bool hasJSX(TSNode root, const Grammar& g) {
  TSTreeCursor cur = ts_tree_cursor_new(root);
  bool found = false;
  for (;;) {
    TSSymbol s = ts_node_symbol(ts_tree_cursor_current_node(&cur));
    if (s < g.kindBySymbol.size() && g.kindBySymbol[s] == Kind::JSX) {
      found = true;
      break;
    }
    if (ts_tree_cursor_goto_first_child(&cur)) continue;
    bool next = false;
    while (!(next = ts_tree_cursor_goto_next_sibling(&cur))) {
      if (!ts_tree_cursor_goto_parent(&cur)) break;
    }
    if (!next) break;
  }
  ts_tree_cursor_delete(&cur);
  return found;
}

void walk(TSNode root, jsFullVisitor& v) {
  TSTreeCursor cur = ts_tree_cursor_new(root);
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&cur);
    if (!v.Enter(n)) break;  // every flag is set: no node needs a look any more
    if (ts_tree_cursor_goto_first_child(&cur)) continue;
    v.Exit(n);
    bool next = false;
    while (!(next = ts_tree_cursor_goto_next_sibling(&cur))) {
      if (!ts_tree_cursor_goto_parent(&cur)) break;
      v.Exit(ts_tree_cursor_current_node(&cur));
    }
    if (!next) break;
  }
  ts_tree_cursor_delete(&cur);
}

bool containsAny(std::string_view s, std::string_view a, std::string_view b) {
  return s.find(a) != std::string_view::npos || s.find(b) != std::string_view::npos;
}

}  // namespace

std::string stripParens(std::string_view text) {
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text = base::TrimSpace(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

jsASTResult analyzeJSFragment(std::string_view script) {
  std::string s = base::ToLower(script);
  const XSSTables& t = xssTables();
  jsASTResult r;
  std::string probe;
  for (std::string_view name : t.jsDangerousCallList) {
    probe.assign(name).append("(");
    if (s.find(probe) != std::string::npos) {
      r.hasDangerousCall = true;
      break;
    }
    probe.assign(name).append(" (");
    if (s.find(probe) != std::string::npos) {
      r.hasDangerousCall = true;
      break;
    }
  }
  for (std::string_view name : t.jsSinkNameList) {
    std::string dot = "." + std::string(name);
    std::string dq = "[\"" + std::string(name) + "\"]";
    std::string sq = "['" + std::string(name) + "']";
    if (s.find(dot) != std::string::npos || s.find(dq) != std::string::npos || s.find(sq) != std::string::npos) {
      r.hasSink = true;
      break;
    }
  }
  r.hasConstructor = containsAny(s, "new function", "new asyncfunction");
  r.hasDynamicImport = containsAny(s, "import(", "import (");
  return r;
}

jsASTResult analyzeJSAST(std::string_view script) { return analyzeJSASTWithin(script, nullptr); }

jsASTResult analyzeJSASTWithin(std::string_view script, size_t* parseBudget) {
  std::string_view s = base::TrimSpace(script);
  if (s.empty() || s.size() > kMaxScript) return {};
  const Grammar& g = grammar();
  if (!g.usable || s.size() > kMaxParsedScript) return analyzeJSFragment(s);
  if (parseBudget != nullptr) {
    if (s.size() > *parseBudget) return analyzeJSFragment(s);
    *parseBudget -= s.size();
  }
  TSParser* p = threadParser();
  ts_parser_reset(p);
  TSTree* tree = ts_parser_parse_string(p, nullptr, s.data(), static_cast<uint32_t>(s.size()));
  if (tree == nullptr) {
    ts_parser_reset(p);
    return analyzeJSFragment(s);
  }
  TSNode root = ts_tree_root_node(tree);
  bool failed = ts_node_has_error(root) || (s.find('<') != std::string_view::npos && hasJSX(root, g));
  jsASTResult r;
  if (failed) {
    r = analyzeJSFragment(s);
  } else {
    jsFullVisitor v(g, s);
    walk(root, v);
    r = v.result;
  }
  ts_tree_delete(tree);
  return r;
}

base::Error checkJSGrammar() {
  if (!grammar().usable) return base::Error("load javascript grammar: language version not supported by the runtime");
  return {};
}

}  // namespace quarn::engine
