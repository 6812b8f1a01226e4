// The notes store: creation, the one change path with its timeline and team
// events, done, checklist ticks, submission, deletion, and the merge of a note
// received from the team with the local copy (the version that gives way is
// kept in the note history).
//
// Storage: bucket "notes" of the project's knowledge database (its sessions
// database when the knowledge database is not open); key noteKey (note.h),
// value the note's JSON. The bucket has no index by id: every lookup by id
// walks the bucket, and of two values with one id the last in key order wins.
//
// Events: every write a person or an agent makes records one timeline event
// and publishes the team event "note" (or "note_delete"), after its write
// transaction has committed. Writes that only carry team copies in, or
// restamp a note (putRaw), record and publish nothing.
//
// Errors: a failed write transaction (a full map, I/O) is given to the caller
// as the error; "no note with that id" and "the change declined" are the
// empty result, not errors. The content of a note of format "htmlform" is
// stored as its sanitised page document (normalizeHTMLFormContent); creating
// one whose page names no control is refused with kHTMLFormNeedsControl and
// nothing is saved.
//
// Thread-safety: a NoteStore is a value made per call (NoteStore::of); its
// mutex orders only the calls through that one value. Concurrent writers are
// ordered by the store's single write transaction: each change re-reads the
// note inside it, so changes to different parts of one note never lose one
// another. The …Tx functions run inside the caller's write transaction and
// open none.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "kv/kv.h"
#include "memory/htmlform.h"
#include "memory/note.h"
#include "memory/notehistory.h"
#include "projects/dbs.h"
#include "projects/teamstub.h"

namespace zv::memory {

struct StagedWrites;  // memory/staged.h

// The version kept and the version that gave way when a team copy met the
// local copy.
struct NoteSuperseded {
  Note winner;
  Note loser;
};

// The note addNoteShared writes, checked and built (id and times set), not
// stored yet.
Result<Note> buildNote(std::string_view title, std::string_view desc, std::string_view content,
                       std::string_view format, std::string_view kind, std::string_view src,
                       std::vector<std::string> files, std::vector<CheckItem> checklist);

// Stages a built note into another record's write transaction
// (memory/staged.h): stamped with the team author, stored under that step
// with its "created" event; its notices and publication follow the commit.
Status stageNoteShared(const projects::SessionsDBPtr& sdb, Note n, StagedWrites& w,
                       const std::string& step);

// A created note and what publishing it to the team gave.
struct AddedNote {
  Note note;
  projects::TeamShareResult publish;
};

// Creates a note: title required (trimmed), "html" refused, "htmlform"
// content sanitised (refused without a named control); kind and format normalised; stored, stamped
// with the team author, recorded and published. The note is given as built, before the stamp.
Result<AddedNote> addNoteShared(const projects::SessionsDBPtr& sdb, std::string_view title,
                                std::string_view desc, std::string_view content,
                                std::string_view format, std::string_view kind,
                                std::string_view src, std::vector<std::string> files,
                                std::vector<CheckItem> checklist);

// The stored note with exactly that id (the last in key order) and its key;
// values that do not decode are passed over. Ids made only of letters,
// digits, '_', '-' and '.' are stored verbatim inside the note's JSON, so for
// those only the values that contain the id are decoded.
struct FoundNote {
  std::string key;
  Note note;
};
Result<std::optional<FoundNote>> findNote(kv::Bucket& b, std::string_view id);
// Whether findNote can pass over values that do not contain the id.
bool plainNoteID(std::string_view id);

// Stores a received note unless the stored copy is strictly newer (UpdatedAt,
// else CreatedAt; equal times go to the received copy), under the stored
// copy's key or, for a new note, the key of its CreatedAt. Gives the pair when
// a stored copy existed.
Result<std::optional<NoteSuperseded>> noteApplyRemoteTx(kv::Tx& tx, const Note& received);
// Deletes, inside the caller's write transaction, the last key in key order
// whose note has this id (a note received from the team may sit under two
// keys); notes that do not decode are passed over. An empty id, no "notes"
// bucket or no such note does nothing.
Status noteDeleteRemoteTx(kv::Tx& tx, std::string_view id);
// The history entry of the version that gave way; none when title, desc and
// content are equal.
std::optional<NoteHistoryEntry> supersededEntry(const NoteSuperseded& pair);

// The stored JSON objects of the notes, every stored key kept, in key order
// (what the timeline's event objects and export show); values that do not
// decode as notes are passed over.
std::vector<Json> noteObjects(const projects::SessionsDBPtr& sdb);
// The stored JSON object of the note with that id (the last in key order).
std::optional<Json> noteObjectByID(const projects::SessionsDBPtr& sdb, std::string_view id);

// The change function: gets the note as stored, answers whether it changed it.
using NoteChange = std::function<bool(Note&)>;

class NoteStore {
 public:
  NoteStore(projects::DbRef db, std::string root);
  static NoteStore of(const projects::SessionsDBPtr& sdb);

  // Stamps the author, stores, records "created", publishes "note".
  Result<projects::TeamShareResult> PutShared(Note n);
  // Stores the note under its key as given: no stamp, no event.
  Status putRaw(const Note& n);
  // Every note (n <= 0) or the n newest, newest first by CreatedAt. Never fails.
  std::vector<Note> List(int n = 0);
  // The note with exactly that id (findNote); none when there is none or the
  // store cannot be read.
  std::optional<Note> Get(std::string_view id);

  // Applies a change set ("title", "desc", "content", "done", "symbols",
  // "keywords"; other names and other value types ignored) through
  // mutateTracked. The content of an htmlform note is normalised with the
  // answers of its current content as the fallback.
  Result<std::optional<Note>> Update(std::string_view id, std::string_view actor,
                                     const Json& changes);
  // The one change path: finds the note in a write transaction, calls the
  // change, stores it with UpdatedAt now, then records the event and
  // publishes the note. Empty for no such note or a declined change.
  Result<std::optional<Note>> mutateAs(std::string_view id, std::string_view actor,
                                       const NoteChange& change);
  // mutateAs plus history entries for title, desc, content and done.
  Result<std::optional<Note>> mutateTracked(std::string_view id, std::string_view actor,
                                            const NoteChange& change);

  Result<std::optional<Note>> SetDone(std::string_view id, bool done);
  // index counts from 0; out of range declines (nothing written).
  Result<std::optional<Note>> Check(std::string_view id, int64_t index, bool done);
  Result<std::optional<Note>> Submit(std::string_view id);

  // True when a note was deleted (then "deleted" recorded and "note_delete"
  // published); false for none with that id or a failed delete.
  bool DeleteAs(std::string_view id, std::string_view agent);

  // A note from the team, in a write transaction of its own; the version that
  // gave way goes to the history afterwards. No event.
  Status ApplyRemote(Note n);
  // Stores the history entry of the pair, when there is one. No team event.
  void recordSuperseded(const NoteSuperseded& pair);

  // Form operations (formnote.h): each changes one node or one answer inside
  // the write transaction and gives the changed note. A refusal is an
  // invalid-argument or not-found error whose text is handed on as it is
  // ("note not found: <id>" when no note has the id); nothing is written
  // then. A failed store gives the store's error.
  // Sets (a non-null value) or removes (null) the keys of formNodeKeys on the
  // named node. Untracked, no actor.
  Result<Note> PatchFormNode(std::string_view id, std::string_view name, const Json& set);
  // Inserts the node into the group named parent (the top level when empty)
  // before position pos; a position below 0 or past the end appends.
  Result<Note> AddFormNode(std::string_view id, std::string_view parent, Json node, int64_t pos);
  // Removes the named node with everything below it, and the answers of every
  // node name of the removed sub-tree.
  Result<Note> DeleteFormNode(std::string_view id, std::string_view name);
  // Sets (null clears) one answer of a form or htmlform note, tracked in the
  // note history as a content change by the actor.
  Result<Note> SetFormField(std::string_view id, std::string_view actor, std::string_view name,
                            const Json& value);
  // Replaces all saved answers of an htmlform note (filtered to the page's
  // field names; the markup kept), tracked in the note history as a content
  // change by the actor (htmlformpage.h).
  Result<Note> SetHTMLFormAnswers(std::string_view id, std::string_view actor, const Json& answers);

 private:
  projects::DbRef db_;
  std::string root_;
  std::mutex mu_;
};

}  // namespace zv::memory
