/*
 * Checks the guide texts by exact comparison and the holders through a machine state of their own.
 * The guide cases pass snapshot, port and service flag in by hand, so they need nothing stored;
 * the holder test publishes through the setters and reads back through the snapshots.
 */
#include "base/published.h"

#include <gtest/gtest.h>

#include "base/machinestate.h"
#include "base/testing/published.h"

namespace zv {
namespace {

TEST(Published, InstallationGuide) {
  struct Case {
    const char* name;
    GuideSnapshot g;
    const char* port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing received",
       {"", false},
       "9000",
       "The installation guide could not be fetched from the account service yet; check the "
       "network connection and try again shortly."},
      {"null",
       {"null", true},
       "9000",
       "Connected to the server, but no installation guide has been published yet for this "
       "channel."},
      {"empty",
       {"  ", true},
       "9000",
       "Connected to the server, but no installation guide has been published yet for this "
       "channel."},
      {"three ports, indented, order kept",
       {R"({"z":"http://localhost:<port>/mcp","a":["<port>","x<port>y"]})", true},
       "9000",
       "{\n  \"z\": \"http://localhost:9000/mcp\",\n  \"a\": [\n    \"9000\",\n    "
       "\"x9000y\"\n  ]\n}"},
      {"default port", {R"(["<port>"])", true}, "", "[\n  \"8766\"\n]"},
      {"not JSON", {"use <port> <port>", true}, "1", "use 1 1"},
  };
  for (const Case& c : cases) {
    // The service argument is left at its default, true, which is why the first case gets the text
    // about trying again and not the no-service object.
    EXPECT_EQ(firstInstallationGuideFor(c.g, c.port), c.want) << c.name;
  }
}

TEST(Published, NoServiceAddress) {
  // A build without an address never receives a guide: the answer says so,
  // names what works, and gives the MCP address on the port.
  const std::string got = firstInstallationGuideFor({"", false}, "9000", false);
  EXPECT_EQ(got,
            "{\n  \"account_service\": \"none\",\n  \"message\": \"This build has no account "
            "service configured, so no installation guide is published for it. Everything local "
            "works without it.\",\n  \"works\": [\n    \"the dashboard\",\n    \"projects and "
            "their index\",\n    \"code search and reads\",\n    \"project memory\",\n    "
            "\"edits through the write pipeline\",\n    \"the MCP server and its tools\"\n  ],\n  "
            "\"mcp\": \"http://127.0.0.1:9000/mcp\"\n}");
  // An empty port falls back to 8766; only the address is searched for, as the whole object is
  // compared above.
  EXPECT_NE(firstInstallationGuideFor({"", false}, "", false).find("127.0.0.1:8766/mcp"),
            std::string::npos);
  // Whatever was received (a test build's own guide) is served as usual.
  EXPECT_EQ(firstInstallationGuideFor({R"(["<port>"])", true}, "1", false), "[\n  \"1\"\n]");
  // The text for a missing service must not mention the network, as the retry text does: there is
  // no connection to check.
  EXPECT_EQ(kNoServiceText.find("network"), std::string::npos);
}

TEST(Published, HoldersReplaceWhole) {
  MachineState machine;  // its own holders: nothing received yet
  MachineState::Install in(machine);
  EXPECT_FALSE(aiInfoSnapshot().received);
  setAIInfo({{"4.17.0", "2026-12-01", "faster index", {"grep"}, "# notes"}});
  AIInfoSnapshot s = aiInfoSnapshot();
  ASSERT_TRUE(s.received);
  // ASSERT leaves the test here on a wrong size, before the index below could run past the end.
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].NewCapabilities[0], "grep");
  // An empty publication replaces the earlier entry but still counts as received.
  setAIInfo({});
  EXPECT_TRUE(aiInfoSnapshot().received);
  EXPECT_TRUE(aiInfoSnapshot().entries.empty());
  setAIExtInstallation(R"({"a":"<port>"})");
  EXPECT_TRUE(aiExtInstallationSnapshot().received);
  // Looks for the key only, since the port filled in comes from the global configuration.
  EXPECT_NE(firstInstallationGuide().find("\"a\""), std::string::npos);
  // Another machine state has received nothing.
  MachineState other;
  // Locals are destroyed in reverse order, so this installation ends before the state it was given
  // and before the outer installation.
  MachineState::Install otherIn(other);
  EXPECT_FALSE(aiInfoSnapshot().received);
  EXPECT_FALSE(aiExtInstallationSnapshot().received);
}

}  // namespace
}  // namespace zv
