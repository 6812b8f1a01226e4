#include "knowledge/dossier.h"

namespace zv::knowledge {

HistoryStore::HistoryStore(projects::SessionsDBPtr sdb) : sdb_(std::move(sdb)) {}
std::vector<HistoryDigest> HistoryStore::DigestSince(SysTime) const {
  return {};
}
HistoryDigestSource setHistoryDigestSource(HistoryDigestSource) {
  return {};
}

Json dossierToJson(const Dossier&) {
  return Json::object();
}
Json dossierDeltaToJson(const DossierDelta&) {
  return Json::object();
}
Json dossierTimelineItemToJson(const DossierTimelineItem&) {
  return Json::object();
}
Json dossierWhereToJson(const DossierWhere&) {
  return Json::object();
}
Dossier buildDossierOpt(const DossierInputs&) {
  return {};
}
Dossier buildDossierOpt(const index::StorePtr&, const projects::SessionsDBPtr&, const std::string&,
                        std::string_view, std::string_view, bool, SysTime, std::string_view,
                        std::string_view, std::string_view) {
  return {};
}
std::optional<memory::JournalEvent> pickCheckpoint(const std::vector<memory::JournalEvent>&,
                                                   std::string_view, std::string_view) {
  return std::nullopt;
}
std::vector<DossierDelta> buildDelta(const index::StorePtr&, const std::string&,
                                     const memory::JournalEvent*,
                                     const std::vector<HistoryDigest>&) {
  return {};
}
std::string deltaSummary(const std::vector<std::string>&, const std::vector<std::string>&) {
  return "";
}
std::string renderDossierText(std::string_view, std::string_view, const Dossier&, SysTime) {
  return "";
}
std::string dossierContinueText(const DossierInputs&) {
  return "";
}
std::vector<std::string> dossierBrief(int, const Dossier&) {
  return {};
}
std::string checkpointStatusFallback(const memory::JournalEvent&,
                                     const memory::CheckpointPayload&) {
  return "";
}
int topicCheckpointCount(const projects::SessionsDBPtr&, std::string_view, std::string_view) {
  return 0;
}
std::string briefFullCheckpointText(const memory::JournalEvent&) {
  return "";
}
Json checkpointEntryDelta(const index::StorePtr&, const projects::SessionsDBPtr&, const Json&) {
  return Json::array();
}
void installDossierReaders() {}

}  // namespace zv::knowledge
