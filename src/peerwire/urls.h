// Realtime addresses of a paired device and the cloud's release
// announcements.
//
// An address is wss:// or tls://, or, towards this computer only, ws:// or
// nats://; one list is all WebSocket (ws, wss) or all TCP (tls, nats).
// ValidURLs checks a list as the cloud hands it out; DialURLs turns it into
// the addresses a connection dials (default ports added, the one WebSocket
// path taken off).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::peerwire {

// One parsed address: scheme in lower case, host as written (IPv6 without
// brackets), port (0 when none), path.
struct ParsedURL {
  std::string scheme, host, path;
  int port = 0;
};
Result<ParsedURL> parseURL(std::string_view url);

bool IsLocalHost(std::string_view host);
Status ValidURL(std::string_view url);
Status ValidURLs(const std::vector<std::string>& urls);

struct DialList {
  std::vector<std::string> urls;  // scheme://host:port for WebSocket, as parsed otherwise
  std::string wsPath;             // empty when none, or when the path is "/"
  bool webSocket = false;
};
Result<DialList> DialURLs(const std::vector<std::string>& urls);

// Version order: a newer than b (a leading "v", a "-…" or "+…" suffix ignored).
std::vector<long long> vparts(std::string_view v);
bool Newer(std::string_view a, std::string_view b);

struct Release {
  std::string T, Target, Channel, Version;
  bool For(std::string_view target, std::string_view channel, std::string_view current) const;
};
Result<Release> ParseRelease(std::string_view bytes);
std::string ReleaseSubject(std::string_view ns);

}  // namespace zv::peerwire
