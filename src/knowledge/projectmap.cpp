/*
 * Builds a plain text map of what is stored about a project and serves it over HTTP. buildOverview
 * collects journal topics, codemaps and notes, sorts them, and prints a heading with counts
 * followed by one section for each kind that has entries. Long texts pass through clip to keep
 * each entry on one short line. Both the index and the session database may be absent, in which
 * case their parts are left out. apiOverview supplies the inputs and writes the finished text.
 */
#include "knowledge/projectmap.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/brand.h"
#include "base/settings.h"
#include "base/text.h"
#include "knowledge/codemap.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/facts.h"
#include "memory/htmlform.h"
#include "memory/journal.h"
#include "memory/note.h"
#include "memory/notestore.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::knowledge {
namespace {

constexpr int kNoteScan = 500;
// Caps only the fact cards and recent notes; the other sections print all their rows.
constexpr size_t kListLines = 8;

// One journal topic, gathered over all its events. gist is filled only after the scan, and only
// when hasCheckpoint is set.
struct TopicRow {
  std::string topic;
  OffsetTime last{};
  int events = 0;
  bool hasCheckpoint = false;
  CheckpointGist gist;
};

// Changes ASCII letters only; the bytes of other UTF-8 characters pass through untouched.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Independent of the locale, and fine with negative char values, which std::isspace does not
// accept.
bool isSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string dayMonth(const OffsetTime& t) {
  return formatInOffset(t, "%d/%m");
}

// With 11 entries the line says 3 more; with 8 or fewer nothing is added.
void moreLine(std::string& out, size_t total) {
  if (total > kListLines)
    out += fmt::format("  \xE2\x80\xA6 and {} more (notes_get op=list)\n", total - kListLines);
}

}  // namespace

// Folds each run of white space into one space, drops it at both ends, and cuts to n code points
// including the ellipsis: clip("abcdef", 4) gives "abc" and the ellipsis. n is raised to at least
// 1 because n - 1 would wrap around at 0.
std::string clip(std::string_view text, size_t n) {
  if (n < 1) n = 1;
  std::string s;
  bool blank = false;
  for (char c : text) {
    if (isSpaceByte(c)) {
      blank = true;
      continue;
    }
    // The space is added only once another character follows, which is why trailing white space
    // disappears.
    if (blank && !s.empty()) s += ' ';
    blank = false;
    s += c;
  }
  // Count code points; remember where the (n-1)th ends.
  size_t points = 0, cut = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes are not counted and cannot become the cut, so a multi-byte character is
    // never split.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (points == n - 1) cut = i;
    ++points;
  }
  if (points <= n) return s;
  s.resize(cut);
  return s + "\xE2\x80\xA6";
}

// Returns an empty gist for a payload that is blank, not valid JSON or not an object, so one odd
// checkpoint does not spoil the map.
CheckpointGist checkpointGist(std::string_view payload) {
  CheckpointGist g;
  if (trimSpace(payload).empty()) return g;
  Result<Json> j = parseJSON(payload);
  if (!j || !j->is_object()) return g;
  std::string vals[5];
  const char* keys[5] = {"status", "agent_type", "next", "stato", "prossimo"};
  for (int i = 0; i < 5; ++i) {
    auto it = j->find(keys[i]);
    if (it == j->end() || it->is_null()) continue;
    // One value of a wrong type discards the whole gist, including the values already read; null
    // merely counts as missing.
    if (!it->is_string()) return CheckpointGist{};
    vals[i] = it->get<std::string>();
  }
  // The second spelling is used only when the first is missing or empty: {"status": "", "stato":
  // "ok"} gives "ok".
  g.status = vals[0].empty() ? vals[3] : vals[0];
  g.agentType = vals[1];
  g.next = vals[2].empty() ? vals[4] : vals[2];
  return g;
}

std::string buildOverview(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                          const std::string& root, SysTime now) {
  std::vector<TopicRow> topics;
  std::vector<CodeMapEntry> maps;
  std::vector<memory::Note> todos, forms, facts, recent;
  if (sdb) {
    // Only each topic's last checkpoint (in key order) gives its gist: the
    // payload is kept while scanning and read once at the end.
    std::unordered_map<std::string, size_t> at;
    // Runs parallel to topics: both grow together, and the same index means the same topic.
    std::vector<std::string> lastCheckpoint;
    bool anyCheckpoint = false;
    memory::JournalStore(sdb).Each("", [&](memory::JournalEvent& e) {
      auto [it, fresh] = at.try_emplace(e.Topic, topics.size());
      if (fresh) {
        topics.push_back(TopicRow{e.Topic});
        lastCheckpoint.emplace_back();
      }
      // Taken after the push_back, which may move the vector's elements and would leave an earlier
      // reference dangling.
      TopicRow& t = topics[it->second];
      ++t.events;
      if (t.last.isZero() || e.TS.time > t.last.time) t.last = e.TS;
      if (e.Type == "checkpoint") {
        // Each later checkpoint overwrites the one before. Moving the payload avoids copying texts
        // that are mostly thrown away.
        lastCheckpoint[it->second] = std::move(e.Payload);
        t.hasCheckpoint = true;
        anyCheckpoint = true;
      }
    });
    // Must run before the sort below, which reorders topics but not lastCheckpoint and so breaks
    // the match by index.
    if (anyCheckpoint)
      for (size_t i = 0; i < topics.size(); ++i)
        if (topics[i].hasCheckpoint) topics[i].gist = checkpointGist(lastCheckpoint[i]);
    std::sort(topics.begin(), topics.end(), [](const TopicRow& a, const TopicRow& b) {
      if (a.last.time != b.last.time) return a.last.time > b.last.time;
      // Breaks ties by name, since std::sort gives no fixed order to equal elements.
      return a.topic < b.topic;
    });
    if (std::optional<CodeMapStore> cmap = CodeMapStore::of(sdb)) {
      for (CodeMapEntry& m : cmap->List())
        if (!m.Disabled) maps.push_back(std::move(m));
      std::sort(maps.begin(), maps.end(), [](const CodeMapEntry& a, const CodeMapEntry& b) {
        if (a.UpdatedAt.time != b.UpdatedAt.time) return a.UpdatedAt.time > b.UpdatedAt.time;
        return a.Key < b.Key;
      });
      maps = codemapsWhere(st, root, std::move(maps));
    }
    const SysTime weekAgo = now - std::chrono::hours(24 * 7);
    for (memory::Note& n : memory::NoteStore::of(sdb).List(kNoteScan)) {
      const bool formFormat = n.Format == "form" || memory::isHTMLFormFormat(n.Format);
      if (n.Kind == "todo" && !n.Done)
        todos.push_back(std::move(n));
      else if (formFormat && !n.Submitted && !n.Done)
        forms.push_back(std::move(n));
      else if (n.Kind == "fact")
        facts.push_back(std::move(n));
      else if (n.CreatedAt.time > weekAgo)
        recent.push_back(std::move(n));
    }
    auto newest = [](const memory::Note& a, const memory::Note& b) {
      return a.CreatedAt.time > b.CreatedAt.time;
    };
    std::stable_sort(facts.begin(), facts.end(), newest);
    std::stable_sort(recent.begin(), recent.end(), newest);
  }
  std::string indexText;
  if (st) {
    // If the statistics cannot be read, the heading simply goes without them.
    if (Result<index::Stats> s = st->getStats())
      indexText =
          fmt::format(" \xC2\xB7 index {} files / {} symbols", s->FileCount, s->SymbolCount);
  }

  // The counts are taken after filtering, so disabled codemaps are not included, while facts
  // counts all cards found and not just the ones printed.
  std::string out = fmt::format(
      "{} MAP \xE2\x80\x94 {} journal topics \xC2\xB7 {} codemaps \xC2\xB7 {} open todos \xC2\xB7 "
      "{} facts{}\n",
      upper(brand::kName), topics.size(), maps.size(), todos.size(), facts.size(), indexText);
  if (!topics.empty()) {
    out +=
        "\nJOURNAL TOPICS (\xE2\x86\x92 memory_get topic=\xE2\x80\xA6) \xE2\x80\x94 last "
        "checkpoint each:\n";
    for (const TopicRow& t : topics) {
      out += fmt::format("  {}  [{}, {} ev]", t.topic, formatInOffset(t.last, "%d/%m %H:%M"),
                         t.events);
      if (!t.gist.agentType.empty()) out += "  agent:" + t.gist.agentType;
      if (!t.gist.status.empty()) out += "  status: " + clip(t.gist.status, 90);
      if (!t.gist.next.empty()) out += "  next: " + clip(t.gist.next, 70);
      out += '\n';
    }
  }
  if (!maps.empty()) {
    out += "\nCODEMAPS (\xE2\x86\x92 code_query \"$key\" lists its files and symbols):\n";
    for (const CodeMapEntry& m : maps) {
      out += fmt::format("  {}  \"{}\"  (", m.Key, clip(m.Label, 60));
      if (!m.Files.empty()) out += fmt::format("{} files, ", m.Files.size());
      out += fmt::format("{} symbols)", m.Symbols.size());
      if (!m.Summary.empty()) out += "  \xE2\x80\x94 " + clip(m.Summary, 70);
      out += '\n';
    }
  }
  if (!todos.empty()) {
    out += "\nOPEN TODOS (\xE2\x86\x92 notes_get op=get id=\xE2\x80\xA6):\n";
    for (const memory::Note& n : todos) {
      out += fmt::format("  {}  \"{}\"", n.ID, clip(n.Title, 70));
      if (!n.Checklist.empty()) {
        // Two ticked items out of five print as [2/5 done].
        size_t done = std::count_if(n.Checklist.begin(), n.Checklist.end(),
                                    [](const memory::CheckItem& c) { return c.Done; });
        out += fmt::format("  [{}/{} done]", done, n.Checklist.size());
      }
      out += '\n';
    }
  }
  if (!forms.empty()) {
    out += "\nFORMS AWAITING THE HUMAN (\xE2\x86\x92 notes_get op=wait id=\xE2\x80\xA6):\n";
    for (const memory::Note& n : forms)
      out += fmt::format("  {}  \"{}\"\n", n.ID, clip(n.Title, 70));
  }
  if (!facts.empty()) {
    out += "\nFACT CARDS (\xE2\x86\x92 notes_get op=get id=\xE2\x80\xA6):\n";
    for (size_t i = 0; i < facts.size() && i < kListLines; ++i)
      out += fmt::format("  {}  \"{}\"  [{}]\n", facts[i].ID, clip(facts[i].Title, 70),
                         dayMonth(facts[i].CreatedAt));
    moreLine(out, facts.size());
  }
  if (!recent.empty()) {
    out += "\nRECENT NOTES (7d, \xE2\x86\x92 notes_get op=get id=\xE2\x80\xA6):\n";
    for (size_t i = 0; i < recent.size() && i < kListLines; ++i)
      out += fmt::format("  {}  {} \"{}\"  [{}]\n", recent[i].ID, recent[i].Kind,
                         clip(recent[i].Title, 70), dayMonth(recent[i].CreatedAt));
    moreLine(out, recent.size());
  }
  // Also true when there is no session database, as the lists then stay empty.
  if (topics.empty() && maps.empty() && todos.empty() && forms.empty() && facts.empty() &&
      recent.empty())
    out +=
        "\nNothing persisted yet \xE2\x80\x94 no journal topics, codemaps or notes. Find code with "
        "code_query (symbols) or your own grep, and leave a memory (memory_set) when you learn the "
        "area.\n";
  out +=
      "\n\xE2\x86\x92 deep dive: memory_get (resume, topic dossier, delta) \xC2\xB7 memory_get "
      "events:true (timeline) \xC2\xB7 notes_get op=get (one note)\n";
  return out;
}

void apiOverview(HttpResponse& w, web::Request& r, const std::string& project) {
  projects::ProjectHandles& h = projects::services().handles();
  Result<index::StorePtr> st = h.store(project);
  // Only a failing index store ends the request. A missing session database still gives a map,
  // since buildOverview checks for it.
  if (!st) {
    writeErr(w, 404, st.message());
    return;
  }
  projects::SessionsDBPtr sdb = h.sdb(project);
  const std::string text =
      buildOverview(*st, sdb, projectPath(project), std::chrono::system_clock::now());
  briefServed(sdb, "map", "", projects::determineSender(r), text.size());
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setStatus(200);
  w.write(text);
}

}  // namespace zv::knowledge
