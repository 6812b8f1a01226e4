/*
 * Keeps requests as JSON records in one bucket whose time-ordered keys do the work of an index.
 * Both writers take the shared lock, open one update transaction and look from the newest key
 * backwards for the session's open request, which they end by rewriting it under its old key.
 * Recording then stores the new request and prunes from the oldest end. The range read builds its
 * bounds with the same key function, so the key format and the readers must change together.
 */
#include "views/requests.h"

#include <fmt/format.h>

#include "base/civildate.h"
#include "base/text.h"
#include "kv/kv.h"
#include "projects/services.h"

namespace zv::views {

namespace {

std::string textOf(const Json& j, const char* key) {
  const Json* v = findKey(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A missing, non-string or unparsable time becomes the zero time, which for "ended" means the
// request still counts as open.
SysTime timeOf(const Json& j, const char* key) {
  std::string s = textOf(j, key);
  if (s.empty()) return {};
  Result<SysTime> t = parseStoreTime(s);
  return t.isOk() ? *t : SysTime{};
}

struct ReqLock {
  std::mutex mu;
};

bool endsWithSession(std::string_view key, std::string_view session) {
  // The colon check stops a code from matching the tail of a longer one: "b1" must not match a key
  // ending in ":ab1". The size test keeps the index from wrapping below zero.
  return key.size() > session.size() && key[key.size() - session.size() - 1] == ':' &&
         key.substr(key.size() - session.size()) == session;
}

}  // namespace

std::mutex& ovReqMu() {
  return projects::services().state<ReqLock>().mu;
}

std::string ovReqText(std::string_view prompt) {
  std::string text;
  for (std::string_view piece : splitFields(prompt)) {
    if (!text.empty()) text += ' ';
    text += piece;
  }
  if (text.empty()) return text;
  if (text[0] == '<' && text.find("command-name>") != std::string::npos) return {};
  // Exactly 120 code points stay whole; 121 become 119 plus the ellipsis.
  if (runeCount(text) > 120) return std::string(utf8CutRunes(text, 119)) + "\u2026";
  return text;
}

std::optional<OVReqOpen> ovReqOpenOf(kv::Bucket& b, std::string_view session) {
  std::unique_ptr<kv::Cursor> c = b.cursor();
  size_t seen = 0;
  // Keys of other sessions count towards the limit too.
  for (bool ok = c->last(); ok && seen < kReqOpenLook; ok = c->prev(), ++seen) {
    if (!endsWithSession(c->key(), session)) continue;
    Result<OVRequest> r = ovRequestFromJson(c->value());
    // The session's newest key decides: if it is ended or unreadable, older ones are not tried.
    if (!r.isOk() || r->Ended != SysTime{}) return std::nullopt;
    return OVReqOpen{c->key(), std::move(*r)};
  }
  return std::nullopt;
}

Status ovReqPrune(kv::Bucket& b, SysTime now) {
  const CivilDateTime t = localCivil(now);
  const CivilDate cutDay = civilFromDays(daysFromCivil(t.date) - kReqKeepDays);
  // Stepping back by calendar day keeps the local clock time across a clock change; the added
  // difference restores what the civil fields drop, such as fractions of a second.
  const SysTime cutAt = localInstant(CivilDateTime{cutDay, t.hour, t.minute, t.second}) +
                        std::chrono::duration_cast<SysTime::duration>(now - localInstant(t));
  const std::string cut = ovReqKey(cutAt, "");
  // Signed, so a bucket below the limit gives a negative excess instead of wrapping. With 20,003
  // entries it starts at 3 and three keys go, whatever their age.
  int64_t over = static_cast<int64_t>(b.entries()) - static_cast<int64_t>(kReqKeep);
  std::vector<std::string> doomed;
  std::unique_ptr<kv::Cursor> c = b.cursor();
  for (bool ok = c->first(); ok && doomed.size() < kReqPruneMax; ok = c->next()) {
    if (!(c->key() < cut || over >= 1)) break;
    doomed.push_back(c->key());
    --over;
  }
  // Keys are gathered first, so the cursor never walks a bucket that is being changed.
  for (const std::string& k : doomed)
    if (Status st = b.del(k); !st.isOk()) return st;
  return Status::ok();
}

void ovReqRecord(const projects::SessionsDBPtr& sdb, OVRequest r) {
  if (!sdb || !sdb->sessions() || r.Session.empty()) return;
  const std::string key = ovReqKey(r.At, r.Session);
  size_t z = 0;
  // Stops at the last digit, so time zero still yields "r0"; 42 nanoseconds gives z = 17 and
  // "r42".
  while (z + 1 < 19 && key[z] == '0')
    ++z;
  r.ID = "r" + key.substr(z, 19 - z);
  std::lock_guard lk(ovReqMu());
  ignoreError(sdb->sessions()->update([&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kRequestsBucket);
    if (!b.isOk()) return b.status();
    // Must run before the new request is put, or the search could find that one instead.
    if (std::optional<OVReqOpen> open = ovReqOpenOf(**b, r.Session)) {
      open->req.Ended = r.At;
      ignoreError((*b)->put(open->key, encodeJSON(ovRequestToJson(open->req))),
                  "the previous request stays open");
    }
    if (Status st = (*b)->put(key, encodeJSON(ovRequestToJson(r))); !st.isOk()) return st;
    return ovReqPrune(**b, r.At);
  }),
              "a request that cannot be stored is not recorded");
}

void ovReqClose(const projects::SessionsDBPtr& sdb, std::string_view session, SysTime at,
                const std::optional<OVReqTask>& task) {
  if (!sdb || !sdb->sessions() || session.empty()) return;
  std::lock_guard lk(ovReqMu());
  ignoreError(sdb->sessions()->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kRequestsBucket);
    if (!b) return Status::ok();
    std::optional<OVReqOpen> open = ovReqOpenOf(*b, session);
    if (!open) return Status::ok();
    open->req.Ended = at;
    // Without a task, any binding already in the record is kept.
    if (task) {
      open->req.Task = task->id;
      open->req.TaskKey = task->key;
    }
    return b->put(open->key, encodeJSON(ovRequestToJson(open->req)));
  }),
              "a request that cannot be ended stays open");
}

Json ovRequestToJson(const OVRequest& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["at"] = formatStoreTime(r.At);
  if (!r.By.empty()) j["by"] = r.By;
  j["text"] = r.Text;
  j["session"] = r.Session;
  if (!r.Task.empty()) j["task"] = r.Task;
  if (!r.TaskKey.empty()) j["task_key"] = r.TaskKey;
  if (r.Ended != SysTime{}) j["ended"] = formatStoreTime(r.Ended);
  return j;
}

Result<OVRequest> ovRequestFromJson(std::string_view text) {
  Result<Json> j = parseJSON(text);
  if (!j.isOk()) return j.status();
  if (!j->is_object()) return errorStatus("request: not an object");
  OVRequest r;
  r.ID = textOf(*j, "id");
  r.At = timeOf(*j, "at");
  r.By = textOf(*j, "by");
  r.Text = textOf(*j, "text");
  r.Session = textOf(*j, "session");
  r.Task = textOf(*j, "task");
  r.TaskKey = textOf(*j, "task_key");
  r.Ended = timeOf(*j, "ended");
  return r;
}

// Zero padding makes text order equal number order for times from 1970 on: unpadded, "10" would
// sort before "9".
std::string ovReqKey(SysTime at, const std::string& session) {
  return fmt::format("{:019d}:{}", unixNano(at), session);
}

std::vector<OVRequest> overviewRequestsIn(const projects::SessionsDBPtr& sdb, SysTime from,
                                          SysTime to) {
  std::vector<OVRequest> out;
  if (!sdb || !sdb->sessions()) return out;
  const std::string lo = ovReqKey(from, "");
  const std::string hi = ovReqKey(to, "");
  ignoreError(sdb->sessions()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kRequestsBucket);
    if (!b) return Status::ok();
    std::unique_ptr<kv::Cursor> c = b->cursor();
    // The request just before the window, while still open at its start.
    bool at = c->seek(lo);
    // If no key is at or after the window's start, the last key is the one just before it.
    if (at ? c->prev() : c->last()) {
      Result<OVRequest> r = ovRequestFromJson(c->value());
      if (r.isOk() && (r->Ended == SysTime{} || r->Ended > from) &&
          from - r->At < std::chrono::hours(24))
        out.push_back(std::move(*r));
    }
    // Seeks again because the step back moved the cursor.
    for (bool ok = c->seek(lo); ok && c->key() < hi; ok = c->next()) {
      Result<OVRequest> r = ovRequestFromJson(c->value());
      if (r.isOk()) out.push_back(std::move(*r));
    }
    return Status::ok();
  }),
              "a failed read finds no requests");
  return out;
}

}  // namespace zv::views
