/*
 * Picks the few stored records that fit a prompt and returns them as short lines, or an empty text
 * when nothing fits. promptMemoryBrief reduces the prompt to words, gathers code maps, notes and
 * memories as candidates, has promptRank score and order them, then walks that order, dropping
 * repeats and records whose code references are not found. Each candidate's word list must be
 * sorted, which promptWords ensures. A registry remembers per project and caller what was shown at
 * which prompt, and its mutex also guards the PromptShown objects it hands out.
 */
#include "briefs/promptmem.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>

#include "base/text.h"
#include "index/proof.h"
#include "knowledge/codemap.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/level1.h"
#include "knowledge/relevance.h"
#include "knowledge/resolve.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "platform/paths.h"
#include "projects/services.h"

namespace zv::briefs {

namespace {

// English and Italian filler words of prompts (157).
const std::set<std::string, std::less<>>& promptStopWords() {
  // Entries must be lower case, because promptTokens looks words up after lowering them. Accented
  // words are listed with and without the accent where both spellings are to be ignored. The set
  // is allocated once and not freed, so it stays usable while other statics are destroyed.
  static const auto* s = new std::set<std::string, std::less<>>{
      "about",  "after",  "again",  "all",       "also",    "any",    "because", "before",
      "but",    "can",    "could",  "did",       "done",    "each",   "fix",     "get",
      "give",   "just",   "let",    "like",      "make",    "more",   "need",    "new",
      "now",    "one",    "only",   "other",     "please",  "should", "some",    "still",
      "than",   "then",   "there",  "these",     "they",    "thing",  "things",  "those",
      "try",    "two",    "very",   "want",      "which",   "while",  "who",     "why",
      "will",   "work",   "would",  "you",       "your",    "yes",    "check",   "see",
      "look",   "show",   "tell",   "next",      "same",    "che",    "chi",     "con",
      "per",    "non",    "una",    "uno",       "del",     "dei",    "della",   "delle",
      "dello",  "degli",  "dal",    "dalla",     "nel",     "nella",  "nelle",   "negli",
      "sul",    "sulla",  "alla",   "alle",      "agli",    "come",   "anche",   "ancora",
      "sono",   "essere", "fare",   "fai",       "fatto",   "fatta",  "questo",  "questa",
      "questi", "queste", "quello", "quella",    "quelli",  "cosa",   "cose",    "dove",
      "quando", "perche", "perché", "tutto",     "tutti",   "tutte",  "solo",    "poi",
      "prima",  "dopo",   "deve",   "devi",      "puoi",    "voglio", "serve",   "bisogna",
      "ora",    "adesso", "qui",    "sempre",    "mai",     "altro",  "altri",   "altra",
      "molto",  "più",    "piu",    "meno",      "bene",    "male",   "già",     "gia",
      "ogni",   "senza",  "tra",    "fra",       "suo",     "sua",    "loro",    "mio",
      "mia",    "vedi",   "guarda", "controlla", "sistema", "metti",  "togli",   "grazie",
      "ciao",   "allora", "quindi", "però",      "pero",

  };
  return *s;
}

// Rank of a kind among equal scores.
int promptKindOrder(std::string_view kind) {
  // Lower ranks come first; memory records, like any other kind, fall through to 3.
  if (kind == "codemap") return 0;
  if (kind == "fact") return 1;
  if (kind == "decision") return 2;
  return 3;
}

bool isWordRune(char32_t r) {
  return r == '_' || isLetterRune(r) || isDigitRune(r);
}

// The fields of letters, digits and "_", trimmed of "_" at both ends; empty
// ones dropped.
std::vector<std::string> wordFields(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  // Underscores inside a field stay, so "__move_fast_" gives "move_fast", and a field made of
  // underscores alone gives nothing.
  auto flush = [&] {
    const size_t b = cur.find_first_not_of('_');
    if (b != std::string::npos) {
      const size_t e = cur.find_last_not_of('_');
      out.push_back(cur.substr(b, e - b + 1));
    }
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    if (isWordRune(d.rune)) {
      cur.append(text.substr(i, d.size));
    } else {
      flush();
    }
    i += d.size;
  }
  flush();
  return out;
}

// True for an empty text as well; promptTokens has already dropped short fields when it asks.
bool allDigits(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    if (!isDigitRune(d.rune)) return false;
    i += d.size;
  }
  return true;
}

std::string joinWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

SysTime laterOf(const OffsetTime& a, const OffsetTime& b) {
  return std::max(a.time, b.time);
}

SysTime updatedElseCreated(const OffsetTime& updated, const OffsetTime& created) {
  return updated.isZero() ? created.time : updated.time;
}

// Whether a prompt word hits a record's words: the same word, or, from 5
// bytes on, a word of 5 bytes or more that begins with it or that it begins
// with.
bool wordHits(const std::string& w, const std::vector<std::string>& words) {
  // The list must be in byte order, as promptWords returns it, or the binary searches here miss
  // words.
  if (std::binary_search(words.begin(), words.end(), w)) return true;
  // Sizes are in bytes. A shorter word such as "auth" hits only itself, which keeps it from
  // matching every longer word that starts the same way.
  if (w.size() < 5) return false;
  // Words that begin with w sort directly after the place of w, so looking at the first one is
  // enough: "login" finds "logins".
  auto it = std::lower_bound(words.begin(), words.end(), w);
  if (it != words.end() && it->size() >= 5 && hasPrefix(*it, w)) return true;
  // Tries the shorter beginnings of w, from 5 bytes up to one less than its length: "sessions"
  // hits a record that has "session".
  for (size_t n = 5; n < w.size(); ++n)
    if (std::binary_search(words.begin(), words.end(), std::string_view(w).substr(0, n),
                           std::less<>()))
      return true;
  return false;
}

// The registry of shown records, per project and caller, of one run, in its
// services object.
struct ShownRegistry {
  // Also taken by PromptShown::recent and PromptShown::mark. It is not recursive, so neither may
  // be called while it is held.
  std::mutex mu;
  std::unordered_map<std::string, PromptShownPtr> byKey;  // guarded by mu
};
ShownRegistry& shownRegistry() {
  return projects::services().state<ShownRegistry>();
}

// Idle entries are removed only while the registry is above this size; a smaller one keeps them
// however old they are.
constexpr size_t kShownPurgeAbove = 500;
constexpr auto kShownIdle = std::chrono::hours(6);

}  // namespace

// ---- Words ------------------------------------------------------------------

std::vector<std::string> promptTokens(std::string_view text) {
  // Keeps the order of the prompt: "Fix login 2024 LOGIN ui" gives only "login", as "fix" is a
  // stop word, 2024 is all digits, the second login is a repeat and "ui" is too short.
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string& f : wordFields(toLower(text))) {
    // Counted in characters and not bytes, so an accented letter does not lift a two-letter word
    // over the limit.
    if (runeCount(f) <= 2) continue;
    if (knowledge::queryStopWords().count(f) || promptStopWords().count(f)) continue;
    if (seen.count(f) || allDigits(f)) continue;
    // Must come before the move below, which leaves f without a dependable value.
    seen.insert(f);
    out.push_back(std::move(f));
  }
  return out;
}

// Splits at underscores and at changes of case, keeping the original spelling:
// "parseHTTPRequest_v2" gives parse, HTTP, Request and v2.
std::vector<std::string> splitIdent(std::string_view ident) {
  std::vector<std::string> parts;
  std::string cur;
  // Decoded in advance because the split rule looks at the character before and the one after; the
  // offsets allow the original bytes to be copied.
  std::vector<DecodedRune> runes;
  std::vector<size_t> at;
  for (size_t i = 0; i < ident.size();) {
    DecodedRune d = decodeRune(ident, i);
    runes.push_back(d);
    at.push_back(i);
    i += d.size;
  }
  auto flush = [&] {
    if (!cur.empty()) parts.push_back(std::move(cur));
    // Needed after the move as well, since a moved-from string has no guaranteed content.
    cur.clear();
  };
  for (size_t k = 0; k < runes.size(); ++k) {
    const char32_t r = runes[k].rune;
    if (r == '_') {
      flush();
      continue;
    }
    if (isUpperRune(r) && k > 0) {
      const char32_t prev = runes[k - 1].rune;
      const bool nextLower = k + 1 < runes.size() && isLowerRune(runes[k + 1].rune);
      // The second condition ends a run of capitals before its last letter: in HTTPRequest the R
      // follows a capital and precedes a small letter, so HTTP is closed. A digit before a capital
      // makes no split, so "v2Form" stays whole.
      if (isLowerRune(prev) || (isUpperRune(prev) && nextLower)) flush();
    }
    cur.append(ident.substr(at[k], runes[k].size));
  }
  flush();
  return parts;
}

// The set makes the result sorted and free of repeats, which wordHits relies on. Fields are taken
// before lowering, because splitIdent needs the capitals.
std::vector<std::string> promptWords(std::string_view text) {
  std::set<std::string> words;
  for (const std::string& f : wordFields(text)) {
    words.insert(toLower(f));
    // Whole fields are kept at any length, but parts of one or two bytes are dropped: "getId" adds
    // "getid" and "get".
    for (const std::string& p : splitIdent(f))
      if (p.size() > 2) words.insert(toLower(p));
  }
  return {words.begin(), words.end()};
}

// ---- Repeat suppression ------------------------------------------------------

bool PromptShown::recent(const std::string& key) const {
  std::lock_guard lk(shownRegistry().mu);
  auto it = shown.find(key);
  // Age is measured in prompts, not time: a record marked at prompt 4 has age 2 at prompt 6. One
  // marked in the current prompt has age 0.
  return it != shown.end() && prompt - it->second < kPromptHoldBack;
}

void PromptShown::mark(const std::string& key) {
  std::lock_guard lk(shownRegistry().mu);
  shown[key] = prompt;
}

std::string promptShownKey(std::string_view root, std::string_view identity) {
  std::string k = platform::pathKey(root);
  // The zero byte keeps the two parts from running together, so the root "ab" with "c" differs
  // from "a" with "bc".
  k += '\0';
  k += identity;
  return k;
}

PromptShownPtr promptSessionTurn(const std::string& key, SysTime now) {
  // No key means no tracking; the caller has to handle the null pointer.
  if (key.empty()) return nullptr;
  ShownRegistry& reg = shownRegistry();
  std::lock_guard lk(reg.mu);
  // Runs before the lookup, so the reference taken below cannot be erased by it. A caller who was
  // idle too long may lose its own entry here and start again with nothing held back.
  if (reg.byKey.size() > kShownPurgeAbove) {
    for (auto it = reg.byKey.begin(); it != reg.byKey.end();) {
      if (now - it->second->last > kShownIdle)
        it = reg.byKey.erase(it);
      else
        ++it;
    }
  }
  PromptShownPtr& p = reg.byKey[key];
  if (!p) p = std::make_shared<PromptShown>();
  p->prompt += 1;
  p->last = now;
  // Shared ownership keeps the object alive for this caller even if another call purges the entry
  // from the map.
  return p;
}

size_t promptShownSize() {
  std::lock_guard lk(shownRegistry().mu);
  return shownRegistry().byKey.size();
}

// ---- Ranking ----------------------------------------------------------------

std::vector<PromptCand> promptRank(std::vector<PromptCand> cands,
                                   const std::vector<std::string>& words) {
  const size_t n = cands.size();
  if (n == 0) return cands;
  // hits[c * W + w]: whether prompt word w hits candidate c.
  const size_t W = words.size();
  // One flat table holds all the matches, so the words are compared once and both the counts and
  // the scores read from it.
  std::vector<char> hit(n * W, 0);
  std::vector<size_t> df(W, 0);
  for (size_t c = 0; c < n; ++c)
    for (size_t w = 0; w < W; ++w)
      if (wordHits(words[w], cands[c].words)) {
        hit[c * W + w] = 1;
        ++df[w];
      }
  // Longer prompts need more matching words: one for up to 2 words, two for 3 to 6, and three
  // beyond that. Without any words nothing can reach the minimum, so the result is empty.
  const int need = W <= 2 ? 1 : W <= 6 ? 2 : 3;
  const double needScore = 0.8 * need;
  std::vector<double> weight(W, 1.0);
  // Rare words weigh more. With 10 candidates, a word that hits one of them weighs ln(11), about
  // 2.40, and a word that hits all weighs ln(2), about 0.69. Below 4 candidates each weight stays
  // 1.
  if (n >= 4)
    for (size_t w = 0; w < W; ++w)
      if (df[w] > 0)
        weight[w] = std::log(static_cast<double>(n) / static_cast<double>(df[w]) + 1.0);
  std::vector<PromptCand> out;
  for (size_t c = 0; c < n; ++c) {
    PromptCand& cand = cands[c];
    cand.hits = 0;
    cand.score = 0;
    for (size_t w = 0; w < W; ++w)
      if (df[w] > 0 && hit[c * W + w]) {
        cand.hits += 1;
        cand.score += weight[w];
      }
    // The score test removes matches on common words alone: if one hit is needed, 0.69 from a word
    // that hits every candidate stays below 0.8.
    if (cand.hits < need || cand.score < needScore) continue;
    out.push_back(std::move(cand));
  }
  // Ties go by kind and then to the newer record; a stable sort leaves full ties in the order they
  // were collected. Scores add up in the same word order, so equal hits give exactly equal sums.
  std::stable_sort(out.begin(), out.end(), [](const PromptCand& a, const PromptCand& b) {
    if (a.score != b.score) return a.score > b.score;
    const int ka = promptKindOrder(a.kind), kb = promptKindOrder(b.kind);
    if (ka != kb) return ka < kb;
    return a.ts > b.ts;
  });
  return out;
}

// ---- The prompt memory ------------------------------------------------------

std::string promptMemoryBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view prompt,
                              std::string_view identity, SysTime now) {
  const std::vector<std::string> words = promptTokens(prompt);
  // Returns before the turn is counted, so a prompt with no usable words does not shorten the hold
  // on records shown earlier.
  if (!sdb || words.empty()) return "";
  PromptShownPtr shown;
  // Without an identity shown stays null, and records are neither held back nor marked.
  if (!identity.empty()) shown = promptSessionTurn(promptShownKey(root, identity), now);

  const knowledge::Level1Marks marks = knowledge::loadLevel1MarksLite(sdb, now);
  std::vector<PromptCand> cands;

  // Finished code maps.
  std::vector<knowledge::CodeMapEntry> maps;
  if (std::optional<knowledge::CodeMapStore> cms = knowledge::CodeMapStore::of(sdb))
    maps = cms->List();
  for (size_t i = 0; i < maps.size(); ++i) {
    const knowledge::CodeMapEntry& m = maps[i];
    // Only finished, enabled maps that name symbols and are not marked idle can be offered.
    if (m.Disabled || m.Status != "done" || m.Symbols.empty() || marks.Codemap(m).Idle) continue;
    PromptCand c;
    c.key = "cm:" + m.Key;
    c.kind = "codemap";
    c.line = "codemap " + m.Key + " (" + m.Label + ")";
    if (!m.Summary.empty()) c.line += " \xE2\x80\x94 " + compactText(m.Summary, 80);
    std::string text = m.Key + " " + m.Label + " " + m.Summary + " " + joinWith(m.Keywords, " ") +
                       " " + joinWith(m.Symbols, " ");
    for (char& ch : text)
      if (ch == '$' || ch == '.' || ch == '\\' || ch == '/') ch = ' ';
    c.words = promptWords(text);
    c.ts = updatedElseCreated(m.UpdatedAt, m.CreatedAt);
    // An index into maps, so maps must keep its order until the last loop has read it; the same
    // holds for notes below.
    c.ref = i;
    c.check = true;
    cands.push_back(std::move(c));
  }

  // Current fact and decision notes.
  const std::vector<memory::Note> notes =
      memory::currentNotes(sdb, memory::NoteStore::of(sdb).List(0));
  for (size_t i = 0; i < notes.size(); ++i) {
    const memory::Note& n = notes[i];
    // Other kinds of notes are left out, whatever their words.
    if (n.Kind != "fact" && n.Kind != "decision") continue;
    if (marks.Note(n).Idle) continue;
    PromptCand c;
    c.key = n.ID;
    c.kind = n.Kind;
    std::string text = n.Title + " " + n.Content + " " + joinWith(n.Tags, " ") + " " +
                       joinWith(n.Symbols, " ") + " " + joinWith(n.Keywords, " ");
    for (const std::string& f : n.Files)
      text += " " + f;
    c.words = promptWords(text);
    c.ts = updatedElseCreated(n.UpdatedAt, n.CreatedAt);
    c.ref = i;
    if (n.Kind == "fact") {
      c.line =
          "fact: " + compactText(firstLine(memory::briefNoteText(n.Content, n.Title, " ")), 140);
      // A fact without symbols or keywords has nothing to look up in the code, so it is shown
      // without proof.
      c.check = !n.Symbols.empty() || !n.Keywords.empty();
    } else {
      c.line =
          "decision: " +
          compactText(memory::briefNoteText(n.Title, firstLine(n.Content), " \xE2\x80\x94 "), 160);
    }
    cands.push_back(std::move(c));
  }

  // The newest 300 current memory records.
  memory::MemoryQuery q;
  q.limit = 300;
  q.currentOnly = true;
  // Memories set neither check nor ref, so they are not compared with the code.
  for (const memory::Memory& m : memory::listMemories(sdb, q)) {
    PromptCand c;
    c.key = m.ID;
    c.kind = "memory";
    c.line = "memory " + m.ID + ": " + compactText(m.Summary, 140);
    std::string topic = m.Topic;
    std::replace(topic.begin(), topic.end(), '.', ' ');
    c.words = promptWords(m.Summary + " " + topic);
    // Takes the later of the two times, unlike maps and notes, which use the update time whenever
    // there is one.
    c.ts = laterOf(m.TS, m.UpdatedAt);
    cands.push_back(std::move(c));
  }
  if (cands.empty()) return "";

  std::vector<PromptCand> ranked = promptRank(std::move(cands), words);
  // Built at the first candidate that needs proof and then shared, so a prompt whose candidates
  // need none does not create it.
  std::optional<index::ProofSource> src;
  std::map<std::string, size_t, std::less<>> perKind;
  std::set<std::string, std::less<>> used;
  std::vector<std::string> lines;
  for (PromptCand& c : ranked) {
    if (lines.size() >= kPromptMaxLines) break;
    if (perKind[c.kind] >= kPromptMaxPerKind) continue;
    // Tested before the lookups in the code, which saves that work for records that would not be
    // shown. The record keeps its old mark, so the hold runs out in time.
    if (shown && shown->recent(c.key)) continue;
    const size_t colon = c.line.find(':');
    // Compares only what follows the first colon, so "fact: X" and "memory m_1: X" count as the
    // same text and the better ranked one stays. It is taken before file names or places are added
    // to the line.
    const std::string text =
        toLower(trimSpace(colon == std::string::npos ? c.line : c.line.substr(colon + 1)));
    if (used.count(text)) continue;
    // Without an index store the proof is skipped and the line stays as it was first built.
    if (c.check && st) {
      if (!src) {
        src.emplace();
        src->root = root;
        src->st = st;
      }
      if (c.kind == "codemap") {
        const knowledge::CodeMapEntry m = knowledge::codemapWhereIn(*src, maps[c.ref]);
        const bool anyFound = std::any_of(m.Where.begin(), m.Where.end(),
                                          [](const knowledge::ResolvedRef& r) { return r.Found; });
        // A map is dropped only when it has places and none is found; one without places passes.
        if (!m.Where.empty() && !anyFound) continue;
        std::vector<std::string> files(m.Files.begin(),
                                       m.Files.begin() + std::min<size_t>(4, m.Files.size()));
        c.line = "codemap " + m.Key + " (" + m.Label + "): " + joinWith(files, ", ");
        if (!m.Summary.empty()) c.line += " \xE2\x80\x94 " + compactText(m.Summary, 80);
      } else {
        const memory::Note& n = notes[c.ref];
        std::vector<knowledge::ResolvedRef> refs =
            knowledge::resolveRefsIn(&*src, n.Symbols, n.Keywords);
        if (!refs.empty()) {
          const bool anyFound = std::any_of(
              refs.begin(), refs.end(), [](const knowledge::ResolvedRef& r) { return r.Found; });
          if (!anyFound) continue;
          // Shortened after the test above, so a match in any reference saves the note even though
          // at most two are printed.
          refs.resize(std::min<size_t>(2, refs.size()));
          c.line += " (" + knowledge::resolvedInline(refs) + ")";
        }
      }
    }
    lines.push_back(c.line);
    used.insert(text);
    perKind[c.kind] += 1;
    // Marked only once the line is accepted, so candidates dropped for limits, repeats or missing
    // code stay free for the next prompt.
    if (shown) shown->mark(c.key);
    // Code maps are reported by their ID and not by the "cm:" key, which serves only the registry.
    // Among the rest, only keys that begin with "n_" are reported.
    if (c.kind == "codemap")
      knowledge::level1Seen(sdb, {maps[c.ref].ID}, now);
    else if (hasPrefix(c.key, "n_"))
      knowledge::level1Seen(sdb, {c.key}, now);
  }
  return joinWith(lines, "\n");
}

// Uses the current time; the longer form takes one fixed time for the turn, the marks and the seen
// records alike.
std::string promptMemoryBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view prompt,
                              std::string_view identity) {
  return promptMemoryBrief(st, sdb, root, prompt, identity, nowTime());
}

}  // namespace zv::briefs
