#include "knowledge/doctext.h"

namespace zv::knowledge {

std::vector<std::string> docValueLines(std::string_view) {
  return {};
}
std::string docValueText(std::string_view) {
  return "";
}
std::string docSummaryLine(const Doc&) {
  return "";
}
std::string renderDocText(const Doc*, bool) {
  return "";
}
Json docIndexRowToJson(const DocIndexRow&) {
  return Json::object();
}
std::vector<DocIndexRow> docIndexRows(const std::vector<Doc>&) {
  return {};
}
std::string renderDocIndexText(const std::vector<Doc>&, std::string_view) {
  return "";
}
std::string docHeadFor(const projects::SessionsDBPtr&, const DocHeadArgs&) {
  return "";
}
Json docBriefSectionToJson(const DocBriefSection&) {
  return Json::object();
}
std::vector<DocBriefSection> docSectionsForBrief(const projects::SessionsDBPtr&, std::string_view,
                                                 const std::vector<std::string>&) {
  return {};
}
std::vector<DocBriefSection> docSectionsForBriefOf(const Doc&, const std::vector<std::string>&) {
  return {};
}

}  // namespace zv::knowledge
