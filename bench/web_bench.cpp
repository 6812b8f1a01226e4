// The web server under load: serves the daemon's router on a port (first
// argument, default a free one), prints "port <n>" and runs until standard
// input closes. Besides the real routes it answers /api/agents/hold with an
// event stream that stays open (comment lines) until the client leaves, the
// way dashboard streams hold a worker. Driven by bench/web_bench.sh.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "web/routes.h"
#include "web/server.h"

using namespace zv::web;

int main(int argc, char** argv) {
  zv::Status st = setRouteHandler("routeAgents", [](Response& w, Request& r, const RouteArgs& a) {
    if (a.rest != "/hold" || r.conn == nullptr) {
      w.setStatus(404);
      return;
    }
    Connection* conn = r.conn;
    conn->clearDeadlines();
    w.setHeader("Content-Type", "text/event-stream");
    w.setHeader("Cache-Control", "no-cache");
    w.stream([conn](StreamSink& s) {
      if (!s.write(": open\n\n")) return;
      while (s.alive())
        if (conn->waitClosed(std::chrono::seconds(15)))
          break;
        else if (!s.write(": ping\n\n"))
          break;
    });
  });
  if (!st.isOk()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  WebConfig cfg;
  cfg.port = argc > 1 ? argv[1] : "0";
  cfg.asService = true;
  cfg.signinFile = "";
  WebServer server(cfg);
  WebStart s = server.start();
  if (s.outcome != WebStartOutcome::Bound) {
    std::fprintf(stderr, "cannot serve: %s\n", s.error.c_str());
    return 1;
  }
  std::printf("port %s\n", s.port.c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  std::fprintf(stderr, "peak workers: %zu\n", server.peakWorkerThreads());
  server.stop();
  return 0;
}
