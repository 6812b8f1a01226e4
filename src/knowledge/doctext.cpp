/*
 * Turns docs into text for agents and into JSON rows for the dashboard. docValueLines is the base:
 * the page, the summary line and the brief sections all read a section's raw JSON through it,
 * directly or by way of docValueText. docIndexRows likewise feeds both the JSON rows and the index
 * text, so the two cannot disagree on a summary. docHeadFor chooses between page and index for a
 * topic, and the brief functions pick sections by task words. No state is kept between calls.
 */
#include "knowledge/doctext.h"

#include <fmt/format.h>

#include "base/text.h"
#include "knowledge/relevance.h"
#include "memory/records.h"
#include "memory/supersede.h"

namespace zv::knowledge {
namespace {

bool blank(std::string_view s) {
  return trimSpace(s).empty();
}

// Yields at least one line: "" gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string crlfToLf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Drops a CR only when an LF follows; a lone CR, or one at the very end, is kept.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// The first of the keys holding a non-blank string, or none.
const Json* firstStringOf(const Json& o, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority. The result points into o, which must be an object and
  // outlive it.
  for (const char* k : keys) {
    auto it = o.find(k);
    if (it != o.end() && it->is_string() && !blank(it->get_ref<const std::string&>())) return &*it;
  }
  return nullptr;
}

// Text becomes a trimmed bullet; an object becomes its heading plus, where it has one, its
// explanation. {"title":"Use a rope","why":"fast inserts"} gives "- Use a rope — fast inserts".
std::string listItemLine(const Json& item) {
  if (item.is_string() && !blank(item.get_ref<const std::string&>()))
    return "- " + std::string(trimSpace(item.get_ref<const std::string&>()));
  if (item.is_object()) {
    if (const Json* h = firstStringOf(item, {"title", "what", "name", "text", "decision"})) {
      const std::string head(trimSpace(h->get_ref<const std::string&>()));
      std::string line = "- " + head;
      if (const Json* b = firstStringOf(item, {"content", "why", "body", "desc"})) {
        const std::string& body = b->get_ref<const std::string&>();
        // An explanation equal to the heading is left out, so title "Same" with content "Same"
        // prints once.
        if (body != head) line += " — " + std::string(trimSpace(body));
      }
      return line;
    }
  }
  // Numbers, blank texts and objects without a heading key end here as JSON shortened to 400, so
  // an item is never dropped without a trace.
  return "- " + compactText(encodeJSON(item), 400);
}

// YYYY-MM-DD hh:mm in the zone the time was stored with.
std::string dateMinute(const OffsetTime& t) {
  return formatInOffset(t, "%Y-%m-%d %H:%M");
}
std::string dateOnly(const OffsetTime& t) {
  return formatInOffset(t, "%Y-%m-%d");
}
// Keeps the "by" part of a line readable when no author is recorded.
std::string byOr(std::string_view by) {
  return blank(by) ? "?" : std::string(by);
}

void stripTrailingLF(std::string& s) {
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
}

}  // namespace

std::vector<std::string> docValueLines(std::string_view raw) {
  // Text is tried first, so a JSON string prints without its quotes. An empty result means the
  // value is not text or is blank; a blank one such as "   " falls through and prints as JSON,
  // quotes included.
  if (std::string s = memory::rawString(raw); !s.empty()) return splitLines(crlfToLf(s));
  auto j = parseJSON(raw);
  if (j.isOk() && j.value().is_array()) {
    std::vector<std::string> out;
    for (const Json& item : j.value())
      out.push_back(listItemLine(item));
    return out;
  }
  // Must come before the fallback, which would otherwise print the word null as a line.
  if (j.isOk() && j.value().is_null()) return {};
  if (blank(raw)) return {};
  return splitLines(memory::prettyPayload(raw, 0));
}

std::string docValueText(std::string_view raw) {
  std::string out;
  const std::vector<std::string> lines = docValueLines(raw);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string docSummaryLine(const Doc& d) {
  for (const DocSection& s : d.Sections) {
    // The first summary section decides, even if its text turns out empty; the title is used only
    // when there is no such section.
    if (equalFold(s.Name, "summary")) return compactText(firstLine(docValueText(s.Value)), 160);
  }
  if (!d.Title.empty()) return compactText(d.Title, 160);
  return "";
}

std::string renderDocText(const Doc* d, bool history) {
  if (!d) return "";
  std::string out = "DOC " + d->Topic;
  if (!d->Title.empty()) out += " — " + d->Title;
  // Doubled braces are fmt's escape for literal ones, so the hint shows a memory_set call with the
  // doc's own topic quoted in it.
  out += fmt::format(
      "\n({} section(s), last change {} by {}, {} change(s); one section is replaced by "
      "memory_set{{payload:{{doc:{{topic:{}, sections:{{<name>:…}}}}}}}})\n",
      d->Sections.size(), dateMinute(d->Updated), byOr(d->UpdatedBy), d->Changes, quoteQ(d->Topic));
  for (const DocSection& s : d->Sections) {
    out +=
        fmt::format("\n## {}  (v{}, {} by {})\n", s.Name, s.Version, dateMinute(s.At), byOr(s.By));
    for (const std::string& l : docValueLines(s.Value)) {
      out += l;
      out += '\n';
    }
  }
  if (history && !d->History.empty()) {
    out += "\n## HISTORY (every version, oldest first)\n";
    for (const DocSection& h : d->History) {
      out += fmt::format("{} v{} {} by {} [{}]", h.Name, h.Version, dateMinute(h.At), byOr(h.By),
                         h.EventID);
      // Retraction is tested first, so a retracted version shows its reason and never a value,
      // even if a later version replaced it. A version that is neither retracted nor superseded is
      // the current one.
      if (h.Retracted) {
        out += " RETRACTED";
        if (!h.Reason.empty()) out += ": " + h.Reason;
      } else if (!h.SupersededBy.empty()) {
        out += " superseded by " + h.SupersededBy + ": " + compactText(docValueText(h.Value), 300);
      } else {
        out += " CURRENT";
      }
      out += '\n';
    }
  }
  // Sections and history lines end in a line feed; removing the last ones lets callers add their
  // own ending, as the REST text answer does.
  stripTrailingLF(out);
  return out;
}

Json docIndexRowToJson(const DocIndexRow& r) {
  Json j = Json::object();
  j["topic"] = r.Topic;
  if (!r.Title.empty()) j["title"] = r.Title;
  if (!r.Summary.empty()) j["summary"] = r.Summary;
  j["sections"] = r.Sections;
  j["updated"] = formatOffsetTime(r.Updated);
  if (!r.UpdatedBy.empty()) j["updated_by"] = r.UpdatedBy;
  j["changes"] = r.Changes;
  return j;
}

std::vector<DocIndexRow> docIndexRows(const std::vector<Doc>& docs) {
  std::vector<DocIndexRow> out;
  out.reserve(docs.size());
  for (const Doc& d : docs) {
    DocIndexRow r;
    r.Topic = d.Topic;
    r.Title = d.Title;
    r.Summary = docSummaryLine(d);
    for (const DocSection& s : d.Sections)
      r.Sections.push_back(s.Name);
    r.Updated = d.Updated;
    r.UpdatedBy = d.UpdatedBy;
    r.Changes = d.Changes;
    out.push_back(std::move(r));
  }
  return out;
}

std::string renderDocIndexText(const std::vector<Doc>& docs, std::string_view prefix) {
  if (docs.empty()) return "";
  // prefix changes the heading alone; the caller has already selected the docs, and their number
  // stands in brackets.
  std::string out = fmt::format(
      "DOCS INDEX — {} ({}), generated from the docs; one doc: memory_get{{topic:\"<topic>\"}}\n",
      prefix.empty() ? std::string("every doc") : "docs under " + std::string(prefix), docs.size());
  for (const DocIndexRow& r : docIndexRows(docs)) {
    out += "- " + r.Topic;
    if (!r.Summary.empty()) out += ": " + r.Summary;
    std::string names;
    for (size_t i = 0; i < r.Sections.size(); ++i) {
      if (i) names += '/';
      names += r.Sections[i];
    }
    out += fmt::format("  [{}, {} by {}]\n", names, dateOnly(r.Updated), byOr(r.UpdatedBy));
  }
  stripTrailingLF(out);
  return out;
}

std::string docHeadFor(const projects::SessionsDBPtr& sdb, const DocHeadArgs& a) {
  const std::string topic(trimSpace(a.topic));
  // The head belongs to a plain read of a topic. Requests for events, a brief or a single record
  // by id get none.
  if (topic.empty() || a.events || a.brief || a.briefBlock || !a.id.empty() ||
      equalFold(trimSpace(a.kind), "brief"))
    return "";
  // Checked before any doc is loaded, so this topic, in any letter case, gives the generated
  // index.
  if (equalFold(topic, kDocsIndexTopic)) {
    std::string text = renderDocIndexText(listDocs(sdb, ""), "");
    if (text.empty()) return "";
    return text + "\n(" + std::string(kDocsIndexTopic) +
           " is generated: the hand-written index records under this topic are history)";
  }
  const bool history = memory::memoryGetHistory(a.kind);
  // A doc whose sections are all retracted still gets its page when history was loaded. Without
  // history it falls through to the docs below the topic.
  if (auto d = loadDoc(sdb, topic, history); d && (!d->Sections.empty() || !d->History.empty()))
    return renderDocText(&*d, history);
  const std::vector<Doc> under = listDocs(sdb, topic);
  if (under.empty()) return "";
  return renderDocIndexText(under, topic);
}

Json docBriefSectionToJson(const DocBriefSection& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["text"] = s.Text;
  j["version"] = s.Version;
  if (!s.By.empty()) j["by"] = s.By;
  j["at"] = s.At;
  return j;
}

// Collects the words of all texts, then walks the sections in doc order, so the result keeps that
// order however many words match.
std::vector<DocBriefSection> docSectionsForBriefOf(const Doc& d,
                                                   const std::vector<std::string>& texts) {
  std::vector<std::string> words;
  for (const std::string& t : texts) {
    for (std::string& w : queryTokens(t))
      words.push_back(toLower(w));
  }
  std::vector<DocBriefSection> out;
  for (const DocSection& s : d.Sections) {
    std::string text = docValueText(s.Value);
    // traps is taken by name when there are no words, which includes texts that yield no tokens;
    // with words it has to match like other sections.
    bool take = s.Name == "summary" || s.Name == "rules" || (words.empty() && s.Name == "traps");
    if (!take && !words.empty()) {
      const std::string hay = toLower(s.Name + " " + text);
      for (const std::string& w : words) {
        // A substring match on lower-cased text: the word "cursor" also finds "cursor.go".
        if (hay.find(w) != std::string::npos) {
          take = true;
          break;
        }
      }
    }
    if (!take) continue;
    // The cap counts bytes, and the cut is left to utf8CutBytes so that it does not split a
    // character. The pointer is added after it, so a cut text ends up longer than 900 bytes; one
    // of exactly 900 stays whole.
    if (text.size() > kDocBriefSectionCap) {
      text = std::string(utf8CutBytes(text, kDocBriefSectionCap)) + "… (memory_get{topic:\"" +
             d.Topic + "\"} has the whole section)";
    }
    out.push_back({s.Name, std::move(text), s.Version, s.By, dateOnly(s.At)});
  }
  return out;
}

std::vector<DocBriefSection> docSectionsForBrief(const projects::SessionsDBPtr& sdb,
                                                 std::string_view topic,
                                                 const std::vector<std::string>& texts) {
  // Loaded without history, because a brief carries current sections only.
  auto d = loadDoc(sdb, topic, false);
  if (!d) return {};
  return docSectionsForBriefOf(*d, texts);
}

}  // namespace zv::knowledge
