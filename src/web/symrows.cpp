#include "web/symrows.h"

#include <nlohmann/json.hpp>

namespace zv::web {

Json symbolAnswerRow(const Symbol& s) {
  Json row = Json::object();
  row["file"] = s.file;
  row["name"] = s.name;
  row["kind"] = s.kind;
  row["domain"] = s.domain;
  row["line"] = s.line;
  row["intent"] = s.intent;
  if (!s.qualified.empty()) row["qualified"] = s.qualified;
  return row;
}

}  // namespace zv::web
