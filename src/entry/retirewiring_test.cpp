// The daemon's wiring of the index hooks: the code-map retire scheduler and
// the write policy's deny test live in one table, neither replacing the other.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/settings.h"
#include "base/testing/state_env.h"
#include "entry/wiring.h"
#include "index/seams.h"
#include "knowledge/retire.h"
#include "knowledge/testing/retire.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::entry {
namespace {

TEST(RetireWiring, IndexWritesScheduleACodeMapRetirePass) {
  // A run of its own: no retire pass scheduled yet.
  projects::Services run;
  projects::Services::Install installed(run);
  ASSERT_TRUE(wireServices(run).isOk());
  zv::testing::StateEnv env;
  const std::string root = env.tmp().path() + "/proj";
  std::filesystem::create_directories(root);
  auto store = projects::registryGet(root);
  ASSERT_TRUE(store.isOk()) << store.message();
  std::vector<std::chrono::milliseconds> delays;
  knowledge::RetireTimers t;
  t.after = [&](std::chrono::milliseconds d, std::function<void()>) {
    delays.push_back(d);
    return std::unique_ptr<projects::TimerHandle>();
  };
  knowledge::setRetireTimers(std::move(t));
  index::scheduleCodemapRetire(*store);
  knowledge::setRetireTimers({});
  projects::closeRegisteredStores(root);
  EXPECT_EQ(delays, std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
}

TEST(RetireWiring, IndexHooksAlsoCarryTheWritePolicy) {
  ASSERT_TRUE(wireServices().isOk());
  zv::testing::StateEnv env;
  const std::string root = env.tmp().path() + "/proj";
  std::filesystem::create_directories(root + "/.zorvane");
  ASSERT_TRUE(
      writeFileAtomic(settingsPath(root), R"({"protected_paths": ["Vault/"]})", 0644).isOk());
  EXPECT_TRUE(index::indexingDeniedIn(root, "Vault/notes.txt"));
  EXPECT_FALSE(index::indexingDeniedIn(root, "src/main.go"));
}

}  // namespace
}  // namespace zv::entry
