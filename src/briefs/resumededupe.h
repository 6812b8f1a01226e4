// Resume dedupe: which memory text each reader of a project was served and
// when, so that a repeated plain memory_get within 30 minutes answers "Already
// in your context: … Not repeated." with only the reader's own writes since,
// instead of the whole text again. As soon as anybody else changed the
// project memory in between, the whole text is served again.
//
// A reader is a session and an agent name (resumeReader). A mark is kept
// under the served key "<root>|<session>|<agent>": the root trimmed and in
// the one path form of the platform (platform::pathKey, letter case kept),
// the session trimmed, the agent trimmed and lower-cased. A mark is valid
// when it is not in the future and at most 30 minutes old; every key holds
// the session, so a mark never carries over into another session.
//
// Who marks: memory_get (the session-start reply "start", the resume reply
// "resume" with the SHA-256 of its text), the agent brief for memory_get
// ("brief"), and the hook time budgets, which withdraw the mark of an answer
// that missed its budget (resumeServedForget) and mark it again when its
// late copy is fetched (resumeServedMark with the late answer's kind).
//
// The marks live in memory only, for the daemon's run. fillResumeSeams
// puts these functions into knowledge::BriefSeams, through which memory_get
// reaches them.
//
// The marks belong to the run's services object (projects/services.h): a test
// that installs its own starts with none, and with the least session source
// until its wiring sets one.
//
// Thread-safety: one mutex guards the marks; every function is safe from any
// thread. resumeAlreadyText reads the timeline and the session source seam
// outside the mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "knowledge/memorygetargs.h"
#include "knowledge/resume.h"
#include "projects/dbs.h"

namespace zv::knowledge {
struct BriefSeams;
}

namespace zv::briefs {

using knowledge::ResumeMark;
using knowledge::ResumeReader;

// How long a mark is valid.
inline constexpr std::chrono::minutes kResumeMarkValid{30};
// Above this many marks, a new plain mark first prunes the ones more than
// kResumeMarkValid older than itself.
inline constexpr size_t kResumeMarksPruneAbove = 2000;
// Timeline events read for the short reply, and own writes listed at most.
inline constexpr int kResumeEventsRead = 60;
inline constexpr int kResumeOwnListed = 8;

// "<root>|<session>|<agent>" as described above.
std::string resumeServedKey(std::string_view root, std::string_view session,
                            std::string_view agent);

// The reader of memory_get arguments: the trimmed "_session" and "agent".
// An agent that is an agent session code (cc-1a2b3c4d) stands for a session:
// the reader is then (the _session when given, else that code; no agent).
ResumeReader resumeReader(const knowledge::MemoryGetArgs& a);

// Marks what was served ("start", "brief", "resume" or a late answer's kind
// in the same words) at `at`, replacing an older mark of the key. Nothing
// when both session and agent are blank.
void resumeServedMark(const std::string& root, const ResumeReader& reader, std::string_view kind,
                      SysTime at);
// Marks a resume reply: kind "resume" with the SHA-256 (hex) of its text; no
// pruning.
void resumeServedMarkResume(const std::string& root, const ResumeReader& reader,
                            std::string_view text, SysTime at);
// Withdraws the reader's mark (and, with both session and agent given, the
// session's mark without agent): the answer was not received after all.
void resumeServedForget(const std::string& root, const ResumeReader& reader);

// Whether the mark carries a hash and it is that of the text.
bool resumeSameText(const ResumeMark& mark, std::string_view text);

// The reader's valid mark with the latest time. With both session and agent
// given, the session's mark without agent is a candidate too, unless the
// session is one known only from its MCP connection (source
// "mcp-connection"); on equal times the reader's own key wins.
std::optional<ResumeMark> resumeServedLookup(const std::string& root, const ResumeReader& reader,
                                             SysTime now);

// The label of a mark's kind in the short reply ("the resume", …).
std::string resumeMarkLabel(std::string_view kind);

// The short reply for a mark: none when somebody other than the reader
// changed the project memory since the mark (a memory, journal, note, fact,
// todo, decision, codemap, task, agent or message event of the timeline whose
// agent is empty or neither the reader's session nor its agent).
std::optional<std::string> resumeAlreadyText(const projects::SessionsDBPtr& sdb,
                                             const ResumeMark& mark, const ResumeReader& reader,
                                             SysTime now);

// The source of an agent session ("hook", "rest", "mcp-connection"), "" when
// the code is unknown. Installed by the entry wiring from the session
// registry; least form: "" for every code.
using ResumeSessionSourceFn =
    std::function<std::string(const std::string& root, std::string_view code)>;
void setResumeSessionSource(ResumeSessionSourceFn fn);

// Writes the resume functions above into a BriefSeams table the caller
// installs whole (the wiring).
void fillResumeSeams(knowledge::BriefSeams& seams);

// The number of marks held in this run (expired ones until a prune drops
// them).
size_t resumeMarksHeld();

}  // namespace zv::briefs
