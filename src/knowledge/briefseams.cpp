/*
 * Routes brief, task and prompt calls to functions kept in a BriefSeams table, and builds a few
 * texts itself. Each wrapper takes one snapshot through seamsRef, calls the matching entry when it
 * is set and otherwise falls back: to an empty text, a plain memory read, the input unchanged or a
 * fixed text. The table is state of projects::services(), so setBriefSeams has to run before the
 * calls that should see it. From assembleBrief down, the functions do not use the table and depend
 * on their arguments and the brand constants.
 */
#include "knowledge/briefseams.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/json.h"
#include "base/seam.h"
#include "base/text.h"
#include "base/version.h"
#include "knowledge/memoryget.h"
#include "projects/services.h"

namespace zv::knowledge {

namespace {
// The run's table, as one snapshot for the whole call.
std::shared_ptr<const BriefSeams> seamsRef() {
  // Callers keep this pointer in a local while an entry runs: the entry lives in the table, and a
  // bare reference would dangle once the last owner let go.
  return projects::services().state<Seam<BriefSeams>>().ref();
}
}  // namespace

void setBriefSeams(BriefSeams s) {
  // The table is handed over whole. To change one entry and keep the others, start from the copy
  // that briefSeams returns.
  projects::services().state<Seam<BriefSeams>>().set(std::move(s));
}

BriefSeams briefSeams() {
  // Returns a copy, so changing it has no effect until it is passed to setBriefSeams.
  return *seamsRef();
}

std::string memoryGetAgentBriefOpt(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                   const std::string& root, bool flag, const MemoryGetArgs& a) {
  const std::shared_ptr<const BriefSeams> sp = seamsRef();
  const BriefSeams& s = *sp;
  if (s.memoryGetAgentBriefOpt) return s.memoryGetAgentBriefOpt(st, sdb, root, flag, a);
  // The fallback is ordinary text, not an error status, and it names the calls that do work so
  // that the reader can go on.
  return "memory_get kind \"brief\": the agent brief is not available yet in this build - "
         "memory_get with no arguments gives the resume, memory_get{query} lists what matches.";
}

std::string promptMemoryBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view prompt,
                              std::string_view agent) {
  const std::shared_ptr<const BriefSeams> sp = seamsRef();
  const BriefSeams& s = *sp;
  if (s.promptMemoryBrief) return s.promptMemoryBrief(st, sdb, root, prompt, agent);
  return "";
}

std::string memoryGetBudgeted(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view rawArgs) {
  const std::shared_ptr<const BriefSeams> sp = seamsRef();
  const BriefSeams& s = *sp;
  if (s.memoryGetBudgeted) return s.memoryGetBudgeted(st, sdb, root, rawArgs);
  return memoryGet(st, sdb, root, rawArgs);
}

std::string memoryStartText(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, SysTime now, const MemoryGetArgs& a) {
  const std::shared_ptr<const BriefSeams> sp = seamsRef();
  const BriefSeams& s = *sp;
  if (s.memoryStartText) return s.memoryStartText(st, sdb, root, now, a);
  // The caller's now is passed on either way instead of reading a clock here; note that the
  // fallback takes it last, the entry before a.
  return memoryResumeTextAt(st, sdb, root, a, now);
}

std::string renderMyTasks(const projects::SessionsDBPtr& sdb) {
  const std::shared_ptr<const BriefSeams> sp = seamsRef();
  const BriefSeams& s = *sp;
  return s.renderMyTasks ? s.renderMyTasks(sdb) : std::string();
}

std::string renderMyPersonalTasks(const projects::SessionsDBPtr& sdb) {
  const std::shared_ptr<const BriefSeams> sp = seamsRef();
  const BriefSeams& s = *sp;
  return s.renderMyPersonalTasks ? s.renderMyPersonalTasks(sdb) : std::string();
}

std::string plannerLiveOnText(const std::string& root, const projects::SessionsDBPtr& sdb,
                              std::string_view agent, std::string_view text, bool brief,
                              SysTime now) {
  const std::shared_ptr<const BriefSeams> sp = seamsRef();
  const BriefSeams& s = *sp;
  return s.plannerLiveOnText ? s.plannerLiveOnText(root, sdb, agent, text, brief, now)
                             : std::string();
}

void overviewRequestOnPrompt(const std::string& root, const projects::SessionsDBPtr& sdb,
                             std::string_view agent, std::string_view prompt, SysTime now) {
  const std::shared_ptr<const BriefSeams> sp = seamsRef();
  const BriefSeams& s = *sp;
  // Nothing is returned, so the caller cannot tell whether an entry ran.
  if (s.overviewRequestOnPrompt) s.overviewRequestOnPrompt(root, sdb, agent, prompt, now);
}

std::string usageBudgetNoticeAppend(const std::string& root, std::string text) {
  const std::shared_ptr<const BriefSeams> sp = seamsRef();
  const BriefSeams& s = *sp;
  // text is moved from only on the branch that returns, so the line below still has it whole.
  if (s.usageBudgetNoticeAppend) return s.usageBudgetNoticeAppend(root, std::move(text));
  return text;
}

std::string managerTaskSource(const projects::SessionsDBPtr& sdb) {
  const std::shared_ptr<const BriefSeams> sp = seamsRef();
  const BriefSeams& s = *sp;
  return s.managerTaskSource ? s.managerTaskSource(sdb) : std::string(brand::kSlug);
}

std::string assembleBrief(const std::vector<std::string>& lines, int budget) {
  if (budget < 1) budget = 4000;
  // 60 bytes are held back for the TRUNCATED row, whose fixed part takes 45 and leaves 15 for its
  // two numbers. The type is signed because a budget under 60 makes room negative, and then the
  // first row is already cut.
  const long long room = static_cast<long long>(budget) - 60;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // Sizes are bytes, and the 1 is the newline. With budget 100, room is 40: of five 19-byte rows
    // two fit (20, then 40), the third would reach 60, and the notice says 3 rows omitted,
    // counting the row that did not fit. Rows are not split, and later shorter ones are not tried.
    if (static_cast<long long>(l.size() + out.size() + 1) > room) {
      out += fmt::format("\xE2\x80\xA6 TRUNCATED: {} rows omitted (budget {} chars)\n",
                         lines.size() - i, budget);
      return out;
    }
    out += l;
    out += '\n';
  }
  return out;
}

std::string agentsBlockStamp(std::string_view version) {
  std::string mm = majorMinor(version);
  // A version from which majorMinor gets nothing still yields a stamp, so the heading sentence of
  // the block is not left without one.
  return mm.empty() ? std::string("4.14") : mm;
}

std::string agentsBlockText(std::string_view version) {
  // The version enters the text only through this stamp, so two versions with the same stamp give
  // the same block, byte for byte.
  const std::string stamp = agentsBlockStamp(version);
  const std::string name(brand::kName);
  const std::string slug(brand::kSlug);
  const std::string bin(brand::kBinary);
  // Each element is one line of the block. Neighbouring literals join by themselves, so a comma
  // missing between two elements would silently merge them into one line.
  const std::vector<std::string> lines = {
      "## " + name + " project memory",
      "",
      name + " " + stamp + " (MCP server \"" + slug +
          "\"): every tool takes root = the absolute path of this project folder and agent = "
          "your short stable codename. The memory is not in this file: it reaches you as a "
          "message (plugin hooks); memory_get with no arguments returns it again.",
      "- Start: work from the AGENT BRIEF you were given (task, claims, documents, decisions, "
      "traps, facts, FILE INDEX, code of the task). A repeated memory_get answers \"already in "
      "your context\": do not ask again; memory_get with query or topic for more.",
      "- Find code: code_query (symbols), code_context (one symbol and what it calls), then read "
      "only the range you need. Edit with your own tools: the plugin locks the file around each "
      "edit; refused = someone else is on it.",
      "- Claim your files before editing: " + bin +
          " claim <project> <path>... (or POST /api/project/<id>/claim); a warning names the "
          "agent already there: coordinate with agents_msg, never override. Release at the end.",
      "- Plan: task_take when you start a task (sets your plan: user_start, user_due, estimate), "
      "task_progress as you go (percent and note; health issue or replan needs a note), "
      "task_propose_done at the end (the person confirms).",
      "- task_update: message and pct = a dated note on the plan; variation = \"chose X instead "
      "of Y\"; a changed plan needs reason. A task you create is a proposal the person confirms "
      "or merges. The manager plan (M) is read-only for you.",
      "- Documents: memory_set payload {doc:{topic, sections:{summary, flow, rules, decisions, "
      "traps, files}}}; send only the sections that change, null retracts one.",
      "- Decisions {what, why}: correct an earlier one with supersedes:[\"<id>\"], withdraw with "
      "op:\"retract\" and a reason; never delete.",
      "- Traps and facts name the SYMBOL and its words (symbols:[\"Name\"], keywords:[...]), "
      "never a file or a line number: every read resolves them against the live index; a "
      "symbol marked gone must be checked before you trust the sentence.",
      "- Other agents: agents_msg (post or list, to optional, lives one hour). People: "
      "notes_get and notes_set (todos, forms, notes).",
      "- Projects: to add, rename or move a project use " + bin +
          " project add|rename|move (the person confirms it from the bell of the app); removing "
          "a project is the person's only.",
      "- End, after your commits: ONE memory_set with summary (required), status, next, traps, "
      "decisions, facts, files (names only) and report {vote out of ten, notes: tools that "
      "helped, failed or were missing, reads you did by hand because " +
          name + " was not enough}.",
      "- " + name +
          " computes the numbers (steps, reads, tokens, cost) from the Timeline, which records "
          "every tool call and every Read: do not write them, and say honestly what " +
          name + " could not do.",
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between the lines only; the block ends without one.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

JournalBodyReport reportFromJournalBody(std::string_view body) {
  // Starts as the untouched body without a report, which is the answer for text that is not a JSON
  // object or holds no report.
  JournalBodyReport out{std::string(body), std::nullopt};
  Result<Json> parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return out;
  Json obj = std::move(*parsed);
  // Removes the member "report" (any case) of o; its value when there was one.
  auto take = [](Json& o) -> std::optional<Json> {
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (equalFold(it.key(), "report")) {
        // The value is moved out before erase destroys the member. erase also invalidates the
        // iterator, so the function returns at once and removes only the first match.
        Json v = std::move(it.value());
        o.erase(it);
        return v;
      }
    }
    return std::nullopt;
  };
  // A report at the top level wins; the payload is searched only when there is none.
  std::optional<Json> rep = take(obj);
  if (!rep) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (equalFold(it.key(), "payload") && it.value().is_object()) {
        // take works on a reference into obj, so the report also disappears from the body encoded
        // below. The break stops at the first payload that is an object, with or without a report.
        rep = take(it.value());
        break;
      }
    }
  }
  if (!rep) return out;
  // The body is encoded anew only when a report was removed; otherwise the caller gets its own
  // text back. A body with "a" and "Report" members returns with "a" alone, and the value of
  // "Report" goes to out.report.
  out.body = encodeJSON(obj);
  // A null report is taken out of the body but leaves out.report empty, as if none had been sent.
  if (!rep->is_null()) out.report = encodeJSON(*rep);
  return out;
}

}  // namespace zv::knowledge
