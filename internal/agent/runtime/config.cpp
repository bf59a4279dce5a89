/*
 * Fills the gaps in a start-up record and checks its mode word. The two steps are separate:
 * applyDefaults leaves a non-empty Mode exactly as it was given.
 */
#include "internal/agent/runtime/config.h"

#include "internal/base/quote.h"
#include "internal/base/text.h"

namespace quarn::agent::runtime {

Config applyDefaults(Config c) {
  if (c.PoolSize < 1) c.PoolSize = 1;
  if (c.MaxPayloadBytes < 1 || c.MaxPayloadBytes > kDefaultMaxPayloadBytes) c.MaxPayloadBytes = kDefaultMaxPayloadBytes;
  if (c.ConnectTimeout <= std::chrono::nanoseconds::zero()) c.ConnectTimeout = kDefaultConnectTimeout;
  if (c.RWTimeout <= std::chrono::nanoseconds::zero()) c.RWTimeout = kDefaultRWTimeout;
  if (c.Mode.empty()) c.Mode = "local";
  return c;
}

base::Result<std::string> normalizeMode(std::string_view mode) {
  // A mode of blanks alone trims to an empty word and is refused; only a truly empty Mode becomes
  // "local" in applyDefaults.
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "local" || m == "proxy" || m == "hybrid") return m;
  return base::Error("invalid mode " + base::Quote(mode) + " (use local|proxy|hybrid)");
}

}  // namespace quarn::agent::runtime
