// Conversations of the Agents page: the conversation record (`Orch`, with its
// turns and sub-agent branches) kept in the bucket "orch" of the project's
// sessions database, and the numbered event stream of each conversation, an
// append-only file "<id>.jsonl" (one `OrchEvent` a line, "seq" the first key)
// in the folder "orch" of the project's data folder.
//
// Every text that enters a record or an event passes orchCut. Sequence numbers
// are handed out by orchAppend under the run's append lock and never reused:
// a batch that cannot be written (file over 64 MiB, not openable, an event that
// does not encode) leaves a gap.
//
// Thread-safety: every function may be called from any thread. orchUpdate
// holds the run's record lock around its read, change and write (the change
// must take neither lock); orchAppend holds the append lock for its whole run
// and takes the record lock inside it. Readers take no lock: a line caught
// half-written does not parse and is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"

namespace zv::orch {

inline constexpr const char* kOrchBucket = "orch";
// A batch that finds the stream larger than this is not written.
inline constexpr int64_t kOrchStreamMax = 64ll << 20;
// Longest stream line orchRead takes; a longer one ends the reading.
inline constexpr size_t kOrchReadLineMax = 4u << 20;
// Conversations idle longer than this many days are pruned.
inline constexpr int kOrchKeepDays = 90;

struct OrchTurn {
  int N = 0;
  std::string Prompt;
  SysTime At{};
  SysTime Ended{};
  std::string Status;  // "running", "done", "error", "stopped"
  std::string Result;
  double CostUSD = 0;
  int64_t FromSeq = 0;
};

struct OrchBranch {
  std::string ID;
  std::string Parent;
  std::string Type;
  std::string Desc;
  int Turn = 0;
  SysTime At{};
  SysTime Ended{};
  std::string Status;  // "running", "done", "error"
  std::string Result;
};

struct Orch {
  std::string ID;
  std::string Root;
  std::string Provider;
  std::string Perm;
  std::string Model;
  std::string Effort;
  std::string Name;
  std::string Title;
  std::string ProviderSession;
  std::string Session;
  std::string Status;  // "idle", "running", "waiting", "error", "stopped"
  SysTime Started{};
  SysTime LastAt{};
  SysTime Ended{};
  std::string Err;
  double CostUSD = 0;
  int64_t Seq = 0;
  std::vector<OrchTurn> Turns;
  std::vector<OrchBranch> Branches;
  std::string By;
};

struct OrchEvent {
  int64_t Seq = 0;
  SysTime TS{};
  std::string K;
  std::string Text;
  std::string Name;
  std::string ID;
  std::string Parent;
  std::string Input;
  std::string Req;
  std::optional<bool> OK;
  double Cost = 0;
  int Turn = 0;
};

Json orchToJson(const Orch& o);
Result<Orch> orchFromJson(const Json& j);
// One stream line without its line feed.
std::string orchEventLine(const OrchEvent& e);
Result<OrchEvent> orchEventFromLine(std::string_view line);

// "o-" and 10 lower-case hexadecimal digits from the random source.
std::string orchNewID();
bool validOrchID(std::string_view id);
// Trimmed, credentials masked, then at most n code points and "…".
std::string orchCut(std::string_view text, size_t n);

// Writes the whole record; invalid-argument error without a sessions database.
Status orchSave(const projects::SessionsDBPtr& sdb, const Orch& o);
std::optional<Orch> orchGet(const projects::SessionsDBPtr& sdb, const std::string& id);
// Reads, changes and writes back one record under the record lock; nothing
// (and the change not called) when the record is missing or the write fails.
std::optional<Orch> orchUpdate(const projects::SessionsDBPtr& sdb, const std::string& id,
                               const std::function<void(Orch&)>& change);
// Conversations overlapping [from, to] (a zero bound is open), oldest start
// first.
std::vector<Orch> orchList(const projects::SessionsDBPtr& sdb, SysTime from, SysTime to);
// Removes the conversations whose last activity is before now minus 90 days
// of the local calendar, with their stream files.
void orchPrune(const std::string& root, const projects::SessionsDBPtr& sdb, SysTime now);

std::string orchStreamPath(const std::string& root, const std::string& id);
// Numbers (and time-stamps when zero) the events in place and appends them as
// one write.
void orchAppend(const projects::SessionsDBPtr& sdb, const std::string& root, const std::string& id,
                std::vector<OrchEvent>& events);
inline void orchAppend1(const projects::SessionsDBPtr& sdb, const std::string& root,
                        const std::string& id, OrchEvent e) {
  std::vector<OrchEvent> v{std::move(e)};
  orchAppend(sdb, root, id, v);
}
// Events with a number above `after`, in file order, at most `limit`.
std::vector<OrchEvent> orchRead(const std::string& root, const std::string& id, int64_t after,
                                int limit);
// The number heading one stream line; 0 when the line is not headed so.
int64_t seqOfLine(std::string_view line);

}  // namespace zv::orch
