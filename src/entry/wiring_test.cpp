#include "entry/wiring.h"

#include <gtest/gtest.h>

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
