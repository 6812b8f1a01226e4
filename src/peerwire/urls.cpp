#include "peerwire/urls.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "base/text.h"

namespace zv::peerwire {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string part(CURLU* u, CURLUPart p, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, p, &v, flags) != CURLUE_OK || v == nullptr) return {};
  std::string s(v);
  curl_free(v);
  return s;
}

bool isWS(const std::string& scheme) {
  return scheme == "ws" || scheme == "wss";
}

}  // namespace

Result<ParsedURL> parseURL(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return Status::error("url: out of memory");
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Status::invalidArgument("not a URL");
  // "wss:///nats" has no host (the URL parser would take the path's first word).
  if (auto at = text.find("://");
      at != std::string::npos && (at + 3 >= text.size() || text[at + 3] == '/'))
    return Status::invalidArgument("no host");
  ParsedURL p;
  p.scheme = toLower(part(u.get(), CURLUPART_SCHEME));
  p.host = part(u.get(), CURLUPART_HOST);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  std::string port = part(u.get(), CURLUPART_PORT);
  if (!port.empty()) p.port = std::atoi(port.c_str());
  p.path = part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  return p;
}

bool IsLocalHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

Status ValidURL(std::string_view url) {
  if (url.empty()) return Status::invalidArgument("rt_urls: an address is empty");
  Result<ParsedURL> p = parseURL(url);
  if (!p.isOk() || p->host.empty())
    return Status::invalidArgument(
        "rt_urls: each address must be wss://host/nats or tls://host:4222");
  if (p->scheme == "wss" || p->scheme == "tls") return Status::ok();
  if (p->scheme == "ws" || p->scheme == "nats") {
    if (IsLocalHost(p->host)) return Status::ok();
    return Status::invalidArgument(
        "rt_urls: TLS is required (wss:// or tls://); ws:// and nats:// only for localhost");
  }
  return Status::invalidArgument("rt_urls: scheme must be wss, tls, ws or nats");
}

Status ValidURLs(const std::vector<std::string>& urls) {
  if (urls.empty())
    return Status::invalidArgument(
        "rt_urls is required (service-nats: [\"wss://rt.<domain>/nats\"])");
  size_t ws = 0;
  for (size_t i = 0; i < urls.size(); ++i) {
    Status st = ValidURL(urls[i]);
    if (!st.isOk()) return st;
    for (size_t j = 0; j < i; ++j)
      if (urls[j] == urls[i])
        return Status::invalidArgument("rt_urls: " + urls[i] + " is listed twice");
    if (isWS(parseURL(urls[i])->scheme)) ++ws;
  }
  if (ws != 0 && ws != urls.size())
    return Status::invalidArgument(
        "rt_urls: WebSocket (ws/wss) and TCP (tls/nats) addresses cannot be mixed");
  return Status::ok();
}

Result<DialList> DialURLs(const std::vector<std::string>& urls) {
  DialList out;
  bool havePath = false;
  std::string firstPath;
  for (const std::string& raw : urls) {
    std::string u(trimSpace(raw));
    Result<ParsedURL> p = parseURL(u);
    if (!p.isOk() || p->host.empty())
      return Status::invalidArgument("rt_url \"" + u + "\": not a URL");
    if (!isWS(p->scheme)) {
      out.urls.push_back(u);
      continue;
    }
    std::string path = p->path;
    while (!path.empty() && path.back() == '/')
      path.pop_back();
    if (havePath && path != firstPath)
      return Status::invalidArgument("rt_urls with different WebSocket paths (\"" + firstPath +
                                     "\", \"" + path + "\")");
    havePath = true;
    firstPath = path;
    int port = p->port != 0 ? p->port : (p->scheme == "ws" ? 80 : 443);
    std::string host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
    out.urls.push_back(p->scheme + "://" + host + ":" + std::to_string(port));
    out.webSocket = true;
  }
  out.wsPath = firstPath;
  return out;
}

std::vector<long long> vparts(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (auto p = v.find('+'); p != std::string_view::npos) v = v.substr(0, p);
  if (auto p = v.find('-'); p != std::string_view::npos) v = v.substr(0, p);
  std::vector<long long> out;
  std::vector<std::string_view> parts;
  splitViewsInto(v, '.', parts);
  for (std::string_view s : parts) {
    long long n = 0;
    bool ok = !s.empty();
    for (char c : s) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    out.push_back(ok ? n : 0);
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  std::vector<long long> x = vparts(a), y = vparts(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    long long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

bool Release::For(std::string_view target, std::string_view channel,
                  std::string_view current) const {
  return T == "release" && Target == target && Channel == channel && Newer(Version, current);
}

Result<Release> ParseRelease(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_object()) return Status::invalidArgument("release: not a JSON object");
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return Release{text("t"), text("target"), text("channel"), text("version")};
}

std::string ReleaseSubject(std::string_view ns) {
  return std::string(ns) + ".release.ev";
}

}  // namespace zv::peerwire
