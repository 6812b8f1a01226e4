/*
 * Serves HTTP on one background thread that takes one connection at a time: it reads the head and
 * body, records the request, asks the handler for an answer, sends it and closes. The constructor
 * binds the socket before it starts the thread. The listener descriptor is atomic because the loop
 * may close it while the test asks whether it is open, and the recorded requests are shared under
 * the mutex.
 */
#include "agents/testing/httpstub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

namespace zv::agents::testing {

std::string StubRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

HttpStub::HttpStub(std::string addr, Handler h) : addr_(std::move(addr)), handler_(std::move(h)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0, so the system picks a free one; getsockname reads it back below.
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // On failure no thread starts: listening() stays false and port() gives "0".
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listenFD_ = fd;
  th_ = std::thread([this] { loop(); });
}

HttpStub::~HttpStub() {
  stop_ = true;
  // The join comes before the close so that the loop never polls a closed descriptor. The exchange
  // yields -1 when the loop has closed the listener already, which avoids a second close.
  if (th_.joinable()) th_.join();
  int fd = listenFD_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::vector<StubRequest> HttpStub::received() const {
  std::lock_guard lk(mu_);
  return got_;
}

void HttpStub::loop() {
  while (!stop_) {
    int lfd = listenFD_.load();
    if (lfd < 0) return;
    pollfd p{lfd, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string in;
    char buf[8192];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = in.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        std::string head = in.substr(0, headEnd);
        size_t at = 0;
        StubRequest r;
        size_t eol = head.find("\r\n");
        std::string line = head.substr(0, eol);
        r.method = line.substr(0, line.find(' '));
        // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so two characters from 5 give "/a".
        r.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        at = eol == std::string::npos ? head.size() : eol + 2;
        while (at < head.size()) {
          size_t e = head.find("\r\n", at);
          if (e == std::string::npos) e = head.size();
          std::string h = head.substr(at, e - at);
          size_t colon = h.find(':');
          if (colon != std::string::npos) {
            std::string v = h.substr(colon + 1);
            while (!v.empty() && v.front() == ' ')
              v.erase(0, 1);
            r.headers.emplace_back(h.substr(0, colon), v);
          }
          at = e + 2;
        }
        // Without the header this is 0 and reading ends with the head.
        want = std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
        std::lock_guard lk(mu_);
        got_.push_back(std::move(r));
      }
      if (in.size() >= headEnd + 4 + want) break;
    }
    if (headEnd == std::string::npos) {
      ::close(c);
      continue;
    }
    StubRequest req;
    size_t count = 0;
    {
      std::lock_guard lk(mu_);
      // Only this thread appends, so back() is still the request recorded above.
      got_.back().body = in.substr(headEnd + 4, want);
      req = got_.back();
      count = got_.size();
    }
    // Closing before the answer goes out means that a client which has this answer already finds
    // nobody on its next connect. The accepted socket is separate and still carries the answer.
    if (closeAfter_ > 0 && static_cast<int>(count) >= closeAfter_) {
      int fd = listenFD_.exchange(-1);
      if (fd >= 0) ::close(fd);
    }
    // Called without the mutex, so a handler may call received().
    StubAnswer a = handler_ ? handler_(req) : StubAnswer{};
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " +
                      "application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + a.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

}  // namespace zv::agents::testing
