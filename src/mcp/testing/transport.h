// The SSE idle timeout as a test shortens it (the daemon keeps 120 s).
//
// Thread-safety: set from the test's thread before the streams it watches.
#pragma once

#include "mcp/transport.h"

#include <chrono>

namespace zv::mcp {

// An SSE stream with no request on its session for this long is closed.
void setSSEIdleTimeout(std::chrono::milliseconds idle);

// Empty members keep the defaults.
void setMcpHandlerDeps(McpHandlerDeps deps);

}  // namespace zv::mcp
