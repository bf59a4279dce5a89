// The request pipeline's body preparation: what the analysis reads of a
// request body. Content codings are undone first (the origin still gets the
// bytes as sent); then a text body goes whole, a multipart body as the
// summary of its entries (whole, as text, when no entry can be read: framing
// the summary cannot follow must not hide the body), a binary body by its
// size only; mask rules replace the analysed body by the masked preview.
// Pure apart from the field rules' log lines; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/proxy/request_parts.h"
#include "internal/domain/types.h"
#include "internal/engine/rulemap/path_exceptions.h"

namespace quarn::agent::proxy {

struct PreparedBody {
  BodyKind kind = BodyKind::text;
  // The analysed Body is the body itself, moved out of the caller's: it goes
  // back once the analysis is done (no copy of a large text body).
  bool lent = false;
  // What the preparation did beyond the usual, for the record's preview
  // ("" when nothing): a decoded or undecodable coding, an unreadable
  // multipart body, a refusal.
  std::string note;
  // A coded body that decodes past the body limit or the ratio bound: the
  // verdict of an over-limit body, given without analysis.
  std::optional<domain::AnalysisResult> refused;
};

// body: the non-empty request body after the decrypting field rules, with
// its content type; bodyLimit: the application's body limit (0 or less:
// none). Fills BodySize, Body and BodyEntries of analysed; when it decodes
// the body, the analysed headers lose Content-Encoding (the analysed body
// carries no coding).
PreparedBody prepareBody(std::string& body, std::string_view contentType,
                         const std::vector<engine::PathFieldRule>& fieldRules, int64_t bodyLimit,
                         domain::IncomingRequest& analysed);

}  // namespace quarn::agent::proxy
