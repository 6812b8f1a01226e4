/*
 * Gives handlers a request they can query and the means to answer it: a target is split into path
 * and query, pairs and cookies are decoded on demand, and the body is loaded in steps through a
 * limit. A set of flags, reset by setBodySource and setBody and advanced by readBody, lets
 * repeated reads go on from the bytes already held. Bytes read from a source are counted in a
 * process-wide total, and the request's charge object gives its share back when destroyed.
 * Redirects and plain errors set their headers before the status, which commits them.
 */
#include "base/httpreq.h"
#include "base/testing/bodybudget.h"
#include "base/text.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace zv::web {

namespace {

unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Token characters of a cookie name.
bool validCookieName(std::string_view n) {
  if (n.empty()) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  // The loop variable is unsigned so that bytes from 0x80 up compare as large values and are
  // refused, not taken as negative.
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7f || kSeparators.find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

bool validCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

std::optional<std::string> parseCookieValue(std::string_view v) {
  // Quotes come off only as a pair: "" in the header gives an empty value, while a single quote
  // mark stays and then fails the byte check.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v)
    if (!validCookieValueByte(c)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// The map treats two names as equal when neither sorts before the other, so "Host" and "host"
// share one range. A name that is a prefix of another sorts first.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = lowerAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = lowerAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both hex digits must lie inside the text. "%4" has size 2, so index 2 is out of range and
      // the value is refused; "%41" passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ParsedQuery parseQuery(std::string_view raw) {
  ParsedQuery q;
  while (!raw.empty()) {
    std::string_view piece;
    size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      piece = raw;
      raw = {};
    } else {
      piece = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    // The check looks at the raw text, so an escaped %3B is allowed. "a=1;b=2&c=3" loses the whole
    // first piece, keeps c=3 and sets ok to false.
    if (piece.find(';') != std::string_view::npos) {
      q.ok = false;
      continue;
    }
    if (piece.empty()) continue;
    std::string_view k = piece, v;
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      k = piece.substr(0, eq);
      v = piece.substr(eq + 1);
    }
    // Unescaping comes after the splitting, so %26 or %3D inside a key or value is data and not a
    // separator.
    auto key = queryUnescape(k);
    if (!key) {
      q.ok = false;
      continue;
    }
    auto val = queryUnescape(v);
    if (!val) {
      q.ok = false;
      continue;
    }
    q.pairs.push_back({std::move(*key), std::move(*val)});
  }
  return q;
}

Request Request::make(std::string_view method, std::string_view target) {
  Request r;
  r.method = std::string(method);
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    r.path = percentUnescape(target);
  } else {
    r.path = percentUnescape(target.substr(0, q));
    r.rawQuery = std::string(target.substr(q + 1));
  }
  return r;
}

std::string Request::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> Request::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  auto [b, e] = headers.equal_range(name);
  for (auto it = b; it != e; ++it)
    out.push_back(it->second);
  return out;
}

bool Request::hasHeader(std::string_view name) const {
  return headers.find(name) != headers.end();
}

void Request::setHeader(std::string_view name, std::string_view value) {
  delHeader(name);
  headers.emplace(std::string(name), std::string(value));
}

void Request::delHeader(std::string_view name) {
  auto [b, e] = headers.equal_range(name);
  headers.erase(b, e);
}

const ParsedQuery& Request::query() const {
  // The parsed pairs are cached, so once this has run a new query must go through setRawQuery;
  // assigning rawQuery directly would leave the old pairs in use. setRawQuery also ends the life
  // of the reference returned here.
  if (!query_) query_ = parseQuery(rawQuery);
  return *query_;
}

std::string Request::queryValue(std::string_view key) const {
  for (const auto& p : query().pairs)
    if (p.key == key) return p.value;
  return {};
}

std::vector<std::string> Request::queryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& p : query().pairs)
    if (p.key == key) out.push_back(p.value);
  return out;
}

bool Request::hasQuery(std::string_view key) const {
  for (const auto& p : query().pairs)
    if (p.key == key) return true;
  return false;
}

void Request::setRawQuery(std::string raw) {
  rawQuery = std::move(raw);
  query_.reset();
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  auto [b, e] = headers.equal_range(std::string_view("Cookie"));
  for (auto it = b; it != e; ++it) {
    std::string_view line = trimOWS(it->second);
    while (!line.empty()) {
      std::string_view part;
      size_t semi = line.find(';');
      if (semi == std::string_view::npos) {
        part = line;
        line = {};
      } else {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      }
      part = trimOWS(part);
      if (part.empty()) continue;
      std::string_view n = part, v;
      size_t eq = part.find('=');
      if (eq != std::string_view::npos) {
        n = part.substr(0, eq);
        v = part.substr(eq + 1);
      }
      if (!validCookieName(n) || n != name) continue;
      auto val = parseCookieValue(v);
      // A value with a forbidden byte does not end the search; a later cookie of the same name can
      // still answer.
      if (!val) continue;
      return val;
    }
  }
  return std::nullopt;
}

void Request::setBodySource(std::shared_ptr<BodySource> src, bool announced) {
  bodySrc_ = std::move(src);
  bodyAnnounced_ = announced;
  bodyLoaded_ = false;
  bodyEnded_ = false;
  bodyFailed_ = false;
  bodyBad_ = false;
  bodyBusy_ = false;
  body_.clear();
}

bool Request::hasBody() const {
  return bodyAnnounced_ || (bodyLoaded_ && !body_.empty());
}

bool Request::bodyLeftUnread() const {
  return bodyAnnounced_ && !bodyEnded_;
}

void Request::setBody(std::string body) {
  body_ = std::move(body);
  bodyLoaded_ = true;
  bodyEnded_ = true;
  bodyFailed_ = false;
  bodyBad_ = false;
  bodyBusy_ = false;
  // Without a source the body itself decides whether one counts as announced; with a source, what
  // the connection announced stands.
  if (bodySrc_ == nullptr) bodyAnnounced_ = !body_.empty();
}

namespace {

// Process-wide: the bodies held bound the memory of the whole process, which
// every server and run in it shares.
std::atomic<size_t> gBodyBudget{256u << 20};
std::atomic<size_t> gBodyHeld{0};

bool chargeBody(size_t n) {
  size_t held = gBodyHeld.load();
  const size_t cap = gBodyBudget.load();
  for (;;) {
    // Testing n > cap first keeps cap - n from wrapping, and held + n is never formed before it is
    // known to fit. With cap 100, held 60 and n 50, 60 > 50 refuses.
    if (n > cap || held > cap - n) return false;
    // A failed exchange reloads held and the test runs again, so two threads cannot both take the
    // last room.
    if (gBodyHeld.compare_exchange_weak(held, held + n)) return true;
  }
}

}  // namespace

void setBodyBudget(size_t bytes) {
  // A budget set below what is already held takes nothing back; it only refuses further charges
  // until enough is released.
  gBodyBudget = bytes;
}

size_t bodyBytesHeld() {
  return gBodyHeld.load();
}

// The target gives back its own share and takes none, since the source goes on holding its charge
// and the same bytes must not be released twice.
Request::BodyCharge& Request::BodyCharge::operator=(const BodyCharge&) {
  gBodyHeld -= bytes;
  bytes = 0;
  return *this;
}

Request::BodyCharge& Request::BodyCharge::operator=(BodyCharge&& o) noexcept {
  // Without this check, assigning an object to itself would release a charge for bytes it still
  // holds.
  if (this != &o) {
    gBodyHeld -= bytes;
    bytes = o.bytes;
    // The source must drop to zero, or its destructor would subtract the same bytes again.
    o.bytes = 0;
  }
  return *this;
}

Request::BodyCharge::~BodyCharge() {
  gBodyHeld -= bytes;
}

BodyRead Request::readBody(size_t limit) {
  bodyLoaded_ = true;
  // A body announced on a method that carries none is never read (and the
  // connection closes after the answer); no announced body is an empty one.
  if (bodyAnnounced_ && bodySrc_ == nullptr && !bodyEnded_) return BodyRead{};
  if (!bodyAnnounced_) bodyEnded_ = true;
  // Go on reading while the body is open, nothing went wrong and the limit
  // leaves room.
  if (bodySrc_ != nullptr && !bodyEnded_ && !bodyFailed_ && !bodyBad_ && body_.size() <= limit) {
    // A busy result is passing and is cleared before each new step, so a later call can try again.
    // Failed and bad stay set and stop further reading.
    bodyBusy_ = false;
    // The condition above keeps the size within the limit, so this cannot wrap: limit 100 with 40
    // bytes held leaves room for 60.
    const size_t room = limit - body_.size();
    // The process total is charged first and the request's share only on success, so the two stay
    // in step and the destructor returns exactly what was taken.
    BodyStep step = bodySrc_->read(body_, room, [this](size_t n) {
      if (!chargeBody(n)) return false;
      charge_.bytes += n;
      return true;
    });
    switch (step) {
      case BodyStep::End:
        bodyEnded_ = true;
        break;
      // bodyEnded_ stays false, which makes the result tooLarge below and lets a call with a
      // larger limit go on.
      case BodyStep::Over:
        break;
      case BodyStep::Failed:
        bodyFailed_ = true;
        break;
      case BodyStep::Bad:
        bodyBad_ = true;
        break;
      case BodyStep::Busy:
        bodyBusy_ = true;
        break;
    }
  }
  BodyRead r;
  // An earlier call with a larger limit may have loaded more, hence the cut. The view points into
  // body_ and holds only until the body is read further or replaced.
  r.bytes = std::string_view(body_).substr(0, std::min(limit, body_.size()));
  // Failure and busy are reported before the size, because they too leave bodyEnded_ false and
  // would otherwise also count as tooLarge.
  if (bodyFailed_ || bodyBad_) {
    r.failed = true;
    r.bad = bodyBad_;
    return r;
  }
  if (bodyBusy_) {
    r.busy = true;
    return r;
  }
  // Longer than the limit, or not read to its end (known to be longer).
  if (body_.size() > limit || !bodyEnded_) r.tooLarge = true;
  return r;
}

const std::any* Request::ctx(std::string_view key) const {
  auto it = ctx_.find(key);
  // The pointer leads into the map's own node, so it stays valid while other keys are added;
  // setting the same key again changes the value behind it.
  return it == ctx_.end() ? nullptr : &it->second;
}

void redirect(Response& w, const Request& r, std::string_view url, int status) {
  w.setHeader("Location", url);
  bool getLike = r.method == "GET" || r.method == "HEAD";
  if (getLike) w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setStatus(status);
  // HEAD gets the same headers as GET but no body.
  if (getLike && r.method != "HEAD") {
    // Only the copy in the page is escaped; Location carries the URL as given. "/a?x=1&y=2"
    // becomes "/a?x=1&amp;y=2", and escaped quotes cannot end the href early.
    std::string esc;
    for (char c : url) {
      switch (c) {
        case '&':
          esc += "&amp;";
          break;
        case '<':
          esc += "&lt;";
          break;
        case '>':
          esc += "&gt;";
          break;
        case '"':
          esc += "&#34;";
          break;
        case '\'':
          esc += "&#39;";
          break;
        default:
          esc.push_back(c);
      }
    }
    const char* text = status == 302 ? "Found" : status == 301 ? "Moved Permanently" : "Redirect";
    w.write("<a href=\"" + esc + "\">" + text + "</a>.\n\n");
  }
}

void plainError(Response& w, std::string_view text, int status) {
  // A length set earlier for another body would not match the text written here.
  w.delHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setStatus(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

}  // namespace zv::web
