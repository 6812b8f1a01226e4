/*
 * Finds decision notes of one topic that contradict each other and announces them. decisionTopics
 * gives each note its topic, decisionConflicts groups the current decisions by it, reduces each to
 * a ConflictWords and compares them in pairs. The resulting map holds both directions of a pair;
 * announceConflicts uses one of them, writes a timeline event and records the pair in the level-1
 * state, which is what keeps a later call silent. loadLevel1Marks works the map out afresh on each
 * call and hands it on with the current time.
 */
#include "knowledge/conflicts.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/timefmt.h"
#include "knowledge/level1.h"
#include "memory/note.h"
#include "memory/notestore.h"
#include "memory/supersede.h"

namespace zv::knowledge {
namespace {

// Applied at the ends of a piece only, so the apostrophe inside "don't" and the hyphen inside
// "non-blocking" survive.
bool trimmedRune(char32_t r) {
  switch (r) {
    case U'.':
    case U',':
    case U';':
    case U':':
    case U'(':
    case U')':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case U'"':
    case U'\'':
    case U'`':
    case U'!':
    case U'?':
    case U'\u00AB':
    case U'\u00BB':
    case U'\u2014':
    case U'-':
      return true;
    default:
      return false;
  }
}

// The piece without the trimmed code points at both ends.
std::string_view trimPiece(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    DecodedRune d = decodeRune(s, b);
    // A decoded size of 0 would leave b where it is and loop forever, hence the stop.
    if (d.size == 0 || !trimmedRune(d.rune)) break;
    b += d.size;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t k = e - 1;
    // UTF-8 continuation bytes have the form 10xxxxxx. For a closing em dash (E2 80 94) this walks
    // from 94 back to E2; b bounds the walk so it cannot enter what was trimmed in front.
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80)
      --k;
    DecodedRune d = decodeRune(s, k);
    // When the decoded code point does not end exactly at e, the tail is malformed and stays in
    // the piece.
    if (k + d.size != e || !trimmedRune(d.rune)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// Keeps the words of a decision beside its id, so they are worked out once and not again for each
// pair.
struct Dec {
  std::string id;
  ConflictWords w;
};

}  // namespace

const std::set<std::string, std::less<>>& negationWords() {
  // The transparent comparator std::less<> allows lookups by string_view without building a
  // string.
  static const std::set<std::string, std::less<>> s = {
      "non",     "not",    "never",   "mai",       "no",     "niente", "senza",
      "without", "stop",   "vietato", "forbidden", "don't",  "dont",   "invece",
      "instead", "nessun", "nessuna", "avoid",     "evitare"};
  return s;
}

const std::set<std::string, std::less<>>& conflictStopWords() {
  static const std::set<std::string, std::less<>> s = {
      "the",    "and",   "for",    "with", "this",   "that",  "from", "della", "delle",  "dello",
      "degli",  "nella", "nelle",  "sono", "come",   "anche", "dopo", "prima", "quando", "sempre",
      "always", "must",  "should", "deve", "devono", "usare", "use",  "used"};
  return s;
}

ConflictWords conflictWords(std::string_view text) {
  ConflictWords out;
  const std::string low = toLower(text);
  for (std::string_view field : splitFields(low)) {
    std::string_view piece = trimPiece(field);
    if (piece.empty()) continue;
    // Tested before the length rule, because "no", "non" and "not" are shorter than 4 bytes. A
    // negation word never becomes a content word, so two texts cannot count it as shared.
    if (negationWords().count(piece) > 0) {
      out.negated = true;
      continue;
    }
    // The length is in bytes: "cat" is dropped, while "più" has three letters but 4 bytes and
    // counts.
    if (piece.size() >= 4 && conflictStopWords().count(piece) == 0)
      out.words.insert(std::string(piece));
  }
  return out;
}

std::map<std::string, std::string> decisionTopics(const projects::SessionsDBPtr& sdb) {
  std::map<std::string, std::string> out;
  if (!sdb) return out;
  memory::MemoryQuery q;
  q.currentOnly = true;
  q.limit = kDecisionTopicMemories;
  for (const memory::Memory& m : memory::listMemories(sdb, q)) {
    auto it = m.Children.find("notes");
    if (it == m.Children.end()) continue;
    for (const std::string& id : it->second)
      out[id] = m.Topic;
  }
  return out;
}

ConflictMap decisionConflicts(const projects::SessionsDBPtr& sdb) {
  ConflictMap out;
  if (!sdb) return out;
  const std::map<std::string, std::string> topics = decisionTopics(sdb);
  std::vector<memory::Note> notes = memory::currentNotes(sdb, memory::NoteStore::of(sdb).List());
  // Groups in the order their first note comes in the list.
  std::vector<std::pair<std::string, std::vector<Dec>>> groups;
  for (const memory::Note& n : notes) {
    if (n.Kind != "decision") continue;
    auto t = topics.find(n.ID);
    if (t == topics.end()) continue;
    std::string key = toLower(trimSpace(t->second));
    if (key.empty()) continue;
    auto g =
        std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == key; });
    if (g == groups.end()) {
      groups.emplace_back(key, std::vector<Dec>{});
      // emplace_back may move the groups and invalidate iterators, so g is taken again from the
      // end.
      g = groups.end() - 1;
    }
    // Title and content are read as one text, so a negation in the title alone marks the whole
    // decision.
    g->second.push_back(Dec{n.ID, conflictWords(n.Title + " " + n.Content)});
  }
  for (const auto& [key, decs] : groups) {
    for (size_t i = 0; i < decs.size(); ++i) {
      for (size_t j = i + 1; j < decs.size(); ++j) {
        const Dec& a = decs[i];
        const Dec& b = decs[j];
        // Two negated or two plain decisions are taken to agree, however many words they share.
        if (a.w.negated == b.w.negated) continue;
        int shared = 0;
        for (const std::string& w : a.w.words)
          if (b.w.words.count(w) > 0) ++shared;
        if (shared < 2) continue;
        out[a.id].push_back(b.id);
        out[b.id].push_back(a.id);
      }
    }
  }
  for (auto& [id, list] : out) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

int announceConflicts(const projects::SessionsDBPtr& sdb, const ConflictMap& conflicts) {
  if (!sdb) return 0;
  int count = 0;
  for (const auto& [a, list] : conflicts) {
    L1State st = l1Get(sdb, a);
    for (const std::string& b : list) {
      // The map lists a pair under both ids; this keeps the direction that starts at the smaller
      // one.
      if (!(a < b)) continue;
      if (std::find(st.Conflicts.begin(), st.Conflicts.end(), b) != st.Conflicts.end()) continue;
      // The event is written before the pair is remembered, so a stop between the two steps
      // repeats an announcement and does not lose it.
      level1Event(sdb->root(), "decision", "conflict", "zorvane", a,
                  "decisioni in contrasto: " + a + " e " + b +
                      " (stesso argomento) \u2014 decide una persona");
      // Looks again inside the update, since another writer may have added the id after the state
      // was read above.
      l1Update(sdb, a, [&](L1State& s) {
        if (std::find(s.Conflicts.begin(), s.Conflicts.end(), b) == s.Conflicts.end())
          s.Conflicts.push_back(b);
      });
      // Keeps the local copy in step, so an id repeated in the list is not announced a second
      // time.
      st.Conflicts.push_back(b);
      ++count;
    }
  }
  return count;
}

Level1Marks loadLevel1Marks(const projects::SessionsDBPtr& sdb) {
  return loadLevel1MarksWith(sdb, decisionConflicts(sdb), nowTime());
}

}  // namespace zv::knowledge
