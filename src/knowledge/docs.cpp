/*
 * Turns requests to change a doc into journal events of type "doc" and folds such events back into
 * current docs. A write runs from memorySetDoc through docPayloadFromRaw to docSet, which loads
 * the current doc, drops what has not changed and appends one event for the rest. A read lists
 * events, decodes them and replays them by time in foldDocs. No state is kept between calls, so
 * both directions must agree on normSectionName and on the lower-cased topic as the key.
 */
#include "knowledge/docs.h"

#include <algorithm>
#include <set>

#include "base/recordreader.h"
#include "base/text.h"
#include "memory/records.h"

namespace zv::knowledge {

namespace {

// An em dash in UTF-8 with a blank on each side.
const char* kDash = " \xE2\x80\x94 ";

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Go's %q of a list: each item quoted, separated by blanks, in brackets.
std::string quoteList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += quoteQ(v[i]);
  }
  return out + "]";
}

bool containsFold(const std::vector<std::string>& v, std::string_view s) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& x) { return equalFold(x, s); });
}

// The pointer points into d.Sections, so it holds only while that doc lives and its sections stay
// unmoved. Null means the doc has no such current section.
const DocSection* sectionFold(const Doc& d, std::string_view name) {
  for (const DocSection& s : d.Sections)
    if (equalFold(s.Name, name)) return &s;
  return nullptr;
}

// The key of the map foldDocs builds; loadDoc must look topics up through the same function or it
// would miss them.
std::string lowerTopic(std::string_view t) {
  return toLower(t);
}

}  // namespace

std::string encodeDocPayload(const DocPayload& p) {
  Json j = Json::object();
  j["doc"] = p.Doc;
  if (!p.Topic.empty()) j["topic"] = p.Topic;
  if (!p.Title.empty()) j["title"] = p.Title;
  if (!p.Sections.empty()) {
    // The map puts the names in byte order and lets the last value win when a name occurs twice.
    std::map<std::string, std::string> sorted;
    for (const auto& [k, v] : p.Sections)
      sorted[k] = v;
    Json s = Json::object();
    for (const auto& [k, v] : sorted)
      s[k] = rawJSON(v);
    j["sections"] = std::move(s);
  }
  if (!p.Retract.empty()) j["retract"] = p.Retract;
  if (!p.Reason.empty()) j["reason"] = p.Reason;
  if (!p.Summary.empty()) j["summary"] = p.Summary;
  if (!p.From.empty()) j["from"] = p.From;
  if (!p.Op.empty()) j["op"] = p.Op;
  return encodeJSON(j);
}

Json docSectionToJson(const DocSection& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  // A retraction has no value, so the key is left out instead of being written as null.
  if (!s.Value.empty()) j["value"] = rawJSON(s.Value);
  j["version"] = s.Version;
  if (!s.By.empty()) j["by"] = s.By;
  j["at"] = formatOffsetTime(s.At);
  j["event_id"] = s.EventID;
  if (s.Retracted) j["retracted"] = true;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  if (!s.SupersededBy.empty()) j["superseded_by"] = s.SupersededBy;
  return j;
}

Json docToJson(const Doc& d) {
  Json j = Json::object();
  j["topic"] = d.Topic;
  if (!d.Title.empty()) j["title"] = d.Title;
  Json secs = Json::array();
  for (const DocSection& s : d.Sections)
    secs.push_back(docSectionToJson(s));
  j["sections"] = std::move(secs);
  j["created"] = formatOffsetTime(d.Created);
  j["updated"] = formatOffsetTime(d.Updated);
  if (!d.UpdatedBy.empty()) j["updated_by"] = d.UpdatedBy;
  j["changes"] = d.Changes;
  if (!d.History.empty()) {
    Json h = Json::array();
    for (const DocSection& s : d.History)
      h.push_back(docSectionToJson(s));
    j["history"] = std::move(h);
  }
  return j;
}

Json docSetResultToJson(const DocSetResult& r) {
  Json j = Json::object();
  j["topic"] = r.Topic;
  if (!r.EventID.empty()) j["event_id"] = r.EventID;
  // "changed" is present even when nothing changed, as an empty array, unlike "unchanged" and
  // "retracted", which are left out when empty.
  j["changed"] = r.Changed.empty() ? Json::array() : Json(r.Changed);
  if (!r.Unchanged.empty()) j["unchanged"] = r.Unchanged;
  if (!r.Retracted.empty()) j["retracted"] = r.Retracted;
  if (r.Created) j["created"] = true;
  j["text"] = r.Text;
  return j;
}

// Length is measured in bytes after trimming: " Rules " gives "rules", while "my rules" and "a/b"
// give "". What an empty result means is up to the caller: foldDocs skips the name, docSet refuses
// the whole change if it was a section to set.
std::string normSectionName(std::string_view name) {
  std::string n = toLower(trimSpace(name));
  if (n.empty() || n.size() > 40) return "";
  if (n.find_first_of(" \t\n/\\") != std::string::npos) return "";
  return n;
}

// The comparison is exact, so the name must already be normalised. "rules" ranks 2; an unlisted
// name such as "owner" ranks 8, behind all listed ones. The loop bound must match the length of
// the array.
int docSectionRank(std::string_view name) {
  static const char* kOrder[] = {"summary", "flow",  "rules", "decisions",
                                 "traps",   "files", "docs",  "superseded"};
  for (int i = 0; i < 8; ++i)
    if (name == kOrder[i]) return i;
  return 8;
}

std::optional<DocPayload> decodeDocPayload(const memory::JournalEvent& e) {
  if (e.Type != "doc") return std::nullopt;
  RecordReader r = RecordReader::fromText(e.Payload);
  if (!r.isObject()) return std::nullopt;
  DocPayload p;
  std::string sections;
  r.boolean("doc", p.Doc)
      .text("topic", p.Topic)
      .text("title", p.Title)
      .raw("sections", sections)
      .texts("retract", p.Retract)
      .text("reason", p.Reason)
      .text("summary", p.Summary)
      .text("from", p.From)
      .text("op", p.Op);
  // An event whose payload the reader rejects is dropped whole; foldDocs then neither counts it as
  // a change nor takes any section from it.
  if (!r.error().isOk()) return std::nullopt;
  if (!sections.empty()) {
    auto members = parseObjectRaw(sections);
    if (!members) return std::nullopt;
    // A name given twice keeps its last value, in byte order of names.
    std::map<std::string, std::string> sorted;
    for (auto& [k, v] : *members)
      sorted[k] = v;
    p.Sections.assign(sorted.begin(), sorted.end());
  }
  return p;
}

// Replays the events oldest first. Each section set or retracted passes through the record lambda,
// which numbers it, links the history and updates the current sections. Undecodable events leave
// no trace, not even an empty doc.
std::map<std::string, Doc> foldDocs(const std::vector<memory::JournalEvent>& events, bool history) {
  std::vector<const memory::JournalEvent*> evs;
  for (const memory::JournalEvent& e : events)
    if (e.Type == "doc") evs.push_back(&e);
  // The sort must be stable: events of equal time keep the order of the list, and the later one in
  // it wins.
  std::stable_sort(evs.begin(), evs.end(),
                   [](const memory::JournalEvent* a, const memory::JournalEvent* b) {
                     return a->TS.time < b->TS.time;
                   });
  std::map<std::string, Doc> docs;
  // Counted per topic and section and not reset by a retraction: set, retract, set again gives
  // versions 1, 2 and 3.
  std::map<std::pair<std::string, std::string>, int> versions;
  // An index stays valid when History grows; a pointer to the entry could dangle after a
  // push_back.
  std::map<std::pair<std::string, std::string>, size_t> lastAt;  // index in History
  for (const memory::JournalEvent* e : evs) {
    std::optional<DocPayload> p = decodeDocPayload(*e);
    if (!p) continue;
    const std::string key = lowerTopic(e->Topic);
    auto [it, fresh] = docs.try_emplace(key);
    Doc& d = it->second;
    // The first event that decodes fixes the spelling and the creation time; later spellings of
    // the topic are folded into the same doc.
    if (fresh) {
      d.Topic = e->Topic;
      d.Created = e->TS;
    }
    ++d.Changes;
    d.Updated = e->TS;
    d.UpdatedBy = e->Actor;
    // A blank title leaves the former one standing, so a change without a title does not clear it.
    if (std::string t(trimSpace(p->Title)); !t.empty()) d.Title = t;
    auto record = [&](DocSection v) {
      const auto vk = std::make_pair(key, v.Name);
      v.Version = ++versions[vk];
      if (history) {
        // The earlier entry of this section learns which event replaced it. A retraction counts as
        // a replacement too.
        if (auto prev = lastAt.find(vk); prev != lastAt.end())
          d.History[prev->second].SupersededBy = e->ID;
        lastAt[vk] = d.History.size();
        d.History.push_back(v);
      }
      auto cur = std::find_if(d.Sections.begin(), d.Sections.end(),
                              [&](const DocSection& s) { return s.Name == v.Name; });
      // Retracting takes the section out of the current list; its trace remains in History when
      // that was asked for. A name that is not current still uses up a version number.
      if (v.Retracted) {
        if (cur != d.Sections.end()) d.Sections.erase(cur);
      } else if (cur != d.Sections.end()) {
        *cur = std::move(v);
      } else {
        d.Sections.push_back(std::move(v));
      }
    };
    for (const auto& [k, v] : p->Sections) {
      std::string name = normSectionName(k);
      if (name.empty()) continue;
      DocSection s;
      s.Name = name;
      s.Value = v;
      s.By = e->Actor;
      s.At = e->TS;
      s.EventID = e->ID;
      record(std::move(s));
    }
    // Retractions run after the sections of the same event, so a name found in both ends up
    // retracted.
    for (const std::string& r : p->Retract) {
      std::string name = normSectionName(r);
      if (name.empty()) continue;
      DocSection s;
      s.Name = name;
      s.By = e->Actor;
      s.At = e->TS;
      s.EventID = e->ID;
      s.Retracted = true;
      s.Reason = p->Reason;
      record(std::move(s));
    }
  }
  for (auto& [k, d] : docs) {
    std::stable_sort(d.Sections.begin(), d.Sections.end(),
                     [](const DocSection& a, const DocSection& b) {
                       int ra = docSectionRank(a.Name), rb = docSectionRank(b.Name);
                       if (ra != rb) return ra < rb;
                       return a.Name < b.Name;
                     });
  }
  return docs;
}

std::vector<memory::JournalEvent> docEvents(const projects::SessionsDBPtr& sdb) {
  if (!sdb) return {};
  std::vector<memory::JournalEvent> out;
  for (memory::JournalEvent& e : memory::JournalStore(sdb).List(""))
    if (e.Type == "doc") out.push_back(std::move(e));
  return out;
}

std::optional<Doc> loadDoc(const projects::SessionsDBPtr& sdb, std::string_view topic,
                           bool history) {
  std::string t(trimSpace(topic));
  if (t.empty() || !sdb) return std::nullopt;
  // The list for t can hold other topics under it, so the doc is picked out of the fold by its
  // exact key. A doc whose sections were all retracted is still returned, with no sections;
  // listDocs leaves such docs out.
  std::map<std::string, Doc> docs = foldDocs(memory::JournalStore(sdb).List(t), history);
  auto it = docs.find(lowerTopic(t));
  if (it == docs.end()) return std::nullopt;
  return std::move(it->second);
}

std::vector<Doc> listDocs(const projects::SessionsDBPtr& sdb, std::string_view prefix) {
  if (!sdb) return {};
  std::string p(trimSpace(prefix));
  // "Flow." and "Flow" thus list the same docs, and a prefix of dots alone lists as the empty one.
  while (!p.empty() && p.back() == '.')
    p.pop_back();
  std::vector<Doc> out;
  for (auto& [k, d] : foldDocs(memory::JournalStore(sdb).List(p), false))
    if (!d.Sections.empty()) out.push_back(std::move(d));
  return out;
}

bool rawEqualJSON(std::string_view a, std::string_view b) {
  Result<std::string> ca = canonicalJSONText(a);
  Result<std::string> cb = canonicalJSONText(b);
  // When either text has no canonical form, the trimmed texts are compared byte for byte, so
  // equality still has an answer.
  if (!ca || !cb) return trimSpace(a) == trimSpace(b);
  return *ca == *cb;
}

// Reads a request without touching the store. Blank fields are filled from the defaults first,
// because the effective op decides how "sections" is read: as values to set or as names to
// retract.
Result<DocPayload> docPayloadFromRaw(std::string_view raw, std::string_view defTopic,
                                     std::string_view defOp, std::string_view defReason) {
  RecordReader r = RecordReader::fromText(raw);
  DocPayload p;
  std::string sections;
  r.text("topic", p.Topic)
      .text("title", p.Title)
      .raw("sections", sections)
      .texts("retract", p.Retract)
      .text("reason", p.Reason)
      .text("op", p.Op)
      .text("from", p.From);
  if (!r.error().isOk())
    return Status::invalidArgument("doc must be an object {topic, sections:{\xE2\x80\xA6}}: " +
                                   r.error().message());
  p.Topic = std::string(trimSpace(p.Topic));
  if (p.Topic.empty()) p.Topic = std::string(trimSpace(defTopic));
  if (p.Op.empty()) p.Op = std::string(defOp);
  if (p.Reason.empty()) p.Reason = std::string(defReason);
  std::string_view s = trimSpace(sections);
  // Taken after the default op was filled in, so an op given beside the doc counts like one inside
  // it.
  const bool retract = equalFold(trimSpace(p.Op), "retract");
  if (!s.empty() && s != "null") {
    // The list form names sections without values, as in ["rules","flow"] with op retract. With
    // another op it is refused, since there would be nothing to set.
    if (s.front() == '[') {
      Result<Json> list = parseJSON(s);
      bool strings =
          list && list->is_array() &&
          std::all_of(list->begin(), list->end(), [](const Json& e) { return e.is_string(); });
      if (!strings)
        return Status::invalidArgument(
            "doc.sections as a list must be section names: " +
            (list ? std::string("json: cannot unmarshal a non-string element into a name")
                  : list.message()));
      if (!retract)
        return Status::invalidArgument(
            "doc.sections is a list of names only with op=retract; to set sections send an "
            "object {\"rules\":[\xE2\x80\xA6]} \xE2\x80\x94 nothing was saved");
      for (const Json& e : *list)
        p.Retract.push_back(e.get<std::string>());
    } else {
      auto members = parseObjectRaw(s);
      if (!members)
        return Status::invalidArgument("doc.sections must be an object {name: value}: " +
                                       members.message());
      // With op retract an object is read for its names alone: {"rules":["x"]} retracts "rules"
      // and its value is dropped.
      if (retract) {
        for (auto& [k, v] : *members)
          p.Retract.push_back(k);
      } else {
        p.Sections = std::move(*members);
      }
    }
  }
  // Sorting does not remove repeats; docSet does that when it collects the retractions.
  std::sort(p.Retract.begin(), p.Retract.end());
  return p;
}

// Sorts the request into changed, unchanged and retracted against the current doc, then stores
// what differs as one event. The refusals for topic, names and size come before the append, so a
// refused change leaves nothing half written.
Result<DocSetResult> docSet(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, std::string_view actor, bool dryRun,
                            const DocPayload& change) {
  DocSetResult res;
  std::string topic(trimSpace(change.Topic));
  if (topic.empty())
    return Status::invalidArgument(
        "doc needs a topic (doc.topic or the memory's topic) \xE2\x80\x94 nothing was saved");
  if (equalFold(topic, kDocsIndexTopic))
    return Status::invalidArgument(
        std::string(kDocsIndexTopic) +
        " is generated from the docs (GET /docs): write the sections on the topic of each doc "
        "instead \xE2\x80\x94 nothing was saved");
  const bool retractOp = equalFold(trimSpace(change.Op), "retract");
  // A named constant, so both arms of the choice below are const lvalues and the reference binds
  // to the caller's sections without a copy.
  const std::vector<std::pair<std::string, std::string>> noSections;
  const auto& sections = retractOp ? noSections : change.Sections;
  if (sections.empty() && change.Retract.empty())
    return Status::invalidArgument(
        "doc needs sections ({\"summary\":\xE2\x80\xA6, \"rules\":[\xE2\x80\xA6], "
        "\xE2\x80\xA6}) or retract ([names]) \xE2\x80\x94 nothing was saved");
  // Without a journal store this finds no doc, so a dry run still gives an answer and reports a
  // new doc; a real write is refused further down.
  std::optional<Doc> cur = loadDoc(sdb, topic, false);
  if (cur) {
    // An existing doc keeps its spelling: a change sent to "flow.login" goes to "Flow.Login" if
    // that is how the doc began.
    topic = cur->Topic;
  } else {
    res.Created = true;
  }
  res.Topic = topic;
  // Topic and Op stay empty here and so stay out of the stored payload; the event carries the
  // topic, and the fold reads it from there.
  DocPayload np;
  np.Doc = true;
  np.Reason = std::string(trimSpace(change.Reason));
  np.From = change.From;
  std::string title(trimSpace(change.Title));
  const bool newTitle = !title.empty() && (!cur || title != cur->Title);
  if (newTitle) np.Title = title;

  std::vector<std::string> invalid, retract;
  for (const auto& [k, v] : sections) {
    std::string name = normSectionName(k);
    if (name.empty()) {
      invalid.push_back(k);
      continue;
    }
    std::string value(trimSpace(v));
    // null, an empty string or nothing at all retracts the section.
    if (value.empty() || value == "null" || value == "\"\"") {
      // "[]" and "{}" do not count as empty: they are stored as values. Whether the doc has the
      // section at all is checked later, together with the names from change.Retract.
      retract.push_back(name);
      continue;
    }
    const DocSection* have = cur ? sectionFold(*cur, name) : nullptr;
    if (have != nullptr && rawEqualJSON(have->Value, value)) {
      if (std::find(res.Unchanged.begin(), res.Unchanged.end(), name) == res.Unchanged.end())
        res.Unchanged.push_back(name);
      continue;
    }
    // Names that normalise alike, such as "Rules" and "rules", share one entry: the last differing
    // value wins and the name is listed once as changed.
    auto at = std::find_if(np.Sections.begin(), np.Sections.end(),
                           [&](const auto& m) { return m.first == name; });
    if (at != np.Sections.end()) {
      at->second = value;
    } else {
      np.Sections.emplace_back(name, value);
      res.Changed.push_back(name);
    }
  }
  // Checked after the loop so that the message can name all the invalid sections at once.
  if (!invalid.empty())
    return Status::invalidArgument(
        "invalid section name(s) " + quoteList(invalid) +
        ": one word, no spaces or slashes \xE2\x80\x94 nothing was saved");
  // Invalid names are skipped here without an error, unlike those of sections to set.
  for (const std::string& r : change.Retract)
    if (std::string n = normSectionName(r); !n.empty()) retract.push_back(n);
  for (const std::string& n : retract) {
    // Retracting what the doc does not have is dropped, so it cannot cause an event by itself.
    if (!cur || sectionFold(*cur, n) == nullptr) continue;
    if (!containsFold(res.Retracted, n)) res.Retracted.push_back(n);
  }
  np.Retract = res.Retracted;
  std::sort(res.Changed.begin(), res.Changed.end());
  std::sort(res.Unchanged.begin(), res.Unchanged.end());
  // No event is written and EventID stays empty. A new title alone is enough to get past this
  // point.
  if (res.Changed.empty() && res.Retracted.empty() && !newTitle) {
    res.Text =
        "doc " + topic + " unchanged (sections already current: " + join(res.Unchanged, ", ") + ")";
    return res;
  }
  // Retracted names get a minus sign: "rules" changed and "flow" retracted gives the summary "doc:
  // rules, -flow".
  std::vector<std::string> items = res.Changed;
  for (const std::string& r : res.Retracted)
    items.push_back("-" + r);
  if (items.empty()) items.push_back("title");
  np.Summary = compactText("doc: " + join(items, ", "), 200);
  const std::string encoded = encodeDocPayload(np);
  // Measured on the encoded payload, with keys and summary included; exactly 16384 bytes still
  // pass. The check stands before the dry run returns, so a dry run reports the same refusal a
  // real one would.
  if (encoded.size() > kDocChangeCap)
    return Status::invalidArgument("doc change is " + std::to_string(encoded.size()) +
                                   " bytes, the cap is " + std::to_string(kDocChangeCap) +
                                   " \xE2\x80\x94 send fewer sections per call (each one is "
                                   "replaced on its own) \xE2\x80\x94 nothing was saved");
  const std::string verb = res.Created ? "created" : "updated";
  if (dryRun) {
    res.Text = "doc " + topic + " would be " + verb + ": " + join(items, ", ");
    return res;
  }
  if (!sdb) return Status::error("journal store unavailable");
  memory::JournalEvent e;
  e.Topic = topic;
  e.Type = "doc";
  e.Payload = encoded;
  e.Actor = std::string(actor);
  for (const auto& [k, v] : np.Sections) {
    // Only a "files" section that changes in this call names files for the event; an unchanged one
    // is not in np.Sections.
    if (k != "files") continue;
    for (const std::string& f : memory::rawStrings(v)) {
      std::string p(trimSpace(f));
      // An entry with a blank or line feed inside is not taken as a path. It remains in the
      // section's value and is merely not linked to the event.
      if (p.empty() || p.find_first_of(" \n") != std::string::npos) continue;
      e.Files.push_back({p, ""});
    }
  }
  if (!e.Files.empty() && st) memory::attachJournalFiles(st, e);
  memory::JournalStore js(sdb);
  Result<projects::TeamShareResult> put = js.AppendShared(e);
  if (!put) return put.status();
  // The id is read from e after the append; nothing above sets it.
  res.EventID = e.ID;
  res.Text = "doc " + topic + " " + verb + " (" + e.ID + "): " + join(items, ", ");
  if (!res.Unchanged.empty())
    res.Text += std::string(kDash) + "unchanged: " + join(res.Unchanged, ", ");
  (void)root;
  return res;
}

// The text search is a cheap way out before parsing. The value must be an object: stored doc
// changes carry "doc":true and give false. If the key is repeated, the last one counts.
bool payloadHasDoc(std::string_view payload) {
  if (payload.empty() || payload.find("\"doc\"") == std::string_view::npos) return false;
  auto members = parseObjectRaw(payload);
  if (!members) return false;
  const std::string* doc = nullptr;
  for (const auto& [k, v] : *members)
    if (k == "doc") doc = &v;
  return doc != nullptr && hasPrefix(trimSpace(*doc), "{");
}

Result<std::string> memorySetDoc(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                 const std::string& root, std::string_view actor,
                                 std::string_view op, std::string_view topicArg,
                                 std::string_view payload) {
  std::map<std::string, std::string> obj;
  if (auto members = parseObjectRaw(payload)) {
    for (auto& [k, v] : *members)
      obj[k] = v;
  }
  // Gives the raw JSON of a key, or an empty string when it is absent; strings still have their
  // quotes and go through rawString.
  auto member = [&](const char* k) -> std::string {
    auto it = obj.find(k);
    return it == obj.end() ? std::string() : it->second;
  };
  std::string defReason = memory::rawString(member("reason"));
  std::string defOp(op);
  // The call's own op and topic win over those in the payload, and both are mere defaults for what
  // the doc object itself says.
  if (defOp.empty()) defOp = memory::rawString(member("op"));
  std::string defTopic(trimSpace(topicArg));
  if (defTopic.empty()) defTopic = memory::rawString(member("topic"));
  Result<DocPayload> change = docPayloadFromRaw(member("doc"), defTopic, defOp, defReason);
  if (!change) return change.status();
  // The doc is written before the other keys are looked at, so stray keys add a notice to the
  // answer but do not stop the write.
  Result<DocSetResult> res = docSet(st, sdb, root, actor, false, *change);
  if (!res) return res.status();
  // Keys that bring no notice when they stand next to "doc". The rest are named in byte order, as
  // obj is a sorted map.
  static const std::set<std::string> kKept = {"op", "doc", "topic", "reason", "report", "summary"};
  std::vector<std::string> others;
  for (const auto& [k, v] : obj)
    if (kKept.count(k) == 0) others.push_back(k);
  if (others.empty()) return res->Text;
  return res->Text + "\n  ! keys next to doc are not stored (" + join(others, ", ") +
         "): send them in their own memory_set";
}

}  // namespace zv::knowledge
