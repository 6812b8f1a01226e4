// The grep hits as JSON, and the error that marks an invalid pattern (see grep.h).
#include <nlohmann/json.hpp>

#include "index/grep.h"

namespace zv::index {

// ---- Results ------------------------------------------------------------------

Json grepResultToJson(const GrepResult& r) {
  Json j = Json::object();
  j["file"] = r.File;
  if (!r.ProjectFile.empty()) j["project_file"] = r.ProjectFile;
  j["line"] = r.Line;
  j["text"] = r.Text;
  if (!r.InSymbol.empty()) j["in_symbol"] = r.InSymbol;
  if (!r.InKind.empty()) j["in_kind"] = r.InKind;
  if (!r.Before.empty()) j["before"] = r.Before;
  if (!r.After.empty()) j["after"] = r.After;
  if (!r.Captures.empty()) j["captures"] = r.Captures;
  return j;
}

Json grepResultsToJson(const std::vector<GrepResult>& rs) {
  Json a = Json::array();
  for (const auto& r : rs)
    a.push_back(grepResultToJson(r));
  return a;
}

bool isGrepInvalidPattern(const Status& s) {
  return s.isInvalidArgument();
}

}  // namespace zv::index
