// What the semantic scan reads of a request, how a header or a named field is
// found, and how the place of a finding is named. Pure functions.
#pragma once

#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/log_fields.h"
#include "internal/domain/types.h"

namespace quarn::application {

// One input part of the semantic scan.
struct scanPart {
  std::string Value;   // decoded text
  std::string Source;  // "body", "query", "query:<name>", "header:<name>"
};

// The decoded URI, and after one line feed the decoded body when there is one.
std::string normalizedRequestInput(const domain::IncomingRequest& r);
// Body, then query parameters, then the inspected headers.
std::vector<scanPart> semanticInputParts(const domain::IncomingRequest& r);

// Both of the above from one decoding of the URI and the body, and where the
// line feed that joins them stands in the whole input (npos without a body).
struct scanInputs {
  std::string whole;
  std::vector<scanPart> parts;
  size_t joinAt = std::string::npos;
};
scanInputs requestScanInputs(const domain::IncomingRequest& r);

// The first value of the header, by canonical name first, then by any case.
std::string getHeaderValue(const domain::HeaderMap& headers, std::string_view name);
// getHeaderValue of each of domain::kInspectedHeaders, in that order, from
// one walk over the map: the value in place, or null where it gives "".
std::array<const std::string*, std::size(domain::kInspectedHeaders)> inspectedHeaderValues(
    const domain::HeaderMap& headers);
// kind: "body.json", "form", "query", "header" or "any".
std::string extractBodyField(const domain::IncomingRequest& r, std::string_view field, std::string_view kind);

std::string matchSourceFromURI(std::string_view uri);
std::string matchSourceFromHeaderFields(std::string_view headerField);
std::string guessMatchSource(const domain::IncomingRequest* r, std::string_view bodyField,
                             std::string_view headerField);

}  // namespace quarn::application
