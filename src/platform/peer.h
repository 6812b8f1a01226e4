// The local account on the other end of a loopback TCP connection. The kernel
// keeps the owner uid of every socket; the peer's socket is the one whose
// local address is our connection's remote address and the other way round.
// It is looked up through the kernel's socket diagnostics (NETLINK_SOCK_DIAG,
// one exact query by address and port) and, where that is not available,
// through the socket tables in /proc/net/tcp and /proc/net/tcp6.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>

namespace zv::platform {

// The uid owning the peer socket of the connected TCP socket `fd`, when both
// ends are on this machine; nullopt when it cannot be told (not a TCP socket,
// a remote peer, the peer already gone).
std::optional<uid_t> tcpPeerUid(int fd);

}  // namespace zv::platform
