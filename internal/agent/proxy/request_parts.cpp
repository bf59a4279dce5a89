/*
 * Derives the plain values the proxy works with from the raw parts of a request: the client's
 * address, the header map, the kind of body and short previews of it. TrustedProxies is filled
 * once by Parse and then only read; clientIP asks it first about the peer and then about forwarded
 * entries from right to left. For multipart bodies summarizeMultipart collects the entries and
 * buildMultipartPreview turns them into text, or into a size note when there are none. The body
 * previews share one limit, counted in code points.
 */
#include "internal/agent/proxy/request_parts.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>

#include "internal/base/header.h"
#include "internal/base/mediatype.h"
#include "internal/base/multipart.h"
#include "internal/base/text.h"

namespace quarn::agent::proxy {

// Blanks around entries and empty entries are ignored. An entry that does not parse is left out of
// the list and reported through bad, or dropped silently when bad is null.
TrustedProxies TrustedProxies::Parse(std::string_view list, std::vector<std::string>* bad) {
  TrustedProxies t;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = base::TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (auto c = geo::ParseCIDR(entry)) {
      t.nets_.push_back(c->net);
    } else if (bad) {
      bad->emplace_back(entry);
    }
  }
  return t;
}

bool TrustedProxies::Trusted(std::string_view peerIP) const {
  auto ip = geo::ParseIP(peerIP);
  // Text that is not an address is never trusted, so a forwarded entry such as "unknown" ends the
  // search in clientIP and is returned as the client.
  if (!ip) return false;
  const geo::IP v4 = ip->To4();
  if (!v4.empty()) {
    // Loopback peers are trusted even with an empty list; for IPv4 that is the whole 127 range,
    // not one address.
    if (v4.bytes[0] == 127) return true;
  } else {
    static const geo::IP kLoopback6 = *geo::ParseIP("::1");
    if (geo::IPEqual(*ip, kLoopback6)) return true;
  }
  for (const auto& n : nets_) {
    if (n.Contains(*ip)) return true;
  }
  return false;
}

std::string peerAddress(bool isTCP, std::string_view ip) {
  if (!isTCP) return "0.0.0.0";
  auto parsed = geo::ParseIP(ip);
  return parsed ? parsed->String() : std::string(ip);
}

std::string clientIP(std::string_view peer, std::string_view xRealIP, std::string_view xForwardedFor,
                     const TrustedProxies& trusted) {
  // The headers count only when the peer itself is trusted; otherwise a direct client could name
  // its own address.
  if (!trusted.Trusted(peer)) return std::string(peer);
  if (!xRealIP.empty()) return std::string(xRealIP);
  // Each proxy appends the address it received the request from, so only
  // the entries on the right, up to the first one that no trusted proxy
  // wrote, are not the client's own say: the client is that first
  // untrusted entry. When every entry is a trusted proxy, the leftmost.
  std::string_view rest = xForwardedFor;
  std::string_view leftmost;
  while (!rest.empty()) {
    size_t comma = rest.rfind(',');
    std::string_view entry = base::TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (entry.empty()) continue;
    // With "a, b, p" and only p trusted, p is passed over and b is returned; a is never looked at.
    if (!trusted.Trusted(entry)) return std::string(entry);
    leftmost = entry;
  }
  if (!leftmost.empty()) return std::string(leftmost);
  return std::string(peer);
}

domain::HeaderMap buildHeaderMap(const RawHeaders& headers) {
  // The fields under their canonical names, taken in name order and then in
  // arrival order: the map's array is filled from the back, never shifted.
  struct field {
    std::string key;
    size_t at;
  };
  boost::container::small_vector<field, 32> fields;
  boost::container::small_vector<field*, 32> order;
  fields.reserve(headers.size());
  order.reserve(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) fields.push_back({base::CanonicalHeaderKey(headers[i].first), i});
  // The pointers refer into fields, so it must be complete before this loop and must not grow
  // afterwards.
  for (field& f : fields) order.push_back(&f);
  // Equal names are ordered by arrival index, which makes the result fixed although std::sort is
  // not stable.
  std::sort(order.begin(), order.end(),
            [](const field* a, const field* b) { return a->key != b->key ? a->key < b->key : a->at < b->at; });
  domain::HeaderMap::sequence_type entries;
  entries.reserve(fields.size());
  for (field* f : order) {
    const auto& [name, value] = headers[f->at];
    if (!entries.empty() && entries.back().first == f->key) {
      domain::HeaderValues& values = entries.back().second;
      // Repeated Cookie fields become one value, "a=1" and "b=2" giving "a=1; b=2"; other repeated
      // fields keep separate values.
      if (base::EqualFoldASCII(name, "cookie")) {
        values.front() += "; ";
        values.front() += value;
      } else {
        values.emplace_back(value);
      }
      continue;
    }
    entries.emplace_back(std::move(f->key), domain::HeaderValues());
    entries.back().second.emplace_back(value);
  }
  domain::HeaderMap m;
  // The tag promises sorted keys without duplicates and the map relies on it: the sort and the
  // merging of equal neighbours above must both stay.
  m.adopt_sequence(boost::container::ordered_unique_range, std::move(entries));
  return m;
}

BodyKind bodyKindOf(std::string_view contentType) {
  const std::string ct = base::ToLower(contentType);
  static constexpr std::string_view kBinary[] = {
      "image/",          "video/",           "audio/",      "application/octet-stream", "application/zip",
      "application/pdf", "application/x-tar", "application/x-gzip", "font/"};
  for (auto p : kBinary) {
    if (ct.starts_with(p)) return BodyKind::binary;
  }
  if (ct.starts_with("multipart/")) return BodyKind::multipart;
  return BodyKind::text;
}

std::string MultipartSummary::Text() const {
  std::string out;
  for (const auto& [name, value] : entries) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

MultipartSummary summarizeMultipart(std::string_view contentType, std::string_view body) {
  MultipartSummary s;
  auto mt = base::ParseMediaType(contentType);
  if (!mt.ok()) {
    s.unreadable = mt.error().message();
    return s;
  }
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) {
    s.unreadable = "no boundary";
    return s;
  }

  constexpr size_t kMaxEntries = 20;
  constexpr size_t kMaxValue = 256;
  base::MultipartReader reader(body, b->second);
  while (s.entries.size() < kMaxEntries) {
    auto next = reader.NextPart();
    if (!next.ok()) {
      // An error after some entries keeps those entries; it is reported only when nothing was
      // read.
      if (s.entries.empty()) s.unreadable = next.error().message();
      break;
    }
    if (next->end) break;
    const base::MultipartPart& part = next->part;
    if (std::string file = part.FileName(); !file.empty()) {
      s.entries.emplace_back(part.FormName(), "[file:" + file + "]");
      continue;
    }
    // A value read fails when the body ends inside it before the limit.
    const bool readFails = part.truncated && part.content.size() <= kMaxValue;
    std::string_view value = part.content.substr(0, kMaxValue);
    // A part cut off after 100 bytes is dropped, while one cut off after 300 still gives its first
    // 256. Skipped parts do not count towards the 20 entries.
    if (readFails || value.empty()) continue;
    s.entries.emplace_back(part.FormName(), std::string(value));
  }
  if (s.entries.empty() && s.unreadable.empty()) s.unreadable = "no entry";
  return s;
}

std::string buildMultipartPreview(std::string_view contentType, std::string_view body) {
  MultipartSummary s = summarizeMultipart(contentType, body);
  if (s.entries.empty()) return "[multipart " + std::to_string(body.size()) + " bytes]";
  return s.Text();
}

namespace {

constexpr size_t kPreviewRunes = 512;

// The first n code points of text (invalid bytes count one each and become
// U+FFFD when cut); text of n code points or fewer comes back unchanged.
std::string firstRunes(std::string_view text, size_t n) {
  // Fast exit: n bytes or fewer are at most n code points.
  if (text.size() <= n) return std::string(text);
  size_t pos = 0;
  size_t runes = 0;
  while (pos < text.size() && runes < n) {
    pos += static_cast<size_t>(base::DecodeRune(text, pos).size);
    ++runes;
  }
  // More than n bytes may still be n code points or fewer; such text is returned as it is, invalid
  // bytes included.
  if (pos >= text.size()) return std::string(text);
  return base::SanitizeUTF8(text.substr(0, pos));
}

size_t runeCount(std::string_view text) {
  size_t runes = 0;
  for (size_t pos = 0; pos < text.size(); ++runes) pos += static_cast<size_t>(base::DecodeRune(text, pos).size);
  return runes;
}

}  // namespace

std::string buildBodyPreview(const domain::IncomingRequest& req) { return firstRunes(req.Body, kPreviewRunes); }

std::string notedPreview(std::string_view note, std::string preview) {
  if (note.empty()) return preview;
  const size_t noteRunes = runeCount(note);
  // A note that fills the limit leaves no room for the preview, and returning here also keeps the
  // unsigned subtraction below from wrapping. A note of 12 code points leaves 500.
  if (noteRunes >= kPreviewRunes) return firstRunes(note, kPreviewRunes);
  std::string out(note);
  out += firstRunes(preview, kPreviewRunes - noteRunes);
  return out;
}

}  // namespace quarn::agent::proxy
