// One connection in a worker (see server_parts.h): the peer's account
// checked when it is accepted, then the keep-alive loop over our stream,
// which parks the connection whenever it waits on its peer and ends it
// after an answer that cannot be followed by another request.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/peer.h"
#include "web/server_conn.h"
#include "web/server_parts.h"

namespace zv::web::server_detail {

int LibServer::stopAccepting() {
  int fd = svr_sock_.exchange(INVALID_SOCKET);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  return fd;
}

bool LibServer::serve(socket_t sock, PeerKey key, Resume from) {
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
      if (!ret || connectionClosed || conn.closeAfter() || conn.timedOut() || conn.failed()) break;
      conn.nextHead();
    }
    tlsConn = nullptr;
  }
  hub_->leave(key);
  if (!handed) closeSock(sock);
  return ret;
}

void LibServer::closeSock(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

LibServer::Soon LibServer::soon(int sock) const {
  pollfd p[2] = {{sock, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  int n = ::poll(p, 2, static_cast<int>(lim_.parkAfter.count()));
  if (n <= 0) return Soon::Quiet;
  if (p[1].revents & POLLIN) return Soon::Stopping;
  return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? Soon::Readable : Soon::Quiet;
}

bool LibServer::process_and_close_socket(socket_t sock) {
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

}  // namespace zv::web::server_detail
