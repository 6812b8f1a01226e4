/*
 * Gives a test a project root with an open sessions database, and lets it read and write stored
 * values directly, past the code that encodes records. SetUp has to succeed before the other
 * fixture methods run, since they use the root and the database handle it sets.
 */
#include "agents/testing/env.h"

#include <thread>

#include "agents/testing/sessions.h"
#include "base/testing/poll.h"
#include "kv/kv.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "projects/datadir.h"
#include "projects/registry.h"

namespace zv::agents::testing {

// Goes by task name: a background task not in this list does not hold the wait, so a new task of
// the hook handler is waited for only once its name is added here.
bool waitHookTasks(std::chrono::milliseconds d) {
  auto busy = [] {
    for (const std::string& n : platform::currentTasks().runningNames()) {
      if (n == "agent-ingest" || n == "agent-finish" || n == "planner-live-end" ||
          n == "session-report" || n == "trace-flush")
        return true;
    }
    return false;
  };
  return zv::testing::pollUntil([&] { return !busy(); }, d);
}

void AgentsTest::SetUp() {
  root_ = env_.makeRoot("proj");
  auto h = projects::sdbRegistryGet(root_);
  ASSERT_TRUE(h.isOk()) << h.message();
  sdb_ = h.value();
  // A fixed name keeps stored sessions the same on every machine; the default would ask the
  // operating system.
  setAgentHostname([] { return std::string("devbox"); });
}

std::string AgentsTest::dump(const std::string& bucket) const {
  platform::ProcessSpec s;
  // The -n flag is needed because sessions.db is the database file itself, not a folder holding
  // one.
  s.argv = {"mdb_dump", "-n", "-p", "-s", bucket, projects::projectDataDir(root_) + "/sessions.db"};
  auto r = platform::runProcess(s);
  return r.isOk() && r.value().exitCode == 0 ? r.value().out : "";
}

void AgentsTest::put(const std::string& bucket, const std::string& key, const std::string& value) {
  ASSERT_TRUE(sdb_->sessions()
                  ->update([&](kv::Tx& tx) -> Status {
                    auto b = tx.createBucketIfNotExists(bucket);
                    if (!b) return b.status();
                    return b.value()->put(key, value);
                  })
                  .isOk());
}

// A missing bucket, a missing key and a stored empty value all come back as "".
std::string AgentsTest::stored(const std::string& bucket, const std::string& key) {
  std::string out;
  EXPECT_TRUE(sdb_->sessions()
                  ->view([&](kv::Tx& tx) -> Status {
                    if (kv::Bucket* b = tx.bucket(bucket))
                      if (auto v = b->get(key)) out = *v;
                    return Status::ok();
                  })
                  .isOk());
  return out;
}

}  // namespace zv::agents::testing
