// The fetch-data subcommand: runs the security-data fetcher once with the
// settings of its flags, prints progress and a summary, and on success the
// agent flags that point at the downloaded files. Needs no control plane.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/setup/fetcher.h"

namespace quarn::cmd {

struct fetchDataFlags {
  std::string dir = "/etc/quarn/security-data";
  std::string maxmindKey;
  std::string crsVersion = "v4.9.0";
  bool force = false;
  std::string only;
  std::string profile = "agent";
};

// What a run talks to; the defaults are the process's own.
struct fetchDataIO {
  std::ostream* out = nullptr;  // default: standard output
  std::ostream* err = nullptr;  // default: standard error
  std::shared_ptr<base::Clock> clock;  // elapsed time (and the fetcher's clock); default: system
  setup::Sources sources;
  std::function<std::string(const char*)> getenv;  // default: the process environment
};

// Registers fetch-data and its flags under the root command; the returned
// subcommand was selected when it parsed.
CLI::App* registerFetchData(CLI::App& root, fetchDataFlags& flags);

// The subcommand's action: nothing on success, "%d component(s) failed".
base::Error runAgentFetchData(const fetchDataFlags& flags, const fetchDataIO& io = {});

// The agent flags for the files fetched into dir.
void printAgentStartHint(std::ostream& out, const std::string& dir);

}  // namespace quarn::cmd
