#include "views/requests.h"

#include <fmt/format.h>

#include "kv/kv.h"

namespace zv::views {

namespace {

std::string textOf(const Json& j, const char* key) {
  const Json* v = findKey(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

SysTime timeOf(const Json& j, const char* key) {
  std::string s = textOf(j, key);
  if (s.empty()) return {};
  Result<SysTime> t = parseStoreTime(s);
  return t.isOk() ? *t : SysTime{};
}

}  // namespace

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
    if (at ? c->prev() : c->last()) {
      Result<OVRequest> r = ovRequestFromJson(c->value());
      if (r.isOk() && (r->Ended == SysTime{} || r->Ended > from) &&
          from - r->At < std::chrono::hours(24))
        out.push_back(std::move(*r));
    }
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
