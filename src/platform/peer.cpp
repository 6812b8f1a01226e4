/*
 * Reads both addresses of a connected socket once, then searches for the socket that has them
 * swapped. The netlink query is tried first; the /proc tables are read whenever it yields no uid,
 * whether it failed or just found no match. Addresses and ports stay in network byte order
 * throughout, and only the text search converts the port. Failures at any step end as nullopt.
 */
#include "platform/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace zv::platform {

namespace {

struct Ends {
  int family = 0;
  sockaddr_storage local{}, remote{};
};

// Fails for a socket that is not connected, since getpeername has no peer to report, and for
// families other than IPv4 and IPv6. portOf and copyAddr rely on this check, as they read whatever
// is not AF_INET as IPv6.
bool endsOf(int fd, Ends* e) {
  socklen_t l1 = sizeof e->local, l2 = sizeof e->remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e->local), &l1) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e->remote), &l2) != 0) return false;
  e->family = e->local.ss_family;
  return (e->family == AF_INET || e->family == AF_INET6) && e->remote.ss_family == e->family;
}

uint16_t portOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(ss).sin_port
                                 : reinterpret_cast<const sockaddr_in6&>(ss).sin6_port;
}

// An IPv4 address fills only out[0]; the other three words must be zero.
void copyAddr(const sockaddr_storage& ss, __be32 out[4]) {
  std::memset(out, 0, 16);
  if (ss.ss_family == AF_INET)
    std::memcpy(out, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, 4);
  else
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, 16);
}

// One exact socket-diagnostics query for the peer's socket.
std::optional<uid_t> viaSockDiag(const Ends& e) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up a single socket instead of listing the whole table.
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.nh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(e.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the peer's TCP state does not narrow the search.
  msg.req.idiag_states = ~0u;
  // The peer's socket: its source is our remote end.
  msg.req.id.idiag_sport = portOf(e.remote);
  msg.req.id.idiag_dport = portOf(e.local);
  copyAddr(e.remote, msg.req.id.idiag_src);
  copyAddr(e.local, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> out;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    // Bounds the wait for an answer to one second; on timeout recv returns -1, out stays empty and
    // the caller moves on to /proc.
    timeval tv{1, 0};
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n > 0) {
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        // An error reply, such as the one for no matching socket, has another type and ends the
        // search.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
        auto* m = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport == msg.req.id.idiag_sport &&
            m->id.idiag_dport == msg.req.id.idiag_dport) {
          out = static_cast<uid_t>(m->idiag_uid);
          break;
        }
      }
    }
  }
  ::close(nl);
  return out;
}

// The same from the text tables: "sl local rem st ... uid".
std::optional<uid_t> viaProcNet(const Ends& e) {
  const bool v6 = e.family == AF_INET6;
  std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!in) return std::nullopt;
  auto hexAddr = [&](const sockaddr_storage& ss) {
    __be32 a[4];
    copyAddr(ss, a);
    char text[64];
    if (!v6) {
      std::snprintf(text, sizeof text, "%08X:%04X", a[0], ntohs(portOf(ss)));
    } else {
      std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", a[0], a[1], a[2], a[3],
                    ntohs(portOf(ss)));
    }
    return std::string(text);
  };
  const std::string want = hexAddr(e.remote), other = hexAddr(e.local);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    char sl[16], local[64], rem[64], st[8], queues[40], timer[40], retr[16];
    unsigned long uid = 0;
    // The uid is the eighth column, because each queue pair and timer pair is joined by ":" into
    // one word. Field widths stay one below the buffer sizes to leave room for the terminator.
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", sl, local, rem, st,
                    queues, timer, retr, &uid) != 8)
      continue;
    if (want == local && other == rem) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcpPeerUid(int fd) {
  Ends e;
  if (!endsOf(fd, &e)) return std::nullopt;
  if (auto u = viaSockDiag(e)) return u;
  return viaProcNet(e);
}

}  // namespace zv::platform
