// A reader of multipart bodies (RFC 2046) held in memory, for the code that
// looks into form uploads (the analysis preview, the field rules). It walks
// the parts in order and never copies a part's content.
//
// Framing as the common web stacks read it: a preamble before the first
// "--boundary" line is skipped; the delimiter lines may carry trailing blanks
// or tabs; lines end in CRLF, or in LF alone when the first delimiter line
// does; "--boundary--" ends the body. Part headers are "Name: value" lines
// (continuation lines folded in) up to an empty line, names in canonical case.
// Pure; a reader is used by one thread at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quarn::base {

struct MultipartPart {
  std::map<std::string, std::vector<std::string>> headers;  // canonical names
  // The part's content up to its closing delimiter. When the body ends before
  // one, `content` runs to the end and `truncated` is set: a reader of the
  // whole content then sees an unexpected end.
  std::string_view content;
  bool truncated = false;

  // Content-Disposition as a media type ("form-data", params lower-case keys);
  // empty disposition and no params when it is missing or does not parse.
  std::string disposition;
  std::map<std::string, std::string> dispositionParams;

  // The "name" parameter when the disposition is "form-data", else "".
  std::string FormName() const;
  // The last path element of the "filename" parameter ("" without one).
  std::string FileName() const;
};

class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string boundary);

  // The next part; `end` is set (and no part given) after the closing
  // delimiter. Errors: "multipart: NextPart: EOF" when the body ends before
  // a delimiter, "multipart: expecting a new Part; got line %q" and
  // "malformed MIME header line: %s". After an error or the end every
  // further call repeats it.
  struct Next {
    bool end = false;
    MultipartPart part;
  };
  Result<Next> NextPart();

 private:
  std::string_view body_;
  size_t pos_ = 0;
  std::string dashBoundary_;  // "--boundary"
  std::string nl_ = "\r\n";
  int partsRead_ = 0;
  bool done_ = false;
  Error failed_;
};

}  // namespace quarn::base
