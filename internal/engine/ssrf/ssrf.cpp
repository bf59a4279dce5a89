/*
 * Decides whether a text carries a URL or host that points at an internal or otherwise sensitive
 * target, and reports weighted evidence for it. A call first drops input that is too long, fails
 * the gate pattern or looks like an HTTP request, then collects candidate strings, checks the
 * scheme and host of each, and hands the records to ScoreDetector. A host is tried as a strict IP
 * address, then as loose IPv4 notation, then as a name, and the first reading that succeeds ends
 * the search. Both entry points share analyzeSSRF and one immutable set of patterns built on first
 * use, so no set-up call has to come before them.
 */
#include "internal/engine/ssrf/ssrf.h"

#include <arpa/inet.h>

#include <charconv>
#include <mutex>

#include "internal/base/httpreq.h"
#include "internal/base/regex.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace quarn::engine {
namespace {

// One row of the scheme table. Confidence and weight end up multiplied in the score: a lone "file"
// record contributes 0.97 * 3.8 = 3.686 when no method factor applies.
struct SchemeRecord {
  std::string_view scheme;
  std::string_view signal;
  double confidence;
  double weight;
};

constexpr SchemeRecord kDangerousSchemes[] = {
    {"file", "file_protocol", 0.97, 3.8},  {"gopher", "gopher_protocol", 0.97, 3.8},
    {"dict", "dict_protocol", 0.95, 3.5},  {"ldap", "ldap_protocol", 0.93, 3.2},
    {"ldaps", "ldap_protocol", 0.93, 3.2}, {"ftp", "ftp_protocol", 0.9, 2.8},
    {"tftp", "tftp_protocol", 0.88, 2.5},
};

// Compared as text with the output of SSRFAddress::canonical(), so each entry must be in that
// form: lower-case hex, no leading zeros, longest zero run as "::". An entry spelled otherwise
// would never match.
constexpr std::string_view kMetadataAddresses[] = {"169.254.169.254", "100.100.100.200", "fd00:ec2::254"};

// A text that begins with one of these is itself a URL candidate.
constexpr std::string_view kWholeTextPrefixes[] = {"http://", "https://", "file://", "gopher://",
                                                   "dict://", "ftp://",   "ldap://"};

constexpr size_t kMaxInput = kSSRFMaxInput;
// Tested after a whole candidate has been judged, so the list can pass it: 15 records plus a
// candidate that yields three makes 18.
constexpr size_t kRecordLimit = 16;

// Compiled patterns plus the first compile error. They are built together and only read
// afterwards.
struct Tables {
  base::Regex gate;
  base::Regex url;
  base::Regex param;
  base::Error err;
};

Tables buildTables() {
  Tables t;
  // Keeps the first failure only and still tries the remaining patterns. A pattern that fails
  // leaves its Regex default-constructed.
  auto compile = [&](base::Regex& into, std::string_view name, std::string_view pattern) {
    auto r = base::Regex::Compile(pattern);
    if (r.ok()) {
      into = *r;
    } else if (t.err.ok()) {
      t.err = base::Wrap("compile " + std::string(name), r.error());
    }
  };
  compile(t.gate, "ssrfGatePattern",
          R"((?i)(?:https?://|file://|gopher://|dict://|ftp://|ldap://|url=|redirect=|next=|target=|dest=|169\.254\.169\.254|100\.100\.100\.200|127\.0\.0\.1|localhost|\.local|\.internal|\.corp|0x7f|2130706433))");
  compile(t.url, "ssrfURLPattern", R"((?i)(?:https?|file|gopher|dict|ftp|ldap|tftp)://[^\s'"<>]+)");
  // Group 1 is the parameter value, ending at whitespace, "&" or a quote. The name has no left
  // boundary, so "myurl=abc" also yields "abc". Commas and brackets stay in the value.
  compile(t.param, "ssrfParamPattern",
          R"((?i)(?:url|redirect|next|target|dest|destination|redir|goto|return|returnto|continue|callback|forward|out|view|doc|document|path|file|load|fetch|request|proxy|site|uri|href|link|src|ref|img|image|download|resource|page|open|navigate)=([^\s&'"]+))");
  return t;
}

// Built once per process; base::Regex spreads concurrent matches over
// per-thread replicas.
const Tables& tables() {
  // A function-local static: C++ runs the initialiser once and makes concurrent first callers wait
  // for it.
  static const Tables t = buildTables();
  return t;
}

// The first runes of s lower-cased: enough to compare a short ASCII prefix
// under Unicode case mapping without lower-casing a long text.
std::string lowerPrefix(std::string_view s) {
  constexpr size_t kRunesOfInterest = 10;
  return base::ToLower(s.substr(0, kRunesOfInterest * 4));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Requires isHex(c); other characters would fall into the last branch and give a meaningless
// number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Unsigned number in a base, digits only, at most `max`.
std::optional<uint64_t> parseUnsigned(std::string_view s, int base, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (isDigit(c)) {
      d = c - '0';
    } else if (base == 16 && isHex(c)) {
      d = hexValue(c);
    } else {
      return std::nullopt;
    }
    // Needed for base 8, where isDigit lets "8" and "9" through: "018" stops here at its last
    // digit.
    if (d >= base) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checking after each digit keeps v at or below `max` before the next multiplication, so with
    // the 32-bit limits used here the 64-bit value cannot wrap. "4294967296" is refused at its
    // last digit against a limit of 4294967295.
    if (v > max) return std::nullopt;
  }
  return v;
}

// ---- URL reference parsing (RFC 3986 generic syntax), enough for the host.

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold unescaped besides letters and digits.
bool hostCharAllowed(unsigned char c) {
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

// Percent-decodes a host. Only escapes of non-ASCII bytes and "%25" are
// allowed in a host name; in a zone any well-formed escape is.
std::optional<std::string> unescapeHost(std::string_view s, bool zone) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both hex digits must lie inside the text, which makes a trailing "%" or "%4" a failure.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // A first hex digit below 8 means an ASCII byte. "%31" is therefore refused outside a zone
      // instead of becoming "1", while "%c3" is decoded.
      if (!zone && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 3;
      continue;
    }
    if (!hostCharAllowed(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Validates and decodes the host part but leaves the port and brackets in place; urlHostname
// removes them afterwards.
std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    // The zone is decoded under its own looser rule, so the text is split in three:
    // "[fe80::1%25eth0]" becomes "[fe80::1", "%eth0" and "]", joined to "[fe80::1%eth0]".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescapeHost(host.substr(0, zone), false);
      auto b = unescapeHost(host.substr(zone, close - zone), true);
      auto c = unescapeHost(host.substr(close), false);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Only the text from the last colon is tested: "a:80" passes and "a:b" makes the whole host
    // invalid.
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescapeHost(host, false);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The host of a URL reference with its port and IPv6 brackets removed: empty
// when the URL has no authority, none when the URL does not parse.
std::optional<std::string> urlHostname(std::string_view raw) {
  raw = raw.substr(0, raw.find('#'));
  for (unsigned char c : raw) {
    // Control characters make the URL invalid before anything is split off.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  std::string_view rest = raw;
  bool hasScheme = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign in first place cannot start a scheme, so the text is treated as a
      // reference without one.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      hasScheme = true;
      rest = raw.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest.front() != '/') {
    if (hasScheme) return std::string();  // opaque: no authority
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Without a scheme, a colon in the first path segment would be ambiguous, so such a reference
    // does not parse.
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
    return std::string();
  }
  if (!base::HasPrefix(rest, "//") || (!hasScheme && base::HasPrefix(rest, "///"))) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view hostPart = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
    hostPart = authority.substr(at + 1);
  }
  auto host = parseHost(hostPart);
  if (!host) return std::nullopt;
  std::string h = std::move(*host);
  // The port has to go before the brackets: "[::1]:8080" shrinks to "[::1]" and then to "::1". For
  // a bare "[::1]" the tail ":1]" is not a port, because of the bracket, and nothing is cut.
  if (size_t colon = h.rfind(':'); colon != std::string::npos && validOptionalPort(std::string_view(h).substr(colon))) {
    h.resize(colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::optional<SSRFIPClass> classOf(std::string_view signal, double confidence, double weight) {
  return SSRFIPClass{std::string(signal), confidence, weight};
}

// Trims first, ignores empty text and keeps the first occurrence, so candidates stay in order of
// discovery.
void addUnique(std::vector<std::string>& list, std::string_view candidate) {
  std::string_view c = base::TrimSpace(candidate);
  if (c.empty()) return;
  for (const std::string& have : list) {
    if (have == c) return;
  }
  list.emplace_back(c);
}

}  // namespace

// ---- addresses

std::optional<std::array<uint8_t, 4>> SSRFAddress::v4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  return std::array<uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::string SSRFAddress::canonical() const {
  if (auto b = v4()) {
    return std::to_string((*b)[0]) + "." + std::to_string((*b)[1]) + "." + std::to_string((*b)[2]) + "." +
           std::to_string((*b)[3]);
  }
  uint16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero words (the first of equal runs) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and a single zero word is never
    // compressed. "1:0:0:1:0:0:0:1" gives "1:0:0:1::1".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // One less than the run length, because the loop adds the last step itself.
      i += bestLen - 1;
      continue;
    }
    // No separator is added at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, words[i], 16);
    out.append(buf, end);
  }
  return out;
}

// The most significant byte becomes the first part: 2130706433 is 0x7f000001 and gives 127.0.0.1.
SSRFAddress SSRFAddress::FromV4(uint32_t value) {
  SSRFAddress a;
  a.bytes[10] = 0xff;
  a.bytes[11] = 0xff;
  a.bytes[12] = static_cast<uint8_t>(value >> 24);
  a.bytes[13] = static_cast<uint8_t>(value >> 16);
  a.bytes[14] = static_cast<uint8_t>(value >> 8);
  a.bytes[15] = static_cast<uint8_t>(value);
  return a;
}

std::optional<SSRFAddress> parseStandardIP(std::string_view text) {
  // The longest textual IPv6 address has 45 characters, so the bound loses no valid address and
  // avoids copying long text.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  SSRFAddress a;
  if (s.find(':') == std::string::npos) {
    // Four decimal parts, no leading zeros (the platform parser's rule).
    uint8_t v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) != 1) return std::nullopt;
    a.bytes[10] = a.bytes[11] = 0xff;
    for (int i = 0; i < 4; ++i) a.bytes[12 + i] = v4[i];
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// None means no address was given or the address falls in no listed range.
std::optional<SSRFIPClass> classifyIP(const std::optional<SSRFAddress>& address) {
  if (!address) return std::nullopt;
  std::string canon = address->canonical();
  for (std::string_view m : kMetadataAddresses) {
    if (canon == m) return classOf("metadata", 0.98, 4.0);
  }
  if (auto v4 = address->v4()) {
    auto [a, b, c, d] = *v4;
    if (a == 127) return classOf("localhost", 0.95, 3.2);
    if (a == 169 && b == 254) {
      if (c == 169 && d == 254) return classOf("metadata", 0.98, 4.0);
      return classOf("link_local", 0.88, 2.5);
    }
    if (a == 10) return classOf("private_ip", 0.93, 3.0);
    if (a == 172 && b >= 16 && b <= 31) return classOf("private_ip", 0.93, 3.0);
    if (a == 192 && b == 168) return classOf("private_ip", 0.93, 3.0);
    if (a == 0 && b == 0 && c == 0 && d == 0) return classOf("private_ip", 0.9, 2.8);
    if (a == 100 && b >= 64 && b <= 127) return classOf("private_ip", 0.9, 2.8);
    return std::nullopt;
  }
  const auto& ip = address->bytes;
  bool loopback = ip[15] == 1;
  for (int i = 0; i < 15 && loopback; ++i) loopback = ip[i] == 0;
  if (loopback) return classOf("localhost", 0.95, 3.2);
  // The mask 0xc0 accepts fe80 to febf, the unicast link-local block. The second half takes
  // multicast addresses whose scope nibble is 2, whatever their flag nibble, such as ff02::1.
  if ((ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) || (ip[0] == 0xff && (ip[1] & 0x0f) == 0x02)) {
    return classOf("link_local", 0.88, 2.5);
  }
  // Clearing the lowest bit matches both fc and fd as first byte, the unique local range.
  if ((ip[0] & 0xfe) == 0xfc) return classOf("private_ip", 0.9, 2.8);
  return std::nullopt;
}

base::Result<uint32_t> parseOctetValue(std::string_view part) {
  part = base::TrimSpace(part);
  if (part.empty()) return base::Error("empty octet");
  std::optional<uint64_t> v;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    v = parseUnsigned(part.substr(2), 16, 65535);
  } else if (part.size() >= 2 && part[0] == '0' && part[1] >= '0' && part[1] <= '7') {
    v = parseUnsigned(part, 8, 65535);
  } else {
    v = parseUnsigned(part, 10, 65535);
  }
  if (!v) return base::Error("invalid octet " + std::string(part));
  return static_cast<uint32_t>(*v);
}

// Tries readings from strictest to loosest and returns the first that fits. It also accepts
// standard notation, so a caller that must tell the two apart has to call parseStandardIP first.
std::optional<SSRFAddress> parseAlternativeIP(std::string_view host) {
  host = base::TrimSpace(host);
  if (host.empty()) return std::nullopt;
  if (auto standard = parseStandardIP(host)) return standard;
  // A whole-text number is read as decimal before anything else, so "0177" gives 0.0.0.177. Zero
  // is passed on and comes out of the dotted branch below as 0.0.0.0.
  if (auto dec = parseUnsigned(host, 10, 0xffffffffu); dec && *dec != 0) {
    return SSRFAddress::FromV4(static_cast<uint32_t>(*dec));
  }
  if (host.size() >= 2 && host[0] == '0' && (host[1] == 'x' || host[1] == 'X')) {
    if (auto hex = parseUnsigned(host.substr(2), 16, 0xffffffffu)) {
      return SSRFAddress::FromV4(static_cast<uint32_t>(*hex));
    }
  }
  uint32_t values[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Checked before the write, so a fifth part returns none instead of running past `values`.
    if (count == 4) return std::nullopt;
    auto v = parseOctetValue(part);
    // parseOctetValue allows up to 65535, but here a part must fit one byte. An empty part, as in
    // "1..2", is an error as well.
    if (!v.ok() || *v > 255) return std::nullopt;
    values[count++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint8_t b[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < count; ++i) b[i] = static_cast<uint8_t>(values[i]);
  if (count == 2 || count == 3) {
    // The last part names the last byte; the bytes between are zero.
    b[3] = static_cast<uint8_t>(values[count - 1]);
    for (size_t i = count - 1; i < 3; ++i) b[i] = 0;
  }
  return SSRFAddress::FromV4(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                             static_cast<uint32_t>(b[2]) << 8 | b[3]);
}

// ---- candidates and evidence

std::vector<std::string> extractURLCandidates(std::string_view text) {
  const Tables& t = tables();
  std::vector<std::string> out;
  std::string head = lowerPrefix(text);
  for (std::string_view p : kWholeTextPrefixes) {
    if (base::HasPrefix(head, p)) {
      addUnique(out, text);
      break;
    }
  }
  // The scheme-relative form gets a scheme so that it parses as an absolute URL.
  if (base::HasPrefix(text, "//") && text.size() > 3) addUnique(out, "http:" + std::string(text));
  for (const auto& m : t.param.FindAllSubmatchIndex(text)) {
    if (m.size() < 2 || !m[1].matched) continue;
    std::string_view value = text.substr(m[1].begin, m[1].end - m[1].begin);
    // The raw value goes in before its decoded form, and a value that cannot be decoded, such as
    // "%zz", is kept raw. "a+b" gives both "a+b" and "a b".
    addUnique(out, value);
    auto decoded = base::QueryUnescape(value);
    if (decoded.ok() && *decoded != value) addUnique(out, *decoded);
  }
  for (const auto& span : t.url.FindAllIndex(text)) {
    std::string_view match = text.substr(span.begin, span.end - span.begin);
    size_t end = match.find_last_not_of(".,;:)");
    match = end == std::string_view::npos ? std::string_view() : match.substr(0, end + 1);
    addUnique(out, match);
  }
  return out;
}

std::vector<SSRFSemanticEvidence> analyzeSSRFURLEvidence(std::string_view candidate, const SSRFBlocklist* blocklist,
                                                         const std::string& location) {
  std::vector<SSRFSemanticEvidence> out;
  candidate = base::TrimSpace(candidate);
  if (candidate.empty()) return out;
  std::string head = lowerPrefix(candidate);
  for (const SchemeRecord& s : kDangerousSchemes) {
    if (base::HasPrefix(head, s.scheme) && base::HasPrefix(std::string_view(head).substr(s.scheme.size()), "://")) {
      // Recorded before the host is parsed, so a dangerous scheme counts even when the host is
      // empty or invalid.
      out.push_back(NewEvidence(std::string(s.signal), s.confidence, s.weight, location, candidate));
      break;
    }
  }
  std::string url;
  if (base::Contains(candidate, "://")) {
    url = candidate;
  } else if (base::HasPrefix(candidate, "//")) {
    url = "http:" + std::string(candidate);
  } else {
    url = "http://" + std::string(candidate);
  }
  auto host = urlHostname(url);
  if (!host || host->empty()) return out;

  // The strict reading comes first so that an ordinary address is not also reported as
  // "alt_ip_encoding".
  if (auto ip = parseStandardIP(*host)) {
    if (auto cls = classifyIP(ip)) {
      out.push_back(NewEvidence(cls->signal, cls->confidence, cls->weight, location, candidate));
    }
    // An address outside the listed ranges ends here too; hostname rules apply only to hosts that
    // are not addresses.
    return out;
  }
  if (auto alt = parseAlternativeIP(*host)) {
    if (auto cls = classifyIP(alt)) {
      out.push_back(NewEvidence(cls->signal, cls->confidence, cls->weight, location, candidate));
      out.push_back(NewEvidence("alt_ip_encoding", 0.96, 3.5, location, *host));
    }
    return out;
  }
  if (isBlocklistedHostname(*host, blocklist)) {
    out.push_back(NewEvidence("internal_hostname", 0.88, 2.5, location, candidate));
  }
  return out;
}

base::Error InitSSRFTables() {
  // The static keeps the outcome of the first call, and later calls return that same error value.
  static const base::Error err = buildTables().err;
  return err;
}

namespace {

// The detector; `scan` set: a call of the scan entry, which fills neither
// Raw nor Normalized.
SSRFSemanticResult analyzeSSRF(std::string_view input, std::string_view method, std::string_view route,
                               std::string_view location, const SSRFConfig* configuration,
                               const SSRFSemanticPolicy* policy, const ScanGate* scan) {
  const Tables& t = tables();
  auto copy = [&](std::string_view s) { return scan != nullptr ? std::string() : std::string(s); };
  // The length test comes first, so the pattern never runs on oversized input. An answer already
  // held in `scan` replaces the gate match.
  if (input.size() > kMaxInput || !(scan != nullptr && scan->matched ? *scan->matched : t.gate.Match(input)))
    return EarlyResult(copy(input));
  std::string_view text = base::TrimSpace(input);
  if (text.empty() || base::LooksLikeHTTPRequest(text)) return EarlyResult(copy(input), copy(text));

  SSRFSemanticResult result;
  result.Raw = copy(input);
  result.Normalized = copy(text);
  const SSRFBlocklist* blocklist = configuration ? configuration->Blocklist.get() : nullptr;
  ScoreDetector(kSSRFFamily, result, method, route, location, policy,
                [&](const std::string& loc, std::vector<SSRFSemanticEvidence>& records) {
                  for (const std::string& c : extractURLCandidates(text)) {
                    for (auto& e : analyzeSSRFURLEvidence(c, blocklist, loc)) records.push_back(std::move(e));
                    if (records.size() >= kRecordLimit) break;
                  }
                });
  return result;
}

}  // namespace

SSRFSemanticResult AnalyzeSSRFSemantic(std::string_view input, std::string_view method, std::string_view route,
                                       std::string_view location, const SSRFConfig* configuration,
                                       const SSRFSemanticPolicy* policy) {
  return analyzeSSRF(input, method, route, location, configuration, policy, nullptr);
}

const base::Regex& ssrfGate() { return tables().gate; }

// Passing the address of `gate`, even when it holds no answer, is what marks the call as a scan
// and leaves the text copies empty.
SSRFSemanticResult scanSSRFSemantic(std::string_view input, std::string_view method, std::string_view route,
                                    std::string_view location, const SSRFConfig* configuration,
                                    const SSRFSemanticPolicy* policy, ScanGate gate) {
  return analyzeSSRF(input, method, route, location, configuration, policy, &gate);
}

std::string ssrfSignalToMatchDetail(std::string_view signal) { return PrefixedMatchDetail("ssrf_", signal); }

}  // namespace quarn::engine
