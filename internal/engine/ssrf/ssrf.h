// Server-side request forgery detector: does a text hand the application a URL
// or host that makes the server reach itself, its private network, a cloud
// metadata service, or a service through a dangerous scheme?
//
// URL candidates are picked out of the text (the whole text, URL-bearing
// parameters and their decoded values, absolute URLs) and each is judged by
// its scheme and its host. Hosts are read as standard IP addresses, as IPv4 in
// alternative notations (decimal, hexadecimal, octal, shortened dotted forms)
// or as names checked against the internal-host rules and the blocklist.
//
// Pure: no state between calls, no log, no error. Tables are built once by
// InitSSRFTables, which the entry point also calls on first use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/regex.h"
#include "internal/base/result.h"
#include "internal/engine/scoring/scoring.h"
#include "internal/engine/ssrf/blocklist.h"

namespace quarn::engine {

// Builds the detector's patterns exactly once; returns the first built-in
// pattern that does not compile. Safe to call from many threads.
base::Error InitSSRFTables();

// `configuration` and `policy` may be null (no blocklist, built-in thresholds).
SSRFSemanticResult AnalyzeSSRFSemantic(std::string_view input, std::string_view method, std::string_view route,
                                       std::string_view location, const SSRFConfig* configuration,
                                       const SSRFSemanticPolicy* policy);

// The detector's gate (built on first use), and AnalyzeSSRFSemantic as the
// semantic scan calls it, with that gate's answer on `input`; see ScanGate.
const base::Regex& ssrfGate();
// A longer input is declined before the gate.
inline constexpr size_t kSSRFMaxInput = 65536;
SSRFSemanticResult scanSSRFSemantic(std::string_view input, std::string_view method, std::string_view route,
                                    std::string_view location, const SSRFConfig* configuration,
                                    const SSRFSemanticPolicy* policy, ScanGate gate);

// "ssrf_" + the signal lower-cased and trimmed; empty for an empty signal.
std::string ssrfSignalToMatchDetail(std::string_view signal);

// An IP address in 16-byte form; IPv4 is held IPv4-mapped (::ffff:a.b.c.d).
struct SSRFAddress {
  std::array<uint8_t, 16> bytes{};
  // The IPv4 bytes when the address is IPv4 or IPv4-mapped IPv6.
  std::optional<std::array<uint8_t, 4>> v4() const;
  // Dotted quad for IPv4 and IPv4-mapped addresses, else the compressed IPv6 form.
  std::string canonical() const;
  static SSRFAddress FromV4(uint32_t value);
};

// Standard notation only: IPv4 dotted decimal without leading zeros, or IPv6
// (with an embedded IPv4 tail allowed).
std::optional<SSRFAddress> parseStandardIP(std::string_view text);

// The URL candidates of a text, deduplicated, in order of discovery.
std::vector<std::string> extractURLCandidates(std::string_view text);

// The records of one candidate (at most three).
std::vector<SSRFSemanticEvidence> analyzeSSRFURLEvidence(std::string_view candidate, const SSRFBlocklist* blocklist,
                                                         const std::string& location);

struct SSRFIPClass {
  std::string signal;
  double confidence = 0;
  double weight = 0;
};
std::optional<SSRFIPClass> classifyIP(const std::optional<SSRFAddress>& address);

// An IPv4 address written in an alternative notation (or standard notation).
std::optional<SSRFAddress> parseAlternativeIP(std::string_view host);
// One dotted part: hexadecimal after "0x", octal after a leading "0", else
// decimal; values up to 65,535.
base::Result<uint32_t> parseOctetValue(std::string_view part);

}  // namespace quarn::engine
