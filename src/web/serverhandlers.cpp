// The library's handlers for one listener (see server_parts.h): the task
// queue over our worker pool, the guards run before any body byte is asked
// for (pre-routing and expect-100), the handler run with its body read on
// demand from our stream, and the short texts of the answers the library
// gives on its own.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "web/pool.h"
#include "web/router.h"
#include "web/server_conn.h"
#include "web/server_parts.h"

namespace zv::web::server_detail {

namespace {

// The library's task queue over our shared pool.
class PoolQueue final : public httplib::TaskQueue {
 public:
  explicit PoolQueue(WorkerPool* pool) : pool_(pool) {}
  void enqueue(std::function<void()> fn) override { pool_->enqueue(std::move(fn)); }
  void shutdown() override {}  // the pool is shared by both listeners; the server ends it
  void on_idle() override { pool_->reap(); }

 private:
  WorkerPool* pool_;
};

}  // namespace

void configureLibServer(LibServer& s, const WebConfig& cfg, WorkerPool* p) {
  // The router runs its guards before the body is read (pre-routing), then
  // dispatches from the catch-all handlers; another handler does it all.
  auto handler = cfg.handler;
  const bool guardsFirst = !handler;
  if (!handler) handler = dispatch;
  s.new_task_queue = [p] { return new PoolQueue(p); };
  s.set_keep_alive_max_count(1000000);
  s.set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(cfg.limits.idle).count()));
  s.set_idle_interval(0, 200000);  // the accept loop wakes up to reap idle workers

  auto guards = [guardsFirst](Request& r, httplib::Response& res) -> bool {
    if (!guardsFirst) return true;
    LibResponse w(res);
    if (applyGuards(w, r)) return true;
    w.finish();
    return false;
  };

  // A body announced with "Expect: 100-continue" is asked for only when the
  // guards pass; a refusal is answered at once.
  s.set_expect_100_continue_handler([guards](const httplib::Request& lr, httplib::Response& res) {
    Request r = buildRequest(lr, tlsConn);
    if (guards(r, res)) return 100;
    if (tlsConn != nullptr) tlsConn->markMustClose();
    askClose(lr);
    return res.status;
  });

  // Runs the handler on a request; the body comes from `reader` when given.
  auto run = [handler](const httplib::Request& lr, httplib::Response& res,
                       const httplib::ContentReader* reader) {
    Conn* conn = tlsConn;
    Request r =
        (conn != nullptr && conn->pending) ? std::move(*conn->pending) : buildRequest(lr, conn);
    if (conn != nullptr) conn->pending.reset();
    LibResponse w(res);
    std::optional<uint64_t> length;
    BodyKind kind = bodyKind(lr, &length);
    std::shared_ptr<ConnBody> body;
    if (reader != nullptr && kind == BodyKind::Announced && conn != nullptr) {
      body = std::make_shared<ConnBody>(conn, length);
      r.setBodySource(body, true);
    } else if (kind == BodyKind::Announced) {
      r.setBodySource(nullptr, true);  // a body on a method that carries none: left unread
    }
    try {
      handler(w, r);
    } catch (const std::exception& e) {
      logLine("web: handler failed on " + r.path + ": " + e.what());
      if (!w.committed()) writeErr(w, 500, "internal error");
    } catch (...) {
      logLine("web: handler failed on " + r.path);
      if (!w.committed()) writeErr(w, 500, "internal error");
    }
    if (body) body->detach();
    constexpr size_t kLarge = 1u << 20;
    if (conn != nullptr && ((body && body->bytesRead() > kLarge) || res.body.size() > kLarge))
      conn->markLarge();
    if (r.bodyLeftUnread()) {
      if (conn != nullptr) conn->markMustClose();
      askClose(lr);
    }
    w.finish();
  };

  s.set_pre_routing_handler([guards, run](const httplib::Request& lr, httplib::Response& res) {
    Request r = buildRequest(lr, tlsConn);
    // Answers go out as the handlers wrote them: the library neither
    // compresses them nor cuts them to a requested range (handlers still see
    // both headers).
    auto& mr = const_cast<httplib::Request&>(lr);
    {
      auto [b, e] = mr.headers.equal_range("Accept-Encoding");
      mr.headers.erase(b, e);
    }
    mr.ranges.clear();
    if (tlsConn != nullptr && tlsConn->headerFault() != nullptr) {
      LibResponse w(res);
      plainError(w, std::string("bad request: ") + tlsConn->headerFault(), 400);
      w.finish();
      tlsConn->markMustClose();
      askClose(lr);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (asksClose(lr)) {
      askClose(lr);
      if (tlsConn != nullptr) tlsConn->markCloseAfter();
    }
    BodyKind kind = bodyKind(lr);
    if (kind == BodyKind::Bad || kind == BodyKind::Unsupported) {
      LibResponse w(res);
      plainError(w, kind == BodyKind::Bad ? "bad Content-Length" : "unsupported transfer encoding",
                 kind == BodyKind::Bad ? 400 : 501);
      w.finish();
      if (tlsConn != nullptr) tlsConn->markMustClose();
      askClose(lr);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!guards(r, res)) {
      if (kind == BodyKind::Announced) {
        if (tlsConn != nullptr) tlsConn->markMustClose();
        askClose(lr);
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string& m = lr.method;
    bool known = m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" ||
                 m == "DELETE" || m == "OPTIONS";
    if (tlsConn != nullptr) tlsConn->pending = std::move(r);
    if (!known) {
      // Other methods (CONNECT, TRACE) go to the router here; any body is left unread.
      run(lr, res, nullptr);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const std::string any = "[\\s\\S]*";
  auto plain = [run](const httplib::Request& lr, httplib::Response& res) { run(lr, res, nullptr); };
  auto withBody = [run](const httplib::Request& lr, httplib::Response& res,
                        const httplib::ContentReader& reader) { run(lr, res, &reader); };
  s.Get(any, plain);
  s.Options(any, plain);
  s.Post(any, withBody);
  s.Put(any, withBody);
  s.Patch(any, withBody);
  s.Delete(any, withBody);
  // Answers the library gives on its own (a malformed request line or
  // header, a request line or header line too long) get a short text; the
  // connection then closes (see serve).
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        Conn* conn = tlsConn;
        if (conn == nullptr || conn->parsed() || !res.body.empty())
          return httplib::Server::HandlerResponse::Unhandled;
        const char* text = "bad request: malformed request line or header";
        if (res.status == 414) {
          text = "request line too long";
        } else if (res.status == 400 && conn->longHeaderLine()) {
          res.status = 431;
          text = "request header line too long";
        }
        res.set_header("Connection", "close");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  s.set_exception_handler(
      [](const httplib::Request& lr, httplib::Response& res, std::exception_ptr) {
        logLine("web: request failed on " + lr.path);
        res.status = 500;
        res.set_content("{\"error\":\"internal error\"}\n", "application/json; charset=utf-8");
      });
}

}  // namespace zv::web::server_detail
