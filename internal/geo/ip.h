// Textual IP addresses and CIDR networks, and the client-address helpers of
// the policy checks.
//
// Parsing is strict: IPv4 only in dotted decimal with four fields of 0-255 and
// no leading zeros; IPv6 in the standard colon notation (an embedded dotted
// IPv4 tail allowed) without a zone. Nothing is trimmed. An IPv4 address and
// its IPv4-mapped IPv6 form (::ffff:a.b.c.d) are the same address for
// equality and containment, and a mapped address prints as a dotted quad.
// Everything here is a pure function or a plain value: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::geo {

// An IP address in its 4-byte (IPv4) or 16-byte (IPv6) form. A default
// IP is empty (Len 0) and equals nothing but another empty IP.
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 0, 4 or 16: the first `len` bytes are the address

  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP From16(const std::array<uint8_t, 16>& b);

  bool empty() const { return len == 0; }
  // True for a 4-byte address and for a 16-byte IPv4-mapped one.
  bool Is4() const;
  // The 4-byte form of an IPv4 (or mapped) address; empty otherwise.
  IP To4() const;
  // The 16-byte form (IPv4 becomes ::ffff:a.b.c.d); empty stays empty.
  IP To16() const;
  // Dotted quad for IPv4 and mapped addresses, RFC 5952 text otherwise,
  // "<nil>" for the empty IP.
  std::string String() const;
};

// Equality that treats an IPv4 address and its mapped form as one.
bool IPEqual(const IP& a, const IP& b);

// A network: address and mask of the same length (4 or 16 bytes).
struct IPNet {
  IP ip;
  IP mask;

  // True when addr lies in the network. IPv4 and mapped addresses count as
  // IPv4 on both sides (a mapped network keeps the last 32 bits of its mask);
  // IPv4 never lies in a native IPv6 network, nor the other way round.
  bool Contains(const IP& addr) const;
  // The prefix length, or -1 when the mask is not a run of ones then zeros.
  int PrefixLength() const;
  // "a.b.c.d/n" or "2001:db8::/32"; a non-canonical mask prints in hex.
  std::string String() const;
};

// A mask of `ones` leading one bits out of `bits` (32 or 128); empty when
// the values do not fit.
IP CIDRMask(int ones, int bits);
// addr & mask; empty when the lengths cannot be matched up.
IP MaskIP(const IP& addr, const IP& mask);

// An IPv4 literal gives the 4-byte form; an IPv6 literal (mapped ones
// included) the 16-byte form. Anything else, including a zone, is none.
std::optional<IP> ParseIP(std::string_view s);

// "address/prefix". The network is the address masked by the prefix: 4 bytes
// with a prefix of 0-32 for an IPv4 literal, 16 bytes with 0-128 for an IPv6
// literal (mapped included). The prefix is decimal digits only.
struct ParsedCIDR {
  IP addr;  // the address as written, 16-byte form
  IPNet net;
};
std::optional<ParsedCIDR> ParseCIDR(std::string_view s);

// Splits "host:port" and "[host]:port"; none when the text is no such form
// (no colon, too many colons, stray brackets). The port may be empty.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPort> SplitHostPort(std::string_view s);

// The host part of a host:port form, else the input trimmed of white space.
std::string ParseClientIP(std::string_view address);

// True when address (untrimmed) equals an entry or lies in a CIDR entry.
// Entries are trimmed; empty and unparsable ones are skipped.
bool IPInList(std::string_view address, const std::vector<std::string>& entries);

}  // namespace quarn::geo
