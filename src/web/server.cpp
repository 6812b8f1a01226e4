// The HTTP library (cpp-httplib) is used only here. It parses requests and
// writes answers; everything around it is ours:
// - the connection loop (process_and_close_socket is overridden) over our own
//   stream, which enforces the per-request deadlines and ends every blocked
//   read or write at once when the server stops;
// - the task queue (a growing worker pool);
// - the listening sockets (no SO_REUSEPORT, close-on-exec, a real backlog);
// - body reading: the body is read from our stream only when a handler reads
//   it, through the handler's limit (a declared length or a chunk size past
//   the limit is refused before the body is read), never through the
//   library's content reader or body decoding (multipart, decompression);
// - the connection table: the account of each peer (only ours, root and the
//   allowed ones are served), a cap on connections one account holds in
//   workers, and the parking of connections between requests;
// - answers: never compressed by the library.
#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/brand.h"
#include "base/config.h"
#include "base/json.h"
#include "base/log.h"
#include "base/statedir.h"
#include "platform/errtext.h"
#include "platform/peer.h"
#include "web/guards.h"
#include "web/pool.h"
#include "web/router.h"
#include "web/signin.h"

namespace zv::web {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
// The most a request line and headers may take together.
constexpr size_t kMaxHeaderBytes = 1u << 20;
// After an answer that left a body unread: how long the rest is drained
// before the connection is closed, so the peer reads the answer instead of
// a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 256u << 20;

std::atomic<bool> gDashboardBound{false};

using platform::errnoText;

// ---------------------------------------------------------------------------
// The connection: our stream under the library's request parser.

class Conn final : public httplib::Stream, public Connection {
 public:
  Conn(int fd, int stopFd, const WebLimits& lim) : fd_(fd), stopFd_(stopFd), lim_(lim) {
    peer(true, &remoteIp_, &remotePort_);
    peer(false, &localIp_, &localPort_);
  }

  // httplib::Stream
  bool is_readable() const override {
    if (bufPos_ < bufLen_) return true;
    return const_cast<Conn*>(this)->waitIO(POLLIN, readDeadline());
  }
  bool is_writable() const override {
    return const_cast<Conn*>(this)->waitIO(POLLOUT, writeDeadline_);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (bufPos_ < bufLen_) return takeBuffered(ptr, size);
    for (;;) {
      if (!waitIO(POLLIN, readDeadline())) return -1;
      bool direct = size >= sizeof buf_;
      ssize_t n = ::recv(fd_, direct ? ptr : buf_, direct ? size : sizeof buf_, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        failed_ = true;
        return -1;
      }
      if (n == 0) return 0;
      if (inHeaders_) {
        headerBytes_ += static_cast<size_t>(n);
        if (headerBytes_ > kMaxHeaderBytes) {
          headersTooLarge_ = true;
          failed_ = true;
          return -1;
        }
      }
      if (direct) return n;
      bufPos_ = 0;
      bufLen_ = static_cast<size_t>(n);
      return takeBuffered(ptr, size);
    }
  }
  // Writes everything or fails: the library takes a short count for success.
  ssize_t write(const char* ptr, size_t size) override {
    // The library's own answer to an oversized header block is replaced by ours.
    if (headersTooLarge_) return static_cast<ssize_t>(size);
    size_t done = 0;
    while (done < size) {
      if (aborted_ || !waitIO(POLLOUT, writeDeadline_)) return -1;
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        failed_ = true;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remoteIp_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localIp_;
    port = localPort_;
  }
  socket_t socket() const override { return fd_; }

  // Connection
  void clearDeadlines() override {
    readDeadline_ = kNever;
    writeDeadline_ = kNever;
  }
  bool closed() override {
    if (stopRequested()) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
      return true;
    return false;
  }
  bool waitClosed(std::chrono::milliseconds d) override {
    auto until = Clock::now() + d;
    for (;;) {
      if (closed()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p[2] = {{fd_, POLLRDHUP, 0}, {stopFd_, POLLIN, 0}};
      ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    }
  }

  // The request cycle.
  // Waits for the next request on a kept-alive connection.
  bool waitNextRequest() {
    if (bufPos_ < bufLen_) return true;
    return waitIO(POLLIN, clk().now() + lim_.idle);
  }
  void beginRequest() {
    auto t0 = clk().now();
    inHeaders_ = true;
    headerBytes_ = 0;
    parsed_ = false;
    scan_ = HeaderScan{};
    headerDeadline_ = t0 + lim_.readHeader;
    readDeadline_ = t0 + lim_.read;
    writeDeadline_ = t0 + lim_.write;
    mustClose_ = false;
    closeAfter_ = false;
    timedOut_ = false;
  }
  void headersDone() {
    inHeaders_ = false;
    parsed_ = true;
    writeDeadline_ = clk().now() + lim_.write;
  }
  void markMustClose() { mustClose_ = true; }
  void markCloseAfter() { closeAfter_ = true; }
  // A request that held a large body or answer: freed memory goes back to
  // the system once it is done.
  void markLarge() { large_ = true; }
  bool takeLarge() { return std::exchange(large_, false); }
  bool closeAfter() const { return closeAfter_; }
  // The request line and headers reached the router (else the library
  // answered a malformed request on its own).
  bool parsed() const { return parsed_; }
  bool headersTooLarge() const { return headersTooLarge_; }
  // Why the header block is refused (empty when it is sound).
  const char* headerFault() const { return scan_.fault; }
  // A header line ran over the library's line limit.
  bool longHeaderLine() const { return scan_.longest > kMaxHeaderLine; }
  bool hasBuffered() const { return bufPos_ < bufLen_; }
  // Sends a short plain-text answer of our own (outside the library).
  void rawAnswer(int status, const char* reason, std::string_view text) {
    std::string body(text);
    body.push_back('\n');
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    headersTooLarge_ = false;
    writeDeadline_ = clk().now() + std::chrono::seconds(5);
    write(head.data(), head.size());
    write(body.data(), body.size());
  }
  bool mustClose() const { return mustClose_; }
  bool timedOut() const { return timedOut_; }
  bool failed() const { return failed_; }
  void abort() {
    aborted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  bool aborted() const { return aborted_; }
  bool stopRequested() const {
    pollfd p{stopFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  std::string remoteAddr() const {
    if (remoteIp_.empty()) return {};
    std::string host = remoteIp_.find(':') != std::string::npos ? "[" + remoteIp_ + "]" : remoteIp_;
    return host + ":" + std::to_string(remotePort_);
  }

  // After a body was left unread: stop sending, drain what the peer still
  // sends for a short while, then let the caller close.
  void lingerClose() {
    ::shutdown(fd_, SHUT_WR);
    const zv::Clock& c = clk();
    auto until = c.now() + kLingerTime;
    size_t drained = 0;
    char sink[16384];
    while (drained < kLingerBytes && !stopRequested()) {
      if (c.now() >= until) break;
      c.idleUntil(until);
      pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      const int ready = ::poll(p, 2, c.pollTimeoutMs(until));
      if (ready < 0) break;
      if (ready == 0) continue;  // re-check the time
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
      ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }

  // The request the guards passed, waiting for the library to call the
  // catch-all handler.
  std::optional<Request> pending;

 private:
  Clock::time_point readDeadline() const { return inHeaders_ ? headerDeadline_ : readDeadline_; }
  const zv::Clock& clk() const { return clockOr(lim_.clock.get()); }

  ssize_t takeBuffered(char* ptr, size_t size) {
    size_t n = std::min(size, bufLen_ - bufPos_);
    std::memcpy(ptr, buf_ + bufPos_, n);
    if (inHeaders_) scanHeaders(buf_ + bufPos_, n);
    bufPos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Checks the header block as the library takes it: no NUL byte, no
  // obsolete line folding, a colon on every header line with no blank
  // before it, one Host header.
  struct HeaderScan {
    const char* fault = nullptr;
    bool ended = false;
    size_t line = 0;     // 0: the request line
    size_t len = 0;      // bytes of the current line so far (less CR)
    size_t longest = 0;  // the longest line so far
    bool colon = false;
    char prev = 0;
    int hosts = 0;
    char name[8] = {};  // the first bytes of the current header name
  };
  static constexpr size_t kMaxHeaderLine = 8192;

  void scanHeaders(const char* p, size_t n) {
    HeaderScan& h = scan_;
    for (size_t i = 0; i < n && !h.ended; ++i) {
      char c = p[i];
      if (c == '\n') {
        if (h.len == 0 && h.line > 0) {
          h.ended = true;
          break;
        }
        if (h.line > 0 && !h.colon && h.fault == nullptr) h.fault = "header line without a colon";
        ++h.line;
        h.len = 0;
        h.colon = false;
        continue;
      }
      if (c == '\r') continue;
      if (c == '\0' && h.fault == nullptr) h.fault = "NUL byte in the request headers";
      if (h.line > 0 && h.len == 0 && (c == ' ' || c == '\t') && h.fault == nullptr)
        h.fault = "obsolete line folding in the request headers";
      if (h.line > 0 && !h.colon && c == ':') {
        h.colon = true;
        if (h.len == 0 && h.fault == nullptr) h.fault = "header line without a name";
        if (h.len > 0 && (h.prev == ' ' || h.prev == '\t') && h.fault == nullptr)
          h.fault = "blank before the colon of a header";
        if (h.len == 4 && strncasecmp(h.name, "host", 4) == 0 && ++h.hosts > 1 &&
            h.fault == nullptr)
          h.fault = "more than one Host header";
      } else if (h.line > 0 && !h.colon && h.len < sizeof h.name) {
        h.name[h.len] = c;
      }
      h.prev = c;
      ++h.len;
      h.longest = std::max(h.longest, h.len);
    }
  }

  // Waits until the socket is ready for `events`, the deadline passes, or
  // the server stops.
  bool waitIO(short events, Clock::time_point deadline) {
    for (;;) {
      int timeout = -1;
      if (deadline != kNever) {
        const zv::Clock& c = clk();
        if (c.now() >= deadline) {
          timedOut_ = true;
          return false;
        }
        c.idleUntil(deadline);
        timeout = c.pollTimeoutMs(deadline, std::chrono::seconds(60));
      }
      pollfd p[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
      int n = ::poll(p, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return false;
      }
      if (p[1].revents & POLLIN) return false;  // stopping
      if (n == 0) continue;                     // re-check the deadline
      if (p[0].revents & (POLLERR | POLLNVAL)) {
        failed_ = true;
        return false;
      }
      if (p[0].revents & events) return true;
      if (p[0].revents & POLLHUP) {
        if (events & POLLIN) return true;  // the read sees the end
        failed_ = true;
        return false;
      }
    }
  }

  void peer(bool remote, std::string* ip, int* port) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len)
                    : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      *ip = host;
      *port = std::atoi(serv);
    }
  }

  int fd_;
  int stopFd_;
  WebLimits lim_;
  std::string remoteIp_, localIp_;
  int remotePort_ = -1, localPort_ = -1;
  char buf_[16384];
  size_t bufPos_ = 0, bufLen_ = 0;
  bool inHeaders_ = true;
  bool parsed_ = false;
  bool headersTooLarge_ = false;
  HeaderScan scan_;
  size_t headerBytes_ = 0;
  Clock::time_point headerDeadline_ = kNever, readDeadline_ = kNever, writeDeadline_ = kNever;
  bool mustClose_ = false;
  bool closeAfter_ = false;
  bool large_ = false;
  bool timedOut_ = false;
  bool failed_ = false;
  bool aborted_ = false;
};

thread_local Conn* tlsConn = nullptr;

// ---------------------------------------------------------------------------
// Our answer over the library's.

class LibResponse final : public Response {
 public:
  explicit LibResponse(httplib::Response& res) : res_(res) {}

  void setHeader(std::string_view key, std::string_view value) override {
    if (committed_) return;
    eraseHeader(key);
    res_.headers.emplace(std::string(key), std::string(value));
  }
  void addHeader(std::string_view key, std::string_view value) override {
    if (committed_) return;
    res_.headers.emplace(std::string(key), std::string(value));
  }
  void delHeader(std::string_view key) override {
    if (!committed_) eraseHeader(key);
  }
  std::string header(std::string_view key) const override {
    auto it = res_.headers.find(std::string(key));
    return it == res_.headers.end() ? std::string() : it->second;
  }
  void setStatus(int status) override {
    if (committed_) return;
    status_ = status;
    committed_ = true;
  }
  void write(std::string_view body) override {
    if (streamFn_) return;
    committed_ = true;
    res_.body.append(body);
  }
  int status() const override { return status_; }
  bool committed() const override { return committed_; }
  void stream(StreamFn fn) override {
    committed_ = true;
    streamFn_ = std::move(fn);
  }
  void abortConnection() override {
    if (tlsConn != nullptr) tlsConn->abort();
  }

  // Hands the answer to the library.
  void finish() {
    res_.status = status_;
    // The library writes the length (or the chunking) itself.
    eraseHeader("Content-Length");
    eraseHeader("Transfer-Encoding");
    if (streamFn_) {
      std::string ct = header("Content-Type");
      eraseHeader("Content-Type");
      if (ct.empty()) ct = "application/octet-stream";
      Conn* conn = tlsConn;
      StreamFn fn = std::move(streamFn_);
      res_.set_chunked_content_provider(ct, [fn, conn](size_t, httplib::DataSink& sink) {
        struct Sink : StreamSink {
          httplib::DataSink& s;
          Conn* c;
          Sink(httplib::DataSink& s_, Conn* c_) : s(s_), c(c_) {}
          bool write(std::string_view piece) override {
            if (piece.empty()) return alive();
            return s.write(piece.data(), piece.size());
          }
          bool alive() override { return c == nullptr || !c->closed(); }
          void abort() override { aborted = true; }
          bool aborted = false;
        } out(sink, conn);
        try {
          fn(out);
        } catch (const std::exception& e) {
          logLine(std::string("web: stream failed: ") + e.what());
        } catch (...) {
          logLine("web: stream failed");
        }
        // A failed stream ends without the closing chunk.
        if (out.aborted) return false;
        sink.done();
        return true;
      });
    }
  }

 private:
  void eraseHeader(std::string_view key) {
    auto [b, e] = res_.headers.equal_range(std::string(key));
    res_.headers.erase(b, e);
  }

  httplib::Response& res_;
  int status_ = 200;
  bool committed_ = false;
  StreamFn streamFn_;
};

// ---------------------------------------------------------------------------
// The body, read from the connection on demand: a declared length, or the
// chunked framing decoded here so that a chunk size that is not one, or one
// past the reader's room, is answered at once.

class ConnBody final : public BodySource {
 public:
  // `length` is the declared Content-Length; nullopt for a chunked body.
  ConnBody(Conn* conn, std::optional<uint64_t> length) : conn_(conn), left_(length.value_or(0)) {
    state_ = length ? State::Fixed : State::Size;
    if (length && *length == 0) state_ = State::Done;
  }
  void detach() { conn_ = nullptr; }
  uint64_t bytesRead() const { return got_; }

  BodyStep read(std::string& out, size_t room,
                const std::function<bool(size_t)>& reserve) override {
    if (conn_ == nullptr) return BodyStep::Failed;
    for (;;) {
      switch (state_) {
        case State::Done:
          return BodyStep::End;
        case State::Fixed:
        case State::Data: {
          if (left_ > room) return BodyStep::Over;
          while (left_ > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kPiece));
            if (!reserve(want)) return BodyStep::Busy;
            size_t at = out.size();
            out.resize(at + want);
            ssize_t n = conn_->read(out.data() + at, want);
            if (n <= 0) {
              out.resize(at);
              return BodyStep::Failed;
            }
            out.resize(at + static_cast<size_t>(n));
            got_ += static_cast<uint64_t>(n);
            left_ -= static_cast<uint64_t>(n);
            room -= static_cast<size_t>(n);
          }
          if (state_ == State::Fixed) {
            state_ = State::Done;
            return BodyStep::End;
          }
          std::string end;
          BodyStep st = line(&end, 2);
          if (st != BodyStep::End) return st;
          if (!end.empty()) return BodyStep::Bad;
          state_ = State::Size;
          break;
        }
        case State::Size: {
          std::string text;
          BodyStep st = line(&text, kMaxChunkLine);
          if (st != BodyStep::End) return st;
          size_t semi = text.find(';');
          if (semi != std::string::npos) text.resize(semi);
          while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.pop_back();
          if (text.empty() || text.size() > 16 ||
              text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return BodyStep::Bad;
          left_ = std::stoull(text, nullptr, 16);
          state_ = left_ == 0 ? State::Trailers : State::Data;
          break;
        }
        case State::Trailers: {
          std::string t;
          BodyStep st = line(&t, kMaxChunkLine);
          if (st != BodyStep::End) return st;
          if (t.empty()) {
            state_ = State::Done;
            return BodyStep::End;
          }
          if (++trailers_ > 64) return BodyStep::Bad;
          break;
        }
      }
    }
  }

 private:
  enum class State { Fixed, Size, Data, Trailers, Done };
  static constexpr size_t kPiece = 64u << 10;
  static constexpr size_t kMaxChunkLine = 4096;

  // One line ended by LF (a CR before it dropped); Bad past `max` bytes.
  BodyStep line(std::string* out, size_t max) {
    for (;;) {
      char c;
      ssize_t n = conn_->read(&c, 1);
      if (n <= 0) return BodyStep::Failed;
      if (c == '\n') {
        if (!out->empty() && out->back() == '\r') out->pop_back();
        return BodyStep::End;
      }
      if (out->size() >= max) return BodyStep::Bad;
      out->push_back(c);
    }
  }

  Conn* conn_;
  uint64_t got_ = 0;
  uint64_t left_ = 0;
  State state_;
  int trailers_ = 0;
};

// The library's own request headers, less the ones it adds itself.
bool injectedHeader(const std::string& k) {
  return k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT";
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

enum class BodyKind { None, Announced, Bad, Unsupported };

// How the request frames its body; `length` is the declared length (unset
// for a chunked body).
BodyKind bodyKind(const httplib::Request& lr, std::optional<uint64_t>* length = nullptr) {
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

// ---------------------------------------------------------------------------
// Connections between requests: parked in one epoll set, holding no worker,
// until the next request's first byte arrives (it goes back to the pool),
// the idle time passes or the set is full (the oldest is closed).

class LibServer;

struct PeerKey {
  long uid = -1;  // -1: not known
};

class ConnHub {
 public:
  struct Options {
    int stopFd = -1;
    WorkerPool* pool = nullptr;
    bool checkPeer = true;
    std::vector<uid_t> allowed;
    size_t maxActivePerPeer = 768;
    size_t maxParked = 4096;
    ClockPtr clock;  // of the park deadlines (null: the system clock)
  };
  explicit ConnHub(Options o) : o_(std::move(o)) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = o_.stopFd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, o_.stopFd, &ev);
    thread_ = std::thread([this] { loop(); });
  }
  ~ConnHub() { stop(); }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    for (auto& [fd, e] : parked_)
      closeFd(fd);
    parked_.clear();
    byTime_.clear();
    if (ep_ >= 0) ::close(ep_);
    ep_ = -1;
  }

  // The peer of a new connection; nullopt (answered and closed by the
  // caller) when its account may not use the daemon.
  bool allowed(const PeerKey& k) const {
    if (!o_.checkPeer) return true;
    if (k.uid < 0) return false;
    for (uid_t u : o_.allowed)
      if (static_cast<long>(u) == k.uid) return true;
    return false;
  }

  // A worker takes the connection; false when the peer holds too many.
  bool enter(const PeerKey& k) {
    std::lock_guard lk(mu_);
    size_t& n = active_[k.uid];
    if (n >= o_.maxActivePerPeer) return false;
    ++n;
    return true;
  }
  void leave(const PeerKey& k) {
    std::lock_guard lk(mu_);
    auto it = active_.find(k.uid);
    if (it != active_.end() && it->second > 0 && --it->second == 0) active_.erase(it);
  }

  // Parks the connection until it is readable (false: stopping; the caller closes).
  bool park(int fd, LibServer* srv, PeerKey k, Clock::time_point deadline) {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    while (parked_.size() >= o_.maxParked && !byTime_.empty())
      dropLocked(byTime_.begin()->second);
    Entry e{srv, k, deadline};
    parked_[fd] = e;
    byTime_.emplace(deadline, fd);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      parked_.erase(fd);
      eraseTime(deadline, fd);
      return false;
    }
    return true;
  }

  size_t parked() const {
    std::lock_guard lk(mu_);
    return parked_.size();
  }

 private:
  struct Entry {
    LibServer* srv;
    PeerKey key;
    Clock::time_point deadline;
  };

  void closeFd(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  void eraseTime(Clock::time_point t, int fd) {
    auto [b, e] = byTime_.equal_range(t);
    for (auto it = b; it != e; ++it)
      if (it->second == fd) {
        byTime_.erase(it);
        return;
      }
  }
  void dropLocked(int fd) {
    auto it = parked_.find(fd);
    if (it == parked_.end()) return;
    eraseTime(it->second.deadline, fd);
    parked_.erase(it);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    closeFd(fd);
  }

  void loop();

  Options o_;
  int ep_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<int, Entry> parked_;
  std::multimap<Clock::time_point, int> byTime_;
  std::map<long, size_t> active_;
};

// ---------------------------------------------------------------------------
// The library's server with our connection loop and listening socket.

class LibServer final : public httplib::Server {
 public:
  LibServer(int stopFd, const WebLimits& lim, ConnHub* hub)
      : stopFd_(stopFd), lim_(lim), hub_(hub) {}

  void adopt(int fd) { svr_sock_ = fd; }
  // Stops the accept loop; the socket is closed by release() once the loop ended.
  int stopAccepting() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return fd;
  }

  // Serves a connection from its next request on; `fresh` for a new one.
  bool serve(socket_t sock, PeerKey key, bool fresh) {
    if (!hub_->enter(key)) {
      Conn conn(sock, stopFd_, lim_);
      conn.rawAnswer(503, "Service Unavailable",
                     "too many connections from this account; close some and retry");
      conn.lingerClose();
      closeSock(sock);
      return false;
    }
    bool ret = true;
    bool parked = false;
    {
      Conn conn(sock, stopFd_, lim_);
      tlsConn = &conn;
      bool first = fresh;
      while (!conn.stopRequested()) {
        // Between requests the connection holds no worker: after a short
        // wait it is parked until its next byte arrives.
        if (!conn.hasBuffered() && !readableSoon(sock)) {
          auto wait = first ? lim_.readHeader : lim_.idle;
          if (!conn.stopRequested() &&
              hub_->park(sock, this, key, clockOr(lim_.clock.get()).now() + wait))
            parked = true;
          break;
        }
        if (conn.stopRequested()) break;
        first = false;
        conn.beginRequest();
        bool connectionClosed = false;
        ret = process_request(conn, false, connectionClosed,
                              [&](httplib::Request&) { conn.headersDone(); });
        conn.pending.reset();
        // glibc keeps freed memory of large requests in its arenas; give it back.
        if (conn.takeLarge()) ::malloc_trim(0);
        if (conn.aborted()) break;
        if (conn.headersTooLarge()) {
          conn.rawAnswer(431, "Request Header Fields Too Large", "request headers too large");
          conn.lingerClose();
          break;
        }
        // A request the library refused before it reached us (a malformed
        // request line or header): what follows cannot be trusted to be a
        // request, so the connection ends.
        if (!conn.parsed() || conn.mustClose()) {
          conn.lingerClose();
          break;
        }
        if (!ret || connectionClosed || conn.closeAfter() || conn.timedOut() || conn.failed())
          break;
      }
      tlsConn = nullptr;
    }
    hub_->leave(key);
    if (!parked) closeSock(sock);
    return ret;
  }

 private:
  static void closeSock(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

  // True when a byte (or the end) arrives within a short wait.
  bool readableSoon(int sock) const {
    pollfd p[2] = {{sock, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(kParkAfter.count()));
    if (n <= 0) return false;
    if (p[1].revents & POLLIN) return true;  // stopping: the loop ends
    return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  bool process_and_close_socket(socket_t sock) override {
    int flags = ::fcntl(sock, F_GETFD);
    if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
    int fl = ::fcntl(sock, F_GETFL);
    if (fl >= 0) ::fcntl(sock, F_SETFL, fl | O_NONBLOCK);
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    PeerKey key;
    if (auto uid = platform::tcpPeerUid(sock)) key.uid = static_cast<long>(*uid);
    if (!hub_->allowed(key)) {
      Conn conn(sock, stopFd_, lim_);
      std::string who =
          key.uid < 0 ? "an account that cannot be told" : "account uid " + std::to_string(key.uid);
      conn.rawAnswer(403, "Forbidden",
                     "forbidden: this daemon serves only its own account; the caller is " + who);
      conn.lingerClose();
      closeSock(sock);
      return false;
    }
    return serve(sock, key, true);
  }

  static constexpr std::chrono::milliseconds kParkAfter{20};

  int stopFd_;
  WebLimits lim_;
  ConnHub* hub_;
};

void ConnHub::loop() {
  epoll_event evs[64];
  for (;;) {
    int timeout = 1000;
    const zv::Clock& clock = clockOr(o_.clock.get());
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      if (!byTime_.empty()) {
        const auto due = byTime_.begin()->first;
        clock.idleUntil(due);
        timeout = clock.pollTimeoutMs(due, std::chrono::seconds(1));
      }
    }
    int n = ::epoll_wait(ep_, evs, 64, timeout);
    std::vector<std::pair<int, Entry>> ready;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == o_.stopFd) {
          stopped_ = true;
          return;
        }
        auto it = parked_.find(fd);
        if (it == parked_.end()) continue;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        eraseTime(it->second.deadline, fd);
        ready.emplace_back(fd, it->second);
        parked_.erase(it);
      }
      auto now = clock.now();
      while (!byTime_.empty() && byTime_.begin()->first <= now)
        dropLocked(byTime_.begin()->second);
    }
    for (auto& [fd, e] : ready) {
      LibServer* srv = e.srv;
      PeerKey key = e.key;
      int sock = fd;
      o_.pool->enqueue([srv, sock, key] { srv->serve(sock, key, false); });
    }
  }
}

// The library's task queue over our shared pool.
class PoolQueue final : public httplib::TaskQueue {
 public:
  explicit PoolQueue(WorkerPool* pool) : pool_(pool) {}
  void enqueue(std::function<void()> fn) override { pool_->enqueue(std::move(fn)); }
  void shutdown() override {}  // the pool is shared by both listeners; the server ends it
  void on_idle() override { pool_->reap(); }

 private:
  WorkerPool* pool_;
};

// A listening TCP socket on a numeric loopback address.
Result<int> listenOn(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  std::string addrText = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto fail = [&](const char* op, int e) -> Status {
    return errorStatus("listen tcp " + addrText + ": " + op + ": " + errnoText(e));
  };
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", e);
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

// ---------------------------------------------------------------------------

struct WebServer::Impl {
  WebConfig cfg;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<ConnHub> hub;
  std::unique_ptr<LibServer> v4, v6;
  int fd4 = -1, fd6 = -1;
  std::thread t4, t6;
  int stopFd = -1;
  bool started = false;
  bool signin = false;

  explicit Impl(WebConfig c) : cfg(std::move(c)) {}

  void configure(LibServer& s);
};

void WebServer::Impl::configure(LibServer& s) {
  // The router runs its guards before the body is read (pre-routing), then
  // dispatches from the catch-all handlers; another handler does it all.
  auto handler = cfg.handler;
  const bool guardsFirst = !handler;
  if (!handler) handler = dispatch;
  WorkerPool* p = pool.get();
  s.new_task_queue = [p] { return new PoolQueue(p); };
  s.set_keep_alive_max_count(1000000);
  s.set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(cfg.limits.idle).count()));
  s.set_idle_interval(0, 200000);  // the accept loop wakes up to reap idle workers

  auto guards = [guardsFirst](Request& r, httplib::Response& res) -> bool {
    if (!guardsFirst) return true;
    LibResponse w(res);
    if (applyGuards(w, r)) return true;
    w.finish();
    return false;
  };

  // A body announced with "Expect: 100-continue" is asked for only when the
  // guards pass; a refusal is answered at once.
  s.set_expect_100_continue_handler([guards](const httplib::Request& lr, httplib::Response& res) {
    Request r = buildRequest(lr, tlsConn);
    if (guards(r, res)) return 100;
    if (tlsConn != nullptr) tlsConn->markMustClose();
    askClose(lr);
    return res.status;
  });

  // Runs the handler on a request; the body comes from `reader` when given.
  auto run = [handler](const httplib::Request& lr, httplib::Response& res,
                       const httplib::ContentReader* reader) {
    Conn* conn = tlsConn;
    Request r =
        (conn != nullptr && conn->pending) ? std::move(*conn->pending) : buildRequest(lr, conn);
    if (conn != nullptr) conn->pending.reset();
    LibResponse w(res);
    std::optional<uint64_t> length;
    BodyKind kind = bodyKind(lr, &length);
    std::shared_ptr<ConnBody> body;
    if (reader != nullptr && kind == BodyKind::Announced && conn != nullptr) {
      body = std::make_shared<ConnBody>(conn, length);
      r.setBodySource(body, true);
    } else if (kind == BodyKind::Announced) {
      r.setBodySource(nullptr, true);  // a body on a method that carries none: left unread
    }
    try {
      handler(w, r);
    } catch (const std::exception& e) {
      logLine("web: handler failed on " + r.path + ": " + e.what());
      if (!w.committed()) writeErr(w, 500, "internal error");
    } catch (...) {
      logLine("web: handler failed on " + r.path);
      if (!w.committed()) writeErr(w, 500, "internal error");
    }
    if (body) body->detach();
    constexpr size_t kLarge = 1u << 20;
    if (conn != nullptr && ((body && body->bytesRead() > kLarge) || res.body.size() > kLarge))
      conn->markLarge();
    if (r.bodyLeftUnread()) {
      if (conn != nullptr) conn->markMustClose();
      askClose(lr);
    }
    w.finish();
  };

  s.set_pre_routing_handler([guards, run](const httplib::Request& lr, httplib::Response& res) {
    Request r = buildRequest(lr, tlsConn);
    // Answers go out as the handlers wrote them: the library neither
    // compresses them nor cuts them to a requested range (handlers still see
    // both headers).
    auto& mr = const_cast<httplib::Request&>(lr);
    {
      auto [b, e] = mr.headers.equal_range("Accept-Encoding");
      mr.headers.erase(b, e);
    }
    mr.ranges.clear();
    if (tlsConn != nullptr && tlsConn->headerFault() != nullptr) {
      LibResponse w(res);
      plainError(w, std::string("bad request: ") + tlsConn->headerFault(), 400);
      w.finish();
      tlsConn->markMustClose();
      askClose(lr);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (asksClose(lr)) {
      askClose(lr);
      if (tlsConn != nullptr) tlsConn->markCloseAfter();
    }
    BodyKind kind = bodyKind(lr);
    if (kind == BodyKind::Bad || kind == BodyKind::Unsupported) {
      LibResponse w(res);
      plainError(w, kind == BodyKind::Bad ? "bad Content-Length" : "unsupported transfer encoding",
                 kind == BodyKind::Bad ? 400 : 501);
      w.finish();
      if (tlsConn != nullptr) tlsConn->markMustClose();
      askClose(lr);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!guards(r, res)) {
      if (kind == BodyKind::Announced) {
        if (tlsConn != nullptr) tlsConn->markMustClose();
        askClose(lr);
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string& m = lr.method;
    bool known = m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" ||
                 m == "DELETE" || m == "OPTIONS";
    if (tlsConn != nullptr) tlsConn->pending = std::move(r);
    if (!known) {
      // Other methods (CONNECT, TRACE) go to the router here; any body is left unread.
      run(lr, res, nullptr);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const std::string any = "[\\s\\S]*";
  auto plain = [run](const httplib::Request& lr, httplib::Response& res) { run(lr, res, nullptr); };
  auto withBody = [run](const httplib::Request& lr, httplib::Response& res,
                        const httplib::ContentReader& reader) { run(lr, res, &reader); };
  s.Get(any, plain);
  s.Options(any, plain);
  s.Post(any, withBody);
  s.Put(any, withBody);
  s.Patch(any, withBody);
  s.Delete(any, withBody);
  // Answers the library gives on its own (a malformed request line or
  // header, a request line or header line too long) get a short text; the
  // connection then closes (see serve).
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        Conn* conn = tlsConn;
        if (conn == nullptr || conn->parsed() || !res.body.empty())
          return httplib::Server::HandlerResponse::Unhandled;
        const char* text = "bad request: malformed request line or header";
        if (res.status == 414) {
          text = "request line too long";
        } else if (res.status == 400 && conn->longHeaderLine()) {
          res.status = 431;
          text = "request header line too long";
        }
        res.set_header("Connection", "close");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  s.set_exception_handler(
      [](const httplib::Request& lr, httplib::Response& res, std::exception_ptr) {
        logLine("web: request failed on " + lr.path);
        res.status = 500;
        res.set_content("{\"error\":\"internal error\"}\n", "application/json; charset=utf-8");
      });
}

WebServer::WebServer(WebConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

WebServer::~WebServer() {
  stop();
}

WebStart WebServer::start() {
  Impl& m = *impl_;
  WebStart out;
  if (m.started) {
    out.outcome = WebStartOutcome::BindFailed;
    out.error = "web: already started";
    return out;
  }
  const WebStartHooks& hooks = m.cfg.hooks;
  const std::optional<int> portNum = portNumber(m.cfg.port);
  int port = portNum.value_or(0);
  if (!portNum) {
    out.error = "listen tcp 127.0.0.1:" + m.cfg.port + ": invalid port";
    logLine("web error: " + out.error);
    consolePrint(std::string(brand::kLogPrefix) +
                 " cannot bind the dashboard on http://localhost:" + m.cfg.port + " (" + out.error +
                 ") — running without a dashboard\n");
    return out;
  }
  setDashboardPort(port == 0 ? std::string() : m.cfg.port);
  if (hooks.startDiagCapture) hooks.startDiagCapture();
  if (hooks.outboxStartFlusher) hooks.outboxStartFlusher(m.cfg.port);
  if (hooks.registerRootStore) hooks.registerRootStore();

  // IPv4, again every 250 ms (41 attempts) while a self-update hand-off runs.
  Result<int> fd4 = listenOn("127.0.0.1", port);
  for (int retry = 0; !fd4 && retry < 40; ++retry) {
    if (!hooks.handoffPID || hooks.handoffPID() <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    fd4 = listenOn("127.0.0.1", port);
  }
  if (!fd4) {
    ProbeResult probe = probeZorvaneDashboard(m.cfg.port);
    if (probe.ours) {
      out.outcome = WebStartOutcome::AlreadyRunning;
      out.otherPid = probe.pid;
      out.port = m.cfg.port;
      return out;
    }
    out.outcome = WebStartOutcome::BindFailed;
    out.error = fd4.message();
    logLine("web error: " + out.error);
    consolePrint(std::string(brand::kLogPrefix) +
                 " cannot bind the dashboard on http://localhost:" + m.cfg.port + " (" + out.error +
                 ") — running without a dashboard\n");
    return out;
  }
  m.fd4 = *fd4;
  if (port == 0) port = boundPort(m.fd4);
  const std::string portText = std::to_string(port);
  setDashboardPort(portText);
  out.port = portText;

  if (m.cfg.ipv6) {
    Result<int> fd6 = listenOn("::1", port);
    if (fd6) {
      m.fd6 = *fd6;
      out.ipv6 = true;
    } else {
      logLine("IPv6 loopback [::1]:" + portText + " unavailable (" + fd6.message() +
              ") — serving on 127.0.0.1 only; prefer http://127.0.0.1:" + portText +
              " in your MCP client");
    }
  }
  if (hooks.writeInstanceInfo) hooks.writeInstanceInfo(portText);
  gDashboardBound = true;
  logLine("dashboard → http://localhost:" + portText);
  if (hooks.systemStartRecord) hooks.systemStartRecord();
  if (hooks.agendaStart) hooks.agendaStart();
  if (hooks.startUsageCollector) hooks.startUsageCollector();

  // The local sign-in link.
  SignInOptions so;
  so.port = portText;
  so.printConsole = !m.cfg.asService;
  so.life = m.cfg.signinLife;
  so.clock = m.cfg.signinClock;
  if (m.cfg.signinFile) {
    so.filePath = *m.cfg.signinFile;
  } else if (stateDirSecured()) {
    so.filePath = stateFile(std::string(brand::kSlug) + ".signin");
  }
  startLocalSignIn(so);
  m.signin = true;

  m.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  WorkerPool::Options po;
  po.maxThreads = m.cfg.maxThreads;
  po.minThreads = std::min<size_t>(4, m.cfg.maxThreads);
  po.idleTimeout = m.cfg.workerIdle;
  m.pool = std::make_unique<WorkerPool>(po);
  ConnHub::Options ho;
  ho.stopFd = m.stopFd;
  ho.pool = m.pool.get();
  ho.checkPeer = m.cfg.checkPeerAccount;
  ho.allowed = {::geteuid(), 0};
  for (uid_t u : m.cfg.extraPeerUids)
    ho.allowed.push_back(u);
  ho.maxActivePerPeer = m.cfg.maxConnsPerPeer != 0
                            ? m.cfg.maxConnsPerPeer
                            : std::max<size_t>(1, m.cfg.maxThreads - m.cfg.maxThreads / 4);
  ho.maxParked = m.cfg.maxParked;
  ho.clock = m.cfg.limits.clock;
  m.hub = std::make_unique<ConnHub>(ho);
  m.v4 = std::make_unique<LibServer>(m.stopFd, m.cfg.limits, m.hub.get());
  m.configure(*m.v4);
  m.v4->adopt(m.fd4);
  if (m.fd6 >= 0) {
    m.v6 = std::make_unique<LibServer>(m.stopFd, m.cfg.limits, m.hub.get());
    m.configure(*m.v6);
    m.v6->adopt(m.fd6);
  }
  m.started = true;
  if (m.v6) {
    LibServer* s6 = m.v6.get();
    m.t6 = std::thread([s6, portText] {
      if (!s6->listen_after_bind())
        logLine("web error (IPv6 loopback): accept on [::1]:" + portText + " failed");
    });
  }
  LibServer* s4 = m.v4.get();
  m.t4 = std::thread([s4, portText] {
    if (!s4->listen_after_bind()) logLine("web error: accept on 127.0.0.1:" + portText + " failed");
  });
  out.outcome = WebStartOutcome::Bound;
  return out;
}

void WebServer::stop() {
  Impl& m = *impl_;
  if (!m.started) return;
  m.started = false;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(m.stopFd, &one, sizeof one);
  int fd4 = m.v4 ? m.v4->stopAccepting() : -1;
  int fd6 = m.v6 ? m.v6->stopAccepting() : -1;
  if (m.t4.joinable()) m.t4.join();
  if (m.t6.joinable()) m.t6.join();
  if (fd4 >= 0) ::close(fd4);
  if (fd6 >= 0) ::close(fd6);
  m.hub->stop();  // closes the parked connections; no more are handed to the pool
  m.pool->shutdown();
  m.v4.reset();
  m.v6.reset();
  m.pool.reset();
  m.hub.reset();
  ::close(m.stopFd);
  m.stopFd = -1;
  m.fd4 = m.fd6 = -1;
  if (m.signin) {
    stopLocalSignIn();
    m.signin = false;
  }
  gDashboardBound = false;
}

size_t WebServer::workerThreads() const {
  return impl_->pool ? impl_->pool->threads() : 0;
}
size_t WebServer::peakWorkerThreads() const {
  return impl_->pool ? impl_->pool->peakThreads() : 0;
}
size_t WebServer::parkedConnections() const {
  return impl_->hub ? impl_->hub->parked() : 0;
}

bool dashboardBound() {
  return gDashboardBound.load();
}

ProbeResult probeZorvaneDashboard(std::string_view port) {
  ProbeResult out;
  const int p = portNumber(port).value_or(0);
  if (p == 0) return out;
  httplib::Client cli("127.0.0.1", p);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(2, 0);
  cli.set_write_timeout(2, 0);
  std::string body;
  constexpr size_t kCap = 65536;
  auto res = cli.Get(std::string(kHealthPath), [&](const char* data, size_t len) {
    size_t room = kCap - body.size();
    body.append(data, std::min(room, len));
    return body.size() < kCap;
  });
  if (!res && body.empty()) return out;
  auto v = parseJSON(body);
  if (!v || !v->is_object()) return out;
  const Json* pid = findKey(*v, "pid");
  if (pid != nullptr && pid->is_number_integer()) out.pid = pid->get<int>();
  const Json* marker = findKey(*v, kHealthMarker);
  out.ours = marker != nullptr && marker->is_string() && !marker->get<std::string>().empty();
  return out;
}

}  // namespace zv::web
