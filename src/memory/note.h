// The note record of the project memory and its rules: kinds and formats,
// the JSON form stored in the bucket "notes" and sent to team members, and the
// store key.
//
// JSON keys in declaration order; "desc", "content", "src", "files",
// "checklist", "anchors", "symbols", "keywords", "tags", "session", "task",
// "done", "submitted" and "author" are left out when empty (false); the three
// times are always written (the zero time as "0001-01-01T00:00:00Z"), each in
// the UTC offset it carries.
//
// Decoding matches keys ignoring case, ignores unknown keys, leaves a field
// empty for null, and reports the first wrongly typed value (its field stays
// empty, the others are read).
//
// Store key: the local calendar date of CreatedAt as eight digits, ":" and
// CreatedAt as Unix nanoseconds in 19 digits.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/recordreader.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zv::memory {

inline constexpr std::string_view kNotesBucket = "notes";

struct CheckItem {
  std::string Text;   // "text"
  bool Done = false;  // "done", always written
  bool operator==(const CheckItem&) const = default;
};

// A pointer into a file, given with a fact card or a note item.
struct FactAnchor {
  std::string File;         // "file"
  int64_t Line = 0;         // "line"
  std::string Symbol;       // "symbol", omitted when empty
  std::string SnippetHash;  // "snippet_hash", omitted when empty; carried only
  bool operator==(const FactAnchor&) const = default;
};

struct Note {
  std::string ID;  // "n_" and the creation time in Unix nanoseconds
  std::string Title;
  std::string Desc;
  std::string Content;
  std::string Format;  // one of noteFormats, fixed at creation
  std::string Kind;    // one of noteKinds, fixed at creation
  std::string Src;     // the writer that created the note
  std::vector<std::string> Files;
  std::vector<CheckItem> Checklist;
  std::vector<FactAnchor> Anchors;
  std::vector<std::string> Symbols;
  std::vector<std::string> Keywords;
  std::vector<std::string> Tags;
  std::string Session;
  std::string Task;
  bool Done = false;
  bool Submitted = false;
  OffsetTime SubmittedAt{};
  OffsetTime CreatedAt{};
  OffsetTime UpdatedAt{};
  std::string Author;
  bool operator==(const Note&) const = default;
};

// The kinds, in their usual order; any other kind reads as "note".
const std::vector<std::string>& noteKinds();
bool isNoteKind(std::string_view kind);
// The formats; any other format reads as "md".
const std::vector<std::string>& noteFormats();

// Trimmed and lower-cased when the set holds it, else "note" / "md".
std::string normalizeKind(std::string_view kind);
std::string normalizeFormat(std::string_view format);
// Refuses "html" (trimmed, any case) for new notes.
Status checkFormatAllowed(std::string_view format);

Json noteToJson(const Note& n);
std::string encodeNote(const Note& n);
// The first type error is the error; `n` holds every field that could be read.
Status noteFromJson(const Json& j, Note& n);
// The readers of one checklist item and one anchor, shared by notes and the
// note items of a memory payload.
void readCheckItem(RecordReader& r, CheckItem& item);
void readFactAnchor(RecordReader& r, FactAnchor& item);
// Fails for text that is not a JSON object or holds a wrongly typed value.
Result<Note> decodeNote(std::string_view json);

// The store key of a note (from its CreatedAt).
std::string noteKey(const Note& n);
// UpdatedAt when set, else CreatedAt: the time a team copy is compared by.
SysTime noteVersionTime(const Note& n);

}  // namespace zv::memory
