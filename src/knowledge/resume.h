// The resume marks: what memory_get remembers of the start and resume texts
// it served to one reader (a session, and an agent name or session code), so
// that a repeated plain call can answer "Already in your context" instead of
// the whole text again. The two argument tests that decide whether a call is
// a plain resume are pure and live here too.
//
// The marks are kept by the agent sessions; until those install their forms
// (setBriefSeams in briefseams.h), marks are not recorded and never found,
// so every call gets the whole text.
//
// Thread-safety: the free functions are safe from any thread; they call the
// installed seams outside any lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/timefmt.h"
#include "knowledge/memorygetargs.h"
#include "projects/dbs.h"

namespace zv::knowledge {

// Who reads: the session, and the agent name or session code.
struct ResumeReader {
  std::string session;
  std::string agent;
  bool operator==(const ResumeReader&) const = default;
};

// One served mark: when, what kind ("start" or "resume") and the hash of the
// text served.
struct ResumeMark {
  SysTime at{};
  std::string kind;
  std::string textHash;
};

ResumeReader resumeReader(const MemoryGetArgs& a);
void resumeServedMark(const std::string& root, const ResumeReader& reader, std::string_view kind,
                      SysTime now);
void resumeServedMarkResume(const std::string& root, const ResumeReader& reader,
                            std::string_view text, SysTime now);
// The reader's last mark valid in its current session; none when there is
// none.
std::optional<ResumeMark> resumeServedLookup(const std::string& root, const ResumeReader& reader,
                                             SysTime now);
bool resumeSameText(const ResumeMark& mark, std::string_view text);
// The short "Already in your context" reply, when it applies.
std::optional<std::string> resumeAlreadyText(const projects::SessionsDBPtr& sdb,
                                             const ResumeMark& mark, const ResumeReader& reader,
                                             SysTime now);

// The trimmed kind is "full" (any case).
bool resumeFullWanted(const MemoryGetArgs& a);
// No id, query, topic, time bound, flag, kind or start source.
bool resumeIsPlain(const MemoryGetArgs& a);

}  // namespace zv::knowledge
