#include "platformlink/persons.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "peerwire/keystore.h"
#include "platform/paths.h"

namespace zv::platformlink {

namespace {

long long intOf(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  return 0;
}

std::string textOf(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

pfPersons::pfPersons(std::string path, std::string sealKeyFile, bool secured)
    : path_(std::move(path)), sealKeyFile_(std::move(sealKeyFile)), secured_(secured) {}

pfPersons::pfPersons(pfPersons&& o) noexcept {
  *this = std::move(o);
}

pfPersons& pfPersons::operator=(pfPersons&& o) noexcept {
  if (this == &o) return *this;
  std::scoped_lock lock(mu_, o.mu_);
  path_ = std::move(o.path_);
  sealKeyFile_ = std::move(o.sealKeyFile_);
  secured_ = o.secured_;
  m_ = std::move(o.m_);
  return *this;
}

Result<pfPersons> loadPFPersons(const std::string& dir, bool secured) {
  pfPersons p(platform::joinPath(dir, "persons.json"), platform::joinPath(dir, "zorvane.seal"),
              secured);
  if (!pathExists(p.path_)) return p;
  Result<std::string> data = readFileCapped(p.path_, 4 << 20);
  if (!data.isOk()) return data.status();
  Result<std::string> plain = peerwire::Open(*data, personsEntropy, p.sealKeyFile_);
  if (!plain.isOk())
    return Status::corruption("persons.json: the system does not open it (another computer?)");
  nlohmann::json j = nlohmann::json::parse(*plain, nullptr, false);
  const Status bad = Status::corruption("persons.json: not readable");
  if (!j.is_array()) return bad;
  for (const nlohmann::json& r : j) {
    if (!r.is_object()) return bad;
    pfPerson one{intOf(r, "account_id"), textOf(r, "name"), textOf(r, "token"),
                 textOf(r, "expires_at")};
    if (one.AccountID > 0) p.m_[one.AccountID] = std::move(one);
  }
  return p;
}

Status pfPersons::save() const {
  std::lock_guard saving(saveMu_);
  Json list = Json::array();
  std::string path, keyFile;
  bool secured;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : m_) {
      Json r;
      r["account_id"] = p.AccountID;
      r["name"] = p.Name;
      r["token"] = p.Token;
      r["expires_at"] = p.ExpiresAt;
      list.push_back(std::move(r));
    }
    path = path_;
    keyFile = sealKeyFile_;
    secured = secured_;
  }
  if (!secured) return Status::permissionDenied("persons.json: the state folder is not secured");
  Result<std::string> sealed = peerwire::Seal(encodeJSON(list), personsEntropy, keyFile);
  if (!sealed.isOk()) return sealed.status();
  return writeFileAtomic(path, *sealed + "\n", 0600);
}

std::vector<pfToken> pfPersons::tokens() const {
  std::lock_guard lock(mu_);
  std::vector<pfToken> out;
  for (const auto& [id, p] : m_)
    out.push_back({id, p.Token});
  return out;
}

void pfPersons::update(long long accountID, bool valid, const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = m_.find(accountID);
  if (it == m_.end()) return;
  if (!valid) {
    m_.erase(it);
    return;
  }
  if (!token.empty()) it->second.Token = token;
}

std::optional<pfPerson> pfPersons::get(long long accountID) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(accountID);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void pfPersons::put(pfPerson p) {
  std::lock_guard lock(mu_);
  long long id = p.AccountID;
  m_[id] = std::move(p);
}

std::vector<pfPerson> pfPersons::list() const {
  std::lock_guard lock(mu_);
  std::vector<pfPerson> out;
  for (const auto& [id, p] : m_)
    out.push_back(p);
  return out;
}

}  // namespace zv::platformlink
