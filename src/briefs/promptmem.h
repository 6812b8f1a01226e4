// The prompt memory: at most three short lines of the project memory for a
// user prompt, added by the agent host's prompt hook to the agent's context.
// Candidates are the finished code maps, the current fact and decision notes
// and the newest 300 current memory records; they are ranked by the words
// they share with the prompt (rare words weigh more), at most two of one
// kind are taken, lines that say the same after their first ":" are taken
// once, code maps and facts are checked against the current code (a record
// whose code is gone is skipped), and a record shown to a caller is held back
// from that caller for the next five prompts.
//
// Words: the prompt's words are its fields of letters, digits and "_"
// (Unicode classes), lower-cased, longer than two characters, not filler
// words and not numbers; a record's words also hold the parts of its
// identifiers (parseJSONValue: parse, json, value).
//
// Repeat suppression: the run's registry promptShownBySession (in its services
// object, projects/services.h; a test that installs its own starts empty), keyed
// by the project root (its path normal form), NUL and the caller's identity,
// in memory only. A prompt is counted only when it has words and the caller
// gave an identity; a call without one never holds records back. When the
// registry holds more than 500 callers, those idle for more than 6 hours are
// dropped at the next counted prompt.
//
// Time: every operation that reads the clock has a form taking `now`.
//
// Thread-safety: one mutex guards the registry and every promptShown in it,
// held only for counting, purging, recent and mark, never while stores are
// read. Everything else works on the call's own data; safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/timefmt.h"
#include "index/store.h"
#include "projects/dbs.h"

namespace zv::briefs {

// Lines taken at most, per kind at most, and the prompts a shown record is
// held back for.
inline constexpr size_t kPromptMaxLines = 3;
inline constexpr size_t kPromptMaxPerKind = 2;
inline constexpr int64_t kPromptHoldBack = 6;

// The prompt's distinct words in order of first appearance.
std::vector<std::string> promptTokens(std::string_view text);
// The words of a record: each field lower-cased, and its identifier parts
// longer than 2 bytes. Sorted, distinct.
std::vector<std::string> promptWords(std::string_view text);
// The parts of an identifier: XMLParser → XML, Parser; parseJSONValue →
// parse, JSON, Value; abc1Def stays whole; "_" separates.
std::vector<std::string> splitIdent(std::string_view ident);

// One caller's prompt count in one project.
struct PromptShown {
  int64_t prompt = 0;                              // prompts counted so far
  SysTime last{};                                  // time of the last counted prompt
  std::unordered_map<std::string, int64_t> shown;  // record key → prompt shown at

  // Whether the record was shown fewer than 6 prompts ago; record that it is
  // shown now. Both take the registry's mutex.
  bool recent(const std::string& key) const;
  void mark(const std::string& key);
};
using PromptShownPtr = std::shared_ptr<PromptShown>;

// Counts a prompt under the key (root, NUL, identity) and gives the caller's
// entry; none for an empty key.
PromptShownPtr promptSessionTurn(const std::string& key, SysTime now);
// The registry key of a caller in a project.
std::string promptShownKey(std::string_view root, std::string_view identity);
// Callers in the registry.
size_t promptShownSize();

// One candidate line.
struct PromptCand {
  std::string key;   // "cm:<key>", the note id or the memory record id
  std::string kind;  // "codemap", "fact", "decision", "memory"
  std::string line;
  std::vector<std::string> words;  // sorted, distinct
  SysTime ts{};
  int hits = 0;
  double score = 0;
  size_t ref = 0;  // which record of the call the code check reads (briefs/promptmem.cpp)
  bool check = false;
};

// The candidates that pass, best first.
std::vector<PromptCand> promptRank(std::vector<PromptCand> cands,
                                   const std::vector<std::string>& promptWordsOfText);

// The lines joined by line feeds (none after the last), or "".
std::string promptMemoryBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view prompt,
                              std::string_view identity, SysTime now);
std::string promptMemoryBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view prompt,
                              std::string_view identity);

}  // namespace zv::briefs
