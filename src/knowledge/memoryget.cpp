#include "knowledge/memoryget.h"

#include "base/brand.h"
#include "base/clock.h"
#include "base/text.h"
#include "knowledge/briefseams.h"

namespace zv::knowledge {

std::string resumeReportLine() {
  return "\nIn your last memory_set add report: {vote 1-10, notes}; " + std::string(brand::kName) +
         " measures the rest of "
         "your session report.\n";
}

std::string memoryGet(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                      const std::string& root, std::string_view rawArgs) {
  return memoryGetParsed(st, sdb, root, decodeMemoryGetArgs(rawArgs));
}

std::string memoryGetParsed(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, const MemoryGetArgs& a) {
  return memoryResumeText(st, sdb, root, a);
}

std::string memoryResumeText(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                             const std::string& root, const MemoryGetArgs& a) {
  return memoryResumeTextAt(st, sdb, root, a, nowTime());
}

std::string memoryResumeTextAt(const index::StorePtr&, const projects::SessionsDBPtr&,
                               const std::string&, const MemoryGetArgs&, SysTime) {
  return resumeReportLine();
}

std::string legacyCodeMemoryText(const std::string& notice, const index::StorePtr& st,
                                 const projects::SessionsDBPtr& sdb, const std::string& root) {
  if (!st || !sdb) return notice;
  std::string resume = memoryGetBudgeted(st, sdb, root, "{}");
  if (resume.size() > kLegacyResumeCut)
    resume = std::string(utf8CutBytes(resume, kLegacyResumeCut)) + std::string(kLegacyCutMarker);
  return notice + "\n\n" + resume;
}

}  // namespace zv::knowledge
