// The two request log fields of the SIEM event: the body as one line, and the
// suspicious values of a few headers. Both are capped at 512 bytes plus "...".
#pragma once

#include <string>
#include <string_view>

#include "internal/domain/types.h"

namespace quarn::domain {

// The header names the scan and the header log field look at, in order.
inline constexpr std::string_view kInspectedHeaders[] = {"Referer", "User-Agent", "Cookie", "Origin",
                                                         "X-Forwarded-For"};

// The body of a POST, PUT or PATCH with its line breaks turned into blanks.
std::string BodyInjectionFieldsForLog(std::string_view body, std::string_view method);
// "Name: value; Name: value" for each inspected header value that looks suspicious.
std::string HeaderInjectionFieldsForLog(const HeaderMap& headers);

bool looksSuspiciousHeaderValue(std::string_view v);
// CR LF, then LF, then CR, each replaced by one blank.
std::string sanitizeLogValue(std::string_view v);

// Form decoding of a query component ("+" is a blank, "%XX" a byte); the text
// as received when it holds a bad escape.
std::string decodeOrKeep(std::string_view s);

}  // namespace quarn::domain
