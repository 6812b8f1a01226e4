/*
 * Checks the uid lookup over real loopback connections, from both the accepting and the dialling
 * side. When run as root it also forks a child that switches to uid 65534 and connects, so that
 * the two ends belong to different accounts.
 */
#include "platform/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zv::platform {
namespace {

// Binds to port 0, so the kernel picks a free port, which getsockname then reports through `port`.
// The caller closes the descriptor.
int listener(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TcpPeerUid, NamesTheAccountOnTheOtherEnd) {
  int port = 0;
  int lfd = listener(&port);
  // The listen backlog completes the connection before accept is called, so one thread can play
  // both sides.
  int c = dial(port);
  ASSERT_GE(c, 0);
  int s = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  // The 99999 fallback makes a missing answer show up as a mismatch.
  EXPECT_EQ(tcpPeerUid(s).value_or(99999), ::geteuid());
  EXPECT_EQ(tcpPeerUid(c).value_or(99999), ::geteuid());
  ::close(c);
  ::close(s);

  // Another account (only root can become one).
  if (::geteuid() == 0) {
    // The child writes to `ready` after dialling; the parent writes to `done` after its lookup.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    if (child == 0) {
      // The group goes first: once setuid has dropped root, setgid would be refused.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      int fd = dial(port);
      char b = 1;
      [[maybe_unused]] auto w = ::write(ready[1], &b, 1);
      [[maybe_unused]] auto r = ::read(done[0], &b, 1);  // held open until the parent looked
      ::_exit(fd >= 0 ? 0 : 3);
    }
    int s2 = ::accept(lfd, nullptr, nullptr);
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    EXPECT_EQ(tcpPeerUid(s2).value_or(99999), 65534u);
    [[maybe_unused]] auto w = ::write(done[1], &b, 1);
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    ::close(s2);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
      ::close(fd);
  }
  // Not a socket.
  EXPECT_FALSE(tcpPeerUid(lfd + 1000).has_value());
  ::close(lfd);
}

}  // namespace
}  // namespace zv::platform
