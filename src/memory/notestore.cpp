/*
 * Keeps a project's notes as JSON values in one bucket and turns local writes into timeline events
 * and team messages. A local change goes through mutateAs, which finds, changes and stores the
 * note inside one write transaction and reports it afterwards; Update, SetDone, Check and Submit
 * supply the change. mutateTracked wraps that path to add history entries. Creation builds the
 * note first, then stores it at once or stages it into another record's transaction. Team copies
 * take a separate path, where version times decide which copy stays and the other may go to the
 * history.
 */
#include "memory/notestore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "memory/difftext.h"
#include "memory/staged.h"
#include "memory/teamauthor.h"
#include "projects/timeline.h"

namespace zv::memory {
namespace {

using Found = FoundNote;

// A blank kind becomes "note", so the events built here have a kind. Other values are only
// trimmed, not checked against the known kinds.
std::string kindOrNote(std::string_view kind) {
  std::string k(trimSpace(kind));
  return k.empty() ? "note" : k;
}

// The action of a change event, first match wins.
std::string changeAction(const Note& before, const Note& after) {
  // Looks at transitions, not states: a second submission finds Submitted already true and gives
  // "updated". A change that both submits and closes gives "answered", since that test comes
  // first. Reopening a done note ends as "updated" too.
  if (!before.Submitted && after.Submitted) return "answered";
  if (!before.Done && after.Done) return "closed";
  return "updated";
}

const char* boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

bool plainNoteID(std::string_view id) {
  if (id.empty()) return false;
  // Leaves out quotes, backslashes, control characters and non-ASCII bytes, which JSON may write
  // as escapes. Allowing such a character could make findNote pass over the very note it looks
  // for.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

Result<std::optional<FoundNote>> findNote(kv::Bucket& b, std::string_view id) {
  std::optional<FoundNote> found;
  const bool scan = plainNoteID(id);
  Status st = b.forEach([&](const std::string& k, const std::string& v) -> Status {
    // A cheap filter ahead of decoding, not the match itself: a search for n_7 lets through a
    // value that holds n_77 or merely mentions n_7 in its text. The comparison of the decoded ID
    // settles it.
    if (scan && v.find(id) == std::string::npos) return Status::ok();
    auto n = decodeNote(v);
    // A later match overwrites an earlier one and the walk goes on, which is what makes the last
    // key win. Stopping at the first match would change which copy is read and written.
    if (n && n->ID == id) found = FoundNote{k, std::move(n.value())};
    return Status::ok();
  });
  if (!st.isOk()) return st;
  return found;
}

namespace {

// The timeline's "created" event of a new note.
projects::Event createdEvent(const Note& n) {
  // Shared by PutShared and stageNoteShared, so a note stored at once and a staged one report the
  // same event.
  projects::Event ev;
  ev.Agent = n.Src;
  ev.Kind = kindOrNote(n.Kind);
  ev.Action = "created";
  ev.ObjectID = n.ID;
  ev.Summary = n.Title;
  return ev;
}

}  // namespace

NoteStore::NoteStore(projects::DbRef db, std::string root)
    : db_(std::move(db)), root_(std::move(root)) {}

// A NoteStore holds a std::mutex and can be neither copied nor moved; both returns work because
// they construct the result directly in the caller's place. A null session gives a store without a
// database, on which putRaw and mutateAs answer an error while List and Get come back empty.
NoteStore NoteStore::of(const projects::SessionsDBPtr& sdb) {
  if (!sdb) return NoteStore(nullptr, "");
  return NoteStore(sdb->knowledge(), sdb->root());
}

Status NoteStore::putRaw(const Note& n) {
  if (!db_) return Status::error("no project store");
  std::lock_guard lock(mu_);
  std::string value = encodeNote(n);
  // The key follows from the note as passed, so storing it again with another CreatedAt would add
  // a second value instead of replacing the first. mutateAs avoids that by writing under the key
  // it found.
  std::string key = noteKey(n);
  return db_->update([&](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(kNotesBucket);
    if (!b) return b.status();
    return (*b)->put(key, value);
  });
}

Result<projects::TeamShareResult> NoteStore::PutShared(Note n) {
  // Changes only the local copy n. It comes before the write so that the stored note and the
  // published one carry the same author.
  stampTeamAuthor(root_, n.Author);
  Status st = putRaw(n);
  if (!st.isOk()) return st;
  projects::emitEvent(root_, createdEvent(n));
  return projects::publishTeamEvent(root_, "note", noteToJson(n));
}

std::vector<Note> NoteStore::List(int n) {
  std::vector<Note> out;
  if (!db_) return out;
  std::lock_guard lock(mu_);
  Status st = db_->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kNotesBucket);
    if (b == nullptr) return Status::ok();
    return b->forEach([&](const std::string&, const std::string& v) -> Status {
      if (auto note = decodeNote(v)) out.push_back(std::move(note.value()));
      return Status::ok();
    });
  });
  // Notes gathered before the failure are dropped, so a caller gets a complete list or an empty
  // one, and cannot tell a failed read from a project without notes.
  if (!st.isOk()) return {};
  // Stable, so notes with equal creation times stay in key order. The cut to n has to follow the
  // sort, or it would keep the first n keys and not the newest notes.
  std::stable_sort(out.begin(), out.end(), [](const Note& a, const Note& b) {
    return a.CreatedAt.time > b.CreatedAt.time;
  });
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<Note> NoteStore::Get(std::string_view id) {
  std::optional<Note> found;
  if (!db_) return found;
  // Takes no mutex; the view transaction alone gives it a consistent state to read.
  Status st = db_->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kNotesBucket);
    if (b == nullptr) return Status::ok();
    auto r = findNote(*b, id);
    if (!r) return r.status();
    if (r->has_value()) found = std::move((*r)->note);
    return Status::ok();
  });
  if (!st.isOk()) return std::nullopt;
  return found;
}

Result<std::optional<Note>> NoteStore::mutateAs(std::string_view id, std::string_view actor,
                                                const NoteChange& change) {
  if (!db_) return Status::error("no project store");
  // Held until the return, through the event and the publication as well. A std::mutex must not be
  // locked again by the thread that holds it, so a change function must not call List, Check or
  // another locking method of this same store.
  std::lock_guard lock(mu_);
  std::optional<Note> before, after;
  Status st = db_->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kNotesBucket);
    if (b == nullptr) return Status::ok();
    auto found = findNote(*b, id);
    if (!found) return found.status();
    if (!found->has_value()) return Status::ok();
    // The change works on a copy, while orig keeps the stored state for the event. Both leave the
    // transaction only after put has succeeded, so an empty after means that nothing was written.
    Note n = (*found)->note;
    Note orig = n;
    if (!change(n)) return Status::ok();
    n.UpdatedAt = offsetNow();
    Status put = b->put((*found)->key, encodeNote(n));
    if (!put.isOk()) return put;
    before = std::move(orig);
    after = std::move(n);
    return Status::ok();
  });
  if (!st.isOk()) return st.wrap("note " + std::string(id));
  if (!after) return std::optional<Note>{};

  projects::Event ev;
  // SetDone, Check and Submit pass an empty actor, so their events name the note's Src as the
  // agent.
  ev.Agent = trimSpace(actor).empty() ? after->Src : std::string(actor);
  ev.Kind = kindOrNote(after->Kind);
  ev.Action = changeAction(*before, *after);
  ev.ObjectID = after->ID;
  ev.Summary = after->Title;
  Json diff = Json::object();
  // Describes the note before the change, not the difference. For the content "body" content_len
  // is 4, counted in bytes; the earlier text itself is kept only by the history of mutateTracked.
  diff["content_len"] = before->Content.size();
  diff["done"] = before->Done;
  diff["title"] = before->Title;
  ev.DiffJSON = encodeJSON(diff);
  projects::emitEvent(root_, std::move(ev));
  // The note is already stored here, so it is returned whatever the publication gives.
  projects::logIfUnshared("share note " + after->ID,
                          projects::publishTeamEvent(root_, "note", noteToJson(*after)));
  return after;
}

Result<std::optional<Note>> NoteStore::mutateTracked(std::string_view id, std::string_view actor,
                                                     const NoteChange& change) {
  std::optional<Note> before;
  // List locks and releases the mutex by itself and must be finished before mutateAs locks it. One
  // lock held over both calls would lock the mutex twice.
  for (Note& n : List(0)) {
    if (n.ID == id) {
      before = std::move(n);
      break;
    }
  }
  auto res = mutateAs(id, actor, change);
  if (!res || !res->has_value() || !before) return res;
  const Note& after = **res;
  NoteHistoryStore hist(db_, root_);
  // One clock reading serves all entries and moves on by a nanosecond after each entry written.
  // The entry ids are made from this time, so the step keeps them apart: title and content changed
  // at 1000 give nh_1000 and nh_1001. An unchanged field uses up no step.
  SysTime t = nowTime();
  auto track = [&](const char* field, const std::string& oldV, const std::string& newV,
                   bool withDiff) {
    if (oldV == newV) return;
    NoteHistoryEntry e;
    e.ID = "nh_" + std::to_string(unixNano(t));
    e.NoteID = after.ID;
    e.Timestamp = localOffsetTime(t);
    e.Actor = std::string(actor);
    e.Field = field;
    e.Old = oldV;
    e.New = newV;
    if (withDiff) e.DiffText = diffText(oldV, newV);
    ignoreError(hist.Put(std::move(e)), "a failed history write never undoes the change");
    t += std::chrono::nanoseconds(1);
  };
  // The order of these calls becomes the order of the history: title gets the earliest time, done
  // the latest.
  track("title", before->Title, after.Title, false);
  track("desc", before->Desc, after.Desc, false);
  track("content", before->Content, after.Content, true);
  track("done", boolText(before->Done), boolText(after.Done), false);
  return res;
}

Result<std::optional<Note>> NoteStore::Update(std::string_view id, std::string_view actor,
                                              const Json& changes) {
  auto res = mutateTracked(id, actor, [&](Note& n) {
    // A change set that is not an object still counts as a change: the note is stored with a new
    // UpdatedAt and an event is recorded.
    if (!changes.is_object()) return true;
    if (const Json* v = findKey(changes, "title"); v && v->is_string()) {
      std::string s = v->get<std::string>();
      if (!s.empty()) n.Title = std::string(trimSpace(s));
    }
    if (const Json* v = findKey(changes, "desc"); v && v->is_string()) {
      n.Desc = std::string(trimSpace(v->get<std::string>()));
    }
    if (const Json* v = findKey(changes, "content"); v && v->is_string()) {
      // The format comes from the stored note, as a change set cannot alter it. The answers are
      // read out of the old content before the assignment replaces it; afterwards they would be
      // gone.
      if (isHTMLFormFormat(n.Format)) {
        // Sanitised whatever controls it names; the answers of the fields
        // that remain are kept.
        n.Content =
            normalizeHTMLFormContent(v->get<std::string>(), htmlFormAnswersOf(n.Content)).content;
      } else {
        n.Content = v->get<std::string>();
      }
    }
    if (const Json* v = findKey(changes, "done"); v && v->is_boolean()) n.Done = v->get<bool>();
    // All or nothing: the strings are gathered aside and replace the list only when every element
    // was a string. ["a", 1] leaves the old list alone, while an empty array is valid and clears
    // it.
    auto strings = [](const Json& arr, std::vector<std::string>& out) {
      if (!arr.is_array()) return false;
      std::vector<std::string> got;
      for (const Json& s : arr) {
        if (!s.is_string()) return false;
        got.push_back(s.get<std::string>());
      }
      out = std::move(got);
      return true;
    };
    // A valid list clears the anchors even when it equals the stored one. For a refused list the
    // right-hand side is false and they stay.
    if (const Json* v = findKey(changes, "symbols"); v && strings(*v, n.Symbols)) n.Anchors.clear();
    if (const Json* v = findKey(changes, "keywords"); v) strings(*v, n.Keywords);
    return true;
  });
  return res;
}

Result<std::optional<Note>> NoteStore::SetDone(std::string_view id, bool done) {
  return mutateAs(id, "", [&](Note& n) {
    n.Done = done;
    return true;
  });
}

Result<std::optional<Note>> NoteStore::Check(std::string_view id, int64_t index, bool done) {
  return mutateAs(id, "", [&](Note& n) {
    // Also declines every index on an empty checklist. Otherwise all_of below would be true for no
    // items at all and close the note.
    if (index < 0 || index >= static_cast<int64_t>(n.Checklist.size())) return false;
    n.Checklist[static_cast<size_t>(index)].Done = done;
    // Worked out anew from all items, so it overrides an earlier SetDone: ticking the first of two
    // open items leaves Done false even if the note had been marked done by hand.
    n.Done = std::all_of(n.Checklist.begin(), n.Checklist.end(),
                         [](const CheckItem& c) { return c.Done; });
    return true;
  });
}

Result<std::optional<Note>> NoteStore::Submit(std::string_view id) {
  return mutateAs(id, "", [&](Note& n) {
    n.Submitted = true;
    n.SubmittedAt = offsetNow();
    return true;
  });
}

bool NoteStore::DeleteAs(std::string_view id, std::string_view agent) {
  if (!db_) return false;
  std::lock_guard lock(mu_);
  std::optional<Note> deleted;
  std::string deletedJSON;
  Status st = db_->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kNotesBucket);
    if (b == nullptr) return Status::ok();
    auto found = findNote(*b, id);
    if (!found) return found.status();
    if (!found->has_value()) return Status::ok();
    // Read before the delete, while the key still has a value.
    auto raw = b->get((*found)->key);
    Status del = b->del((*found)->key);
    if (!del.isOk()) return del;
    // Prefers the stored text, which may hold keys that a Note has no field for. This line must
    // stay ahead of the move below, because the fallback encodes the note that is moved away
    // there.
    deletedJSON = raw.value_or(encodeNote((*found)->note));
    deleted = std::move((*found)->note);
    return Status::ok();
  });
  if (!st.isOk() || !deleted) return false;
  projects::Event ev;
  ev.Agent = std::string(agent);
  ev.Kind = kindOrNote(deleted->Kind);
  ev.Action = "deleted";
  ev.ObjectID = deleted->ID;
  ev.Summary = deleted->Title;
  ev.DiffJSON = deletedJSON;
  projects::emitEvent(root_, std::move(ev));
  Json payload = Json::object();
  payload["id"] = std::string(id);
  projects::logIfUnshared("share note deletion " + std::string(id),
                          projects::publishTeamEvent(root_, "note_delete", payload));
  return true;
}

Status noteDeleteRemoteTx(kv::Tx& tx, std::string_view id) {
  if (id.empty()) return Status::ok();
  kv::Bucket* b = tx.bucket(kNotesBucket);
  if (!b) return Status::ok();
  std::optional<std::string> last;
  Status walk = b->forEachView([&](std::string_view key, std::string_view value) -> Status {
    Result<Note> n = decodeNote(value);
    // Copies the key out of its view, as it is needed after the walk. The deletion waits until
    // then because only the end of the walk tells which match is the last.
    if (n && n->ID == id) last = std::string(key);
    return Status::ok();
  });
  if (!walk) return walk;
  if (!last) return Status::ok();
  return b->del(*last);
}

Result<std::optional<NoteSuperseded>> noteApplyRemoteTx(kv::Tx& tx, const Note& received) {
  auto b = tx.createBucketIfNotExists(kNotesBucket);
  if (!b) return b.status();
  auto found = findNote(**b, received.ID);
  if (!found) return found.status();
  std::optional<NoteSuperseded> pair;
  std::string key;
  if (found->has_value()) {
    const Note& stored = (*found)->note;
    // Stored at 10:00:05 against received at 10:00:00 keeps the stored copy and returns before any
    // put. Equal times make this false, and the received copy is written.
    if (noteVersionTime(stored) > noteVersionTime(received)) {
      return std::optional<NoteSuperseded>(NoteSuperseded{stored, received});
    }
    pair = NoteSuperseded{received, stored};
    // The received CreatedAt may differ from the stored one. Its own noteKey could then name
    // another key and leave two values with one id.
    key = (*found)->key;
  } else {
    key = noteKey(received);
  }
  Status st = (*b)->put(key, encodeNote(received));
  if (!st.isOk()) return st;
  return pair;
}

std::optional<NoteHistoryEntry> supersededEntry(const NoteSuperseded& pair) {
  const Note& w = pair.winner;
  const Note& l = pair.loser;
  if (w.Content == l.Content && w.Title == l.Title && w.Desc == l.Desc) return std::nullopt;
  // The entry is dated by the merge, not by either version. Its diff runs from the loser to the
  // winner and covers the content only, so a difference in the title alone gives an entry whose
  // Old and New are equal.
  SysTime now = nowTime();
  NoteHistoryEntry e;
  e.ID = "nh_" + std::to_string(unixNano(now));
  e.NoteID = w.ID;
  e.Timestamp = localOffsetTime(now);
  e.Actor = l.Author;
  e.Field = "superseded";
  e.Old = l.Content;
  e.New = w.Content;
  e.DiffText = diffText(l.Content, w.Content);
  e.Author = l.Author;
  return e;
}

void NoteStore::recordSuperseded(const NoteSuperseded& pair) {
  auto e = supersededEntry(pair);
  if (!e) return;
  NoteHistoryStore hist(db_, root_);
  // A failure here is not handed on, so ApplyRemote still reports success for a merge that is
  // already stored.
  logIfFailed("note history of a replaced version", hist.putRaw(*e));
}

Status NoteStore::ApplyRemote(Note n) {
  if (n.ID.empty()) return Status::invalidArgument("remote note has no id");
  // The key and the fallback of the version comparison both need CreatedAt, so a copy without it
  // is dated by its arrival. If UpdatedAt is missing too, the copy counts as a version made now.
  if (n.CreatedAt.time == SysTime{}) n.CreatedAt = offsetNow();
  if (!db_) return Status::error("no project store");
  std::optional<NoteSuperseded> pair;
  {
    std::lock_guard lock(mu_);
    Status st = db_->update([&](kv::Tx& tx) -> Status {
      auto res = noteApplyRemoteTx(tx, n);
      if (!res) return res.status();
      pair = std::move(res.value());
      return Status::ok();
    });
    if (!st.isOk()) return st;
  }
  if (pair) recordSuperseded(*pair);
  return Status::ok();
}

namespace {

// Calls fn(id, object) for every stored value that decodes as a note.
void forEachNoteObject(const projects::SessionsDBPtr& sdb,
                       const std::function<void(const std::string&, Json&&)>& fn) {
  if (!sdb) return;
  logIfFailed("read notes", sdb->knowledge()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kNotesBucket);
    if (b == nullptr) return Status::ok();
    return b->forEach([&](const std::string&, const std::string& v) -> Status {
      // Parsed into a tree, not with decodeNote, because the callback gets the object itself with
      // keys a Note does not model. noteFromJson only tests that the value is a note and supplies
      // its id.
      auto j = parseJSON(v);
      if (!j || !j->is_object()) return Status::ok();
      Note n;
      if (!noteFromJson(*j, n).isOk()) return Status::ok();
      fn(n.ID, std::move(j.value()));
      return Status::ok();
    });
  }));
}

}  // namespace

std::vector<Json> noteObjects(const projects::SessionsDBPtr& sdb) {
  std::vector<Json> out;
  forEachNoteObject(sdb, [&](const std::string&, Json&& j) { out.push_back(std::move(j)); });
  return out;
}

std::optional<Json> noteObjectByID(const projects::SessionsDBPtr& sdb, std::string_view id) {
  std::optional<Json> found;
  // Trimmed here, unlike in findNote, so an id with blanks around it still finds its note.
  std::string want(trimSpace(id));
  if (want.empty()) return found;
  forEachNoteObject(sdb, [&](const std::string& nid, Json&& j) {
    if (nid == want) found = std::move(j);
  });
  return found;
}

Result<Note> buildNote(std::string_view title, std::string_view desc, std::string_view content,
                       std::string_view format, std::string_view kind, std::string_view src,
                       std::vector<std::string> files, std::vector<CheckItem> checklist) {
  std::string t(trimSpace(title));
  if (t.empty()) return Status::invalidArgument("note title is required");
  if (Status st = checkFormatAllowed(format); !st.isOk()) return st;
  std::string body(content);
  if (isHTMLFormFormat(format)) {
    // A new page has no earlier answers to carry over, hence nullopt where Update passes those of
    // the old content.
    NormalizedHTMLForm form = normalizeHTMLFormContent(content, std::nullopt);
    if (form.fields.empty()) return Status::invalidArgument(std::string(kHTMLFormNeedsControl));
    body = std::move(form.content);
  }
  // One clock reading gives the id and both times, so they agree: a note built at
  // 1710025230000000000 has that number after "n_" in its id.
  SysTime now = nowTime();
  Note n;
  n.ID = "n_" + std::to_string(unixNano(now));
  n.Title = std::move(t);
  n.Desc = std::string(trimSpace(desc));
  n.Content = std::move(body);
  n.Format = normalizeFormat(format);
  n.Kind = normalizeKind(kind);
  n.Src = std::string(src);
  n.Files = std::move(files);
  n.Checklist = std::move(checklist);
  n.CreatedAt = localOffsetTime(now);
  n.UpdatedAt = n.CreatedAt;
  return n;
}

Result<AddedNote> addNoteShared(const projects::SessionsDBPtr& sdb, std::string_view title,
                                std::string_view desc, std::string_view content,
                                std::string_view format, std::string_view kind,
                                std::string_view src, std::vector<std::string> files,
                                std::vector<CheckItem> checklist) {
  if (!sdb) return Status::error("no project store");
  Result<Note> n =
      buildNote(title, desc, content, format, kind, src, std::move(files), std::move(checklist));
  if (!n) return n.status();
  // Hands over a copy, as n is still needed for the result below.
  auto pub = NoteStore::of(sdb).PutShared(*n);
  if (!pub) return pub.status();
  return AddedNote{std::move(n.value()), std::move(pub.value())};
}

Status stageNoteShared(const projects::SessionsDBPtr& sdb, Note n, StagedWrites& w,
                       const std::string& step) {
  if (!sdb || !sdb->knowledge()) return Status::error("no project store");
  const std::string root = sdb->root();
  stampTeamAuthor(root, n.Author);
  // Key and value are fixed here, after the stamp, and owned by the lambda, which may run after
  // this function has returned. Later changes to n would not reach the stored value.
  w.put(step, [key = noteKey(n), value = encodeNote(n)](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(kNotesBucket);
    if (!b) return b.status();
    return (*b)->put(key, value);
  });
  // Reads n and so must come before the next statement, whose capture moves n away.
  stageEvent(w, step, sdb, root, createdEvent(n));
  w.after([root, n = std::move(n)] { projects::publishTeamEvent(root, "note", noteToJson(n)); });
  return Status::ok();
}

}  // namespace zv::memory
