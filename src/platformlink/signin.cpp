// Persons signing in through the cloud (an authorisation-code exchange with a
// PKCE S256 proof key) and the link's status answer.
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "peerwire/key.h"
#include "peerwire/urls.h"
#include "platformlink/pflink.h"

namespace zv::platformlink {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool hasPart(CURLU* u, CURLUPart what) {
  char* v = nullptr;
  CURLUcode rc = curl_url_get(u, what, &v, 0);
  bool present = rc == CURLUE_OK && v != nullptr && *v != '\0';
  curl_free(v);
  return present;
}

}  // namespace

bool browserSafeURL(std::string_view url) {
  if (url.empty()) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return false;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  Result<peerwire::ParsedURL> p = peerwire::parseURL(url);
  if (!p.isOk() || p->host.empty()) return false;
  // The text must start with the scheme itself (no relative or scheme-less form).
  if (!hasPrefix(toLower(text), p->scheme + "://")) return false;
  if (hasPart(u.get(), CURLUPART_USER) || hasPart(u.get(), CURLUPART_PASSWORD)) return false;
  if (text.find('@') != std::string::npos && text.find('@') < text.find('/', p->scheme.size() + 3))
    return false;
  if (p->scheme == "https") return true;
  return p->scheme == "http" && peerwire::IsLocalHost(p->host);
}

Result<std::string> pfLink::LoginStart(const CallContext& ctx, const std::string& port) {
  std::string verifier = peerwire::base64URL(randomBytes(32));
  std::string challenge = peerwire::base64URL(sha256(verifier));
  Json body;
  body["challenge"] = challenge;
  Json reply;
  Status st = request(ctx, "person_start", &body, &reply);
  if (!st.isOk()) return st;
  std::string url = jsonText(reply, "url");
  if (url.empty()) return Status::invalidArgument("person_start: no url");
  if (!browserSafeURL(url))
    return Status::invalidArgument("person_start: the sign-in address is not https");
  auto expires = clockNow() + std::chrono::minutes(10);
  if (Result<SysTime> at = parseRFC3339(jsonText(reply, "expires_at")); at.isOk()) expires = *at;
  {
    std::lock_guard lock(mu_);
    login_ = Login{verifier, expires};
  }
  return url + "&port=" + port;
}

Result<pfPerson> pfLink::LoginFinish(const CallContext& ctx, const std::string& code) {
  std::optional<Login> l;
  {
    std::lock_guard lock(mu_);
    l.swap(login_);
  }
  if (!l || clockNow() > l->expires) return Status::notFound("no login in progress");
  Json body;
  body["code"] = code;
  body["verifier"] = l->verifier;
  Json reply;
  Status st = request(ctx, "person_finish", &body, &reply);
  if (!st.isOk()) return st;
  pfPerson p;
  auto id = reply.find("account_id");
  if (id != reply.end() && id->is_number_integer()) p.AccountID = id->get<long long>();
  p.Name = jsonText(reply, "name");
  p.Token = jsonText(reply, "token");
  p.ExpiresAt = jsonText(reply, "expires_at");
  if (p.AccountID <= 0 || p.Token.empty())
    return Status::invalidArgument("person_finish: no person");
  persons_.put(p);
  Status saved = persons_.save();
  if (!saved.isOk()) {
    logLine("persons.json: " + saved.message() + " (signed in for this run only)");
    return p;
  }
  personsChanged();
  return p;
}

Json pfLink::status() const {
  Json j;
  std::optional<pfDevice> d;
  {
    std::lock_guard lock(mu_);
    j["state"] = state_;
    j["error"] = lastErr_;
    d = dev_;
  }
  std::string pub = key().Public();
  j["key"] = pub.size() > 10 ? pub.substr(0, 4) + "\xE2\x80\xA6" + pub.substr(pub.size() - 6) : pub;
  if (d) {
    j["device_id"] = d->DeviceID;
    j["org_id"] = d->OrgID;
    j["base_url"] = d->BaseURL;
  }
  Json persons = Json::array();
  for (const pfPerson& p : persons_.list()) {
    Json one;
    one["account_id"] = p.AccountID;
    one["name"] = p.Name;
    persons.push_back(std::move(one));
  }
  j["persons"] = std::move(persons);
  return j;
}

}  // namespace zv::platformlink
