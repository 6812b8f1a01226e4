// The server's connection layer over cpp-httplib, shared by the server's own
// files (server_parts.h and the server*.cpp files) and included by nothing else:
// - PendingHead / readHead: the next header block gathered as its bytes
//   arrive, without waiting, until the library's parser can take it whole
//   (so an unfinished block is kept with the parked connection, not in a
//   worker);
// - Conn: our stream under the library's request parser; a non-blocking
//   socket with the per-request deadlines (headers, whole request, answer,
//   idle), the check of the header block as it streams past, the linger
//   close, and the wake-up of every blocked read or write when the server
//   stops;
// - LibResponse: our Response over the library's, with event streams;
// - ConnBody: the body read on demand, a declared length or chunked framing
//   decoded here;
// - the request's framing as the library parsed it (buildRequest, bodyKind,
//   asksClose, askClose).
//
// Thread-safety: a PendingHead belongs to whoever holds the connection (the
// parking thread or one worker). A Conn, its LibResponse and its ConnBody
// belong to the one worker that serves the connection; only stopRequested, closed and
// waitClosed are called from the handler's own threads (event streams).
#pragma once

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "web/request.h"
#include "web/server.h"

namespace zv::web::server_detail {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
// The most a request line and headers may take together.
constexpr size_t kMaxHeaderBytes = 1u << 20;
// After an answer that left a body unread: how long the rest is drained
// before the connection is closed, so the peer reads the answer instead of
// a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 256u << 20;
// The library's limit on one request line or header line.
constexpr size_t kMaxHeaderLine = 8192;

// ---------------------------------------------------------------------------
// The next header block, gathered as its bytes arrive.

// Where a header block stands, read the way the library's parser takes it:
// it ends at the first bare CRLF line after the request line; a request line
// the parser refuses, or a header line over its limit, is answered by the
// parser before the end, so such a block is ready too.
struct HeadProgress {
  enum class State { Partial, Complete, Refused };
  State state = State::Partial;
  size_t scanned = 0;    // bytes looked at
  size_t lineStart = 0;  // where the current line begins
  bool requestLine = true;
  size_t end = 0;  // Complete: the length of the block
};

// Looks at the bytes past p.scanned; returns the state.
HeadProgress::State scanHead(std::string_view bytes, HeadProgress& p);

// The bytes of a request read so far (the header block and whatever came
// after it in the same reads), and when its first byte came.
struct PendingHead {
  std::string bytes;
  Clock::time_point started{};
  HeadProgress progress;
  bool empty() const { return bytes.empty(); }
  // The parser can take the block without waiting on the socket.
  bool ready() const {
    return progress.state != HeadProgress::State::Partial || bytes.size() > kMaxHeaderBytes;
  }
};

enum class HeadRead {
  Ready,   // the parser can take it (see PendingHead::ready), or `room` is used up
  Wait,    // nothing more is ready on the socket
  End,     // the peer finished sending
  Failed,  // the socket failed
};

// Reads what the non-blocking socket has ready onto `h`, never waiting,
// until the block is ready; adds at most `room` bytes.
HeadRead readHead(int fd, PendingHead& h, const zv::Clock& clock, size_t room = SIZE_MAX);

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
    if (hasBuffered()) return true;
    return const_cast<Conn*>(this)->waitIO(POLLIN, readDeadline());
  }
  bool is_writable() const override {
    return const_cast<Conn*>(this)->waitIO(POLLOUT, writeDeadline_);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (inHeaders_ && headerBytes_ > kMaxHeaderBytes) {
      headersTooLarge_ = true;
      failed_ = true;
      return -1;
    }
    if (headPos_ < head_.bytes.size()) return takeHead(ptr, size);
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
  // Carries on with the bytes gathered while the connection was parked.
  void resume(PendingHead head) {
    head_ = std::move(head);
    headPos_ = 0;
  }
  // After a request: what is left unread (a pipelined request) starts the next head.
  void nextHead() {
    head_.bytes.erase(0, headPos_);
    headPos_ = 0;
    head_.bytes.append(buf_ + bufPos_, bufLen_ - bufPos_);
    bufPos_ = bufLen_ = 0;
    head_.progress = HeadProgress{};
    head_.started = clk().now();
  }
  // Reads what is ready of the next header block, never waiting.
  HeadRead gather() {
    HeadRead r = readHead(fd_, head_, clk());
    if (r == HeadRead::Failed) failed_ = true;
    return r;
  }
  bool headEmpty() const { return head_.empty(); }
  // The unfinished block, to be kept while the connection is parked.
  PendingHead& head() { return head_; }
  void beginRequest() {
    const auto now = clk().now();
    // The limits run from the request's first byte.
    const auto t0 = head_.empty() ? now : std::min(head_.started, now);
    inHeaders_ = true;
    headerBytes_ = head_.progress.state == HeadProgress::State::Complete ? head_.progress.end
                                                                         : head_.bytes.size();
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
  bool hasBuffered() const { return headPos_ < head_.bytes.size() || bufPos_ < bufLen_; }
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
  ssize_t takeHead(char* ptr, size_t size) {
    size_t n = std::min(size, head_.bytes.size() - headPos_);
    const char* from = head_.bytes.data() + headPos_;
    std::memcpy(ptr, from, n);
    if (inHeaders_) scanHeaders(from, n);
    headPos_ += n;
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
  PendingHead head_;  // read first, before buf_
  size_t headPos_ = 0;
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

// The connection the current worker serves (null outside a request).
extern thread_local Conn* tlsConn;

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
  void writeOwned(std::string body) override {
    if (streamFn_) return;
    committed_ = true;
    if (res_.body.empty())
      res_.body = std::move(body);
    else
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

// The request as the router sees it, from the library's parse.
Request buildRequest(const httplib::Request& lr, Conn* conn);

enum class BodyKind { None, Announced, Bad, Unsupported };

// How the request frames its body; `length` is the declared length (unset
// for a chunked body).
BodyKind bodyKind(const httplib::Request& lr, std::optional<uint64_t>* length = nullptr);

// True when a Connection header holds the token "close".
bool asksClose(const httplib::Request& lr);

// The library writes "Connection: close" when the request asks for it.
void askClose(const httplib::Request& lr);

}  // namespace zv::web::server_detail
