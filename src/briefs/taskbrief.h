// The task brief: a short plain-text digest, for a language model, of what
// the project memory and the symbol index know about one task given as free
// text. In this order: the title "=== BRIEF: <task> — <date time> ===", the
// fact cards that match the task (at most 8), the symbols that look relevant
// (at most 6), the recent edits (24 hours) on the files those point to (at
// most 8), the open to-dos and decisions that match (at most 5), all joined
// by assembleBrief under the budget; then the current source at up to three
// of the places found (the CODE block, 1500 to 3000 characters). Section
// headers and empty lines come from briefTexts in the asked language.
//
// GET /api/project/{id}/brief answers it when the request does not ask for
// the agent brief (briefrest.h); `zorvane brief` asks for it.
//
// Thread-safety: buildBrief only reads (stores, history, files) and keeps no
// state; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "index/store.h"
#include "projects/dbs.h"

namespace zv::briefs {

// The limits of the task brief.
inline constexpr int kTaskBriefFacts = 8;
inline constexpr int kTaskBriefSymbols = 6;
inline constexpr int kTaskBriefEdits = 8;
inline constexpr int kTaskBriefNotes = 5;
inline constexpr int kTaskBriefCodeRefs = 3;
inline constexpr int kTaskBriefExcerpts = 3;
inline constexpr int kTaskBriefBudget = 4000;
// The newest edits of the window the brief walks (those the activity memory
// keeps).
inline constexpr int kTaskBriefEditsWindowed = 40;

// One file change of the change history, as the brief lists it.
struct TaskBriefEdit {
  SysTime at{};
  std::string file;
  std::vector<std::string> added, removed;
  int64_t linesAdded = 0, linesRemoved = 0;
};
// The file changes of the history from `since` on, each diff of an entry one
// edit, the newest kTaskBriefEditsWindowed, newest first. None without a
// database.
std::vector<TaskBriefEdit> taskBriefEdits(const projects::SessionsDBPtr& sdb, SysTime since);

// The brief of a task. The store or the sessions database may be null: the
// sections that need them then hold their empty lines. budget <= 0 is 4000.
std::string buildBrief(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                       const std::string& root, std::string_view task, std::string_view lang,
                       int budget, SysTime now);

}  // namespace zv::briefs
