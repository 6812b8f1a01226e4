/*
 * Checks loopbackExchange over real loopback sockets, with no mock in between. A test scripts the
 * raw answer bytes, starts a peer whose own thread serves them, sends a request to the peer's
 * port, then compares the returned status, body and completeness. Where the sent bytes matter, the
 * test reads them back from the peer after the exchange. Ports are picked by the kernel, so a test
 * asks the peer for its port before it builds the request.
 */
#include "base/loopbackhttp.h"
#include "platform/testing/require.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace zv {
namespace {

// A one-connection HTTP peer on a loopback address: it reads one request
// (head and a Content-Length body), keeps its bytes, writes the scripted
// answer as it is and closes. A peer on the IPv6 loopback also holds the same
// port on 127.0.0.1, bound but not listening: a connection there is refused,
// and no other program's server can answer in its place.
class OneShotPeer {
 public:
  OneShotPeer(int family, std::string answer) : answer_(std::move(answer)) {
    // A failed open leaves fd_ negative, so the loop draws another port, up to 20 times. This
    // matters mostly for IPv6, where the same port must also be free on 127.0.0.1.
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt)
      open(family);
    // The thread starts last, once fd_ is final, so serve can read it without a lock.
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~OneShotPeer() {
    // The shutdown wakes a serve thread still waiting for a client, so the join need not sit out
    // the poll's minute. The descriptors are closed only after the join, while no thread can be
    // using them.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (guard4_ >= 0) ::close(guard4_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // The request as it arrived (after the exchange).
  std::string request() {
    // The join is what makes request_ readable without a lock. A later call finds the thread no
    // longer joinable and returns the same bytes.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Returns a socket that is bound but not yet listening, or -1. Port 0 lets the kernel choose.
  // IPv6 sockets are made v6-only, so that an IPv4 socket can hold the same port number beside
  // them.
  static int bindLoopback(int family, int port) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static int portOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  void open(int family) {
    int fd = bindLoopback(family, 0);
    if (fd < 0) return;
    const int port = portOf(fd);
    int guard = -1;
    if (family == AF_INET6 && (guard = bindLoopback(AF_INET, port)) < 0) {
      ::close(fd);  // the IPv4 side of this port is taken: another port
      return;
    }
    if (::listen(fd, 1) != 0) {
      ::close(fd);
      if (guard >= 0) ::close(guard);
      return;
    }
    // The members are set only once every step has succeeded, so a negative fd_ stays the single
    // sign of failure for the constructor and ok().
    fd_ = fd;
    guard4_ = guard;
    port_ = port;
  }
  void serve() {
    // A request that never comes ends the wait instead of hanging the test.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // npos means the end of the head has not been seen yet; the head may arrive over several
    // reads.
    size_t want = std::string::npos;
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
      size_t head = request_.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      if (want == std::string::npos) {
        size_t body = 0;
        size_t cl = request_.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line's end. The match
        // must lie before the head's end, so the same text inside a body is not taken for the
        // header.
        if (cl != std::string::npos && cl < head) body = std::stoul(request_.substr(cl + 16));
        // The 4 counts the blank line's "\r\n\r\n". With that found at offset 120 and a 9-byte
        // body, the request is whole at 133 bytes.
        want = head + 4 + body;
      }
      if (request_.size() >= want) break;
    }
    ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int guard4_ = -1;
  int port_ = 0;
  std::string answer_;
  std::string request_;
  std::thread thread_;
};

LoopbackRequest get(int port, std::string target) {
  LoopbackRequest r;
  r.port = port;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = {{"User-Agent", "zorvane-cli/test"}, {"X-Zorvane-Agent", "ann"}};
  return r;
}

TEST(LoopbackHTTP, OneRequestAsGivenAndItsWholeAnswer) {
  OneShotPeer peer(AF_INET, "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(peer.ok());
  // The "%2F" and the "+" must reach the peer unchanged, which shows that the target is not
  // escaped a second time.
  LoopbackRequest req = get(peer.port(), "/api/project/a%2Fb/set?x=1+2");
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/json");
  // The line break would smuggle in a second header if it were sent; the check for "Injected"
  // below expects the whole header to be dropped.
  req.headers.emplace_back("X-Bad", "a\r\nInjected: 1");
  req.body = R"({"k":"v"})";
  LoopbackAnswer a = loopbackExchange(req);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "hello");
  EXPECT_TRUE(a.complete);
  const std::string got = peer.request();
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(got.rfind("POST /api/project/a%2Fb/set?x=1+2 HTTP/1.1\r\n", 0), 0u) << got;
  const std::string port = std::to_string(peer.port());
  for (const std::string& line :
       {"Host: localhost:" + port, std::string("User-Agent: zorvane-cli/test"),
        std::string("X-Zorvane-Agent: ann"), std::string("Content-Type: application/json"),
        std::string("Content-Length: 9")})
    EXPECT_NE(got.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << got;
  EXPECT_EQ(got.find("Injected"), std::string::npos) << got;
  EXPECT_EQ(got.find("cpp-httplib"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 9), R"({"k":"v"})");
}

TEST(LoopbackHTTP, TheSecondLoopbackAddressWhenTheFirstRefuses) {
  OneShotPeer peer(AF_INET6, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6");
  if (!peer.ok()) ZV_SKIP_MISSING("an IPv6 loopback") << "no IPv6 loopback here";
  LoopbackAnswer a = loopbackExchange(get(peer.port(), "/x"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "v6");
  EXPECT_NE(peer.request().find("\r\nHost: localhost:" + std::to_string(peer.port()) + "\r\n"),
            std::string::npos);
  // Told to use 127.0.0.1 alone, nobody answers.
  OneShotPeer again(AF_INET6, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6");
  ASSERT_TRUE(again.ok());
  LoopbackRequest only4 = get(again.port(), "/x");
  only4.hosts = {"127.0.0.1"};
  EXPECT_EQ(loopbackExchange(only4).status, 0);
}

TEST(LoopbackHTTP, WhatArrivedIsKept) {
  struct Case {
    const char* what;
    std::string answer;
    size_t cap;
    int status;
    std::string body;
    bool complete;
  };
  // In the cap row, 10 bytes against a cap of 4 keep "0123" and stop the transfer, so the status
  // stays 200 but complete is false. In the first row, 7 of the promised 100 bytes arrive and are
  // kept in the same way.
  const std::vector<Case> cases = {
      {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 0, 200,
       "partial", false},
      {"an error answer, whole",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\n\r\n404 page not found", 0, 404,
       "404 page not found", true},
      {"no length: up to the close", "HTTP/1.1 500 Internal Server Error\r\n\r\nboom", 0, 500,
       "boom", true},
      {"the cap stops the transfer", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4,
       200, "0123", false},
      {"a blank answer", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 200, "", true},
      {"no HTTP at all", "garbage\r\n\r\n", 0, 0, "", false},
  };
  for (const Case& c : cases) {
    // A peer serves one connection only, so each case needs its own.
    OneShotPeer peer(AF_INET, c.answer);
    ASSERT_TRUE(peer.ok());
    LoopbackRequest req = get(peer.port(), "/x");
    req.hosts = {"127.0.0.1"};
    req.maxBodyBytes = c.cap;
    LoopbackAnswer a = loopbackExchange(req);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    EXPECT_EQ(a.complete, c.complete) << c.what;
  }
}

TEST(LoopbackHTTP, NobodyListeningIsNoAnswer) {
  int port = 0;
  {
    OneShotPeer gone(AF_INET, "");
    ASSERT_TRUE(gone.ok());
    port = gone.port();
    // Connect once so that the peer's thread ends; then the port is closed.
    LoopbackRequest req = get(port, "/x");
    req.hosts = {"127.0.0.1"};
    loopbackExchange(req);
  }
  LoopbackRequest req = get(port, "/x");
  // With ::1 left in the list, some other program listening on that port number over IPv6 could
  // answer.
  req.hosts = {"127.0.0.1"};
  LoopbackAnswer a = loopbackExchange(req);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.body, "");
}

}  // namespace
}  // namespace zv
