/*
 * Splits a multipart body into parts, one per NextPart call, moving pos_ forward through body_. A
 * call reads lines until a delimiter, then header lines up to an empty one, then searches for the
 * delimiter that ends the content. It leaves pos_ just before that delimiter, so the next call
 * reads it as its own start or as the end. Contents are views into the body, which must outlive
 * the reader and its parts.
 */
#include "internal/base/multipart.h"

#include "internal/base/header.h"
#include "internal/base/mediatype.h"
#include "internal/base/quote.h"

namespace quarn::base {
namespace {

bool isLWSP(char c) { return c == ' ' || c == '\t'; }

std::string_view trimLWSP(std::string_view s) {
  while (!s.empty() && isLWSP(s.front())) s.remove_prefix(1);
  while (!s.empty() && isLWSP(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view skipLWSP(std::string_view s) {
  while (!s.empty() && isLWSP(s.front())) s.remove_prefix(1);
  return s;
}

// The line at pos, newline included (the rest of the body when none).
std::string_view lineAt(std::string_view body, size_t pos) {
  size_t nl = body.find('\n', pos);
  return nl == std::string_view::npos ? body.substr(pos) : body.substr(pos, nl + 1 - pos);
}

// Uses only the first Content-Disposition value; one that does not parse leaves the fields empty
// and does not fail the part.
void parseDisposition(MultipartPart& p) {
  auto it = p.headers.find("Content-Disposition");
  if (it == p.headers.end() || it->second.empty()) return;
  auto mt = ParseMediaType(it->second.front());
  if (!mt.ok()) return;
  p.disposition = mt->type;
  p.dispositionParams = mt->params;
}

}  // namespace

std::string MultipartPart::FormName() const {
  // An exact comparison is enough because ParseMediaType has lower-cased the type.
  if (disposition != "form-data") return "";
  auto it = dispositionParams.find("name");
  return it == dispositionParams.end() ? "" : it->second;
}

std::string MultipartPart::FileName() const {
  auto it = dispositionParams.find("filename");
  if (it == dispositionParams.end() || it->second.empty()) return "";
  // Trailing slashes go first, so "a/b//" gives "b"; the size check keeps one byte, so "///" ends
  // as "/".
  std::string_view f = it->second;
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  if (f == "/") return "/";
  size_t slash = f.rfind('/');
  return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), dashBoundary_("--" + std::move(boundary)) {}

Result<MultipartReader::Next> MultipartReader::NextPart() {
  if (!failed_.ok()) return failed_;
  if (done_) return Next{true, {}};
  auto fail = [&](std::string msg) -> Result<Next> {
    failed_ = Error(std::move(msg));
    return failed_;
  };

  // After a part, its content stops right before the newline of the next
  // delimiter line (or, for empty content, at the delimiter itself).
  if (partsRead_ > 0 && body_.substr(pos_).starts_with(nl_)) pos_ += nl_.size();

  for (;;) {
    if (pos_ >= body_.size()) return fail("multipart: NextPart: EOF");
    std::string_view line = lineAt(body_, pos_);
    pos_ += line.size();
    if (line.starts_with(dashBoundary_)) {
      std::string_view rest = line.substr(dashBoundary_.size());
      if (rest.starts_with("--")) {
        std::string_view tail = skipLWSP(rest.substr(2));
        if (tail.empty() || tail == nl_ || tail == "\n") {
          done_ = true;
          return Next{true, {}};
        }
      }
      rest = skipLWSP(rest);
      // The first delimiter line settles the newline for the whole body: after "--b\n" later
      // delimiters are searched as "\n--b".
      if (partsRead_ == 0 && rest == "\n") nl_ = "\n";
      if (rest == nl_) break;
    }
    if (partsRead_ > 0) return fail("multipart: expecting a new Part; got line " + Quote(line));
    // Preamble before the first delimiter: skipped.
  }

  Next next;
  MultipartPart& part = next.part;
  // Points at the value a folded line extends; it is set again after each emplace_back, which may
  // move the vector's strings.
  std::string* last = nullptr;
  for (;;) {
    if (pos_ >= body_.size()) return fail("multipart: NextPart: unexpected EOF");
    std::string_view line = lineAt(body_, pos_);
    if (line.back() != '\n') return fail("multipart: NextPart: unexpected EOF");
    pos_ += line.size();
    std::string_view text = line.substr(0, line.size() - 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) break;
    // A folded line before any header has nothing to join; it falls through and fails the key
    // check, as its key is empty or starts with a blank.
    if (isLWSP(text.front()) && last) {
      *last += ' ';
      *last += trimLWSP(text);
      continue;
    }
    size_t colon = text.find(':');
    std::string_view key = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
    bool validKey = !key.empty();
    for (char c : key) {
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) validKey = false;
    }
    if (!validKey) return fail("malformed MIME header line: " + std::string(text));
    auto& values = part.headers[CanonicalHeaderKey(key)];
    values.emplace_back(trimLWSP(text.substr(colon + 1)));
    last = &values.back();
  }
  parseDisposition(part);

  // Content: up to a delimiter ("\r\n--boundary" then "--", or blanks and a
  // newline, or the end of the body); an empty content may meet the delimiter
  // at once.
  auto delimiterAt = [&](size_t at) {
    std::string_view rest = body_.substr(at + dashBoundary_.size());
    // Text after "--" is not looked at here; the next call checks the whole line.
    if (rest.starts_with("--")) return true;
    rest = skipLWSP(rest);
    return rest.empty() || rest.starts_with(nl_);
  };
  const size_t start = pos_;
  // Needed because the newline before this delimiter was already used up by the empty header line,
  // so the search below for newline plus boundary would miss it.
  if (body_.substr(start).starts_with(dashBoundary_) && delimiterAt(start)) {
    part.content = body_.substr(start, 0);
  } else {
    const std::string nlDash = nl_ + dashBoundary_;
    size_t at = body_.find(nlDash, start);
    while (at != std::string_view::npos && !delimiterAt(at + nl_.size())) at = body_.find(nlDash, at + 1);
    if (at == std::string_view::npos) {
      part.content = body_.substr(start);
      part.truncated = true;
      // With nothing left to read, the next call reports EOF.
      pos_ = body_.size();
    } else {
      part.content = body_.substr(start, at - start);
      pos_ = at;
    }
  }
  ++partsRead_;
  return next;
}

}  // namespace quarn::base
