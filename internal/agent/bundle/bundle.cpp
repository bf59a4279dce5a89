/*
 * Decodes a bundle in two passes over the same text. The JSON parser fills the typed fields and
 * rejects bad documents; then a scanner walks the raw bytes to cut out the exact text of the
 * rules_json values, which a parsed tree would not preserve. The scanner does not validate, so it
 * may run only after parsing succeeded. Its results are views into the input, copied into the
 * bundle before it is returned, and application slots are paired with decoded applications by
 * index.
 */
#include "internal/agent/bundle/bundle.h"

#include <optional>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quarn::agent::bundle {
namespace {

using base::Error;
using base::Json;

// Byte ranges of the raw `rules_json` values. The document has already parsed,
// so the scanner may assume well-formed JSON; it never recurses.
struct RawRules {
  // Unset means the member is absent; an explicit null gives the text "null".
  std::optional<std::string_view> top;
  // One slot per element of the winning "apps" array.
  std::optional<std::vector<std::optional<std::string_view>>> apps;
};

// A cursor over the text: each skip helper leaves i_ just past what it consumed. Nested values are
// scanned by a new Scanner over their slice, only for the apps array and its elements, so the
// depth is fixed whatever the input.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // A repeated key overwrites the earlier value, which gives last wins.
  RawRules Scan() {
    RawRules out;
    skipSpace();
    if (peek() != '{') return out;
    forEachMember([&](const std::string& key, std::string_view value) {
      if (base::EqualFold(key, "rules_json")) {
        out.top = value;
      } else if (base::EqualFold(key, "apps") && !value.empty() && value.front() == '[') {
        out.apps = scanApps(value);
      }
    });
    return out;
  }

 private:
  // Pushes a slot for every element, even null ones or those without rules, so that slot i belongs
  // to application i. For [{"rules_json":{}},null] the slots are "{}" and unset.
  static std::vector<std::optional<std::string_view>> scanApps(std::string_view array) {
    std::vector<std::optional<std::string_view>> slots;
    Scanner a(array);
    a.forEachElement([&](std::string_view element) {
      std::optional<std::string_view> rules;
      if (!element.empty() && element.front() == '{') {
        Scanner e(element);
        e.forEachMember([&](const std::string& key, std::string_view value) {
          if (base::EqualFold(key, "rules_json")) rules = value;
        });
      }
      slots.push_back(rules);
    });
    return slots;
  }

  // At '{': calls f(decoded key, raw value) for every member, skipping null
  // members except where the caller wants them (rules_json keeps "null").
  template <class F>
  void forEachMember(F&& f) {
    skipSpace();
    if (peek() != '{') return;
    ++i_;
    while (true) {
      skipSpace();
      if (peek() == '}' || atEnd()) return;
      size_t ks = i_;
      skipString();
      std::string key = decodeKey(s_.substr(ks, i_ - ks));
      skipSpace();
      ++i_;  // ':'
      skipSpace();
      size_t vs = i_;
      skipValue();
      std::string_view value = s_.substr(vs, i_ - vs);
      bool isNull = value == "null";
      if (!isNull || base::EqualFold(key, "rules_json")) f(key, value);
      skipSpace();
      if (peek() == ',') ++i_;
    }
  }

  // Unlike forEachMember this passes null elements on, since dropping one would shift the index of
  // those after it.
  template <class F>
  void forEachElement(F&& f) {
    skipSpace();
    if (peek() != '[') return;
    ++i_;
    while (true) {
      skipSpace();
      if (peek() == ']' || atEnd()) return;
      size_t vs = i_;
      skipValue();
      f(s_.substr(vs, i_ - vs));
      skipSpace();
      if (peek() == ',') ++i_;
    }
  }

  static std::string decodeKey(std::string_view literal) {
    auto parsed = base::ParseJSON(literal);
    if (parsed.ok() && parsed->is_string()) return parsed->get<std::string>();
    // The fallback keeps the quotes, so it cannot match a member name.
    return std::string(literal);
  }

  bool atEnd() const { return i_ >= s_.size(); }
  // Returns NUL at the end, so callers can test for a character without a bounds check.
  char peek() const { return atEnd() ? '\0' : s_[i_]; }
  void skipSpace() {
    while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // At '"': moves past the closing quote.
  void skipString() {
    ++i_;
    while (!atEnd()) {
      char c = s_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '"') {
        return;
      }
    }
  }
  // Moves past one value; compound values by bracket depth.
  void skipValue() {
    char c = peek();
    if (c == '"') {
      skipString();
      return;
    }
    if (c == '{' || c == '[') {
      size_t depth = 0;
      while (!atEnd()) {
        char d = s_[i_];
        // Strings are skipped whole so that brackets inside them are not counted: {"a":"}"} ends
        // at its last brace, not at the quoted one.
        if (d == '"') {
          skipString();
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          // One counter serves both bracket kinds because well-formed text nests them properly.
          // For [{"a":1},2] the depth goes 1, 2, 1, 0 and the value ends there.
          if (--depth == 0) return;
        }
      }
      return;
    }
    // number, true, false, null
    while (!atEnd()) {
      char d = s_[i_];
      // The delimiter is not consumed; the caller's loop needs it to see a comma or the closing
      // bracket.
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r') return;
      ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

Error decodeUnblockEntry(const Json& v, UnblockEntry& out) {
  if (!v.is_object()) return Error("cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into object");
  Error e;
  // The first error sticks: later reads are skipped, so the error reported is the first in reading
  // order.
  auto read = [&](std::string_view name, auto& field) {
    if (e.ok()) e = base::ReadField(v, name, field);
  };
  read("type", out.Type);
  read("scope", out.Scope);
  read("key", out.Key);
  return e;
}

// Does not read rules_json; DecodeBundle fills that field from the scanner's slots.
Error decodeApp(const Json& v, BundleApp& out) {
  if (!v.is_object()) return Error("cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into object");
  Error e;
  auto read = [&](std::string_view name, auto& field) {
    if (e.ok()) e = base::ReadField(v, name, field);
  };
  read("app_id", out.AppID);
  read("listen_host", out.ListenHost);
  read("listen_port", out.ListenPort);
  read("aliases", out.Aliases);
  read("upstream", out.Upstream);
  read("mode", out.Mode);
  read("body_limit_bytes", out.BodyLimit);
  read("paranoia", out.Paranoia);
  read("exclude_rules", out.ExcludeRules);
  read("sensitivity", out.Sensitivity);
  read("proxy_max_conns", out.ProxyMaxConns);
  read("proxy_conn_wait_ms", out.ProxyConnWaitMs);
  read("proxy_read_buf", out.ProxyReadBuf);
  read("proxy_write_buf", out.ProxyWriteBuf);
  read("fcgi_doc_root", out.FCGIDocRoot);
  read("fcgi_index", out.FCGIIndex);
  return e;
}

// A list of records, each element named by its index in errors.
template <class T, class Decode>
Error readList(const Json& obj, std::string_view name, std::vector<T>& out, Decode decode) {
  Error first;
  base::ForEachField(obj, name, [&](const Json& v) {
    if (!first.ok()) return;
    if (!v.is_array()) {
      first = Error("cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into array").wrap(name);
      return;
    }
    // Built aside and moved into out only when the whole list decoded, so a failure leaves out
    // untouched and a new list replaces the old one instead of merging with it.
    std::vector<T> fresh(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      // A null element keeps its place as a default record, which keeps indexes aligned with the
      // scanner's slots.
      if (v[i].is_null()) continue;
      Error e = decode(v[i], fresh[i]);
      if (!e.ok()) {
        // A field's error joins the path with a dot: "apps[2].listen_port: ...".
        std::string where = std::string(name) + "[" + std::to_string(i) + "]";
        // An element that is not an object has no field to name, so its error is wrapped with the
        // index alone.
        first = v[i].is_object() ? Error(where + "." + e.message()) : e.wrap(where);
        return;
      }
    }
    out = std::move(fresh);
  });
  return first;
}

}  // namespace

// Any failure returns an error and no partial bundle.
base::Result<Bundle> DecodeBundle(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed.ok()) return parsed.error();
  const Json& doc = *parsed;
  if (!doc.is_object()) {
    return Error("cannot unmarshal " + std::string(base::JSONTypeName(doc)) + " into bundle");
  }

  Bundle b;
  Error e;
  auto read = [&](std::string_view name, auto& field) {
    if (e.ok()) e = base::ReadField(doc, name, field);
  };
  read("agent_id", b.AgentID);
  read("project_id", b.ProjectID);
  read("generation", b.Generation);
  read("sensitivity", b.Sensitivity);
  read("good_bot_cidrs", b.GoodBotCIDRs);
  read("management_only", b.ManagementOnly);
  if (e.ok()) e = readList(doc, "apps", b.Apps, decodeApp);
  if (e.ok()) e = readList(doc, "unblock_entries", b.UnblockEntries, decodeUnblockEntry);
  if (!e.ok()) return e;

  RawRules raw = Scanner(json).Scan();
  if (raw.top) b.RulesJSON = std::string(*raw.top);
  if (raw.apps) {
    // Bounded by the shorter of the two lists. An unset slot leaves RulesJSON empty, which stays
    // distinct from the text "null".
    for (size_t i = 0; i < b.Apps.size() && i < raw.apps->size(); ++i) {
      if ((*raw.apps)[i]) b.Apps[i].RulesJSON = std::string(*(*raw.apps)[i]);
    }
  }
  return b;
}

}  // namespace quarn::agent::bundle
