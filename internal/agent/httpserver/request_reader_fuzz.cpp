// The server's request reader on arbitrary bytes: never crashes, and gives
// either a whole request within the limits or one of the server's own
// answers (400, 413 with the request's head, 431), or asks for more bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/agent/httpserver/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::agent::httpserver;
  static const Settings settings = [] {
    Settings s;
    s.bodyLimit = 4096;
    s.headerLimit = 2048;
    return s;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ReadOutcome out = ReadRequest(in, settings);
  switch (out.status) {
    case 0:
      if (out.consumed == 0 || out.consumed > size || out.request.body.size() > settings.bodyLimit ||
          out.request.method.empty() || out.request.target.empty())
        std::abort();
      break;
    case 413:
      // The head stays readable for the server's over-limit hook.
      if (out.request.method.empty() || out.request.target.empty() || !out.request.body.empty()) std::abort();
      break;
    case -1:
    case 400:
    case 431:
      break;
    default:
      std::abort();
  }
  return 0;
}
