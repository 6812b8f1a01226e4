/*
 * Finds dotted topic names in a task text, matches them with the topics a project has stored, and
 * turns each match into a short record and then into brief lines. The text passes through
 * briefTopicCandidates and briefResolveTopics, which briefNamedTopics chains; buildNamedTopic then
 * works on one topic at a time, and renderNamedTopics takes the finished list. In buildNamedTopic
 * the journal is read first and memories only fill what it left open, so the order of its steps
 * decides which source wins. Nothing is kept between calls except two tables built on first use.
 */
#include "briefs/namedtopics.h"

#include <re2/re2.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/agentname.h"
#include "base/text.h"
#include "knowledge/recordlookup.h"
#include "knowledge/topics.h"
#include "memory/journal.h"
#include "memory/records.h"

namespace zv::briefs {

namespace {

// A dotted topic, optionally ending in ".*"; a single name with ".*"
// (billing.*) names a family too.
const RE2& briefTopicPattern() {
  // The form with several parts comes first, so a.b.* is taken whole, while a lone name matches
  // only with its ".*" ending. A dot counts only with a letter or digit behind it, so the full
  // stop ending "billing.Invoice.v2." stays outside the match.
  static const RE2 re(
      R"([A-Za-z][A-Za-z0-9_-]*(?:(?:\.[A-Za-z0-9][A-Za-z0-9_-]*)+(?:\.\*)?|\.\*))");
  return re;
}

std::string cut(std::string_view s) {
  return compactText(s, kBriefNamedTextBytes);
}

std::string localMinute(SysTime t) {
  return formatInOffset(localOffsetTime(t), "%Y-%m-%d %H:%M");
}

// An empty id means the item has no record of its own to point at; renderNamedTopics then prints a
// decision without the bracketed id.
BriefItem namedItem(std::string id, std::string_view text, std::string source) {
  BriefItem it;
  it.ID = std::move(id);
  it.Text = cut(text);
  it.Source = std::move(source);
  return it;
}

// The raw JSON text of a member of an object, "" when absent.
std::string memberRaw(const Json& obj, const char* key) {
  // The member is encoded again because memory::rawString and memory::rawStrings take it as JSON
  // text.
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return encodeJSON(*it);
}

}  // namespace

const std::set<std::string, std::less<>>& briefTopicExtensions() {
  // An entry here also hides real topics with that last part: build.log or store.db is not picked
  // up from a text.
  static const std::set<std::string, std::less<>> exts = {
      "md",   "js",  "mjs", "cjs", "ts",  "tsx", "jsx", "go",   "json", "css", "html",
      "htm",  "png", "jpg", "svg", "txt", "sh",  "ps1", "py",   "exe",  "yml", "yaml",
      "toml", "php", "log", "db",  "zip", "csv", "xml", "lock", "cfg",  "ini"};
  return exts;
}

std::vector<std::string> briefTopicCandidates(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  const RE2& re = briefTopicPattern();
  size_t pos = 0;
  re2::StringPiece whole;
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), RE2::UNANCHORED, &whole, 1)) {
    size_t start = static_cast<size_t>(whole.data() - text.data());
    size_t end = start + whole.size();
    // Moved on before the checks below, because each of them leaves the round with continue and
    // would otherwise meet the same match again.
    pos = end > start ? end : start + 1;
    // The pattern can start in the middle of a path or address: src/auth.go yields auth.go, and
    // only the slash before it shows that it is no topic.
    if (start > 0) {
      char before = text[start - 1];
      if (before == '/' || before == '\\' || before == '@' || before == ':') continue;
    }
    if (end < text.size() && (text[end] == '/' || text[end] == '\\')) continue;
    std::string_view m = text.substr(start, end - start);
    std::string_view base = m;
    // The wildcard comes off for the extension test only, so notes.md.* is dropped like notes.md;
    // billing.* leaves billing, which has no dot and passes.
    if (hasSuffix(base, ".*")) base.remove_suffix(2);
    size_t dot = base.rfind('.');
    if (dot != std::string_view::npos &&
        briefTopicExtensions().count(toLower(base.substr(dot + 1))) > 0)
      continue;
    // The wildcard is part of the key, so auth.login and auth.login.* stay two candidates.
    if (!seen.insert(toLower(m)).second) continue;
    out.emplace_back(m);
  }
  return out;
}

std::vector<std::string> briefResolveTopics(const projects::SessionsDBPtr& sdb,
                                            const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  if (!sdb || candidates.empty()) return out;
  const std::vector<knowledge::TopicRow> rows = knowledge::listTopics(sdb, "");
  std::set<std::string, std::less<>> taken;
  // Topics past the limit are dropped silently, and a topic reached by two candidates keeps its
  // first place.
  auto add = [&](const std::string& topic) {
    if (out.size() >= static_cast<size_t>(kBriefMaxNamedTopics)) return;
    if (!taken.insert(toLower(topic)).second) return;
    out.push_back(topic);
  };
  for (const auto& c : candidates) {
    std::string cand = c;
    bool wildcard = hasSuffix(cand, ".*");
    if (wildcard) cand.resize(cand.size() - 2);
    const knowledge::TopicRow* exact = nullptr;
    for (const auto& r : rows) {
      if (equalFold(r.Topic, cand)) {
        exact = &r;
        break;
      }
    }
    // With billing and billing.a stored, billing.* gives both topics while billing gives only
    // itself.
    if (exact == nullptr || wildcard) {
      int subs = 0;
      for (const auto& r : rows) {
        if (equalFold(r.Topic, cand) || !memory::topicMatches(r.Topic, cand)) continue;
        // Counted before add, so a sub-topic that is already taken still uses up one of the four
        // places.
        if (subs == kBriefNamedSubtopics) break;
        ++subs;
        add(r.Topic);
      }
    }
    if (exact != nullptr) add(exact->Topic);
  }
  return out;
}

std::vector<std::string> briefNamedTopics(const projects::SessionsDBPtr& sdb,
                                          std::string_view text) {
  return briefResolveTopics(sdb, briefTopicCandidates(text));
}

BriefNamedTopic buildNamedTopic(const projects::SessionsDBPtr& sdb,
                                const memory::SupersedeIndex& sup, std::string_view topic) {
  BriefNamedTopic t;
  t.Topic = std::string(topic);
  if (!sdb) return t;
  auto current = [&](const std::string& id) { return sup.hiderOf(id).empty(); };

  std::vector<memory::JournalEvent> events = memory::JournalStore(sdb).List(topic);
  const memory::JournalEvent* last = nullptr;
  // The topic is compared once more so that a sub-topic's checkpoint cannot speak for its parent.
  // On equal times the later event in the list wins.
  for (const auto& e : events) {
    if (e.Type != "checkpoint" || !equalFold(e.Topic, topic) || !current(e.ID)) continue;
    if (last == nullptr || !(e.TS < last->TS)) last = &e;
  }
  if (last != nullptr) {
    memory::CheckpointPayload p = memory::decodeCheckpointPayload(last->Payload);
    t.Status = cut(p.Status);
    t.Next = cut(p.Next);
    t.At = localMinute(last->TS.time);
    t.By = agentDisplayName(last->Actor);
    for (const auto& trap : p.Traps) {
      if (t.Traps.size() >= 2) break;
      t.Traps.push_back(namedItem("", trap, "checkpoint " + last->ID));
    }
  }

  // Walking backwards gives the newest decisions first, which relies on List returning events from
  // oldest to newest.
  for (auto it = events.rbegin(); it != events.rend() && t.Decisions.size() < 2; ++it) {
    if (it->Type != "decision" || !equalFold(it->Topic, topic) || !current(it->ID)) continue;
    std::string text = knowledge::journalEventText(*it);
    if (trimSpace(text).empty()) continue;
    t.Decisions.push_back(namedItem(it->ID, text, "journal"));
  }

  memory::MemoryQuery q;
  q.topic = std::string(topic);
  q.limit = 4;
  q.currentOnly = true;
  for (const auto& m : memory::listMemories(sdb, q)) {
    if (!equalFold(m.Topic, topic)) continue;
    const std::string source = "memory " + m.ID;
    // Time and author travel with the status. A checkpoint with an empty status therefore has its
    // own At and By replaced by those of the memory that supplies one.
    if (t.Status.empty()) {
      t.Status = cut(m.Summary);
      t.At = localMinute(m.TS.time);
      t.By = agentDisplayName(m.Agent);
    }
    auto payload = parseJSON(m.Payload);
    if (!payload || !payload->is_object()) continue;
    // Filled apart from the status, so the two may come from different records.
    if (t.Next.empty()) t.Next = cut(memory::rawString(memberRaw(*payload, "next")));
    for (const auto& r : memory::rawStrings(memberRaw(*payload, "rules"))) {
      if (t.Rules.size() >= 2) break;
      t.Rules.push_back(namedItem("", r, source));
    }
    // Traps taken from the checkpoint count towards the two, so a memory adds only what is left.
    for (const auto& r : memory::rawStrings(memberRaw(*payload, "traps"))) {
      if (t.Traps.size() >= 2) break;
      t.Traps.push_back(namedItem("", r, source));
    }
    auto dec = payload->find("decisions");
    if (dec == payload->end() || !dec->is_array()) continue;
    for (const Json& e : *dec) {
      if (t.Decisions.size() >= 2) break;
      std::string text;
      if (e.is_string()) {
        text = e.get<std::string>();
      } else if (e.is_object()) {
        // decodeNoteItems is given a JSON array, so the single object is wrapped in brackets
        // first.
        std::vector<memory::NoteItem> items = memory::decodeNoteItems("[" + encodeJSON(e) + "]");
        if (items.empty()) continue;
        auto [title, body] = memory::noteTitleBody(items.front());
        text = memory::briefNoteText(title, firstLine(body), " — ");
      }
      // Other JSON types, such as a number, left the text empty and end here together with blank
      // strings.
      if (trimSpace(text).empty()) continue;
      t.Decisions.push_back(namedItem("", text, source));
    }
  }
  return t;
}

std::vector<std::string> renderNamedTopics(const std::vector<BriefNamedTopic>& topics) {
  std::vector<std::string> lines;
  if (topics.empty()) return lines;
  lines.emplace_back("");
  lines.emplace_back(kNamedTopicsHeader);
  for (const auto& t : topics) {
    std::string head = "### " + t.Topic;
    if (!t.At.empty()) {
      head += " — " + t.At;
      if (!t.By.empty()) head += " by " + t.By;
    }
    lines.push_back(std::move(head));
    // Next is not part of this test: a topic that has only a next step is shown as having no
    // record, and the step is not printed.
    if (t.Status.empty() && t.Decisions.empty() && t.Rules.empty() && t.Traps.empty()) {
      lines.emplace_back("(no record on this topic yet)");
      continue;
    }
    if (!t.Status.empty()) lines.push_back("status: " + t.Status);
    if (!t.Next.empty()) lines.push_back("next: " + t.Next);
    for (const auto& d : t.Decisions) {
      std::string l = "• decision: " + d.Text;
      if (!d.ID.empty()) l += " [" + d.ID + "]";
      lines.push_back(std::move(l));
    }
    for (const auto& r : t.Rules)
      lines.push_back("• rule: " + r.Text);
    for (const auto& r : t.Traps)
      lines.push_back("⚠ " + r.Text);
  }
  return lines;
}

}  // namespace zv::briefs
