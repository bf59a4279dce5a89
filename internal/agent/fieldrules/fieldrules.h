// Field rules: per path, chosen body fields of a request are decrypted before
// the analysis, encrypted before forwarding, or masked in the preview that the
// analysis and the decision record see; responses are decrypted whole or by
// JSON field. The rules live in the path exceptions of the executor's
// analysis configuration.
//
// No failure here fails a request: a field that cannot be transformed is
// logged ("[field-rule] %s on form|json|multipart field %q: %v") and keeps its
// value; a body that cannot be parsed or rewritten comes back as received.
// Pure functions of their arguments apart from the random nonces and
// boundaries and the log lines; safe from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/fieldrules/aes.h"
#include "internal/base/json.h"
#include "internal/base/json_tape.h"
#include "internal/base/json_sorted.h"
#include "internal/base/result.h"
#include "internal/engine/rulemap/path_exceptions.h"

namespace quarn::agent::fieldrules {

using engine::PathExceptionConfig;
using engine::PathFieldRule;
using engine::ResponseFieldRule;
using PathExceptions = std::vector<PathExceptionConfig>;

inline constexpr std::string_view kMasked = "[MASKED]";

// --- Lookups over an executor's path exceptions (null: none) ---

// The field rules of the first enabled entry with field rules that matches
// the URI, keeping those whose methods admit the method ("GET" when empty).
// Later entries are not consulted, even when the filter leaves nothing.
std::vector<PathFieldRule> fieldRulesForRequest(const PathExceptions* list, std::string_view uri,
                                                std::string_view method);
// The whole-body response key and the response field rules of the first
// enabled entry that matches the URI, whether or not it has them.
std::string responseDecryptKeyForURI(const PathExceptions* list, std::string_view uri);
// That entry itself when it has a key or rules (null otherwise), for a
// caller that needs both with one lookup. A URI that no entry with response
// rules matches costs only the tests of those entries.
const PathExceptionConfig* responseRulesEntryForURI(const PathExceptions* list, std::string_view uri);
std::vector<ResponseFieldRule> responseFieldRulesForURI(const PathExceptions* list, std::string_view uri);

// --- Request bodies ---

// Whether the rule applies to a body of this content class ("form", "json",
// "multipart", ...): by its source in lower case, empty or "any" for every
// class.
bool fieldRuleMatchesSource(std::string_view contentClass, const PathFieldRule& rule);

// One value transformed by one rule: "mask" gives "[MASKED]", "decrypt_aes"
// opens a strict standard padded base64 envelope, "encrypt_aes" seals into
// standard padded base64, any other action keeps the value.
base::Result<std::string> applyFieldRuleValue(std::string_view value, const PathFieldRule& rule);

// Rewrites body (and contentType, for a multipart body that gets a new
// boundary) by the rules other than "mask", dispatched by the content class.
// Both stay exactly as given when nothing changed.
void applyBodyFieldRules(std::string& body, std::string& contentType, std::string_view contentClass,
                         const std::vector<PathFieldRule>& rules);
void applyFieldRulesURLEncoded(std::string& body, const std::vector<PathFieldRule>& rules);
void applyFieldRulesJSON(std::string& body, const std::vector<PathFieldRule>& rules);
void applyFieldRulesMultipart(std::string& body, std::string& contentType, const std::vector<PathFieldRule>& rules);

// The preview with the value of every name=value pair (at the start or after
// "&") of each "mask" rule's field replaced by "[MASKED]".
std::string applyMaskToBodyPreview(std::string_view preview, std::string_view contentClass,
                                   const std::vector<PathFieldRule>& rules);

// The text a JSON value (a node of doc) gives a rule: a string's content, an
// integer's exact digits, another number in shortest plain decimal notation
// (never an exponent), and the compact sorted form of anything else.
base::Result<std::string> jsonValueText(const base::JSONTape& doc, size_t node);

// --- Responses ---

// The body trimmed, read as standard padded base64 and opened. Errors: the
// key's, "base64 decode: %w", and the opening's.
base::Result<std::string> decryptResponseBody(std::string_view body, std::string_view hexKey);

// Decrypts the named fields of a JSON response and writes the whole document
// again (sorted keys, compact), changed or not. Errors: "json parse: %w",
// "field %q: %w" (a rule's key; nothing is changed) and the writer's.
base::Result<std::string> decryptResponseJSONFields(std::string_view body, const std::vector<ResponseFieldRule>& rules);

// A response rule prepared: the field split at "." and the decoded key.
struct jsonFieldRule {
  std::vector<std::string> parts;
  AESKey key;
};
// The path walk over a decoded document (in place). Arrays are entered to
// the writer's nesting bound.
void applyToNode(base::Json& node, const std::vector<jsonFieldRule>& rules, size_t depth = 0);
void applyFieldPath(base::Json& object, const std::vector<std::string>& parts, size_t first, const AESKey& key);

}  // namespace quarn::agent::fieldrules
