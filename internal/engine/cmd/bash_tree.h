// The one adapter between the Bash grammar's syntax tree and the command
// detector's view of a shell script.
//
// The detector reasons about six node kinds and four kinds of word part. The
// grammar's node types map onto them as follows (every other named node is
// "other": it adds nothing but is walked through):
//
//   detector kind          grammar node type(s)
//   ---------------------  -------------------------------------------------
//   subshell               subshell
//   redirection            file_redirect (target: its destination field),
//                          herestring_redirect (target: its word),
//                          heredoc_redirect (target: heredoc_start)
//   simple command         command (words: name, then argument fields);
//                          declaration_command (words: the keyword such as
//                          "export", then its literal operands)
//   command substitution   command_substitution ($(...) and backquotes)
//   process substitution   process_substitution (<(...) and >(...))
//   joined command         list (operator "&&" or "||"), pipeline (operators
//                          "|" and "|&"; a pipeline of n commands is one node)
//
//   word part              grammar node type(s)
//   ---------------------  -------------------------------------------------
//   literal                word, number (the text as written)
//   single-quoted          raw_string, ansi_c_string (the text between quotes)
//   double-quoted          string, translated_string; their string_content
//                          children are its literal parts
//   other                  expansions, substitutions, arithmetic, braces...
//
// A word is a concatenation's children in order, or the single node itself.
// A text whose tree holds any error or missing node, whose parse overruns its
// time budget, or that has no statement counts as rejected.
//
// Parsers are kept one per thread (a parser is not thread-safe, and building
// one per call is wasteful); trees are per call. The tree is flattened into a
// pre-order array, so every later pass is a loop, never a recursion, however
// deeply the input nests.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine::cmd {

enum class ShellKind : uint8_t { Other, Subshell, Redirection, SimpleCommand, CommandSubst, ProcessSubst, Joined };

enum class PartKind : uint8_t { Literal, SingleQuoted, DoubleQuoted, Other };

// A word of a command or a redirection target. `keyword` marks a bare
// keyword token (the "export" of a declaration), which reads as one literal.
struct ShellWord {
  TSNode node{};
  bool keyword = false;
};

struct ShellNode {
  ShellKind kind = ShellKind::Other;
  TSNode ts{};
  uint32_t parent = 0;  // index of the parent; the root is its own parent
  // Joined commands: whether one of the operators is "&&", "||" or "|".
  bool countedOperator = false;
};

class ShellTree {
 public:
  ShellTree() = default;
  ~ShellTree();
  ShellTree(const ShellTree&) = delete;
  ShellTree& operator=(const ShellTree&) = delete;

  // Parses `text` (which must outlive the tree). False when the text is
  // rejected or holds no statement; the tree is then empty.
  bool Parse(std::string_view text);

  // Named nodes in pre-order; index 0 is the root.
  const std::vector<ShellNode>& nodes() const { return nodes_; }

  // The words of a simple command, the command word first.
  std::vector<ShellWord> CommandWords(const ShellNode& n) const;
  // The target word of a redirection; false when it has none.
  bool RedirectTarget(const ShellNode& n, std::string& targetText) const;

  // Literal, single-quoted and double-quoted literal text of a word; other
  // parts give nothing.
  std::string WordToString(const ShellWord& w) const;
  // The command word's first part must be a literal: that literal lower-cased,
  // after its last "/". Empty otherwise.
  std::string ExtractCommandName(const ShellWord& w) const;

 private:
  std::string_view text(TSNode n) const;
  void appendPart(TSNode part, std::string& out) const;

  TSTree* tree_ = nullptr;
  std::string_view src_;
  std::vector<ShellNode> nodes_;
};

}  // namespace quarn::engine::cmd
