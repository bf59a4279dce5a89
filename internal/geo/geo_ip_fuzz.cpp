// Address parsing on arbitrary text: no crash, and every parsed address or
// network prints to a text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/geo/ip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  using namespace quarn::geo;
  if (auto ip = ParseIP(s)) {
    auto again = ParseIP(ip->String());
    if (!again || !IPEqual(*again, *ip)) std::abort();
  }
  if (auto cidr = ParseCIDR(s)) {
    // A network holds its own address, unless masking took a mapped address
    // out of the IPv4 space (::ffff:a.b.c.d/64 is the native network ::/64).
    if (cidr->net.ip.Is4() == cidr->addr.Is4() && !cidr->net.Contains(cidr->addr)) std::abort();
    auto again = ParseCIDR(cidr->net.String());
    if (!again || again->net.String() != cidr->net.String()) std::abort();
  }
  (void)ParseClientIP(s);
  size_t cut = s.find('\n');
  if (cut != std::string::npos) (void)IPInList(s.substr(0, cut), {s.substr(cut + 1)});
  return 0;
}
