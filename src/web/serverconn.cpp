// The request's framing as the library parsed it (see server_conn.h).
#include <strings.h>

#include <string>

#include "web/server_conn.h"

namespace zv::web::server_detail {

thread_local Conn* tlsConn = nullptr;

namespace {

// The library's own request headers, less the ones it adds itself.
bool injectedHeader(const std::string& k) {
  return k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT";
}

}  // namespace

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
