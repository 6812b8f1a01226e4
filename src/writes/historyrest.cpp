/*
 * Turns a project's stored history entries into one JSON array; without a database handle the
 * array stays empty and is still written.
 */
#include "writes/historyrest.h"

#include <nlohmann/json.hpp>

#include "writes/history.h"

namespace zv::writes {

void apiHistoryList(HttpResponse& w, projects::ProjectHandles& h, const std::string& project) {
  Json out = Json::array();
  if (projects::SessionsDBPtr sdb = h.sdb(project)) {
    for (const HistoryEntry& e : HistoryStore(sdb).List(kHistoryListLimit))
      out.push_back(historyEntryToJson(e));
  }
  writeJSON(w, out);
}

}  // namespace zv::writes
