// The listener and the server's life (start, stop, the status probe). The
// HTTP library (cpp-httplib) is used only in the server's own files: here,
// the connection table and parking (serverhub.cpp), the connection loop
// (serverloop.cpp), the library's handlers (serverhandlers.cpp), and the
// connection layer (server_conn.h: our stream with its deadlines, our
// answer, the body reader and the request's framing). It parses requests
// and writes answers; everything around it is ours:
// - the connection loop (process_and_close_socket is overridden) over our own
//   stream, which enforces the per-request deadlines and ends every blocked
//   read or write at once when the server stops;
// - the task queue (a growing worker pool);
// - the listening sockets (no SO_REUSEPORT, close-on-exec, a real backlog);
// - body reading: the body is read from our stream only when a handler reads
//   it, through the handler's limit (a declared length or a chunk size past
//   the limit is refused before the body is read), never through the
//   library's content reader or body decoding (multipart, decompression);
// - the connection table: the account of each peer (only ours, root and the
//   allowed ones are served), a cap on connections one account holds in
//   workers, and the parking of connections between requests, in an
//   unfinished header block (its bytes kept with it) and while a refused one
//   drains;
// - answers: never compressed by the library.
#include "web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/brand.h"
#include "base/config.h"
#include "base/json.h"
#include "base/log.h"
#include "base/statedir.h"
#include "platform/errtext.h"
#include "web/guards.h"
#include "web/pool.h"
#include "web/router.h"
#include "web/server_parts.h"
#include "web/signin.h"

namespace zv::web {

using namespace server_detail;

namespace {

// Process-wide: whether the process's dashboard listens (one port per process).
std::atomic<bool> gDashboardBound{false};

using platform::errnoText;

// A listening TCP socket on a numeric loopback address.
Result<int> listenOn(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  std::string addrText = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto fail = [&](const char* op, int e) -> Status {
    return errorStatus("listen tcp " + addrText + ": " + op + ": " + errnoText(e));
  };
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", e);
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

// ---------------------------------------------------------------------------

struct WebServer::Impl {
  WebConfig cfg;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<ConnHub> hub;
  std::unique_ptr<LibServer> v4, v6;
  int fd4 = -1, fd6 = -1;
  std::thread t4, t6;
  int stopFd = -1;
  bool started = false;
  bool signin = false;

  explicit Impl(WebConfig c) : cfg(std::move(c)) {}
};

WebServer::WebServer(WebConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

WebServer::~WebServer() {
  stop();
}

WebStart WebServer::start() {
  Impl& m = *impl_;
  WebStart out;
  if (m.started) {
    out.outcome = WebStartOutcome::BindFailed;
    out.error = "web: already started";
    return out;
  }
  const WebStartHooks& hooks = m.cfg.hooks;
  const std::optional<int> portNum = portNumber(m.cfg.port);
  int port = portNum.value_or(0);
  if (!portNum) {
    out.error = "listen tcp 127.0.0.1:" + m.cfg.port + ": invalid port";
    logLine("web error: " + out.error);
    consolePrint(std::string(brand::kLogPrefix) +
                 " cannot bind the dashboard on http://localhost:" + m.cfg.port + " (" + out.error +
                 ") — running without a dashboard\n");
    return out;
  }
  setDashboardPort(port == 0 ? std::string() : m.cfg.port);
  if (hooks.startDiagCapture) hooks.startDiagCapture();
  if (hooks.outboxStartFlusher) hooks.outboxStartFlusher(m.cfg.port);
  if (hooks.registerRootStore) hooks.registerRootStore();

  // IPv4, again every 250 ms (41 attempts) while a self-update hand-off runs.
  Result<int> fd4 = listenOn("127.0.0.1", port);
  for (int retry = 0; !fd4 && retry < 40; ++retry) {
    if (!hooks.handoffPID || hooks.handoffPID() <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    fd4 = listenOn("127.0.0.1", port);
  }
  if (!fd4) {
    ProbeResult probe = probeZorvaneDashboard(m.cfg.port);
    if (probe.ours) {
      out.outcome = WebStartOutcome::AlreadyRunning;
      out.otherPid = probe.pid;
      out.port = m.cfg.port;
      return out;
    }
    out.outcome = WebStartOutcome::BindFailed;
    out.error = fd4.message();
    logLine("web error: " + out.error);
    consolePrint(std::string(brand::kLogPrefix) +
                 " cannot bind the dashboard on http://localhost:" + m.cfg.port + " (" + out.error +
                 ") — running without a dashboard\n");
    return out;
  }
  m.fd4 = *fd4;
  if (port == 0) port = boundPort(m.fd4);
  const std::string portText = std::to_string(port);
  setDashboardPort(portText);
  out.port = portText;

  if (m.cfg.ipv6) {
    Result<int> fd6 = listenOn("::1", port);
    if (fd6) {
      m.fd6 = *fd6;
      out.ipv6 = true;
    } else {
      logLine("IPv6 loopback [::1]:" + portText + " unavailable (" + fd6.message() +
              ") — serving on 127.0.0.1 only; prefer http://127.0.0.1:" + portText +
              " in your MCP client");
    }
  }
  if (hooks.writeInstanceInfo) hooks.writeInstanceInfo(portText);
  gDashboardBound = true;
  logLine("dashboard → http://localhost:" + portText);
  if (hooks.systemStartRecord) hooks.systemStartRecord();
  if (hooks.agendaStart) hooks.agendaStart();
  if (hooks.startUsageCollector) hooks.startUsageCollector();

  // The local sign-in link.
  SignInOptions so;
  so.port = portText;
  so.printConsole = !m.cfg.asService;
  so.life = m.cfg.signinLife;
  so.clock = m.cfg.signinClock;
  if (m.cfg.signinFile) {
    so.filePath = *m.cfg.signinFile;
  } else if (stateDirSecured()) {
    so.filePath = stateFile(std::string(brand::kSlug) + ".signin");
  }
  startLocalSignIn(so);
  m.signin = true;

  m.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  WorkerPool::Options po;
  po.maxThreads = m.cfg.maxThreads;
  po.minThreads = std::min<size_t>(4, m.cfg.maxThreads);
  po.idleTimeout = m.cfg.workerIdle;
  m.pool = std::make_unique<WorkerPool>(po);
  ConnHub::Options ho;
  ho.stopFd = m.stopFd;
  ho.pool = m.pool.get();
  ho.checkPeer = m.cfg.checkPeerAccount;
  ho.allowed = {::geteuid(), 0};
  for (uid_t u : m.cfg.extraPeerUids)
    ho.allowed.push_back(u);
  ho.maxActivePerPeer = m.cfg.maxConnsPerPeer != 0
                            ? m.cfg.maxConnsPerPeer
                            : std::max<size_t>(1, m.cfg.maxThreads - m.cfg.maxThreads / 4);
  ho.maxParked = m.cfg.maxParked;
  ho.readHeader = m.cfg.limits.readHeader;
  ho.clock = m.cfg.limits.clock;
  m.hub = std::make_unique<ConnHub>(ho);
  m.v4 = std::make_unique<LibServer>(m.stopFd, m.cfg.limits, m.hub.get());
  configureLibServer(*m.v4, m.cfg, m.pool.get());
  m.v4->adopt(m.fd4);
  if (m.fd6 >= 0) {
    m.v6 = std::make_unique<LibServer>(m.stopFd, m.cfg.limits, m.hub.get());
    configureLibServer(*m.v6, m.cfg, m.pool.get());
    m.v6->adopt(m.fd6);
  }
  m.started = true;
  if (m.v6) {
    LibServer* s6 = m.v6.get();
    m.t6 = std::thread([s6, portText] {
      if (!s6->listen_after_bind())
        logLine("web error (IPv6 loopback): accept on [::1]:" + portText + " failed");
    });
  }
  LibServer* s4 = m.v4.get();
  m.t4 = std::thread([s4, portText] {
    if (!s4->listen_after_bind()) logLine("web error: accept on 127.0.0.1:" + portText + " failed");
  });
  out.outcome = WebStartOutcome::Bound;
  return out;
}

void WebServer::stop() {
  Impl& m = *impl_;
  if (!m.started) return;
  m.started = false;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(m.stopFd, &one, sizeof one);
  int fd4 = m.v4 ? m.v4->stopAccepting() : -1;
  int fd6 = m.v6 ? m.v6->stopAccepting() : -1;
  if (m.t4.joinable()) m.t4.join();
  if (m.t6.joinable()) m.t6.join();
  if (fd4 >= 0) ::close(fd4);
  if (fd6 >= 0) ::close(fd6);
  m.hub->stop();  // closes the parked connections; no more are handed to the pool
  m.pool->shutdown();
  m.v4.reset();
  m.v6.reset();
  m.pool.reset();
  m.hub.reset();
  ::close(m.stopFd);
  m.stopFd = -1;
  m.fd4 = m.fd6 = -1;
  if (m.signin) {
    stopLocalSignIn();
    m.signin = false;
  }
  gDashboardBound = false;
}

size_t WebServer::workerThreads() const {
  return impl_->pool ? impl_->pool->threads() : 0;
}
size_t WebServer::peakWorkerThreads() const {
  return impl_->pool ? impl_->pool->peakThreads() : 0;
}
size_t WebServer::parkedConnections() const {
  return impl_->hub ? impl_->hub->parked() : 0;
}
size_t WebServer::parkedHeaderBytes() const {
  return impl_->hub ? impl_->hub->headBytes() : 0;
}

bool dashboardBound() {
  return gDashboardBound.load();
}

ProbeResult probeZorvaneDashboard(std::string_view port) {
  ProbeResult out;
  const int p = portNumber(port).value_or(0);
  if (p == 0) return out;
  httplib::Client cli("127.0.0.1", p);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(2, 0);
  cli.set_write_timeout(2, 0);
  std::string body;
  constexpr size_t kCap = 65536;
  auto res = cli.Get(std::string(kHealthPath), [&](const char* data, size_t len) {
    size_t room = kCap - body.size();
    body.append(data, std::min(room, len));
    return body.size() < kCap;
  });
  if (!res && body.empty()) return out;
  auto v = parseJSON(body);
  if (!v || !v->is_object()) return out;
  const Json* pid = findKey(*v, "pid");
  if (pid != nullptr && pid->is_number_integer()) out.pid = pid->get<int>();
  const Json* marker = findKey(*v, kHealthMarker);
  out.ours = marker != nullptr && marker->is_string() && !marker->get<std::string>().empty();
  return out;
}

}  // namespace zv::web
