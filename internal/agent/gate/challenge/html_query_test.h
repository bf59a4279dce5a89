// Test helpers: parse a page with gumbo and query elements, attributes and
// text the way a browser sees them.
#pragma once

#include <gumbo.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::agent::gate::challenge::testing {

// Parses a page once with gumbo and answers queries by walking the resulting tree. The member
// queries build a predicate from the static TagName, Attr and HasClass, and walk gathers the
// matches parent first, which gives document order. The nodes handed out belong to the parse
// output and die with the object, while names, attribute values and text come back as copies.
// Original tag text points into html_, so that string must stay unchanged while the tree is in
// use.
class HTMLDoc {
 public:
  explicit HTMLDoc(std::string html) : html_(std::move(html)) {
    out_ = gumbo_parse_with_options(&kGumboDefaultOptions, html_.data(), html_.size());
  }
  ~HTMLDoc() { gumbo_destroy_output(&kGumboDefaultOptions, out_); }
  // A copy would free the same parse output twice.
  HTMLDoc(const HTMLDoc&) = delete;
  HTMLDoc& operator=(const HTMLDoc&) = delete;

  GumboNode* root() const { return out_->root; }

  // Elements in document order that pass pred.
  std::vector<GumboNode*> All(const std::function<bool(GumboNode*)>& pred) const {
    std::vector<GumboNode*> found;
    walk(out_->root, pred, found);
    return found;
  }
  std::vector<GumboNode*> ByTag(std::string_view tag) const {
    return All([&](GumboNode* n) { return TagName(n) == tag; });
  }
  GumboNode* ByID(std::string_view id) const {
    // A missing attribute compares unequal even to an empty id; of duplicate ids the first in the
    // page wins.
    auto v = All([&](GumboNode* n) { return Attr(n, "id") == id; });
    return v.empty() ? nullptr : v.front();
  }
  std::vector<GumboNode*> ByClass(std::string_view cls) const {
    return All([&](GumboNode* n) { return HasClass(n, cls); });
  }
  // The input of the form with the given name, or nullptr.
  GumboNode* Input(GumboNode* form, std::string_view name) const {
    std::vector<GumboNode*> found;
    // walk reads form at once, so it must not be null.
    walk(
        form, [&](GumboNode* n) { return TagName(n) == "input" && Attr(n, "name") == name; }, found);
    return found.empty() ? nullptr : found.front();
  }

  static std::string TagName(GumboNode* n) {
    if (n->type != GUMBO_NODE_ELEMENT) return {};
    const GumboElement& e = n->v.element;
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    // original_tag spans the whole tag as written, so this cuts the piece down to the name:
    // "My-Tag" with its attributes becomes "My-Tag", then "my-tag" below.
    gumbo_tag_from_original_text(&piece);
    std::string name(piece.data, piece.length);
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name;
  }
  static std::optional<std::string> Attr(GumboNode* n, std::string_view name) {
    // Accepting null lets a caller pass the result of Input straight in. A missing attribute gives
    // nullopt, an empty one an empty string.
    if (n == nullptr || n->type != GUMBO_NODE_ELEMENT) return std::nullopt;
    GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, std::string(name).c_str());
    if (a == nullptr) return std::nullopt;
    return std::string(a->value);
  }
  static bool HasClass(GumboNode* n, std::string_view cls) {
    auto v = Attr(n, "class");
    if (!v) return false;
    std::string_view s = *v;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find(' ', pos);
      if (end == std::string_view::npos) end = s.size();
      // Whole names are compared: in "cell on" the first piece ends at 4 and equals "cell", while
      // "cells" would not.
      if (s.substr(pos, end - pos) == cls) return true;
      pos = end + 1;
    }
    return false;
  }
  // All text below n, as the parser decoded it.
  static std::string Text(GumboNode* n) {
    std::string out;
    text(n, out);
    return out;
  }

 private:
  static void walk(GumboNode* n, const std::function<bool(GumboNode*)>& pred, std::vector<GumboNode*>& found) {
    // v is a union, so children may be read only for these types. TagName and Attr give nothing
    // for a template node, but its contents are still searched.
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return;
    if (pred(n)) found.push_back(n);
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) walk(static_cast<GumboNode*>(kids.data[i]), pred, found);
  }
  static void text(GumboNode* n, std::string& out) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
      return;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) text(static_cast<GumboNode*>(kids.data[i]), out);
  }

  std::string html_;
  GumboOutput* out_ = nullptr;
};

}  // namespace quarn::agent::gate::challenge::testing
