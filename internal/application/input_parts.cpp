/*
 * Decodes a request into the text that the semantic scan reads, looks up headers and named fields,
 * and names the place of a finding. requestScanInputs decodes once and builds both the whole text
 * and the parts; normalizedRequestInput and semanticInputParts each run all of it and keep one
 * half, so a caller that needs both should call it directly. extractBodyField searches the request
 * as received, source by source. The match source functions build labels in the same style as the
 * parts' Source.
 */
#include "internal/application/input_parts.h"

#include "internal/base/header.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/domain/log_fields.h"

namespace quarn::application {

using domain::decodeOrKeep;

namespace {

// A request target as HTTP carries it: an absolute path, an absolute URI or
// "*"; no control characters and no bad escape in the path.
bool parseRequestTarget(std::string_view uri, std::string_view& query) {
  if (uri.empty()) return false;
  for (unsigned char c : uri)
    if (c < 0x20 || c == 0x7f) return false;
  size_t q = uri.find('?');
  std::string_view path = uri.substr(0, q);
  // Set before the remaining checks, so the caller may use query only when the function returns
  // true. The first "?" splits: "/a?b=1?c" gives "b=1?c".
  query = q == std::string_view::npos ? std::string_view() : uri.substr(q + 1);
  if (path != "*" && (path.empty() || path[0] != '/')) {
    size_t colon = path.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (size_t i = 0; i < colon; ++i) {
      char c = path[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
  }
  // The unescaped text is dropped; only its success counts. Escapes in the query are not checked
  // here.
  return base::PathUnescape(path).ok();
}

// An absent field and an empty first value both give "", and later values are not tried: "a=&a=1"
// gives "" for a.
std::string firstValue(const base::QueryPairs& q, std::string_view field) {
  for (const auto& [k, v] : q.pairs)
    if (k == field) return v;
  return {};
}

}  // namespace

std::string normalizedRequestInput(const domain::IncomingRequest& r) { return requestScanInputs(r).whole; }

std::vector<scanPart> semanticInputParts(const domain::IncomingRequest& r) { return requestScanInputs(r).parts; }

scanInputs requestScanInputs(const domain::IncomingRequest& r) {
  scanInputs in;
  // The body, a few query values and the inspected headers: room for most
  // requests' parts without growing.
  in.parts.reserve(8);
  // The whole input first, so that the decoded body moves into its part
  // instead of being copied a second time.
  in.whole = decodeOrKeep(r.URI);
  // Taken before the body is appended, as it marks both the end of the URI and the place of the
  // joining line feed. For "/p?a=1" it is 6.
  const size_t uriSize = in.whole.size();
  std::string body = r.Body.empty() ? std::string() : decodeOrKeep(r.Body);
  if (!body.empty()) {
    in.joinAt = uriSize;
    in.whole.reserve(uriSize + 1 + body.size());
    in.whole.push_back('\n');
    in.whole += body;
    in.parts.push_back({std::move(body), "body"});
  }
  // Made after the last append to whole, because growing the string could move its buffer and
  // leave this view dangling. The cut at uriSize keeps a "?" in the body from being taken for the
  // start of a query.
  const std::string_view uri = std::string_view(in.whole).substr(0, uriSize);
  size_t q = uri.find('?');
  std::string_view query = q == std::string::npos ? std::string_view() : uri.substr(q + 1);
  // The pieces come from the URI already decoded once, and each name and value is decoded again
  // below: "%2527" is "%27" in the whole input and "'" in its part. An escaped "&" has also become
  // a separator by now, so "a=1%26b=2" gives two parts.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = piece.find('=');
    // A piece with no "=" or nothing after it, such as "flag" or "empty=", gives no part but still
    // stands in the whole input.
    if (eq == std::string_view::npos || eq + 1 >= piece.size()) continue;
    std::string name = decodeOrKeep(piece.substr(0, eq));
    std::string value = decodeOrKeep(piece.substr(eq + 1));
    if (value.empty()) continue;
    in.parts.push_back({std::move(value), name.empty() ? std::string("query") : "query:" + name});
  }
  const auto values = inspectedHeaderValues(r.Headers);
  // values and kInspectedHeaders share their order, so j gives both the value and the name for its
  // label, whatever case the request used.
  for (size_t j = 0; j < values.size(); ++j) {
    if (values[j] == nullptr || values[j]->empty()) continue;
    std::string d = decodeOrKeep(*values[j]);
    if (d.empty()) continue;
    in.parts.push_back({std::move(d), "header:" + std::string(domain::kInspectedHeaders[j])});
  }
  return in;
}

// The pointers lead into the caller's map: they hold only while that map lives and these entries
// stay unchanged.
std::array<const std::string*, std::size(domain::kInspectedHeaders)> inspectedHeaderValues(
    const domain::HeaderMap& headers) {
  constexpr size_t kNames = std::size(domain::kInspectedHeaders);
  // Built once on the first call; the language makes this initialization safe between threads.
  static const std::array<std::string, kNames> kCanonical = [] {
    std::array<std::string, kNames> a;
    for (size_t j = 0; j < kNames; ++j) a[j] = base::CanonicalHeaderKey(domain::kInspectedHeaders[j]);
    return a;
  }();
  // As getHeaderValue looks each name up: the entry under the canonical name
  // when it has a value, else the first entry in map order whose name folds
  // to it. One walk finds both for every name; an ASCII name folds only to
  // names of its length or to non-ASCII ones.
  std::array<const std::string*, kNames> exact{}, folded{};
  for (const auto& [k, vs] : headers) {
    // An entry with no values counts as absent, so a folded name can still supply the header. An
    // entry whose first value is "" does count and blocks the folded one.
    if (vs.empty()) continue;
    bool asciiKey = base::ASCIIPrefixLength(k) == k.size();
    for (size_t j = 0; j < kNames; ++j) {
      if (exact[j] != nullptr) continue;
      if (k == kCanonical[j]) {
        exact[j] = &vs.front();
        continue;
      }
      std::string_view name = domain::kInspectedHeaders[j];
      if (folded[j] == nullptr && (!asciiKey || k.size() == name.size()) && base::EqualFold(k, name))
        folded[j] = &vs.front();
    }
  }
  // Folded matches fill in only after the whole walk, since a canonical entry may come later in
  // map order than a folded one.
  for (size_t j = 0; j < kNames; ++j)
    if (exact[j] == nullptr) exact[j] = folded[j];
  return exact;
}

std::string getHeaderValue(const domain::HeaderMap& headers, std::string_view name) {
  if (headers.empty() || name.empty()) return {};
  auto it = headers.find(base::CanonicalHeaderKey(name));
  if (it != headers.end() && !it->second.empty()) return it->second.front();
  // Two ASCII names of different lengths never fold to each other; with a
  // non-ASCII byte they may (the Kelvin sign folds to "k").
  auto ascii = [](std::string_view s) {
    for (unsigned char c : s)
      if (c >= 0x80) return false;
    return true;
  };
  // Computed once for the walk. The length comparison comes before ascii(k), so keys of equal
  // length go straight to the fold.
  const bool asciiName = ascii(name);
  for (const auto& [k, vs] : headers) {
    if (vs.empty() || (asciiName && k.size() != name.size() && ascii(k))) continue;
    if (base::EqualFold(k, name)) return vs.front();
  }
  return {};
}

// Under "any" the order is JSON body, form, query, header, and the first source with a result
// wins. Another kind tries its own source alone, and an unknown kind gives "".
std::string extractBodyField(const domain::IncomingRequest& r, std::string_view field, std::string_view kind) {
  bool any = kind == "any";
  if ((any || kind == "body.json") && !r.Body.empty()) {
    // The quotes keep "user" from matching inside "username". Only the first occurrence is tried,
    // and a value that is not a string, as in {"user": 5}, falls through to the next source. An
    // empty JSON string is returned at once, unlike an empty form or query value.
    std::string quoted = "\"" + std::string(field) + "\"";
    std::string_view b = r.Body;
    size_t at = b.find(quoted);
    if (at != std::string_view::npos) {
      size_t i = at + quoted.size();
      auto skipSpace = [&] {
        while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\v' ||
                                b[i] == '\f'))
          ++i;
      };
      skipSpace();
      if (i < b.size() && b[i] == ':') {
        ++i;
        skipSpace();
        if (i < b.size() && b[i] == '"') {
          size_t end = b.find('"', i + 1);
          if (end != std::string_view::npos) return std::string(b.substr(i + 1, end - i - 1));
        }
      }
    }
  }
  if ((any || kind == "form") && !r.Body.empty()) {
    base::QueryPairs form = base::ParseQuery(r.Body);
    // One bad pair rejects the whole form. The query below is read without looking at its parse
    // error.
    if (form.error.ok()) {
      std::string v = firstValue(form, field);
      if (!v.empty()) return v;
    }
  }
  if (any || kind == "query") {
    std::string_view query;
    if (parseRequestTarget(r.URI, query)) {
      std::string v = firstValue(base::ParseQuery(query), field);
      if (!v.empty()) return v;
    }
  }
  if (any || kind == "header") {
    std::string v = getHeaderValue(r.Headers, field);
    if (!v.empty()) return v;
  }
  return {};
}

// Takes the text between "?" and the first "=" without splitting at "&", so "/p?a&b=1" gives
// "query:a&b". With nothing after the "?" the result is "path".
std::string matchSourceFromURI(std::string_view uri) {
  size_t q = uri.find('?');
  if (q != std::string_view::npos && q + 1 < uri.size()) {
    std::string_view rest = uri.substr(q + 1);
    size_t eq = rest.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      std::string name = decodeOrKeep(rest.substr(0, eq));
      if (!name.empty()) return "query:" + name;
    }
    return "query";
  }
  return uri.empty() ? std::string() : std::string("path");
}

std::string matchSourceFromHeaderFields(std::string_view headerField) {
  if (headerField.empty()) return {};
  // Only the first field is named: "Cookie: a'or'; Referer: x" gives "header:Cookie". Without a
  // semicolon the whole text is that field.
  std::string_view first = headerField.substr(0, headerField.find(';'));
  size_t colon = first.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view name = base::TrimSpace(first.substr(0, colon));
    if (!name.empty()) return "header:" + std::string(name);
  }
  return "header";
}

// Header text outranks body text, and the URI is used only when both are empty. r may be null; the
// result is then "" unless one of the texts is given.
std::string guessMatchSource(const domain::IncomingRequest* r, std::string_view bodyField,
                             std::string_view headerField) {
  if (!headerField.empty()) return matchSourceFromHeaderFields(headerField);
  if (!bodyField.empty()) return "body";
  if (r != nullptr) return matchSourceFromURI(r->URI);
  return {};
}

}  // namespace quarn::application
