/*
 * Builds the text of a task brief by collecting rows section by section and cutting them to a
 * budget. buildBrief runs the row functions in a fixed order over one shared Gathered: facts and
 * symbols fill it with files and code places, then the edits are filtered by those files.
 * assembleBrief turns the rows into text, and source excerpts at the gathered places are added
 * after it, outside the caller's budget. A missing store or database leaves a section with its
 * header and its empty line.
 */
#include "briefs/taskbrief.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "briefs/brieftexts.h"
#include "index/answer.h"
#include "index/query.h"
#include "knowledge/briefseams.h"
#include "knowledge/coderefs.h"
#include "knowledge/facts.h"
#include "knowledge/relevance.h"
#include "knowledge/resolve.h"
#include "memory/notestore.h"
#include "memory/supersede.h"
#include "platform/paths.h"
#include "writes/history.h"

namespace zv::briefs {

namespace {

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// Filled by factRows and symbolRows, then read by editRows (related) and buildBrief (refs). Paths
// are kept with forward slashes, so that one file compares equal whichever source named it.
struct Gathered {
  std::set<std::string> related;  // files the facts and symbols point to
  std::vector<knowledge::CodeRef> refs;
};

// The header goes in before the search, so the section is there even when nothing matches or there
// is no database.
void factRows(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
              const std::string& root, std::string_view task, std::string_view lang,
              std::vector<std::string>& rows, Gathered& g) {
  rows.push_back(briefText(lang, "facts_header"));
  std::vector<knowledge::FactView> facts;
  if (sdb) facts = knowledge::listFacts(sdb, st, root, task, "", kTaskBriefFacts);
  if (facts.empty()) {
    rows.push_back(briefText(lang, "facts_empty"));
    return;
  }
  for (const knowledge::FactView& f : facts) {
    const std::string& text = f.note.Content.empty() ? f.note.Title : f.note.Content;
    std::string row = (f.stale ? "• [⚠ code not found] " : "• ") + compactText(text, 400);
    if (!f.where.empty()) row += " — " + knowledge::resolvedInline(f.where);
    rows.push_back(std::move(row));
    for (const knowledge::ResolvedRef& r : f.where) {
      if (!r.Found) continue;
      g.related.insert(platform::toSlash(r.File));
      // Only the places for excerpts are limited; every file found still goes into `related`, so
      // the edit filter knows them all.
      if (static_cast<int>(g.refs.size()) < kTaskBriefCodeRefs)
        g.refs.push_back({platform::toSlash(r.File), r.Line, r.Symbol});
    }
  }
}

void symbolRows(const index::StorePtr& st, std::string_view task, std::string_view lang,
                std::vector<std::string>& rows, Gathered& g) {
  rows.push_back(briefText(lang, "symbols_header"));
  std::vector<Symbol> syms;
  // A blank task searches nothing, so the files in `related` are then those of the facts alone.
  if (st && !trimSpace(task).empty())
    syms =
        knowledge::briefRelevantSymbols(task, index::searchSymbols(*st, task), kTaskBriefSymbols);
  int n = 0;
  for (const Symbol& s : syms) {
    const std::string& name = s.qualified.empty() ? s.name : s.qualified;
    const std::string file = platform::toSlash(s.file);
    std::string row = fmt::format("• {} ({}) {}:{}", name, s.kind, s.file, s.line);
    if (!s.intent.empty() && !index::trivialIntent(s.kind, name, s.intent))
      row += " — " + compactText(s.intent, 80);
    // This limit is for the whole row, so a long name and path can shorten the intent well below
    // its own 80.
    rows.push_back(compactText(row, 120));
    g.related.insert(file);
    // Counts the symbols, not the places already held, so facts cannot crowd symbols out: three
    // from each make at most six.
    if (n < kTaskBriefCodeRefs) g.refs.push_back({file, s.line, name});
    ++n;
  }
  if (n == 0) rows.push_back(briefText(lang, "symbols_empty"));
}

void editRows(const projects::SessionsDBPtr& sdb, std::string_view lang, SysTime now,
              std::vector<std::string>& rows, const Gathered& g) {
  rows.push_back(briefText(lang, "edits_header"));
  int n = 0;
  if (sdb) {
    for (const TaskBriefEdit& e : taskBriefEdits(sdb, now - std::chrono::hours(24))) {
      // n counts written rows only, so edits skipped by the filter below do not use up the limit.
      if (n >= kTaskBriefEdits) break;
      // With no related file known, every edit passes: the section then shows what happened in the
      // project at large.
      if (!g.related.empty() && !g.related.count(platform::toSlash(e.file))) continue;
      std::string row = "• " + formatLocal(e.at, "%H:%M") + " " + e.file;
      if (e.linesAdded > 0 || e.linesRemoved > 0)
        row += fmt::format(" +{} -{}", e.linesAdded, e.linesRemoved);
      if (!e.added.empty()) row += " added: " + compactText(joined(e.added, ","), 60);
      if (!e.removed.empty()) row += " removed: " + compactText(joined(e.removed, ","), 40);
      rows.push_back(std::move(row));
      ++n;
    }
  }
  if (n == 0) rows.push_back(briefText(lang, "edits_empty"));
}

void noteRows(const projects::SessionsDBPtr& sdb, std::string_view task, std::string_view lang,
              std::vector<std::string>& rows) {
  rows.push_back(briefText(lang, "notes_header"));
  int n = 0;
  if (sdb) {
    const std::vector<std::string> words = knowledge::queryTokens(task);
    for (const memory::Note& note : memory::currentNotes(sdb, memory::NoteStore::of(sdb).List(0))) {
      if (n >= kTaskBriefNotes) break;
      // A to-do leaves the list once it is done; a decision stays whatever its done flag says.
      const bool open = (note.Kind == "todo" && !note.Done) || note.Kind == "decision";
      if (!open || !knowledge::factMatches(words, note)) continue;
      std::string row = "• [" + note.Kind + "] " + compactText(note.Title, 100);
      if (!note.Desc.empty()) row += " — " + compactText(note.Desc, 80);
      rows.push_back(std::move(row));
      ++n;
    }
  }
  if (n == 0) rows.push_back(briefText(lang, "notes_empty"));
}

}  // namespace

std::vector<TaskBriefEdit> taskBriefEdits(const projects::SessionsDBPtr& sdb, SysTime since) {
  std::vector<TaskBriefEdit> out;
  if (!sdb) return out;
  // The entries come newest first; an entry's diffs keep their order.
  for (const writes::HistoryEntry& e : writes::HistoryStore(sdb).ListSince(since)) {
    for (const writes::FileDiff& d : e.Diffs) {
      // Checked before each diff, so the limit can fall inside an entry: with 39 edits held, an
      // entry of three diffs gives only its first.
      if (static_cast<int>(out.size()) >= kTaskBriefEditsWindowed) return out;
      out.push_back(
          {e.Timestamp.time, d.File, d.AddedSyms, d.RemovedSyms, d.LinesAdded, d.LinesRemoved});
    }
  }
  return out;
}

std::string buildBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                       const std::string& root, std::string_view task, std::string_view lang,
                       int budget, SysTime now) {
  std::vector<std::string> rows;
  rows.push_back("=== BRIEF: " + compactText(task, 100) + " — " +
                 formatLocal(now, "%Y-%m-%d %H:%M") + " ===");
  rows.emplace_back();
  Gathered g;
  factRows(st, sdb, root, task, lang, rows, g);
  symbolRows(st, task, lang, rows, g);
  // Must come after facts and symbols: with `related` still empty the filter would let every edit
  // through.
  editRows(sdb, lang, now, rows, g);
  noteRows(sdb, task, lang, rows);
  std::string text = knowledge::assembleBrief(rows, budget);

  if (st && !g.refs.empty()) {
    // The places keep their order, facts before symbols, and at most three of the up to six become
    // excerpts.
    std::vector<knowledge::CodeExcerpt> ex =
        knowledge::resolveCodeRefs(st, root, g.refs, kTaskBriefExcerpts);
    // Aims at about 7000 bytes in all, within fixed bounds: a text of 5000 leaves 2000 for code,
    // one of 6500 still gets 1500, and one of 2000 gets no more than 3000.
    const int codeBudget = std::clamp(7000 - static_cast<int>(text.size()), 1500, 3000);
    std::vector<std::string> lines = knowledge::renderCodeExcerpts(ex, codeBudget);
    if (!lines.empty()) text += joined(lines, "\n") + "\n";
  }
  return text;
}

}  // namespace zv::briefs
