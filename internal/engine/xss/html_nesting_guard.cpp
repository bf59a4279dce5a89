#include "internal/engine/xss/html_nesting_guard.h"

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace quarn::engine {
namespace {

enum : uint16_t {
  kVoid = 1 << 0,        // never opened
  kRawText = 1 << 1,     // content is text up to the matching end tag (HTML only)
  kSpecial = 1 << 2,     // stops the walk of "any other end tag"
  kScope = 1 << 3,       // bounds "has an element in scope"
  kFormatting = 1 << 4,  // end tag runs the adoption agency
  kClosesP = 1 << 5,     // start tag closes an open p in button scope
  kBreakout = 1 << 6,    // start tag leaves foreign content
  kIntegration = 1 << 7, // children of this foreign element are HTML
  kIgnoredStart = 1 << 8,  // start tag dropped in a <div> fragment
  kSameCloses = 1 << 9,  // start tag first closes an open element of its own kind
  kListItem = 1 << 10,   // li, dd, dt
  kHeading = 1 << 11,
  kPlaintext = 1 << 12,
  kTableScope = 1 << 13,  // bounds "has an element in table scope"
  kCell = 1 << 14,        // td, th
};

const std::unordered_map<std::string_view, uint16_t>& classMap() {
  static const auto* m = [] {
    auto* t = new std::unordered_map<std::string_view, uint16_t>();
    auto add = [&](std::initializer_list<std::string_view> names, uint16_t f) {
      for (auto n : names) (*t)[n] |= f;
    };
    add({"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input",
         "keygen", "link", "meta", "param", "source", "track", "wbr"},
        kVoid);
    add({"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"}, kRawText);
    add({"plaintext"}, kPlaintext);
    add({"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
         "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt",
         "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4",
         "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link",
         "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol",
         "p", "param", "plaintext", "pre", "script", "section", "select", "source", "style", "summary", "table",
         "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp",
         "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"},
        kSpecial);
    add({"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi", "mo", "mn", "ms",
         "mtext", "annotation-xml", "foreignobject", "desc", "title", "button", "ol", "ul", "select"},
        kScope);
    add({"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"},
        kFormatting);
    add({"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
         "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
         "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "plaintext",
         "table", "hr", "xmp", "li", "dd", "dt"},
        kClosesP);
    add({"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed", "h1",
         "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol", "p",
         "pre", "ruby", "s", "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul", "var"},
        kBreakout);
    add({"foreignobject", "desc", "title", "annotation-xml", "mi", "mo", "mn", "ms", "mtext"}, kIntegration);
    add({"html", "body", "head", "frameset"}, kIgnoredStart);
    add({"a", "nobr", "button", "table", "tr", "td", "th", "select"}, kSameCloses);
    add({"li", "dd", "dt"}, kListItem);
    add({"html", "table", "template"}, kTableScope);
    add({"td", "th"}, kCell);
    add({"svg", "math", "option", "optgroup"}, 0);  // named by the rules, no class of their own
    add({"h1", "h2", "h3", "h4", "h5", "h6"}, kHeading);
    return t;
  }();
  return *m;
}

struct Known {
  uint16_t cls;
  uint32_t id;
};
// Names with a class get fixed ids 0..n-1; other names are numbered per scan.
const std::unordered_map<std::string_view, Known>& known() {
  static const auto* m = [] {
    auto* t = new std::unordered_map<std::string_view, Known>();
    for (const auto& [name, cls] : classMap()) t->emplace(name, Known{cls, static_cast<uint32_t>(t->size())});
    return t;
  }();
  return *m;
}
uint32_t knownId(std::string_view name) { return known().at(name).id; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

struct Open {
  uint32_t id = 0;  // the lower-cased name, interned
  uint16_t cls = 0;
  bool foreign = false;
  uint32_t serial = 0;  // its entry in the list of active formatting elements; 0 for none
};

// An entry of the tree builder's list of active formatting elements. Markers
// and the Noah's-ark rule are not modelled: the list only grows longer than
// the real one, which errs deeper.
struct Active {
  uint32_t id = 0;
  uint32_t serial = 0;
  bool onStack = true;
};

class Estimator {
 public:
  Estimator(std::string_view s, size_t maxOpen, const HTMLAttentionTest* test)
      : s_(s), max_(maxOpen), count_(known().size(), 0), test_(test), attention_(test == nullptr) {
    stack_.reserve(64);
  }

  bool attention() const { return attention_; }

  std::optional<std::string> run() {
    size_t i = 0;
    while (i < s_.size()) {
      size_t lt = s_.find('<', i);
      if (lt == std::string_view::npos) break;
      if (lt > i) reconstruct();  // text before the tag
      i = tag(lt);
      if (i == std::string_view::npos) break;
    }
    if (inserts_.empty()) return std::nullopt;
    std::string out;
    out.reserve(s_.size() + inserts_.size() * 8);
    size_t from = 0;
    for (const auto& [at, name] : inserts_) {
      out.append(s_.substr(from, at - from));
      out.append("</").append(name).append(">");
      from = at;
    }
    out.append(s_.substr(from));
    return out;
  }

 private:
  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  uint32_t unknownId(std::string_view lowerName) {
    auto it = ids_.find(lowerName);
    if (it != ids_.end()) return it->second;
    uint32_t id = static_cast<uint32_t>(count_.size());
    names_.emplace_back(lowerName);
    ids_.emplace(names_.back(), id);
    count_.push_back(0);
    return id;
  }

  struct Name {
    uint32_t id;
    uint16_t cls;
  };
  Name nameOf(std::string_view name) {
    lower_.assign(name);
    for (char& c : lower_) c = lowerASCII(c);
    auto it = known().find(lower_);
    if (it != known().end()) return Name{it->second.id, it->second.cls};
    return Name{unknownId(lower_), 0};
  }

  // Skips to behind the next ">" (npos when there is none).
  size_t toGT(size_t i) const {
    size_t gt = s_.find('>', i);
    return gt == std::string_view::npos ? gt : gt + 1;
  }

  // Scans the attributes of a tag from i to behind its ">"; npos when the
  // input ends inside the tag (the tokenizer then drops it).
  // With `look`, each attribute name and raw value go to the attention test.
  size_t attributes(size_t i, bool* selfClosing, bool look = false) {
    *selfClosing = false;
    auto seen = [&](size_t nb, size_t ne, size_t vb, size_t ve) {
      if (look && !attention_) {
        attention_ = test_->attribute(s_.substr(nb, ne - nb), s_.substr(vb, ve - vb));
      }
    };
    for (;;) {
      while (i < s_.size() && isTagSpace(s_[i])) ++i;
      if (i >= s_.size()) return std::string_view::npos;
      char c = s_[i];
      if (c == '>') return i + 1;
      if (c == '/') {
        if (at(i + 1) == '>') {
          *selfClosing = true;
          return i + 2;
        }
        ++i;
        continue;
      }
      // Attribute name (a leading "=" belongs to it).
      const size_t nb = i++;
      while (i < s_.size() && !isTagSpace(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=') ++i;
      const size_t ne = i;
      while (i < s_.size() && isTagSpace(s_[i])) ++i;
      if (at(i) != '=') {
        if (i < s_.size()) seen(nb, ne, ne, ne);
        continue;
      }
      ++i;
      while (i < s_.size() && isTagSpace(s_[i])) ++i;
      if (i >= s_.size()) return std::string_view::npos;
      if (s_[i] == '"' || s_[i] == '\'') {
        size_t close = s_.find(s_[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        seen(nb, ne, i + 1, close);
        i = close + 1;
        continue;
      }
      if (s_[i] == '>') {
        seen(nb, ne, i, i);
        return i + 1;
      }
      const size_t vb = i;
      while (i < s_.size() && !isTagSpace(s_[i]) && s_[i] != '>') ++i;
      if (i < s_.size()) seen(nb, ne, vb, i);
    }
  }

  size_t tag(size_t lt) {
    char c = at(lt + 1);
    if (c == '!') {
      if (s_.substr(lt, 4) == "<!--") {
        if (at(lt + 4) == '>') return lt + 5;
        if (at(lt + 4) == '-' && at(lt + 5) == '>') return lt + 6;
        size_t end = s_.find("--", lt + 4);
        while (end != std::string_view::npos) {
          if (at(end + 2) == '>') return end + 3;
          if (at(end + 2) == '!' && at(end + 3) == '>') return end + 4;
          end = s_.find("--", end + 1);
        }
        return std::string_view::npos;
      }
      return toGT(lt + 2);
    }
    if (c == '?') return toGT(lt + 2);
    if (c == '/') {
      if (at(lt + 2) == '>') return lt + 3;
      if (!isAlpha(at(lt + 2))) return toGT(lt + 2);
      size_t e = lt + 2;
      while (e < s_.size() && !isTagSpace(s_[e]) && s_[e] != '/' && s_[e] != '>') ++e;
      std::string_view name = s_.substr(lt + 2, e - lt - 2);
      bool sc;
      size_t end = attributes(e, &sc);
      if (end == std::string_view::npos) return end;
      endTag(nameOf(name));
      return end;
    }
    if (!isAlpha(c)) {
      reconstruct();  // a "<" that is text
      return lt + 1;
    }
    size_t e = lt + 1;
    while (e < s_.size() && !isTagSpace(s_[e]) && s_[e] != '/' && s_[e] != '>') ++e;
    std::string_view name = s_.substr(lt + 1, e - lt - 1);
    bool selfClosing;
    size_t end = attributes(e, &selfClosing, true);
    if (end == std::string_view::npos) return end;
    if (!attention_) attention_ = test_->tag(name);
    return startTag(name, nameOf(name), selfClosing, end);
  }

  bool inForeign() const {
    return !stack_.empty() && stack_.back().foreign && !(stack_.back().cls & kIntegration);
  }

  void eraseActive(uint32_t serial) {
    for (size_t k = active_.size(); k-- > 0;) {
      if (active_[k].serial == serial) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k));
        return;
      }
    }
  }
  void markOffStack(uint32_t serial) {
    for (size_t k = active_.size(); k-- > 0;) {
      if (active_[k].serial == serial) {
        active_[k].onStack = false;
        return;
      }
    }
  }

  // Pops the entries from idx up; formatting elements among them stay in the
  // active list, to be reopened later.
  void popTo(size_t idx) {
    while (stack_.size() > idx) {
      const Open& o = stack_.back();
      if (o.serial != 0) markOffStack(o.serial);
      --count_[o.id];
      stack_.pop_back();
    }
  }

  // The innermost open element with this id when no element of the stop
  // classes lies above it; npos otherwise.
  size_t findOpen(uint32_t id, uint16_t stop) const {
    if (count_[id] == 0) return std::string_view::npos;
    for (size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].id == id) return k;
      if (!stack_[k].foreign && (stack_[k].cls & stop)) return std::string_view::npos;
    }
    return std::string_view::npos;
  }
  bool closeNamed(uint32_t id, uint16_t stop) {
    size_t k = findOpen(id, stop);
    if (k == std::string_view::npos) return false;
    popTo(k);
    return true;
  }

  // A formatting element's end tag: the simple case of the adoption agency.
  void closeFormatting(uint32_t id) {
    size_t k = findOpen(id, kSpecial);
    if (k != std::string_view::npos) {
      if (stack_[k].serial != 0) eraseActive(stack_[k].serial);
      stack_[k].serial = 0;
      popTo(k);
      return;
    }
    if (count_[id] != 0) return;  // open under a special element: the stack is kept whole
    // Not open: its entry, if any, leaves the active list.
    for (size_t a = active_.size(); a-- > 0;) {
      if (active_[a].id == id && !active_[a].onStack) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(a));
        return;
      }
    }
  }

  // Reopens the formatting elements that were closed implicitly.
  void reconstruct() {
    if (active_.empty() || active_.back().onStack) return;
    size_t k = active_.size();
    while (k > 0 && !active_[k - 1].onStack) --k;
    for (; k < active_.size(); ++k) {
      stack_.push_back(Open{active_[k].id, kFormatting, false, active_[k].serial});
      ++count_[active_[k].id];
      active_[k].onStack = true;
    }
  }

  size_t startTag(std::string_view name, Name n, bool selfClosing, size_t end) {
    const uint16_t cls = n.cls;
    if (inForeign() && (cls & kBreakout)) {
      while (!stack_.empty() && stack_.back().foreign && !(stack_.back().cls & kIntegration)) popTo(stack_.size() - 1);
    }
    const bool foreign = n.id == svgId_ || n.id == mathId_ || inForeign();
    if (foreign) {
      if (selfClosing) return end;
      return push(name, n, true, end);
    }
    if (cls & kIgnoredStart) return end;
    reconstruct();
    if (cls & kVoid) return end;
    if (cls & kClosesP) closeNamed(pId_, kScope);
    if ((cls & kCell) || n.id == trId_) {
      // A new cell or row first closes the open cell.
      for (size_t k = stack_.size(); k-- > 0;) {
        const Open& o = stack_[k];
        if (o.cls & kCell) {
          popTo(k);
          break;
        }
        if (o.foreign || (o.cls & kTableScope)) break;
      }
    }
    if (cls & kSameCloses) {
      if (cls & kFormatting) {
        closeFormatting(n.id);
      } else {
        closeNamed(n.id, kScope);
      }
    }
    if ((n.id == optionId_ || n.id == optgroupId_) && !stack_.empty() && stack_.back().id == optionId_) {
      popTo(stack_.size() - 1);
    }
    if (cls & kListItem) {
      // li closes an open li; dd and dt close an open dd or dt.
      const bool li = n.id == liId_;
      for (size_t k = stack_.size(); k-- > 0;) {
        const Open& o = stack_[k];
        if ((o.cls & kListItem) && !o.foreign && (o.id == liId_) == li) {
          popTo(k);
          break;
        }
        if (o.foreign || ((o.cls & kSpecial) && o.id != addressId_ && o.id != divId_ && o.id != pId_)) break;
      }
    }
    if ((cls & kHeading) && !stack_.empty() && (stack_.back().cls & kHeading)) popTo(stack_.size() - 1);
    if (cls & kPlaintext) return std::string_view::npos;  // the rest is text
    if (cls & kRawText) {
      // Up to the matching end tag; the element holds text only.
      size_t i = end;
      for (;;) {
        size_t close = s_.find("</", i);
        if (close == std::string_view::npos) return close;
        std::string_view cand = s_.substr(close + 2, name.size());
        char after = at(close + 2 + name.size());
        if (equalFoldASCII(cand, name) && (isTagSpace(after) || after == '/' || after == '>')) {
          bool sc;
          return attributes(close + 2 + name.size(), &sc);
        }
        i = close + 2;
      }
    }
    return push(name, n, false, end);
  }

  size_t push(std::string_view name, Name n, bool foreign, size_t end) {
    const bool formatting = !foreign && (n.cls & kFormatting);
    if (stack_.size() >= max_ || (formatting && active_.size() >= max_)) {
      // Opened and closed at once: its content becomes its siblings.
      inserts_.emplace_back(end, name);
      return end;
    }
    uint32_t serial = 0;
    if (formatting) {
      serial = ++serials_;
      active_.push_back(Active{n.id, serial, true});
    }
    stack_.push_back(Open{n.id, n.cls, foreign, serial});
    ++count_[n.id];
    return end;
  }

  void endTag(Name n) {
    // Foreign elements close by name through any number of foreign elements.
    for (size_t k = stack_.size(); k-- > 0;) {
      const Open& o = stack_[k];
      if (!o.foreign) break;
      if (o.id == n.id) {
        popTo(k);
        return;
      }
    }
    if (n.cls & kFormatting) {
      closeFormatting(n.id);
    } else if (n.cls & kSpecial) {
      closeNamed(n.id, kScope);
    } else {
      closeNamed(n.id, kSpecial);
    }
  }

  std::string_view s_;
  size_t max_;
  std::vector<Open> stack_;
  std::vector<Active> active_;
  uint32_t serials_ = 0;
  std::vector<std::pair<size_t, std::string_view>> inserts_;
  // Interned lower-case names; names_ is a deque so that the keys stay put.
  std::deque<std::string> names_;
  std::unordered_map<std::string_view, uint32_t> ids_;
  std::vector<uint32_t> count_;
  std::string lower_;
  const HTMLAttentionTest* test_;
  bool attention_;
  const uint32_t pId_ = knownId("p"), svgId_ = knownId("svg"), mathId_ = knownId("math"),
                 addressId_ = knownId("address"), divId_ = knownId("div"), liId_ = knownId("li"),
                 optionId_ = knownId("option"), optgroupId_ = knownId("optgroup"), trId_ = knownId("tr");
};

}  // namespace

HTMLFragmentScan ScanHTMLFragment(std::string_view html, const HTMLAttentionTest* test, size_t maxOpen) {
  Estimator e(html, maxOpen, test);
  HTMLFragmentScan out;
  out.bounded = e.run();
  out.attention = e.attention();
  return out;
}

std::optional<std::string> BoundHTMLNesting(std::string_view html, size_t maxOpen) {
  return ScanHTMLFragment(html, nullptr, maxOpen).bounded;
}

}  // namespace quarn::engine
