/*
 * Writes one HTTP/1.1 request as text over a raw socket and takes the answer apart by hand.
 * Received bytes gather in buf_, and the body readers take it to begin right after the head, so
 * readHead has to run before readBody or nextEvent. Chunked content passes through decodeChunks
 * into data_, from which it leaves as one whole body or frame by frame.
 */
#include "entry/testing/mcphttp.h"

#include "web/testing/rawsocket.h"

#include <unistd.h>

#include <cstdlib>

namespace zv::mcp::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char value.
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

Conn::Conn(const std::string& host, int port) : fd_(web::testing::rawConnect(host, port)) {}

Conn::~Conn() {
  close();
}

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 here a second call does nothing, so a test may close early and still let the
  // destructor run.
  fd_ = -1;
}

bool Conn::send(std::string_view bytes) {
  return web::testing::rawSendAll(fd_, bytes);
}

bool Conn::fill(std::chrono::steady_clock::time_point until) {
  return web::testing::rawFill(fd_, buf_, until);
}

bool Conn::readHead(Answer& a, std::chrono::milliseconds wait) {
  if (!web::testing::rawReadHead(fd_, buf_, std::chrono::steady_clock::now() + wait, a.status,
                                 a.headers))
    return false;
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
      // A chunk is taken only when its size line, data and closing CRLF are all there: for
      // "5\r\nhello\r\n" e is 1, len is 5 and 1 + 2 + 5 + 2 = 10 bytes are needed.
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
  // These statuses carry no body; without this line, one sent without a length would be read until
  // the connection ends.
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
  // With neither header the body has no stated length, so it runs until fill brings nothing more.
  while (fill(until)) {
  }
  a.body = std::move(buf_);
  buf_.clear();
  return true;
}

std::optional<std::string> Conn::nextEvent(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Frames and chunks need not line up: one chunk may hold two frames, so what is left in data_
    // is served before more is decoded.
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
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" gives "Host:
  // [::1]:8080".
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
  // readHead has already set ok, so a body cut short must take it back; status and headers stay
  // readable.
  if (!c.readBody(a, std::chrono::seconds(30))) a.ok = false;
  return a;
}

Answer postMcp(int port, std::string_view body, const std::vector<std::string>& headers,
               std::string_view target) {
  return request(port, "POST", target, headers, body);
}

}  // namespace zv::mcp::testing
