/*
 * Forwards the resume-mark operations to whatever functions are installed in BriefSeams, and
 * answers the two argument tests itself. Each forwarder works on its own local BriefSeams, so the
 * function it checks is the one it calls. With nothing installed, the fallbacks all lead to
 * serving the whole text: no mark is stored or found, and no text counts as the same.
 */
#include "knowledge/resume.h"

#include "base/text.h"
#include "knowledge/briefseams.h"

namespace zv::knowledge {

ResumeReader resumeReader(const MemoryGetArgs& a) {
  BriefSeams s = briefSeams();
  if (s.resumeReader) return s.resumeReader(a);
  // Trimmed, so that stray spaces do not turn one session or agent into two different readers.
  return ResumeReader{std::string(trimSpace(a.Session)), std::string(trimSpace(a.Agent))};
}

void resumeServedMark(const std::string& root, const ResumeReader& reader, std::string_view kind,
                      SysTime now) {
  BriefSeams s = briefSeams();
  if (s.resumeServedMark) s.resumeServedMark(root, reader, kind, now);
}

void resumeServedMarkResume(const std::string& root, const ResumeReader& reader,
                            std::string_view text, SysTime now) {
  BriefSeams s = briefSeams();
  if (s.resumeServedMarkResume) s.resumeServedMarkResume(root, reader, text, now);
}

std::optional<ResumeMark> resumeServedLookup(const std::string& root, const ResumeReader& reader,
                                             SysTime now) {
  BriefSeams s = briefSeams();
  if (s.resumeServedLookup) return s.resumeServedLookup(root, reader, now);
  return std::nullopt;
}

bool resumeSameText(const ResumeMark& mark, std::string_view text) {
  BriefSeams s = briefSeams();
  if (s.resumeSameText) return s.resumeSameText(mark, text);
  return false;
}

std::optional<std::string> resumeAlreadyText(const projects::SessionsDBPtr& sdb,
                                             const ResumeMark& mark, const ResumeReader& reader,
                                             SysTime now) {
  BriefSeams s = briefSeams();
  if (s.resumeAlreadyText) return s.resumeAlreadyText(sdb, mark, reader, now);
  return std::nullopt;
}

bool resumeFullWanted(const MemoryGetArgs& a) {
  return equalFold(trimSpace(a.Kind), "full");
}

// Text of only spaces counts as blank. Session and Agent are not tested, since they say who asks,
// not what for. A Kind of "full" makes the call not plain.
bool resumeIsPlain(const MemoryGetArgs& a) {
  auto blank = [](const std::string& s) { return trimSpace(s).empty(); };
  return blank(a.ID) && blank(a.Query) && blank(a.Topic) && blank(a.Since) && blank(a.Until) &&
         !a.Events && !a.Brief && !a.BriefBlock && blank(a.Kind) && blank(a.Start.Source);
}

}  // namespace zv::knowledge
