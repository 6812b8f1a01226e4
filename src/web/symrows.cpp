#include "web/symrows.h"

#include <nlohmann/json.hpp>

namespace zv::web {

Json symbolAnswerRow(const zv::Symbol& s) {
  Json row = Json::object();
  row["file"] = s.File;
  row["name"] = s.Symbol;
  row["kind"] = s.Kind;
  row["domain"] = s.Domain;
  row["line"] = s.Line;
  row["intent"] = s.Intent;
  return row;
}

}  // namespace zv::web
