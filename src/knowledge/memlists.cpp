/*
 * Answers short listings of topics, notes and code maps, each row cut down to what is needed to
 * pick a record. The handlers share one course: filter, build small rows, note the total, then cut
 * to the limit. Notes and code maps are also sorted by last change before the cut, while topics
 * keep the order listTopics gives. A request for the full form is passed to another handler before
 * any of this work starts.
 */
#include "knowledge/memlists.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "knowledge/codemap.h"
#include "knowledge/codemaprest.h"
#include "knowledge/notesrest.h"
#include "knowledge/resolve.h"
#include "knowledge/retract.h"
#include "knowledge/topics.h"
#include "memory/notestore.h"
#include "memory/supersede.h"
#include "memory/teamauthor.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::knowledge {
namespace {

constexpr size_t kRowTextCut = 140;
constexpr size_t kRowFiles = 5;

// A record that was never updated has a zero time; using its creation time keeps it from sinking
// to the end of a newest-first list.
OffsetTime updatedOr(const OffsetTime& updated, const OffsetTime& created) {
  return updated.isZero() ? created : updated;
}

std::string joinWords(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// Reads the row count before the rows are moved into the answer; the other way round, "count"
// would describe a moved-from value.
Json listAnswer(size_t total, const char* key, Json rows, std::string_view hint) {
  Json out = Json::object();
  out["count"] = rows.size();
  out["total"] = total;
  out[key] = std::move(rows);
  out["hint"] = hint;
  return out;
}

}  // namespace

// The text is kept in a local string because the trimmed view points into it. The whole text must
// be a number: "50" gives 50, while "50x", "+50", "0" and a number too large for an int all give
// 200.
int restListLimit(const web::Request& r) {
  const std::string raw = r.queryValue("limit");
  const std::string_view v = trimSpace(raw);
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1) return 200;
  return n;
}

bool restListFull(const web::Request& r) {
  const std::string v = asciiLower(trimSpace(r.queryValue("full")));
  return v == "1" || v == "yes" || v == "true";
}

void apiTopicsList(HttpResponse& w, web::Request& r, const std::string& project) {
  if (!projectByID(project)) {
    writeErr(w, 404, "project not found");
    return;
  }
  std::string topic(trimSpace(r.queryValue("prefix")));
  // "prefix" wins; "topic" is only a fallback for when it is blank.
  if (topic.empty()) topic = std::string(trimSpace(r.queryValue("topic")));
  const std::string prefix = journalTopicSpec(topic).first;
  std::vector<TopicRow> rows = listTopics(projects::services().handles().sdb(project), prefix);
  // Taken before the cut, so a client can see that more topics exist than were sent.
  const size_t total = rows.size();
  const size_t limit = static_cast<size_t>(restListLimit(r));
  Json list = Json::array();
  for (size_t i = 0; i < rows.size() && i < limit; ++i)
    list.push_back(topicRowToJson(rows[i]));
  writeJSON(w, listAnswer(total, "topics", std::move(list), kTopicsHint));
}

void apiNotesList(HttpResponse& w, web::Request& r, const std::string& project) {
  // This comes before the project check, so apiNoteList has to deal with an unknown project
  // itself.
  if (restListFull(r)) {
    apiNoteList(w, r, project);
    return;
  }
  if (!projectByID(project)) {
    writeErr(w, 404, "project not found");
    return;
  }
  const std::string kind = asciiLower(trimSpace(r.queryValue("kind")));
  const std::string query = asciiLower(trimSpace(r.queryValue("query")));
  const std::string author = r.queryValue("author");
  projects::SessionsDBPtr sdb = projects::services().handles().sdb(project);
  struct Row {
    OffsetTime updated;
    Json json;
  };
  std::vector<Row> rows;
  Json byKind = Json::object();
  std::map<std::string, int64_t> counts;
  for (const memory::Note& n : memory::NoteStore::of(sdb).List()) {
    // The asked kind was lower-cased but the stored one is compared as it is. An empty kind and
    // "all" both let each note through.
    if (!kind.empty() && kind != "all" && n.Kind != kind) continue;
    if (!memory::authorFilterMatches(author, n.Author)) continue;
    // The query must occur as one unbroken piece of the joined text, ignoring ASCII case. With
    // title "Fix cache" and description "slow start", "cache slow" matches across the two fields
    // but "cache start" does not.
    if (!query.empty() &&
        asciiLower(n.Title + " " + n.Desc + " " + n.Content + " " + joinWords(n.Tags))
                .find(query) == std::string::npos)
      continue;
    // Counted after the filters and before the limit, so the numbers in "by_kind" add up to
    // "total" and not to "count".
    ++counts[n.Kind];
    Json j = Json::object();
    j["id"] = n.ID;
    j["kind"] = n.Kind;
    j["title"] = compactText(n.Title, kRowTextCut);
    const OffsetTime updated = updatedOr(n.UpdatedAt, n.CreatedAt);
    j["updated"] = formatOffsetTime(updated);
    if (!n.Files.empty())
      j["files"] = std::vector<std::string>(n.Files.begin(),
                                            n.Files.begin() + std::min(n.Files.size(), kRowFiles));
    if (n.Done) j["done"] = true;
    if (!n.Author.empty()) j["author"] = n.Author;
    rows.push_back({updated, std::move(j)});
  }
  for (const auto& [k, c] : counts)
    byKind[k] = c;
  // Sorting on the time and not on its formatted text orders rows with different offsets
  // correctly. It must precede the cut, or the limit would drop arbitrary notes.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.updated > b.updated; });
  const size_t limit = static_cast<size_t>(restListLimit(r));
  Json list = Json::array();
  for (size_t i = 0; i < rows.size() && i < limit; ++i)
    list.push_back(std::move(rows[i].json));
  // Built by hand instead of through listAnswer because of the extra "by_kind"; here too the count
  // is read before the list is moved.
  Json out = Json::object();
  out["count"] = list.size();
  out["total"] = rows.size();
  out["by_kind"] = std::move(byKind);
  out["notes"] = std::move(list);
  out["hint"] = kNotesHint;
  writeJSON(w, out);
}

void apiCodeMapsList(HttpResponse& w, web::Request& r, const std::string& project) {
  if (restListFull(r)) {
    apiCodeMapList(w, r, project);
    return;
  }
  if (!projectByID(project)) {
    writeErr(w, 404, "project not found");
    return;
  }
  const std::string query = asciiLower(trimSpace(r.queryValue("query")));
  const std::string author = r.queryValue("author");
  projects::ProjectHandles& h = projects::services().handles();
  std::optional<CodeMapStore> cmap = cmapFor(h, project);
  std::vector<CodeMapEntry> maps;
  if (cmap)
    maps = memory::supersedeHistoryFlag(r.queryValue("history")) ? cmap->ListAll() : cmap->List();
  index::StorePtr st = storeOr(nullptr, projectPath(project));
  struct Row {
    OffsetTime updated;
    Json json;
  };
  std::vector<Row> rows;
  for (const CodeMapEntry& m : maps) {
    if (!memory::authorFilterMatches(author, m.Author)) continue;
    // The same one-piece match as for notes, but over key, label, summary, symbols and keywords,
    // so a map can be found by a symbol it names.
    if (!query.empty() && asciiLower(m.Key + " " + m.Label + " " + m.Summary + " " +
                                     joinWords(m.Symbols) + " " + joinWords(m.Keywords))
                                  .find(query) == std::string::npos)
      continue;
    Json j = Json::object();
    j["key"] = m.Key;
    j["label"] = m.Label;
    if (!m.Summary.empty()) j["summary"] = compactText(m.Summary, kRowTextCut);
    // The number of files the map's symbols resolve to in the index, worked out per request.
    // Without an index it is 0, which does not mean that the map names no symbols.
    j["files"] = st ? resolveFilesFast(st.get(), m.Symbols).size() : 0;
    j["symbols"] = m.Symbols.size();
    j["status"] = m.Status;
    if (m.Disabled) j["disabled"] = true;
    const OffsetTime updated = updatedOr(m.UpdatedAt, m.CreatedAt);
    j["updated"] = formatOffsetTime(updated);
    if (!m.ReviewSince.isZero()) j["review_since"] = formatOffsetTime(m.ReviewSince);
    // The full form is built only for retracted maps and only to copy its "retracted" value, so
    // both listings show it alike.
    if (m.Retracted) {
      Json full = codeMapToJson(m);
      if (auto it = full.find("retracted"); it != full.end()) j["retracted"] = *it;
    }
    rows.push_back({updated, std::move(j)});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.updated > b.updated; });
  const size_t limit = static_cast<size_t>(restListLimit(r));
  Json list = Json::array();
  for (size_t i = 0; i < rows.size() && i < limit; ++i)
    list.push_back(std::move(rows[i].json));
  // The rows were moved from but not removed, so their number is still the total before the cut.
  writeJSON(w, listAnswer(rows.size(), "codemaps", std::move(list), kCodeMapsHint));
}

}  // namespace zv::knowledge
