#include "internal/engine/cmd/bash_tree.h"

#include <tree_sitter/parser.h>

#include <chrono>
#include <cstring>

#include "internal/base/text.h"

extern "C" const TSLanguage* tree_sitter_bash();

namespace quarn::engine::cmd {
namespace {

// A parse that takes longer than this is abandoned and the text judged by the
// pattern table alone; it bounds the grammar's error recovery on hostile input.
constexpr std::chrono::milliseconds kParseBudget{250};

// The parser library's own timeout is kept only as a backstop, in whole
// seconds: its deadline arithmetic does not carry nanoseconds into seconds, so
// a budget with a fraction of a second fires early whenever a parse crosses a
// second boundary (a 60 KiB text was abandoned after 14 ms). The budget above
// is enforced by the scanner hook instead.
constexpr uint64_t kBackstopMicros = 1000000;

// The parser's cancellation flag, polled by the parser within a hundred
// operations. Set when the grammar's scanner is asked to lex in
// error-recovery mode, that is once the parse has met its first syntax error:
// such a text is rejected whatever else follows, and the grammar's error
// recovery is by far its most costly work (hundreds of milliseconds on 64 KiB
// of prose). Also set once the parse is over its budget.
thread_local size_t stopParse = 0;
thread_local std::chrono::steady_clock::time_point parseDeadline;
thread_local uint32_t scanCalls = 0;

const TSLanguage* bashLanguage = nullptr;

bool scanWatchingForErrors(void* payload, TSLexer* lexer, const bool* validSymbols) {
  // The runtime hands the scanner the valid-token row of the parse state it
  // lexes in; the error-recovery state (state 0) has a row of its own.
  const TSLanguage* l = bashLanguage;
  if (validSymbols == l->external_scanner.states + l->external_token_count * l->lex_modes[0].external_lex_state) {
    stopParse = 1;
  }
  // The scanner runs at nearly every token; the clock is read every 32nd.
  if ((++scanCalls & 31) == 0 && std::chrono::steady_clock::now() > parseDeadline) stopParse = 1;
  return l->external_scanner.scan(payload, lexer, validSymbols);
}

// Symbol and field ids of the grammar, looked up once.
struct Grammar {
  TSLanguage watched{};  // the grammar with its scanner wrapped; parse with this one
  bool usable = false;
  TSSymbol subshell, fileRedirect, herestringRedirect, heredocRedirect, heredocStart, command, declarationCommand,
      commandSubst, processSubst, list, pipeline, word, number, rawString, ansiCString, string, translatedString,
      stringContent, concatenation, comment, variableAssignment, variableName, fileDescriptor;
  TSFieldId fieldName, fieldArgument, fieldDestination;
};

TSSymbol sym(const TSLanguage* lang, const char* name) {
  return ts_language_symbol_for_name(lang, name, static_cast<uint32_t>(std::strlen(name)), true);
}

const Grammar& grammar() {
  static const Grammar g = [] {
    Grammar out;
    bashLanguage = tree_sitter_bash();
    out.watched = *bashLanguage;
    if (out.watched.external_scanner.scan != nullptr) out.watched.external_scanner.scan = &scanWatchingForErrors;
    const TSLanguage* l = bashLanguage;
    out.subshell = sym(l, "subshell");
    out.fileRedirect = sym(l, "file_redirect");
    out.herestringRedirect = sym(l, "herestring_redirect");
    out.heredocRedirect = sym(l, "heredoc_redirect");
    out.heredocStart = sym(l, "heredoc_start");
    out.command = sym(l, "command");
    out.declarationCommand = sym(l, "declaration_command");
    out.commandSubst = sym(l, "command_substitution");
    out.processSubst = sym(l, "process_substitution");
    out.list = sym(l, "list");
    out.pipeline = sym(l, "pipeline");
    out.word = sym(l, "word");
    out.number = sym(l, "number");
    out.rawString = sym(l, "raw_string");
    out.ansiCString = sym(l, "ansi_c_string");
    out.string = sym(l, "string");
    out.translatedString = sym(l, "translated_string");
    out.stringContent = sym(l, "string_content");
    out.concatenation = sym(l, "concatenation");
    out.comment = sym(l, "comment");
    out.variableAssignment = sym(l, "variable_assignment");
    out.variableName = sym(l, "variable_name");
    out.fileDescriptor = sym(l, "file_descriptor");
    out.fieldName = ts_language_field_id_for_name(l, "name", 4);
    out.fieldArgument = ts_language_field_id_for_name(l, "argument", 8);
    out.fieldDestination = ts_language_field_id_for_name(l, "destination", 11);
    out.usable = out.command != 0 && out.fieldName != 0 && out.fieldArgument != 0 && out.fieldDestination != 0;
    return out;
  }();
  return g;
}

// One parser per thread, made on the thread's first parse.
struct ThreadParser {
  TSParser* parser = nullptr;
  bool ready = false;
  ThreadParser() {
    parser = ts_parser_new();
    ready = grammar().usable && ts_parser_set_language(parser, &grammar().watched);
    ts_parser_set_timeout_micros(parser, kBackstopMicros);
    ts_parser_set_cancellation_flag(parser, &stopParse);
  }
  ~ThreadParser() { ts_parser_delete(parser); }
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;
};

ShellKind kindOf(const Grammar& g, TSSymbol s) {
  if (s == g.subshell) return ShellKind::Subshell;
  if (s == g.fileRedirect || s == g.herestringRedirect || s == g.heredocRedirect) return ShellKind::Redirection;
  if (s == g.command || s == g.declarationCommand) return ShellKind::SimpleCommand;
  if (s == g.commandSubst) return ShellKind::CommandSubst;
  if (s == g.processSubst) return ShellKind::ProcessSubst;
  if (s == g.list || s == g.pipeline) return ShellKind::Joined;
  return ShellKind::Other;
}

bool hasCountedOperator(TSNode n) {
  uint32_t count = ts_node_child_count(n);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_child(n, i);
    if (ts_node_is_named(c)) continue;
    const char* t = ts_node_type(c);
    if (std::strcmp(t, "&&") == 0 || std::strcmp(t, "||") == 0 || std::strcmp(t, "|") == 0) return true;
  }
  return false;
}

}  // namespace

ShellTree::~ShellTree() {
  if (tree_ != nullptr) ts_tree_delete(tree_);
}

bool ShellTree::Parse(std::string_view text) {
  static thread_local ThreadParser tp;
  if (tree_ != nullptr) {
    ts_tree_delete(tree_);
    tree_ = nullptr;
  }
  nodes_.clear();
  src_ = text;
  if (!tp.ready || text.size() > UINT32_MAX) return false;
  stopParse = 0;
  parseDeadline = std::chrono::steady_clock::now() + kParseBudget;
  tree_ = ts_parser_parse_string(tp.parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  if (tree_ == nullptr) {  // a syntax error, or over the time budget
    ts_parser_reset(tp.parser);
    return false;
  }
  const Grammar& g = grammar();
  TSNode root = ts_tree_root_node(tree_);
  bool statement = false;
  uint32_t named = ts_node_named_child_count(root);
  for (uint32_t i = 0; i < named && !statement; ++i) {
    statement = ts_node_symbol(ts_node_named_child(root, i)) != g.comment;
  }
  if (ts_node_has_error(root) || !statement) {
    ts_tree_delete(tree_);
    tree_ = nullptr;
    return false;
  }

  // Flatten the named nodes in pre-order. stack[d] holds the index of the
  // nearest named node at cursor depth d or above.
  nodes_.push_back(ShellNode{kindOf(g, ts_node_symbol(root)), root, 0, false});
  std::vector<uint32_t> stack{0};
  TSTreeCursor c = ts_tree_cursor_new(root);
  for (;;) {
    if (!ts_tree_cursor_goto_first_child(&c)) {
      bool moved = false;
      for (;;) {
        stack.pop_back();
        if (ts_tree_cursor_goto_next_sibling(&c)) {
          moved = true;
          break;
        }
        if (!ts_tree_cursor_goto_parent(&c)) break;
      }
      if (!moved) break;
    }
    TSNode n = ts_tree_cursor_current_node(&c);
    uint32_t parent = stack.back();
    if (!ts_node_is_named(n)) {
      stack.push_back(parent);
      continue;
    }
    ShellNode sn{kindOf(g, ts_node_symbol(n)), n, parent, false};
    if (sn.kind == ShellKind::Joined) sn.countedOperator = hasCountedOperator(n);
    stack.push_back(static_cast<uint32_t>(nodes_.size()));
    nodes_.push_back(sn);
  }
  ts_tree_cursor_delete(&c);
  return true;
}

std::string_view ShellTree::text(TSNode n) const {
  uint32_t b = ts_node_start_byte(n), e = ts_node_end_byte(n);
  if (b > src_.size() || e > src_.size() || e < b) return {};
  return src_.substr(b, e - b);
}

std::vector<ShellWord> ShellTree::CommandWords(const ShellNode& n) const {
  const Grammar& g = grammar();
  std::vector<ShellWord> words;
  TSSymbol s = ts_node_symbol(n.ts);
  if (s == g.command) {
    TSTreeCursor c = ts_tree_cursor_new(n.ts);
    if (ts_tree_cursor_goto_first_child(&c)) {
      do {
        TSFieldId f = ts_tree_cursor_current_field_id(&c);
        TSNode child = ts_tree_cursor_current_node(&c);
        if (f == g.fieldName) {
          // command_name wraps the word itself.
          if (ts_node_named_child_count(child) > 0) words.insert(words.begin(), ShellWord{ts_node_named_child(child, 0)});
        } else if (f == g.fieldArgument && ts_node_is_named(child)) {
          words.push_back(ShellWord{child});
        }
      } while (ts_tree_cursor_goto_next_sibling(&c));
    }
    ts_tree_cursor_delete(&c);
  } else if (s == g.declarationCommand) {
    uint32_t count = ts_node_child_count(n.ts);
    for (uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_child(n.ts, i);
      if (!ts_node_is_named(child)) {
        if (i == 0) words.push_back(ShellWord{child, true});
        continue;
      }
      TSSymbol cs = ts_node_symbol(child);
      if (cs == g.variableAssignment || cs == g.variableName || cs == g.comment) continue;
      words.push_back(ShellWord{child});
    }
  }
  return words;
}

bool ShellTree::RedirectTarget(const ShellNode& n, std::string& targetText) const {
  const Grammar& g = grammar();
  targetText.clear();
  TSSymbol s = ts_node_symbol(n.ts);
  bool found = false;
  if (s == g.fileRedirect) {
    TSTreeCursor c = ts_tree_cursor_new(n.ts);
    if (ts_tree_cursor_goto_first_child(&c)) {
      do {
        if (ts_tree_cursor_current_field_id(&c) != g.fieldDestination) continue;
        TSNode child = ts_tree_cursor_current_node(&c);
        if (!ts_node_is_named(child)) continue;
        targetText += WordToString(ShellWord{child});
        found = true;
      } while (ts_tree_cursor_goto_next_sibling(&c));
    }
    ts_tree_cursor_delete(&c);
  } else {
    uint32_t count = ts_node_named_child_count(n.ts);
    for (uint32_t i = 0; i < count && !found; ++i) {
      TSNode child = ts_node_named_child(n.ts, i);
      TSSymbol cs = ts_node_symbol(child);
      if (s == g.heredocRedirect ? cs != g.heredocStart : cs == g.fileDescriptor) continue;
      targetText = WordToString(ShellWord{child});
      found = true;
    }
  }
  return found;
}

void ShellTree::appendPart(TSNode part, std::string& out) const {
  const Grammar& g = grammar();
  TSSymbol s = ts_node_symbol(part);
  if (s == g.word || s == g.number || s == g.heredocStart) {
    out += text(part);
  } else if (s == g.rawString) {
    std::string_view t = text(part);
    if (t.size() >= 2) out += t.substr(1, t.size() - 2);
  } else if (s == g.ansiCString) {
    std::string_view t = text(part);
    if (t.size() >= 3) out += t.substr(2, t.size() - 3);
  } else if (s == g.string || s == g.translatedString) {
    TSNode str = part;
    if (s == g.translatedString) {
      if (ts_node_named_child_count(part) == 0) return;
      str = ts_node_named_child(part, 0);
    }
    uint32_t count = ts_node_named_child_count(str);
    for (uint32_t i = 0; i < count; ++i) {
      TSNode c = ts_node_named_child(str, i);
      if (ts_node_symbol(c) == g.stringContent) out += text(c);
    }
  }
}

std::string ShellTree::WordToString(const ShellWord& w) const {
  std::string out;
  if (ts_node_is_null(w.node)) return out;
  if (w.keyword) {
    out = text(w.node);
    return out;
  }
  if (ts_node_symbol(w.node) == grammar().concatenation) {
    uint32_t count = ts_node_named_child_count(w.node);
    for (uint32_t i = 0; i < count; ++i) appendPart(ts_node_named_child(w.node, i), out);
  } else {
    appendPart(w.node, out);
  }
  return out;
}

std::string ShellTree::ExtractCommandName(const ShellWord& w) const {
  if (ts_node_is_null(w.node)) return {};
  const Grammar& g = grammar();
  TSNode first = w.node;
  if (!w.keyword && ts_node_symbol(w.node) == g.concatenation) {
    if (ts_node_child_count(w.node) == 0) return {};
    first = ts_node_child(w.node, 0);
    if (!ts_node_is_named(first)) return {};
  }
  if (!w.keyword) {
    TSSymbol s = ts_node_symbol(first);
    if (s != g.word && s != g.number) return {};
  }
  std::string name = base::ToLower(text(first));
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

}  // namespace quarn::engine::cmd
