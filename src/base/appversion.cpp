// The program's own version and build constants of base/version.h, apart from
// the version queries so that a program needing only these links nothing else.
#include "base/version.h"

#ifndef ZV_APP_VERSION
#define ZV_APP_VERSION "4.17.0"
#endif
#ifndef ZV_BUILD_COMMIT
#define ZV_BUILD_COMMIT ""
#endif

namespace zv {

const std::string& appVersion() {
  static const std::string v = ZV_APP_VERSION;
  return v;
}

const std::string& buildCommit() {
  static const std::string v = ZV_BUILD_COMMIT;
  return v;
}

std::string buildOSName() {
#if defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string buildArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace zv
