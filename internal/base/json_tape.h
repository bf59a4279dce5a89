// A JSON document read in place: one flat array of nodes that point into the
// text, for callers that look at a few values of a document and then write
// the whole of it again, without building a tree of allocated values.
//
// Parse accepts exactly the texts that ParseJSON accepts (a leading byte
// order mark, a NUL byte ending the text, invalid UTF-8 read as U+FFFD, a
// number out of the double range refused) and reads the values ParseJSON
// gives: of two byte-identical keys in one object the last counts.
// AppendSortedCompact writes the bytes that AppendSortedCompactJSON writes
// for ParseJSON of the same text, and fails where it fails.
//
// Linear time and memory in the text; any nesting depth is read (no
// recursion), and writing stops at kMaxJSONWriteDepth. One object serves one
// thread; a parsed document only reads the text it was given, which must
// outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_sorted.h"
#include "internal/base/result.h"

namespace quarn::base {

class JSONTape {
 public:
  enum class Kind : uint8_t { kNull, kFalse, kTrue, kInteger, kFloat, kString, kArray, kObject };
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Reads text; the error names a byte position ("invalid JSON at byte 7")
  // or "invalid JSON: number out of range". Texts of 4 GiB or more are
  // refused.
  Error Parse(std::string_view text);

  // The top-level value; valid after a successful Parse.
  size_t Root() const { return 0; }
  Kind kind(size_t node) const { return nodes_[node].kind; }

  // The value of obj's member with this key (the last of equal keys), npos
  // when none.
  size_t FindMember(size_t obj, std::string_view key) const;
  // A string's content, escapes decoded.
  void AppendString(std::string& out, size_t node) const;
  // A number as a double (integers too, rounded).
  double Number(size_t node) const;

  // Makes node a string holding value, in place of whatever it was.
  void SetString(size_t node, std::string value);

  // The value at node as AppendSortedCompactJSON writes it.
  Error AppendSortedCompact(std::string& out, size_t node) const;

 private:
  struct Node {
    Kind kind;
    bool escaped;  // a string with backslash escapes
    bool owned;    // a string set by SetString: pos indexes owned_
    // The token's text (a container's whole text, brackets included) is
    // what the writer writes for it: a string's without its quotes, a
    // float's when its shortest digits are the token, a container's only
    // where the nesting bound allows (height).
    bool verbatim;
    uint32_t pos;  // the token's text; a string's without the quotes
    uint32_t len;
    uint32_t end;  // the node after this one's subtree
    // A container's levels of nesting, itself included (saturating).
    uint16_t height;
  };
  struct Member {
    std::string_view key;
    uint32_t value;
    bool verbatim;  // the key as it stands is the writer's string
  };

  // A container being read. It stays verbatim while it holds no white
  // space, only verbatim values and, for an object, keys in strictly
  // ascending order (the writer's order, with no key twice).
  struct Open {
    uint32_t node;
    uint32_t lastKeyPos;  // the previous key's text, when hasKey
    uint32_t lastKeyLen;
    uint16_t childHeight;
    bool verbatim;
    bool object;
    bool hasKey;
  };

  // Room for at least need nodes, the first count kept.
  Node* growNodes(size_t count, size_t need);
  std::string_view text(const Node& n) const { return text_.substr(n.pos, n.len); }
  // Whether the string at node equals s.
  bool stringEquals(size_t node, std::string_view s) const;
  Error appendSorted(std::string& out, size_t node, size_t depth) const;
  Error appendObject(std::string& out, size_t node, size_t depth) const;

  std::string clean_;  // the text with invalid UTF-8 replaced, when it had any
  std::string_view text_;
  // The nodes of the last successful Parse: nodeCount_ of nodeRoom_.
  std::unique_ptr<Node[]> nodes_;
  size_t nodeCount_ = 0;
  size_t nodeRoom_ = 0;
  std::vector<std::string> owned_;
  std::vector<Open> open_;  // the reader's scratch: the containers around the innermost
  // The writer's scratch: members of the objects being written, and
  // decoded strings.
  mutable std::vector<Member> members_;
  mutable std::string decoded_;
};

}  // namespace quarn::base
