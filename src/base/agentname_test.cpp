#include "base/agentname.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(AgentDisplayName, UnchangedUntilAReaderIsInstalled) {
  EXPECT_EQ(agentDisplayName("quick-fox"), "quick-fox");
  setAgentDisplayName([](std::string_view t) {
    return t == "quick-fox" ? std::string("Builder (quick-fox)") : std::string(t);
  });
  EXPECT_EQ(agentDisplayName("quick-fox"), "Builder (quick-fox)");
  EXPECT_EQ(agentDisplayName("someone else"), "someone else");
  setAgentDisplayName(nullptr);
  EXPECT_EQ(agentDisplayName("quick-fox"), "quick-fox");
}

}  // namespace
}  // namespace zv
