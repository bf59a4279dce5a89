#include "internal/adapter/wafanalyzer/rule_engine_analyzer.h"

#include <arpa/inet.h>
#include <modsecurity/intervention.h>
#include <modsecurity/modsecurity.h>
#include <modsecurity/rule_message.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>

#include <charconv>

#include "internal/base/text.h"
#include "internal/base/url.h"

namespace quarn::wafanalyzer {
namespace {

bool isIPAddress(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Matched-rule records in the engine's order; duplicates stay.
std::vector<int64_t> extractMatchedRuleIDs(const modsecurity::Transaction& t) {
  std::vector<int64_t> ids;
  for (const modsecurity::RuleMessage& m : t.m_rulesMessages) {
    if (m.m_rule == nullptr) continue;
    ids.push_back(static_cast<int64_t>(m.m_ruleId));
  }
  return ids;
}

bool interrupted(modsecurity::Transaction& t) {
  modsecurity::ModSecurityIntervention it;
  modsecurity::intervention::clean(&it);
  bool hit = t.intervention(&it);
  modsecurity::intervention::free(&it);
  return hit;
}

// Finishes the transaction (logging phase) whatever path Analyze takes.
struct Finisher {
  modsecurity::Transaction& t;
  ~Finisher() { t.processLogging(); }
};

}  // namespace

std::pair<std::string, int> parseRemoteAddr(const std::string& addr) {
  if (isIPAddress(addr)) return {addr, 0};
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, 0};
  std::string ip = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || p != portText.data() + portText.size()) port = 0;
  return {ip, port};
}

base::Result<std::vector<int64_t>> RuleEngineAnalyzer::Analyze(const base::Context&,
                                                               const domain::IncomingRequest& req) {
  if (!WAF) return base::Error("rule engine not initialised");
  modsecurity::Transaction t(WAF->modsec(), WAF->rules(), nullptr);
  Finisher finish{t};

  if (WAF->rules()->m_secRuleEngine == modsecurity::RulesSetProperties::DisabledRuleEngine) {
    return std::vector<int64_t>{};
  }
  auto [ip, port] = parseRemoteAddr(req.RemoteAddr);
  t.processConnection(ip.c_str(), port, "", 0);
  // The engine takes the method and the bare version ("1.1") of HTTP/1.1.
  t.processURI(req.URI.c_str(), req.Method.c_str(), "1.1");
  // The body the engine reads, and headers that describe it and nothing
  // else: a multipart summary goes as a form of its entries (each name and
  // value escaped, so "&", "=" and "%" inside one stay in it), and
  // Content-Length gives the length of what the engine is handed, also when
  // the analysed body is shorter than the request's (a masked preview) or
  // absent (a binary body).
  const bool asForm = !req.BodyEntries.empty();
  const std::string formBody = asForm ? base::EncodeForm(req.BodyEntries) : std::string();
  const std::string& body = asForm ? formBody : req.Body;
  const std::string length = std::to_string(body.size());
  static constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
  for (const auto& [name, values] : req.Headers) {
    const bool isType = asForm && base::EqualFold(name, "content-type");
    const bool isLength = base::EqualFold(name, "content-length");
    for (const std::string& value : values) {
      std::string_view v = isType ? kFormType : isLength ? std::string_view(length) : std::string_view(value);
      t.addRequestHeader(reinterpret_cast<const unsigned char*>(name.data()), name.size(),
                         reinterpret_cast<const unsigned char*>(v.data()), v.size());
    }
  }
  // The engine takes the server name from the Host header.
  if (!req.Host.empty()) {
    static constexpr char kHost[] = "Host";
    t.addRequestHeader(reinterpret_cast<const unsigned char*>(kHost), 4,
                       reinterpret_cast<const unsigned char*>(req.Host.data()), req.Host.size());
  }
  t.processRequestHeaders();
  if (interrupted(t)) return extractMatchedRuleIDs(t);

  bool bodyAccessible =
      WAF->rules()->m_secRequestBodyAccess == modsecurity::RulesSetProperties::TrueConfigBoolean;
  if (bodyAccessible && !body.empty()) {
    // The body is already in memory: appending cannot fail short of an
    // interruption by the body limit.
    t.appendRequestBody(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    if (interrupted(t)) return extractMatchedRuleIDs(t);
  }
  t.processRequestBody();
  return extractMatchedRuleIDs(t);
}

}  // namespace quarn::wafanalyzer
