// A new file that nobody else can have prepared: created exclusively under a
// random name (never through a symbolic link, never an existing file), for
// content that is written, synced and then renamed into place.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/result.h"

namespace quarn::base {

struct FreshFile {
  std::string path;
  int fd = -1;  // open for writing, close-on-exec; the caller closes it
};

// Creates prefix + six random characters with exactly `mode` (the umask does
// not narrow it). Errors: "create <path>: <cause>".
Result<FreshFile> CreateFreshFile(const std::string& prefix, mode_t mode);

}  // namespace quarn::base
