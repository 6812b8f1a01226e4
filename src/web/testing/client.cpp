/*
 * A small HTTP/1.1 client for tests that works on a raw socket, so a test controls the exact bytes
 * sent. requestText builds the message, RawClient sends it and parses the answer, and request does
 * both over a connection of its own. Bytes received past the end of one answer stay in buf_ for
 * the next read, which lets one client carry several answers in turn.
 */
#include "web/testing/client.h"

#include "web/testing/rawsocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace zv::web::testing {

namespace {

// Compares a prefix without regard to case; the cast to unsigned char is needed because
// std::tolower is undefined for negative char values.
bool startsWithCI(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(p[i])))
      return false;
  return true;
}

}  // namespace

std::string RawAnswer::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> RawAnswer::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  auto [b, e] = headers.equal_range(name);
  for (auto it = b; it != e; ++it)
    out.push_back(it->second);
  return out;
}

RawClient::RawClient(const std::string& host, int port, const std::string& bindAddr)
    : fd_(rawConnect(host, port, bindAddr)) {}

RawClient::~RawClient() {
  close();
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so the destructor after an explicit close does not close a
  // descriptor number that may have been reused.
  fd_ = -1;
}

bool RawClient::send(std::string_view bytes) {
  return rawSendAll(fd_, bytes);
}

bool RawClient::fill(std::chrono::steady_clock::time_point until) {
  return rawFill(fd_, buf_, until);
}

RawAnswer RawClient::read(std::chrono::milliseconds wait) {
  RawAnswer a;
  if (fd_ < 0) return a;
  // One deadline covers head and body together. On an early return ok is not set, though status,
  // headers and part of a chunked body may already be filled in.
  auto until = std::chrono::steady_clock::now() + wait;
  if (!rawReadHead(fd_, buf_, until, a.status, a.headers)) return a;
  // These statuses end at the header block whatever their headers say; waiting for a body would
  // run into the deadline or eat the next answer.
  bool noBody = a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200);
  if (noBody) {
    a.ok = true;
    return a;
  }
  if (startsWithCI(a.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos)
        if (!fill(until)) return a;
      // Chunk sizes are hexadecimal, so "1a" means 26 bytes, and std::stoul stops before an
      // extension such as ";x=1". For "5\r\nhello\r\n0\r\n\r\n" the first pass drops 3 bytes of
      // size line, waits for 7, keeps "hello" and erases all 7; the second reads size 0, drops the
      // last line end and leaves the loop.
      size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
      buf_.erase(0, e + 2);
      while (buf_.size() < size + 2)
        if (!fill(until)) return a;
      a.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (a.headers.find(std::string_view("Content-Length")) != a.headers.end()) {
    size_t len = std::stoul(a.header("Content-Length"));
    while (buf_.size() < len)
      if (!fill(until)) return a;
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
  } else {
    // With neither framing header the body has no stated length, so everything is collected until
    // fill gives no more.
    while (fill(until)) {
    }
    a.body = std::move(buf_);
    buf_.clear();
  }
  a.ok = true;
  return a;
}

// Reads and discards whatever still arrives, without adding it to buf_, until the peer closes. An
// error from recv, such as a reset, counts as closed too.
bool RawClient::waitClosed(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Checked before poll, which would wait without limit on a negative timeout. Since the
    // remaining time is computed anew each round, a peer that keeps sending cannot extend the
    // wait.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

std::string requestText(int port, std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool hostGiven = false, lengthGiven = false;
  for (const auto& h : headers) {
    if (startsWithCI(h, "Host:")) {
      hostGiven = true;
      // A bare "Host:" or one followed only by spaces asks for a request with no Host line at all:
      // it is dropped, and hostGiven keeps the default from being added.
      if (h.size() <= 5 || h.find_first_not_of(' ', 5) == std::string::npos) continue;  // no Host
    }
    if (startsWithCI(h, "Content-Length:") || startsWithCI(h, "Transfer-Encoding:"))
      lengthGiven = true;
    out += h + "\r\n";
  }
  if (!hostGiven) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A length or transfer encoding given by the caller is sent as it is, so a test can state a
  // length that differs from the body; a chunked body must then be passed already encoded.
  if (!body.empty() && !lengthGiven)
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

RawAnswer request(int port, std::string_view method, std::string_view target,
                  const std::vector<std::string>& headers, std::string_view body,
                  const std::string& host, const std::string& bindAddr) {
  RawClient c(host, port, bindAddr);
  if (!c.connected()) return {};
  if (!c.send(requestText(port, method, target, headers, body))) return {};
  return c.read();
}

}  // namespace zv::web::testing
