// The HTTP side of the company hub connection: the hub's web address as the
// person enters it and the one HTTPS client of hub requests, both on libcurl.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/text.h"
#include "platform/trust.h"
#include "teamrt/servers.h"

namespace zv::teamrt {

namespace {

// libcurl hands out raw handles that each need their own cleanup call. These deleters let
// unique_ptr make that call on every return path, and unique_ptr skips it for a null pointer.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// An absent part and a failed read both come back as "". libcurl allocates the string, so it is
// copied before curl_free releases it.
std::string part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s = out;
  curl_free(out);
  return s;
}

struct Sink {
  std::string body;
  size_t max = 0;
  bool truncated = false;
};

// Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR. With max 10
// and 8 bytes held, a chunk of 5 adds 2, sets truncated and returns 0; a chunk of 2 fits exactly
// and is not a truncation.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->body.size() + len > s->max) {
    s->body.append(data, s->max - s->body.size());
    s->truncated = true;
    return 0;  // ends the transfer: the rest is not read
  }
  s->body.append(data, len);
  return len;
}

}  // namespace

Result<HubWebURL> normalizeHubWebURL(std::string_view address) {
  std::string text(trimSpace(address));
  const std::string example(kHubExampleHost);
  if (text.empty())
    return Status::invalidArgument("enter the server address your admin gave you, e.g. " + example);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  const Status notHost = Status::invalidArgument("the address must be a host name, like " +
                                                 example + " or https://" + example);
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return notHost;
  const std::string host = part(u.get(), CURLUPART_HOST);
  const std::string path = part(u.get(), CURLUPART_PATH);
  // libcurl gives "/" for an address without a path, so that counts as none. The other parts must
  // be refused here because the result is rebuilt from host and port alone and would drop them
  // silently.
  if (host.empty() || (!path.empty() && path != "/") || !part(u.get(), CURLUPART_QUERY).empty() ||
      !part(u.get(), CURLUPART_USER).empty() || !part(u.get(), CURLUPART_PASSWORD).empty() ||
      !part(u.get(), CURLUPART_FRAGMENT).empty())
    return notHost;
  if (toLower(part(u.get(), CURLUPART_SCHEME)) != "https")
    return Status::invalidArgument("the address must use https://");
  HubWebURL out;
  out.host = host;
  out.port = part(u.get(), CURLUPART_PORT);
  out.text = "https://" + host + (out.port.empty() ? "" : ":" + out.port);
  return out;
}

HubHTTPClient hubHTTPClientFor(const HubWebURL&) {
  return HubHTTPClient{};
}

// Only a failed transfer is an error. An HTTP status such as 404 or 302 is a normal answer, which
// the caller has to check in status.
Result<HubHTTPAnswer> HubHTTPClient::send(std::string_view method, const std::string& url,
                                          const std::vector<std::string>& headers,
                                          const std::optional<std::string>& body) const {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyFree> c(curl_easy_init());
  if (!c) return Status::error("http: cannot start a request");
  std::unique_ptr<curl_slist, ListFree> hl;
  for (const std::string& h : headers)
    hl.reset(curl_slist_append(hl.release(), h.c_str()));
  Sink sink;
  sink.max = maxBody;
  const std::string m(method);
  const std::string ca = platform::trustStoreFile();
  CURL* e = c.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  if (body) {
    // libcurl keeps this pointer without copying, so body must outlive the perform call. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (hl) curl_easy_setopt(e, CURLOPT_HTTPHEADER, hl.get());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Connecting gets at most 10 s of the whole time: 30000 gives 10000, 4000 stays 4000.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(timeoutMs, 10000));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(e);
  HubHTTPAnswer a;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  // A stop caused by onBody at the size limit is a usable answer, so it is turned into success
  // before the error test. A write error without truncated stays an error.
  if (rc == CURLE_WRITE_ERROR && sink.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    const StatusCode code =
        rc == CURLE_OPERATION_TIMEDOUT ? StatusCode::timeout : StatusCode::ioError;
    return Status::error(code, curl_easy_strerror(rc));
  }
  a.body = std::move(sink.body);
  a.truncated = sink.truncated;
  return a;
}

}  // namespace zv::teamrt
