#include "internal/base/version.h"

#ifndef QUARN_BUILD_VERSION
#define QUARN_BUILD_VERSION "dev"
#endif

namespace quarn::base {

std::string_view BuildVersion() {
  static constexpr std::string_view kVersion = QUARN_BUILD_VERSION;
  return kVersion.empty() ? std::string_view("dev") : kVersion;
}

}  // namespace quarn::base
