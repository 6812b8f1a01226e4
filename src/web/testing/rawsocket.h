// The socket half that the raw HTTP test clients share: a loopback TCP
// connection (IPv4 or IPv6, optionally from a chosen source address), a
// whole-buffer send, a buffered receive with a deadline and the reading of
// an answer's status line and headers from that buffer.
//
// Thread-safety: plain functions over a descriptor and a buffer the caller
// owns; one connection per thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/httpreq.h"

namespace zv::web::testing {

// A connected socket to host:port ("127.0.0.1" or "::1"), bound first to
// bindAddr when one is given (IPv4 only); -1 when any step fails.
inline int rawConnect(const std::string& host, int port, const std::string& bindAddr = "") {
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!bindAddr.empty()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, bindAddr.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  }
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of bytes; false when the peer is gone.
inline bool rawSendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives before until to buf; false on time-out, end or error.
inline bool rawFill(int fd, std::string& buf, std::chrono::steady_clock::time_point until) {
  if (fd < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

// Reads the status line and headers from buf (filling it as needed) and
// removes them from it; false when no whole head arrives before until.
inline bool rawReadHead(int fd, std::string& buf, std::chrono::steady_clock::time_point until,
                        int& status, HeaderMap& headers) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!rawFill(fd, buf, until)) return false;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t nl = head.find("\r\n");
  std::string statusLine = head.substr(0, nl);
  if (statusLine.size() < 12) return false;
  status = std::atoi(statusLine.c_str() + 9);
  size_t pos = nl == std::string::npos ? head.size() : nl + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ')
        v.erase(0, 1);
      headers.emplace(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  return true;
}

}  // namespace zv::web::testing
