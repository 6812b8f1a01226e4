// What memory_get uses of the subsystems built above the memory (agent
// briefs, agent sessions and hooks, tasks, the live planner, project views,
// usage tracking, the manager view), as one table of replaceable function
// values, plus the few pure texts the memory shares with them. Each member
// left empty keeps its least form, a clear line or an honest empty answer:
//
//   memoryGetAgentBriefOpt   one line: the agent brief is not available yet
//   promptMemoryBrief        "" (nothing fits; the program installs the prompt
//                            memory of briefs/promptmem.h)
//   resume marks             recorded nowhere, never found (resume.h)
//   memoryGetBudgeted        a direct call of memoryGet
//   memoryStartText          memoryResumeText of the same arguments
//   renderMyTasks, renderMyPersonalTasks, plannerLiveOnText
//                            ""
//   overviewRequestOnPrompt  nothing
//   usageBudgetNoticeAppend  the text unchanged
//   managerTaskSource        "zorvane"
//   resolveTaskKeys          every key, once, names no task (memoryset.h)
//   legacyCodeMemoryCalled   nothing (the hooks status counts the old tool
//                            name's calls here)
//
// Pure: assembleBrief, agentsBlockStamp, agentsBlockText,
// reportFromJournalBody.
//
// The table is a seam of the run's services object (projects/services.h).
//
// Thread-safety: setBriefSeams may be called at any time (normally once at
// start); callers take a snapshot of the table (base/seam.h) and call it
// outside any lock, so members must be safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "index/store.h"
#include "knowledge/memorygetargs.h"
#include "knowledge/memoryset.h"
#include "knowledge/resume.h"
#include "projects/dbs.h"

namespace zv::knowledge {

struct BriefSeams {
  // The agent brief text for memory_get with kind "brief".
  std::function<std::string(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, bool flag, const MemoryGetArgs& a)>
      memoryGetAgentBriefOpt;
  // Up to three memory lines for a prompt, "" when nothing fits.
  std::function<std::string(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, std::string_view prompt,
                            std::string_view agent)>
      promptMemoryBrief;

  std::function<ResumeReader(const MemoryGetArgs& a)> resumeReader;
  std::function<void(const std::string& root, const ResumeReader& reader, std::string_view kind,
                     SysTime now)>
      resumeServedMark;
  std::function<void(const std::string& root, const ResumeReader& reader, std::string_view text,
                     SysTime now)>
      resumeServedMarkResume;
  std::function<std::optional<ResumeMark>(const std::string& root, const ResumeReader& reader,
                                          SysTime now)>
      resumeServedLookup;
  std::function<bool(const ResumeMark& mark, std::string_view text)> resumeSameText;
  std::function<std::optional<std::string>(const projects::SessionsDBPtr& sdb,
                                           const ResumeMark& mark, const ResumeReader& reader,
                                           SysTime now)>
      resumeAlreadyText;

  // The hook-time budget wrapper around memoryGet (also for the old tool
  // name); it answers memoryGet's text.
  std::function<std::string(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, std::string_view rawArgs)>
      memoryGetBudgeted;
  // The memory text of a session start.
  std::function<std::string(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, SysTime now, const MemoryGetArgs& a)>
      memoryStartText;

  std::function<std::string(const projects::SessionsDBPtr& sdb)> renderMyTasks;
  std::function<std::string(const projects::SessionsDBPtr& sdb)> renderMyPersonalTasks;
  std::function<std::string(const std::string& root, const projects::SessionsDBPtr& sdb,
                            std::string_view agent, std::string_view text, bool brief, SysTime now)>
      plannerLiveOnText;
  // Records a top-level session's prompt as a request. agent holds the
  // caller's name or session code as memory_get received it.
  std::function<void(const std::string& root, const projects::SessionsDBPtr& sdb,
                     std::string_view agent, std::string_view prompt, SysTime now)>
      overviewRequestOnPrompt;
  std::function<std::string(const std::string& root, std::string text)> usageBudgetNoticeAppend;
  std::function<std::string(const projects::SessionsDBPtr& sdb)> managerTaskSource;
  // The project tasks that the keys of a memory_set name, and apart the keys
  // naming none (each key once, ignoring case).
  std::function<TaskKeySplit(const projects::SessionsDBPtr& sdb,
                             const std::vector<std::string>& keys)>
      resolveTaskKeys;

  // Called first by every answer of the old tool name code_memory, with the
  // raw arguments and the root it resolved to ("" when none).
  std::function<void(std::string_view rawArgs, const std::string& root)> legacyCodeMemoryCalled;
};

// Installs the table; empty members keep their least forms.
void setBriefSeams(BriefSeams s);
BriefSeams briefSeams();

std::string memoryGetAgentBriefOpt(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                   const std::string& root, bool flag, const MemoryGetArgs& a);
std::string promptMemoryBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view prompt,
                              std::string_view agent);
std::string memoryGetBudgeted(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view rawArgs);
std::string memoryStartText(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, SysTime now, const MemoryGetArgs& a);
std::string renderMyTasks(const projects::SessionsDBPtr& sdb);
std::string renderMyPersonalTasks(const projects::SessionsDBPtr& sdb);
std::string plannerLiveOnText(const std::string& root, const projects::SessionsDBPtr& sdb,
                              std::string_view agent, std::string_view text, bool brief,
                              SysTime now);
void overviewRequestOnPrompt(const std::string& root, const projects::SessionsDBPtr& sdb,
                             std::string_view agent, std::string_view prompt, SysTime now);
std::string usageBudgetNoticeAppend(const std::string& root, std::string text);
std::string managerTaskSource(const projects::SessionsDBPtr& sdb);

// The lines, each followed by a line feed, while the next line fits in the
// budget less 60 (bytes; budget 4000 when below 1); then "… TRUNCATED: %d
// rows omitted (budget %d chars)" and a line feed.
std::string assembleBrief(const std::vector<std::string>& lines, int budget);

// The stamp of a version: its major.minor, "4.14" when it gives none.
std::string agentsBlockStamp(std::string_view version);
// The project-memory block (15 lines, no final line feed) of a program
// version, stamped with agentsBlockStamp(version) (a stamp given as the
// version stamps itself). The one text of the block: memory_get with
// brief_block answers it, and the daemon keeps it between the markers of
// AGENTS.md and CLAUDE.md (agents/agentsblock.h).
std::string agentsBlockText(std::string_view version);

// A journal write body without its "report" object (top level, else inside
// "payload", whose other keys stay), and the report's JSON; a body that is
// not a JSON object comes back unchanged with no report.
struct JournalBodyReport {
  std::string body;
  std::optional<std::string> report;
};
JournalBodyReport reportFromJournalBody(std::string_view body);

}  // namespace zv::knowledge
