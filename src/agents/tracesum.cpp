#include "agents/tracesum.h"

#include <nlohmann/json.hpp>

namespace zv::agents {

Json traceRecToJson(const TraceRec&) {
  return Json::object();
}
Result<TraceRec> traceRecFromJson(std::string_view) {
  return TraceRec{};
}
std::string traceKind(std::string_view) {
  return "other";
}
void agentTraceSummarize(TraceRec&, std::string_view, const Json&) {}
void agentTraceSummarizeRaw(TraceRec&, std::string_view, std::string_view) {}
TraceMeasures traceMeasure(const Json&) {
  return {};
}
TraceMeasures traceMeasureRaw(std::string_view) {
  return {};
}
std::string traceRelPath(std::string_view, std::string_view path) {
  return std::string(path);
}
int64_t traceCountLines(std::string_view) {
  return 0;
}

}  // namespace zv::agents
