/*
 * Encodes a bundle by appending to a single string, with no JSON tree in between. A Writer tracks
 * the commas of one object; each application and unblock entry gets its own Writer over the same
 * string, so an inner object must be ended before the outer one writes its next key.
 */
#include "internal/agent/bundle/bundle_json.h"

#include <string_view>

#include "internal/base/json.h"

namespace quarn::agent::bundle {
namespace {

// Opens the brace on construction, but the closing one needs an explicit End. The string is held
// by reference and must outlive the Writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) { out_ += '{'; }
  void End() { out_ += '}'; }

  void Str(std::string_view key, std::string_view v, bool omitEmpty = false) {
    // Tested before the key is written, so an omitted member leaves neither a key nor a stray
    // comma.
    if (omitEmpty && v.empty()) return;
    this->key(key);
    base::AppendJSONString(out_, v);
  }
  void Int(std::string_view key, int64_t v, bool omitEmpty = false) {
    if (omitEmpty && v == 0) return;
    this->key(key);
    out_ += std::to_string(v);
  }
  void Bool(std::string_view key, bool v) {
    if (!v) return;  // every flag of the bundle is left out when false
    this->key(key);
    out_ += "true";
  }
  // The text goes in unescaped and must already be one valid JSON value, as DecodeBundle stores
  // it. Empty text is omitted because a key without a value would break the document.
  void Raw(std::string_view key, std::string_view raw) {
    if (raw.empty()) return;
    this->key(key);
    out_ += raw;
  }
  void Strings(std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    this->key(key);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      base::AppendJSONString(out_, v[i]);
    }
    out_ += ']';
  }
  // Public so that a caller can append an array to the string itself; exactly one value must
  // follow. Keys a and b give "a": and then ,"b":.
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    base::AppendJSONString(out_, k);
    out_ += ':';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Zero numbers are omitted without loss, since BundleApp defaults them to 0; the strings written
// without omitEmpty appear even when empty.
void appendApp(std::string& out, const BundleApp& a) {
  Writer w(out);
  w.Str("app_id", a.AppID);
  w.Str("listen_host", a.ListenHost);
  w.Int("listen_port", a.ListenPort, true);
  w.Strings("aliases", a.Aliases);
  w.Str("upstream", a.Upstream);
  w.Str("mode", a.Mode);
  w.Int("body_limit_bytes", a.BodyLimit, true);
  w.Int("paranoia", a.Paranoia, true);
  w.Strings("exclude_rules", a.ExcludeRules);
  w.Raw("rules_json", a.RulesJSON);
  w.Int("sensitivity", a.Sensitivity, true);
  w.Int("proxy_max_conns", a.ProxyMaxConns, true);
  w.Int("proxy_conn_wait_ms", a.ProxyConnWaitMs, true);
  w.Int("proxy_read_buf", a.ProxyReadBuf, true);
  w.Int("proxy_write_buf", a.ProxyWriteBuf, true);
  w.Str("fcgi_doc_root", a.FCGIDocRoot, true);
  w.Str("fcgi_index", a.FCGIIndex, true);
  w.End();
}

void appendUnblock(std::string& out, const UnblockEntry& u) {
  Writer w(out);
  w.Str("type", u.Type);
  w.Str("scope", u.Scope, true);
  w.Str("key", u.Key);
  w.End();
}

}  // namespace

std::string EncodeBundleJSON(const Bundle& b) {
  std::string out;
  Writer w(out);
  w.Str("agent_id", b.AgentID);
  w.Str("project_id", b.ProjectID, true);
  w.Int("generation", b.Generation);
  // Never null: an empty list is written as [].
  w.key("apps");
  out += '[';
  for (size_t i = 0; i < b.Apps.size(); ++i) {
    // The comma between elements is written here, since each element's Writer knows only its own
    // members.
    if (i) out += ',';
    appendApp(out, b.Apps[i]);
  }
  out += ']';
  w.Raw("rules_json", b.RulesJSON);
  w.Int("sensitivity", b.Sensitivity, true);
  w.Strings("good_bot_cidrs", b.GoodBotCIDRs);
  if (!b.UnblockEntries.empty()) {
    w.key("unblock_entries");
    out += '[';
    for (size_t i = 0; i < b.UnblockEntries.size(); ++i) {
      if (i) out += ',';
      appendUnblock(out, b.UnblockEntries[i]);
    }
    out += ']';
  }
  w.Bool("management_only", b.ManagementOnly);
  w.End();
  return out;
}

}  // namespace quarn::agent::bundle
