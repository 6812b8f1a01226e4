/*
 * Answers the GET, POST and DELETE requests on a project's notes, turning query and body into
 * store calls and writing the results as JSON or plain text. The GET and POST entry points choose
 * the operation from the query and pass most of them to a helper of their own. A write first goes
 * through noteOpID, which may read the body to find the id and then puts it back, so that
 * bodyObject can read it again in the helper. answerNote and answerFormOp turn the store's results
 * into status codes. No state is kept here between requests; what lasts is in the stores.
 */
#include "knowledge/notesrest.h"

#include <chrono>

#include "base/json.h"
#include "base/since.h"
#include "base/text.h"
#include "knowledge/facts.h"
#include "memory/htmlformpage.h"
#include "memory/notehistory.h"
#include "memory/notesref.h"
#include "memory/notestore.h"
#include "memory/notewait.h"
#include "memory/teamauthor.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::knowledge {
namespace {

using memory::Note;
using memory::NoteStore;

constexpr std::string_view kNoteNotFound = "note not found";
constexpr std::string_view kDash = " \xE2\x80\x94 ";

// The body is written here, so a caller that needs more headers sets them first, as htmlFormPage
// does.
void writeText(HttpResponse& w, const std::string& text) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setStatus(200);
  w.write(text);
}

// Adding the offset before flooring gives the calendar date on the local clock rather than the UTC
// date. With an offset of 3600, 23:30 UTC becomes 00:30 and falls on the next day. floor rounds
// towards the past, so times before 1970 also get the right day.
std::chrono::sys_days civilDay(const OffsetTime& t) {
  return std::chrono::floor<std::chrono::days>(t.time + std::chrono::seconds(t.offset));
}

// A note's time for the day grouping: its update time, else its creation.
OffsetTime noteTime(const Note& n) {
  return n.UpdatedAt.isZero() ? n.CreatedAt : n.UpdatedAt;
}

// A list row: the note's keys, then "edit_count" and "last_editor".
Json noteWithHistory(
    const Note& n, const std::unordered_map<std::string, memory::NoteHistoryStore::Summary>& hist) {
  // A note without history gets an edit_count of 0, so the key is present in each row, while
  // last_editor is left out when no actor is known.
  Json row = memory::noteToJson(n);
  auto it = hist.find(n.ID);
  row["edit_count"] = it == hist.end() ? int64_t{0} : it->second.count;
  if (it != hist.end() && !it->second.lastActor.empty()) row["last_editor"] = it->second.lastActor;
  return row;
}

// The filters add up: a note is kept only if it passes since, kind, author and query. An empty
// filter lets everything through, and so does the kind "all". Kind and query are lowercased here;
// the kind must then equal the stored one exactly.
void listNotes(HttpResponse& w, web::Request& r, const projects::SessionsDBPtr& sdb) {
  const std::string kind = asciiLower(trimSpace(r.queryValue("kind")));
  const std::string query = asciiLower(trimSpace(r.queryValue("query")));
  const std::string author = r.queryValue("author");
  const std::string since = r.queryValue("since");
  const SysTime now = std::chrono::system_clock::now();
  SysTime cutoff{};
  // The cutoff is compared with the creation time, whereas the day groups use the update time.
  // With a since of one week, a note created a month ago and edited today is therefore not listed.
  if (!since.empty()) cutoff = now - parseSince(since, now);
  std::vector<Note> kept;
  for (Note& n : NoteStore::of(sdb).List()) {
    if (!since.empty() && n.CreatedAt.time < cutoff) continue;
    if (!kind.empty() && kind != "all" && n.Kind != kind) continue;
    if (!memory::authorFilterMatches(author, n.Author)) continue;
    // The search is a plain substring match on title, description and kind joined by spaces, so
    // "fix login" also matches a title ending in "Fix" with a description starting with "login".
    // The note's content is not searched.
    if (!query.empty() &&
        asciiLower(n.Title + " " + n.Desc + " " + n.Kind).find(query) == std::string::npos)
      continue;
    kept.push_back(std::move(n));
  }
  // Every note's history counted in one read.
  const auto hist = memory::NoteHistoryStore::of(sdb).Summaries();
  Json out = Json::array();
  // Any value other than "day" gives the flat list, in the order the store returned.
  if (!equalFold(trimSpace(r.queryValue("group_by")), "day")) {
    for (const Note& n : kept)
      out.push_back(noteWithHistory(n, hist));
    writeJSON(w, out);
    return;
  }
  // groupByDay keeps the order of the items it is given, so this sort is what puts the newest note
  // first within a day. Being stable, it leaves notes with equal times in store order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Note& a, const Note& b) { return noteTime(a) > noteTime(b); });
  // The template argument is spelled out because T cannot be deduced from a plain function passed
  // for a std::function parameter. kept is moved from here and must not be used afterwards.
  for (const DayGroup<Note>& g : groupByDay<Note>(std::move(kept), offsetNow(), noteTime)) {
    Json notes = Json::array();
    for (const Note& n : g.items)
      notes.push_back(noteWithHistory(n, hist));
    Json day = Json::object();
    day["day"] = g.day;
    day["label"] = g.label;
    day["notes"] = std::move(notes);
    out.push_back(std::move(day));
  }
  writeJSON(w, out);
}

// Holds the request while waitNoteSubmitted runs, then maps its four endings to answers. Pending
// is a normal 200 with a hint, not an error, so that the caller can simply ask again.
void waitNote(HttpResponse& w, web::Request& r, const projects::SessionsDBPtr& sdb,
              const std::string& id) {
  memory::NoteWaitSleep sleep;
  // The sleep runs on the client's connection, so the wait can notice that the client has gone.
  // The lambda holds a bare pointer, which is enough because it is used only during this request.
  // Without a connection the sleep function stays empty.
  if (r.conn != nullptr) {
    web::Connection* conn = r.conn;
    sleep = [conn](std::chrono::milliseconds d) { return conn->waitClosed(d); };
  }
  memory::NoteWaitResult res = memory::waitNoteSubmitted(sdb, id, sleep);
  switch (res.end) {
    case memory::NoteWaitEnd::NotFound:
      writeErr(w, 404, "note not found: " + id);
      return;
    case memory::NoteWaitEnd::Submitted:
      writeJSON(w, memory::noteToJson(res.note));
      return;
    case memory::NoteWaitEnd::Left:
      return;  // nobody is listening
    case memory::NoteWaitEnd::Pending:
      break;
  }
  Json pending = Json::object();
  pending["status"] = "pending";
  pending["hint"] =
      "not submitted yet " + std::string(kDash) + "call op=wait again to keep waiting";
  pending["id"] = id;
  writeJSON(w, pending);
}

// An unknown note is a 404; a note from which no page can be built is a 400 with the builder's
// message.
void htmlFormPage(HttpResponse& w, const projects::SessionsDBPtr& sdb, const std::string& id) {
  std::optional<Note> n = NoteStore::of(sdb).Get(id);
  if (!n) {
    writeErr(w, 404, kNoteNotFound);
    return;
  }
  Result<std::string> page = memory::buildHTMLFormDoc(*n);
  if (!page) {
    writeErr(w, 400, page.message());
    return;
  }
  // The page is form HTML sent as text. nosniff keeps a browser from treating it as HTML after
  // all, and the policy sandboxes it and blocks its loads if it is rendered. no-store keeps copies
  // out of caches, so each request gets the current form.
  w.setHeader("Content-Security-Policy", "sandbox; default-src 'none'");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Cache-Control", "no-store");
  writeText(w, *page);
}

// The body of an operation, as an object; nullopt when it cannot be read
// (over the cap included) or is not a JSON object.
std::optional<Json> bodyObject(web::Request& r) {
  web::BodyRead b = r.readBody(kNoteBodyLimit);
  if (!b.ok()) return std::nullopt;
  Result<Json> j = parseJSON(b.bytes);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// A missing key and a value of another type both give an empty string, so {"title": 5} reads like
// a body without a title. Callers that must tell these apart look at the JSON themselves.
std::string textOf(const Json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Done is the default: only "false", in any letter case, turns it off. A missing parameter counts
// as true, and so does "0".
bool doneFlag(const web::Request& r) {
  return !equalFold(r.queryValue("done"), "false");
}

// The decimal number at the start of the text; 0 when there is none.
int64_t leadingNumber(std::string_view s) {
  int64_t n = 0;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying, so n * 10 + 9 still fits in int64_t. A longer number keeps the
    // digits read so far instead of overflowing.
    if (n > (INT64_MAX - 9) / 10) break;
    n = n * 10 + (s[i] - '0');
  }
  return neg ? -n : n;
}

// A store answer of an optional note: the note, 404 for none, 500 for a
// failed store.
void answerNote(HttpResponse& w, const Result<std::optional<Note>>& res,
                std::string_view missing = kNoteNotFound) {
  if (!res) {
    writeErr(w, 500, res.message());
    return;
  }
  if (!res->has_value()) {
    writeErr(w, 404, missing);
    return;
  }
  writeJSON(w, memory::noteToJson(**res));
}

// A form operation's answer: the note, or 400 with the refusal.
void answerFormOp(HttpResponse& w, const Result<Note>& res, bool notFoundIs404 = false) {
  if (res) {
    writeJSON(w, memory::noteToJson(*res));
    return;
  }
  const std::string msg = res.message();
  // The status hangs on the wording of the store's message: a refusal counts as 404 only if it
  // starts with "note not found" and the caller asked for this. Changing that wording would turn
  // the answer into a 400.
  writeErr(w, notFoundIs404 && hasPrefix(msg, "note not found") ? 404 : 400, msg);
}

// Entries that are not objects are dropped, but an object without a text is kept with an empty
// one. Only a JSON true marks an item as done, so "done": "true" leaves it open.
std::vector<memory::CheckItem> checklistOf(const Json& body) {
  std::vector<memory::CheckItem> out;
  auto it = body.find("checklist");
  if (it == body.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (!e.is_object()) continue;
    memory::CheckItem c;
    c.Text = textOf(e, "text");
    auto d = e.find("done");
    c.Done = d != e.end() && d->is_boolean() && d->get<bool>();
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> textsOf(const Json& body, std::string_view key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const Json& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

void createNote(HttpResponse& w, web::Request& r, const projects::SessionsDBPtr& sdb,
                const std::string& sender) {
  std::optional<Json> body = bodyObject(r);
  if (!body) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  // A body naming an operation was most likely meant for another call, so it is refused before
  // anything is stored. For "op": "Done" the message suggests ?op=done. A blank op is let through.
  if (const std::string op(trimSpace(textOf(*body, "op"))); !op.empty()) {
    writeErr(w, 400,
             "'op' goes in the query string, not the body " + std::string(kDash) +
                 "use: POST /api/project/<id>/note?op=" + asciiLower(op) +
                 " (keep id/content/\xE2\x80\xA6 in the body). Refusing to create a note "
                 "instead.");
    return;
  }
  Result<memory::AddedNote> added = memory::addNoteShared(
      sdb, textOf(*body, "title"), textOf(*body, "desc"), textOf(*body, "content"),
      textOf(*body, "format"), textOf(*body, "kind"), sender, textsOf(*body, "files"),
      checklistOf(*body));
  if (!added) {
    writeErr(w, 400, added.message());
    return;
  }
  memory::writeTeamShareJSON(w, memory::noteToJson(added->note), added->publish);
}

void updateNote(HttpResponse& w, web::Request& r, NoteStore& store, const std::string& id,
                const std::string& sender) {
  std::optional<Json> body = bodyObject(r);
  if (!body) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  Json changes = Json::object();
  // Only these four keys reach the store; others, such as an "id" in the body, are dropped. Values
  // are copied with their JSON type, and a key missing from the body stays missing from the
  // changes, so it differs from one sent as null.
  for (const char* k : {"content", "title", "desc", "done"})
    if (auto it = body->find(k); it != body->end()) changes[k] = *it;
  answerNote(w, store.Update(id, sender, changes));
}

void fieldNote(HttpResponse& w, web::Request& r, NoteStore& store, const std::string& id,
               const std::string& sender) {
  std::optional<Json> body = bodyObject(r);
  if (!body) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  const std::string name(trimSpace(textOf(*body, "name")));
  if (id.empty() || name.empty()) {
    writeErr(w, 400,
             "op=field needs the note id and the field name " + std::string(kDash) +
                 "pass ?id=<noteID> in the query (an \"id\" in the body is still accepted) and "
                 "\"name\" in the body");
    return;
  }
  auto v = body->find("value");
  // A body without "value" is passed on as null, the same as an explicit null.
  answerFormOp(w, store.SetFormField(id, sender, name, v != body->end() ? *v : Json(nullptr)));
}

void answersNote(HttpResponse& w, web::Request& r, NoteStore& store, const std::string& id,
                 const std::string& sender) {
  std::optional<Json> body = bodyObject(r);
  // The default iterator only gives both branches one type. It is not compared, because the test
  // below checks the body first and stops there.
  auto a = body ? body->find("answers") : Json::iterator();
  if (!body || a == body->end() || !a->is_object()) {
    writeErr(w, 400, "op=answers needs a JSON body {\"answers\":{...}}");
    return;
  }
  if (id.empty()) {
    writeErr(w, 400, "op=answers needs ?id=<noteID>");
    return;
  }
  answerFormOp(w, store.SetHTMLFormAnswers(id, sender, *a), true);
}

// Serves the three operations on form nodes. The caller routes only node, addnode and delnode
// here, so the last branch can take delnode for granted; a fourth operation would need a branch
// before it.
void nodeOp(HttpResponse& w, web::Request& r, NoteStore& store, const std::string& op,
            const std::string& id) {
  std::optional<Json> body = bodyObject(r);
  if (!body) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  if (id.empty()) {
    writeErr(w, 400,
             "op=" + op + " needs the note id " + std::string(kDash) +
                 "pass ?id=<noteID> in the query (an \"id\" in the body is still accepted)");
    return;
  }
  // Returns a copy of the member, or an empty object when it is missing or of another type, so the
  // store gets an object in either case.
  auto objectOf = [&](std::string_view key) {
    auto it = body->find(key);
    return it != body->end() && it->is_object() ? *it : Json::object();
  };
  if (op == "node") {
    answerFormOp(w, store.PatchFormNode(id, textOf(*body, "name"), objectOf("set")));
  } else if (op == "addnode") {
    // -1 stands for no position given. A value that is not an integer, such as 1.5 or "2", also
    // leaves it at -1.
    int64_t index = -1;
    if (auto it = body->find("index"); it != body->end() && it->is_number_integer())
      index = it->get<int64_t>();
    answerFormOp(w, store.AddFormNode(id, textOf(*body, "parent"), objectOf("node"), index));
  } else {
    answerFormOp(w, store.DeleteFormNode(id, textOf(*body, "name")));
  }
}

void writeOK(HttpResponse& w) {
  Json ok = Json::object();
  ok["ok"] = true;
  writeJSON(w, ok);
}

// Must stay in step with the branches in apiNoteCreate. The last branch there answers with the
// reference text, so a name added here without its own branch would be answered like help. The
// empty string is the default operation, create.
bool validWriteOp(std::string_view op) {
  static constexpr std::string_view kOps[] = {"",       "add",     "create",  "done",   "help",
                                              "node",   "check",   "field",   "submit", "update",
                                              "delete", "addnode", "answers", "delnode"};
  for (std::string_view o : kOps)
    if (o == op) return true;
  return false;
}

}  // namespace

// The fields run from year to day, zero-padded, so comparing two keys as text compares their
// dates. groupByDay relies on this to order its groups.
std::string dayKey(const OffsetTime& t) {
  return formatInOffset(t, "%Y-%m-%d");
}

std::string dayLabel(const OffsetTime& t, const OffsetTime& now) {
  // Each time is reduced to a date in its own offset before subtracting, so 23:59 and 00:01 two
  // minutes later are one day apart. A date after today gives a negative difference and is written
  // out in full.
  const auto diff = (civilDay(now) - civilDay(t)).count();
  if (diff == 0) return "Today";
  if (diff == 1) return "Yesterday";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::year_month_day ymd{civilDay(t)};
  return std::string(kMonths[unsigned(ymd.month()) - 1]) + " " +
         std::to_string(unsigned(ymd.day())) + ", " + std::to_string(int(ymd.year()));
}

std::string noteOpID(web::Request& r) {
  // An id in the query wins, and the body is then left unread.
  if (std::string q(trimSpace(r.queryValue("id"))); !q.empty()) return q;
  if (!r.hasBody()) return "";
  web::BodyRead b = r.readBody(kNoteIDPeekLimit);
  std::string read(b.bytes);
  const bool ok = b.ok() && !read.empty();
  // The bytes go back before any of the checks below can return, since the operation reads the
  // body again even when no id was found in it.
  r.setBody(read);
  if (!ok) return "";
  Result<Json> j = parseJSON(read);
  if (!j || !j->is_object()) return "";
  return std::string(trimSpace(textOf(*j, "id")));
}

void apiNoteList(HttpResponse& w, web::Request& r, const std::string& project) {
  const std::string op = r.queryValue("op");
  // Handled before the database lookup, so the reference text is available for a project without
  // one.
  if (equalFold(op, "help")) {
    writeText(w, memory::notesReferenceText());
    return;
  }
  projects::SessionsDBPtr sdb = projects::services().handles().sdb(project);
  // Without a database, the remaining operations answer with an empty array rather than an error.
  if (!sdb) {
    writeJSON(w, Json::array());
    return;
  }
  const std::string id = r.queryValue("id");
  if (equalFold(op, "get")) {
    std::optional<Note> n = NoteStore::of(sdb).Get(id);
    if (!n) {
      writeErr(w, 404, kNoteNotFound);
      return;
    }
    writeJSON(w, memory::noteToJson(*n));
    return;
  }
  if (equalFold(op, "htmlform")) {
    htmlFormPage(w, sdb, id);
    return;
  }
  if (equalFold(op, "history")) {
    Json out = Json::array();
    for (const memory::NoteHistoryEntry& e : memory::NoteHistoryStore::of(sdb).ListForNote(id))
      out.push_back(memory::noteHistoryEntryToJson(e));
    writeJSON(w, out);
    return;
  }
  if (equalFold(op, "wait")) {
    waitNote(w, r, sdb, id);
    return;
  }
  const std::string lop = asciiLower(trimSpace(op));
  if (!lop.empty() && lop != "list") {
    writeErr(w, 400,
             "unknown op '" + lop +
                 "' on GET .../note \xE2\x80\x94 valid ops are: list | get | history | wait | "
                 "htmlform | help. Without an op this endpoint lists notes: filter with ?kind=, "
                 "?since=, ?query=, ?author=all|me|<email>");
    return;
  }
  listNotes(w, r, sdb);
}

void apiNoteCreate(HttpResponse& w, web::Request& r, const std::string& project) {
  projects::SessionsDBPtr sdb = projects::services().handles().sdb(project);
  if (!sdb) {
    writeErr(w, 500, "note store unavailable");
    return;
  }
  const std::string op = asciiLower(trimSpace(r.queryValue("op")));
  // Checked before the body is read or a store is touched, so an unknown operation has no effect.
  if (!validWriteOp(op)) {
    writeErr(w, 400,
             "unknown op '" + op +
                 "' \xE2\x80\x94 valid: "
                 "create|check|done|submit|update|field|answers|node|addnode|delnode|delete|help");
    return;
  }
  const std::string id = noteOpID(r);
  const std::string sender = projects::determineSender(r);
  const bool create = op.empty() || op == "add" || op == "create";
  // The three spellings of create are reported under one name, "note:create". The call comes
  // before the operation runs, so writes that are refused later are reported too.
  briefServed(sdb, "note:" + (create ? std::string("create") : op), id, sender, 0);
  NoteStore store = NoteStore::of(sdb);
  if (create) {
    createNote(w, r, sdb, sender);
  } else if (op == "done") {
    answerNote(w, store.SetDone(id, doneFlag(r)));
  } else if (op == "check") {
    // A missing or non-numeric item becomes 0 and is left for the store to judge.
    answerNote(w, store.Check(id, leadingNumber(r.queryValue("item")), doneFlag(r)),
               "note or item not found");
  } else if (op == "submit") {
    answerNote(w, store.Submit(id));
  } else if (op == "update") {
    updateNote(w, r, store, id, sender);
  } else if (op == "field") {
    fieldNote(w, r, store, id, sender);
  } else if (op == "answers") {
    answersNote(w, r, store, id, sender);
  } else if (op == "node" || op == "addnode" || op == "delnode") {
    nodeOp(w, r, store, op, id);
  } else if (op == "delete") {
    if (store.DeleteAs(id, "")) {
      writeOK(w);
    } else {
      writeErr(w, 404, kNoteNotFound);
    }
  } else {
    writeText(w, memory::notesReferenceText());
  }
}

void apiNoteDelete(HttpResponse& w, web::Request& r, const std::string& project) {
  projects::SessionsDBPtr sdb = projects::services().handles().sdb(project);
  if (!sdb) {
    writeErr(w, 500, "note store unavailable");
    return;
  }
  // The id is taken from the query alone here; unlike the POST writes, this call does not look
  // into the body.
  if (!NoteStore::of(sdb).DeleteAs(r.queryValue("id"), "")) {
    writeErr(w, 404, kNoteNotFound);
    return;
  }
  writeOK(w);
}

}  // namespace zv::knowledge
