// Edit requests of agent writes: the arguments of one edit call, the choice of
// exactly one edit mode with the refusal texts agents act on, the hint for a
// misspelt field, anchored edits applied in memory, and the backup run a
// write is filed under.
//
// Modes: "anchored" (file + edits), "symbol" (symbol + content), "whole"
// (file + content). An absent content and a present empty one differ: an
// empty content with a file writes an empty file. Limits are checked before
// any file is read: at most 1000 edits, content and each edit (old and new
// together) at most 32 MiB. An edit that would grow the text past 32 MiB is
// refused before the text is built.
//
// Thread-safety: pure functions over caller-owned values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zv::writes {

inline constexpr size_t kMaxEditsPerCall = 1000;
inline constexpr size_t kMaxEditBytes = size_t{32} << 20;  // 33554432

// One surgical replacement: every occurrence of Old becomes New; Expect is the
// number of occurrences the caller expects (0 or less means 1).
struct AnchoredEdit {
  std::string Old;
  std::string New;
  int64_t Expect = 0;
};

// The edit request of the write road. Raw keeps the JSON arguments exactly as
// received, for editFieldsSeen.
struct EditRequest {
  std::string File;
  std::string Symbol;
  std::optional<std::string> Content;
  std::vector<AnchoredEdit> Edits;
  std::string BaseHash;  // trimmed
  std::string Agent;
  std::string RunID;  // the REST route's "run_id"
  std::string Raw;
};

// Fills a request from JSON arguments (keys matched ignoring letter case, as
// for every argument record; null counts as absent). An empty text is an
// empty object. Errors: "invalid arguments: not a JSON object" and
// "invalid arguments: '<key>' must be <kind>".
Result<EditRequest> parseEditRequest(std::string_view raw);
// The same without "run_id" (left empty, never checked): the MCP tool reads
// only its six fields and ignores every other key.
Result<EditRequest> parseEditRequest(std::string_view raw, bool withRunID);

// The top-level keys of a JSON object text, sorted by byte value, and the hint
// about the first that is a known misspelling whose correct key is absent
// (" You sent '<key>': the field is called '<correct>' — resend the same call
// with that name."). Nothing for an empty or non-object text.
struct FieldsSeen {
  std::vector<std::string> keys;
  std::string hint;
};
FieldsSeen editFieldsSeen(std::string_view raw);

// Exactly one of mode and refusal is non-empty.
struct EditMode {
  std::string mode;
  std::string refusal;
};
EditMode resolveEditMode(std::string_view file, std::string_view symbol,
                         const std::optional<std::string>& content,
                         const std::vector<AnchoredEdit>& edits, std::string_view raw);
EditMode resolveEditMode(const EditRequest& req);

// Applies the edits in order, each to the text the previous ones produced.
// The text given is never changed; an error names the edit (from 0).
Result<std::string> applyAnchoredEdits(std::string_view text,
                                       const std::vector<AnchoredEdit>& edits);

// "agent-", the codename trimmed, lower-cased and every character other than
// "-", a digit or a-z turned into one "-", then "-" and today's local date
// as YYYYMMDD (or the eight digits given).
std::string syntheticRunID(std::string_view agent);
std::string syntheticRunID(std::string_view agent, std::string_view yyyymmdd);

// The given run id trimmed when not blank, else syntheticRunID(agent); the
// owner is the agent.
struct BackupRun {
  std::string runID;
  std::string owner;
};
BackupRun resolveBackupRun(std::string_view runID, std::string_view agent);

}  // namespace zv::writes
