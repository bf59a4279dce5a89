/*
 * Parses, masks, compares and prints IP addresses and networks, and matches an address against a
 * list of both. An address carries its length: 4 bytes, 16 bytes, or 0 for an empty value, which
 * masking functions also return on bad input. An IPv4 address may take either the short or the
 * mapped 16-byte form, so comparison, containment and printing bring both to one form first. List
 * matching parses each entry as an address or a network and then relies on IPEqual or Contains.
 */
#include "internal/geo/ip.h"

#include <cstring>

#include "internal/base/text.h"

namespace quarn::geo {

namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasV4Prefix(const IP& ip) { return ip.len == 16 && std::memcmp(ip.bytes.data(), kV4InV6Prefix, 12) == 0; }

// Four dotted decimal fields, each 0-255 without a leading zero.
std::optional<std::array<uint8_t, 4>> ParseIPv4Fields(std::string_view s) {
  std::array<uint8_t, 4> out{};
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) return std::nullopt;  // leading zero
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so the value never passes 2559 and a long run of digits cannot
      // overflow it.
      if (val > 255) return std::nullopt;
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return std::nullopt;
      if (pos == 3) return std::nullopt;
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  // Needs three dots and a digit after the last one; this also refuses empty text, for which the
  // loop never runs.
  if (pos < 3 || digits == 0) return std::nullopt;
  out[3] = static_cast<uint8_t>(val);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups are written from the left at byte i, and ellipsis remembers the byte where "::" stood. If
// the groups do not fill 16 bytes, those after the "::" are moved to the end once the text is used
// up.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  if (s.find('%') != std::string_view::npos) return std::nullopt;  // zones are not addresses here
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = HexValue(s[off]);
      if (h < 0) break;
      if (off > 3) return std::nullopt;  // more than four hex digits
      acc = (acc << 4) + static_cast<uint32_t>(h);
    }
    // Every round must start with a hex digit, which refuses empty text, a single leading colon
    // and ":::".
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      // A dotted IPv4 tail takes the last four bytes.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      // Nothing of the current group has been consumed yet, so the text still begins with the
      // first decimal field; the hex value read from it is dropped.
      auto v4 = ParseIPv4Fields(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[i + k] = (*v4)[k];
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A single colon at the end is refused. That also guarantees a character for the look at s[0]
    // after the colon is removed.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    // For "2001:db8::1" i is 6 and ellipsis is 4, so n is 10: bytes 4 and 5 move to 14 and 15, and
    // bytes 4 to 13 become zero. Copying from the back keeps overlapping bytes from being
    // overwritten before they are moved.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

void AppendDecimal(std::string& out, unsigned v) { out += std::to_string(v); }

// Digits are collected from the lowest up and written in reverse. Zero still gives one digit, and
// pad fills up to two, as needed when bytes are printed side by side.
void AppendHex(std::string& out, unsigned v, bool pad) {
  static const char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  if (pad)
    while (n < 2) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

// Returns the length of the leading ones of a canonical mask, else -1.
int SimpleMaskLength(const IP& mask) {
  int n = 0;
  bool zeros = false;
  for (int i = 0; i < mask.len; ++i) {
    uint8_t b = mask.bytes[i];
    if (zeros) {
      if (b != 0) return -1;
      continue;
    }
    if (b == 0xff) {
      n += 8;
      continue;
    }
    for (uint8_t bit = 0x80; bit != 0; bit >>= 1) {
      if (b & bit) {
        if (zeros) return -1;
        ++n;
      } else {
        zeros = true;
      }
    }
    zeros = true;
  }
  return n;
}

// The network number and mask in matching lengths; empty on a mismatch.
bool NetworkNumberAndMask(const IPNet& n, IP& ip, IP& mask) {
  ip = n.ip.To4();
  if (ip.empty()) {
    ip = n.ip;
    if (ip.len != 16) return false;
  }
  mask = n.mask;
  if (mask.len == 4) {
    if (ip.len != 4) return false;
  } else if (mask.len == 16) {
    if (ip.len == 4) {
      IP m;
      m.len = 4;
      std::memcpy(m.bytes.data(), mask.bytes.data() + 12, 4);
      mask = m;
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.len = 4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IP IP::From16(const std::array<uint8_t, 16>& b) {
  IP ip;
  ip.len = 16;
  ip.bytes = b;
  return ip;
}

bool IP::Is4() const { return len == 4 || HasV4Prefix(*this); }

// Returns an empty value when the address is not IPv4, so callers must test empty() before using
// the result.
IP IP::To4() const {
  if (len == 4) return *this;
  if (HasV4Prefix(*this)) return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
  return IP{};
}

IP IP::To16() const {
  if (len != 4) return *this;
  IP ip;
  ip.len = 16;
  std::memcpy(ip.bytes.data(), kV4InV6Prefix, 12);
  std::memcpy(ip.bytes.data() + 12, bytes.data(), 4);
  return ip;
}

std::string IP::String() const {
  if (len == 0) return "<nil>";
  std::string out;
  // A mapped address prints in dotted form, so its text parses back to the 4-byte form, which
  // IPEqual treats as equal.
  IP v4 = To4();
  if (!v4.empty()) {
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      AppendDecimal(out, v4.bytes[i]);
    }
    return out;
  }
  if (len != 16) {
    // An address of another length prints as hex bytes with a marker.
    out = "?";
    for (int i = 0; i < len; ++i) AppendHex(out, bytes[i], true);
    return out;
  }
  // The longest run of two or more zero groups becomes "::" (the first on a tie).
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (bytes[2 * g] == 0 && bytes[2 * g + 1] == 0) {
      int start = g;
      while (g < 8 && bytes[2 * g] == 0 && bytes[2 * g + 1] == 0) ++g;
      // The strict comparison keeps the first of two equally long runs; a single zero group is
      // printed as "0".
      if (g - start > bestLen && g - start >= 2) {
        bestStart = start;
        bestLen = g - start;
      }
    } else {
      ++g;
    }
  }
  for (int g = 0; g < 8; ++g) {
    // For 2001:db8:0:0:0:0:0:1 the run starts at group 2 and has length 5. The "::" is written
    // there, g moves on to 7, and no colon is added because 7 is 2 + 5.
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (g > 0 && g != bestStart + bestLen) out += ':';
    AppendHex(out, (static_cast<unsigned>(bytes[2 * g]) << 8) | bytes[2 * g + 1], false);
  }
  return out;
}

bool IPEqual(const IP& a, const IP& b) {
  if (a.len == b.len) return std::memcmp(a.bytes.data(), b.bytes.data(), a.len) == 0;
  if (a.len == 4 && b.len == 16) return HasV4Prefix(b) && std::memcmp(a.bytes.data(), b.bytes.data() + 12, 4) == 0;
  // Swaps the arguments so that the line above handles the mixed case; the recursion goes one step
  // deep.
  if (a.len == 16 && b.len == 4) return IPEqual(b, a);
  return false;
}

IP CIDRMask(int ones, int bits) {
  if ((bits != 32 && bits != 128) || ones < 0 || ones > bits) return IP{};
  IP m;
  m.len = static_cast<uint8_t>(bits / 8);
  for (int i = 0; i < m.len; ++i) {
    if (ones >= 8) {
      m.bytes[i] = 0xff;
      ones -= 8;
    } else {
      // Also covers the bytes after the prefix: 4 remaining ones give 0xf0 and none give 0.
      // CIDRMask(20, 32) thus yields 255.255.240.0.
      m.bytes[i] = static_cast<uint8_t>(~(0xff >> ones));
      ones = 0;
    }
  }
  return m;
}

// Brings address and mask to the same length where that loses nothing, and returns an empty value
// where it cannot.
IP MaskIP(const IP& addr, const IP& mask) {
  IP ip = addr;
  IP m = mask;
  if (m.len == 16 && ip.len == 4) {
    bool allFF = true;
    for (int i = 0; i < 12; ++i) allFF = allFF && m.bytes[i] == 0xff;
    if (allFF) {
      IP short_mask;
      short_mask.len = 4;
      std::memcpy(short_mask.bytes.data(), m.bytes.data() + 12, 4);
      m = short_mask;
    }
  }
  // A 4-byte mask shortens a mapped address. This is how ParseCIDR gets a 4-byte network from its
  // 16-byte address.
  if (m.len == 4 && ip.len == 16 && HasV4Prefix(ip)) ip = ip.To4();
  if (ip.len != m.len || ip.len == 0) return IP{};
  IP out;
  out.len = ip.len;
  for (int i = 0; i < ip.len; ++i) out.bytes[i] = ip.bytes[i] & m.bytes[i];
  return out;
}

// Both sides are masked, so the network address may carry host bits. An IPv4 address never matches
// an IPv6 network or the reverse, but a mapped address counts as IPv4.
bool IPNet::Contains(const IP& addr) const {
  IP nn, m;
  if (!NetworkNumberAndMask(*this, nn, m)) return false;
  IP a = addr.To4();
  if (a.empty()) a = addr;
  if (a.len != nn.len) return false;
  for (int i = 0; i < a.len; ++i)
    if ((nn.bytes[i] & m.bytes[i]) != (a.bytes[i] & m.bytes[i])) return false;
  return true;
}

int IPNet::PrefixLength() const { return SimpleMaskLength(mask); }

std::string IPNet::String() const {
  IP nn, m;
  if (!NetworkNumberAndMask(*this, nn, m)) return "<nil>";
  int l = SimpleMaskLength(m);
  std::string out = nn.String();
  out += '/';
  if (l < 0) {
    for (int i = 0; i < m.len; ++i) AppendHex(out, m.bytes[i], true);
  } else {
    AppendDecimal(out, static_cast<unsigned>(l));
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      auto v4 = ParseIPv4Fields(s);
      if (!v4) return std::nullopt;
      return IP::V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    }
    if (c == ':') {
      auto v6 = ParseIPv6(s);
      if (!v6) return std::nullopt;
      return IP::From16(*v6);
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ParsedCIDR> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = s.substr(0, slash);
  std::string_view maskText = s.substr(slash + 1);
  auto addr = ParseIP(addrText);
  if (!addr) return std::nullopt;
  if (maskText.empty()) return std::nullopt;
  int n = 0;
  for (char c : maskText) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n <= 128) n = n * 10 + (c - '0');  // saturates: anything past 128 fails below
  }
  // Only a dotted IPv4 literal makes an IPv4 network; a mapped literal stays IPv6.
  int bits = addr->len == 4 ? 32 : 128;
  if (n > bits) return std::nullopt;
  ParsedCIDR out;
  out.addr = addr->To16();
  out.net.mask = CIDRMask(n, bits);
  out.net.ip = MaskIP(out.addr, out.net.mask);
  return out;
}

// Splits at the last colon. A host that has colons itself must stand in brackets, and the port is
// not checked and may be empty.
std::optional<HostPort> SplitHostPort(std::string_view s) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 == s.size()) return std::nullopt;  // no port after "]"
    if (end + 1 != i) return std::nullopt;         // "]" not followed by the last colon
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  // For a bracketed host the search starts behind the brackets already accepted, so only stray
  // ones are refused.
  if (s.find('[', j) != std::string_view::npos) return std::nullopt;
  if (s.find(']', k) != std::string_view::npos) return std::nullopt;
  return HostPort{host, s.substr(i + 1)};
}

std::string ParseClientIP(std::string_view address) {
  std::string_view trimmed = base::TrimSpace(address);
  if (trimmed.empty()) return {};
  auto hp = SplitHostPort(trimmed);
  if (!hp) return std::string(trimmed);
  return std::string(hp->host);
}

// The address must be bare, without port or blanks, while entries are trimmed. Entries that are
// blank or do not parse are skipped, so one bad entry does not disable the rest.
bool IPInList(std::string_view address, const std::vector<std::string>& entries) {
  if (entries.empty()) return false;
  auto ip = ParseIP(address);
  if (!ip) return false;
  for (const auto& raw : entries) {
    std::string_view e = base::TrimSpace(raw);
    if (e.empty()) continue;
    if (e.find('/') == std::string_view::npos) {
      auto other = ParseIP(e);
      if (other && IPEqual(*other, *ip)) return true;
    } else {
      auto cidr = ParseCIDR(e);
      if (cidr && cidr->net.Contains(*ip)) return true;
    }
  }
  return false;
}

}  // namespace quarn::geo
