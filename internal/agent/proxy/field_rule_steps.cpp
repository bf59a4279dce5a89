// The field-rule steps of the request pipeline over the executor's rules.
#include "internal/agent/decision/record.h"
#include "internal/agent/fieldrules/fieldrules.h"
#include "internal/agent/proxy/pipeline_seams.h"
#include "internal/base/log.h"
#include "internal/base/sniff.h"

namespace quarn::agent::proxy {
namespace {

// Returns copies in the original order, so rules still apply in the order they were configured.
std::vector<engine::PathFieldRule> withAction(const std::vector<engine::PathFieldRule>& rules, std::string_view action) {
  std::vector<engine::PathFieldRule> out;
  for (const auto& r : rules) {
    if (r.Action == action) out.push_back(r);
  }
  return out;
}

// Rewrites body and contentType in place, and leaves both alone when the body is empty or no rule
// has this action. The rules receive the type twice: as sent, which they may replace, and
// normalised.
void applyByAction(std::string& body, std::string& contentType, const std::vector<engine::PathFieldRule>& rules,
                   std::string_view action) {
  if (body.empty()) return;
  auto chosen = withAction(rules, action);
  if (chosen.empty()) return;
  fieldrules::applyBodyFieldRules(body, contentType, decision::normalizeContentType(contentType), chosen);
}

}  // namespace

// The list stays owned by the executor snapshot, while the returned rules are a vector of the
// caller's own.
std::vector<engine::PathFieldRule> fieldRulesForRequest(const runtime::localExecutor& e, std::string_view uri,
                                                        std::string_view method) {
  return fieldrules::fieldRulesForRequest(e.cfg.PathExceptions.get(), uri, method);
}

// Takes the request's full rule list; encrypt_aes entries are passed over here and left to
// applyEncryptingFieldRules.
void applyDecryptingFieldRules(std::string& body, std::string& contentType,
                               const std::vector<engine::PathFieldRule>& rules) {
  applyByAction(body, contentType, rules, "decrypt_aes");
}

// Returns a new preview, so masking affects what is recorded and not the body that is forwarded.
std::string applyMaskToBodyPreview(const std::string& preview, std::string_view contentType,
                                   const std::vector<engine::PathFieldRule>& rules) {
  return fieldrules::applyMaskToBodyPreview(preview, decision::normalizeContentType(contentType), rules);
}

void applyEncryptingFieldRules(std::string& body, std::string& contentType,
                               const std::vector<engine::PathFieldRule>& rules) {
  applyByAction(body, contentType, rules, "encrypt_aes");
}

// The whole body is decrypted first, and the field rules then work on the body and type which that
// step left. A failure in either step is logged and keeps the body as it stood.
void decryptResponse(const runtime::localExecutor& e, std::string_view uri, httpserver::Response& r) {
  // One lookup serves both steps: the key and the rules of the first match.
  const engine::PathExceptionConfig* entry = fieldrules::responseRulesEntryForURI(e.cfg.PathExceptions.get(), uri);
  if (!entry) return;
  if (!entry->ResponseDecryptAES.empty() && !r.body.empty()) {
    auto plain = fieldrules::decryptResponseBody(r.body, entry->ResponseDecryptAES);
    if (!plain.ok()) {
      base::Log("[inline-proxy] response decrypt error for " + std::string(uri) + ": " + plain.error().message());
    } else {
      r.body = std::move(*plain);
      // The old type described the encrypted body. All copies are removed before the type detected
      // from the plain body is added, so exactly one remains.
      std::erase_if(r.headers, [](const httpserver::Header& h) { return base::EqualFold(h.name, "content-type"); });
      r.headers.push_back({"Content-Type", std::string(base::DetectContentType(r.body))});
    }
  }
  const auto& rules = entry->ResponseFieldRules;
  if (rules.empty() || r.body.empty()) return;
  auto type = httpserver::FindHeader(r.headers, "Content-Type");
  // A missing header counts as plain text and so skips the field rules.
  const std::string_view contentType = type ? *type : std::string_view("text/plain; charset=utf-8");
  // A substring test, so "application/json; charset=utf-8" passes too.
  if (contentType.find("application/json") == std::string_view::npos) return;
  auto out = fieldrules::decryptResponseJSONFields(r.body, rules);
  if (!out.ok()) {
    base::Log("[inline-proxy] response JSON field decrypt error for " + std::string(uri) + ": " + out.error().message());
    return;
  }
  r.body = std::move(*out);
}

// Uses the same lookup and the same two settings as decryptResponse, so the two have to change
// together. It does not look at the body, and may be true for a response that turns out empty.
bool responseNeedsDecryption(const runtime::localExecutor& e, std::string_view uri) {
  const engine::PathExceptionConfig* entry = fieldrules::responseRulesEntryForURI(e.cfg.PathExceptions.get(), uri);
  return entry && (!entry->ResponseDecryptAES.empty() || !entry->ResponseFieldRules.empty());
}

}  // namespace quarn::agent::proxy
