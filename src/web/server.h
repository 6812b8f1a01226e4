// The loopback listener: the daemon's one HTTP server, bound on 127.0.0.1 and
// (when the machine has it) [::1] on the configured port, both serving the
// same handler (the top-level router, serveHTTP). Nothing is ever bound on a
// non-loopback address.
//
// Per request: 10 s to send the request line and headers, 120 s to send the
// whole request, 300 s to take the answer (from the end of the headers), and
// 120 s of idle time between requests on one connection; a handler that holds
// its request long (an event stream) lifts the read and write limits through
// Request::conn->clearDeadlines(). Bodies are read only when a handler asks,
// through the handler's own limit; the server itself never refuses a body for
// its size. Each request runs on a worker of a pool that grows on demand (up
// to maxThreads) so long-held requests never starve the others; between
// requests, and until its header block is whole, a connection holds no worker
// (it waits in one epoll set, up to maxParked of them, the oldest closed
// first; the bytes of an unfinished block are kept with it).
//
// Callers: the account owning the peer socket is looked up on every new
// connection; only the daemon's own account, root and extraPeerUids are
// served (others get 403 and the connection closes). One account holds at
// most maxConnsPerPeer connections in workers at once (503 beyond).
//
// Framing: a malformed request line or header (a line without a colon, a NUL
// byte, obsolete line folding, two Host headers, two lengths) is answered 400
// and the connection closes; a header block over 1 MiB or a header line over
// 8 KiB is answered 431; "Connection: close" is honoured.
//
// startWeb/stopWeb drive the process's one server; WebServer is the same
// thing as an object (tests run several in turn).
//
// Thread-safety: start and stop are called from one thread (the daemon's
// start task, or a test). dashboardBound and probeZorvaneDashboard are safe
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/clock.h"
#include "web/request.h"

namespace zv::web {

struct WebLimits {
  std::chrono::milliseconds readHeader = std::chrono::seconds(10);
  std::chrono::milliseconds read = std::chrono::seconds(120);
  std::chrono::milliseconds write = std::chrono::seconds(300);
  std::chrono::milliseconds idle = std::chrono::seconds(120);
  // How long a connection between requests waits in its worker for its next
  // byte before it is parked (real time: a poll on the socket).
  std::chrono::milliseconds parkAfter = std::chrono::milliseconds(20);
  // The clock the limits are measured on (null: the system clock).
  ClockPtr clock;
};

// The start steps that belong to other areas; each one runs when set.
struct WebStartHooks {
  std::function<void()> startDiagCapture;
  std::function<void(const std::string& port)> outboxStartFlusher;
  // Files the root project's open store with the request handler (setLocal).
  std::function<void()> registerRootStore;
  // The previous daemon's process id while a self-update hand-off runs, else 0.
  std::function<int()> handoffPID;
  // Rewrites the instance information with the port (only while the
  // single-instance lock is held; the daemon decides).
  std::function<void(const std::string& port)> writeInstanceInfo;
  std::function<void()> systemStartRecord;
  std::function<void()> agendaStart;
  std::function<void()> startUsageCollector;
};

struct WebConfig {
  // The configured port ("8766" by default in the daemon's configuration).
  // "0" binds a free port (tests); dashboardPort is then the port bound.
  std::string port = "8766";
  bool ipv6 = true;
  WebLimits limits;
  size_t maxThreads = 1024;
  // Served accounts beyond the daemon's own and root (the service's owner).
  std::vector<uid_t> extraPeerUids;
  // Off only in tests that reach the server through a non-TCP path.
  bool checkPeerAccount = true;
  // Connections one account holds in workers at once; 0: three quarters of maxThreads.
  size_t maxConnsPerPeer = 0;
  // Idle connections kept between requests.
  size_t maxParked = 4096;
  std::chrono::milliseconds workerIdle = std::chrono::seconds(30);
  // Running as a service: no sign-in line on the console.
  bool asService = false;
  // Where the local sign-in link is kept: unset gives the state folder's
  // "zorvane.signin" when the state folder is secured; "" keeps no file.
  std::optional<std::string> signinFile;
  std::chrono::milliseconds signinLife = std::chrono::minutes(10);
  // The clock the sign-in link's life is measured on (null: the system clock).
  ClockPtr signinClock;
  WebStartHooks hooks;
  // The request entry; serveHTTP when empty. Guards run before the body is
  // read only for serveHTTP.
  std::function<void(Response&, Request&)> handler;
};

enum class WebStartOutcome {
  Bound,           // serving
  AlreadyRunning,  // the port answers as a daemon of ours: the caller exits (status 1)
  BindFailed,      // the port is taken by something else: the daemon runs without HTTP
};

struct WebStart {
  WebStartOutcome outcome = WebStartOutcome::BindFailed;
  std::string port;   // the port served (the one bound when "0" was asked)
  int otherPid = 0;   // AlreadyRunning: the process id the other daemon gave
  std::string error;  // BindFailed: why
  bool ipv6 = false;  // [::1] is served too
};

class WebServer {
 public:
  explicit WebServer(WebConfig cfg);
  ~WebServer();  // stops
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Runs the start sequence; serving goes on in background threads.
  WebStart start();
  // Stops accepting, ends every connection (requests waiting on
  // Connection::waitClosed return at once) and joins every worker.
  void stop();

  // Workers of the connection pool (tests, diagnostics).
  size_t workerThreads() const;
  size_t peakWorkerThreads() const;
  // Connections parked between requests, in an unfinished header block or
  // draining before they close, holding no worker.
  size_t parkedConnections() const;
  // Bytes of the unfinished header blocks kept with parked connections.
  size_t parkedHeaderBytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's server.
WebStart startWeb(WebConfig cfg);
void stopWeb();
// Set once the IPv4 listener is bound.
bool dashboardBound();

// Asks the status endpoint on 127.0.0.1:<port> whether a daemon of ours
// answers there (2 s at most).
struct ProbeResult {
  int pid = 0;
  bool ours = false;
};
ProbeResult probeZorvaneDashboard(std::string_view port);

}  // namespace zv::web
