// The HTTP request and answer as every handler of the daemon sees them, free
// of the HTTP library: the server adapts its own types to these, and tests
// build a Request by hand and answer into a TestResponse (base/httprecorder.h).
// They live in base so that every area can serve REST routes without linking
// the server; the names stay in zv::web.
//
// Request: method, decoded path, raw and decoded query, headers (names compared
// ignoring ASCII case), the remote address as "host:port" ("127.0.0.1:54321",
// "[::1]:54321"; empty when there is no network peer), a context table for
// values that one layer hands to the next (the agent identity, …), and the
// body, read from the connection only when a handler asks for it, through a
// limit the handler gives.
//
// Response: zv::HttpResponse plus a few more operations. It follows the
// semantics handlers are written for: the first setStatus or write commits the
// status and headers; later header changes and status calls have no effect.
// An answer may also be streamed (stream): the server sends the headers and
// then hands the function a sink that sends each piece at once.
//
// Thread-safety: a Request and its Response belong to one request and are used
// by one thread at a time (the request's own worker). Connection::closed and
// waitClosed may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_iface.h"

namespace zv::web {

// Orders header names ignoring ASCII case.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using HeaderMap = std::multimap<std::string, std::string, HeaderNameLess>;

struct QueryPair {
  std::string key;
  std::string value;
};

// The query text parsed the way URL query strings are: pairs split at "&",
// key and value at the first "=", "+" read as a blank and %XX unescaped. A
// pair with a bad escape or a ";" is dropped and makes `ok` false; empty
// pieces ("&&") are skipped.
struct ParsedQuery {
  std::vector<QueryPair> pairs;
  bool ok = true;
};
ParsedQuery parseQuery(std::string_view raw);

// One value of %XX-unescaping with "+" as a blank; nullopt on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s);

// How a body read ended.
struct BodyRead {
  std::string_view bytes;  // at most `limit` bytes of the body
  bool tooLarge = false;   // the body is longer than the limit
  bool failed = false;     // the connection failed or timed out before the body ended,
                           // or the body's framing is malformed (`bad`)
  bool bad = false;        // malformed framing (a chunk size that is not one)
  bool busy = false;       // the process's budget for buffered bodies is used up
  bool ok() const { return !tooLarge && !failed && !busy; }
};

// How one step of reading a body from its source ended.
enum class BodyStep {
  End,     // the whole body has been appended
  Over,    // the body holds more than `room` further bytes (what was not
           // appended is still unread: a later step with more room goes on)
  Failed,  // the connection failed or timed out
  Bad,     // malformed framing
  Busy,    // `reserve` refused
};

// Where a body comes from (the server's connection). `read` appends body bytes
// to `out`, at most `room` of them, calling `reserve(n)` before it appends n
// bytes (a refusal ends the step with Busy). A body known to be longer than
// `room` (a declared length, or a chunk size) ends the step with Over before
// anything is read, so an oversized body is refused without waiting for it.
struct BodySource {
  virtual ~BodySource() = default;
  virtual BodyStep read(std::string& out, size_t room,
                        const std::function<bool(size_t)>& reserve) = 0;
};

// Every body held in memory by a request is charged to one process-wide
// budget (256 MiB; a test lowers it, base/testing/bodybudget.h); a read that
// would pass it ends Busy, and the charge is given back when the request
// ends.
inline constexpr const char* kBodyBusyText =
    "server busy: too many request bodies held at once; retry shortly";
size_t bodyBytesHeld();

// The connection a request arrived on, for handlers that hold it long (event
// streams, long waits).
struct Connection {
  virtual ~Connection() = default;
  // Lifts the request's read and write deadlines (an event stream lives long).
  virtual void clearDeadlines() = 0;
  // True once the peer has gone or the server is stopping.
  virtual bool closed() = 0;
  // Waits up to `d`; returns true as soon as closed() holds.
  virtual bool waitClosed(std::chrono::milliseconds d) = 0;
};

class Request {
 public:
  std::string method;
  std::string path;      // decoded
  std::string rawQuery;  // the text after "?", as received
  HeaderMap headers;
  std::string remoteAddr;      // "host:port", "[v6host]:port", or empty
  Connection* conn = nullptr;  // absent for requests built in tests

  // Builds a request from a method and a target "/path?query" (path unescaped).
  static Request make(std::string_view method, std::string_view target);

  // First value of a header; empty when absent.
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Replaces every value of the header with one value.
  void setHeader(std::string_view name, std::string_view value);
  void delHeader(std::string_view name);

  // Decoded query pairs (computed once from rawQuery).
  const ParsedQuery& query() const;
  // First value of a query parameter; empty when absent.
  std::string queryValue(std::string_view key) const;
  std::vector<std::string> queryValues(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  // Replaces the raw query (the decoded pairs follow).
  void setRawQuery(std::string raw);

  // Value of the first cookie of that name (cookie headers parsed the way
  // browsers send them); nullopt when there is none.
  std::optional<std::string> cookie(std::string_view name) const;

  // Reads the body through a limit: never more than `limit` bytes are taken
  // from the connection, and a body declared longer is refused before any of
  // it is read. A later call with a larger limit goes on reading where the
  // earlier one stopped; bytes already read are reused.
  BodyRead readBody(size_t limit);
  // Replaces the body (a layer that rewrote it, or a test).
  void setBody(std::string body);
  // True when a body was announced (Content-Length above 0 or chunked).
  bool hasBody() const;
  // For the server: where the body comes from; `announced` tells whether the
  // request announced one.
  void setBodySource(std::shared_ptr<BodySource> src, bool announced);
  // For the server: true when a body was announced but not read to its end.
  bool bodyLeftUnread() const;

  // Context values handed from one layer to the next.
  void setCtx(std::string key, std::any value) { ctx_[std::move(key)] = std::move(value); }
  const std::any* ctx(std::string_view key) const;
  template <class T>
  const T* ctxAs(std::string_view key) const {
    const std::any* v = ctx(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  // The share of the body budget this request holds; copies hold none.
  struct BodyCharge {
    size_t bytes = 0;
    BodyCharge() = default;
    BodyCharge(const BodyCharge&) {}
    BodyCharge(BodyCharge&& o) noexcept : bytes(o.bytes) { o.bytes = 0; }
    BodyCharge& operator=(const BodyCharge&);
    BodyCharge& operator=(BodyCharge&& o) noexcept;
    ~BodyCharge();
  };

  std::map<std::string, std::any, std::less<>> ctx_;
  mutable std::optional<ParsedQuery> query_;
  std::shared_ptr<BodySource> bodySrc_;
  bool bodyAnnounced_ = false;
  bool bodyLoaded_ = false;
  bool bodyEnded_ = false;   // the whole body is in body_
  bool bodyFailed_ = false;  // the connection failed while reading
  bool bodyBad_ = false;     // malformed framing
  bool bodyBusy_ = false;    // the body budget refused
  std::string body_;
  BodyCharge charge_;
};

// Sends the pieces of a streamed answer.
struct StreamSink {
  virtual ~StreamSink() = default;
  // Sends one piece at once; false when the peer is gone (stop streaming).
  virtual bool write(std::string_view piece) = 0;
  // False once the peer is gone or the server stops.
  virtual bool alive() = 0;
  // Ends the answer as failed: the connection closes without the closing
  // chunk, so the client sees an incomplete transfer, never a whole one.
  virtual void abort() {}
};
using StreamFn = std::function<void(StreamSink& sink)>;

class Response : public zv::HttpResponse {
 public:
  // Adds a header value beside the ones already set (Set-Cookie, Vary, …).
  virtual void addHeader(std::string_view key, std::string_view value) = 0;
  virtual void delHeader(std::string_view key) = 0;
  // First value of an answer header; empty when absent.
  virtual std::string header(std::string_view key) const = 0;
  // The status sent or to be sent (200 until set).
  virtual int status() const = 0;
  // True once the status is committed (setStatus, write or stream called).
  virtual bool committed() const = 0;
  // Streams the answer: the headers are sent with the status, then `fn` runs
  // on the request's worker after the handler returned, with a sink that
  // sends each piece at once. Nothing else may be written afterwards.
  virtual void stream(StreamFn fn) = 0;
  // Ends the connection without an answer.
  virtual void abortConnection() = 0;
};

// A redirect the way the standard library answers one: Location set, and for
// GET and HEAD a short HTML body naming the target.
void redirect(Response& w, const Request& r, std::string_view url, int status);
// A plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, the text and a line break.
void plainError(Response& w, std::string_view text, int status);

}  // namespace zv::web
