// The process-wide web server: startWeb / stopWeb (see server.h).
#include <memory>
#include <mutex>
#include <utility>

#include "web/server.h"

namespace zv::web {

namespace {
// Process-wide: the process's one listening dashboard; a new start replaces it.
std::mutex gWebMu;
std::unique_ptr<WebServer> gWeb;
}  // namespace

WebStart startWeb(WebConfig cfg) {
  std::lock_guard lk(gWebMu);
  if (gWeb) gWeb->stop();
  gWeb = std::make_unique<WebServer>(std::move(cfg));
  WebStart s = gWeb->start();
  if (s.outcome != WebStartOutcome::Bound) gWeb.reset();
  return s;
}

void stopWeb() {
  std::unique_ptr<WebServer> web;
  {
    std::lock_guard lk(gWebMu);
    web = std::move(gWeb);
  }
  if (web) web->stop();
}

}  // namespace zv::web
