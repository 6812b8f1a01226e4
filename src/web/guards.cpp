/*
 * Decides whether a dashboard request may go on, from its Host and Origin headers, its peer
 * address and its session cookie. Host and origin checks reduce their input to a host and port and
 * compare them with the local names and the port stored at start. Session checks look the cookie's
 * token up in a table held by the run's services, and ask an optional hand-off source about tokens
 * the table lacks. The port also forms part of the cookie's name, so it has to be set before
 * sessions are made or read. A "require" or "enforce" function that returns false has already
 * written the answer, and its caller must stop there.
 */
#include "web/guards.h"

#include "web/agentdoor.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/hash.h"
#include "base/http_iface.h"
#include "projects/services.h"

namespace zv::web {

namespace {

// Process-wide: the port the process's one dashboard listens on (WebServer::start).
std::shared_mutex gPortMu;
// While this is empty, isLocalHostPort compares names only and the session cookie has no port in
// its name.
std::string gPort;

// The dashboard sessions of one run and its hand-off source, in the run's
// services object.
struct WebSessions {
  // Two locks for two independent fields; no function here holds both at once, so they need no
  // order.
  std::mutex mu;
  // Maps a token to the end of its life. Entries past that time stay until they are erased, so a
  // reader has to compare the time itself.
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>>
      byToken;  // guarded by mu
  std::mutex handoffMu;
  SessionHandoff handoff;  // guarded by handoffMu
};

WebSessions& sessions() {
  return projects::services().state<WebSessions>();
}

constexpr auto kSessionLife = std::chrono::seconds(2592000);  // 30 days

// Removes any number of brackets of either kind at both ends: "[::1]" becomes "::1".
std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']'))
    s.remove_suffix(1);
  return s;
}

// Host names are case-insensitive, and a name with one trailing dot is the
// same fully qualified name ("localhost." is "localhost").
bool isLocalName(std::string_view h) {
  // Only one dot is dropped, so "localhost.." stays unequal, and a lone "." is kept as it is.
  if (h.size() > 1 && h.back() == '.') h.remove_suffix(1);
  auto is = [&](std::string_view want) {
    if (h.size() != want.size()) return false;
    for (size_t i = 0; i < h.size(); ++i) {
      char c = h[i];
      // Only the given name is lower-cased, so the names compared with it must be written in lower
      // case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != want[i]) return false;
    }
    return true;
  };
  return is("127.0.0.1") || is("localhost") || is("::1");
}

// The date form of cookie expiries: "Wed, 21 Oct 2015 07:28:00 GMT".
std::string httpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names, because a cookie date must not follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// The host part ("host:port" as written) of an absolute URL, or nullopt when
// the text does not parse as one. Only what the origin check needs: scheme
// (lower-cased) and authority.
struct OriginParts {
  std::string scheme;
  std::string host;
};
std::optional<OriginParts> parseOrigin(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) s = s.substr(0, hash);
  OriginParts o;
  // Scheme: a letter, then letters, digits, "+", "-", "."; ends at ":".
  size_t i = 0;
  // Stops at the first character that cannot belong to a scheme; only if that is ":" is there a
  // scheme. Digits and signs are not accepted in first place.
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') && i > 0) continue;
    break;
  }
  std::string_view rest = s;
  if (i < s.size() && s[i] == ':') {
    if (i == 0) return std::nullopt;  // missing protocol scheme
    for (size_t k = 0; k < i; ++k) {
      char c = s[k];
      o.scheme.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    }
    rest = s.substr(i + 1);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) rest = rest.substr(0, q);
  if (o.scheme.empty() || rest.substr(0, 2) != "//") return o;  // no authority
  std::string_view auth = rest.substr(2);
  size_t slash = auth.find('/');
  if (slash != std::string_view::npos) auth = auth.substr(0, slash);
  // What stands before the last "@" is user information: "localhost@other:80" has the host
  // "other:80", so a local name in front does not count.
  size_t at = auth.rfind('@');
  std::string_view host = at == std::string_view::npos ? auth : auth.substr(at + 1);
  if (host.find('%') != std::string_view::npos) return std::nullopt;  // escaped host: never local
  // The port, when written, must be digits.
  std::string_view port;
  // An IPv6 address has colons of its own, so its port is looked for only after the closing
  // bracket.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  // An empty port passes this loop, as in "localhost:"; the comparison in isLocalHostPort decides
  // about it.
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  o.host = std::string(host);
  return o;
}

}  // namespace

std::string dashboardPort() {
  std::shared_lock lk(gPortMu);
  return gPort;
}

void setDashboardPort(std::string port) {
  std::unique_lock lk(gPortMu);
  gPort = std::move(port);
}

// Splits at the last colon. "[::1]:8080" gives "::1" and "8080"; "localhost" has no colon and
// "::1" too many, so both give nullopt. The port's text is not checked and may be empty.
std::optional<HostPort> splitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  HostPort out;
  size_t j = 0, k = 0;
  // front() is valid here because a colon was found, so the text is not empty.
  if (hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 == hp.size()) return std::nullopt;  // no port after "]"
    if (end + 1 != i) return std::nullopt;          // "]" not followed by the last ":"
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) return std::nullopt;  // too many colons
  }
  // j and k skip the brackets already accounted for, so one found from there on is misplaced.
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  out.port = std::string(hp.substr(i + 1));
  return out;
}

bool isLocalHostPort(std::string_view hostport) {
  std::string host, port;
  if (auto hp = splitHostPort(hostport)) {
    host = std::move(hp->host);
    port = std::move(hp->port);
  } else {
    // Text that does not split is taken as a bare host without a port, which is how "localhost"
    // and "::1" still reach the name check.
    host = std::string(hostport);
  }
  if (!isLocalName(trimBrackets(host))) return false;
  std::string want = dashboardPort();
  if (want.empty()) return true;
  // Once the port is known it has to be written out: with 8080 stored, "localhost:8080" passes and
  // "localhost" does not.
  return !port.empty() && port == want;
}

bool isLocalOrigin(std::string_view origin) {
  auto o = parseOrigin(origin);
  if (!o || o->scheme != "http" || o->host.empty()) return false;
  return isLocalHostPort(o->host);
}

// The Host check comes first and applies to requests with or without an Origin.
bool enforceLocalOrigin(Response& w, const Request& r) {
  if (!isLocalHostPort(r.header("Host"))) {
    writeErr(w, 403, "forbidden: unexpected Host header");
    return false;
  }
  std::string origin = r.header("Origin");
  // Without an Origin there is nothing to compare, and no cross-origin headers are needed.
  if (origin.empty()) return true;
  if (!isLocalOrigin(origin)) {
    writeErr(w, 403, "forbidden: cross-origin request");
    return false;
  }
  // The origin is repeated exactly, since browsers refuse "*" together with credentials. Vary
  // keeps a cache from giving this answer to another origin.
  w.setHeader("Access-Control-Allow-Origin", origin);
  w.setHeader("Access-Control-Allow-Credentials", "true");
  w.setHeader("Vary", "Origin");
  return true;
}

// Browsers add these headers themselves and page scripts cannot set them; a request with neither
// counts as coming from another kind of client.
bool isBrowserRequest(const Request& r) {
  return !r.header("Sec-Fetch-Site").empty() || !r.header("Sec-Fetch-Mode").empty();
}

bool isCrossSiteFetch(const Request& r) {
  std::string site = r.header("Sec-Fetch-Site");
  for (char& c : site)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // "none" marks a request the user started, such as a typed address. "same-site" counts as
  // cross-site here, and a missing header does not.
  return !site.empty() && site != "same-origin" && site != "none";
}

bool requireAgentDoorCaller(Response& w, const Request& r) {
  if (!isCrossSiteFetch(r) || isWebAuthed(r)) return true;
  plainError(w, "{\"error\":\"unauthorized\"}", 401);
  return false;
}

bool isLoopbackReq(const Request& r) {
  // Expects an address with its port: the text from the last colon on is cut, so "[::1]:40000"
  // becomes "::1". An empty address counts as loopback.
  std::string_view a = r.remoteAddr;
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos) a = a.substr(0, colon);
  a = trimBrackets(a);
  return a.empty() || isLocalName(a);
}

// A session is enough from anywhere. Without one, the peer must be loopback and send neither an
// Origin nor browser fetch headers; otherwise requireWebAuth writes the refusal.
bool requireLocalAPIAuth(Response& w, const Request& r) {
  if (isWebAuthed(r)) return true;
  if (isLoopbackReq(r) && r.header("Origin").empty() && !isBrowserRequest(r)) return true;
  return requireWebAuth(w, r);
}

bool requireWebAuth(Response& w, const Request& r) {
  if (isWebAuthed(r)) return true;
  // API callers get a 401 with JSON, while other paths are sent to the login page.
  if (r.path.rfind("/api", 0) == 0) {
    plainError(w, "{\"error\":\"unauthorized\"}", 401);
  } else {
    redirect(w, r, "/login", 302);
  }
  return false;
}

bool isWebAuthed(const Request& r) {
  auto token = r.cookie(sessionCookieName());
  if (!token) return false;
  auto now = std::chrono::system_clock::now();
  WebSessions& t = sessions();
  {
    std::lock_guard lk(t.mu);
    auto it = t.byToken.find(*token);
    // A known token is decided here even when it has expired; the hand-off source is not asked
    // again.
    if (it != t.byToken.end()) return now < it->second;
  }
  // Copied under its lock and called without one, so a slow source blocks no other request and may
  // itself use the functions of this file.
  SessionHandoff handoff;
  {
    std::lock_guard lk(t.handoffMu);
    handoff = t.handoff;
  }
  if (!handoff) return false;
  auto expiry = handoff(*token);
  if (!expiry) return false;
  {
    std::lock_guard lk(t.mu);
    // Remembered with the source's own expiry, so later requests with this token are answered from
    // the table.
    t.byToken[*token] = *expiry;
  }
  return now < *expiry;
}

// Browsers do not separate cookies by port, so the port in the name keeps two dashboards on one
// host from overwriting each other's session.
std::string sessionCookieName() {
  std::string port = dashboardPort();
  return port.empty() ? std::string("_zvs") : "_zvs_" + port;
}

Result<std::string> newSessionToken() {
  unsigned char buf[32];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until all
  // 32 are filled.
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorStatus(std::string("session token: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Two hex digits per byte, high half first: 32 bytes give 64 characters.
  for (unsigned char c : buf) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool setWebSession(Response& w) {
  auto token = newSessionToken();
  if (!token) {
    // Without random bytes there is no session: the connection is dropped and no cookie is sent.
    w.abortConnection();
    return false;
  }
  auto expiry = std::chrono::system_clock::now() + kSessionLife;
  {
    WebSessions& t = sessions();
    std::lock_guard lk(t.mu);
    // Stored before the cookie is added to the answer, with the same expiry, so the browser's next
    // request finds it.
    t.byToken[*token] = expiry;
  }
  w.addHeader("Set-Cookie", sessionCookieName() + "=" + *token + "; Path=/; Expires=" +
                                httpDate(expiry) + "; HttpOnly; SameSite=Strict");
  return true;
}

void clearWebSession(Response& w, const Request& r) {
  std::string name = sessionCookieName();
  if (auto token = r.cookie(name)) {
    WebSessions& t = sessions();
    std::lock_guard lk(t.mu);
    t.byToken.erase(*token);
  }
  // Sent even when the request had no cookie. The name and Path must equal those of setWebSession,
  // or the browser would keep the old cookie.
  w.addHeader("Set-Cookie", name + "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0");
}

void setSessionHandoff(SessionHandoff fn) {
  WebSessions& t = sessions();
  std::lock_guard lk(t.handoffMu);
  t.handoff = std::move(fn);
}

// Gives out hashes in place of the tokens, and leaves out sessions that end at or before "now", in
// line with the test in isWebAuthed.
std::map<std::string, std::chrono::system_clock::time_point> webSessionHashes(
    std::chrono::system_clock::time_point now) {
  std::map<std::string, std::chrono::system_clock::time_point> out;
  WebSessions& t = sessions();
  std::lock_guard lk(t.mu);
  for (const auto& [token, expiry] : t.byToken)
    if (expiry > now) out.emplace(sha256Hex(token), expiry);
  return out;
}

// Counts table entries, including those whose time has passed.
size_t webSessionCount() {
  WebSessions& t = sessions();
  std::lock_guard lk(t.mu);
  return t.byToken.size();
}

}  // namespace zv::web
