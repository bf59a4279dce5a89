// The path of the executable this process runs.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace quarn::updater {

// readlink of /proc/self/exe, without the " (deleted)" the kernel appends
// once the file was replaced on disk (an installed update).
base::Result<std::string> RunningExecutable();

}  // namespace quarn::updater
