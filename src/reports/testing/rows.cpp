/*
 * Builds trace rows and savings records with fixed defaults, and gives each test a project root
 * with an open sessions database.
 */
#include "reports/testing/rows.h"

#include "agents/identity.h"
#include "base/agentname.h"
#include "projects/registry.h"

namespace zv::reports::testing {

SysTime at(int64_t sec) {
  // The midnight is taken once per process, so times from separate calls keep their distance even
  // if the run passes midnight.
  static const SysTime day = startOfLocalDay(nowTime());
  return day + std::chrono::seconds(sec);
}

TraceRec row(SysTime ts, std::string session, std::string tool, std::string kind, std::string file,
             int64_t from, int64_t to, int64_t outBytes) {
  TraceRec r;
  r.TS = ts;
  r.Session = std::move(session);
  r.Provider = "claude-code";
  r.Tool = std::move(tool);
  r.Kind = std::move(kind);
  r.File = std::move(file);
  r.From = from;
  r.To = to;
  r.OutBytes = outBytes;
  r.Outcome = "ok";
  return r;
}

SavedRecord saving(SysTime ts, std::string sender, std::string tool, int64_t tokens,
                   std::string query) {
  SavedRecord s;
  // The id comes from the time alone, so records that must differ need different times.
  s.ID = std::to_string(unixNano(ts));
  s.Sender = std::move(sender);
  s.Tool = std::move(tool);
  s.Query = std::move(query);
  s.CompTokens = tokens;
  s.Timestamp = ts;
  return s;
}

void ReportsTest::SetUp() {
  root_ = env_.makeRoot("proj");
  auto h = projects::sdbRegistryGet(root_);
  ASSERT_TRUE(h.isOk()) << h.message();
  sdb_ = h.value();
  setAgentDisplayName(agents::agentSessionDisplayName);
}

void ReportsTest::TearDown() {
  // The display-name hook is global and set in SetUp; clearing it keeps it from reaching tests
  // outside this fixture.
  setAgentDisplayName({});
}

std::string ReportsTest::session(const std::string& hostID, const std::string& type) {
  auto s = agents::agentSessionEnsure(root_, sdb_, type, hostID, "hook", nowTime());
  EXPECT_TRUE(s.has_value());
  return s ? s->ID : std::string();
}

}  // namespace zv::reports::testing
