/*
 * Answers four MCP tools over a project's memory and notes, and gives the table that pairs each
 * tool's schema with its handler. The two memory handlers pass the call to the knowledge layer and
 * report what was served. Both notes tools enter one dispatcher, which settles the op, refuses a
 * malformed or misdirected call, applies the size cap to writes, and only then hands over to the
 * function for that op. The op functions read their arguments leniently, work on the store of the
 * sessions database carried by the call, and turn its result into a text answer or an error.
 */
#include "mcp/memtools.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "base/brand.h"
#include "base/json.h"
#include "base/seam.h"
#include "base/since.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "knowledge/briefseams.h"
#include "knowledge/facts.h"
#include "knowledge/level1.h"
#include "knowledge/memoryset.h"
#include "knowledge/resolve.h"
#include "knowledge/retract.h"
#include "mcp/tools.h"
#include "memory/htmlform.h"
#include "memory/note.h"
#include "memory/notehistory.h"
#include "memory/notesref.h"
#include "memory/notestore.h"
#include "memory/teamauthor.h"
#include "projects/dbs.h"
#include "projects/services.h"

namespace zv::mcp {

namespace {

using memory::Note;
using memory::NoteStore;

const std::string kSpacedDash = " \xE2\x80\x94 ";  // " — "

// The ops that notes_get accepts. "help" is listed here, yet notesTool also lets it through for
// notes_set, so a change to this list affects both tools.
bool isReadOp(std::string_view op) {
  return op == "list" || op == "get" || op == "wait" || op == "history" || op == "help";
}

// Checks against noteOps(), the same list that the unknown-op message prints, so what is accepted
// and what is advertised cannot drift apart. The match is exact: notesTool trims and lowercases
// the op first.
bool isNoteOp(std::string_view op) {
  const auto& ops = noteOps();
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// The separator goes between items only: {"a", "b"} with ", " gives "a, b", one item gives just
// itself, and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The caller: the agent argument trimmed, "MCP" when blank.
std::string callerOf(const Json& a) {
  std::string agent(trimSpace(strArg(a, "agent")));
  return agent.empty() ? std::string("MCP") : agent;
}

// A list of texts; absent unless it is an array of texts only.
std::vector<std::string> stringsArg(const Json& a, std::string_view key) {
  // One item of another type empties the whole list instead of being skipped: ["a", 3] gives {},
  // which callers can't tell from a missing argument.
  const Json* v = findKeyCI(a, key);
  if (v == nullptr || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const Json& item : *v) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A list of objects; absent unless every item is an object.
std::vector<const Json*> objectsArg(const Json& a, std::string_view key) {
  // The pointers returned point into the argument object, so they hold only as long as the caller
  // keeps that object alive and unchanged.
  const Json* v = findKeyCI(a, key);
  if (v == nullptr || !v->is_array()) return {};
  std::vector<const Json*> out;
  for (const Json& item : *v) {
    if (!item.is_object()) return {};
    out.push_back(&item);
  }
  return out;
}

std::vector<memory::CheckItem> checklistArg(const Json& a) {
  std::vector<memory::CheckItem> out;
  for (const Json* item : objectsArg(a, "checklist"))
    out.push_back({strArg(*item, "text"), boolArg(*item, "done")});
  return out;
}

// Because objectsArg is all or nothing, a single anchor that is not an object yields no anchors at
// all, and opCreate and opUpdate then act as if none had been passed.
std::vector<memory::FactAnchor> anchorsArg(const Json& a) {
  std::vector<memory::FactAnchor> out;
  for (const Json* item : objectsArg(a, "anchors")) {
    memory::FactAnchor an;
    an.File = strArg(*item, "file");
    an.Line = intArg(*item, "line");
    an.Symbol = strArg(*item, "symbol");
    an.SnippetHash = strArg(*item, "snippet_hash");
    out.push_back(std::move(an));
  }
  return out;
}

const char* boolText(bool b) {
  return b ? "true" : "false";
}

// The op functions send this as an ordinary text answer, not as an error. The form ops (field,
// node, addnode, delnode) differ: there a missing note comes back as a store status and is
// answered as a bad call.
std::string notFoundText(std::string_view id) {
  return "note not found: " + std::string(id);
}

// The answer of a write the store could not make.
McpResp storeFailure(const Json& id, const Status& st) {
  return refusalResp(id, kStoreFailedCode,
                     "error: " + st.message() + kSpacedDash + "nothing was changed");
}

// A refusal of the store (the note, node or field is not there, or the
// change is not allowed) is the call's -32602; any other failure is the
// store-failure answer.
McpResp storeRefusalOrFailure(const Json& id, const Status& st) {
  if (st.isInvalidArgument() || st.isNotFound()) return errorResp(id, kBadCall, st.message());
  return storeFailure(id, st);
}

// The note with exactly that id (the last in key order, as the store's
// changes find it).
std::optional<Note> findNoteByID(const SessionsDBPtr& sdb, std::string_view id) {
  std::optional<Note> found;
  // Without a sessions store or a knowledge database there is nothing to search, and the answer is
  // the same empty value as for an unknown id.
  projects::DbRef db = sdb ? sdb->knowledge() : nullptr;
  if (!db) return found;
  Status st = db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(memory::kNotesBucket);
    // A missing bucket ends the read as a success with nothing found.
    if (b == nullptr) return Status::ok();
    auto r = memory::findNote(*b, id);
    if (!r) return r.status();
    if (r->has_value()) found = std::move((*r)->note);
    return Status::ok();
  });
  if (!st.isOk()) return std::nullopt;
  return found;
}

// Notes of this level get special treatment in two places: opUpdate records a correction for them,
// and opDelete retracts them instead of deleting. Kinds are compared exactly, while a trap is
// recognised by the knowledge layer and not by a kind name here.
bool isLevel1(const Note& n) {
  return n.Kind == "decision" || n.Kind == "fact" || knowledge::noteIsTrap(n);
}

// The actor of level-1 corrections and retractions: the agent argument when
// it has a non-blank character (trimmed, as every other actor of the
// timeline), else "MCP".
std::string level1Actor(const Json& a) {
  return callerOf(a);
}

// ---- the operations -------------------------------------------------------

McpResp opList(const ToolCall& call, const Json& a) {
  std::vector<Note> notes = NoteStore::of(call.sdb).List(0);
  const std::string since = strArg(a, "since");
  const SysTime now = nowTime();
  // parseSince yields a span that is subtracted from now. With "2h" at 15:00 the cutoff is 13:00:
  // a note created at 12:59 is dropped and one created at exactly 13:00 stays. The same now goes
  // into both steps, so the window cannot shift between them.
  const SysTime cutoff = since.empty() ? SysTime{} : now - parseSince(since, now);
  const std::string kind = toLower(trimSpace(strArg(a, "kind")));
  const std::string author = strArg(a, "author");
  const std::string query = toLower(strArg(a, "query"));
  Json out = Json::array();
  for (Note& n : notes) {
    // The window looks at the creation time, so an old note that was changed recently still falls
    // outside it.
    if (!since.empty() && n.CreatedAt.time < cutoff) continue;
    // The argument was trimmed and lowercased, so " Fact " selects "fact". An empty kind and "all"
    // both switch the filter off.
    if (!kind.empty() && kind != "all" && n.Kind != kind) continue;
    if (!memory::authorFilterMatches(author, n.Author)) continue;
    // The three fields are joined and lowercased before the search, so the match ignores case as
    // toLower defines it. The content is not searched.
    if (!query.empty() &&
        toLower(n.Title + " " + n.Desc + " " + n.Kind).find(query) == std::string::npos)
      continue;
    // The list leaves out the bodies to stay short; op=get returns a note with its content. Only
    // the copy in the local vector is emptied, and it is not written back.
    n.Content.clear();
    out.push_back(memory::noteToJson(n));
  }
  return textResp(call.id, encodeJSON(out));
}

McpResp opGet(const ToolCall& call, const std::string& id) {
  std::optional<Note> n = findNoteByID(call.sdb, id);
  if (!n) return textResp(call.id, notFoundText(id));
  return textResp(call.id, encodeJSON(memory::noteToJson(*n)));
}

// One call waits no longer than waitNoteSubmitted allows for call.wait. A form that is still open
// is no error: the caller gets a pending status with a hint to call again, so a long wait is a
// chain of calls.
McpResp opWait(const ToolCall& call, const std::string& id) {
  memory::NoteWaitResult r = memory::waitNoteSubmitted(call.sdb, id, call.wait);
  switch (r.end) {
    case memory::NoteWaitEnd::NotFound:
      return textResp(call.id, notFoundText(id));
    case memory::NoteWaitEnd::Submitted:
      return textResp(call.id, encodeJSON(memory::noteToJson(r.note)));
    case memory::NoteWaitEnd::Left:
      return noReplyResp();  // the caller has gone
    // Leaves the switch for the pending answer below; the other three ends have returned by then.
    case memory::NoteWaitEnd::Pending:
      break;
  }
  return textResp(call.id,
                  "{\"status\":\"pending\",\"id\":" + quoteQ(id) +
                      ",\"hint\":\"client has not submitted yet \xE2\x80\x94 call notes_get "
                      "op=wait id=" +
                      id + " again to keep waiting\"}");
}

McpResp opHistory(const ToolCall& call, const std::string& id) {
  if (trimSpace(id).empty()) return errorResp(call.id, kBadCall, "id is required for op=history");
  if (!call.sdb) return errorResp(call.id, kInternal, "note history store unavailable");
  std::vector<memory::NoteHistoryEntry> entries =
      memory::NoteHistoryStore::of(call.sdb).ListForNote(id);
  // An empty history is the JSON text null, not an empty array, so clients have to accept both
  // shapes.
  if (entries.empty()) return textResp(call.id, "null");
  Json out = Json::array();
  for (const memory::NoteHistoryEntry& e : entries)
    out.push_back(memory::noteHistoryEntryToJson(e));
  return textResp(call.id, encodeJSON(out));
}

// There are two ways to save. A fact that comes with symbols, anchors or keywords goes to
// knowledge::addFact, which can tie it to code; everything else, a bare fact included, goes to
// addNoteShared as a plain note. The kind is normalized for this choice only, and addNoteShared
// receives it as the caller wrote it.
McpResp opCreate(const ToolCall& call, const Json& a, const std::string& caller) {
  const std::string title = strArg(a, "title");
  const std::string content = strArg(a, "content");
  const std::string kindArg = strArg(a, "kind");
  const std::vector<std::string> symbols = stringsArg(a, "symbols");
  const std::vector<std::string> keywords = stringsArg(a, "keywords");
  const std::vector<memory::FactAnchor> anchors = anchorsArg(a);
  if (memory::normalizeKind(kindArg) == "fact" &&
      (!symbols.empty() || !anchors.empty() || !keywords.empty())) {
    // The fact's text is the content, and the title stands in when the content is blank. With
    // title "Cache is per thread" and content "  ", the title becomes the text.
    const std::string text = trimSpace(content).empty() ? title : content;
    Result<Note> f = knowledge::addFact(call.sdb, call.store, call.root, text, symbols, keywords,
                                        anchors, stringsArg(a, "tags"), caller);
    if (!f) return errorResp(call.id, kBadCall, f.message());
    return textResp(call.id, "fact saved: " + f->Title + " id=" + f->ID +
                                 " symbols=" + joined(f->Symbols, ","));
  }
  Result<memory::AddedNote> r =
      memory::addNoteShared(call.sdb, title, strArg(a, "desc"), content, strArg(a, "format"),
                            kindArg, caller, stringsArg(a, "files"), checklistArg(a));
  if (!r) {
    // An invalid argument is the caller's mistake and is answered as a bad call; any other status
    // means that the store could not write.
    if (r.status().isInvalidArgument()) return errorResp(call.id, kBadCall, r.message());
    return storeFailure(call.id, r.status());
  }
  const Note& n = r->note;
  std::string out = "note saved: " + n.Title + " [" + n.Kind + "] id=" + n.ID;
  // The answer names the inputs that are left after sanitizing, so the caller sees which ones the
  // form really has. With the fields name and age it ends in "format=htmlform inputs=name,age".
  if (memory::isHTMLFormFormat(n.Format)) {
    memory::HTMLFormContent page = memory::parseHTMLFormContent(n.Content);
    out += " format=htmlform inputs=" + joined(memory::sanitizeHTMLForm(page.html).fields, ",");
  }
  return textResp(call.id, std::move(out));
}

// Collects the given fields into one change object, writes them in a single store call, and then
// adds the follow-up for level-1 notes and the code places the note points to. Each refusal of the
// arguments comes before the write, so such a call changes nothing.
McpResp opUpdate(const ToolCall& call, const Json& a, const std::string& caller,
                 const std::string& id) {
  if (trimSpace(id).empty()) return errorResp(call.id, kBadCall, "id is required for op=update");
  Json changes = Json::object();
  std::vector<std::string> keys;
  // Records the value and its name together: keys decides below whether there is anything to
  // update and names the fields in the answer. A field put into changes directly would be missing
  // from both.
  auto change = [&](const char* key, Json v) {
    changes[key] = std::move(v);
    keys.emplace_back(key);
  };
  // An empty text counts as not given, so content, title and desc can be replaced here but not
  // cleared.
  if (std::string v = strArg(a, "content"); !v.empty()) change("content", v);
  if (std::string v = strArg(a, "title"); !v.empty()) change("title", v);
  if (std::string v = strArg(a, "desc"); !v.empty()) change("desc", v);
  // An optional is needed because false is a real value: done:false reopens the note, while a
  // missing done leaves it alone.
  if (std::optional<bool> d = optBoolArg(a, "done")) change("done", *d);
  const std::vector<std::string> symbolsArg = stringsArg(a, "symbols");
  const std::vector<memory::FactAnchor> anchors = anchorsArg(a);
  // Symbols named by the caller and symbols found through the anchors end up in one list under the
  // "symbols" key. The anchors themselves are not stored by an update; they only serve to find
  // names.
  if (!symbolsArg.empty() || !anchors.empty()) {
    std::vector<std::string> names = knowledge::cleanNames(symbolsArg);
    if (!anchors.empty()) {
      knowledge::AnchorSymbols as = knowledge::factAnchorSymbols(call.store, call.root, anchors);
      // One anchor that resolves to no symbol refuses the whole update, and the message lists each
      // anchor that failed so that they can be corrected in one go.
      if (!as.missing.empty())
        return errorResp(call.id, kBadCall,
                         "anchor " + joined(as.missing, ", ") +
                             " is not inside a symbol: name the symbol (symbols:[\"Name\"])");
      names.insert(names.end(), as.names.begin(), as.names.end());
    }
    std::vector<std::string> unique;
    std::set<std::string> seen;
    // Keeps the first occurrence of each name and its order. The set holds its own copy, since
    // insert runs before the move. With names A, B from the caller and B, C from the anchors the
    // result is A, B, C.
    for (std::string& s : names)
      if (!s.empty() && seen.insert(s).second) unique.push_back(std::move(s));
    change("symbols", unique);
  }
  if (std::vector<std::string> kw = stringsArg(a, "keywords"); !kw.empty())
    change("keywords", knowledge::cleanKeywords(kw));
  if (keys.empty())
    return errorResp(call.id, kBadCall,
                     "op=update needs at least one of content, title, desc, done, symbols, "
                     "keywords");

  // The result has two layers: a failed status means the store could not write, a success with an
  // empty optional means there is no such note, and only past both checks may **r be read.
  Result<std::optional<Note>> r = NoteStore::of(call.sdb).Update(id, caller, changes);
  if (!r) return storeFailure(call.id, r.status());
  if (!r->has_value()) return textResp(call.id, notFoundText(id));
  const Note& n = **r;
  // Sorted so that the text does not depend on the order of the checks above: content, title and
  // done are collected in that order but reported as "content, done, title".
  std::sort(keys.begin(), keys.end());
  const std::string keyText = joined(keys, ", ");
  std::string out = "note " + id + " updated: " + keyText;
  // Runs only after the write has succeeded, so a failed update or an unknown id leaves no
  // "corrected" event behind.
  if (isLevel1(n)) {
    const std::string actor = level1Actor(a);
    knowledge::level1Event(call.root, knowledge::level1KindOfNote(n), "corrected", actor, n.ID,
                           "corretto da " + actor + ": " + n.ID + " (" + keyText + ")");
    knowledge::level1Confirm(call.sdb, n.ID, actor);
  }
  // Uses the note as it came back from the update, so the places shown follow the new symbols and
  // not the old ones.
  std::vector<knowledge::ResolvedRef> refs = knowledge::noteWhere(call.store, call.root, n);
  if (!refs.empty()) out += "\n" + knowledge::resolvedText(refs);
  return textResp(call.id, std::move(out));
}

McpResp opDone(const ToolCall& call, const Json& a, const std::string& id) {
  Result<std::optional<Note>> r =
      NoteStore::of(call.sdb).SetDone(id, optBoolArg(a, "done").value_or(true));
  if (!r) return storeFailure(call.id, r.status());
  if (!r->has_value()) return textResp(call.id, notFoundText(id));
  return textResp(call.id, "note " + id + " done=" + boolText((*r)->Done));
}

McpResp opCheck(const ToolCall& call, const Json& a, const std::string& id) {
  const int64_t item = intArg(a, "item");
  // As with op=done, a missing value ticks the item, and done:false unticks it.
  const bool done = optBoolArg(a, "done").value_or(true);
  Result<std::optional<Note>> r = NoteStore::of(call.sdb).Check(id, item, done);
  if (!r) return storeFailure(call.id, r.status());
  if (!r->has_value()) return textResp(call.id, "note or item not found");
  const Note& n = **r;
  // Counted on the note as returned, so the item just changed is included. Ticking item 2 as the
  // third of five answers "item 2 checked=true — 3/5 done", followed by the note's own done state.
  const auto ticked = std::count_if(n.Checklist.begin(), n.Checklist.end(),
                                    [](const memory::CheckItem& c) { return c.Done; });
  return textResp(call.id, "item " + std::to_string(item) + " checked=" + boolText(done) +
                               " \xE2\x80\x94 " + std::to_string(ticked) + "/" +
                               std::to_string(n.Checklist.size()) +
                               " done (note.Done=" + boolText(n.Done) + ")");
}

McpResp opSubmit(const ToolCall& call, const std::string& id) {
  Result<std::optional<Note>> r = NoteStore::of(call.sdb).Submit(id);
  if (!r) return storeFailure(call.id, r.status());
  if (!r->has_value()) return textResp(call.id, notFoundText(id));
  return textResp(call.id, "form " + id + " submitted");
}

McpResp opField(const ToolCall& call, const Json& a, const std::string& caller,
                const std::string& id) {
  const std::string name = strArg(a, "name");
  if (trimSpace(id).empty() || trimSpace(name).empty())
    return errorResp(call.id, kBadCall, "op=field needs id and name");
  const Json* v = findKeyCI(a, "value");
  // A missing value is passed on as JSON null and not refused here; SetFormField decides what null
  // means for the field.
  const Json value = v != nullptr ? *v : Json();
  Result<Note> r = NoteStore::of(call.sdb).SetFormField(id, caller, name, value);
  if (!r) return storeRefusalOrFailure(call.id, r.status());
  return textResp(call.id, "note " + id + ": field " + quoteQ(name) + " set");
}

// Serves node, addnode and delnode, with delnode as the final else: whatever op reaches this
// function and is not one of the first two deletes a node.
McpResp opNodes(const ToolCall& call, const Json& a, const std::string& op, const std::string& id) {
  if (trimSpace(id).empty()) return errorResp(call.id, kBadCall, "id is required");
  const std::string name = strArg(a, "name");
  NoteStore store = NoteStore::of(call.sdb);
  // A placeholder that is never read as a result, since each branch below either assigns r or
  // returns.
  Result<Note> r = Status::ok();
  if (op == "node") {
    if (trimSpace(name).empty())
      return errorResp(call.id, kBadCall, "op=node needs the target node's name");
    const Json* set = findKeyCI(a, "set");
    // A set that is missing or not an object becomes an empty change, so the store still looks at
    // the note and node and gives its own answer.
    r = store.PatchFormNode(id, name, set != nullptr && set->is_object() ? *set : Json::object());
  } else if (op == "addnode") {
    const Json* node = findKeyCI(a, "node");
    // A node that is missing or not an object is passed as null, and a missing index as -1,
    // leaving both cases to AddFormNode.
    r = store.AddFormNode(id, strArg(a, "parent"),
                          node != nullptr && node->is_object() ? *node : Json(),
                          optIntArg(a, "index").value_or(-1));
  } else {
    if (trimSpace(name).empty())
      return errorResp(call.id, kBadCall, "op=delnode needs the node's name");
    r = store.DeleteFormNode(id, name);
  }
  if (!r) return storeRefusalOrFailure(call.id, r.status());
  return textResp(call.id, "note " + id + ": " + op + " ok");
}

// A decision, fact or trap is not removed but retracted through memoryRetract, with the actor and
// a reason; other notes are deleted. The level is looked up first because it decides which path
// applies.
McpResp opDelete(const ToolCall& call, const Json& a, const std::string& id) {
  if (std::optional<Note> n = findNoteByID(call.sdb, id); n && isLevel1(*n)) {
    const std::string actor = level1Actor(a);
    // For a retraction the content argument carries the reason. When it is blank, a default naming
    // the actor is used, so the payload always has a reason that is not empty.
    std::string reason(trimSpace(strArg(a, "content")));
    if (reason.empty()) reason = "deleted by " + actor + " through notes_set";
    knowledge::RetractArgs ra;
    ra.ID = n->ID;
    Json payload = Json::object();
    payload["reason"] = reason;
    ra.Payload = encodeJSON(payload);
    Result<std::string> r = knowledge::memoryRetract(call.store, call.sdb, call.root, actor, ra);
    if (!r) return errorResp(call.id, kBadCall, r.message());
    return textResp(call.id, "level-1 entry not deleted but " + *r + kSpacedDash +
                                 "only the owner deletes from the app");
  }
  if (!NoteStore::of(call.sdb).DeleteAs(id, strArg(a, "agent")))
    return textResp(call.id, notFoundText(id));
  return textResp(call.id, "note deleted: " + id);
}

}  // namespace

// The order here is the order shown in the unknown-op message. A new op needs an entry here and
// its own line in the dispatch of notesTool, and if it reads, one in isReadOp too.
const std::vector<std::string>& noteOps() {
  static const std::vector<std::string> ops = {"create", "get",     "list",    "update",  "delete",
                                               "done",   "check",   "submit",  "wait",    "field",
                                               "node",   "addnode", "delnode", "history", "help"};
  return ops;
}

McpResp notesTool(const ToolCall& call) {
  if (!call.sdb) return errorResp(call.id, kInternal, "note store unavailable");
  // The shared pointer must stay in scope for the whole function, because the reference a and the
  // pointers taken from it lead into the object it owns.
  const std::shared_ptr<const Json> args = callArgs(call);
  const Json& a = *args;
  // The tool name alone separates reading from writing: any other name that reaches this handler
  // is treated as the writing tool. Renaming notes_get in the table means changing this text as
  // well.
  const bool reads = call.tool == "notes_get";
  const std::string opArg = strArg(a, "op");
  const std::string title = strArg(a, "title");
  std::string op = toLower(trimSpace(opArg));
  // Without an op a title implies create, so notes_set(title:"X") saves a note. For notes_get the
  // choice is overruled just below: a call without op lists, even when it has a title.
  if (op.empty()) op = title.empty() ? "list" : "create";
  if (op == "add") op = "create";
  if (reads) {
    if (opArg.empty()) op = "list";
    if (!isReadOp(op))
      return errorResp(call.id, kBadCall,
                       "op " + quoteQ(op) +
                           " writes: call notes_set for it (notes_get answers list | get | wait "
                           "| history | help).");
  } else {
    // Content alone does not imply create: notes_set(content:"x") is refused here, while the same
    // call with op:"create" passes the title check further down.
    if (opArg.empty() && title.empty())
      return errorResp(call.id, kBadCall,
                       "notes_set needs op (create | update | done | check | delete | field | "
                       "node | addnode | delnode | submit)" +
                           kSpacedDash + "to read, call notes_get.");
    if (isReadOp(op) && op != "help")
      return errorResp(call.id, kBadCall, "op " + quoteQ(op) + " reads: call notes_get for it.");
  }
  if (!isNoteOp(op))
    return errorResp(call.id, kBadCall,
                     "unknown op " + quoteQ(trimSpace(opArg)) + " for notes_set/notes_get" +
                         kSpacedDash + "nothing was written and nothing was read. Valid ops: " +
                         joined(noteOps(), ", ") + ".");
  const std::string content = strArg(a, "content");
  // Either one is enough; only a call where both are blank is refused. Whether a given kind needs
  // more is left to the functions that save it.
  if (op == "create" && trimSpace(title).empty() && trimSpace(content).empty())
    return errorResp(call.id, kBadCall,
                     "op=create needs a title (and normally content)" + kSpacedDash +
                         "nothing was saved. Example: notes_set(op:\"create\", kind:\"fact\", "
                         "title:\"...\", content:\"...\").");

  if (!reads) {
    // The whole call as compact JSON: briefs read these notes, so one huge
    // note would slow every brief after it.
    if (const size_t size = encodeJSON(a).size(); size > kNoteCallCap)
      return errorResp(call.id, kBadCall,
                       "note is " + std::to_string(size) + " bytes, the cap is " +
                           std::to_string(kNoteCallCap) + kSpacedDash +
                           "split it into more notes; nothing was saved");
  }
  const std::string caller = callerOf(a);
  const std::string id = strArg(a, "id");
  // Comes before the dispatch, so an op that fails later is still reported, while calls refused
  // above are not. The subject is the title, or the id when there is no title.
  knowledge::briefServed(call.sdb, "note:" + op, title.empty() ? id : title, caller, 0);

  if (op == "list") return opList(call, a);
  if (op == "get") return opGet(call, id);
  if (op == "wait") return opWait(call, id);
  if (op == "history") return opHistory(call, id);
  if (op == "help") return textResp(call.id, memory::notesReferenceText());
  if (op == "create") return opCreate(call, a, caller);
  if (op == "update") return opUpdate(call, a, caller, id);
  if (op == "done") return opDone(call, a, id);
  if (op == "check") return opCheck(call, a, id);
  if (op == "submit") return opSubmit(call, id);
  if (op == "field") return opField(call, a, caller, id);
  if (op == "delete") return opDelete(call, a, id);
  // Reached only by node, addnode and delnode, as isNoteOp has ruled out unknown ops and the lines
  // above take the rest. An op added to noteOps without a line here would end up deleting a node.
  return opNodes(call, a, op, id);
}

McpResp memoryGetTool(const ToolCall& call) {
  const std::shared_ptr<const Json> args = callArgs(call);
  const Json& a = *args;
  std::string out = knowledge::memoryGetBudgeted(call.store, call.sdb, call.root, call.args);
  // Brief answers are not reported as served. For the others the size of the text goes along,
  // which is why this has to run before out is moved into the response.
  if (!boolArg(a, "brief"))
    knowledge::briefServed(call.sdb,
                           boolArg(a, "events") ? "memory_get:events" : "memory_get:resume",
                           strArg(a, "query"), callerOf(a), out.size());
  return textResp(call.id, std::move(out));
}

McpResp memorySetTool(const ToolCall& call) {
  // The arguments as the pipeline decoded them: the text is scanned once more
  // only for the raw members the record keeps byte for byte.
  Result<knowledge::MemorySetArgs> args = knowledge::decodeMemorySetArgs(call.args, call.decoded);
  Result<std::string> r = args ? knowledge::memorySet(call.store, call.sdb, call.root, *args)
                               : Result<std::string>(args.status());
  if (!r) return errorResp(call.id, kBadCall, r.message());
  // Runs only after a successful save and uses the first line of the answer as the subject, unlike
  // notesTool, which reports before the op runs.
  knowledge::briefServed(call.sdb, "memory_set", firstLine(*r), callerOf(*callArgs(call)), 0);
  return textResp(call.id, *r);
}

namespace {

// notes_get and notes_set take the same arguments.
Json notesSchema() {
  // Both tools share one schema, so each description names the op or kind it belongs to wherever
  // it applies to some calls only. The schema cannot tell a client which op fits which tool;
  // notesTool enforces that.
  return obj({
      {"root", rootArgProp()},
      {"agent", filledAgentProp()},
      {"op", prop("string", "create|list|get|update|done|check|delete|field|node|...")},
      {"id", prop("string", "Note id")},
      {"name", prop("string", "Form node name (op=field/node/delnode)")},
      {"value", prop("", "op=field: new answer value")},
      {"set", prop("object", "op=node: node properties to change")},
      {"node", prop("object", "op=addnode: node to insert")},
      {"parent", prop("string", "op=addnode: parent group name")},
      {"index", prop("integer", "op=addnode: position among siblings")},
      {"item", prop("integer", "op=check: checklist item index (0-based)")},
      {"title", prop("string", "Title (required for create)")},
      {"desc", prop("string", "One-line description")},
      {"content", prop("string", "Body, per format")},
      {"format", prop("string", "md (default) | text | form | htmlform | blocks | mermaid")},
      {"kind", prop("string", "decision | todo | fact | summary | intent | note | ...")},
      {"files", stringArrayProp("Related file paths")},
      {"checklist", arrayProp("kind=todo items {text, done}",
                              obj({{"text", prop("string")}, {"done", prop("boolean")}}))},
      {"since", prop("string", "op=list window: 1h | 2h | today")},
      {"author", prop("string", "Team: all | me | teammate email")},
      {"query", prop("string", "op=list: title/desc/kind substring")},
      {"done", prop("boolean", "op=done / op=check: done state")},
      {"anchors", arrayProp("kind=fact: code pins, re-verified on read",
                            obj({{"file", prop("string", "File path")},
                                 {"line", prop("integer", "Line")},
                                 {"symbol", prop("string", "Optional symbol")}},
                                {"file", "line"}))},
      {"tags", stringArrayProp("kind=fact: labels")},
  });
}

}  // namespace

// Builds a new table on each call. An entry holds the name, description, schema and annotations
// the client sees, and the handler that runs. The two set tools carry the flags false, true, false
// and the two get tools the exact reverse, so a tool that changes sides needs its flags turned
// too.
std::vector<MemoryTool> memoryTools() {
  std::vector<MemoryTool> t;
  t.push_back(
      {{"memory_set",
        "Save a MEMORY: free JSON payload, summary required. Known keys are also routed: "
        "status/next/open/traps/files (checkpoint), decisions[], facts[], todos[], codemaps[]. "
        "op=update|close with id. More: code_help{tool}.",
        obj({
            {"root", rootArgProp()},
            {"agent", filledAgentProp()},
            {"op", prop("string", "create (default) | update | close")},
            {"id", prop("string", "Memory id (op=update/close)")},
            {"summary", prop("string", "One line: what this memory is about (required)")},
            {"topic", prop("string", "Dotted topic, e.g. Editor.Move")},
            {"payload", prop("object", "Free JSON object, verbatim (<= 16 KB)")},
            {"status", prop("string", "Checkpoint: where the work stands")},
            {"next", prop("string", "Checkpoint: the next step")},
            {"open", stringArrayProp("Checkpoint: open items")},
            {"traps", arrayProp("Checkpoint: strings or {text, symbols, keywords}", nullptr)},
            {"done", stringArrayProp("Checkpoint: what was done")},
            {"files", stringArrayProp("Files touched (names)")},
            {"decisions", arrayProp("Strings or {title, content, files}", nullptr)},
            {"facts", arrayProp("Strings or {text, symbols, keywords, tags}", nullptr)},
            {"todos", arrayProp("Strings or {title, content, checklist}", nullptr)},
            {"codemaps", arrayProp("{label, symbols, keywords, summary}", nullptr)},
            {"task", prop("string", "Team task key, e.g. PAY-123")},
            {"tasks", stringArrayProp("Team task keys")},
            {"report", prop("object", "Report: vote 1-10, notes")},
        }),
        McpToolAnnotations{"Write project memory", false, true, false}},
       memorySetTool});
  t.push_back(
      {{"memory_get",
        "No parameters = RESUME: last memory (verbatim), files changed since, where to "
        "look. id= one memory; query= search; since/until/topic filters; events:true = "
        "timeline; brief:true = <=3 relevant lines or nothing.",
        obj({
            {"root", rootArgProp()},
            {"agent", filledAgentProp()},
            {"id", prop("string", "Memory id: return it whole")},
            {"query", prop("string", "Words to search (memories, or events)")},
            {"topic", prop("string", "Dotted topic prefix")},
            {"since", prop("string", "2h | today | 2026-09-01 | RFC3339")},
            {"until", prop("string", "Same formats as since")},
            {"kind", prop("string", "events: note|fact|todo|journal|codemap|file|lock|...")},
            {"events", prop("boolean", "true = timeline events, newest first (max 60)")},
            {"brief", prop("boolean", "true = <=3 lines for query, empty if none")},
            {"intent", prop("string", "Task in words, ranks the where pointers")},
            {"author", prop("string", "Team: all | me | teammate email")},
            {"limit", prop("integer", "Max rows (events/search)")},
        }),
        McpToolAnnotations{"Read project memory and timeline", true, false, true}},
       memoryGetTool});
  t.push_back(
      {{"notes_set",
        "Write project notes (people <-> AI): op=create (title, content, kind: "
        "decision|todo|fact|form|note), update, done, check, delete, field/node/addnode/"
        "delnode (forms). format=htmlform: static HTML page with named inputs, no scripts; " +
            std::string(brand::kName) +
            " adds Save. Same parameters as notes_get. More: code_help{tool}.",
        notesSchema(), McpToolAnnotations{"Write project notes", false, true, false}},
       notesTool});
  // Shares its handler with notes_set; the name given here is what notesTool compares to decide
  // that a call may only read.
  t.push_back({{"notes_get",
                "Read project notes: op=list (kind, since, query), get (id), wait (id: block until "
                "a form is answered), history (id). Default op=list.",
                notesSchema(), McpToolAnnotations{"Read project notes", true, false, true}},
               notesTool});
  return t;
}

}  // namespace zv::mcp
