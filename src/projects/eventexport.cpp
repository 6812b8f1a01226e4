/*
 * Turns a project's stored timeline into a JSON or CSV download. apiEventsExport checks the
 * request and starts a stream; writeEventsExport then runs the walk, which reads events oldest
 * first in batches and passes the matching ones to the writer. For JSON rows, and for topic
 * filtering, a resolver joins each event with the record it speaks of, using indexes it loads once
 * at the first need. The writer must be called as begin, row for each event, then end, because the
 * JSON text stays open and the buffer holds unsent bytes until end. A sink that returns false
 * stops the walk through the returned Status.
 */
#include "projects/eventexport.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "base/brand.h"
#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/version.h"
#include "kv/kv.h"
#include "platform/residency.h"
#include "projects/eventdecode.h"
#include "projects/eventobject.h"
#include "projects/memreaders.h"
#include "projects/registry.h"

namespace zv::projects {
namespace {

// The most the writer gathers before it calls the sink; a piece this large or larger can go to the
// sink directly.
constexpr size_t kExportBuffer = 64 * 1024;

// Nineteen digits hold the largest int64, so for times from 1970 on the byte order of keys is the
// order of the times. A time of 42 ns gives "0000000000000000042"; without the zeros it would sort
// after "100".
std::string seekKey(SysTime t) {
  char b[32];
  std::snprintf(b, sizeof b, "%019" PRId64, unixNano(t));
  return b;
}

// Letters, digits, ".", "_" and "-" kept; every other run becomes one "-";
// "-" and "." trimmed from both ends.
std::string cleanLabel(std::string_view s) {
  std::string out;
  bool dash = false;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '.' || c == '_' || c == '-';
    // Non-ASCII bytes are dropped whatever the locale's isalnum says, so no part of a UTF-8
    // sequence is left over.
    if (c >= 0x80) keep = false;
    if (keep) {
      out.push_back(static_cast<char>(c));
      // A kept "-" also ends the run: "a -b" becomes "a--b", while "My App (v2)" becomes
      // "My-App-v2" once the last dash is trimmed.
      dash = false;
    } else if (!dash) {
      out.push_back('-');
      dash = true;
    }
  }
  size_t b = out.find_first_not_of("-.");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of("-.");
  return out.substr(b, e - b + 1);
}

// The label and the extra part of a file name: cleaned, at most 60 bytes. The
// extra may come from outside (the local part of an e-mail address).
std::string fileNamePart(std::string_view s) {
  std::string p = cleanLabel(s);
  // Cutting by bytes cannot split a character, since cleanLabel leaves ASCII only.
  if (p.size() > 60) p.resize(60);
  return p;
}

std::string exportNote() {
  return "Produced locally by " + std::string(brand::kName) +
         " on this machine. Team data is end-to-end encrypted and the server cannot read it, so "
         "this export contains only the data this machine holds: its own records and the "
         "teammates' records it has received and decrypted.";
}

// Moves the records into the map under their "id" and skips those without one. When an id occurs
// twice, firstWins keeps the earlier record; otherwise the later one replaces it.
void indexByID(std::unordered_map<std::string, Json>& m, std::vector<Json> list, bool firstWins) {
  for (Json& j : list) {
    std::string id = getStringCI(j, "id");
    if (id.empty()) continue;
    if (firstWins && m.count(id)) continue;
    m[id] = std::move(j);
  }
}

// Reads a deletion event's diff as the record that was deleted. An empty diff, broken JSON, a
// value that is not an object or one without an id gives nullopt, which the resolver reports as
// missing.
std::optional<Json> recordFromDiff(const std::string& diff) {
  if (diff.empty()) return std::nullopt;
  auto j = parseJSON(diff);
  if (!j || !j->is_object() || getStringCI(*j, "id").empty()) return std::nullopt;
  return std::move(j.value());
}

}  // namespace

// ---- Walk -------------------------------------------------------------------

Status forEachEventAsc(const SessionsDBPtr& sdb, const std::function<Status(const Event&)>& fn,
                       const EventFilter& f) {
  // No database counts as an empty timeline, not as a failure.
  if (!sdb) return Status::ok();
  auto test = f.matcher();
  const bool hasUntil = f.Until != SysTime{};
  // The key of the last event visited, kept outside the transaction so that the next batch can go
  // on from there.
  std::string last;
  bool first = true;
  EventDecoder decoder;
  std::vector<Event> batch;
  batch.reserve(kEventWalkBatch);
  // A walk of a long timeline faults every page of the database's map into
  // the process; they go back each kEventWalkDropBytes read, so an export's
  // resident memory does not grow with the timeline (the system keeps them
  // in its page cache).
  const std::string dbPath =
      sdb->forBucket(kEventsBucket) ? sdb->forBucket(kEventsBucket)->path() : std::string();
  size_t readSinceDrop = 0;
  for (;;) {
    size_t filled = 0;  // the events of this batch: batch[0, filled)
    bool done = false;
    // Each batch is read in a view of its own and handed to fn only after that view has returned,
    // so a slow client does not hold a read open for the whole export.
    Status st = sdb->view(kEventsBucket, [&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.bucket(kEventsBucket);
      if (b == nullptr) {
        done = true;
        return Status::ok();
      }
      auto cur = b->cursor();
      bool ok;
      if (first) {
        ok = f.Since != SysTime{} ? cur->seek(seekKey(f.Since)) : cur->first();
      } else {
        // The seek lands on the last key or, if that entry has gone since, on the next one. Only
        // the same key is stepped over: stepping in both cases would lose an event, and in neither
        // would repeat one.
        ok = cur->seek(last);
        if (ok && cur->key() == last) ok = cur->next();
      }
      size_t visited = 0;
      // The limit counts visited events, not matching ones, so a filter that matches little still
      // cannot make one view run through the whole timeline.
      for (; ok && visited < kEventWalkBatch; ok = cur->next()) {
        ++visited;
        // Noted before decoding, so the walk also moves past a text that fails to decode.
        last = cur->key();
        readSinceDrop += cur->key().size() + cur->value().size();
        // Decoded in place into the batch's kept events (their texts keep
        // their room from batch to batch).
        if (filled == batch.size()) batch.emplace_back();
        Event& ev = batch[filled];
        // A damaged event is skipped and the walk goes on. Since filled has not moved, the next
        // event overwrites whatever the failed decode left in this slot.
        if (!decoder.decode(cur->value(), ev).isOk()) continue;
        // Keys ascend by time, so the first event after Until ends the walk. An event exactly at
        // Until is still kept.
        if (hasUntil && ev.TS > f.Until) {
          done = true;
          break;
        }
        // Counting the slot is what keeps the event; one that fails the filter leaves its slot to
        // the next.
        if (test(ev)) ++filled;
      }
      if (!ok) done = true;
      // A cursor stops in the same way at the end and on a read error; only its status tells a
      // finished walk from a broken one.
      if (!cur->status().isOk()) return cur->status();
      return Status::ok();
    });
    first = false;
    if (!st.isOk()) return st.wrap("timeline walk");
    if (readSinceDrop >= kEventWalkDropBytes && !dbPath.empty()) {
      platform::dropMappedFilePages(dbPath);
      readSinceDrop = 0;
    }
    // With the view finished, fn may read the same database itself, as ExportResolver::load does
    // at the first row that needs it. An error from fn ends the walk and is returned as it is.
    for (size_t i = 0; i < filled; ++i) {
      Status s = fn(batch[i]);
      if (!s.isOk()) return s;
    }
    if (done) return Status::ok();
  }
}

// ---- Resolver ---------------------------------------------------------------

ExportResolver::ExportResolver(StorePtr st, SessionsDBPtr sdb, std::string root)
    : st_(std::move(st)), sdb_(std::move(sdb)), root_(std::move(root)) {}

// Builds the indexes once, at the first event that needs them. The flag is set before the reads,
// so a failed read is not tried again for every row. Records changed later in the export are not
// seen.
void ExportResolver::load() {
  if (loaded_) return;
  loaded_ = true;
  indexByID(notes_, memListNotes(sdb_), false);
  indexByID(codemaps_, memListCodeMaps(sdb_), false);
  indexByID(journal_, memListJournal(sdb_), false);
  // Unlike the three lists above, the first memory listed under an id wins.
  indexByID(memories_, memListMemories(sdb_), true);
  logIfFailed("read the deletion events",
              forEachEventAsc(
                  sdb_,
                  [&](const Event& ev) -> Status {
                    if (ev.Action == "deleted" && !ev.DiffJSON.empty() && !ev.ObjectID.empty()) {
                      // The walk runs oldest first, so the newest deletion of an object overwrites
                      // the earlier ones.
                      lastDel_[ev.ObjectID] = ev.DiffJSON;
                      // The NUL keeps kind and id apart: without it, kind "a" with id "bc" and
                      // kind "ab" with id "c" would share a key. Code maps look here, while notes
                      // use the map by id alone.
                      lastDelK_[ev.Kind + std::string(1, '\0') + ev.ObjectID] = ev.DiffJSON;
                    }
                    return Status::ok();
                  },
                  EventFilter{}));
}

// Only memories and journal entries are looked up; other kinds return before load, so they cost no
// index. The empty string stands both for a record not found and for one without a topic.
std::string ExportResolver::topic(const Event& ev) {
  if (ev.Kind != "memory" && ev.Kind != "journal") return "";
  load();
  auto& m = ev.Kind == "memory" ? memories_ : journal_;
  auto it = m.find(ev.ObjectID);
  return it == m.end() ? "" : getStringCI(it->second, "topic");
}

// Finds the record as it stands now, not as it was at the event. A record known only from a
// deletion's diff comes back with deleted set, and one not found at all with missing set. Memories
// and journal entries have no fallback to a diff.
ExportResolver::Object ExportResolver::object(const Event& ev) {
  Object r;
  const std::string& k = ev.Kind;
  if (k == "memory") {
    load();
    auto it = memories_.find(ev.ObjectID);
    if (it != memories_.end())
      r.object = it->second;
    else
      r.missing = true;
    return r;
  }
  if (memIsNoteKind(k)) {
    load();
    std::string diff;
    if (ev.Action == "deleted") {
      // A deletion event carries its own copy, so it is used even if the same id exists again
      // today.
      diff = ev.DiffJSON;
    } else {
      auto it = notes_.find(ev.ObjectID);
      if (it != notes_.end()) {
        // Many events can name one note, so its built object is kept and later rows copy it
        // instead of calling noteObjectFor again.
        const std::string key = "note" + std::string(1, '\0') + ev.ObjectID;
        auto c = resolved_.find(key);
        if (c == resolved_.end())
          c = resolved_.emplace(key, noteObjectFor(st_, root_, st_ != nullptr, it->second)).first;
        r.object = c->second;
        return r;
      }
      auto d = lastDel_.find(ev.ObjectID);
      if (d != lastDel_.end()) diff = d->second;
    }
    if (auto n = recordFromDiff(diff)) {
      r.object = noteObjectFor(st_, root_, false, *n);
      r.deleted = true;
    } else {
      r.missing = true;
    }
    return r;
  }
  if (k == "codemap") {
    load();
    std::string diff;
    if (ev.Action == "deleted") {
      diff = ev.DiffJSON;
    } else {
      auto it = codemaps_.find(ev.ObjectID);
      if (it != codemaps_.end()) {
        r.object = it->second;
        return r;
      }
      // An older event of a code map deleted since: the newest deletion's diff supplies the
      // record.
      auto d = lastDelK_.find("codemap" + std::string(1, '\0') + ev.ObjectID);
      if (d != lastDelK_.end()) diff = d->second;
    }
    if (auto m = recordFromDiff(diff)) {
      r.object = std::move(*m);
      r.deleted = true;
    } else {
      r.missing = true;
    }
    return r;
  }
  if (k == "journal") {
    load();
    auto it = journal_.find(ev.ObjectID);
    if (it == journal_.end()) {
      r.missing = true;
      return r;
    }
    // A journal entry is wrapped under "entry", so that the checkpoint can stand beside it without
    // mixing with the entry's own members.
    Json o = Json::object();
    o["entry"] = it->second;
    if (getStringCI(it->second, "type") == "checkpoint") {
      o["checkpoint"] = memCheckpointOf(it->second);
    }
    r.object = std::move(o);
    return r;
  }
  // Any other kind gets neither an object nor a flag, so its row is the bare event.
  return r;
}

// ---- Writer -----------------------------------------------------------------

std::string csvCell(std::string_view text) {
  // Spreadsheets may take a cell that starts with one of these characters as a formula; the
  // leading apostrophe makes it text, so "=1+1" becomes "'=1+1". appendCsvCell tests the same set,
  // and the two must be changed together.
  if (!text.empty()) {
    char c = text[0];
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r')
      return "'" + std::string(text);
  }
  return std::string(text);
}

namespace {

// True when a byte of s is one CSV quotes a cell for: a comma, a quote, CR
// or LF (one compare a byte, without a search per byte of the set).
bool needsCsvQuotes(std::string_view s) {
  for (char c : s)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  return false;
}

// Leading white space (the first character, Unicode's white space).
bool leadingSpace(std::string_view s) {
  if (s.empty()) return false;
  // A differing size says something was trimmed, and a differing first byte says it was at the
  // front. " a" compares a space with "a" and is true; "a " compares "a" with "a" and is false.
  const std::string_view t = trimSpace(s);
  return t.size() != s.size() && s.substr(0, 1) != t.substr(0, 1);
}

}  // namespace

std::string csvQuote(std::string_view cell) {
  std::string out;
  appendCsvQuoted(out, cell);
  return out;
}

void appendCsvQuoted(std::string& out, std::string_view cell, std::string_view head) {
  // head is "" or "'": neither needs quotes nor is white space.
  const bool quote = needsCsvQuotes(cell) || (head.empty() && leadingSpace(cell));
  if (!quote) {
    out += head;
    out += cell;
    return;
  }
  out.push_back('"');
  out += head;
  // Copies up to and including each quote, then adds a second one: a"b goes out as a"" and then b.
  // Text without quotes is copied in one piece.
  for (size_t start = 0;;) {
    const size_t q = cell.find('"', start);
    if (q == std::string_view::npos) {
      out.append(cell.substr(start));
      break;
    }
    out.append(cell.substr(start, q + 1 - start));
    out.push_back('"');
    start = q + 1;
  }
  out.push_back('"');
}

void appendCsvCell(std::string& out, std::string_view text) {
  // The apostrophe goes in as head, so it lands inside the quotes when the cell needs them: -1,5
  // is written as "'-1,5".
  const bool guard = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                       text[0] == '@' || text[0] == '\t' || text[0] == '\r');
  appendCsvQuoted(out, text, guard ? "'" : "");
}

std::string csvTime(SysTime t) {
  int64_t ns = unixNano(t);
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. For -1 ns, secs 0
  // and frac -1 become -1 and 999999999, which prints as 23:59:59.999 of the day before the epoch.
  // Digits below the millisecond are cut, not rounded.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(frac / 1000000));
  return b;
}

EventsExportWriter::EventsExportWriter(ExportSink out, std::string format, ExportResolver* res)
    : out_(std::move(out)), format_(std::move(format)), res_(res) {
  buf_.reserve(kExportBuffer);
}

Status EventsExportWriter::flush() {
  if (buf_.empty()) return Status::ok();
  bool ok = out_(buf_);
  // Emptied even when the sink refused it, so a later flush does not send the same bytes again.
  buf_.clear();
  return ok ? Status::ok() : Status::error("export: the client is gone");
}

Status EventsExportWriter::put(std::string_view s) {
  // Flushing before the append keeps buf_ within kExportBuffer, the room reserved in the
  // constructor.
  if (buf_.size() + s.size() > kExportBuffer) {
    Status st = flush();
    if (!st.isOk()) return st;
    // The buffer has just been emptied, so writing a large piece straight to the sink keeps the
    // order of the bytes.
    if (s.size() >= kExportBuffer)
      return out_(s) ? Status::ok() : Status::error("export: the client is gone");
  }
  buf_.append(s);
  return Status::ok();
}

// CSV gets only its column line. JSON gets an object left open inside its "events" array, which
// row fills and end closes.
Status EventsExportWriter::begin(const std::string& projectID, const std::string& projectName,
                                 const std::string& scope,
                                 const std::map<std::string, std::string>& filters) {
  if (format_ == "csv") return put("ts,author,agent,kind,action,object_id,summary\r\n");
  Json head = Json::object();
  head["app_version"] = appVersion();
  head["export"] = "timeline";
  Json f = Json::object();
  for (const auto& [k, v] : filters)
    f[k] = v;  // std::map: byte order
  head["filters"] = std::move(f);
  head["generated_at"] = formatRFC3339UTC(nowTime());
  head["generated_by"] = teamAuthorIdentity();
  head["note"] = exportNote();
  Json p = Json::object();
  p["id"] = projectID;
  p["name"] = projectName;
  head["project"] = std::move(p);
  head["scope"] = scope;
  std::string enc = encodeJSON(head);
  // The head has members, so the text that follows can start with a comma.
  enc.pop_back();  // the closing brace
  enc += ",\"events\":[";
  return put(enc);
}

Status EventsExportWriter::row(const Event& ev) {
  if (format_ == "csv") {
    ++n_;
    // Each cell appended to the line in place (no text of its own per cell).
    line_.clear();
    const std::string* cells[] = {&ev.Author, &ev.Agent,    &ev.Kind,
                                  &ev.Action, &ev.ObjectID, &ev.Summary};
    appendCsvCell(line_, csvTime(ev.TS));
    for (const std::string* c : cells) {
      line_.push_back(',');
      appendCsvCell(line_, *c);
    }
    line_ += "\r\n";
    return put(line_);
  }
  auto enc = encodeEvent(ev);
  if (!enc) return Status::ok();  // a stored event always encodes; skip one that does not
  std::string text = std::move(enc.value());
  // Each added key brings its own leading comma, and the brace is put back once all of them are
  // in.
  text.pop_back();  // the closing brace: the export's keys follow the event's
  if (res_ != nullptr) {
    std::string topic = res_->topic(ev);
    if (!topic.empty()) text += ",\"topic\":" + encodeJSON(Json(topic));
    ExportResolver::Object o = res_->object(ev);
    if (o.object) text += ",\"object\":" + encodeJSON(*o.object);
    if (o.deleted) text += ",\"deleted\":true";
    if (o.missing) text += ",\"missing\":true";
  }
  text.push_back('}');
  // The comma goes before a row, not after it, so neither a skipped event nor the last row leaves
  // a stray one.
  if (n_ > 0) {
    Status st = put(",");
    if (!st.isOk()) return st;
  }
  ++n_;
  return put(text);
}

// The count comes last because it is known only after the walk: two rows close with ],"count":2}.
// The flush is needed for CSV too, or the rows still in the buffer would never reach the sink.
Status EventsExportWriter::end() {
  if (format_ != "csv") {
    Status st = put("],\"count\":" + std::to_string(n_) + "}\n");
    if (!st.isOk()) return st;
  }
  return flush();
}

ExportCount writeEventsExport(const ExportSink& out, const std::string& format,
                              const StorePtr& store, const SessionsDBPtr& sdb,
                              const EventsExportOptions& opts) {
  // The topic filter and the writer share this resolver, so the indexes are loaded once for both.
  ExportResolver res(store, sdb, sdb ? sdb->root() : "");
  EventsExportWriter w(out, format, &res);
  ExportCount c;
  c.status = w.begin(opts.projectID, opts.projectName, opts.scope, opts.filters);
  if (!c.status.isOk()) return c;
  const std::string topic(trimSpace(opts.topic));
  Status walk = forEachEventAsc(
      sdb,
      [&](const Event& ev) -> Status {
        if (!topic.empty()) {
          std::string t = res.topic(ev);
          // The topic is matched as a plain prefix: "ui" keeps "ui/forms" and "uikit" alike. With
          // a topic asked for, events that have none are left out.
          if (t.empty() || !hasPrefix(t, topic)) return Status::ok();
        }
        return w.row(ev);
      },
      opts.filter);
  // Set before the walk's status is looked at, so a broken export still reports the rows it got
  // through.
  c.rows = w.rows();
  if (!walk.isOk()) {
    // end is not called here, so a JSON export that broke off stays unclosed and cannot be parsed
    // as a complete one.
    c.status = walk;
    return c;
  }
  c.status = w.end();
  return c;
}

// ---- Downloads --------------------------------------------------------------

std::string brandSlugForFiles() {
  std::string s = asciiLower(cleanLabel(brand::kName));
  return s.empty() ? std::string(brand::kSlug) : s;
}

// Joins brand, kind, label, extra and local time with dashes; a label or extra that cleans to
// nothing is left out together with its dash. kind and ext go in as given.
std::string exportFileNameAt(std::string_view kind, std::string_view label, std::string_view extra,
                             std::string_view ext, SysTime now) {
  const std::string l = fileNamePart(label);
  const std::string x = fileNamePart(extra);
  std::string name = brandSlugForFiles() + "-" + std::string(kind);
  if (!l.empty()) name += "-" + l;
  if (!x.empty()) name += "-" + x;
  name += "-" + formatLocal(now, "%Y%m%d-%H%M%S");
  return name + "." + std::string(ext);
}

std::string exportFileName(std::string_view kind, std::string_view label, std::string_view extra,
                           std::string_view ext) {
  return exportFileNameAt(kind, label, extra, ext, nowTime());
}

void setDownloadHeaders(HttpResponse& w, std::string_view contentType, std::string_view name) {
  // Whatever the caller passes, the quoted name can neither end early nor
  // start another header line.
  std::string safe(name);
  for (char& c : safe) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') c = '_';
  }
  w.setHeader("Content-Type", contentType);
  w.setHeader("Content-Disposition", "attachment; filename=\"" + safe + "\"");
  w.setHeader("Cache-Control", "no-store");
  // Keeps a browser from guessing another type from the content, which holds text written by
  // users.
  w.setHeader("X-Content-Type-Options", "nosniff");
}

void emitExportAudit(const std::string& root, const std::string& who, const std::string& summary,
                     const Json& params) {
  Event ev;
  ev.Kind = "audit";
  ev.Action = "exported";
  ev.Agent = who;
  // The object id is what was exported, taken from params; a value that is not a string is stored
  // as its JSON, and without the member the id stays empty.
  if (const Json* e = findKey(params, "export"))
    ev.ObjectID = e->is_string() ? e->get<std::string>() : encodeJSON(*e);
  ev.Summary = summary;
  ev.DiffJSON = encodeJSON(params);
  emitEvent(root, std::move(ev));
}

void apiEventsExport(web::Response& w, web::Request& r, ProjectHandles& h,
                     const std::string& project) {
  std::string format = toLower(trimSpace(r.queryValue("format")));
  if (format.empty()) format = "json";
  // All checks come before the download headers, while an error status can still be sent.
  if (format != "json" && format != "csv") {
    writeErr(w, 400, "format must be json or csv");
    return;
  }
  std::string scope = toLower(trimSpace(r.queryValue("scope")));
  if (scope.empty()) scope = "view";
  if (scope != "view" && scope != "all") {
    writeErr(w, 400, "scope must be view or all");
    return;
  }
  std::optional<AppProject> proj = projectByID(project);
  SessionsDBPtr sdb = proj ? h.sdb(project) : nullptr;
  if (!proj || !sdb) {
    writeErr(w, 404, "project not found");
    return;
  }
  auto st = h.store(project);
  // A store that fails to open does not stop the export: the resolver takes a null store and tells
  // noteObjectFor so.
  StorePtr store = st ? st.value() : nullptr;

  EventsExportOptions opts;
  opts.projectID = proj->ID;
  opts.projectName = proj->Name;
  opts.scope = scope;
  // With scope "all" the filter stays empty, and any filter parameters in the request are ignored.
  if (scope == "view") {
    opts.filter.Since = parseEventTime(r.queryValue("since"), true);
    opts.filter.Until = parseEventTime(r.queryValue("until"), false);
    opts.filter.Kind = r.queryValue("kind");
    opts.filter.Author = r.queryValue("author");
    opts.filter.Query = r.queryValue("query");
    opts.filter.ObjectID = r.queryValue("object");
    opts.topic = r.queryValue("topic");
    // Only filters that are not blank are recorded; they appear in the JSON head and in the audit
    // event.
    for (const char* k : {"since", "until", "kind", "author", "query", "object", "topic"}) {
      std::string v(trimSpace(r.queryValue(k)));
      if (!v.empty()) opts.filters[k] = v;
    }
  }
  setDownloadHeaders(
      w, format == "csv" ? "text/csv; charset=utf-8" : "application/json; charset=utf-8",
      exportFileName("timeline", proj->Name, scope, format));
  w.setStatus(200);
  // Sender and path are worked out here because the stream callback holds copies of what it uses
  // and touches neither the request nor the handles object.
  const std::string who = determineSender(r);
  const std::string root = proj->Path;
  w.stream([=](web::StreamSink& sink) {
    ExportCount c = writeEventsExport([&](std::string_view p) { return sink.write(p); }, format,
                                      store, sdb, opts);
    if (!c.status.isOk()) {
      // The status has already been set to 200, so breaking off the stream is how the client
      // learns of the failure. No audit event is written for such an export.
      sink.abort();
      return;
    }
    Json params = Json::object();
    params["export"] = "timeline";
    params["scope"] = scope;
    params["format"] = format;
    params["count"] = c.rows;
    Json f = Json::object();
    for (const auto& [k, v] : opts.filters)
      f[k] = v;
    params["filters"] = std::move(f);
    emitExportAudit(
        root, who,
        "timeline exported (" + scope + ", " + format + "): " + std::to_string(c.rows) + " events",
        params);
  });
}

}  // namespace zv::projects
