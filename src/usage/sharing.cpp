/*
 * Shares a member's daily usage figures with a team as sealed records, one per team project, day
 * and member, and takes in those of other members. On the way out, stored rows become a UsageShare
 * that is sealed for selected device keys and sent as a team event; on the way in it is opened,
 * validated, matched to its author and written in one transaction. Publishing and retraction run
 * under one lock and share the stored marks of what was last sent; resharing uses neither. Between
 * two versions of a record, the later UpdatedAt wins.
 */
#include "usage/sharing.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/hash.h"
#include "base/http_iface.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "kv/kv.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "usage/rebuild.h"

namespace zv::usage {

namespace {

constexpr std::string_view kSharedMeta = "shared";
// Today's rows can still grow, so a changed day is sent again at most once an hour: sent at 10:00,
// the next change goes out from 11:00 on.
constexpr auto kTodayRepublishAfter = std::chrono::seconds(3600);

struct SharingState {
  std::mutex mu;  // one publishing pass or retraction at a time
};
// The mutex lives in the shared services state and is not recursive, so code holding it must not
// call usagePublishTeam or usageRetractShared.
std::mutex& sharingLock() {
  return projects::services().state<SharingState>().mu;
}

bool hasAt(std::string_view s) {
  return s.find('@') != std::string_view::npos;
}

Json markToJson(const UsageSharedMark& m) {
  Json j = Json::object();
  j["hash"] = m.Hash;
  j["at"] = formatStoreTime(m.At);
  j["root"] = m.Root;
  return j;
}

Status saveMarks(const std::map<std::string, UsageSharedMark>& marks) {
  Json j = Json::object();
  for (const auto& [k, m] : marks)
    j[k] = markToJson(m);
  return usageMetaPut(kSharedMeta, j);
}

// A queued record counts as delivered: publishing sets its mark and retraction removes it at once,
// without waiting for the actual sending.
bool delivered(const projects::TeamShareResult& r) {
  return r.shared || r.queued;
}

// The team's keys once per team and pass; a failure remembered as an empty
// list (logged when asked).
class KeyCache {
 public:
  explicit KeyCache(bool logFailures) : log_(logFailures) {}
  // The reference stays valid while further teams are looked up, since map entries do not move. An
  // empty list is cached too, so a team whose keys cannot be read is asked for once, not once per
  // day of figures.
  const std::vector<UsageTeamKey>& keys(const std::string& teamID) {
    auto it = cache_.find(teamID);
    if (it != cache_.end()) return it->second;
    std::vector<UsageTeamKey> got;
    UsageUpperServices u = usageUpperServices();
    Result<std::vector<UsageTeamKey>> r =
        u.teamKeys ? u.teamKeys(teamID)
                   : Result<std::vector<UsageTeamKey>>(
                         Status::error("the team's device keys are not available"));
    if (r) {
      got = std::move(*r);
    } else if (log_) {
      logLine("usage: recipients of team " + teamID + " not readable: " + r.message());
    }
    return cache_.emplace(teamID, std::move(got)).first->second;
  }

 private:
  bool log_;
  std::map<std::string, std::vector<UsageTeamKey>> cache_;
};

// The key split at "|" into at most three parts (the last keeps the rest).
std::vector<std::string> splitKey(std::string_view k) {
  std::vector<std::string> out;
  while (out.size() < 2) {
    size_t bar = k.find('|');
    if (bar == std::string_view::npos) break;
    out.emplace_back(k.substr(0, bar));
    k.remove_prefix(bar + 1);
  }
  out.emplace_back(k);
  return out;
}

// Keeps the author name of a received record on one log line by escaping control characters such
// as line breaks. Without the cast to unsigned, bytes of UTF-8 letters would count as control
// characters where char is signed.
std::string quotedText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Json usageShareToJson(const UsageShare& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["project_id"] = s.ProjectID;
  j["member"] = s.Member;
  j["day"] = s.Day;
  Json rows = Json::array();
  for (const UsageDaily& d : s.Rows)
    rows.push_back(usageDailyToJson(d));
  j["rows"] = std::move(rows);
  j["updated_at"] = formatRFC3339NanoUTC(s.UpdatedAt);
  return j;
}

// Missing keys keep their defaults here; validUsageShare later refuses a record without a member,
// day or time. One undecodable row fails the whole record.
std::optional<UsageShare> usageShareFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UsageShare s;
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("id", s.ID) || !str("project_id", s.ProjectID) || !str("member", s.Member) ||
      !str("day", s.Day))
    return std::nullopt;
  if (auto it = j.find("rows"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const Json& e : *it) {
      std::optional<UsageDaily> d = usageDailyFromJson(e);
      if (!d) return std::nullopt;
      s.Rows.push_back(std::move(*d));
    }
  }
  std::string at;
  if (!str("updated_at", at)) return std::nullopt;
  if (!at.empty()) {
    Result<SysTime> t = parseStoreTime(at);
    if (!t) return std::nullopt;
    s.UpdatedAt = *t;
  }
  return s;
}

// Absent or unreadable marks come back as an empty map, on which the next publishing pass treats
// each day as unsent.
std::map<std::string, UsageSharedMark> usageSharedMarks() {
  std::map<std::string, UsageSharedMark> out;
  Json j;
  if (!usageMetaGet(kSharedMeta, j) || !j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_object()) continue;
    UsageSharedMark m;
    m.Hash = getStringCI(it.value(), "hash");
    m.Root = getStringCI(it.value(), "root");
    if (Result<SysTime> t = parseStoreTime(getStringCI(it.value(), "at"))) m.At = *t;
    out[it.key()] = std::move(m);
  }
  return out;
}

// The same project, day and member give the same id, whatever the ASCII letter case of the member,
// so a later version can replace an earlier one. openSealedUsage computes it again as a check.
std::string usageShareID(std::string_view teamProjectID, std::string_view day,
                         std::string_view member) {
  return "u_" + std::string(teamProjectID) + "_" + std::string(day) + "_" + asciiLower(member);
}

std::string usageRowsHash(const std::vector<UsageDaily>& rows) {
  // Rows with the same figures must hash alike: the write time and project id are blanked and the
  // rows sorted, so neither a new write time nor another order causes a new send.
  std::vector<UsageDaily> copy = rows;
  for (UsageDaily& d : copy) {
    d.UpdatedAt = SysTime{};
    d.ProjectID.clear();
  }
  auto key = [](const UsageDaily& d) {
    return d.Day + "|" + d.Member + "|" + d.Tool + "|" + d.Model + "|" + d.Task;
  };
  std::stable_sort(copy.begin(), copy.end(),
                   [&](const UsageDaily& a, const UsageDaily& b) { return key(a) < key(b); });
  Json a = Json::array();
  for (const UsageDaily& d : copy)
    a.push_back(usageDailyToJson(d));
  return sha256Hex(encodeJSON(a));
}

Result<Json> sealUsageFor(const std::string& teamID, const std::vector<UsageTeamKey>& keys,
                          const UsageShare& share) {
  if (share.ID.empty()) return Status::invalidArgument("usage record without id");
  if (keys.empty())
    return Status::error(
        "no recipient key: nobody who may read these figures has a registered device");
  UsageUpperServices u = usageUpperServices();
  if (!u.sealEnvelope) return Status::error("the sealed envelope is not available");
  return u.sealEnvelope(teamID, share.ID, share.ProjectID, encodeJSON(usageShareToJson(share)),
                        keys);
}

Result<UsageShare> openSealedUsage(const std::string& teamID, const std::string& priv,
                                   const std::string& pubB64, const Json& envelope) {
  UsageUpperServices u = usageUpperServices();
  if (!u.openEnvelope) return Status::error("the sealed envelope is not available");
  Result<std::string> plain = u.openEnvelope(teamID, envelope, priv, pubB64);
  if (!plain) return plain.status();
  Result<Json> j = parseJSON(*plain);
  if (!j) return j.status();
  std::optional<UsageShare> s = usageShareFromJson(*j);
  if (!s) return Status::invalidArgument("sealed usage record: the content did not decode");
  const std::string envID = envelope.is_object() ? getStringCI(envelope, "id") : "";
  const std::string envProject = envelope.is_object() ? getStringCI(envelope, "project_id") : "";
  // The outer ids must equal the sealed ones, and the id must follow from the sealed project, day
  // and member. Figures for 2026-12-01 under an id naming another day are refused.
  if (s->ID != envID || s->ProjectID != envProject ||
      s->ID != usageShareID(s->ProjectID, s->Day, s->Member))
    return Status::invalidArgument("sealed usage record: the content does not match its envelope");
  return std::move(*s);
}

projects::TeamShareResult publishUsageShare(const std::string& root, const std::string& teamID,
                                            const std::vector<UsageTeamKey>& keys,
                                            const UsageShare& share) {
  UsageUpperServices u = usageUpperServices();
  std::vector<UsageTeamKey> readers;
  // Narrows the given team keys to those that may read this member's figures. Without the service
  // the list stays empty, sealing fails and nothing is sent.
  if (u.recipientKeys) readers = u.recipientKeys(keys, share.Member);
  Result<Json> env = sealUsageFor(teamID, readers, share);
  if (!env) {
    projects::TeamShareResult out;
    out.reason = "publish_error";
    out.message = "Usage figures kept here, not shared: " + env.message() + ".";
    return out;
  }
  return projects::publishTeamEvent(root, "usage_sealed", *env);
}

// Runs on received figures before they reach the store. Each row must belong to the record's own
// member and day and name a known tool; the model and task limits count bytes. A record with no
// rows passes, as a retraction needs.
Status validUsageShare(const UsageShare& s) {
  const Status bad = Status::invalidArgument("malformed usage record");
  if (!hasAt(s.Member) || !usageValidDay(s.Day) || s.UpdatedAt == SysTime{} ||
      s.Rows.size() > static_cast<size_t>(kUsageShareMaxRows))
    return bad;
  const std::vector<std::string>& tools = usageToolOrder();
  for (const UsageDaily& d : s.Rows) {
    const UsageTokens& t = d.Tokens;
    const bool ok = equalFold(d.Member, s.Member) && d.Day == s.Day &&
                    std::find(tools.begin(), tools.end(), d.Tool) != tools.end() && t.Input >= 0 &&
                    t.Output >= 0 && t.CacheWrite >= 0 && t.CacheWrite1h >= 0 && t.CacheRead >= 0 &&
                    d.Sessions >= 0 && d.Messages >= 0 && d.LimitHits >= 0 && d.CostUSD >= 0 &&
                    d.Model.size() <= 120 && d.Task.size() <= 80;
    if (!ok) return Status::invalidArgument("malformed usage row");
  }
  return Status::ok();
}

// Records that are refused or cannot be opened end in ok, with a log line where the content or the
// author is at fault; an error status comes only from the store.
Status applyRemoteSealedUsage(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                              const std::string& author, bool authorConfirmed,
                              const Json& envelope) {
  if (!sdb || !envelope.is_object()) return Status::ok();
  const std::string envID = getStringCI(envelope, "id");
  if (envID.empty()) return Status::ok();
  UsageUpperServices u = usageUpperServices();
  if (!u.deviceKey) return Status::ok();
  UsageDeviceKey key = u.deviceKey();
  if (!key.err.isOk() || key.priv.empty()) return Status::ok();
  Result<UsageShare> share = openSealedUsage(teamID, key.priv, key.pubB64, envelope);
  if (!share) {
    if (u.notARecipient && u.notARecipient(share.status())) return Status::ok();
    logLine("usage record " + envID + ": " + share.message());
    return Status::ok();
  }
  if (Status v = validUsageShare(*share); !v) {
    logLine("usage record " + envID + ": " + v.message());
    return Status::ok();
  }
  // The author must be confirmed and be either the member the figures are about or a team admin.
  // The admin case lets through what reshareUsage sends, which includes other members' rows.
  const bool mayPublish =
      authorConfirmed &&
      ((u.teamAuthorMatches && u.teamAuthorMatches(teamID, author, share->Member)) ||
       projects::teamAuthorIsAdmin(teamID, author));
  if (!mayPublish) {
    logLine("usage record " + envID + " from " + quotedText(author) +
            " ignored \xE2\x80\x94 only the member or an owner/admin may publish it");
    return Status::ok();
  }
  // This member's own figures are kept as stored here; a returning copy must not replace them.
  if (equalFold(share->Member, usageMember())) return Status::ok();
  const std::string member = asciiLower(share->Member);
  for (UsageDaily& d : share->Rows)
    d.Member = member;
  return sdb->knowledge()->update([&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kUsageSharesBucket);
    if (!b) return b.status();
    // Equal or older records are ignored: with 10:00 stored, 09:59 and 10:00 do nothing and 10:01
    // replaces the day. Rows and stamp are written in the same transaction, so one cannot be kept
    // without the other.
    if (std::optional<std::string> v = (*b)->get(share->ID)) {
      if (Result<SysTime> t = parseRFC3339(*v); t && share->UpdatedAt <= *t) return Status::ok();
    }
    if (Status st = usageReplaceMemberDayTx(tx, share->Day, member, share->Rows, false); !st)
      return st;
    return (*b)->put(share->ID, formatRFC3339NanoUTC(share->UpdatedAt));
  });
}

// Groups this member's rows by day for each registered team project and sends the days whose
// content differs from the mark. Days skipped for missing keys or a failed send get no new mark,
// so the next pass tries them again. Returns the number of records delivered.
int64_t usagePublishTeam(SysTime now) {
  std::lock_guard lk(sharingLock());
  const std::string member = usageMember();
  if (!hasAt(member)) return 0;
  std::map<std::string, UsageSharedMark> marks = usageSharedMarks();
  const std::string today = usageDay(now);
  KeyCache keys(true);
  int64_t count = 0;
  for (const AppProject& p : projectsSnapshot()) {
    std::optional<projects::TeamProjectRef> tp = projects::teamProjectForRoot(p.Path);
    if (!tp) continue;
    projects::SessionsDBPtr sdb = projects::sdbOpenFor(p.Path);
    if (!sdb) continue;
    std::map<std::string, std::vector<UsageDaily>> byDay;
    for (UsageDaily& d : projectUsageDaily(sdb, "", "", member)) {
      d.ProjectID = tp->teamProjectID;
      // The map lookup finishes before push_back moves the row, so d.Day is still intact when used
      // as the key.
      byDay[d.Day].push_back(std::move(d));
    }
    for (auto& [day, rows] : byDay) {
      const std::string key = tp->teamID + "|" + tp->teamProjectID + "|" + day;
      const std::string hash = usageRowsHash(rows);
      auto mark = marks.find(key);
      if (mark != marks.end() && mark->second.Hash == hash) continue;
      // The wait applies once today has a mark; its first figures go out at once. A past day is
      // sent as soon as its hash differs.
      if (day == today && mark != marks.end() && now - mark->second.At < kTodayRepublishAfter)
        continue;
      const std::vector<UsageTeamKey>& teamKeys = keys.keys(tp->teamID);
      if (teamKeys.empty()) continue;
      UsageShare s;
      s.ID = usageShareID(tp->teamProjectID, day, member);
      s.ProjectID = tp->teamProjectID;
      s.Member = member;
      s.Day = day;
      s.Rows = rows;
      s.UpdatedAt = now;
      if (!delivered(publishUsageShare(p.Path, tp->teamID, teamKeys, s))) continue;
      marks[key] = UsageSharedMark{hash, now, p.Path};
      ++count;
    }
  }
  if (count > 0) (void)saveMarks(marks);
  return count;
}

// Sends a record without rows for each marked day, stamped now so that it beats an earlier stamp
// at the readers, and drops the mark once it is delivered. Marks whose sending fails remain for
// another call.
int64_t usageRetractShared(SysTime now) {
  std::lock_guard lk(sharingLock());
  const std::string member = usageMember();
  // Without a team identity a retraction would name the member "local",
  // which every reader refuses: keep the marks until there is one.
  if (!hasAt(member)) return 0;
  std::map<std::string, UsageSharedMark> marks = usageSharedMarks();
  KeyCache keys(false);
  int64_t count = 0;
  // erase returns the next entry, so the loop header does not advance; each branch that keeps a
  // mark must do so itself.
  for (auto it = marks.begin(); it != marks.end();) {
    std::vector<std::string> parts = splitKey(it->first);
    if (parts.size() != 3) {
      ++it;
      continue;
    }
    const std::vector<UsageTeamKey>& teamKeys = keys.keys(parts[0]);
    if (teamKeys.empty()) {
      ++it;
      continue;
    }
    UsageShare s;
    s.ID = usageShareID(parts[1], parts[2], member);
    s.ProjectID = parts[1];
    s.Member = member;
    s.Day = parts[2];
    s.UpdatedAt = now;
    if (delivered(publishUsageShare(it->second.Root, parts[0], teamKeys, s))) {
      it = marks.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  (void)saveMarks(marks);
  return count;
}

// Sends the rows of all members with a team identity, as held in this project's database, to the
// current keys. If the keys cannot be read, the result is 0 and a single failure text.
std::pair<int64_t, std::vector<std::string>> reshareUsage(const std::string& root,
                                                          const std::string& teamID,
                                                          const std::string& teamProjectID,
                                                          const projects::SessionsDBPtr& sdb) {
  std::vector<std::string> failures;
  UsageUpperServices u = usageUpperServices();
  Result<std::vector<UsageTeamKey>> keys =
      u.teamKeys ? u.teamKeys(teamID)
                 : Result<std::vector<UsageTeamKey>>(
                       Status::error("the team's device keys are not available"));
  if (!keys) return {0, {"recipients: " + keys.message()}};
  std::map<std::string, SysTime> stamps;
  if (sdb)
    (void)sdb->knowledge()->view([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.bucket(kUsageSharesBucket);
      if (b == nullptr) return Status::ok();
      return b->forEach([&](const std::string& k, const std::string& v) -> Status {
        if (Result<SysTime> t = parseRFC3339(v)) stamps[k] = *t;
        return Status::ok();
      });
    });
  std::map<std::string, UsageShare> shares;
  for (UsageDaily& d : projectUsageDaily(sdb, "", "", "")) {
    if (!hasAt(d.Member)) continue;
    const std::string id = usageShareID(teamProjectID, d.Day, d.Member);
    auto [it, fresh] = shares.try_emplace(id);
    UsageShare& s = it->second;
    if (fresh) {
      s.ID = id;
      s.ProjectID = teamProjectID;
      s.Member = asciiLower(d.Member);
      s.Day = d.Day;
    }
    if (d.UpdatedAt > s.UpdatedAt) s.UpdatedAt = d.UpdatedAt;
    d.ProjectID = teamProjectID;
    s.Rows.push_back(std::move(d));
  }
  int64_t count = 0;
  for (auto& [id, s] : shares) {
    // A received record keeps the stamp it came with: readers that hold it ignore the copy, a new
    // reader takes it, and a newer version from the member still wins. Figures without a stored
    // stamp use the newest row time: rows of 09:00 and 11:00 give 11:00.
    if (auto st = stamps.find(id); st != stamps.end()) s.UpdatedAt = st->second;
    projects::TeamShareResult r = publishUsageShare(root, teamID, *keys, s);
    if (delivered(r))
      ++count;
    else
      failures.push_back(id + ": " + r.message);
  }
  return {count, std::move(failures)};
}

// The event is emitted even when some records failed, and its count covers the delivered ones.
// Without failures the reply has ok true and failed null, not an empty list.
void apiManagerCostsReshare(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<UsageManagerCtx> c = usageManagerContext(w, project, true);
  if (!c) return;
  auto [count, failures] = reshareUsage(c->root, c->teamID, c->teamProjectID, c->sdb);
  projects::Event ev;
  ev.Kind = "manager";
  ev.Action = "changed";
  ev.ObjectID = "costs:reshare";
  ev.Agent = projects::determineSender(r);
  ev.Summary = "AI usage shared again with the current owner and admins: " + std::to_string(count) +
               " record(s)";
  projects::emitEventLocal(c->root, ev);
  Json j = Json::object();
  j["ok"] = failures.empty();
  j["shared"] = count;
  if (failures.empty()) {
    j["failed"] = nullptr;
  } else {
    j["failed"] = failures;
  }
  writeJSON(w, j);
}

}  // namespace zv::usage
