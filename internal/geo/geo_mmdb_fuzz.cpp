// A database file of arbitrary bytes: opening, lookups and the network walk
// must fail cleanly or succeed, never crash or run away. The file is an
// anonymous memory file, opened by its /proc path: nothing is left behind.
// scripts/fuzz.sh seeds it with the shared test databases.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/geo/lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("mmdb-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  auto r = quarn::geo::MaxMindLookup::Open(path);
  if (!r.ok()) return 0;
  for (const char* ip : {"81.2.69.160", "::ffff:1.2.3.4", "2a02:d180::1", "0.0.0.0", "ffff::1"})
    (void)r.value()->Country(ip);
  size_t n = 0;
  (void)r.value()->ForEachCountryCIDR({"GB", "DE", "US", ""}, [&](const quarn::geo::IPNet&) { ++n; });
  return 0;
}
