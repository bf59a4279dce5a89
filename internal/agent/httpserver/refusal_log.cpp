#include "internal/agent/httpserver/refusal_log.h"

#include <chrono>
#include <cstdint>
#include <mutex>

#include "internal/base/log.h"

namespace quarn::agent::httpserver {
namespace {

struct limiter {
  std::mutex mu;
  std::chrono::steady_clock::time_point windowStart{};
  int inWindow = 0;
  std::uint64_t heldBack = 0;
};

limiter& refusals() {
  static limiter* l = new limiter;  // never destroyed: I/O threads may log while the process exits
  return *l;
}

}  // namespace

std::string RefusalLine(const Address& peer, int status, std::string_view reason) {
  std::string who = peer.isTCP ? peer.ip : (peer.path.empty() ? std::string("unix socket") : "unix:" + peer.path);
  if (who.empty()) who = "unknown peer";
  std::string line = "[http] refused request from " + who + ": ";
  line += reason;
  line += " (" + std::to_string(status) + ")";
  return line;
}

void LogRefusal(const Address& peer, int status, std::string_view reason) {
  limiter& l = refusals();
  std::uint64_t held = 0;
  {
    std::lock_guard lock(l.mu);
    const auto now = std::chrono::steady_clock::now();
    if (now - l.windowStart >= std::chrono::seconds(1)) {
      l.windowStart = now;
      l.inWindow = 0;
    }
    if (l.inWindow >= kRefusalLinesPerSecond) {
      ++l.heldBack;
      return;
    }
    ++l.inWindow;
    held = l.heldBack;
    l.heldBack = 0;
  }
  std::string line = RefusalLine(peer, status, reason);
  if (held > 0) line += " (" + std::to_string(held) + " more not logged)";
  base::Log(line);
}

}  // namespace quarn::agent::httpserver
