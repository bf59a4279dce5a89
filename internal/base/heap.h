// Process-wide allocator settings for a server that analyses large request
// bodies.
#pragma once

namespace quarn::base {

// Keeps the working buffers of large requests (up to 32 MiB each) on the
// heap and up to 64 MiB of freed heap mapped, instead of mapping and
// unmapping them for every request: a request with a 1 MB body otherwise
// pays for a few thousand fresh pages each time, most of its cost on a
// virtual machine. These are the limits the C library's own adjustment can
// reach after the first large request; this fixes them from the start and
// stops it from lowering them again. Call once, before threads start. An
// allocator that does not take the settings (a sanitizer's) keeps its own.
void RetainLargeBuffers();

}  // namespace quarn::base
