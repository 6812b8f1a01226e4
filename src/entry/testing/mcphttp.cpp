#include "entry/testing/mcphttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zv::mcp::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string Answer::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool Answer::hasHeader(std::string_view name) const {
  return headers.find(name) != headers.end();
}

Conn::Conn(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) close();
}

Conn::~Conn() {
  close();
}

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Conn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Conn::fill(std::chrono::steady_clock::time_point until) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool Conn::readHead(Answer& a, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(until)) return false;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t nl = head.find("\r\n");
  std::string statusLine = head.substr(0, nl);
  if (statusLine.size() < 12) return false;
  a.status = std::atoi(statusLine.c_str() + 9);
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
      a.headers.emplace(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  a.ok = true;
  return true;
}

// Moves complete chunks from buf_ to data_; with once, returns after the
// first new data.
bool Conn::decodeChunks(std::chrono::steady_clock::time_point until, bool once) {
  for (;;) {
    size_t e = buf_.find("\r\n");
    if (e != std::string::npos) {
      size_t len = std::strtoul(buf_.substr(0, e).c_str(), nullptr, 16);
      if (buf_.size() >= e + 2 + len + 2) {
        data_.append(buf_, e + 2, len);
        buf_.erase(0, e + 2 + len + 2);
        if (len == 0) {
          ended_ = true;
          return true;
        }
        if (once) return true;
        continue;
      }
    }
    if (!fill(until)) return false;
  }
}

bool Conn::readBody(Answer& a, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  if (a.status == 204 || a.status == 304) return true;
  if (iequals(a.header("Transfer-Encoding"), "chunked")) {
    if (!decodeChunks(until, false)) return false;
    a.body = std::move(data_);
    data_.clear();
    return true;
  }
  if (a.hasHeader("Content-Length")) {
    size_t len = std::strtoul(a.header("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < len)
      if (!fill(until)) return false;
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return true;
  }
  while (fill(until)) {
  }
  a.body = std::move(buf_);
  buf_.clear();
  return true;
}

std::optional<std::string> Conn::nextEvent(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    size_t e = data_.find("\n\n");
    if (e != std::string::npos) {
      std::string ev = data_.substr(0, e);
      data_.erase(0, e + 2);
      return ev;
    }
    if (ended_ || !decodeChunks(until, true)) return std::nullopt;
  }
}

std::string requestText(const std::string& host, int port, std::string_view method,
                        std::string_view target, const std::vector<std::string>& headers,
                        std::string_view body) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + h +
                    ":" + std::to_string(port) + "\r\n";
  for (const std::string& l : headers)
    out += l + "\r\n";
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

Answer request(int port, std::string_view method, std::string_view target,
               const std::vector<std::string>& headers, std::string_view body,
               const std::string& host) {
  Answer a;
  Conn c(host, port);
  if (!c.connected()) return a;
  if (!c.send(requestText(host, port, method, target, headers, body))) return a;
  if (!c.readHead(a, std::chrono::seconds(30))) return a;
  if (!c.readBody(a, std::chrono::seconds(30))) a.ok = false;
  return a;
}

Answer postMcp(int port, std::string_view body, const std::vector<std::string>& headers,
               std::string_view target) {
  return request(port, "POST", target, headers, body);
}

}  // namespace zv::mcp::testing
