/*
 * Sends JSON requests through libcurl, signs those for the base address and turns each outcome
 * into a CallResult. JSON copies the current key and passes it to JSONWith, which calls doWith;
 * that encodes the request once and runs send for each attempt, and JSONWith decodes the last
 * body. Each send has its own curl handle, whose callbacks fill a Transfer on the stack. The lock
 * covers only the id and the key, so the public members must be set before threads share the
 * client.
 */
#include "peerwire/client.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "peerwire/keystore.h"
#include "peerwire/urls.h"
#include "platform/trust.h"

namespace zv::peerwire {

namespace {

constexpr size_t kErrorCap = 64 * 1024;
constexpr size_t kDiscardCap = 1024 * 1024;
constexpr size_t kDecodeCap = 32 * 1024 * 1024;

// Builds the DOM like nlohmann's own parser, but keeps integers beyond 64
// bits as their decimal text instead of turning them into floating point.
class KeepBigIntegers {
 public:
  // The false makes the DOM builder report errors through its return value instead of throwing.
  explicit KeepBigIntegers(Json& out) : dom_(out, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  // The parser also reports integers too large for 64 bits here, with their source text. So
  // 18446744073709551616 becomes a string, while 1.5 and 1e3 contain other characters than digits
  // and stay floating point.
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    bool integral = !s.empty() && std::all_of(s.begin() + (s[0] == '-' ? 1 : 0), s.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
    if (integral) {
      Json::string_t copy = s;
      return dom_.string(copy);
    }
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t p, const std::string& t, const nlohmann::detail::exception& e) {
    failed_ = true;
    return dom_.parse_error(p, t, e);
  }
  bool failed() const { return failed_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  bool failed_ = false;
};

// State of one curl_easy_perform, reached by the callbacks through their user pointer. The cap
// holds for answers below 300; error answers use kErrorCap.
struct Transfer {
  CURL* h = nullptr;
  std::string body;
  size_t cap = 0;
  std::string date;
  std::string retryAfter;
  const CallContext* ctx = nullptr;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
  size_t cap = code >= 300 ? kErrorCap : t->cap;
  if (t->body.size() < cap) t->body.append(p, std::min(len, cap - t->body.size()));
  // Reports the whole chunk as consumed even when it was cut, since a smaller count makes curl
  // fail the transfer. With 65000 bytes held of an error body, a chunk of 1000 adds 536 and the
  // rest is dropped.
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(p, len);
  auto colon = line.find(':');
  // Status lines and the blank end line have no colon and are passed over. A repeated header
  // overwrites the earlier value.
  if (colon != std::string_view::npos) {
    std::string name = toLower(line.substr(0, colon));
    std::string value(trimSpace(line.substr(colon + 1)));
    if (name == "date") t->date = value;
    if (name == "retry-after") t->retryAfter = value;
  }
  return len;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  // A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which send then maps to
  // closed or timeout.
  return t->ctx->done() ? 1 : 0;
}

// Reads the whole-seconds form only: "30" and "+30" give 30, while an HTTP date, a negative number
// or an empty value gives 0, meaning no wait was asked for.
std::chrono::seconds parseRetryAfter(const std::string& v) {
  std::string_view s = trimSpace(v);
  if (s.empty()) return std::chrono::seconds(0);
  long long n = 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::chrono::seconds(0);
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::chrono::seconds(0);
    n = n * 10 + (s[i] - '0');
    if (n > 1000000000) break;
  }
  if (neg || n < 1) return std::chrono::seconds(0);
  return std::chrono::seconds(n);
}

CallResult failure(CallError kind, Status err) {
  CallResult r;
  r.kind = kind;
  r.err = std::move(err);
  return r;
}

}  // namespace

std::string APIError::text() const {
  return "http " + std::to_string(Status) + " " + Code + " " + Message;
}

std::chrono::nanoseconds defaultRateLimitWait(int attempt, std::chrono::nanoseconds retryAfter) {
  using namespace std::chrono;
  nanoseconds w = std::max<nanoseconds>(BackoffAt(attempt), retryAfter);
  // The random part keeps clients limited at the same moment from resending together. A wait of 10
  // s becomes 10 to 15 s; one of 100 s could reach 150 s and is cut to 120 s.
  auto extra = static_cast<long long>(uniform01() * static_cast<double>(w.count() / 2 + 1));
  nanoseconds out = w + nanoseconds(extra);
  return std::min<nanoseconds>(out, seconds(120));
}

Result<Json> Decode(std::string_view bytes) {
  Json out;
  KeepBigIntegers sax(out);
  // The last argument turns off the check that the input ends after the first value.
  bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &sax, Json::input_format_t::json, false);
  if (!ok || sax.failed()) return Status::invalidArgument("not a JSON value");
  return out;
}

Client::Client(std::string base, std::string id, Key key)
    : id_(std::move(id)), key_(std::move(key)) {
  // Paths bring their own leading slash, so one left on the base would be doubled in url and
  // SameServer.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  Base = std::move(base);
}

// Returns a copy, so signing happens outside the lock and a later SetKey does not touch a running
// request.
Key Client::key() const {
  std::lock_guard lock(mu_);
  return key_;
}
void Client::SetKey(Key k) {
  std::lock_guard lock(mu_);
  key_ = std::move(k);
}
std::string Client::ID() const {
  std::lock_guard lock(mu_);
  return id_;
}
void Client::SetID(std::string id) {
  std::lock_guard lock(mu_);
  id_ = std::move(id);
}

std::string Client::url(std::string_view path) const {
  if (hasPrefix(path, "http://") || hasPrefix(path, "https://")) return std::string(path);
  return Base + std::string(path);
}

bool Client::SameServer(std::string_view address) const {
  // The added slash ends the host name: a base with host "cloud" does not match an address with
  // host "cloud2".
  return hasPrefix(address, Base + "/");
}

Client::Sent Client::send(const CallContext& ctx, const Key* key, std::string_view method,
                          std::string_view path, bool hasBody, std::string_view body,
                          size_t cap) const {
  Sent out;
  std::string address = url(path);
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) {
    out.result = failure(CallError::transport, Status::error("http: no handle"));
    return out;
  }
  // The same upper-case text is signed and sent, so the signature matches the method on the wire.
  std::string m = toUpper(method);
  // Nothing owns this list until the unique_ptr below takes it. The early returns in between come
  // before the first add, and a new one must do so too.
  struct curl_slist* headers = nullptr;
  auto add = [&](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
  bool same = SameServer(address);
  if (same) {
    // A missing key stops only requests to the own server; other addresses go out unsigned.
    if (key == nullptr || !key->valid()) {
      out.result = failure(CallError::noKey, Status::error("no device key"));
      return out;
    }
    Result<ParsedURL> p = parseURL(address);
    std::string signedPath = p.isOk() ? p->path : std::string();
    Result<std::string> auth = key->Header(m, signedPath, hasBody ? body : std::string_view(),
                                           std::chrono::system_clock::now());
    if (!auth.isOk()) {
      out.result = failure(CallError::noKey, auth.status());
      return out;
    }
    add("Authorization: " + *auth);
    std::string id = ID();
    if (!id.empty() && !IDHeader.empty()) add(IDHeader + ": " + id);
  }
  if (!VersionHeader.empty()) add(VersionHeader + ": " + Version);
  if (!UserAgent.empty()) add("User-Agent: " + UserAgent);
  if (hasBody) add("Content-Type: application/json");
  // An empty value removes curl's own Expect header, which could hold back a larger body while
  // waiting for a 100 answer.
  add("Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(headers, curl_slist_free_all);

  Transfer t;
  t.h = h.get();
  t.cap = cap;
  t.ctx = &ctx;
  auto limit = std::min<std::chrono::steady_clock::duration>(TimeLimit, ctx.remaining());
  // curl reads a timeout of 0 as no limit, so a remainder of 0.4 ms, which rounds down to 0, is
  // raised to 1 ms.
  long limitMs = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  const std::string caFile = platform::trustStoreFile();
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  if (hasBody) {
    // curl keeps this pointer without copying, so the body must live until the transfer ends. The
    // option also selects POST, and CURLOPT_CUSTOMREQUEST puts the real method in its place.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (m == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    // Without this curl would wait for a body that a HEAD answer does not have.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limitMs);
  // Keeps curl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // curl calls the progress function only when this is 0; without it a cancelled context would not
  // stop the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  auto t0 = std::chrono::system_clock::now();
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    StatusCode code = rc == CURLE_OPERATION_TIMEDOUT ? StatusCode::timeout : StatusCode::ioError;
    if (rc == CURLE_ABORTED_BY_CALLBACK)
      code = ctx.cancelled() ? StatusCode::closed : StatusCode::timeout;
    out.result = failure(
        CallError::transport,
        Status::error(code, std::string(m) + " " + address + ": " + curl_easy_strerror(rc)));
    return out;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Runs for error answers as well, before the status is judged, and on the calling thread.
  if (OnServerTime && same && !t.date.empty()) {
    time_t st = curl_getdate(t.date.c_str(), nullptr);
    if (st != -1) {
      auto now = std::chrono::system_clock::now();
      // Pairs the server's time with the middle of the exchange: for a request of 200 ms, the
      // local time 100 ms after its start.
      OnServerTime(std::chrono::system_clock::from_time_t(st), t0 + (now - t0) / 2);
    }
  }
  out.result.status = static_cast<int>(status);
  if (status < 300) {
    out.body = std::move(t.body);
    return out;
  }
  std::string code, message;
  // The false yields a discarded value instead of an exception, so a body that is not JSON leaves
  // code and message empty.
  nlohmann::json j = nlohmann::json::parse(t.body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end() && it->is_string()) code = *it;
    if (auto it = j.find("message"); it != j.end() && it->is_string()) message = *it;
  }
  APIError api{static_cast<int>(status), code, message};
  out.result.api = api;
  // The order matters: "revoked" must be tested before the general 401 branch. A 401
  // "invalid_token" passes both and ends as a plain api error.
  if (status == 401 && code == "revoked") {
    out.result.kind = CallError::revoked;
    out.result.err = Status::permissionDenied("revoked");
  } else if (status == 401 && code != "invalid_token") {
    out.result.kind = CallError::unauthorized;
    out.result.err = Status::permissionDenied("unauthorized");
  } else if (status == 403 && code == "pending") {
    out.result.kind = CallError::pending;
    out.result.err = Status::busy("pending");
  } else {
    out.result.kind = CallError::api;
    out.result.err = Status::error(api.text());
    // Set for kind api only, the one kind that IsRateLimited accepts.
    out.result.retryAfter = parseRetryAfter(t.retryAfter);
  }
  return out;
}

Client::Sent Client::doWith(const CallContext& ctx, const Key* key, std::string_view method,
                            std::string_view path, const Json* request, size_t cap) const {
  std::string body;
  if (request != nullptr) {
    try {
      // dump throws on strings that are not valid UTF-8.
      body = request->dump();
    } catch (const std::exception& e) {
      Sent s;
      s.result = failure(CallError::marshal, Status::invalidArgument(e.what()));
      return s;
    }
  }
  Sent last;
  for (int attempt = 0;; ++attempt) {
    // Each attempt is signed anew with the current time, over the same encoded body.
    last = send(ctx, key, method, path, request != nullptr, body, cap);
    // Attempts 0 to 5 make six sends with five waits; the sixth 429 goes back to the caller.
    if (!last.result.IsRateLimited() || attempt == 5) return last;
    auto wait = rateLimitWait(attempt, last.result.retryAfter);
    // When the sleep reports false, the caller gets the last 429 answer, not a transport error.
    if (!ctx.sleepFor(wait)) return last;
  }
}

CallResult Client::JSON(const CallContext& ctx, std::string_view method, std::string_view path,
                        const Json* request, Json* target) const {
  // The local copy must outlive the call, because JSONWith receives a pointer to it.
  Key k = key();
  return JSONWith(ctx, k.valid() ? &k : nullptr, method, path, request, target);
}

CallResult Client::JSONWith(const CallContext& ctx, const Key* key, std::string_view method,
                            std::string_view path, const Json* request, Json* target) const {
  Sent s = doWith(ctx, key, method, path, request, target == nullptr ? kDiscardCap : kDecodeCap);
  if (!s.result.ok()) {
    // A failed call reports status 0; for an HTTP refusal the code remains in api.Status.
    s.result.status = 0;
    return s.result;
  }
  // A 204 leaves the target as it was.
  if (s.result.status == 204 || target == nullptr) return s.result;
  Result<Json> j = Decode(s.body);
  if (!j.isOk()) {
    // The status stays set here, unlike in the failures above, and the target is not changed. An
    // empty body with status 200 ends here, as does an answer cut in the middle of its value by
    // the size cap.
    s.result.kind = CallError::badJSON;
    s.result.err = Status::corruption("bad JSON from server: " + j.message());
    return s.result;
  }
  *target = std::move(*j);
  return s.result;
}

}  // namespace zv::peerwire
