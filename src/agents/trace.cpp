#include "agents/trace.h"

namespace zv::agents {

std::string agentTracePre(const SessionsDBPtr&, const std::string&, const std::string&,
                          const std::string&, const std::string&, const Json&, const Json&,
                          std::string_view, SysTime) {
  return {};
}
TraceRec agentTracePost(const SessionsDBPtr&, const std::string&, const std::string&,
                        const std::string&, bool, int64_t, const AgentSession&, const AgentSession&,
                        const std::string&, const Json&, const Json&, std::string_view, bool,
                        SysTime) {
  return {};
}
TraceHookExtra traceHookExtra(const Json&) {
  return {};
}
SysTime traceHostTime(std::string_view) {
  return {};
}
std::string tracePendKey(std::string_view, std::string_view, std::string_view, std::string_view) {
  return {};
}
void tracePendPut(const std::string&, SysTime, SysTime) {}
std::pair<SysTime, bool> tracePendTake(const std::string&) {
  return {SysTime{}, false};
}
void traceAppend(const SessionsDBPtr&, const TraceRec&, SysTime) {}
void traceFlush(const SessionsDBPtr&, SysTime) {}
void traceFlush(const SessionsDBPtr&) {}
void traceFlushAll(SysTime) {}
std::vector<TraceRec> traceList(const SessionsDBPtr&, std::string_view, std::string_view, SysTime) {
  return {};
}
bool traceHintsOff(const SessionsDBPtr&) {
  return false;
}
Status traceSetHints(const SessionsDBPtr&, bool) {
  return Status::ok();
}
void setTraceAfterFunc(projects::AfterFunc) {}
void traceResetForTest() {}

}  // namespace zv::agents
