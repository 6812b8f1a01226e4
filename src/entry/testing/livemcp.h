// A live server with the MCP routes for tests: the web front on a free
// loopback port (serveHTTP with every guard) whose MCP slots are filled by
// the daemon's own wiring of them (installMcpRoutes). The routes and the
// sessions are those of the installed services object (projects/services.h):
// make it after the test's own (McpEnv installs one), so they go with it.
//
// Thread-safety: test-only; construct and destroy on the test's main thread.
#pragma once

#include <memory>

namespace zv::web {
class WebServer;
}

namespace zv::mcp::testing {

class LiveMcp {
 public:
  LiveMcp();
  ~LiveMcp();
  int port() const { return port_; }
  bool ipv6() const { return ipv6_; }

 private:
  std::unique_ptr<web::WebServer> server_;
  int port_ = 0;
  bool ipv6_ = false;
};

}  // namespace zv::mcp::testing
