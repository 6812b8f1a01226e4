#include "base/localuser.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

#include "base/brand.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/machineid.h"
#include "base/machinestate.h"
#include "base/statedir.h"
#include "base/timefmt.h"

namespace zv {
namespace {

struct State {
  std::shared_mutex mu;
  LocalUserStore store;
  LocalIdentity ident;
};

// The person in memory, in the machine state: a test that installs its own
// starts with nobody until loadLocalUser.
State& state() {
  return machineState().state<State>();
}

LocalIdentity identityOf(const CachedUser& u) {
  return {u.Email, u.Name, u.Role, u.Avatar, u.MemberID};
}

// Seals and writes the store; every failure is silent (memory stays updated).
void writeStore(const LocalUserStore& s) {
  auto sealed = machineSeal(localuser_detail::encodeStore(s));
  if (!sealed) return;
  logIfFailed("save local user",
              writeFileAtomic(stateFile(localUserFileName()), sealed.value(), 0600));
}

}  // namespace

std::string localUserFileName() {
  return std::string(brand::kSlug) + ".usr";
}

Result<std::string> MachineGCM::seal(std::string_view plain) const {
  return aesGcmSeal(key, plain);
}

Result<std::string> MachineGCM::open(std::string_view blob) const {
  if (blob.size() < kGcmNonceBytes) return Status::error("user file too short");
  return aesGcmOpen(key, blob);
}

Result<MachineGCM> machineGCM() {
  auto key = cacheKEK();
  if (!key) return key.status();
  return MachineGCM{key.value()};
}

Result<std::string> machineSeal(std::string_view plain) {
  auto g = machineGCM();
  if (!g) return g.status();
  return g->seal(plain);
}

Result<std::string> machineOpen(std::string_view blob) {
  if (blob.size() < kGcmNonceBytes) return Status::error("user file too short");
  auto g = machineGCM();
  if (!g) return g.status();
  return g->open(blob);
}

namespace localuser_detail {

std::string encodeStore(const LocalUserStore& s) {
  nlohmann::ordered_json users = nlohmann::ordered_json::object();
  for (const auto& [email, u] : s.Users) {
    nlohmann::ordered_json j;
    j["email"] = u.Email;
    j["name"] = u.Name;
    if (!u.Avatar.empty()) j["avatar"] = u.Avatar;
    j["role"] = u.Role;
    if (u.MemberID != 0) j["member_id"] = u.MemberID;
    j["updated_at"] = u.UpdatedAt;
    users[email] = std::move(j);
  }
  nlohmann::ordered_json root;
  root["active_user"] = s.ActiveUser;
  root["users"] = std::move(users);
  return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<LocalUserStore> decodeStore(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::error("user file: not a JSON object");
  auto text = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  LocalUserStore s;
  s.ActiveUser = text(j, "active_user");
  auto users = j.find("users");
  if (users != j.end() && users->is_object()) {
    for (auto it = users->begin(); it != users->end(); ++it) {
      if (!it->is_object()) continue;
      CachedUser u;
      u.Email = text(*it, "email");
      u.Name = text(*it, "name");
      u.Avatar = text(*it, "avatar");
      u.Role = text(*it, "role");
      auto m = it->find("member_id");
      if (m != it->end() && m->is_number_integer()) u.MemberID = m->get<int64_t>();
      u.UpdatedAt = text(*it, "updated_at");
      s.Users[it.key()] = std::move(u);
    }
  }
  return s;
}

}  // namespace localuser_detail

void loadLocalUser() {
  auto bytes = readFileCapped(stateFile(localUserFileName()), 16 << 20);
  if (!bytes) return;
  auto plain = machineOpen(bytes.value());
  if (!plain) return;
  auto store = localuser_detail::decodeStore(plain.value());
  if (!store) return;
  State& st = state();
  std::unique_lock lk(st.mu);
  st.store = std::move(store.value());
  auto it = st.store.Users.find(st.store.ActiveUser);
  if (it != st.store.Users.end()) st.ident = identityOf(it->second);
}

void saveActiveUser(const std::string& email, const std::string& name, const std::string& avatar,
                    const std::string& role, int64_t memberID) {
  if (email.empty()) return;
  State& st = state();
  LocalUserStore copy;
  CachedUser rec{email, name, avatar, role, memberID, formatRFC3339(nowTime())};
  {
    std::unique_lock lk(st.mu);
    st.store.ActiveUser = email;
    st.store.Users[email] = rec;
    copy = st.store;
  }
  writeStore(copy);
  std::unique_lock lk(st.mu);
  st.ident = identityOf(rec);
}

void clearActiveUser() {
  State& st = state();
  LocalUserStore copy;
  {
    std::unique_lock lk(st.mu);
    st.store.ActiveUser.clear();
    copy = st.store;
  }
  writeStore(copy);
  std::unique_lock lk(st.mu);
  st.ident = {};
}

LoginIdentity loginIdentity() {
  State& st = state();
  std::shared_lock lk(st.mu);
  auto it = st.store.Users.find(st.store.ActiveUser);
  if (it != st.store.Users.end()) return {it->second.Email, it->second.Role};
  return {st.store.ActiveUser, st.ident.role};
}

LocalIdentity localIdentity() {
  State& st = state();
  std::shared_lock lk(st.mu);
  return st.ident;
}

}  // namespace zv
