// Test-only: a network namespace of the process's own that holds only
// loopback, for tests that start the agent's executable and the peers it
// talks to. Nothing they send can leave the host, not even a name lookup.
#pragma once

#include "internal/base/result.h"

namespace quarn::testsupport::netns {

// Moves the calling process into a new, unnamed network namespace and brings
// its loopback interface up. Call it while the process has one thread: the
// threads and children made afterwards are inside too, and the namespace
// ends with the last of them. Without the right to make one (not root) it
// fails and nothing changes.
base::Error EnterLoopbackOnly();

}  // namespace quarn::testsupport::netns
