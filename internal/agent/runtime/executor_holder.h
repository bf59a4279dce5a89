// The current global executor: built by Run, replaced by the bundle intake
// with changed copies, loaded once per request by the inline proxy, the agent
// HTTP API and the framed socket. A request keeps the snapshot it loaded.
#pragma once

#include "internal/agent/runtime/executor.h"
#include "internal/agent/runtime/snapshot_holder.h"

namespace quarn::agent::runtime {

using ExecutorHolder = SnapshotHolder<localExecutor>;

}  // namespace quarn::agent::runtime
