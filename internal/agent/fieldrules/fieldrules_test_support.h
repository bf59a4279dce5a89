// For the tests and the fuzz target only: a rule maker, and the form and
// JSON request rewriters written the plain way, over decoded pairs and a
// decoded document tree, as the reference that the in-place rewriters of
// fieldrules.cpp are held against (they copy every key and value and
// allocate per member: not for production use).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/agent/fieldrules/fieldrules.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/url.h"

namespace quarn::agent::fieldrules::testkit {

// 32 bytes counting from 00 to 1f. It is the default key of rule(), so sealed text and rules match
// unless a test passes another key.
inline const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// An empty source matches all three body classes. The key is filled in for mask rules as well, and
// neither hex nor action is checked, so tests can build broken rules.
inline PathFieldRule rule(std::string field, std::string action, std::string source = "",
                          std::string keyHex = kKeyHex) {
  PathFieldRule r;
  r.Field = std::move(field);
  r.Action = std::move(action);
  r.Source = std::move(source);
  r.AESKey = std::move(keyHex);
  return r;
}

}  // namespace quarn::agent::fieldrules::testkit

namespace quarn::agent::fieldrules::reference {

// Names the action, class and field but adds no field value to the line. The wording matches what
// the tests expect from the real rewriters.
inline void logFailure(const PathFieldRule& rule, std::string_view where, const base::Error& err) {
  base::Log("[field-rule] " + rule.Action + " on " + std::string(where) + " field " + base::Quote(rule.Field) + ": " +
            err.message());
}

// Applies the rules in order to decoded pairs, each seeing the results of earlier ones, and writes
// the form anew only if something changed.
inline void applyFieldRulesURLEncoded(std::string& body, const std::vector<PathFieldRule>& rules) {
  base::QueryPairs parsed = base::ParseQuery(body);
  if (!parsed.error.ok()) return;
  auto& pairs = parsed.pairs;
  // Pairs are marked and not erased, so indexes stay valid across rules.
  std::vector<bool> dropped(pairs.size(), false);
  bool changed = false;
  for (const auto& rule : rules) {
    if (!fieldRuleMatchesSource("form", rule)) continue;
    size_t first = 0;
    while (first < pairs.size() && (dropped[first] || pairs[first].first != rule.Field)) ++first;
    if (first == pairs.size()) continue;
    auto res = applyFieldRuleValue(pairs[first].second, rule);
    if (!res.ok()) {
      logFailure(rule, "form", res.error());
      continue;
    }
    // Reached only after success, so a failing rule keeps the duplicates: for a=1&a=2, encrypting
    // leaves one a, made from "1".
    for (size_t j = first + 1; j < pairs.size(); ++j) {
      if (!dropped[j] && pairs[j].first == rule.Field) {
        dropped[j] = true;
        changed = true;
      }
    }
    if (pairs[first].second != *res) changed = true;
    pairs[first].second = std::move(*res);
  }
  if (!changed) return;
  std::vector<uint32_t> order;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!dropped[i]) order.push_back(static_cast<uint32_t>(i));
  }
  // Stability keeps equal keys in arrival order: b=2&a=1&b=1 becomes a=1&b=2&b=1.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return pairs[x].first < pairs[y].first; });
  std::string out;
  for (uint32_t i : order) {
    // Each pair writes at least "=", so out is empty only before the first one, even when key and
    // value are empty.
    if (!out.empty()) out.push_back('&');
    out += base::QueryEscape(pairs[i].first);
    out.push_back('=');
    out += base::QueryEscape(pairs[i].second);
  }
  body = std::move(out);
}

// Strings come without quotes and integers with all their digits; booleans, null and containers
// fall through to compact JSON.
inline base::Result<std::string> jsonValueText(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::string: return v.get<std::string>();
    case base::Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case base::Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case base::Json::value_t::number_float: {
      std::string out;
      base::AppendPlainDecimal(out, v.get<double>());
      return out;
    }
    default: {
      std::string out;
      if (base::Error e = base::AppendSortedCompactJSON(out, v); !e.ok()) return e;
      return out;
    }
  }
}

inline void applyFieldRulesJSON(std::string& body, const std::vector<PathFieldRule>& rules) {
  auto doc = base::ParseJSON(body);
  if (!doc.ok() || !doc->is_object()) return;
  bool changed = false;
  for (const auto& rule : rules) {
    if (!fieldRuleMatchesSource("json", rule)) continue;
    auto it = doc->find(rule.Field);
    if (it == doc->end()) continue;
    auto text = jsonValueText(*it);
    // A value that cannot be turned into text is treated like a failed rule: logged and left
    // alone.
    base::Result<std::string> res = text.ok() ? applyFieldRuleValue(*text, rule) : text;
    if (!res.ok()) {
      logFailure(rule, "json", res.error());
      continue;
    }
    // A non-string counts as changed even if its text is the same, because 42 is stored back as
    // "42".
    if (!it->is_string() || it->get_ref<const std::string&>() != *res) changed = true;
    *it = std::move(*res);
  }
  if (!changed) return;
  std::string out;
  // A document nested too deeply for the writer leaves body as received, since it is assigned only
  // after success.
  if (!base::AppendSortedCompactJSON(out, *doc).ok()) return;
  body = std::move(out);
}

}  // namespace quarn::agent::fieldrules::reference
