// Internal host names for the request-forgery detector: a fixed set of
// loopback, metadata-service and private-zone names, plus a host blocklist
// that the operator configures.
//
// The configured blocklist is the one detector object that may change while
// requests run: readers take its shared lock, AddHost/AddSuffix the exclusive
// one. It is filled by its loader before it is shared.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace quarn::engine {

struct SSRFBlocklist {
  // Guards Hosts and Suffixes.
  mutable std::shared_mutex mu;
  // Exact host names, lower case and trimmed; every member maps to true.
  std::unordered_map<std::string, bool> Hosts;
  // Domain suffixes, lower case and trimmed, each once, in the order first
  // added. A suffix keeps its leading dot (".svc").
  std::vector<std::string> Suffixes;

  // Trimmed and lower-cased; an empty name is ignored.
  void AddHost(std::string_view host);
  // Trimmed and lower-cased; an empty or already listed suffix is ignored.
  void AddSuffix(std::string_view suffix);
};

// The configured blocklist as the analysis configuration carries it.
struct SSRFConfig {
  std::shared_ptr<SSRFBlocklist> Blocklist;
};

// Reads a blocklist file: one entry a line, "#" comments, blank lines
// skipped, a leading "." marks a suffix. An open failure gives no blocklist
// and the open error; a read failure or a line of 65,536 bytes or more gives
// the entries read so far together with the error.
std::pair<std::shared_ptr<SSRFBlocklist>, base::Error> LoadSSRFBlocklistFromFile(const std::string& path);

// The same format, one entry of `lines` per line. Never fails.
std::shared_ptr<SSRFBlocklist> BuildSSRFBlocklistFromLines(const std::vector<std::string>& lines);

// True when the host name (an optional ":port" and IPv6 brackets allowed) is
// internal by the built-in names and suffixes or by the blocklist (may be null).
bool isBlocklistedHostname(std::string_view host, const SSRFBlocklist* blocklist);

}  // namespace quarn::engine
