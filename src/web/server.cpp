// The HTTP library (cpp-httplib) is used only here and in the connection
// layer (server_conn.h: our stream with its deadlines, our answer, the body
// reader and the request's framing). It parses requests and writes answers;
// everything around it is ours:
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
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/brand.h"
#include "base/config.h"
#include "base/json.h"
#include "base/log.h"
#include "base/statedir.h"
#include "platform/errtext.h"
#include "platform/peer.h"
#include "web/guards.h"
#include "web/pool.h"
#include "web/router.h"
#include "web/server_conn.h"
#include "web/signin.h"

namespace zv::web {

using namespace server_detail;

namespace {

std::atomic<bool> gDashboardBound{false};

using platform::errnoText;

// ---------------------------------------------------------------------------
// Connections that wait on their peer, parked in one epoll set and holding no
// worker: between requests and while a header block is unfinished (the bytes
// that came are kept here, the next ones read here as they arrive, until the
// block is whole or its header time is up; then a worker takes it), and
// while a refused connection drains before it closes. The oldest is closed
// when the set is full.

class LibServer;

struct PeerKey {
  long uid = -1;  // -1: not known
};

// How a worker goes on with a connection.
struct Resume {
  PendingHead head;
  bool fresh = false;    // a new connection
  bool expired = false;  // its header time is up: the parser answers what came
};

class ConnHub {
 public:
  struct Options {
    int stopFd = -1;
    WorkerPool* pool = nullptr;
    bool checkPeer = true;
    std::vector<uid_t> allowed;
    size_t maxActivePerPeer = 768;
    size_t maxParked = 4096;
    // Bytes of unfinished header blocks kept at once; past it a block is
    // read on in a worker.
    size_t headBudget = 64u << 20;
    std::chrono::milliseconds readHeader = std::chrono::seconds(10);
    ClockPtr clock;  // of the park deadlines (null: the system clock)
  };
  explicit ConnHub(Options o) : o_(std::move(o)) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = o_.stopFd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, o_.stopFd, &ev);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ev.data.fd = wakeFd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wakeFd_, &ev);
    thread_ = std::thread([this] { loop(); });
  }
  ~ConnHub() { stop(); }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    for (auto& [fd, e] : parked_)
      closeFd(fd);
    parked_.clear();
    byTime_.clear();
    headBytes_ = 0;
    if (ep_ >= 0) ::close(ep_);
    ep_ = -1;
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
  }

  // The peer of a new connection; nullopt (answered and closed by the
  // caller) when its account may not use the daemon.
  bool allowed(const PeerKey& k) const {
    if (!o_.checkPeer) return true;
    if (k.uid < 0) return false;
    for (uid_t u : o_.allowed)
      if (static_cast<long>(u) == k.uid) return true;
    return false;
  }

  // A worker takes the connection; false when the peer holds too many.
  bool enter(const PeerKey& k) {
    std::lock_guard lk(mu_);
    size_t& n = active_[k.uid];
    if (n >= o_.maxActivePerPeer) return false;
    ++n;
    return true;
  }
  void leave(const PeerKey& k) {
    std::lock_guard lk(mu_);
    auto it = active_.find(k.uid);
    if (it != active_.end() && it->second > 0 && --it->second == 0) active_.erase(it);
  }

  enum class Parked { Yes, Stopping, Full };

  // Parks the connection until its peer sends more (or the deadline), with
  // the unfinished header block `head` (taken only when parked). Stopping:
  // the caller closes; Full: no room for the block, the caller reads on.
  Parked park(int fd, LibServer* srv, PeerKey k, Clock::time_point deadline, PendingHead& head) {
    std::lock_guard lk(mu_);
    if (stopped_) return Parked::Stopping;
    if (head.bytes.size() > o_.headBudget - std::min(o_.headBudget, headBytes_))
      return Parked::Full;
    Entry e;
    e.srv = srv;
    e.key = k;
    e.deadline = deadline;
    e.head = std::move(head);
    return parkLocked(fd, std::move(e)) ? Parked::Yes : Parked::Stopping;
  }

  // Closes the connection once its peer has read the answer: sending is
  // over; what the peer still sends is drained for a short while (false:
  // stopping; the caller closes).
  bool linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    Entry e;
    e.linger = true;
    e.deadline = clockOr(o_.clock.get()).now() + kLingerTime;
    return parkLocked(fd, std::move(e));
  }

  size_t parked() const {
    std::lock_guard lk(mu_);
    return parked_.size();
  }
  size_t headBytes() const {
    std::lock_guard lk(mu_);
    return headBytes_;
  }

 private:
  struct Entry {
    LibServer* srv = nullptr;
    PeerKey key;
    Clock::time_point deadline;
    PendingHead head;
    bool linger = false;
    size_t drained = 0;  // linger: bytes drained so far
  };

  void closeFd(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  void eraseTime(Clock::time_point t, int fd) {
    auto [b, e] = byTime_.equal_range(t);
    for (auto it = b; it != e; ++it)
      if (it->second == fd) {
        byTime_.erase(it);
        return;
      }
  }
  bool parkLocked(int fd, Entry e) {
    while (parked_.size() >= o_.maxParked && !byTime_.empty())
      dropLocked(byTime_.begin()->second);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    // The loop waits for a later time: it looks again.
    if (e.deadline < waitDue_) {
      waitDue_ = Clock::time_point::min();
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    byTime_.emplace(e.deadline, fd);
    headBytes_ += e.head.bytes.size();
    parked_[fd] = std::move(e);
    return true;
  }
  // Takes the entry out of the set (the fd stays open).
  Entry unparkLocked(std::map<int, Entry>::iterator it) {
    const int fd = it->first;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    eraseTime(it->second.deadline, fd);
    Entry e = std::move(it->second);
    headBytes_ -= e.head.bytes.size();
    parked_.erase(it);
    return e;
  }
  void dropLocked(int fd) {
    auto it = parked_.find(fd);
    if (it == parked_.end()) return;
    unparkLocked(it);
    closeFd(fd);
  }

  // What the peer of a parked connection sent, read on: back into the set,
  // on to a worker, or closed.
  enum class Next { Park, Serve, Close };
  Next readReady(int fd, Entry& e);

  void loop();

  Options o_;
  int ep_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<int, Entry> parked_;
  std::multimap<Clock::time_point, int> byTime_;
  std::map<long, size_t> active_;
  size_t headBytes_ = 0;  // bytes of the parked header blocks
  // The time the loop waits for (min while it is not waiting).
  Clock::time_point waitDue_ = Clock::time_point::min();
};

// ---------------------------------------------------------------------------
// The library's server with our connection loop and listening socket.

class LibServer final : public httplib::Server {
 public:
  LibServer(int stopFd, const WebLimits& lim, ConnHub* hub)
      : stopFd_(stopFd), lim_(lim), hub_(hub) {}

  void adopt(int fd) { svr_sock_ = fd; }
  // Stops the accept loop; the socket is closed by release() once the loop ended.
  int stopAccepting() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return fd;
  }

  // Serves a connection from its next request on.
  bool serve(socket_t sock, PeerKey key, Resume from) {
    if (!hub_->enter(key)) {
      Conn conn(sock, stopFd_, lim_);
      conn.rawAnswer(503, "Service Unavailable",
                     "too many connections from this account; close some and retry");
      if (!hub_->linger(sock)) closeSock(sock);
      return false;
    }
    bool ret = true;
    bool handed = false;  // the hub holds the connection now
    {
      Conn conn(sock, stopFd_, lim_);
      conn.resume(std::move(from.head));
      tlsConn = &conn;
      bool first = from.fresh;
      bool expired = from.expired;
      while (!conn.stopRequested()) {
        // Until its header block is whole the connection holds no worker:
        // what is ready is read, then (after a short wait when nothing came)
        // it is parked until more arrives.
        if (!expired) {
          HeadRead got = HeadRead::Wait;
          if (!conn.headEmpty() || soon(sock) == Soon::Readable) {
            got = conn.gather();
            if (got == HeadRead::Failed) break;
            if (got == HeadRead::End && conn.headEmpty()) break;
          }
          if (got == HeadRead::Wait) {
            if (conn.stopRequested()) break;
            const auto deadline = conn.headEmpty() ? clockOr(lim_.clock.get()).now() +
                                                         (first ? lim_.readHeader : lim_.idle)
                                                   : conn.head().started + lim_.readHeader;
            ConnHub::Parked p = hub_->park(sock, this, key, deadline, conn.head());
            if (p == ConnHub::Parked::Yes) handed = true;
            // No room to keep the block: it is read on here.
            if (p != ConnHub::Parked::Full) break;
          }
        }
        expired = false;
        first = false;
        conn.beginRequest();
        bool connectionClosed = false;
        ret = process_request(conn, false, connectionClosed,
                              [&](httplib::Request&) { conn.headersDone(); });
        conn.pending.reset();
        // glibc keeps freed memory of large requests in its arenas; give it back.
        if (conn.takeLarge()) ::malloc_trim(0);
        if (conn.aborted()) break;
        if (conn.headersTooLarge()) {
          conn.rawAnswer(431, "Request Header Fields Too Large", "request headers too large");
          handed = hub_->linger(sock);
          break;
        }
        // A request the library refused before it reached us (a malformed
        // request line or header, or its header time ran out): what follows
        // cannot be trusted to be a request, so the connection ends.
        if (!conn.parsed()) {
          handed = hub_->linger(sock);
          break;
        }
        if (conn.mustClose()) {
          conn.lingerClose();
          break;
        }
        if (!ret || connectionClosed || conn.closeAfter() || conn.timedOut() || conn.failed())
          break;
        conn.nextHead();
      }
      tlsConn = nullptr;
    }
    hub_->leave(key);
    if (!handed) closeSock(sock);
    return ret;
  }

 private:
  static void closeSock(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

  // Whether a byte (or the end) arrives within a short wait.
  enum class Soon { Readable, Quiet, Stopping };
  Soon soon(int sock) const {
    pollfd p[2] = {{sock, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(lim_.parkAfter.count()));
    if (n <= 0) return Soon::Quiet;
    if (p[1].revents & POLLIN) return Soon::Stopping;
    return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? Soon::Readable : Soon::Quiet;
  }

  bool process_and_close_socket(socket_t sock) override {
    int flags = ::fcntl(sock, F_GETFD);
    if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
    int fl = ::fcntl(sock, F_GETFL);
    if (fl >= 0) ::fcntl(sock, F_SETFL, fl | O_NONBLOCK);
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    PeerKey key;
    if (auto uid = platform::tcpPeerUid(sock)) key.uid = static_cast<long>(*uid);
    if (!hub_->allowed(key)) {
      Conn conn(sock, stopFd_, lim_);
      std::string who =
          key.uid < 0 ? "an account that cannot be told" : "account uid " + std::to_string(key.uid);
      conn.rawAnswer(403, "Forbidden",
                     "forbidden: this daemon serves only its own account; the caller is " + who);
      if (!hub_->linger(sock)) closeSock(sock);
      return false;
    }
    Resume from;
    from.fresh = true;
    return serve(sock, key, std::move(from));
  }

  int stopFd_;
  WebLimits lim_;
  ConnHub* hub_;
};

ConnHub::Next ConnHub::readReady(int fd, Entry& e) {
  const zv::Clock& clock = clockOr(o_.clock.get());
  if (e.linger) {
    char sink[16384];
    for (size_t round = 0; round < 4; ++round) {
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::Park;
      if (n <= 0) return Next::Close;
      e.drained += static_cast<size_t>(n);
      if (e.drained >= kLingerBytes) return Next::Close;
    }
    return Next::Park;  // the others get their turn
  }
  const bool wasEmpty = e.head.empty();
  size_t room;
  {
    std::lock_guard lk(mu_);
    room = o_.headBudget - std::min(o_.headBudget, headBytes_);
  }
  switch (readHead(fd, e.head, clock, room)) {
    case HeadRead::Ready:
      return Next::Serve;
    case HeadRead::End:
      // The parser answers what came; a peer that sent nothing is gone.
      return e.head.empty() ? Next::Close : Next::Serve;
    case HeadRead::Failed:
      return Next::Close;
    case HeadRead::Wait:
      // The header time runs from the request's first byte.
      if (wasEmpty && !e.head.empty()) e.deadline = e.head.started + o_.readHeader;
      return Next::Park;
  }
  return Next::Close;
}

void ConnHub::loop() {
  epoll_event evs[64];
  for (;;) {
    int timeout = 1000;
    const zv::Clock& clock = clockOr(o_.clock.get());
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      waitDue_ = Clock::time_point::max();
      if (!byTime_.empty()) {
        waitDue_ = byTime_.begin()->first;
        clock.idleUntil(waitDue_);
        timeout = clock.pollTimeoutMs(waitDue_, std::chrono::seconds(1));
      }
    }
    int n = ::epoll_wait(ep_, evs, 64, timeout);
    std::vector<std::pair<int, Entry>> ready, expired;
    {
      std::lock_guard lk(mu_);
      waitDue_ = Clock::time_point::min();
      if (stopped_) return;
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == o_.stopFd) {
          stopped_ = true;
          return;
        }
        if (fd == wakeFd_) {
          uint64_t v;
          [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
          continue;
        }
        auto it = parked_.find(fd);
        if (it == parked_.end()) continue;
        ready.emplace_back(fd, unparkLocked(it));
      }
      // Past its time: an idle or draining connection closes; an unfinished
      // header block goes to the parser, which answers it as a request whose
      // header time ran out.
      auto now = clock.now();
      while (!byTime_.empty() && byTime_.begin()->first <= now) {
        auto it = parked_.find(byTime_.begin()->second);
        if (it == parked_.end()) {
          byTime_.erase(byTime_.begin());
          continue;
        }
        if (it->second.linger || it->second.head.empty()) {
          dropLocked(it->first);
          continue;
        }
        const int fd = it->first;
        expired.emplace_back(fd, unparkLocked(it));
      }
    }
    std::vector<std::pair<int, Entry>> serve;
    for (auto& [fd, e] : ready) {
      switch (readReady(fd, e)) {
        case Next::Serve:
          serve.emplace_back(fd, std::move(e));
          break;
        case Next::Close:
          closeFd(fd);
          break;
        case Next::Park: {
          std::lock_guard lk(mu_);
          if (stopped_ || !parkLocked(fd, std::move(e))) closeFd(fd);
          break;
        }
      }
    }
    auto hand = [this](int sock, Entry& e, bool late) {
      LibServer* srv = e.srv;
      PeerKey key = e.key;
      auto from = std::make_shared<Resume>();
      from->head = std::move(e.head);
      from->expired = late;
      o_.pool->enqueue([srv, sock, key, from] { srv->serve(sock, key, std::move(*from)); });
    };
    for (auto& [fd, e] : serve)
      hand(fd, e, false);
    for (auto& [fd, e] : expired)
      hand(fd, e, true);
  }
}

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

  void configure(LibServer& s);
};

void WebServer::Impl::configure(LibServer& s) {
  // The router runs its guards before the body is read (pre-routing), then
  // dispatches from the catch-all handlers; another handler does it all.
  auto handler = cfg.handler;
  const bool guardsFirst = !handler;
  if (!handler) handler = dispatch;
  WorkerPool* p = pool.get();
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
  m.configure(*m.v4);
  m.v4->adopt(m.fd4);
  if (m.fd6 >= 0) {
    m.v6 = std::make_unique<LibServer>(m.stopFd, m.cfg.limits, m.hub.get());
    m.configure(*m.v6);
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
