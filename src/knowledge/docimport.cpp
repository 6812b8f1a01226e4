/*
 * Turns the decisions of the journal into docs, one per topic. docImport walks the events from
 * oldest to newest and merges those of one topic into an Acc, where a later section replaces an
 * earlier one. It then completes the list of files from the journal and the code map and passes
 * each topic to docSet, which is also called in a dry run. The outcome of each topic becomes a row
 * of the report, and the two converters at the top give that report its JSON form.
 */
#include "knowledge/docimport.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "knowledge/codemap.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/docs.h"
#include "memory/journal.h"
#include "memory/supersede.h"

namespace zv::knowledge {
namespace {

// Payload members with these names are carried into the doc. A decision that has none of them
// contributes nothing, not even its id or files.
constexpr std::string_view kSectionKinds[] = {"summary", "flow",  "rules", "decisions",
                                              "traps",   "files", "docs",  "superseded"};
// Known members that are no sections: they are left out of the list of ignored keys, so that list
// shows just the unexpected ones. The title is still used.
constexpr std::string_view kQuietKeys[] = {"title",      "author", "updated",
                                           "supersedes", "op",     "topic"};

bool isSectionKind(std::string_view k) {
  return std::find(std::begin(kSectionKinds), std::end(kSectionKinds), k) !=
         std::end(kSectionKinds);
}
bool isQuietKey(std::string_view k) {
  return std::find(std::begin(kQuietKeys), std::end(kQuietKeys), k) != std::end(kQuietKeys);
}

// What one topic gathers while the journal is walked.
struct Acc {
  // Spelled as in the oldest event taken; the map key beside it is lower-case, so "API" and "api"
  // gather in one place.
  std::string topic;
  std::string title;
  std::map<std::string, std::string> sections;  // name → raw JSON
  std::set<std::string> ignored;
  std::vector<std::string> from;
  std::vector<std::string> files;
};

// Keeps the first occurrence and the given order, so the same input gives the same list.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : in)
    if (!p.empty() && seen.insert(p).second) out.push_back(p);
  return out;
}

std::string fromList(const std::vector<std::string>& ids) {
  std::string s = "import:" + fmt::format("{}", fmt::join(ids, ","));
  // The ids part is at most 200 bytes.
  constexpr size_t kCut = 7 + 200;
  if (s.size() > kCut) s.resize(kCut);
  return s;
}

}  // namespace

// Topic, from and status are present in each row; the other keys appear only when they hold
// something, so a reader must allow for their absence.
Json docImportRowToJson(const DocImportRow& r) {
  Json j = Json::object();
  j["topic"] = r.Topic;
  j["from"] = r.From.empty() ? Json::array() : Json(r.From);
  j["status"] = r.Status;
  if (!r.Changed.empty()) j["changed"] = r.Changed;
  if (!r.Unchanged.empty()) j["unchanged"] = r.Unchanged;
  if (!r.Ignored.empty()) j["ignored"] = r.Ignored;
  if (!r.Codemap.empty()) j["codemap"] = r.Codemap;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Json docImportReportToJson(const DocImportReport& r) {
  Json j = Json::object();
  j["dry_run"] = r.DryRun;
  j["prefix"] = r.Prefix;
  j["topics"] = r.Topics;
  j["created"] = r.Created;
  j["updated"] = r.Updated;
  j["unchanged"] = r.Unchanged;
  j["errors"] = r.Errors;
  Json rows = Json::array();
  for (const DocImportRow& row : r.Rows)
    rows.push_back(docImportRowToJson(row));
  j["rows"] = std::move(rows);
  j["text"] = r.Text;
  return j;
}

// Brings a journal topic and a code map label to one comparable form. " Store · Get.." loses its
// blanks and becomes "Store.Get..", then "Store.Get." as double dots collapse, and ends as
// "store.get".
std::string codemapTopicKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The middle dot is two bytes in UTF-8; the extra step of i skips the second. At the last byte
    // compare() sees a single character and simply does not match.
    if (s.compare(i, 2, "\xC2\xB7") == 0) {
      out += '.';
      ++i;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    out += s[i];
  }
  // Removes one dot at a time until no pair is left: "a...b" becomes "a..b", then "a.b".
  for (size_t at; (at = out.find("..")) != std::string::npos;)
    out.erase(at, 1);
  while (!out.empty() && out.front() == '.')
    out.erase(0, 1);
  while (!out.empty() && out.back() == '.')
    out.pop_back();
  return toLower(out);
}

DocImportReport docImport(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                          const std::string& root, std::string_view author, std::string_view prefix,
                          bool dryRun, const std::vector<std::string>& topics) {
  DocImportReport rep;
  rep.DryRun = dryRun;
  std::string work(trimSpace(prefix));
  // "api." and "api" select the same events, since closing dots are dropped before the journal is
  // read.
  while (!work.empty() && work.back() == '.')
    work.pop_back();
  rep.Prefix = work;
  if (!sdb) {
    rep.Text = "journal store unavailable";
    return rep;
  }
  // Lower-cased like the topics it is compared with. When no topics are given the set stays empty
  // and the filter is off.
  std::set<std::string> filter;
  for (const std::string& t : topics)
    filter.insert(toLower(trimSpace(t)));
  const memory::SupersedeIndex idx = memory::loadSupersedeIndex(sdb);

  std::vector<memory::JournalEvent> events = memory::JournalStore(sdb).List(work);
  // Oldest first, because the merge below lets the later value win. The sort is stable, so events
  // with equal times keep the order in which the journal lists them.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.TS.time < b.TS.time; });
  std::map<std::string, Acc> accs;
  for (const memory::JournalEvent& e : events) {
    if (e.Type != "decision") continue;
    // A decision hidden by a newer record must not bring its old text back into the doc.
    if (!idx.hiderOf(trimSpace(e.ID)).empty()) continue;
    const std::string low = toLower(e.Topic);
    if (!filter.empty() && !filter.count(low)) continue;
    Result<std::vector<std::pair<std::string, std::string>>> members = parseObjectRaw(e.Payload);
    if (!members) continue;
    if (std::none_of(members->begin(), members->end(),
                     [](const auto& m) { return isSectionKind(m.first); }))
      continue;
    auto [it, fresh] = accs.try_emplace(low);
    Acc& a = it->second;
    if (fresh) a.topic = e.Topic;
    a.from.push_back(e.ID);
    for (const auto& [k, v] : *members) {
      if (isSectionKind(k)) {
        // Replaces the whole section and merges nothing inside it. If an older decision has flow
        // and rules and a newer one has rules, the doc gets the old flow and the new rules.
        a.sections[k] = v;
      } else if (k == "title") {
        // The value is still raw JSON, so it is parsed first. A title that is no string, or is
        // blank, leaves the one found earlier.
        Result<Json> t = parseJSON(v);
        if (t && t->is_string()) {
          std::string s(trimSpace(t->get<std::string>()));
          if (!s.empty()) a.title = std::move(s);
        }
      } else if (!isQuietKey(k)) {
        a.ignored.insert(k);
      }
    }
    for (const memory::JournalFile& f : e.Files)
      a.files.push_back(f.Path);
  }

  std::vector<CodeMapEntry> maps;
  if (std::optional<CodeMapStore> cmap = CodeMapStore::of(sdb)) maps = cmap->List();

  for (auto& [low, a] : accs) {
    DocImportRow row;
    row.Topic = a.topic;
    row.From = a.from;
    row.Ignored.assign(a.ignored.begin(), a.ignored.end());
    // A files section written in a decision wins outright; the list is built here only when there
    // is none.
    if (!a.sections.count("files")) {
      std::vector<std::string> files = uniqueNonEmpty(a.files);
      const std::string want = codemapTopicKey(a.topic);
      for (const CodeMapEntry& m : maps) {
        if (codemapTopicKey(m.Label) != want) continue;
        CodeMapEntry placed = codemapWhere(st, root, m);
        // An entry that leads to no files is passed over, so a later entry with the same key can
        // still serve. The first one with files ends the search.
        if (placed.Files.empty()) continue;
        row.Codemap = m.Key;
        files.insert(files.end(), placed.Files.begin(), placed.Files.end());
        files = uniqueNonEmpty(files);
        break;
      }
      // With no files at all the section is left out, so docSet is not handed an empty list.
      if (!files.empty()) a.sections["files"] = encodeJSON(Json(files));
    }
    DocPayload change;
    change.Doc = true;
    change.Topic = a.topic;
    change.Title = a.title;
    for (const auto& [k, v] : a.sections)
      change.Sections.emplace_back(k, v);
    change.From = fromList(a.from);
    Result<DocSetResult> res = docSet(st, sdb, root, author, dryRun, change);
    // A failure stays with its topic: the row carries the message and the loop goes on with the
    // next one.
    if (!res) {
      row.Status = "error";
      row.Error = res.message();
      ++rep.Errors;
    } else {
      row.Changed = res->Changed;
      row.Unchanged = res->Unchanged;
      // A new doc may have a title and no sections, so Changed is empty although something was
      // created; the last condition reports it as "create" and not as "unchanged".
      if (!res->Changed.empty() || !res->Retracted.empty() || (res->Created && !a.title.empty())) {
        row.Status = res->Created ? "create" : "update";
        // The conditional yields a reference to one of the two counters, so exactly one of them
        // goes up.
        ++(res->Created ? rep.Created : rep.Updated);
      } else {
        row.Status = "unchanged";
        ++rep.Unchanged;
      }
    }
    rep.Rows.push_back(std::move(row));
  }
  rep.Topics = static_cast<int>(rep.Rows.size());
  // A dry run reports the same counts as a real one; the opening words tell the reader that
  // nothing was written.
  rep.Text = std::string(dryRun ? "would import (dry run: nothing written; send dry_run:false to "
                                  "apply)"
                                : "imported") +
             " " + std::to_string(rep.Topics) + " topic(s) under " + quoteQ(work) + ": " +
             std::to_string(rep.Created) + " new doc(s), " + std::to_string(rep.Updated) +
             " updated, " + std::to_string(rep.Unchanged) + " unchanged, " +
             std::to_string(rep.Errors) + " error(s)";
  return rep;
}

}  // namespace zv::knowledge
