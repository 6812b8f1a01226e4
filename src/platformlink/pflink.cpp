#include "platformlink/pflink.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/machineid.h"
#include "base/statedir.h"
#include "base/text.h"
#include "peerwire/urls.h"
#include "peerwire/values.h"
#include "platform/machine.h"
#include "platform/paths.h"

namespace zv::platformlink {

namespace {

template <class J>
std::string linkText(const J& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

template <class J>
long long linkInt(const J& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->template get<long long>();
  if (it->is_number_unsigned())
    return static_cast<long long>(it->template get<unsigned long long>());
  return 0;
}

template <class J>
std::vector<std::string> listOf(const J& j, const char* k) {
  std::vector<std::string> out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.template get<std::string>());
  return out;
}

std::string queryEscape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (e == nullptr) return {};
  std::string out(e);
  curl_free(e);
  return out;
}

}  // namespace

std::string buildOS() {
  return "linux";
}

std::string buildArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

Json pfDevice::toJSON() const {
  Json j;
  j["device_id"] = DeviceID;
  j["org_id"] = OrgID;
  j["account_id"] = AccountID;
  j["name"] = Name;
  j["base_url"] = BaseURL;
  j["ns"] = NS;
  j["rt_urls"] = RTURLs;
  return j;
}

Result<pfDevice> pfDevice::fromJSON(std::string_view text) {
  const Status bad = Status::invalidArgument("device.json: not a paired device");
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return bad;
  pfDevice d;
  d.DeviceID = linkText(j, "device_id");
  d.OrgID = linkInt(j, "org_id");
  d.AccountID = linkInt(j, "account_id");
  d.Name = linkText(j, "name");
  d.BaseURL = linkText(j, "base_url");
  d.NS = linkText(j, "ns");
  d.RTURLs = listOf(j, "rt_urls");
  if (d.DeviceID.empty() || d.OrgID <= 0 || !peerwire::ValidURLs(d.RTURLs).isOk()) return bad;
  return d;
}

Result<std::optional<pfPackage>> readPFPackage(const std::string& folder) {
  std::string path = platform::joinPath(folder, "zorvane.json");
  if (!pathExists(path)) return std::optional<pfPackage>();
  Result<std::string> data = readFileCapped(path, 1 << 20);
  if (!data.isOk()) return data.status();
  const Status bad = Status::invalidArgument("zorvane.json: not a Zorvane package");
  nlohmann::json j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return bad;
  pfPackage p;
  p.V = static_cast<int>(linkInt(j, "v"));
  p.BaseURL = linkText(j, "base_url");
  p.NS = linkText(j, "ns");
  p.RTURLs = listOf(j, "rt_urls");
  p.EnrollCode = linkText(j, "enroll_code");
  p.EnrollExpiresAt = linkText(j, "enroll_expires_at");
  p.Name = linkText(j, "name");
  if (p.V != 1 || p.BaseURL.empty()) return bad;
  return std::optional<pfPackage>(std::move(p));
}

pfLink::pfLink(std::string dir, std::string version, bool secured)
    : dir_(std::move(dir)),
      version_(std::move(version)),
      secured_(secured),
      started_(std::chrono::system_clock::now()) {}

std::string pfLink::devicePath() const {
  return platform::joinPath(dir_, "device.json");
}

std::string pfLink::currentHost() const {
  return hostName ? hostName() : platform::hostName();
}

peerwire::Store pfLink::store() const {
  peerwire::Store s;
  s.Path = platform::joinPath(dir_, "device.nk");
  s.Entropy = std::string(peerwire::kDeviceKeyEntropy);
  s.SealKeyFile = platform::joinPath(dir_, "zorvane.seal");
  s.Secured = secured_;
  return s;
}

std::unique_ptr<peerwire::Client> pfLink::newClient(const std::string& base, const std::string& id,
                                                    peerwire::Key key) const {
  auto c = std::make_unique<peerwire::Client>(base, id, std::move(key));
  c->VersionHeader = "X-Device-Version";
  c->Version = version_;
  c->UserAgent = "zorvane/" + version_;
  return c;
}

Status pfLink::open() {
  // Made with 0700 when missing; an existing folder keeps its mode.
  Status made = statedir_detail::makeDirs(dir_, 0700);
  if (!made.isOk()) return made;
  Result<peerwire::Store::Loaded> k = store().LoadOrCreate();
  if (!k.isOk()) {
    std::string m = k.message();
    return Status::error(k.code(), hasPrefix(m, "device key: ") ? m : "device key: " + m);
  }
  if (k->created) logLine("device key created: " + k->key.Fingerprint());
  Result<pfPersons> persons = loadPFPersons(dir_, secured_);
  if (!persons.isOk()) return persons.status();
  std::optional<pfDevice> dev;
  if (pathExists(devicePath())) {
    Result<std::string> data = readFileCapped(devicePath(), 1 << 20);
    if (!data.isOk()) return data.status();
    Result<pfDevice> d = pfDevice::fromJSON(*data);
    if (!d.isOk()) return d.status();
    dev = *d;
  }
  std::lock_guard lock(mu_);
  persons_ = std::move(*persons);
  if (dev) {
    dev_ = dev;
    state_ = "offline";
  }
  api_ = newClient(dev ? dev->BaseURL : std::string(), dev ? dev->DeviceID : std::string(), k->key);
  if (dev) link_ = std::make_unique<peerwire::Link>(dev->RTURLs);
  return Status::ok();
}

void pfLink::reloadDevice() {
  Result<std::string> data = readFileCapped(devicePath(), 1 << 20);
  if (!data.isOk()) return;
  Result<pfDevice> d = pfDevice::fromJSON(*data);
  if (!d.isOk()) return;
  std::lock_guard lock(mu_);
  if (dev_) return;
  dev_ = *d;
  state_ = "offline";
  peerwire::Key k = api_ ? api_->key() : peerwire::Key();
  api_ = newClient(d->BaseURL, d->DeviceID, k);
  link_ = std::make_unique<peerwire::Link>(d->RTURLs);
}

std::string pfLink::State() const {
  std::lock_guard lock(mu_);
  return state_;
}
void pfLink::setState(std::string s) {
  std::lock_guard lock(mu_);
  state_ = std::move(s);
}
void pfLink::setErr(const Status& err) {
  std::lock_guard lock(mu_);
  lastErr_ = err.isOk() ? std::string() : err.message();
}
std::string pfLink::lastErr() const {
  std::lock_guard lock(mu_);
  return lastErr_;
}
std::optional<pfDevice> pfLink::device() const {
  std::lock_guard lock(mu_);
  return dev_;
}
bool pfLink::want() const {
  std::lock_guard lock(mu_);
  return state_ == "online" || state_ == "offline";
}
peerwire::Key pfLink::key() const {
  std::lock_guard lock(mu_);
  return api_ ? api_->key() : peerwire::Key();
}
std::shared_ptr<peerwire::Client> pfLink::api() const {
  std::lock_guard lock(mu_);
  return api_;
}
peerwire::Link* pfLink::link() const {
  std::lock_guard lock(mu_);
  return link_.get();
}

std::string pfLink::prefix() const {
  std::lock_guard lock(mu_);
  if (!dev_) return {};
  return dev_->NS + "." + std::to_string(dev_->OrgID) + "." + dev_->DeviceID;
}

std::string pfLink::PairURL(const std::string& base, const std::string& port) const {
  std::string b = base;
  while (!b.empty() && b.back() == '/')
    b.pop_back();
  return b + "/devices/new?nkey=" + queryEscape(key().Public()) +
         "&name=" + queryEscape(currentHost()) + "&port=" + port;
}

Status pfLink::Pair(const CallContext& ctx, const std::string& baseIn, const std::string& code,
                    const std::string& nameIn, peerwire::CallError* kind) {
  if (kind != nullptr) *kind = peerwire::CallError::none;
  std::string base(trimSpace(baseIn));
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  Result<peerwire::ParsedURL> u = peerwire::parseURL(base);
  bool accepted = u.isOk() && !u->host.empty() &&
                  (u->scheme == "https" || (u->scheme == "http" && peerwire::IsLocalHost(u->host)));
  if (!accepted) return Status::invalidArgument("base_url: https (http only towards this PC)");
  std::string name = nameIn.empty() ? currentHost() : nameIn;
  peerwire::Key k = key();
  std::unique_ptr<peerwire::Client> pc = newClient(base, std::string(), k);
  Json req;
  req["arch"] = buildArch();
  req["code"] = std::string(trimSpace(code));
  req["install_id"] = installID();
  req["name"] = name;
  req["nkey"] = k.Public();
  req["os"] = buildOS();
  req["version"] = version_;
  Json reply;
  peerwire::CallResult r = pc->JSON(ctx, "POST", "/api/devices/agent/pair", &req, &reply);
  if (!r.ok()) {
    if (kind != nullptr) *kind = r.kind;
    return r.err;
  }
  std::string status = reply.is_object() ? linkText(reply, "status") : std::string();
  pfDevice d;
  if (reply.is_object()) {
    d.DeviceID = linkText(reply, "device_id");
    d.OrgID = linkInt(reply, "org_id");
    d.AccountID = linkInt(reply, "account_id");
    d.Name = linkText(reply, "name");
    d.NS = linkText(reply, "ns");
    d.RTURLs = listOf(reply, "rt_urls");
  }
  if (status != "authorized" || d.DeviceID.empty() || d.OrgID <= 0)
    return Status::error("pairing: unexpected answer " + nlohmann::json(status).dump());
  if (d.NS.empty()) d.NS = "zv";
  Status valid = peerwire::ValidURLs(d.RTURLs);
  if (!valid.isOk()) return valid;
  d.BaseURL = base;
  Status st = writeFileAtomic(devicePath(), encodeJSONIndent(d.toJSON(), 2) + "\n", 0600);
  if (!st.isOk()) return st;
  {
    std::lock_guard lock(mu_);
    dev_ = d;
    state_ = "offline";
    api_ = newClient(d.BaseURL, d.DeviceID, k);
    if (link_)
      link_->SetURLs(d.RTURLs);
    else
      link_ = std::make_unique<peerwire::Link>(d.RTURLs);
  }
  logLine("paired: device " + d.DeviceID + " of org " + std::to_string(d.OrgID));
  return Status::ok();
}

std::string jsonText(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace zv::platformlink
