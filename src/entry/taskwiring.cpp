#include "entry/taskwiring.h"

#include "knowledge/briefseams.h"
#include "knowledge/memoryset.h"
#include "tasks/views.h"

namespace zv::entry {

void fillTaskSeams(knowledge::BriefSeams& seams) {
  seams.resolveTaskKeys = [](const projects::SessionsDBPtr& sdb,
                             const std::vector<std::string>& keys) {
    tasks::ResolvedTaskKeys r = tasks::resolveTaskKeys(sdb, keys);
    knowledge::TaskKeySplit out;
    for (const tasks::Task& t : r.found)
      out.found.push_back(knowledge::TaskRef{t.Key, t.Title});
    out.notFound = std::move(r.unknown);
    return out;
  };
}

void installTaskSeams() {
  knowledge::BriefSeams seams = knowledge::briefSeams();
  fillTaskSeams(seams);
  knowledge::setBriefSeams(std::move(seams));
}

}  // namespace zv::entry
