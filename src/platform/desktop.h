// The person's desktop: whether a graphical session is there, and handing an
// address to the desktop's own opener ("xdg-open" on Linux; the shell's
// address handler on Windows).
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace zv::platform {

// True when DISPLAY or WAYLAND_DISPLAY is set (not empty).
bool hasDesktopSession();
// Starts the opener with the address as its one argument (never a shell), in
// a session of its own, not awaited. The caller checks the address.
Status openWithDesktop(const std::string& address);

}  // namespace zv::platform
