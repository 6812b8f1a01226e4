/*
 * Fills the MCP slots before the web server starts on port "0", so that the system picks a free
 * port, which is read back from the start result for the tests to connect to.
 */
#include "entry/testing/livemcp.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "entry/mcproutes.h"
#include "web/guards.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/services.h"

namespace zv::mcp::testing {

LiveMcp::LiveMcp() {
  EXPECT_TRUE(entry::installMcpRoutes().isOk());
  web::WebConfig cfg;
  cfg.port = "0";
  cfg.asService = true;
  cfg.signinFile = "";
  server_ = std::make_unique<web::WebServer>(cfg);
  web::WebStart s = server_->start();
  EXPECT_EQ(s.outcome, web::WebStartOutcome::Bound) << s.error;
  port_ = std::atoi(s.port.c_str());
  ipv6_ = s.ipv6;
}

LiveMcp::~LiveMcp() {
  if (server_) server_->stop();
  server_.reset();
}

}  // namespace zv::mcp::testing
