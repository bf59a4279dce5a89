/*
 * Turns a request body into what the analysis reads, filling the analysed request and returning
 * how that was done. prepareBody sorts the body by content type, decodes it when a coding is
 * listed, then stores it whole or as a multipart summary, and last swaps in a masked preview if a
 * mask rule changes it. An undecoded body that is analysed whole is moved out of the caller's
 * string rather than copied, and lent tells the caller that it has to be moved back.
 */
#include "internal/agent/proxy/body_preparation.h"

#include "internal/agent/decision/record.h"
#include "internal/agent/fieldrules/fieldrules.h"
#include "internal/agent/proxy/body_decoding.h"
#include "internal/agent/proxy/pipeline_seams.h"

namespace quarn::agent::proxy {
namespace {

// Every Content-Encoding value of the request, joined as one list.
std::string contentEncoding(const domain::HeaderMap& headers) {
  auto it = headers.find("Content-Encoding");
  if (it == headers.end()) return "";
  std::string list;
  for (const auto& v : it->second) {
    if (!list.empty()) list += ", ";
    list += v;
  }
  return list;
}

domain::AnalysisResult overLimit(std::string message) {
  domain::AnalysisResult r;
  r.Action = "block";
  r.Categories = {"BodyLimit"};
  r.AnalyzeMethod = "body_limit";
  r.Message = std::move(message);
  return r;
}

// The summary entries that a mask rule names get the mask, as the masked
// preview shows them.
void maskEntries(std::vector<std::pair<std::string, std::string>>& entries, std::string_view contentType,
                 const std::vector<engine::PathFieldRule>& rules) {
  const std::string cls = decision::normalizeContentType(contentType);
  for (auto& [name, value] : entries) {
    for (const auto& rule : rules) {
      if (rule.Action == "mask" && rule.Field == name && fieldrules::fieldRuleMatchesSource(cls, rule)) {
        value = std::string(fieldrules::kMasked);
        break;
      }
    }
  }
}

}  // namespace

PreparedBody prepareBody(std::string& body, std::string_view contentType,
                         const std::vector<engine::PathFieldRule>& fieldRules, int64_t bodyLimit,
                         domain::IncomingRequest& a) {
  PreparedBody pb;
  pb.kind = bodyKindOf(contentType);
  // Set before the binary return, so a binary body reports its size as sent; a successful decoding
  // replaces it with the decoded size.
  a.BodySize = static_cast<int64_t>(body.size());
  // A binary body is not read for the analysis: nothing to decode either.
  if (pb.kind == BodyKind::binary) return pb;

  std::string decoded;
  bool isDecoded = false;
  if (std::string codings = contentEncoding(a.Headers); !codings.empty()) {
    DecodedBody d = decodeRequestBody(codings, body, bodyLimit);
    using Outcome = DecodedBody::Outcome;
    switch (d.outcome) {
      case Outcome::none:
        break;
      case Outcome::decoded:
        decoded = std::move(d.body);
        isDecoded = true;
        a.Headers.erase("Content-Encoding");
        a.BodySize = static_cast<int64_t>(decoded.size());
        pb.note = "[" + d.codings + " body decoded for the analysis] ";
        break;
      case Outcome::unsupported:
      case Outcome::failed:
        pb.note = "[" + d.codings + " body analysed as sent: " + d.error + "] ";
        break;
      case Outcome::overLimit:
      case Outcome::overRatio:
        pb.note = "[" + d.codings + " body refused: it decodes to more than " + std::to_string(d.bound) + " bytes] ";
        pb.refused = overLimit(d.outcome == Outcome::overLimit ? "Request body exceeds configured limit"
                                                               : "Request body exceeds the decompression ratio limit");
        // Returns before anything is moved: the caller's body is intact and a.Body is not filled.
        return pb;
    }
  }
  // Only the undecoded body is borrowed. The decoded one is a separate string, so the caller's
  // body keeps its bytes and nothing has to go back.
  auto whole = [&] {
    if (isDecoded) {
      a.Body = std::move(decoded);
    } else {
      a.Body = std::move(body);
      pb.lent = true;
    }
  };

  if (pb.kind == BodyKind::text) {
    whole();
  } else {
    MultipartSummary s = summarizeMultipart(contentType, isDecoded ? std::string_view(decoded) : body);
    if (s.entries.empty()) {
      pb.note += "[multipart body unreadable (" + s.unreadable + "): analysed whole] ";
      whole();
    } else {
      a.Body = s.Text();
      a.BodyEntries = std::move(s.entries);
    }
  }

  if (!fieldRules.empty()) {
    std::string preview = buildBodyPreview(a);
    std::string masked = applyMaskToBodyPreview(preview, contentType, fieldRules);
    // An unchanged preview is dropped, and a.Body keeps its full text rather than the preview.
    if (masked != preview) {
      if (pb.lent) {
        // Gives the lent body back before a.Body is overwritten; otherwise the bytes as sent would
        // be lost. lent is cleared so that the caller does not take the masked text for its body.
        body = std::move(a.Body);
        pb.lent = false;
      }
      a.Body = std::move(masked);
      maskEntries(a.BodyEntries, contentType, fieldRules);
    }
  }
  return pb;
}

}  // namespace quarn::agent::proxy
