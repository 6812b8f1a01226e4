// The header block as it arrives, and the request's framing as the library
// parsed it (see server_conn.h).
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "web/server_conn.h"

namespace zv::web::server_detail {

thread_local Conn* tlsConn = nullptr;

namespace {

// The library's own request headers, less the ones it adds itself.
bool injectedHeader(const std::string& k) {
  return k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT";
}

// The library's check of a request line (CRLF included): three words
// parted by spaces (blanks around each dropped), a method it knows, and
// HTTP/1.0 or HTTP/1.1; a NUL byte ends the line for it.
bool requestLineSound(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return false;
  line.remove_suffix(2);
  std::string_view words[3];
  size_t count = 0;
  while (!line.empty()) {
    size_t sp = line.find(' ');
    std::string_view w = line.substr(0, sp);
    while (!w.empty() && (w.front() == ' ' || w.front() == '\t'))
      w.remove_prefix(1);
    while (!w.empty() && (w.back() == ' ' || w.back() == '\t'))
      w.remove_suffix(1);
    if (!w.empty()) {
      if (count < 3) words[count] = w;
      ++count;
    }
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (count != 3) return false;
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  if (std::find(std::begin(kMethods), std::end(kMethods), words[0]) == std::end(kMethods))
    return false;
  return words[2] == "HTTP/1.1" || words[2] == "HTTP/1.0";
}

}  // namespace

HeadProgress::State scanHead(std::string_view bytes, HeadProgress& p) {
  using State = HeadProgress::State;
  while (p.state == State::Partial) {
    size_t nl = bytes.find('\n', p.scanned);
    if (nl == std::string_view::npos) {
      p.scanned = bytes.size();
      break;
    }
    std::string_view line = bytes.substr(p.lineStart, nl + 1 - p.lineStart);
    p.scanned = p.lineStart = nl + 1;
    if (p.requestLine) {
      p.requestLine = false;
      // A request line over the limit is answered once the block is read.
      if (line.size() <= kMaxHeaderLine && !requestLineSound(line)) p.state = State::Refused;
      continue;
    }
    // The parser skips a line that does not end in CRLF.
    if (line.size() < 2 || line[line.size() - 2] != '\r') continue;
    if (line.size() == 2) {
      p.state = State::Complete;
      p.end = nl + 1;
    } else if (line.size() > kMaxHeaderLine) {
      p.state = State::Refused;
    }
  }
  return p.state;
}

HeadRead readHead(int fd, PendingHead& h, const zv::Clock& clock, size_t room) {
  char piece[16384];
  size_t added = 0;
  for (;;) {
    scanHead(h.bytes, h.progress);
    if (h.ready() || added >= room) return HeadRead::Ready;
    ssize_t n = ::recv(fd, piece, std::min(sizeof piece, room - added), 0);
    if (n > 0) {
      if (h.bytes.empty()) h.started = clock.now();
      h.bytes.append(piece, static_cast<size_t>(n));
      added += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return HeadRead::End;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return HeadRead::Wait;
    return HeadRead::Failed;
  }
}

Request buildRequest(const httplib::Request& lr, Conn* conn) {
  Request r;
  r.method = lr.method;
  r.path = lr.path;
  size_t q = lr.target.find('?');
  if (q != std::string::npos) r.rawQuery = lr.target.substr(q + 1);
  for (const auto& [k, v] : lr.headers)
    if (!injectedHeader(k)) r.headers.emplace(k, v);
  if (conn != nullptr) {
    r.remoteAddr = conn->remoteAddr();
    r.conn = conn;
  }
  return r;
}

// How the request frames its body; `length` is the declared length (unset
// for a chunked body).
BodyKind bodyKind(const httplib::Request& lr, std::optional<uint64_t>* length) {
  const size_t tes = lr.get_header_value_count("Transfer-Encoding");
  const size_t cls = lr.get_header_value_count("Content-Length");
  if (tes > 0) {
    std::string te = lr.get_header_value("Transfer-Encoding");
    if (tes > 1 || strcasecmp(te.c_str(), "chunked") != 0) return BodyKind::Unsupported;
    // Both framings at once is how requests are smuggled past a proxy.
    if (cls > 0) return BodyKind::Bad;
    return BodyKind::Announced;
  }
  if (cls == 0) return BodyKind::None;
  std::string cl = lr.get_header_value("Content-Length");
  if (cls > 1 || cl.empty() || cl.size() > 19 ||
      cl.find_first_not_of("0123456789") != std::string::npos)
    return BodyKind::Bad;
  uint64_t n = std::stoull(cl);
  if (length != nullptr) *length = n;
  return n > 0 ? BodyKind::Announced : BodyKind::None;
}

// True when a Connection header holds the token "close".
bool asksClose(const httplib::Request& lr) {
  auto [b, e] = lr.headers.equal_range("Connection");
  for (auto it = b; it != e; ++it) {
    std::string_view v = it->second;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view tok = v.substr(0, comma);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t'))
        tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t'))
        tok.remove_suffix(1);
      if (tok.size() == 5 && strncasecmp(tok.data(), "close", 5) == 0) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The library writes "Connection: close" when the request asks for it.
void askClose(const httplib::Request& lr) {
  auto& mr = const_cast<httplib::Request&>(lr);
  auto [b, e] = mr.headers.equal_range("Connection");
  mr.headers.erase(b, e);
  mr.headers.emplace("Connection", "close");
}

}  // namespace zv::web::server_detail
