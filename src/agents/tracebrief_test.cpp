/*
 * Checks that a call with no function installed does nothing, that an installed one gets its
 * arguments unchanged, and that an empty one takes it out again.
 */
#include "agents/tracebrief.h"

#include <gtest/gtest.h>

#include "agents/tracehints.h"

namespace zv::agents {
namespace {

TEST(BriefCodeConfirm, LeastFormConfirmsNothingAndTheOwnerIsCalled) {
  SysTime t = fromUnixSeconds(1767000000);
  briefCodeConfirm("cc-1", t, {"alpha"});  // nothing pending, nothing happens

  std::vector<std::string> seen;
  setBriefCodeConfirm(
      [&](const std::string& code, SysTime at, const std::vector<std::string>& names) {
        EXPECT_EQ(at, t);
        seen.push_back(code);
        for (const std::string& n : names)
          seen.push_back(n);
      });
  briefCodeConfirm("cc-1", t, {"alpha", "beta"});
  // The lambda refers to locals of this test, so it must go before they do.
  setBriefCodeConfirm({});
  briefCodeConfirm("cc-2", t, {});
  EXPECT_EQ(seen, (std::vector<std::string>{"cc-1", "alpha", "beta"}));
}

}  // namespace
}  // namespace zv::agents
