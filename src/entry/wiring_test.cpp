#include "entry/wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/testing/state_env.h"
#include "index/seams.h"
#include "knowledge/retire.h"
#include "projects/registry.h"

#include "entry/lifecycle.h"
#include "web/projectrouter.h"
#include "web/routes.h"

namespace zv::entry {
namespace {

TEST(Wiring, EveryRegistrationOfTheBuildIsAccepted) {
  // A mistyped slot in the wiring would show here as a refusal.
  Status wired = wireServices();
  EXPECT_TRUE(wired.isOk()) << wired.message();
  EXPECT_TRUE(wireServices().isOk());  // a second call answers the same
}

TEST(Wiring, TheFirstRefusedRegistrationIsKept) {
  wiring_detail::Registrations regs;
  regs.need("route", Status::ok());
  EXPECT_TRUE(regs.result().isOk());
  regs.need("route", web::setRouteHandler("apiProjectsManag", [](web::Response&, web::Request&,
                                                                 const web::RouteArgs&) {}));
  regs.need("route", web::setProjectHandler("apiNoSuchSlot", [](web::Response&, web::Request&,
                                                                const web::ProjectRouteArgs&) {}));
  regs.need("ui", Status::ok());
  ASSERT_FALSE(regs.result().isOk());
  EXPECT_EQ(regs.result().message(), "wire route: register route: unknown slot apiProjectsManag");
}

TEST(WiringDeathTest, ARefusedRegistrationFailsTheStart) {
  lifecycle_detail::requireWired(Status::ok());  // returns
  EXPECT_EXIT(lifecycle_detail::requireWired(
                  Status::error("wire route: register route: unknown slot apiX")),
              testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zv::entry

namespace zv::entry {
namespace {

// The index's write hook reaches the code-map retire scheduler.
TEST(Wiring, IndexWritesScheduleACodeMapRetirePass) {
  ASSERT_TRUE(wireServices().isOk());
  zv::testing::StateEnv env;
  const std::string root = env.tmp().path() + "/proj";
  std::filesystem::create_directories(root);
  auto store = projects::registryGet(root);
  ASSERT_TRUE(store.isOk()) << store.message();
  std::vector<std::chrono::milliseconds> delays;
  knowledge::resetCodemapRetireForTest();
  knowledge::RetireTimers t;
  t.after = [&](std::chrono::milliseconds d, std::function<void()>) {
    delays.push_back(d);
    return std::unique_ptr<projects::TimerHandle>();
  };
  knowledge::setRetireTimers(std::move(t));
  index::scheduleCodemapRetire(*store);
  knowledge::setRetireTimers({});
  knowledge::resetCodemapRetireForTest();
  projects::closeRegisteredStores(root);
  EXPECT_EQ(delays, std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
}

}  // namespace
}  // namespace zv::entry
