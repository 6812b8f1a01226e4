// The records every brief shares: the options and the result of the agent
// brief (AgentBriefOpts, AgentBrief) with its row records and fixed limits,
// and the small helpers the briefs build on: the path helpers that normalise
// and match the files a brief is about (briefNormFiles, briefPathHit), the
// provenance and flag texts of brief rows (briefProvenance, briefMarkFlags)
// and the token estimate of code lines.
//
// Adopted from the areas below, one copy each, named here for the briefs:
// splitBriefFiles and briefQuerySplit (index/outline.h), assembleBrief
// (knowledge/briefseams.h), briefSymbolUseless, briefRankSymbols and the kind
// tables (knowledge/relevance.h; minorSymbolKinds is markupSymbolKinds) and
// briefServed (knowledge/facts.h).
//
// Paths follow the one path rule of this program: '/' and '\' are the same
// separator, letter case is significant (src/a.go and SRC/a.go are two
// files).
//
// JSON: every record is written with its keys in field order; lists are
// written as [] when empty unless the key is omitted when empty; unset times
// are written as the zero time. AgentBrief's Shown and Wt are never written.
//
// Thread-safety: plain values and pure functions (briefNormFiles reads the
// file system to tell folders from files); safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "index/outline.h"
#include "index/worktree.h"
#include "knowledge/briefseams.h"
#include "knowledge/doctext.h"
#include "knowledge/facts.h"
#include "knowledge/level1.h"
#include "knowledge/relevance.h"
#include "writes/claimpath.h"
#include "writes/claims.h"

namespace zv::briefs {

// ---- Fixed limits -----------------------------------------------------------

inline constexpr int kBriefMaxRules = 8;
inline constexpr int kBriefMaxDecisions = 8;
inline constexpr int kBriefMaxFacts = 8;
// Traps from memories and notes are taken while fewer than this are held; the
// checkpoint's own traps are never capped.
inline constexpr int kBriefMaxTraps = 8;
inline constexpr int kBriefMaxOpen = 8;
inline constexpr int kBriefMaxRecent = 5;
inline constexpr int kBriefMaxTopicMemories = 5;
inline constexpr int kBriefFileMemories = 2;     // per file
inline constexpr int kBriefFileMemoryFiles = 3;  // from the first files
inline constexpr int kBriefScanMemories = 200;   // scanned for note topics
inline constexpr int kBriefMaxFiles = 30;
inline constexpr int kBriefNoteFiles = 4;  // files shown for a note
inline constexpr int kBriefMaxCodemaps = 5;
inline constexpr int kBriefCodemapFiles = 6;  // files shown for a code map
inline constexpr size_t kBriefItemBytes = 400;
inline constexpr size_t kBriefCodemapSummaryBytes = 140;
inline constexpr size_t kBriefMemorySummaryBytes = 160;
inline constexpr size_t kBriefRecentTitleBytes = 100;
inline constexpr int kBriefCodeTokensDefault = 6000;
inline constexpr int kBriefCodeTokensMax = 20000;
// Bytes of a code line counted by the token estimate (and shown at most).
inline constexpr size_t kBriefCodeLineBytes = 240;

// ---- Options ----------------------------------------------------------------

// One brief's options (never serialised).
struct AgentBriefOpts {
  std::string Topic;                     // dotted journal topic; may be empty
  std::vector<std::string> Files;        // project-relative or absolute, folders end in "/"
  std::string Intent;                    // what the agent is about to do
  std::string Session;                   // session code of the asking session; may be empty
  std::string Name;                      // the asking agent's name; may be empty
  bool History = false;                  // also superseded records
  std::vector<std::string> NamedTopics;  // resolved topics the task names
  std::string Query;                     // for the file index, the worktree guess and the code
  int CodeTokens = 0;                    // < 0: no code; 0: the default
  bool Fast = false;                     // fast mode under a time budget
  int Chars = 0;                         // byte budget of the whole text; <= 0: none
};

// ---- Row records ------------------------------------------------------------

// The state of the topic's work. JSON: "status" always; "next", "open",
// "checkpoint", "at", "by", "recent" omitted when empty.
struct BriefFlow {
  std::string Status;
  std::string Next;
  std::vector<std::string> Open;  // at most 8
  std::string Checkpoint;         // id of the checkpoint event
  std::string At;                 // text
  std::string By;
  std::vector<std::string> Recent;  // at most 5 lines

  bool operator==(const BriefFlow&) const = default;
};
void to_json(Json& j, const BriefFlow& f);

// A rule, decision, trap or fact. JSON: "id" (omitted when empty), "text",
// "source" (omitted when empty), "files" (omitted when empty), "stale"
// (omitted when false), "by" (omitted when empty), "at" (RFC 3339, the zero
// time when unset), "flags" (omitted when empty).
struct BriefItem {
  std::string ID;
  std::string Text;
  std::string Source;
  std::vector<std::string> Files;
  bool Stale = false;
  std::string By;
  OffsetTime At{};
  std::vector<std::string> Flags;

  bool operator==(const BriefItem&) const = default;
};
void to_json(Json& j, const BriefItem& it);

// JSON: "path", "indexed", "symbols" (omitted when 0),
// "changed_since_checkpoint" (omitted when false), "why" (omitted when empty).
struct BriefFile {
  std::string Path;
  bool Indexed = false;
  int Symbols = 0;
  bool Changed = false;
  std::string Why;

  bool operator==(const BriefFile&) const = default;
};
void to_json(Json& j, const BriefFile& f);

// JSON: "dir", "files", "involved", "languages" (sorted, omitted when empty).
struct BriefModule {
  std::string Dir;
  int Files = 0;     // indexed files in the folder
  int Involved = 0;  // brief files in it
  std::vector<std::string> Langs;

  bool operator==(const BriefModule&) const = default;
};
void to_json(Json& j, const BriefModule& m);

// JSON: "id" (omitted when empty), "key", "label", "files" (at most 6,
// omitted when empty), "summary" (omitted when empty).
struct BriefCodemap {
  std::string ID;
  std::string Key;
  std::string Label;
  std::vector<std::string> Files;
  std::string Summary;

  bool operator==(const BriefCodemap&) const = default;
};
void to_json(Json& j, const BriefCodemap& c);

// JSON: "id", "at" (local time as YYYY-MM-DD hh:mm), "topic" (omitted when
// empty), "summary" (at most 160 bytes).
struct BriefMemory {
  std::string ID;
  std::string At;
  std::string Topic;
  std::string Summary;

  bool operator==(const BriefMemory&) const = default;
};
void to_json(Json& j, const BriefMemory& m);

// One topic the task names (named topics). JSON: "topic", then "status",
// "next", "at", "by", "decisions", "rules", "traps", each omitted when empty.
// Its items carry only ID (journal decisions), Text (at most 170 bytes) and
// Source; they are written with the BriefItem keys that are not omitted.
struct BriefNamedTopic {
  std::string Topic;
  std::string Status;                // at most 170 bytes
  std::string Next;                  // at most 170 bytes
  std::string At;                    // local time as YYYY-MM-DD hh:mm
  std::string By;                    // display name of the checkpoint's actor or the memory's agent
  std::vector<BriefItem> Decisions;  // at most 2
  std::vector<BriefItem> Rules;      // at most 2
  std::vector<BriefItem> Traps;      // at most 2

  bool operator==(const BriefNamedTopic&) const = default;
};
void to_json(Json& j, const BriefNamedTopic& t);

// One code item. JSON: "symbol", "kind" (omitted when empty), "file",
// "start", "end", "hash" (omitted when empty), "state" (omitted when empty),
// "why", "score", "lines" (omitted when empty), "calls" (omitted when empty),
// "notes" (omitted when empty), "tokens", "moved_from" (omitted when empty),
// "ambiguous" (omitted when 0).
struct BriefCodeItem {
  std::string Symbol;  // qualified name (bare name when none)
  std::string Kind;
  std::string File;   // project-relative, '/' separators
  int64_t Start = 0;  // first line, 1-based
  int64_t End = 0;    // last line of the body
  std::string Hash;   // 16 hex digits, certified items only
  std::string State;  // "CERTIFIED" or empty
  std::vector<std::string> Why;
  double Score = 0;                // truncated to one decimal
  std::vector<std::string> Lines;  // numbered lines, certified items only
  std::vector<std::string> Calls;  // up to 10
  std::vector<std::string> Notes;
  int Tokens = 0;
  std::string MovedFrom;
  int Ambiguous = 0;

  bool operator==(const BriefCodeItem&) const = default;
};
void to_json(Json& j, const BriefCodeItem& c);

// ---- The agent brief --------------------------------------------------------

// The result of one agent brief. JSON keys in field order: "topic",
// "intent", "requested_files", "derived" (each omitted when empty), "flow",
// "rules", "decisions", "traps", "facts", "files", "modules", "codemaps",
// "claims", "memories", "text", "chars", "named_topics" (omitted when empty),
// "code", "doc" (omitted when empty), "code_budget_tokens",
// "code_delivered", "file_index", "checkout" (both omitted when empty).
struct AgentBrief {
  std::string Topic;
  std::string Intent;
  std::vector<std::string> Requested;
  std::string Derived;  // notes joined by "; "
  BriefFlow Flow;
  std::vector<BriefItem> Rules;
  std::vector<BriefItem> Decisions;
  std::vector<BriefItem> Traps;
  std::vector<BriefItem> Facts;
  std::vector<BriefFile> Files;
  std::vector<BriefModule> Modules;
  std::vector<BriefCodemap> Codemaps;
  std::vector<writes::ClaimConflict> Claims;
  std::vector<BriefMemory> Memories;
  std::string Text;
  int64_t Chars = 0;  // bytes of Text
  std::vector<BriefNamedTopic> Named;
  std::vector<BriefCodeItem> Code;
  std::vector<knowledge::DocBriefSection> Doc;
  int CodeBudget = 0;
  int CodeDelivered = 0;
  std::vector<BriefCodeItem> Shown;      // not written: the items the code part showed
  std::vector<std::string> Index;        // file index lines
  std::string Checkout;                  // where the certified code was read from
  std::optional<index::WorktreeRef> Wt;  // not written: the agent's worktree
};
void to_json(Json& j, const AgentBrief& b);
Json agentBriefToJson(const AgentBrief& b);

// ---- Helpers ----------------------------------------------------------------

// The kinds a brief lists last and at most twice (heading, key, element,
// selector, atrule): the markup kind table under the brief's name.
const std::set<std::string, std::less<>>& minorSymbolKinds();

using index::briefQuerySplit;
using index::QuerySplit;
using index::splitBriefFiles;
using knowledge::anchorSymbolKinds;
using knowledge::assembleBrief;
using knowledge::briefRankSymbols;
using knowledge::briefServed;
using knowledge::briefSymbolUseless;

// Each path by the claim path normaliser (root-relative, '/' separators,
// folders with a trailing "/"); refused paths (outside the root) and the
// whole project "/" are dropped, and so are later paths with a lock key
// already taken (src/a.go and src\a.go are one; SRC/a.go another). The first
// spelling and the order are kept.
std::vector<std::string> briefNormFiles(const std::string& root,
                                        const std::vector<std::string>& paths);

// True when the path (trimmed, '\' read as '/') overlaps one of the paths
// ("/" overlaps everything, globs match, a folder holds what lies under it).
bool briefPathHit(const std::vector<std::string>& paths, std::string_view path);

// The flags of a record's level-1 mark: "in contrasto con " and the first 3
// conflicting ids joined by ", " when it has conflicts, then "da rivedere"
// when it is under review.
std::vector<std::string> briefMarkFlags(const knowledge::Level1Mark& mark);

// " — " and, joined by ", ", the item's By (trimmed, at most 40 bytes) when
// set and its At as dd/mm in local time when set; "" when neither.
std::string briefProvenance(const BriefItem& it);

// The request text of the agent brief's savings record: "agent-brief topic="
// and the topic, " files=" and the requested files joined by ",".
std::string agentBriefServedQuery(std::string_view topic, const std::vector<std::string>& files);

// The estimated tokens of code lines: (sum of (min(bytes, 240) + 7) + 3) / 4.
int briefTokenEstimate(const std::vector<std::string>& lines);

}  // namespace zv::briefs
