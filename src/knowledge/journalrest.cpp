/*
 * Answers the requests that write, delete and read journal events, checking the project before
 * anything else. A write passes all its body checks before AppendShared stores the event; the code
 * map, the report and the sharing keys come after, because they build on the stored record. A
 * delete acts at once for the person, while another caller gets a retraction or a held request.
 * Once confirmed, a held request reaches the applier at the end, which makes the same store calls
 * as the direct delete. A read builds one dossier and renders it as brief lines, text or JSON.
 */
#include "knowledge/journalrest.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/paging.h"
#include "base/settings.h"
#include "base/text.h"
#include "knowledge/briefseams.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/dossier.h"
#include "knowledge/facts.h"
#include "knowledge/memoryset.h"
#include "knowledge/recordlookup.h"
#include "knowledge/resolve.h"
#include "knowledge/retract.h"
#include "knowledge/topics.h"
#include "memory/supersede.h"
#include "projects/personconfirm.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"

namespace zv::knowledge {
namespace {

// Turns a store that cannot be opened into null, so the handlers carry on and pass the null along
// instead of failing the request.
index::StorePtr storeOf(projects::ProjectHandles& h, const std::string& project) {
  Result<index::StorePtr> st = h.store(project);
  return st ? *st : nullptr;
}

// Case and outer blanks are ignored, so " Yes " counts as true; other words, such as "on", count
// as false.
bool truthy(std::string_view v) {
  const std::string s = toLower(trimSpace(v));
  return s == "1" || s == "true" || s == "yes";
}

// Keeps the first n entries.
template <class T>
void keepFirst(std::vector<T>& v, size_t n) {
  // The size test matters: resize on a shorter vector would pad it with default entries.
  if (v.size() > n) v.resize(n);
}

// Expects a lower-cased type. file_changed is left out here, and apiJournalSet answers it earlier
// with its own text.
bool journalTypeKnown(std::string_view t) {
  return t == "checkpoint" || t == "decision" || t == "fact" || t == "todo";
}

}  // namespace

// For example, " move " with topic "Editor" gives "move topic=Editor".
std::string getLogQuery(std::string_view query, std::string_view topic) {
  std::string out(trimSpace(query));
  if (!topic.empty()) out += " topic=" + std::string(topic);
  return out;
}

// Collects file paths from the topic's events, turns them into symbol names, then updates the
// matching map or makes one. Each early return leaves an existing map as it was, so a topic whose
// files are all gone keeps its last symbols.
void upsertJournalCodemap(CodeMapStore* cmap, memory::JournalStore* journal,
                          const index::StorePtr& store, const std::string& root,
                          std::string_view topic) {
  if (cmap == nullptr || journal == nullptr || topic.empty()) return;
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const memory::JournalEvent& e : journal->List(topic)) {
    // The listing covers sub-topics too; only events of exactly this topic, ignoring case, may
    // feed its map.
    if (!equalFold(e.Topic, topic)) continue;
    for (const memory::JournalFile& f : e.Files) {
      std::string p(trimSpace(f.Path));
      // The path is marked as seen before the existence check, so a path named by many events is
      // looked up once.
      if (p.empty() || !seen.insert(p).second) continue;
      if (memory::journalFileExists(store, root, p)) paths.push_back(std::move(p));
    }
  }
  if (paths.empty()) return;
  // Sorted so that the symbol lookup does not depend on the order of the events.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> names = codemapSymbolsFromFiles(store, root, paths, {});
  if (names.empty()) return;
  std::optional<CodeMapEntry> found;
  for (CodeMapEntry& m : cmap->List()) {
    // The source must match as well as the label, or a map of another source with the same label
    // would be overwritten.
    if (m.Source == "journal" && equalFold(m.Label, topic)) {
      found = std::move(m);
      break;
    }
  }
  const OffsetTime now = offsetNow();
  // ID, Key and CreatedAt are set only for a new map; an existing one keeps its identity across
  // refreshes.
  if (!found) {
    found.emplace();
    found->ID = newCodeMapID();
    found->Key = labelToKey(topic);
    found->CreatedAt = now;
  }
  CodeMapEntry& m = *found;
  m.Label = std::string(topic);
  m.Status = "done";
  m.Source = "journal";
  m.Symbols = std::move(names);
  m.Keywords = cleanKeywords(labelToKeywords(topic));
  // A refresh ends as "done", so an error text left from before must not stay beside that status.
  m.ErrorMsg.clear();
  m.UpdatedAt = now;
  Status st = cmap->PutAs("", m);
  if (!st.isOk())
    logLineWithPrefix("[journal] ",
                      "codemap upsert failed for topic " + quoteQ(topic) + ": " + st.message());
}

// The order is: project, database, body, size, topic, type, then the write. All refusals for bad
// input come before AppendShared, so they leave the journal unchanged; what follows the append can
// only add to the answer.
void apiJournalSet(HttpResponse& w, web::Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  projects::SessionsDBPtr sdb = h.sdb(project);
  if (!sdb) {
    writeErr(w, 500, "journal store unavailable");
    return;
  }
  // This limit bounds what is read into memory; the much narrower question of what may be stored
  // is settled by kMemoryPayloadCap below.
  web::BodyRead b = r.readBody(kJournalSetBodyLimit);
  // Tested ahead of ok(), so that a busy server is answered with 503 and not reported as a bad
  // body.
  if (b.busy) {
    writeErr(w, 503, web::kBodyBusyText);
    return;
  }
  if (!b.ok()) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  // The report is taken out before folding, so it does not end up in the payload with the other
  // extra top-level fields. It is filed later, when the event has its ID.
  JournalBodyReport withoutReport = reportFromJournalBody(b.bytes);
  Result<FoldedJournalBody> folded = foldJournalBody(withoutReport.body);
  memory::JournalEvent e;
  if (!folded || !memory::decodeJournalEvent(folded->body, e).isOk()) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  // The record takes memory_set's cap: every brief reads these records, so one
  // huge entry would slow every brief after it.
  Result<Json> whole = parseJSON(b.bytes);
  // The whole body is measured, report included. Encoding it again makes the size independent of
  // the spacing the caller used; the raw byte count stands in when the body does not parse.
  if (const size_t size = whole ? encodeJSON(*whole).size() : b.bytes.size();
      size > kMemoryPayloadCap) {
    writeErr(w, 413,
             "payload is " + std::to_string(size) + " bytes, the cap is " +
                 std::to_string(kMemoryPayloadCap) +
                 " \xE2\x80\x94 split it into more memories or move long text into a note "
                 "(notes_set) and reference its id; nothing was saved");
    return;
  }
  // Normalized in the event itself, so the checks below and the stored record see the same topic
  // and type: " Decision " is stored as "decision".
  e.Topic = std::string(trimSpace(e.Topic));
  e.Type = toLower(trimSpace(e.Type));
  if (e.Topic.empty()) {
    writeErr(w, 400, "topic is required (dotted hierarchy, e.g. \"Editor.Move\")");
    return;
  }
  // Must come before the journalTypeKnown test, which would answer with the general "unknown type"
  // text and lose the reason.
  if (e.Type == "file_changed") {
    writeErr(w, 400,
             "type=file_changed is derived from the change-history at read time \xE2\x80\x94 do "
             "not write it via set");
    return;
  }
  if (!journalTypeKnown(e.Type)) {
    writeErr(w, 400,
             "unknown type '" + e.Type + "' \xE2\x80\x94 valid: checkpoint|decision|fact|todo");
    return;
  }
  const std::string sender = projects::determineSender(r);
  // An actor named in the body wins; the sender only fills an empty one.
  if (e.Actor.empty()) e.Actor = sender;
  index::StorePtr store = storeOf(h, project);
  // Done before the append so that the attached files are part of the stored record, where
  // upsertJournalCodemap later looks for them.
  memory::attachJournalFiles(store, e);
  memory::JournalStore journal(sdb);
  Result<projects::TeamShareResult> shared = journal.AppendShared(e);
  if (!shared) {
    writeErr(w, 500, shared.message());
    return;
  }
  // Runs after the append because upsertJournalCodemap lists the topic again and has to find this
  // checkpoint among its events.
  if (e.Type == "checkpoint") {
    std::optional<CodeMapStore> cmap = CodeMapStore::of(sdb);
    upsertJournalCodemap(cmap ? &*cmap : nullptr, &journal, store, p->Path, e.Topic);
  }
  briefServed(sdb, "set", e.Topic, sender, 0);
  Json out = Json::object();
  out["id"] = e.ID;
  out["ts"] = formatRFC3339(e.TS.time);
  // Filed under the ID of the stored event. Problems are returned beside that ID and do not undo
  // the write.
  if (withoutReport.report) {
    ReportLines lines =
        reportRecord(sdb, p->Path, e.Actor, "", e.Topic, e.ID, *withoutReport.report);
    // Only the first confirmation line is returned, while the problems are returned in full.
    if (!lines.confirmations.empty()) out["report"] = lines.confirmations.front();
    if (!lines.problems.empty()) out["report_problems"] = lines.problems;
  }
  std::vector<std::string> notice = journalFoldNotice(folded->folded);
  if (!notice.empty()) {
    out["folded_into_payload"] = notice;
    std::string keys;
    for (const std::string& k : notice)
      keys += (keys.empty() ? "" : ", ") + k;
    out["note"] = "top-level fields " + keys +
                  " were stored inside payload (put them there yourself next time)";
  }
  // Projects without a team get no sharing keys. With a team, "shared": false comes with the queue
  // state and its reason, and the event is still stored locally.
  if (projects::teamProjectForRoot(p->Path)) {
    out["shared"] = shared->shared;
    if (!shared->shared) {
      out["queued"] = shared->queued;
      out["queued_reason"] = shared->reason;
      if (!shared->message.empty()) out["queued_message"] = shared->message;
    }
  }
  writeJSON(w, out);
}

// Takes one of three ways: an immediate delete for the person, a retraction of a decision or fact,
// or a request held for confirmation. When both parameters are given, the event wins and the topic
// is ignored.
void apiJournalDelete(HttpResponse& w, web::Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::SessionsDBPtr sdb = projects::services().handles().sdb(project);
  if (!sdb) {
    writeErr(w, 500, "journal store unavailable");
    return;
  }
  memory::JournalStore journal(sdb);
  // Trimmed, so a blank parameter counts as missing. With neither one present, any caller falls
  // through to the 400 at the end.
  const std::string event(trimSpace(r.queryValue("event")));
  const std::string topic(trimSpace(r.queryValue("topic")));
  // Deleting from the record is the person's: any other caller retracts a
  // decision or fact (its trace stays, as the notes tools promise) and has
  // every other delete held for the person's confirmation.
  if ((!event.empty() || !topic.empty()) && !projects::personSession(r)) {
    // The agent's name is preferred to the general sender because it goes into the retraction
    // reason and the request the person reads.
    std::string actor = projects::resolveAgentFromRequest(r);
    if (actor.empty()) actor = projects::determineSender(r);
    if (!event.empty()) {
      // The event is loaded first because its type decides between retracting and holding. An
      // unknown id is answered at once, without bothering the person.
      std::optional<memory::JournalEvent> e = journal.Get(event);
      if (!e) {
        Json out = Json::object();
        out["deleted_event"] = false;
        writeJSON(w, out);
        return;
      }
      const std::string type = toLower(trimSpace(e->Type));
      if (type == "decision" || type == "fact") {
        RetractArgs ra;
        ra.ID = e->ID;
        Json payload = Json::object();
        payload["reason"] = "deleted by " + actor + " through the journal route";
        ra.Payload = encodeJSON(payload);
        Result<std::string> done = memoryRetract(storeOf(projects::services().handles(), project),
                                                 sdb, p->Path, actor, ra);
        if (!done) {
          writeErr(w, 400, done.message());
          return;
        }
        Json out = Json::object();
        // Stays false although something happened: the record is still there, and "retracted"
        // names it.
        out["deleted_event"] = false;
        out["retracted"] = e->ID;
        out["message"] =
            "not deleted but " + *done + " \xE2\x80\x94 only the person deletes from the record";
        writeJSON(w, out);
        return;
      }
    }
    projects::PersonRequest req;
    // The kind must equal the name used in installJournalDeleteApplier, or the confirmed request
    // would not find its applier.
    req.kind = "journal_delete";
    req.agent = actor;
    // Carries only one of event and topic, under the key names the applier reads back.
    req.params = event.empty() ? Json{{"project", project}, {"topic", topic}}
                               : Json{{"project", project}, {"event", event}};
    const std::string what =
        event.empty() ? "deleting journal topic " + topic : "deleting journal entry " + event;
    req.summary =
        (actor.empty() ? std::string("a command-line call") : actor) + " asks for " + what;
    Result<std::string> id = projects::holdForPerson(p->Path, req);
    // When the request cannot be held, the delete is refused; there is no fallback that deletes
    // directly.
    if (!id) {
      writeErr(w, 403, "journal deletion is the person's decision: delete from the dashboard");
      return;
    }
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = projects::kPersonConfirmCode;
    out["review"] = *id;
    out["message"] = projects::personHeldText(what, *id);
    // 202 with "ok": false tells the caller that the request was taken but nothing is deleted yet;
    // "review" is the id to follow.
    writeJSON5(w, 202, out);
    return;
  }
  // From here on a given event or topic belongs to a person's session.
  if (!event.empty()) {
    Result<bool> gone = journal.DeleteEvent(event);
    // Only a store failure is a 500. An event that was not there is a normal answer with
    // "deleted_event": false.
    if (!gone) {
      writeErr(w, 500, gone.message());
      return;
    }
    Json out = Json::object();
    out["deleted_event"] = *gone;
    writeJSON(w, out);
    return;
  }
  if (!topic.empty()) {
    Result<int> n = journal.DeleteTopic(topic);
    if (!n) {
      writeErr(w, 500, n.message());
      return;
    }
    Json out = Json::object();
    out["deleted_events"] = *n;
    out["topic"] = topic;
    writeJSON(w, out);
    return;
  }
  writeErr(w, 400,
           "pass ?event=<id> to delete one entry, or ?topic=<prefix> to delete a whole topic (and "
           "its sub-topics)");
}

// An id short-circuits everything else. Otherwise the dossier and extras are built once, and the
// brief, text and JSON branches only differ in how they cut and render them.
void apiJournalGet(HttpResponse& w, web::Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  projects::SessionsDBPtr sdb = h.sdb(project);
  index::StorePtr store = storeOf(h, project);
  const std::string id(trimSpace(r.queryValue("id")));
  if (!id.empty()) {
    writeRecordByID(w, store, sdb, id);
    return;
  }
  const auto [topic, prefixMarked] = journalTopicSpec(r.queryValue("topic"));
  const std::string query(trimSpace(r.queryValue("query")));
  const std::string intent = r.queryValue("intent");
  const std::string limitText(trimSpace(r.queryValue("limit")));
  Result<int64_t> limitRead =
      readCount(limitText, CountRule{.name = "limit", .min = 1, .max = INT32_MAX});
  if (!limitRead) {
    writeErr(w, 400, limitRead.message());
    return;
  }
  // The cast loses nothing, since the rule above caps the value at INT32_MAX.
  const int limit = static_cast<int>(limitRead.value());
  JournalExtras extras;
  extras.topics = journalSubtopics(sdb, topic, prefixMarked);
  // Matches come from query alone; an intent does not produce them.
  if (!query.empty()) extras.matches = journalQueryMatches(sdb, topic, query, limit);
  // A non-blank intent takes the place of the query for the dossier, the log entry and the brief
  // fallback.
  const std::string dossierQuery = trimSpace(intent).empty() ? query : intent;
  const std::string author = r.queryValue("author");
  Dossier d = buildDossierOpt(store, sdb, p->Path, dossierQuery, topic,
                              memory::supersedeHistoryFlag(r.queryValue("history")),
                              projects::parseAtParam(r.queryValue("at")), r.queryValue("symbol"),
                              r.queryValue("grep"), author);
  const std::string sender = projects::determineSender(r);
  const std::string logQuery = getLogQuery(dossierQuery, topic);

  if (truthy(r.queryValue("brief"))) {
    std::vector<std::string> lines = dossierBrief(limit, d);
    // With no lines from the dossier, the prompt brief is tried, using the query or, when that is
    // blank, the topic.
    if (lines.empty()) {
      std::string promptQuery(trimSpace(dossierQuery));
      if (promptQuery.empty()) promptQuery = topic;
      const std::string text = promptMemoryBrief(store, sdb, p->Path, promptQuery, "");
      if (!text.empty()) {
        size_t from = 0;
        // Each pass takes the piece before a line feed and the push after the loop takes the rest:
        // "a\nb" yields "a", then "b".
        for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
          lines.push_back(text.substr(from, nl - from));
        lines.push_back(text.substr(from));
        // The fallback was not given the limit, so it is applied here.
        if (limit > 0) keepFirst(lines, static_cast<size_t>(limit));
      }
    }
    std::string text;
    for (const std::string& l : lines)
      text += (text.empty() ? "" : "\n") + l;
    Json out = Json::object();
    out["brief"] = true;
    out["topic"] = topic;
    out["lines"] = lines.empty() ? Json::array() : Json(lines);
    // The checkpoint is added whole when the topic has fewer than four of them or the brief has
    // fewer than two lines. With six checkpoints and a five-line brief it is left out.
    if (d.Checkpoint && (topicCheckpointCount(sdb, topic, author) < 4 || lines.size() < 2)) {
      out["checkpoint"] = memory::journalEventToJson(*d.Checkpoint);
      out["checkpoint_whole"] = true;
      // Trimming removes the blank lines that would lead the text when there were no brief lines.
      text = std::string(trimSpace(text + "\n\n" + briefFullCheckpointText(*d.Checkpoint)));
    }
    // Decisions are added in full; limit does not shorten them.
    std::vector<std::string> decisions = topicDecisionLines(sdb, topic);
    out["decisions"] = decisions.empty() ? Json::array() : Json(decisions);
    if (!decisions.empty()) {
      std::string joined;
      for (const std::string& l : decisions)
        joined += (joined.empty() ? "" : "\n") + l;
      text = std::string(trimSpace(text + "\n\ndecisions in force:\n" + joined));
    }
    addJournalExtras(out, extras);
    out["text"] = text;
    // Recorded last, so the size includes the checkpoint and decisions appended above.
    briefServed(sdb, "get", logQuery, sender, text.size());
    writeJSON(w, out);
    return;
  }

  if (limit > 0) {
    const size_t n = static_cast<size_t>(limit);
    // The timeline keeps its last n entries, unlike the lists below, which keep their first: of
    // five entries with limit 2, the first three are erased.
    if (d.Timeline.size() > n) d.Timeline.erase(d.Timeline.begin(), d.Timeline.end() - n);
    keepFirst(d.Where, n);
    keepFirst(d.Code, n);
    keepFirst(d.Delta, n);
  }
  if (equalFold(r.queryValue("format"), "text")) {
    const std::string text =
        renderDossierText(dossierQuery, topic, d) + journalGetExtrasText(extras);
    briefServed(sdb, "get", logQuery, sender, text.size());
    Json out = Json::object();
    out["format"] = "text";
    out["chars"] = text.size();
    out["text"] = text;
    writeJSON(w, out);
    return;
  }
  briefServed(sdb, "get", logQuery, sender, 0);
  writeJSON(w, journalGetExtras(dossierToJson(d), extras));
}

// Until this has run, "journal_delete" has no applier from here, so it belongs in start-up, before
// a confirmation can arrive.
void installJournalDeleteApplier() {
  projects::setPersonApplier(
      "journal_delete",
      [](const std::string& root, const Json& params,
         const std::string& approver) -> Result<std::string> {
        // The database is looked up again from the project id in the request, since confirmation
        // comes in a later call than the one that held it.
        const std::string project = getStringCI(params, "project");
        projects::SessionsDBPtr sdb = projects::services().handles().sdb(project);
        if (!sdb) return Status::error("journal store unavailable");
        memory::JournalStore journal(sdb);
        if (std::string event = getStringCI(params, "event"); !event.empty()) {
          // The entry may have gone between request and confirmation; that is reported as a plain
          // result, not as an error.
          Result<bool> gone = journal.DeleteEvent(event);
          if (!gone) return gone.status();
          return *gone ? "deleted journal entry " + event + " (confirmed by " + approver + ")"
                       : "journal entry " + event + " no longer exists";
        }
        const std::string topic = getStringCI(params, "topic");
        // Keeps an empty topic from reaching DeleteTopic.
        if (topic.empty()) return Status::invalidArgument("nothing to delete");
        Result<int> n = journal.DeleteTopic(topic);
        if (!n) return n.status();
        return "deleted " + std::to_string(*n) + " journal entries of " + topic +
               " (confirmed by " + approver + ")";
      });
}

}  // namespace zv::knowledge
