/*
 * Gathers what is recorded about a topic and a set of files into one AgentBrief and renders it as
 * text. Topic and files are settled first, from the caller or else from claims, named topics or
 * the last memory, because every later step selects by them. The dossier, the supersede index and
 * the level-1 marks are then loaded once and shared by the steps that fill flow, decisions,
 * memories, notes, files and code maps. Lists fill in order of source under fixed caps, so an
 * earlier source takes the places first. Code and text come last, since both read the filled
 * brief.
 */
#include "briefs/assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/agentname.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "briefs/codeitems.h"
#include "briefs/fileindex.h"
#include "briefs/namedtopics.h"
#include "briefs/render.h"
#include "index/proof.h"
#include "knowledge/codemap.h"
#include "knowledge/codemapmatch.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/doctext.h"
#include "knowledge/dossier.h"
#include "knowledge/facts.h"
#include "knowledge/level1.h"
#include "knowledge/recordlookup.h"
#include "knowledge/relevance.h"
#include "knowledge/resolve.h"
#include "knowledge/retire.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "writes/claims.h"

namespace zv::briefs {

namespace {

// Limit for rules, traps, decisions and facts, each counted separately. Rules and traps come from
// several sources that share the one limit.
constexpr size_t kMaxItems = 8;
constexpr size_t kMaxOpen = 8;
constexpr size_t kMaxRecent = 5;
constexpr size_t kMaxTopicMemories = 5;
constexpr size_t kNoteTopicScan = 200;
constexpr size_t kMaxFiles = 30;
constexpr size_t kNoteFiles = 4;
constexpr size_t kMaxCodemaps = 5;
constexpr size_t kCodemapFiles = 6;
// This and the next three are lengths handed to compactText, not counts of items.
constexpr size_t kItemText = 400;
constexpr size_t kCodemapSummary = 140;
constexpr size_t kMemorySummary = 160;
constexpr size_t kRecentTitle = 100;
// Used when the caller passes 0. A larger request is cut to kMaxCodeTokens, and a negative one
// means no code at all.
constexpr int kDefaultCodeTokens = 6000;
constexpr int kMaxCodeTokens = 20000;

std::string localMinute(SysTime t) {
  return formatLocal(t, "%Y-%m-%d %H:%M");
}

// Gives a path for display: trimmed, with forward slashes, letter case kept. Comparing paths goes
// through normalizeLockKey instead.
std::string slashed(std::string_view p) {
  std::string out(trimSpace(p));
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Lets the parts of a topic count as separate words: "auth.login" becomes "auth login" before it
// is split or matched.
std::string dotsToBlanks(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '.', ' ');
  return out;
}

// "src/auth/login.go" gives "src/auth", and a name without a slash gives ".", the same name that
// step 21 uses for the root folder.
std::string parentDir(std::string_view path) {
  size_t at = path.rfind('/');
  return at == std::string_view::npos ? std::string(".") : std::string(path.substr(0, at));
}

// Rules and traps of a memory payload (an object; anything else gives none).
std::vector<std::string> payloadStrings(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end()) return {};
  // The value is encoded again so that rawStrings decides what counts as a string list, as it does
  // for raw payload text elsewhere.
  return memory::rawStrings(encodeJSON(*it));
}

// Blank text, text that does not parse and JSON that is not an object all become an empty object,
// so one bad payload costs a memory its rules and traps but not its row.
Json payloadObject(std::string_view raw) {
  if (trimSpace(raw).empty()) return Json::object();
  Result<Json> r = parseJSON(raw);
  return r.isOk() && r.value().is_object() ? r.value() : Json::object();
}

// Puts a blank around every lower-cased tag so that a whole word can be searched for: the tags
// Rule and Go give " rule go ", which contains " rule ", while the tag ruler does not.
std::string tagsFramed(const memory::Note& n) {
  std::string s = " ";
  for (const std::string& t : n.Tags)
    s += toLower(t) + " ";
  return s;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// Both st and sdb may be null. Without sdb the parts drawn from records stay empty, and without st
// nothing is looked up in the file index. The numbered steps depend on one another, so moving one
// means checking which fields of b it reads. codeDropped is optional and is written only when
// given.
AgentBrief buildAgentBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                           const std::string& root, const AgentBriefOpts& o, SysTime now,
                           bool* codeDropped) {
  AgentBrief b;
  // 1. Topic and intent.
  b.Topic = std::string(trimSpace(o.Topic));
  b.Intent = std::string(trimSpace(o.Intent));
  // 2. Files.
  std::vector<std::string> files = briefNormFiles(root, o.Files);
  // Collects how missing input was filled in. Step 6 joins these with "; " into Derived, so a
  // reader can tell a guessed topic or file list from a requested one.
  std::vector<std::string> notes;
  // 3. Files from the live claims of the session and its parent.
  if (files.empty() && !o.Session.empty()) {
    const std::string parent = writes::claimSessionParent(o.Session);
    std::vector<std::string> claimed;
    for (const writes::FileClaim& c : writes::claimsLocal(root, now)) {
      // Keeps claims of this session or its parent. An empty parent must not be compared, or
      // claims that carry no session would count as the parent's.
      if (c.Session != o.Session && (parent.empty() || c.Session != parent)) continue;
      // A claim on "/" names no particular file, so it does not become a requested one.
      for (const std::string& p : c.Paths)
        if (p != "/") claimed.push_back(p);
    }
    files = briefNormFiles(root, claimed);
    if (!files.empty()) notes.emplace_back("files = the live claims of this session / its parent");
  }
  // 4. Topic from the task's named topics.
  if (b.Topic.empty() && !o.NamedTopics.empty()) {
    // Only the first named topic becomes the brief's own; the others are still handled in step 23.
    b.Topic = o.NamedTopics.front();
    notes.emplace_back("topic = the first topic your task names");
  }
  // 5. Topic from the last memory.
  if (b.Topic.empty() && sdb) {
    memory::MemoryQuery q;
    q.limit = 1;
    q.currentOnly = true;
    std::vector<memory::Memory> last = memory::listMemories(sdb, q);
    // The last memory's topic is taken only when there are no files either. With files at hand the
    // brief follows them, and an unrelated topic would pull in the wrong records.
    if (!last.empty() && !last[0].Topic.empty() && files.empty()) {
      b.Topic = last[0].Topic;
      notes.push_back("topic = the last current memory's (" + last[0].ID + ")");
    }
  }
  // 6.
  for (size_t i = 0; i < notes.size(); ++i)
    b.Derived += (i > 0 ? "; " : "") + notes[i];
  // Holds the files after step 3, so claimed files count as requested too.
  b.Requested = files;
  // 7. Supersede index and level-1 marks, once.
  memory::SupersedeIndex idx;
  knowledge::Level1Marks marks;
  if (sdb) {
    idx = memory::loadSupersedeIndex(sdb);
    marks = knowledge::loadLevel1Marks(sdb);
    // The marks get the caller's time, so the whole brief is judged at one moment.
    marks.now = now;
  }
  // 8. The dossier.
  knowledge::Dossier dossier;
  // Without a database the dossier stays default constructed, and the steps below read its
  // timeline and delta without testing sdb again.
  if (sdb) {
    knowledge::DossierInputs in;
    in.store = st;
    in.sdb = sdb;
    in.root = root;
    in.topic = b.Topic;
    in.history = o.History;
    in.now = now;
    dossier = knowledge::buildDossierOpt(in);
  }
  // A checkpoint can be present without being used: when files are given but no topic, it is not
  // about those files and the flow leaves it out. Step 19 applies the same condition to the
  // checkpoint's files.
  const bool haveCheckpoint = dossier.Checkpoint.has_value();
  // 9. Flow.
  if (!haveCheckpoint || (b.Topic.empty() && !files.empty())) {
    b.Flow.Status = !b.Topic.empty() ? "(no checkpoint on this topic)"
                                     : "(no topic: the files' records follow)";
  } else {
    const memory::JournalEvent& cp = *dossier.Checkpoint;
    memory::CheckpointPayload p = memory::decodeCheckpointPayload(cp.Payload);
    b.Flow.Status = dossier.Status;
    b.Flow.Next = p.Next;
    for (size_t i = 0; i < p.Open.size() && i < kMaxOpen; ++i)
      b.Flow.Open.push_back(p.Open[i]);
    b.Flow.Checkpoint = cp.ID;
    b.Flow.At = localMinute(cp.TS.time);
    b.Flow.By = agentDisplayName(cp.Actor);
    // The checkpoint's traps go in before those of memories and notes, and they count towards the
    // limit that the later sources test.
    for (const std::string& t : p.Traps) {
      BriefItem it;
      it.Text = compactText(t, kItemText);
      it.Source = "checkpoint " + cp.ID;
      it.By = b.Flow.By;
      it.At = cp.TS;
      b.Traps.push_back(std::move(it));
    }
  }
  // 10. Recent.
  for (auto it = dossier.Timeline.rbegin();
       it != dossier.Timeline.rend() && b.Flow.Recent.size() < kMaxRecent; ++it) {
    // Skipped before anything is added, so file changes use up none of the five places. The loop
    // runs backwards through the timeline, which puts its last entries first.
    if (it->Type == "file_changed") continue;
    b.Flow.Recent.push_back(it->TS + " " + it->Type + " " + compactText(it->Title, kRecentTitle));
  }
  // 11. Decisions of the topic's timeline.
  if (!b.Topic.empty()) {
    for (auto it = dossier.Timeline.rbegin();
         it != dossier.Timeline.rend() && b.Decisions.size() < kMaxItems; ++it) {
      // A superseded decision is left out here even when history was asked for. Notes differ: with
      // history they stay and name what replaced them.
      if (it->Type != "decision" || !idx.hiderOf(it->ID).empty()) continue;
      // journalEventText takes an event, so one is rebuilt from the timeline row with the ID,
      // type, topic and payload. If that gives blank text, the row's title stands in.
      memory::JournalEvent e;
      e.ID = it->ID;
      e.Type = it->Type;
      e.Topic = it->Topic;
      e.Payload = it->Payload;
      std::string text = knowledge::journalEventText(e);
      if (trimSpace(text).empty()) text = it->Title;
      BriefItem d;
      d.ID = it->ID;
      d.Text = compactText(text, kItemText);
      d.By = agentDisplayName(it->Actor);
      d.At = localOffsetTime(it->at);
      b.Decisions.push_back(std::move(d));
    }
  }
  // 12. Memories.
  std::vector<memory::Memory> mems;
  std::set<std::string> memIDs;
  if (sdb && !b.Topic.empty()) {
    memory::MemoryQuery q;
    q.topic = b.Topic;
    q.limit = static_cast<int>(kMaxTopicMemories);
    q.currentOnly = !o.History;
    for (memory::Memory& m : memory::listMemories(sdb, q)) {
      // The ID is recorded before the memory is moved away, as it could not be relied on
      // afterwards. The file search below uses the set to skip memories already found by topic.
      memIDs.insert(m.ID);
      mems.push_back(std::move(m));
    }
  }
  if (sdb) {
    // Fills the places left by the topic search: at most two memories for each of the first three
    // files, and five in all.
    for (size_t i = 0; i < files.size() && i < 3 && mems.size() < kMaxTopicMemories; ++i) {
      std::string path = files[i];
      // A folder is searched without its closing slash, "src/auth/" as "src/auth". A path that was
      // only "/" is then empty and skipped, because an empty query would not narrow the search to
      // any file.
      if (!path.empty() && path.back() == '/') path.pop_back();
      if (path.empty()) continue;
      memory::MemoryQuery q;
      q.query = path;
      q.limit = 2;
      q.currentOnly = !o.History;
      for (memory::Memory& m : memory::listMemories(sdb, q)) {
        if (mems.size() >= kMaxTopicMemories) break;
        if (!memIDs.insert(m.ID).second) continue;
        mems.push_back(std::move(m));
      }
    }
  }
  // 13. Note topics from the 200 newest current memories (the oldest wins).
  std::map<std::string, std::string> noteTopic;
  if (sdb) {
    memory::MemoryQuery q;
    q.limit = static_cast<int>(kNoteTopicScan);
    q.currentOnly = true;
    for (const memory::Memory& m : memory::listMemories(sdb, q)) {
      // Turns the link round: a memory lists its notes, but step 16 starts from a note and needs
      // the topic it was filed under.
      auto it = m.Children.find("notes");
      if (it == m.Children.end()) continue;
      for (const std::string& id : it->second)
        noteTopic[id] = m.Topic;  // newest first: the oldest writes last
    }
  }
  // 14. Memory rows, their rules and traps.
  for (const memory::Memory& m : mems) {
    BriefMemory row;
    row.ID = m.ID;
    row.At = localMinute(m.TS.time);
    row.Topic = m.Topic;
    row.Summary = compactText(m.Summary, kMemorySummary);
    b.Memories.push_back(std::move(row));
    const Json payload = payloadObject(m.Payload);
    const std::string by = agentDisplayName(m.Agent.empty() ? m.Author : m.Agent);
    // Captures the current memory by reference, so it must not outlive this pass of the loop.
    auto item = [&](const std::string& text) {
      BriefItem it;
      it.Text = compactText(text, kItemText);
      it.Source = "memory " + m.ID;
      it.By = by;
      it.At = m.TS;
      return it;
    };
    for (const std::string& r : payloadStrings(payload, "rules"))
      if (b.Rules.size() < kMaxItems) b.Rules.push_back(item(r));
    // A memory that lists the shown checkpoint among its journal events would repeat the traps
    // added in step 9. Flow.Checkpoint is empty when the flow did not use the checkpoint; its
    // traps were not added then, and the memory's own are kept.
    bool trapsCame = false;
    if (haveCheckpoint && !b.Flow.Checkpoint.empty()) {
      if (auto j = m.Children.find("journal"); j != m.Children.end()) {
        std::string joinedIDs;
        for (const std::string& id : j->second)
          joinedIDs += id + " ";
        trapsCame = contains(joinedIDs, b.Flow.Checkpoint);
      }
    }
    if (!trapsCame) {
      for (const std::string& t : payloadStrings(payload, "traps"))
        if (b.Traps.size() < kMaxItems) b.Traps.push_back(item(t));
    }
  }
  // 15. The query words.
  const std::vector<std::string> words =
      knowledge::queryTokens(dotsToBlanks(b.Topic) + " " + b.Intent);
  // 16. Notes.
  if (sdb) {
    std::vector<memory::Note> all = memory::NoteStore::of(sdb).List();
    // Without history only current notes go on; with it the superseded ones stay and are labelled
    // below.
    if (!o.History) all = memory::currentNotes(sdb, std::move(all));
    for (const memory::Note& n : all) {
      // Four tests run in turn and the first hit settles it: the note's files, the files its
      // symbols resolve to, the topic of the memory that lists it, and the query words. A note
      // passing none of them is dropped.
      bool relevant = false;
      for (const std::string& f : n.Files)
        if (briefPathHit(files, f)) relevant = true;
      if (!relevant && !files.empty() && !n.Symbols.empty() && st) {
        for (const std::string& f : knowledge::resolveFilesFast(st.get(), n.Symbols))
          if (briefPathHit(files, f)) {
            relevant = true;
            break;
          }
      }
      if (!relevant && !b.Topic.empty()) {
        // The two topics are compared with topicMatches, so what counts as a match is decided in
        // the same place as for other memory records.
        if (auto t = noteTopic.find(n.ID); t != noteTopic.end())
          relevant = memory::topicMatches(t->second, b.Topic);
      }
      if (!relevant && !words.empty()) relevant = knowledge::factMatches(words, n);
      if (!relevant) continue;
      const std::string tags = tagsFramed(n);
      const bool isRule =
          contains(tags, " rule ") || contains(tags, " rules ") || contains(tags, " regola ");
      const bool isTrap =
          contains(tags, " trap ") || contains(tags, " traps ") || contains(tags, " trappola ");
      // Idle notes are dropped only after the relevance tests, and before they can take a place in
      // a list.
      knowledge::Level1Mark mk = marks.Note(n);
      if (mk.Idle) continue;
      BriefItem it;
      it.ID = n.ID;
      it.Text = compactText(memory::briefNoteText(n.Title, firstLine(n.Content), " \xE2\x80\x94 "),
                            kItemText);
      for (size_t i = 0; i < n.Files.size() && i < kNoteFiles; ++i)
        it.Files.push_back(n.Files[i]);
      it.By = !n.Src.empty() ? agentDisplayName(n.Src) : n.Author;
      // A note without a creation time is dated by its last update.
      it.At = !n.CreatedAt.isZero() ? n.CreatedAt : n.UpdatedAt;
      it.Flags = briefMarkFlags(mk);
      if (std::string h = idx.hiderOf(n.ID); !h.empty()) it.Text += " (superseded by " + h + ")";
      // The first list that fits and has room takes the note, and a full list passes it on: a
      // decision tagged as a rule goes to Decisions once Rules holds eight. A note with both tags
      // is a rule first. One that fits nowhere is left out.
      if (isRule && b.Rules.size() < kMaxItems) {
        b.Rules.push_back(std::move(it));
      } else if (isTrap && b.Traps.size() < kMaxItems) {
        b.Traps.push_back(std::move(it));
      } else if (n.Kind == "decision" && b.Decisions.size() < kMaxItems) {
        b.Decisions.push_back(std::move(it));
      } else if (n.Kind == "fact" && b.Facts.size() < kMaxItems) {
        // Looked up only for a fact that has a place in the list. A place with a range reads
        // "a.go:10-14" and a single line reads "a.go:10".
        std::vector<knowledge::ResolvedRef> where = knowledge::noteWhere(st, root, n);
        bool anyFound = false;
        for (const knowledge::ResolvedRef& r : where) {
          if (!r.Found) continue;
          anyFound = true;
          it.Files.push_back(r.End > r.Start ? fmt::format("{}:{}-{}", r.File, r.Start, r.End)
                                             : fmt::format("{}:{}", r.File, r.Start));
        }
        // Stale means that the fact had places to look for and none was found. A fact that names
        // no place is not stale.
        it.Stale = !where.empty() && !anyFound;
        it.Source = "fact";
        b.Facts.push_back(std::move(it));
      }
    }
  }
  // 17. The file records, once, by lock key.
  index::RecordListPtr recs = st ? st->cachedFiles() : nullptr;
  std::map<std::string, const index::CachedRecord*> byKey;
  if (recs)
    for (const index::CachedRecordPtr& r : *recs)
      byKey[normalizeLockKey(r->Path)] = r.get();
  // 18. Files changed since the checkpoint.
  std::set<std::string> changed;
  for (const knowledge::DossierDelta& d : dossier.Delta)
    if (d.Changed) changed.insert(normalizeLockKey(d.Path));
  // 19. File rows.
  std::set<std::string> rowKeys;
  // Adds a row once per key, and the first reason stays: a file both requested and in the
  // checkpoint is listed as "requested". The limit is tested first, so requested files can fill
  // all 30 places.
  auto addFile = [&](std::string_view raw, const std::string& why) {
    std::string path = slashed(raw);
    if (path.empty() || b.Files.size() >= kMaxFiles) return;
    const std::string key = normalizeLockKey(path);
    if (!rowKeys.insert(key).second) return;
    BriefFile f;
    f.Path = path;
    f.Why = why;
    f.Changed = changed.count(key) > 0;
    if (path.back() == '/') {
      size_t n = 0;
      // The map is sorted, so keys that begin with the folder's key stand together. Counting
      // starts at the first of them and stops at the first key without that prefix.
      for (auto it = byKey.lower_bound(key); it != byKey.end() && hasPrefix(it->first, key); ++it)
        ++n;
      f.Why += fmt::format(" (folder, {} indexed files)", n);
    } else if (auto it = byKey.find(key); it != byKey.end()) {
      f.Indexed = true;
      f.Symbols = static_cast<int>(it->second->Symbols.size());
    }
    b.Files.push_back(std::move(f));
  };
  for (const std::string& f : files)
    addFile(f, "requested");
  // The exact opposite of the condition that leaves the flow empty in step 9, so checkpoint files
  // are listed only when the checkpoint itself is shown.
  if (haveCheckpoint && (!b.Topic.empty() || files.empty()))
    for (const memory::JournalFile& f : dossier.Checkpoint->Files)
      addFile(f.Path, "checkpoint");
  // 20. Code maps.
  if (sdb) {
    std::optional<knowledge::CodeMapStore> cms = knowledge::CodeMapStore::of(sdb);
    std::vector<knowledge::CodeMapEntry> maps =
        cms ? cms->List() : std::vector<knowledge::CodeMapEntry>{};
    std::set<std::string> held;
    // Called from both passes below; held keeps a map found by its files from being added again by
    // its words.
    auto addMap = [&](const knowledge::CodeMapEntry& m0) {
      if (b.Codemaps.size() >= kMaxCodemaps || held.count(m0.ID) > 0) return;
      knowledge::Level1Mark mk = marks.Codemap(m0);
      if (mk.Idle) return;
      held.insert(m0.ID);
      knowledge::CodeMapEntry m = knowledge::codemapWhere(st, root, m0);
      const std::string tag = knowledge::codemapReviewTag(m);
      // Serves only to carry the name and the time to briefProvenance and is not listed itself.
      BriefItem prov;
      prov.By = agentDisplayName(mk.Source);
      prov.At = mk.Created;
      BriefCodemap c;
      c.ID = m.ID;
      c.Key = m.Key;
      c.Label = m.Label;
      c.Summary = tag + compactText(m.Summary, kCodemapSummary) + briefProvenance(prov);
      std::vector<std::string> flags = briefMarkFlags(mk);
      // The flags are written out only when there is no review tag, so a summary carries one kind
      // of marking at a time.
      if (!flags.empty() && tag.empty()) {
        c.Summary += " [";
        for (size_t i = 0; i < flags.size(); ++i)
          c.Summary += (i > 0 ? ", " : "") + flags[i];
        c.Summary += "]";
      }
      for (size_t i = 0; i < m.Files.size() && i < kCodemapFiles; ++i)
        c.Files.push_back(m.Files[i]);
      b.Codemaps.push_back(std::move(c));
    };
    // First pass: maps with a symbol that resolves to a requested file. These take places before
    // the maps that only match the words. One hit is enough, hence the break.
    if (!files.empty() && st) {
      for (const knowledge::CodeMapEntry& m : maps) {
        if (m.Disabled || b.Codemaps.size() >= kMaxCodemaps) continue;
        for (const std::string& f : knowledge::resolveFilesFast(st.get(), m.Symbols)) {
          if (briefPathHit(files, f)) {
            addMap(m);
            break;
          }
        }
      }
    }
    // Second pass, by the words of topic and intent. With neither there is nothing to match and
    // the pass is skipped.
    const std::string text(trimSpace(dotsToBlanks(b.Topic) + " " + b.Intent));
    if (!text.empty() && b.Codemaps.size() < kMaxCodemaps)
      for (const knowledge::CodeMapEntry& m : knowledge::MatchCodeMaps(maps, text, root))
        addMap(m);
  }
  // 21. Modules.
  {
    // The map sorts by name, so this list keeps the order in which folders first appear among the
    // file rows.
    std::vector<std::string> order;
    std::map<std::string, BriefModule> mods;
    for (const BriefFile& f : b.Files) {
      // back() is valid because addFile never stores an empty path. A folder row stands for
      // itself, so "src/auth/" and "src/auth/login.go" both count for "src/auth" and give Involved
      // 2.
      std::string dir =
          f.Path.back() == '/' ? f.Path.substr(0, f.Path.size() - 1) : parentDir(f.Path);
      if (dir.empty()) dir = ".";
      auto [it, fresh] = mods.try_emplace(dir);
      if (fresh) {
        order.push_back(dir);
        it->second.Dir = dir;
      }
      ++it->second.Involved;
    }
    if (recs) {
      for (const index::CachedRecordPtr& r : *recs) {
        // Files counts indexed files directly in the folder: a record at "src/auth/form/a.go"
        // belongs to "src/auth/form" and adds nothing to "src/auth".
        auto it = mods.find(parentDir(r->Path));
        if (it == mods.end()) continue;
        ++it->second.Files;
        const std::string lang = std::string(r->Language.str());
        if (!lang.empty() && std::find(it->second.Langs.begin(), it->second.Langs.end(), lang) ==
                                 it->second.Langs.end())
          it->second.Langs.push_back(lang);
      }
    }
    for (const std::string& d : order) {
      BriefModule m = std::move(mods[d]);
      std::sort(m.Langs.begin(), m.Langs.end());
      b.Modules.push_back(std::move(m));
    }
  }
  // 22. Claims of other live agents on the files.
  if (!files.empty()) b.Claims = writes::claimConflictsFor(root, files, o.Session, o.Name, false);
  // 23. Named topics.
  for (const std::string& t : o.NamedTopics) {
    // With a checkpoint the brief's own topic is already covered by the flow, so it is not
    // repeated. Without one it stays, as its named entry may be all there is to show.
    if (haveCheckpoint && toLower(t) == toLower(b.Topic)) continue;
    b.Named.push_back(buildNamedTopic(sdb, idx, t));
  }
  // 24. Doc sections.
  if (!b.Topic.empty() && sdb) b.Doc = knowledge::docSectionsForBrief(sdb, b.Topic, {b.Intent});
  // 25. Worktree and checkout.
  std::vector<std::string> claimPaths = briefSessionClaimPaths(root, o.Session, o.Name, now);
  // A copy, because claimPaths alone is needed again for the file index, while the worktree is
  // looked up from claims and files together.
  std::vector<std::string> wtPaths = claimPaths;
  wtPaths.insert(wtPaths.end(), files.begin(), files.end());
  b.Wt = briefWorktreeFor(root, o.Query + " " + b.Intent, o.Name, wtPaths);
  b.Checkout = briefCheckoutText(b.Wt);
  // 26. File index.
  std::vector<std::string> indexFiles = briefIndexFiles(st, root, o.Query, files, claimPaths);
  if (o.Fast) {
    b.Index = briefFileIndexFast(st, indexFiles);
    // The fast index is read from the store and not from the worktree, so the checkout text from
    // step 25 is replaced by one that says so. With an empty index there is nothing to warn about.
    if (b.Wt && !b.Wt->Name.empty() && !b.Index.empty())
      b.Checkout = "the main checkout's index (the worktree " + b.Wt->Name +
                   " may differ: code_context reads it)";
  } else {
    index::ProofSource src{root, st, b.Wt, {}, {}, {}};
    b.Index = briefFileIndex(src, indexFiles);
  }
  // 27. Code.
  if (o.CodeTokens >= 0 && !o.Fast) {
    // 0 gives 6000, 500 stays 500 and 50000 becomes 20000.
    b.CodeBudget = o.CodeTokens == 0 ? kDefaultCodeTokens : std::min(o.CodeTokens, kMaxCodeTokens);
    // Gets the brief itself, so the files, notes and maps it may draw on must already be in place.
    b.Code = buildBriefCode(st, sdb, root, b, o.Query, b.Intent, b.CodeBudget);
  }
  // 28. Text.
  RenderedBrief r = renderAgentBriefAll(root, o.Chars, b, now);
  b.Text = std::move(r.text);
  // Counts the bytes of the text, so the separators and arrows outside ASCII count more than once.
  // It is read from b.Text because r.text has been moved from.
  b.Chars = static_cast<int64_t>(b.Text.size());
  b.Shown = std::move(r.shown);
  b.CodeDelivered = static_cast<int>(b.Shown.size());
  if (codeDropped != nullptr) *codeDropped = r.codeDropped;
  return b;
}

}  // namespace zv::briefs
