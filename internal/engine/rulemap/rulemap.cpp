#include "internal/engine/rulemap/rulemap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/syserror.h"
#include "internal/base/text.h"
#include "internal/engine/rulemap/decode_util.h"

namespace quarn::engine {
namespace {

using base::Json;

constexpr int64_t kDefaultBlockThreshold = 150;
constexpr int64_t kDefaultLogThreshold = 80;

// Builds the document tree with every object member appended in document
// order, duplicates included. The tree's own insertion searches the members
// for an equal key, which costs quadratic time on documents with thousands of
// categories; appending is linear, and readers that walk the members in
// order (the section decoders, the top-level index below) let the last of
// two equal keys win, as the reading rules require.
class AppendingBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit AppendingBuilder(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    stack_.push_back(slot(Json::object()));
    return true;
  }
  bool key(string_t& k) override {
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    members.emplace_back(std::move(k), nullptr);  // the vector's append: no search
    member_ = &members.back().second;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(slot(Json::array()));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // Where the next value goes. Pointers on the stack stay valid: a container
  // only grows while it is the innermost open one.
  Json* slot(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *member_ = std::move(v);
    return member_;
  }
  template <class T>
  bool put(T&& v) {
    slot(Json(std::forward<T>(v)));
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  std::string error_;
};

base::Result<Json> parseDocument(std::string_view text) {
  std::string clean;
  if (!base::IsValidUTF8(text)) {
    clean = base::SanitizeUTF8(text);
    text = clean;
  }
  Json root;
  AppendingBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) return base::Error("invalid JSON: " + builder.error());
  return root;
}

// The top-level table: exact keys, the last of two equal keys counting; every
// key a step reads is marked so that the leftover rule sees only the rest.
class TopLevel {
 public:
  explicit TopLevel(const Json& doc) : doc_(doc) {
    index_.reserve(doc.size());
    for (auto it = doc.begin(); it != doc.end(); ++it) index_[it.key()] = &it.value();
  }

  const Json* take(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    taken_.insert(it->first);
    return it->second;
  }
  const Json* peek(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }
  // Members in document order; a repeated key is visited once per
  // occurrence, so an assignment per visit keeps the last value.
  template <class F>
  void forEachLeft(F&& f) const {
    for (auto it = doc_.begin(); it != doc_.end(); ++it)
      if (!taken_.contains(it.key())) f(it.key(), it.value());
  }

 private:
  const Json& doc_;
  std::unordered_map<std::string_view, const Json*> index_;
  std::unordered_set<std::string_view> taken_;
};

// A section: absent when missing or malformed, all-zero when null.
template <class T>
std::shared_ptr<T> readSection(const Json* raw) {
  if (raw == nullptr) return nullptr;
  auto rec = std::make_shared<T>();
  if (raw->is_null()) return rec;
  using base::DecodeJSON;
  if (!DecodeJSON(*raw, *rec).ok()) return nullptr;
  return rec;
}

void readThresholds(const Json* raw, LoadResult& out) {
  out.BlockThreshold = kDefaultBlockThreshold;
  out.LogThreshold = kDefaultLogThreshold;
  if (raw == nullptr) return;
  Thresholds t;
  if (!raw->is_null()) {
    if (!raw->is_object()) return;
    FieldReader r(*raw);
    r("block", t.Block)("log", t.Log);
    if (!r.error().ok()) return;
  }
  out.BlockThreshold = t.Block;
  out.LogThreshold = t.Log;
}

// The bot package decodes the section, applies its defaults, merges the
// process-wide default lists (loaded once, on first use) and prepares it.
void readBotProtection(const Json* raw, LoadResult& out) {
  if (raw == nullptr) return;
  auto cfg = DecodeBotProtectionSection(*raw);
  if (cfg.ok()) out.BotProtection = std::make_shared<BotProtectionConfig>(std::move(cfg).value());
}

// Signed decimal integer, "+" or "-" allowed, digits only, 64-bit range.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // Accumulate negatively so that the minimum fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return false;
  }
  if (!neg) {
    if (v == std::numeric_limits<int64_t>::min()) return false;
    v = -v;
  }
  out = v;
  return true;
}

}  // namespace

base::Error DecodeJSON(const base::Json& v, CategoryMeta& out) {
  if (!v.is_object()) return notAnObject(v, "CategoryMeta");
  CategoryMeta fresh;
  FieldReader r(v);
  r("base_score", fresh.BaseScore)("sensitivity", fresh.Sensitivity)("confidence", fresh.Confidence);
  if (!r.error().ok()) return r.error();
  out = fresh;
  return {};
}

CategoryMeta decodeCategoryMetaLenient(const base::Json& v) {
  CategoryMeta m;
  if (!v.is_object()) return m;
  (void)base::ReadField(v, "base_score", m.BaseScore);
  (void)base::ReadField(v, "sensitivity", m.Sensitivity);
  (void)base::ReadField(v, "confidence", m.Confidence);
  return m;
}

int64_t parseByteSize(std::string_view text) {
  std::string upper = base::ToUpper(text);
  std::string_view s = base::TrimSpace(upper);
  if (s.empty()) return 0;
  int64_t mult = 1;
  switch (s.back()) {
    case 'K': mult = int64_t{1} << 10; break;
    case 'M': mult = int64_t{1} << 20; break;
    case 'G': mult = int64_t{1} << 30; break;
    default: break;
  }
  if (mult != 1) s.remove_suffix(1);
  int64_t n = 0;
  if (!parseDecimal(base::TrimSpace(s), n) || n <= 0) return 0;
  int64_t product;
  if (__builtin_mul_overflow(n, mult, &product)) return std::numeric_limits<int64_t>::max();
  return product;
}

int64_t parseByteSizeFromJSON(const base::Json& v) {
  if (v.is_null()) return 0;
  if (v.is_string()) return parseByteSize(v.get_ref<const std::string&>());
  int64_t n = 0;
  if (base::DecodeJSONInt(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), n).ok())
    return n < 0 ? 0 : n;
  return 0;
}

base::Result<LoadResult> parseRuleMapJSON(std::string_view data) {
  auto parsed = parseDocument(data);
  if (!parsed.ok()) return parsed.error();
  const Json empty = Json::object();
  const Json& doc = parsed->is_null() ? empty : *parsed;
  if (!doc.is_object()) return notAnObject(doc, "object");

  TopLevel top(doc);
  LoadResult out;
  readThresholds(top.take("thresholds"), out);
  if (const Json* v = top.take("request_body_limit")) out.RequestBodyLimit = parseByteSizeFromJSON(*v);
  if (const Json* v = top.take("request_body_in_memory_limit")) out.RequestBodyInMemoryLimit = parseByteSizeFromJSON(*v);
  if (const Json* v = top.take("response_body_limit")) out.ResponseBodyLimit = parseByteSizeFromJSON(*v);

  out.SIEM = readSection<SIEMConfig>(top.take("siem"));
  out.BlockPolicy = readSection<BlockPolicyConfig>(top.take("block_policy"));
  if (out.BlockPolicy) applyBlockPolicyDefaults(*out.BlockPolicy);

  // Only the first present of the two names is read; a malformed `ssrf`
  // leaves no section and `fast_scan` is not consulted.
  const Json* ssrfRaw = top.peek("ssrf") ? top.take("ssrf") : top.take("fast_scan");
  out.FastScan = readSection<SSRFBlocklistConfig>(ssrfRaw);
  out.SSRFBlocklist = out.FastScan;

  out.Geo = readSection<GeoConfig>(top.take("geo"));
  PrepareGeoConfig(out.Geo.get());

  out.L7Flood = readSection<L7FloodConfig>(top.take("l7_flood"));
  if (out.L7Flood) applyL7FloodDefaults(*out.L7Flood);

  readBotProtection(top.take("bot_protection"), out);

  out.SemanticPolicies = readSection<SemanticPoliciesConfig>(top.take("semantic_policies"));

  out.Challenge = readSection<ChallengeConfig>(top.take("challenge"));
  if (out.Challenge) {
    applyChallengeDefaults(*out.Challenge);
    PrepareChallengeCfg(out.Challenge.get());
  }

  if (const Json* v = top.take("path_exceptions")) {
    auto list = decodePathExceptions(*v);
    if (list.ok()) out.PathExceptions = std::move(*list);
  }

  CategoryConfig categories;
  if (const Json* v = top.take("categories"); v != nullptr && !v->is_null()) {
    base::Error e = base::DecodeJSON(*v, categories);
    if (!e.ok()) return e;
  }
  if (categories.empty()) {
    top.forEachLeft([&](const std::string& key, const Json& value) {
      categories[key] = decodeCategoryMetaLenient(value);
    });
  }

  for (const auto& rf : ruleFileCategories) {
    auto it = categories.find(std::string(rf.category));
    if (it == categories.end()) continue;
    out.RuleMap.emplace(rf.ruleFile, RuleMeta{std::string(rf.category), it->second.BaseScore,
                                              it->second.Sensitivity, it->second.Confidence});
  }
  return out;
}

base::Result<LoadResult> LoadRuleMapFromFile(const std::string& path) {
  auto sysError = [&](std::string_view op) {
    return base::Error(std::string(op) + " " + path + ": " + base::ErrnoText(errno));
  };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return sysError("open");
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        base::Error e = sysError("read");
        std::fclose(f);
        return e;
      }
      break;
    }
  }
  std::fclose(f);
  return parseRuleMapJSON(data);
}

}  // namespace quarn::engine
