// The ranked symbol answer under a token budget: the plain text an agent reads
// for a symbol query. The symbols are scored against the query's words,
// raised by call and file relations, pushed down when they are test code,
// ordered, and printed one compact entry each until the budget is spent; a
// closing line says how many were left out. Also the token estimate `tok` with
// which every code answer measures its size.
//
// Output shape (one entry per symbol, one to four lines):
//   code_query "user":
//   fn UserStore.Get(id)  [auth][sec]  store.go:12
//      Loads a user by id.
//   ...3 more symbols (1 in tests): refine the query or raise max_tokens
//
// Thread-safety: any number may run at once. The answers over search hits
// read the name index that their snapshot carries; nothing is shared or
// built here. queryAnswer's scan may run in parts on the shared helpers of
// runChunks (scanpool.h); each answer takes its lists from a process-wide
// pool of scratch (under a lock, for the answer's time), so the memory of
// one answer is reused by the next one of any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "index/query.h"
#include "index/record.h"
#include "parsers/manifest.h"
#include "projects/dbs.h"

namespace zv::index {

// Token limit used when the caller gives none (a limit below 1).
inline constexpr int64_t kDefaultTokenLimit = 2000;

// Estimated tokens of a text: word runs of up to 6 characters count 1, longer
// ones (n + 4) / 5; punctuation runs (m + 2) / 3; every line feed and every
// character above ASCII 1.
int64_t tok(std::string_view text);

// Tokens of a symbol's head line in the ranked answer (its first line); the
// second form for the symbol shown under another name in another file (a
// member as "Owner.member" in its record's file).
int64_t headTokens(const CachedSymbol& s);
int64_t headTokens(const CachedSymbol& s, std::string_view shown, std::string_view file);

// The first 8 bytes of a text as a big-endian number (zero-padded), so that
// comparing numbers compares the texts' starts in byte order.
uint64_t namePrefix8(std::string_view s);

// The first sentence of a text (cut after the first of ". ", ".\n", "! ",
// "? ", ".\t" that occurs, tried in that order), at most `max` characters,
// else cut at a space with "…".
std::string firstSentence(std::string_view text, size_t max);

// True when the text adds nothing to the symbol's name: empty, the name
// itself, or a first word followed by the name or by a dotted name ending in
// it (case ignored). The kind is not looked at.
bool trivialIntent(std::string_view kind, std::string_view name, std::string_view text);

// The words of a query for scoring: lower case, split at white space, a word
// of more than one byte loses a trailing "()" unless nothing would remain.
std::vector<std::string> answerWords(std::string_view query);

// One candidate of an answer.
struct ScoredSym {
  Symbol sym;
  double score = 0;
};

// Relevance of a symbol to the query words (0.5 when there are none): per
// word, 5 when it is the name or the qualified name ("Owner.member"), 3 when
// the name holds it, 2 the intent, 1.5 the domain equals it, 1 the doc holds
// it, 0.5 the file's base name holds it.
double scoreSymbol(const std::vector<std::string>& words, const Symbol& s);
double scoreSymbol(const std::vector<std::string>& words, const CachedSymbol& s);
// Raises scores in place: +0.5 for a symbol that a strong hit (score 3 or
// more) calls, then +0.3 for a weak one in a strong hit's file.
void applyGraphBoosts(std::vector<ScoredSym>& cands);

// The entry of one symbol: one to four lines, each ending in a line feed.
std::string compactLine(double score, const Symbol& s);
std::string compactLine(double score, const CachedSymbol& s);

struct CompressResult {
  std::string Text;
  std::vector<Symbol> Shown;  // the symbols in the text, in text order
  projects::SavedRecord Stat;
  // queryAnswer with ShownForm::Entries: the search entries of the symbols
  // in the text, in text order, instead of their copies in Shown; they lie
  // in `Snapshot`, which the result holds for them.
  std::vector<const SymEntry*> ShownEntries;
  FlatEntriesPtr Snapshot;
};

// What queryAnswer gives of the symbols its text shows: nothing (for callers
// that answer with the text alone), their copies (Shown), or their search
// entries (ShownEntries: no copy, for callers that read a few fields of
// each, such as the rows of the query route).
enum class ShownForm { None, Symbols, Entries };

// The ranked answer. `tool` heads the text, `query` is the query as received,
// `sender` identifies the caller in the savings record; symbols in any order.
CompressResult compress(std::string_view tool, std::string_view query, std::string_view sender,
                        const std::vector<Symbol>& symbols, int64_t tokenLimit);
// The same over search hits, without copying the symbols that are not shown
// (a member is shown and copied as entrySymbol gives it: "Owner.member" in
// its record's file).
// Hits in search order and hits in flat order give the same answer: ties of
// score, test flag and name are settled by the search's own order.
CompressResult compressHits(std::string_view tool, std::string_view query, std::string_view sender,
                            const SymbolHits& hits, int64_t tokenLimit);

// The ranked answer to a query over the store: the search over all symbols
// and the answer in one pass over the records (each hit is scored for the
// answer as the search finds it, into a compact candidate), with only the
// tiers the answer reaches ordered and only the shown symbols copied. A hit
// whose score cannot reach 3 (bounded from where the search found its
// words) is only counted while the tiers above it fill the budget; it is
// scored when the answer reaches down to where it may lie. The same text
// and symbols as compress(..., searchSymbols(...)).
//
// When no other ranked answer is under way in the process and the machine
// has processors to spare (processorsToSpare), the scan goes
// through the flat list in parts of about kAnswerChunkEntries entries,
// several at once on the shared helpers of runChunks when they are free;
// each part gathers its own candidates and sorts them into their tiers
// (score and test flag), and the parts' tiers are joined, so the answer is
// that of one scan; only the tiers the answer reaches are read after that.
// `shown` says how the shown symbols come with the text (the text is the
// same whichever it is).
//
// A part's candidates, and the lines of a long run of exact hits, are
// worked on by the helpers as the scan is.
CompressResult queryAnswer(Store& store, std::string_view tool, std::string_view query,
                           std::string_view sender, int64_t tokenLimit,
                           ShownForm shown = ShownForm::Symbols);
// The entries per part of queryAnswer's scan (on a machine with one
// processor the list is not split).
inline constexpr size_t kAnswerChunkEntries = 4096;
// queryAnswer with parts of about `chunkEntries` entries (whole records
// each; 0: the list in one part).
CompressResult queryAnswerSplit(Store& store, std::string_view tool, std::string_view query,
                                std::string_view sender, int64_t tokenLimit, size_t chunkEntries,
                                ShownForm shown = ShownForm::Symbols);

// The answers' scratch (a candidate place per search entry, kept for the
// next answer so that its pages are written once) is let go when no answer
// has ended for kAnswerScratchIdle: a resting daemon does not hold it, and
// the next answer writes its pages afresh (a few milliseconds at 100,000
// files). Returns whether any was let go.
inline constexpr std::chrono::seconds kAnswerScratchIdle{30};
bool answerScratchCutIfIdle(Clock::Duration idle = kAnswerScratchIdle);
// The bytes of candidate room the scratch not under way holds.
size_t answerScratchBytes();

}  // namespace zv::index
