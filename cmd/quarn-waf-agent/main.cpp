// quarn-waf-agent: the per-host WAF agent's executable.
#include <signal.h>

#include <cstdio>

#include "cmd/quarn-waf-agent/root.h"
#include "internal/base/heap.h"
#include "internal/engine/tables/tables.h"

// Builds the engine tables and ignores SIGPIPE, so writing to a closed connection fails with
// EPIPE, before Main handles the command line.
int main(int argc, char** argv) {
  quarn::base::RetainLargeBuffers();
  // Runs before flags are parsed, so a failure ends even --help with status 1.
  if (quarn::base::Error e = quarn::engine::BuildEngineTables(); !e.ok()) {
    std::fprintf(stderr, "quarn-waf-agent: %s\n", e.message().c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return quarn::cmd::Main(argc, argv);
}
