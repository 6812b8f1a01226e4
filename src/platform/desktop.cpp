/*
 * Judges the desktop by environment variables read at each call, and opens addresses through
 * spawnDetached. An ok status says that the opener was started, not that it succeeded.
 */
#include "platform/desktop.h"

#include <cstdlib>

#include "platform/process.h"

namespace zv::platform {

namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

bool hasDesktopSession() {
  return envSet("DISPLAY") || envSet("WAYLAND_DISPLAY");
}

Status openWithDesktop(const std::string& address) {
  ProcessSpec spec;
  spec.argv = {"xdg-open", address};
  Result<int> pid = spawnDetached(spec);
  return pid.isOk() ? Status::ok() : pid.status();
}

}  // namespace zv::platform
