#include "team/runtime.h"

#include <openssl/rand.h>

#include <utility>

#include "base/account.h"
#include "projects/services.h"
#include "team/keychecks.h"
#include "team/testing/seams.h"

namespace zv::team {

namespace {

struct LinkDefaults {
  std::function<bool()> online;
  std::function<bool(const std::string&)> onlineFor;
};

struct TeamRuntime;
TeamRuntime& runtime();

struct TeamRuntime {
  LinkDefaults links;
  TeamTransport transport = defaultTeamTransport();
  RandomFill random;
  std::function<SysTime()> wallNow;
};

TeamRuntime& runtime() {
  return projects::services().state<TeamRuntime>();
}

template <class F>
void fill(F& slot, const F& dflt) {
  if (!slot) slot = dflt;
}

}  // namespace

nlohmann::ordered_json teamEventInToJson(const TeamEventIn& e) {
  nlohmann::ordered_json j;
  j["seq"] = e.seq;
  j["event_id"] = e.eventID;
  j["author_user_id"] = e.authorUserID;
  j["key_version"] = e.keyVersion;
  j["ts"] = e.ts;
  j["blob_b64"] = e.blobB64;
  if (e.prevSeq != 0) j["prev_seq"] = e.prevSeq;
  return j;
}

Result<TeamEventIn> teamEventInFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Status::invalidArgument("team event: not an object");
  TeamEventIn e;
  try {
    if (auto it = j.find("seq"); it != j.end()) e.seq = it->get<int64_t>();
    if (auto it = j.find("event_id"); it != j.end()) e.eventID = it->get<std::string>();
    if (auto it = j.find("author_user_id"); it != j.end()) e.authorUserID = it->get<std::string>();
    if (auto it = j.find("key_version"); it != j.end()) e.keyVersion = it->get<int>();
    if (auto it = j.find("ts"); it != j.end()) e.ts = it->get<std::string>();
    if (auto it = j.find("blob_b64"); it != j.end()) e.blobB64 = it->get<std::string>();
    if (auto it = j.find("prev_seq"); it != j.end()) e.prevSeq = it->get<int64_t>();
  } catch (const nlohmann::json::exception&) {
    return Status::invalidArgument("team event: a member has the wrong type");
  }
  return e;
}

TeamTransport defaultTeamTransport() {
  TeamTransport t;
  t.online = [] {
    const auto& f = runtime().links.online;
    return f ? f() : false;
  };
  t.onlineFor = [](const std::string& team) {
    const auto& f = runtime().links.onlineFor;
    return f ? f(team) : false;
  };
  t.sealAuthor = [](const std::string&) { return accountUserID(); };
  t.keyStoreUser = [] { return accountUserID(); };
  t.keyCheckPost = keyCheckPostDefault;
  return t;
}

const TeamTransport& teamTransport() {
  return runtime().transport;
}

void setTeamTransport(TeamTransport t) {
  const TeamTransport d = defaultTeamTransport();
  fill(t.online, d.online);
  fill(t.onlineFor, d.onlineFor);
  fill(t.sealAuthor, d.sealAuthor);
  fill(t.keyStoreUser, d.keyStoreUser);
  fill(t.keyCheckPost, d.keyCheckPost);
  runtime().transport = std::move(t);
}

bool accountSignedIn() {
  const TeamTransport& t = teamTransport();
  if (!t.keyStoreUser) return false;
  const std::string user = t.keyStoreUser();
  return !user.empty() && user != kNoAccountUser;
}

void setTeamLinkDefaults(std::function<bool()> online,
                         std::function<bool(const std::string& teamID)> onlineFor) {
  runtime().links = {std::move(online), std::move(onlineFor)};
}

void setTeamWallClock(std::function<SysTime()> now) {
  runtime().wallNow = std::move(now);
}

SysTime teamWallNow() {
  const auto& f = runtime().wallNow;
  return f ? f() : nowTime();
}

void setTeamRandom(RandomFill f) {
  runtime().random = std::move(f);
}

Result<std::string> teamRandom(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  const RandomFill& f = runtime().random;
  bool ok = f ? f(p, n) : RAND_bytes(p, static_cast<int>(n)) == 1;
  if (!ok) return Status::error("random source failed");
  return out;
}

}  // namespace zv::team
