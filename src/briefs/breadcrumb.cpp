/*
 * Reads the note list once and uses it twice: for open to-dos of any age and for the last hour's
 * activity.
 */
#include "briefs/breadcrumb.h"

#include "briefs/activity.h"
#include "memory/notestore.h"

namespace zv::briefs {

std::string memoryBreadcrumb(const projects::SessionsDBPtr& sdb, SysTime now) {
  std::vector<memory::Note> notes;
  if (sdb) notes = memory::NoteStore::of(sdb).List(0);
  const MemoryResult r =
      buildMemoryTopicWith(sdb, notes, std::chrono::hours(1), "", "all", "", false, "", now);
  size_t todos = 0;
  // Counted over the whole list, so a to-do opened days ago still counts and is enough for a line.
  for (const memory::Note& n : notes)
    if (n.Kind == "todo" && !n.Done) ++todos;
  if (r.Notes.empty() && r.Edits.empty() && r.Tools.empty() && todos == 0) return "";
  std::string line = "\n\xE2\x8F\xBA memory: ";
  if (todos > 0) line += "\xE2\x9A\xA0 " + std::to_string(todos) + " open todo \xC2\xB7 ";
  if (!r.Notes.empty()) line += std::to_string(r.Notes.size()) + " note(s) \xC2\xB7 ";
  line += std::to_string(r.Edits.size()) + " edit(s) \xC2\xB7 " + std::to_string(r.Tools.size()) +
          " search(es) in the last hour \xE2\x80\x94 memory_get(events:true, since:\"1h\")";
  if (todos > 0) line += " \xC2\xB7 notes_get(op:\"list\",kind:\"todo\") for the todos";
  line += " for the details\n";
  return line;
}

std::string memoryBreadcrumb(const projects::SessionsDBPtr& sdb) {
  return memoryBreadcrumb(sdb, nowTime());
}

}  // namespace zv::briefs
