// The root command: parses the flags, runs the agent, prints errors the way
// the command line promises and turns the outcome into the exit status.
#pragma once

#include "cmd/quarn-waf-agent/flags.h"
#include "internal/base/result.h"

namespace quarn::cmd {

// Start-up checks, the control-plane handshake, the restart facility, the
// signal tasks and the agent runtime, until a stop signal or an exit after a
// hand-over (nil) or a failure.
base::Error runAgent(agentFlags& f);

// The whole command line: the process's exit status.
int Main(int argc, char** argv);

}  // namespace quarn::cmd
