// The pieces of the request pipeline that need no server: the client address
// behind trusted proxies, the header map the analysis sees, the kind of a
// body and the previews of multipart and long bodies. Pure functions over
// their inputs (TrustedProxies is immutable after construction): safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/types.h"
#include "internal/geo/ip.h"

namespace quarn::agent::proxy {

// Loopback peers are always trusted; further networks come from a
// comma-separated list of CIDRs (QUARN_TRUSTED_PROXIES).
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Entries are trimmed; empty ones are skipped; the ones that do not parse
  // are returned in `bad` (the caller logs them) and ignored.
  static TrustedProxies Parse(std::string_view list, std::vector<std::string>* bad = nullptr);
  bool Trusted(std::string_view peerIP) const;

 private:
  std::vector<geo::IPNet> nets_;
};

// The peer as text: the IP of a TCP peer in its canonical form (an
// IPv4-mapped address prints dotted), "0.0.0.0" without a TCP peer.
std::string peerAddress(bool isTCP, std::string_view ip);

// X-Real-IP, else the X-Forwarded-For entry found walking from the right:
// the first (trimmed) that is not a trusted proxy, or the leftmost when all
// are; both believed only from a trusted peer; otherwise the peer address.
using RawHeaders = std::vector<std::pair<std::string_view, std::string_view>>;
std::string clientIP(std::string_view peer, std::string_view xRealIP, std::string_view xForwardedFor,
                     const TrustedProxies& trusted);

// Every header under its canonical name with its values in arrival order;
// the values of several Cookie fields become one, joined with "; ".
domain::HeaderMap buildHeaderMap(const RawHeaders& headers);

enum class BodyKind { text, multipart, binary };
// By the lower-cased content type: binary media prefixes, "multipart/", else text.
BodyKind bodyKindOf(std::string_view contentType);

// What the analysis reads of a multipart body: the first 20 entries, each a
// value part's name and its first 256 bytes (parts with an empty value or
// cut short by the body's end give none), or a file part's name and
// "[file:F]" (F the last element of its file name). Without an entry,
// `unreadable` says why: the media type's parse error, "no boundary", the
// framing error before any entry, or "no entry".
struct MultipartSummary {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string unreadable;
  // The entries as "name=value" joined with "&", unescaped.
  std::string Text() const;
};
MultipartSummary summarizeMultipart(std::string_view contentType, std::string_view body);

// The summary's text, or "[multipart N bytes]" when it has no entry.
std::string buildMultipartPreview(std::string_view contentType, std::string_view body);

// The analysed body cut to 512 code points (invalid bytes count one each and
// become U+FFFD when cut); 512 or fewer: unchanged.
std::string buildBodyPreview(const domain::IncomingRequest& req);

// A preview headed by a note of what the body preparation did ("" leaves the
// preview as it is); the whole stays within the preview's 512 code points.
std::string notedPreview(std::string_view note, std::string preview);

}  // namespace quarn::agent::proxy
