// Closing a folder's open stores, and the late release of a left folder.
#include "projects/closestores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/settings.h"
#include "platform/tasks.h"
#include "projects/indexservices.h"
#include "projects/movedroots.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Index services that only record what is asked of them.
struct FakeIndex {
  std::mutex mu;
  std::vector<std::string> watched;
  std::vector<std::string> stopped, started, opened;
  int closedStores = 0;

  static StorePtr dummyStore() {
    auto owner = std::make_shared<int>(0);
    // Never dereferenced: the registry only keeps and compares it.
    return StorePtr(owner, static_cast<index::Store*>(static_cast<void*>(owner.get())));
  }

  void install() {
    IndexServices s;
    s.openStore = [this](const std::string& root) -> Result<StorePtr> {
      std::lock_guard<std::mutex> lk(mu);
      opened.push_back(root);
      return dummyStore();
    };
    s.closeStore = [this](const StorePtr&) {
      std::lock_guard<std::mutex> lk(mu);
      ++closedStores;
      return Status::ok();
    };
    s.watchedRoots = [this] {
      std::lock_guard<std::mutex> lk(mu);
      return watched;
    };
    s.stopWatch = [this](const std::string& root) {
      std::lock_guard<std::mutex> lk(mu);
      stopped.push_back(root);
      std::erase(watched, root);
    };
    s.startWatchIfNeeded = [this](const std::string& root, const StorePtr&) {
      std::lock_guard<std::mutex> lk(mu);
      started.push_back(root);
      watched.push_back(root);
    };
    setIndexServices(s);
  }
};

class CloseStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    fake_.install();
    a_ = env_.makeRoot("a");
    b_ = env_.makeRoot("b");
  }
  void TearDown() override {
    (void)closeRegisteredStores(a_);
    (void)closeRegisteredStores(b_);
    setIndexServices({});
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  }

  testing::ProjectsEnv env_;
  FakeIndex fake_;
  std::string a_, b_;
};

TEST_F(CloseStoresTest, ClosingNothingLogsNothing) {
  testing::LogCapture log;
  EXPECT_EQ(closeProjectStoresOpt(a_, false), 0);
  EXPECT_FALSE(log.contains("database(s) closed"));
}

TEST_F(CloseStoresTest, ClosesEverythingOfTheFolderAndRestartsItsWatchers) {
  ASSERT_TRUE(registryGet(a_).isOk());
  ASSERT_TRUE(sdbGet(a_).isOk());
  ASSERT_TRUE(registryGet(b_).isOk());
  fake_.watched = {a_, b_, a_ + "/../a"};
  testing::LogCapture log;
  EXPECT_EQ(closeProjectStoresOpt(a_, true), 2);
  EXPECT_TRUE(log.contains(a_ + ": 2 database(s) closed — they will reopen at their new location"));
  EXPECT_FALSE(sdbOpenFor(a_));
  EXPECT_EQ(fake_.closedStores, 1);
  EXPECT_TRUE(storeOpenFor(b_));  // another folder keeps its store
  EXPECT_EQ(fake_.stopped, (std::vector<std::string>{a_, a_ + "/../a"}));
  // Exactly the stopped watchers restart, each on a freshly opened store.
  EXPECT_EQ(fake_.started, fake_.stopped);
  EXPECT_TRUE(storeOpenFor(a_));
  EXPECT_EQ(fake_.opened.size(), 3u);
}

TEST_F(CloseStoresTest, LateReleaseSparesAFolderTakenAgain) {
  auto clock = std::make_shared<ManualClock>();
  env_.services().clock = clock;
  ASSERT_TRUE(sdbGet(a_).isOk());
  ASSERT_TRUE(sdbGet(b_).isOk());
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"taker", "Taker", b_, false}};
  });
  releaseAbandonedRootLater(a_);
  releaseAbandonedRootLater(b_);
  releaseAbandonedRootLater("");
  // The folder left last is the one a data folder outside the tree belonged to.
  EXPECT_EQ(movedRootFromDataDir("/state/projects/x", nowTime()), b_);
  // Both releases wait for their 45 s; nothing is closed before.
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_TRUE(sdbOpenFor(a_));
  clock->advance(45s);
  auto lateReleasesRunning = [] {
    for (const std::string& n : platform::currentTasks().runningNames())
      if (n.rfind("late-release", 0) == 0) return true;
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 5s;
       lateReleasesRunning() && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  ASSERT_FALSE(lateReleasesRunning());
  EXPECT_FALSE(sdbOpenFor(a_));
  EXPECT_TRUE(sdbOpenFor(b_));
}

}  // namespace
}  // namespace zv::projects
