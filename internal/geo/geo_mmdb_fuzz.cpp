// A database file of arbitrary bytes: opening, lookups and the network walk
// must fail cleanly or succeed, never crash or run away.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "internal/geo/lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/quarn_mmdb_fuzz_" + std::to_string(getpid()) + ".mmdb";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto r = quarn::geo::MaxMindLookup::Open(path);
  if (!r.ok()) return 0;
  for (const char* ip : {"81.2.69.160", "::ffff:1.2.3.4", "2a02:d180::1", "0.0.0.0", "ffff::1"})
    (void)r.value()->Country(ip);
  size_t n = 0;
  (void)r.value()->ForEachCountryCIDR({"GB", "DE", "US", ""}, [&](const quarn::geo::IPNet&) { ++n; });
  return 0;
}
