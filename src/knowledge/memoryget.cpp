/*
 * Turns the arguments of one memory read into the text an agent receives. parsedAt picks a single
 * kind of answer by testing the arguments in a fixed order: briefs first, then events, a record by
 * id, start or resume, and last a filtered listing. One clock reading is taken at the entry and
 * passed down where a step needs the time. The resume path also keeps marks of what a reader was
 * served, so that an unchanged resume can be answered with a short text.
 */
#include "knowledge/memoryget.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "knowledge/briefseams.h"
#include "knowledge/doctext.h"
#include "knowledge/dossier.h"
#include "knowledge/journalsearch.h"
#include "knowledge/level1.h"
#include "knowledge/recordlookup.h"
#include "knowledge/resume.h"
#include "knowledge/retire.h"
#include "knowledge/retract.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/requests.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"

namespace zv::knowledge {

namespace {

// Trims the final line feeds of a text.
std::string trimRightLF(std::string s) {
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

// A time bound of the arguments; zero when the text reads as no time.
SysTime timeBound(const std::string& text, bool lower, SysTime now) {
  // The zero time stands for "no bound". parsedAt relies on this: with no query and two zero
  // bounds it resumes instead of listing.
  if (trimSpace(text).empty()) return SysTime{};
  return projects::parseEventTimeAt(text, lower, now);
}

bool isZero(SysTime t) {
  return t == SysTime{};
}

std::string projectMemoryBlock() {
  return agentsBlockText(appVersion());
}

std::string agentBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                       const std::string& root, const MemoryGetArgs& a, SysTime now) {
  // Joining and then trimming leaves no stray line feed when either part is empty: query "a"
  // without an intent gives just "a".
  std::string intentText = trimmed(a.Query + "\n" + a.Intent);
  std::string plan = plannerLiveOnText(root, sdb, a.Agent, intentText, true, now);
  std::string brief = memoryGetAgentBriefOpt(st, sdb, root, false, a);
  if (!plan.empty()) return plan + "\n" + brief;
  return brief;
}

std::string topicBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                       const std::string& root, const MemoryGetArgs& a) {
  // One supersede index for the whole brief: the dossier, its decisions and
  // the memories and notes they list read the same one.
  const memory::SupersedeIndex idx =
      sdb ? memory::loadSupersedeIndex(sdb) : memory::SupersedeIndex{};
  DossierInputs in;
  in.store = st;
  in.sdb = sdb;
  in.root = root;
  in.query = a.Intent;
  in.topic = a.Topic;
  in.author = a.Author;
  // Only a pointer is handed over, so idx has to outlive the dossier build and the decision lines
  // below.
  in.supersede = &idx;
  Dossier d = buildDossierOpt(in);
  std::vector<std::string> lines = dossierBrief(static_cast<int>(a.Limit), d);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  // The full checkpoint is added when the topic is young or the brief is thin. Three checkpoints
  // and ten lines add it, and so do five checkpoints and one line; five checkpoints and ten lines
  // do not.
  if (d.Checkpoint && (topicCheckpointCount(sdb, a.Topic, a.Author) < 4 || lines.size() < 2)) {
    text = trimmed(text + "\n\n" + briefFullCheckpointText(*d.Checkpoint));
  }
  std::vector<std::string> decisions = topicDecisionLines(sdb, a.Topic, &idx);
  // The heading appears only when there are decisions to put under it.
  if (decisions.empty()) return text;
  std::string out = text + "\n\ndecisions in force:\n";
  for (size_t i = 0; i < decisions.size(); ++i) {
    if (i) out += '\n';
    out += decisions[i];
  }
  return trimmed(out);
}

// Stacks up to three parts, each left out when empty: the request line on top, then the live plan,
// then the memory lines for the prompt.
std::string promptBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                        const std::string& root, const MemoryGetArgs& a, SysTime now) {
  std::string lines = promptMemoryBrief(st, sdb, root, a.Query, a.Agent);
  std::string plan = plannerLiveOnText(root, sdb, a.Agent, a.Query, false, now);
  std::string text = plan.empty() ? lines : trimmed(plan + "\n" + lines);
  overviewRequestOnPrompt(root, sdb, a.Agent, a.Query, now);
  std::string request = projects::projectRequestPromptLine(a.Agent);
  return request.empty() ? text : trimmed(request + "\n" + text);
}

std::string timeline(const projects::SessionsDBPtr& sdb, const MemoryGetArgs& a, SysTime since,
                     SysTime until) {
  projects::EventFilter f;
  f.Since = since;
  f.Until = until;
  f.Kind = a.Kind;
  // Without a query the topic serves as the search text, so asking for a topic's events narrows
  // the list.
  f.Query = a.Query.empty() ? a.Topic : a.Query;
  f.ObjectID = a.ID;
  // Anything outside 1 to 60, an unset 0 included, becomes 60.
  f.Limit = (a.Limit >= 1 && a.Limit <= 60) ? a.Limit : 60;
  return projects::renderEventsCompact(projects::listEvents(sdb, f));
}

// Tries the memory records first and the other record kinds second, so a memory wins if both know
// the id.
std::string recordText(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                       const std::string& id) {
  if (std::optional<memory::Memory> m = memory::getMemory(sdb, id)) {
    memory::SupersedeIndex idx = memory::loadSupersedeIndex(sdb);
    // The card shows whether the record was superseded, so both fields must be filled from the
    // index before it is rendered.
    m->SupersededBy = idx.hiderOf(m->ID);
    m->HistoryNote = idx.historyNote(m->ID);
    return memory::renderMemoryCard(*m) + "\n" + memory::prettyPayload(m->Payload, 0);
  }
  if (std::optional<Json> ans = recordByID(st, sdb, id)) {
    // Reached only when a record was found, so an unknown id is not reported as seen; memory
    // records return above without this call.
    level1Seen(sdb, {id});
    std::string text = renderRecordText(*ans);
    // A history note is put above the text, so a reader learns of it before reading the content.
    if (const Json* hn = findKey(*ans, "history_note");
        hn != nullptr && hn->is_string() && !hn->get<std::string>().empty())
      text = hn->get<std::string>() + "\n" + text;
    return text;
  }
  return "no record with id " + id +
         " (ids are exact; memory_get{query} or memory_get{events:true} to list what exists).";
}

// Answers a session start, a full resume or a plain one. The arguments are taken by value because
// the kind may be cleared here without changing the caller's copy.
std::string startOrResume(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                          const std::string& root, MemoryGetArgs a, SysTime now) {
  ResumeReader reader = resumeReader(a);
  if (!trimSpace(a.Start.Source).empty()) {
    resumeServedMark(root, reader, "start", now);
    return usageBudgetNoticeAppend(root, memoryStartText(st, sdb, root, now, a));
  }
  const bool full = resumeFullWanted(a);
  // Cleared so that the steps below see a blank kind: the resume is built as an ordinary one and
  // can still be marked as served.
  if (full) a.Kind.clear();
  const bool plain = !full && resumeIsPlain(a);
  std::optional<ResumeMark> mark;
  if (plain) {
    mark = resumeServedLookup(root, reader, now);
    // A mark of another kind can be answered before the resume is built. A "resume" mark has to
    // wait, since only the finished text shows whether anything changed.
    if (mark && mark->kind != "resume") {
      if (auto t = resumeAlreadyText(sdb, *mark, reader, now)) return *t;
    }
  }
  std::string text = memoryResumeTextAt(st, sdb, root, a, now);
  // The same text was served before, so the short answer replaces it. If resumeAlreadyText gives
  // nothing, the whole text is sent after all.
  if (mark && mark->kind == "resume" && resumeSameText(*mark, text)) {
    if (auto t = resumeAlreadyText(sdb, *mark, reader, now)) return *t;
  }
  // Only a resume without topic and kind is remembered; a narrower one would otherwise pass for
  // the whole. The mark needs the text, so it must come before the move in the next step.
  if (a.Topic.empty() && trimSpace(a.Kind).empty()) resumeServedMarkResume(root, reader, text, now);
  return usageBudgetNoticeAppend(root, std::move(text));
}

std::string listing(const projects::SessionsDBPtr& sdb, const MemoryGetArgs& a, SysTime since,
                    SysTime until, bool history) {
  memory::MemoryQuery q;
  q.since = since;
  q.until = until;
  q.topic = a.Topic;
  q.query = a.Query;
  q.author = a.Author;
  // A limit of 0 or 21 gives 5 records, while 20 is kept.
  q.limit = (a.Limit >= 1 && a.Limit <= 20) ? static_cast<int>(a.Limit) : 5;
  q.currentOnly = !history;
  std::vector<memory::Memory> records = memory::listMemories(sdb, q);
  std::string journal;
  // The journal is searched only for a query, and its hits are shown even if no memory record
  // matches.
  if (!a.Query.empty())
    journal =
        renderJournalSearch(journalSearch(sdb, a.Topic, a.Query, since, std::nullopt, until, 8));
  if (records.empty()) {
    std::string out = "no memory matches.";
    if (!journal.empty()) out += "\n\n" + journal;
    return out;
  }
  std::string out =
      fmt::format("{} memor{}, newest first\n", records.size(), records.size() == 1 ? "y" : "ies");
  for (size_t i = 0; i < records.size(); ++i) {
    out += "\n" + memory::renderMemoryCard(records[i]) + "\n";
    // Only the newest record comes with its payload; the others are cards, and their ids lead to
    // the full text through recordText.
    if (i == 0) out += memory::prettyPayload(records[i].Payload, 6000) + "\n";
  }
  if (!journal.empty()) out += "\n" + journal + "\n";
  return trimRightLF(std::move(out));
}

// The order of the tests decides between mixed arguments. Events with an id give a timeline
// filtered by that id, not the record, and a brief with an id is still a brief.
std::string parsedAt(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                     const std::string& root, const MemoryGetArgs& a, SysTime now) {
  const SysTime since = timeBound(a.Since, true, now);
  const SysTime until = timeBound(a.Until, false, now);
  const bool history = !a.Events && memory::memoryGetHistory(a.Kind);
  if (a.BriefBlock) return projectMemoryBlock();
  // Events switch this off, since there the kind is an event filter and not a wish for a brief.
  if (!a.Events && equalFold(trimSpace(a.Kind), "brief")) return agentBrief(st, sdb, root, a, now);
  if (a.Brief) {
    // A query takes precedence over a topic: the topic brief is given only when no query came
    // along.
    if (a.Query.empty() && !a.Topic.empty()) return topicBrief(st, sdb, root, a);
    return promptBrief(st, sdb, root, a, now);
  }
  if (a.Events) return timeline(sdb, a, since, until);
  if (!a.ID.empty()) return recordText(st, sdb, a.ID);
  // A topic alone ends up here and resumes that topic; it takes a query or a readable time bound
  // to get a listing.
  if (a.Query.empty() && isZero(since) && isZero(until))
    return startOrResume(st, sdb, root, a, now);
  return listing(sdb, a, since, until, history);
}

}  // namespace

std::string resumeReportLine() {
  return "\nIn your last memory_set add report: {vote 1-10, notes}; " + std::string(brand::kName) +
         " measures the rest of your session report.\n";
}

std::string memoryGet(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                      const std::string& root, std::string_view rawArgs) {
  MemoryGetArgs a = decodeMemoryGetArgs(rawArgs);
  std::string answer = memoryGetParsed(st, sdb, root, a);
  // The document head belongs only to a plain topic read: a resume or listing with a topic, not a
  // record, timeline or brief. Callers of memoryGetParsed get the answer without it.
  const bool headAllowed = !a.Topic.empty() && a.ID.empty() && !a.Events && !a.Brief &&
                           !a.BriefBlock && !equalFold(trimSpace(a.Kind), "brief");
  if (headAllowed) {
    DocHeadArgs h;
    h.topic = a.Topic;
    h.kind = a.Kind;
    h.id = a.ID;
    h.events = a.Events;
    h.brief = a.Brief;
    h.briefBlock = a.BriefBlock;
    std::string head = docHeadFor(sdb, h);
    if (!head.empty()) return head + "\n\n" + answer;
  }
  return answer;
}

std::string memoryGetParsed(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, const MemoryGetArgs& a) {
  // The clock is read once here, so relative time bounds and served marks within one answer agree
  // on the moment.
  return parsedAt(st, sdb, root, a, nowTime());
}

std::string memoryResumeText(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                             const std::string& root, const MemoryGetArgs& a) {
  return memoryResumeTextAt(st, sdb, root, a, nowTime());
}

std::string memoryResumeTextAt(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                               const std::string& root, const MemoryGetArgs& a, SysTime now) {
  const bool history = memory::memoryGetHistory(a.Kind);
  std::string out;
  memory::MemoryQuery q;
  q.topic = a.Topic;
  q.author = a.Author;
  // Only the newest matching record is needed; older ones are left to the listing.
  q.limit = 1;
  q.currentOnly = !history;
  std::vector<memory::Memory> newest = memory::listMemories(sdb, q);
  // The planning source and the team's tasks are shown for team projects only, whereas personal
  // tasks follow for any project that has them.
  if (projects::teamProjectForRoot(root)) {
    std::string source = managerTaskSource(sdb);
    if (source == brand::kSlug) {
      out += "planning source: " + std::string(brand::kName) + " (the team plan is edited in the " +
             std::string(brand::kName) + " Manager)\n";
    } else {
      out += "planning source: " + source + " (structure read-only here, kept in " + source +
             " by the company hub; " + std::string(brand::kName) + " adds % and standups)\n";
    }
    if (std::string tasks = renderMyTasks(sdb); !tasks.empty()) out += tasks + "\n";
  }
  if (std::string personal = renderMyPersonalTasks(sdb); !personal.empty()) out += personal + "\n";
  std::string topic = a.Topic;
  // Points into newest, which must stay unchanged until the dossier status has been written.
  const memory::Memory* rec = newest.empty() ? nullptr : &newest.front();
  if (rec != nullptr) {
    out +=
        memory::renderMemoryCard(*rec) + "\n" + memory::prettyPayload(rec->Payload, 6000) + "\n\n";
    // Without a topic in the arguments the dossier follows the newest record's topic, so card and
    // dossier speak of the same work.
    if (topic.empty()) topic = rec->Topic;
  }
  Dossier d = buildDossierOpt(st, sdb, root, a.Intent, topic, history, SysTime{}, "", "", a.Author);
  // Says why the dossier has no checkpoint and names the record shown above it. With neither a
  // checkpoint nor a record, the status stays as the dossier set it.
  if (!d.Checkpoint && rec != nullptr)
    d.Status =
        "(no journal checkpoint for this topic \xE2\x80\x94 the memory above is the last "
        "record: " +
        rec->ID + ")";
  out += renderDossierText(a.Intent, topic, d, now);
  if (std::string review = codemapsReviewText(sdb, now); !review.empty())
    out += "\n" + review + "\n";
  out += resumeReportLine();
  return out;
}

std::string legacyCodeMemoryText(const std::string& notice, std::string_view rawArgs,
                                 const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                 const std::string& root) {
  // The hook is told of the call even when the project's databases are not there; an empty root
  // then marks that case.
  if (BriefSeams s = briefSeams(); s.legacyCodeMemoryCalled)
    s.legacyCodeMemoryCalled(rawArgs, (st && sdb) ? root : std::string());
  if (!st || !sdb) return notice;
  std::string resume = memoryGetBudgeted(st, sdb, root, "{}");
  // The limit counts bytes of the resume alone. The marker is added after the cut and the notice
  // goes before it, so the answer may be longer than kLegacyResumeCut.
  if (resume.size() > kLegacyResumeCut)
    resume = std::string(utf8CutBytes(resume, kLegacyResumeCut)) + std::string(kLegacyCutMarker);
  return notice + "\n\n" + resume;
}

}  // namespace zv::knowledge
