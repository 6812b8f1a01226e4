#include "agents/tracehints.h"

namespace zv::agents {

std::string agentTraceHint(const SessionsDBPtr&, const std::string&, const std::string&,
                           const std::string&, const Json&, SysTime) {
  return {};
}
std::string agentTraceTurn(const SessionsDBPtr&, const std::string&, SysTime) {
  return {};
}
void traceNoteRead(const std::string&, const std::string&, int64_t, int64_t, int64_t, SysTime) {}
void traceNoteEdit(const std::string&, const std::string&, SysTime) {}
void traceNoteWhole(const std::string&, int64_t, SysTime) {}
void traceNoteDelivered(const std::string&, const std::vector<BriefDeliveredSym>&, SysTime) {}
std::string traceRangeText(int64_t, int64_t, int64_t) {
  return {};
}
bool traceFileChangedSince(const std::string&, const std::string&, SysTime) {
  return true;
}
std::optional<index::FileRecord> traceIndexedFile(const std::string&, const std::string&) {
  return std::nullopt;
}
int64_t traceFileLines(const std::string&, const std::string&, int64_t) {
  return 0;
}
int64_t traceSymCount(const std::vector<zv::Symbol>&) {
  return 0;
}
std::string traceWholeReadHint(const std::string&, const std::string&) {
  return {};
}
std::string traceGrepSymbolHint(const std::string&, std::string_view) {
  return {};
}
void traceHintsResetForTest() {}

}  // namespace zv::agents
