// Markup analysis: two pattern pre-checks for the page-level elements that a
// fragment parse drops, then an HTML5 fragment parse in a <div> context and
// a walk over its elements and attributes.
//
// Bounds: texts over 512 KiB or without "<" are not parsed; the walk looks at
// thirteen levels and stops at about 32 records; element text is cut to
// 8 KiB; a srcdoc document nested in a srcdoc value is analysed to a fixed
// depth. The parser's open-element stack is bounded (html_nesting_guard.h),
// its tree lives in an arena that is released at once (its own destructor
// recurses over the tree), and its parse errors are not recorded: copying the
// element stack into every error report is quadratic on deep input.
#include <gumbo.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/base/text.h"
#include "internal/engine/xss/html_nesting_guard.h"
#include "internal/engine/xss/xss_internal.h"

namespace quarn::engine {
namespace {

constexpr size_t kMaxMarkup = 524288;
constexpr size_t kRecordCap = 32;
constexpr int kMaxDepth = 12;
constexpr size_t kMaxNodeText = 8192;
// A srcdoc value is a document of its own; each level needs its own parse,
// so hostile self-nesting (srcdoc=<iframe/srcdoc=<iframe/...) is cut here.
constexpr int kMaxSrcdocNesting = 4;
// Bytes of script (element text and handler values) given to the JavaScript
// parser over one analysis, nested srcdoc documents included; the rest takes
// the text search. The parser is linear on most input but far slower per byte
// on some hostile shapes, and one text may hold dozens of handlers.
constexpr size_t kScriptParseBudget = 65536;

// Bump allocator for one parse; freeing is a no-op and the arena goes at once.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (void* b : blocks_) std::free(b);
  }

  void* alloc(size_t n) {
    n = (n + 15) & ~size_t{15};
    if (n > left_) {
      size_t size = n > next_ / 4 ? n : next_;
      if (size == next_ && next_ < (size_t{1} << 20)) next_ *= 2;
      char* b = static_cast<char*>(std::malloc(size));
      if (b == nullptr) std::abort();  // gumbo cannot handle a failed allocation
      blocks_.push_back(b);
      if (size != n) {  // a block of its own for large requests keeps the current block
        cur_ = b;
        left_ = size;
      } else {
        return b;
      }
    }
    void* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
  }

  static void* Allocate(void* self, size_t n) { return static_cast<Arena*>(self)->alloc(n); }
  static void Free(void*, void*) {}

 private:
  std::vector<void*> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t next_ = 32 * 1024;
};

bool isElement(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}
bool isText(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

const GumboVector* childrenOf(const GumboNode* n) {
  if (isElement(n)) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

std::string tagName(const GumboElement& el) {
  std::string_view name;
  if (el.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(el.tag);
  } else if (el.original_tag.data != nullptr) {
    // The name as the HTML tokenizer reads it: up to HTML white space, "/" or
    // ">". (gumbo_tag_from_original_text also stops at a vertical tab.)
    std::string_view raw(el.original_tag.data, el.original_tag.length);
    if (!raw.empty() && raw.front() == '<') raw.remove_prefix(1);
    size_t end = raw.find_first_of(std::string_view("\t\n\f\r />", 7));
    name = raw.substr(0, end);
  }
  return base::ToLower(base::TrimSpace(name));
}

std::string_view namespaceName(GumboAttributeNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return "xlink";
    case GUMBO_ATTR_NAMESPACE_XML: return "xml";
    case GUMBO_ATTR_NAMESPACE_XMLNS: return "xmlns";
    default: return {};
  }
}

std::string extractNodeText(const GumboNode* node) {
  std::string out;
  if (node == nullptr) return out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty() && out.size() < kMaxNodeText) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (isText(n)) {
      out.append(n->v.text.text);
      continue;
    }
    if (const GumboVector* ch = childrenOf(n)) {
      for (unsigned i = ch->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(ch->data[i]));
    }
  }
  if (out.size() > kMaxNodeText) out.resize(kMaxNodeText);
  return out;
}

std::vector<SemanticEvidence> collect(std::string_view text, const std::string& location, int srcdocNesting,
                                      size_t* budget, bool shortcut = true);

std::string foldName(std::string_view name) { return base::ToLower(base::TrimSpace(name)); }

// Whether the walk could record anything for this start tag or attribute as
// written. A value without "&" reaches the walk unchanged (the parser only
// rewrites character references, NUL and CR, which the classifiers treat
// alike), so it can be classified here; one with "&" always needs the parse.
bool attentionTag(std::string_view name) {
  const XSSTables& t = xssTables();
  std::string tag = foldName(name);
  return t.dangerousTags.count(tag) || t.riskyTags.count(tag) || tag == "style" || tag == "script" ||
         tag == "set" || tag == "animate" || tag == "animatetransform";
}
bool attentionAttribute(std::string_view name, std::string_view raw) {
  const XSSTables& t = xssTables();
  std::string key = foldName(name);
  if (base::HasPrefix(key, "on") || t.riskyAttributes.count(key)) return true;
  const bool url = t.urlAttributes.count(key) != 0;
  if (!url && key != "style") return false;
  if (raw.find('&') != std::string_view::npos) return true;
  if (url && !xssDangerousURISignal(raw).empty()) return true;
  return key == "style" && !cssSemanticDetail(base::TrimSpace(raw)).empty();
}
const HTMLAttentionTest kAttention{&attentionTag, &attentionAttribute};

class Walker {
 public:
  Walker(const std::string& location, std::vector<SemanticEvidence>& list, int srcdocNesting, size_t* budget)
      : loc_(location), list_(list), srcdocNesting_(srcdocNesting), budget_(budget), t_(xssTables()) {}

  void walkXSSDOMNode(const GumboNode* node, int depth) {
    if (node == nullptr || depth > kMaxDepth || full()) return;
    if (isElement(node) && !element(node)) return;
    if (const GumboVector* ch = childrenOf(node)) {
      for (unsigned i = 0; i < ch->length; ++i) {
        walkXSSDOMNode(static_cast<const GumboNode*>(ch->data[i]), depth + 1);
        if (full()) break;
      }
    }
  }

 private:
  bool full() const { return list_.size() >= kRecordCap; }
  void add(std::string signal, double confidence, double weight, std::string_view context) {
    list_.push_back(NewEvidence(std::move(signal), confidence, weight, loc_, context));
  }

  // Steps for one element; false when the record cap left the node early.
  bool element(const GumboNode* node) {
    const GumboElement& el = node->v.element;
    const std::string tag = tagName(el);
    auto attrs = [&](unsigned i) { return static_cast<const GumboAttribute*>(el.attributes.data[i]); };

    if (t_.dangerousTags.count(tag)) add("dangerous_tag", 0.92, 2.3, tag);
    if (t_.riskyTags.count(tag)) {
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const GumboAttribute* a = attrs(i);
        std::string key = base::ToLower(base::TrimSpace(a->name));
        if (base::HasPrefix(key, "on") || t_.riskyAttributes.count(key) ||
            (t_.urlAttributes.count(key) && !xssDangerousURISignal(a->value).empty())) {
          add("dangerous_tag", 0.82, 1.8, tag);
          break;
        }
      }
    }
    if (tag == "style") {
      std::string css = extractNodeText(node);
      std::string d = cssSemanticDetail(css);
      if (!d.empty()) add(d, 0.95, 2.9, css);
    }
    if (tag == "script") scriptRecord(extractNodeText(node));
    if (tag == "set" || tag == "animate" || tag == "animatetransform") {
      std::string target;
      std::string_view value;
      bool haveValue = false;
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const GumboAttribute* a = attrs(i);
        std::string key = base::ToLower(base::TrimSpace(a->name));
        if (key == "attributename") {
          target = base::ToLower(base::TrimSpace(a->value));
        } else if (!haveValue && (key == "to" || key == "from" || key == "values") && a->value[0] != '\0') {
          value = a->value;
          haveValue = true;
        }
      }
      if (base::HasPrefix(target, "on") || t_.urlAttributes.count(target)) {
        add("svg_animate_event_injection", 0.92, 3.0, target);
      } else if (haveValue && !xssDangerousURISignal(value).empty()) {
        add("svg_animate_event_injection", 0.88, 2.7, value);
      }
    }

    for (unsigned i = 0; i < el.attributes.length; ++i) {
      if (full()) return false;
      const GumboAttribute* a = attrs(i);
      std::string name = base::ToLower(base::TrimSpace(a->name));
      std::string ns = base::ToLower(base::TrimSpace(namespaceName(a->attr_namespace)));
      if (!ns.empty()) name = ns + ":" + name;
      std::string_view value = base::TrimSpace(a->value);

      if (t_.riskyAttributes.count(name)) add("dangerous_attribute", 0.85, 2.1, name);
      if (base::HasPrefix(name, "on") && !value.empty()) handlerRecord(value, name);
      if (name == "style") {
        std::string d = cssSemanticDetail(value);
        if (!d.empty()) add(d, 0.95, 2.9, name);
      }
      if (t_.urlAttributes.count(name)) {
        std::string s = xssDangerousURISignal(value);
        if (!s.empty()) add(s, 0.95, 3.1, name);
      }
      if (name == "srcdoc" && value.find('<') != std::string_view::npos && srcdocNesting_ < kMaxSrcdocNesting) {
        std::vector<SemanticEvidence> nested = collect(value, loc_, srcdocNesting_ + 1, budget_);
        for (auto& e : nested) list_.push_back(std::move(e));
      }
    }
    return true;
  }

  void scriptRecord(const std::string& script) {
    jsASTResult r = analyzeJSASTWithin(script, budget_);
    if (r.hasDangerousCall && r.hasSink) {
      add("script_sink_and_call", 0.98, 3.5, script);
    } else if (r.hasDangerousCall) {
      add("script_dangerous_js", 0.97, 3.1, script);
    } else if (r.hasSink) {
      add("script_sink_assignment", 0.93, 2.8, script);
    } else if (r.hasConstructor) {
      add("script_dangerous_constructor", 0.92, 2.8, script);
    } else if (r.hasDynamicImport) {
      add("script_dynamic_import", 0.88, 2.5, script);
    } else if (r.hasTemplateLiteral) {
      add("script_template_injection", 0.8, 2.2, script);
    } else {
      add("script_tag", 0.9, 2.5, "script");
    }
  }

  void handlerRecord(std::string_view value, const std::string& name) {
    jsASTResult r = analyzeJSASTWithin(value, budget_);
    if (r.hasDangerousCall && r.hasSink) {
      add("event_handler_sink_and_call", 0.97, 3.3, name);
    } else if (r.hasDangerousCall) {
      add("event_handler_dangerous_js", 0.95, 2.9, name);
    } else if (r.hasSink) {
      add("event_handler_sink_assignment", 0.9, 2.6, name);
    } else {
      add("event_handler", 0.86, 2.1, name);
    }
  }

  const std::string& loc_;
  std::vector<SemanticEvidence>& list_;
  int srcdocNesting_;
  size_t* budget_;
  const XSSTables& t_;
};

std::vector<SemanticEvidence> collect(std::string_view text, const std::string& location, int srcdocNesting,
                                      size_t* budget, bool shortcut) {
  std::vector<SemanticEvidence> list;
  if (text.size() > kMaxMarkup || text.find('<') == std::string_view::npos) return list;
  list.reserve(8);
  const XSSTables& t = xssTables();
  if (t.pageEventPattern.Match(text)) {
    list.push_back(NewEvidence("event_handler", 0.9, 2.4, location, "structural_element"));
  }
  if (t.pageURLPattern.Match(text)) {
    list.push_back(NewEvidence("javascript_uri", 0.88, 2.8, location, "structural_element"));
  }

  // Nothing in the source that the walk could record: the parse is skipped.
  // The parser drops NUL bytes from names and values where the tag scan
  // keeps them, so a text with one is always parsed.
  if (text.find('\0') != std::string_view::npos) shortcut = false;
  HTMLFragmentScan scan = ScanHTMLFragment(text, shortcut ? &kAttention : nullptr);
  if (!scan.attention) return list;
  std::string_view html = scan.bounded ? std::string_view(*scan.bounded) : text;

  Arena arena;
  GumboOptions opts = kGumboDefaultOptions;
  opts.allocator = &Arena::Allocate;
  opts.deallocator = &Arena::Free;
  opts.userdata = &arena;
  opts.max_errors = 0;
  opts.fragment_context = GUMBO_TAG_DIV;
  opts.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* out = gumbo_parse_with_options(&opts, html.data(), html.size());
  if (out == nullptr || out->root == nullptr) return list;

  Walker w(location, list, srcdocNesting, budget);
  if (const GumboVector* top = childrenOf(out->root)) {
    for (unsigned i = 0; i < top->length; ++i) {
      w.walkXSSDOMNode(static_cast<const GumboNode*>(top->data[i]), 0);
      if (list.size() >= kRecordCap) break;
    }
  }
  // No gumbo_destroy_output: the arena owns every byte of the tree.
  return list;
}

}  // namespace

std::vector<SemanticEvidence> collectXSSDOMEvidence(std::string_view text, const std::string& location) {
  size_t budget = kScriptParseBudget;
  return collect(text, location, 0, &budget);
}

std::vector<SemanticEvidence> collectXSSDOMEvidenceAlwaysParsing(std::string_view text, const std::string& location) {
  size_t budget = kScriptParseBudget;
  return collect(text, location, 0, &budget, false);
}

}  // namespace quarn::engine
