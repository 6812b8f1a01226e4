/*
 * Pins three things about agent names: the displayed text, what a JSON body yields as the caller,
 * and the shape of a session code. The body cases feed the same text to agentFromJSON() and
 * agentRefusal(), so the parsed outcome and the message shown for it are checked together.
 * Messages are compared byte for byte, which means that rewording one in the library needs the
 * same change here.
 */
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
  // The reader set above stays in place across calls, so it is cleared here; otherwise later tests
  // in this process would still see "Builder (quick-fox)".
  setAgentDisplayName(nullptr);
  EXPECT_EQ(agentDisplayName("quick-fox"), "quick-fox");
}

TEST(AgentFromJSON, ReaderAndRefusalTexts) {
  const std::string required =
      "code_edit: agent required: pass agent=<codename> (query/body) or header X-Zorvane-Agent "
      "(MCP: argument agent; CLI: --agent=<codename> or env ZORVANE_AGENT) \xE2\x80\x94 'agent' "
      "is required, nothing was written. Pass a short, stable codename identifying THIS agent "
      "(e.g. \"otter_6475\") in EVERY call and reuse it for the whole session. The field is "
      "spelled 'agent' (not 'owner', 'id' or 'name'). It names your pre-write backup zip (how a "
      "bad edit gets restored), the team lock, and the audit trail \xE2\x80\x94 an unnamed write "
      "would be unattributable and unrecoverable per-agent.";
  const std::string misusedOwner =
      "code_edit: you passed 'owner' \xE2\x80\x94 Zorvane reads the caller identity from 'agent' "
      "ONLY, and every other field is ignored. Nothing was written. Resend the same call with "
      "\"agent\": \"<your stable codename>\".";
  struct Case {
    // `wrong` is the field name as reported, in lower case even when the body spells it "Owner".
    // An empty `refusal` stands for a call that is let through. Blank values count as absent: with
    // agent "  " and author " ", the report falls to "who". A null agent also counts as absent and
    // lets "Owner" be reported, but the number 5 does not and gives the plain required text.
    std::string body, agent, wrong, refusal;
  } cases[] = {
      {R"({"owner":"otter"})", "", "owner", misusedOwner},
      {R"({"owner":"otter","agent":" kim "})", "kim", "", ""},
      {R"({"agent":"  ","author":" ","who":"x"})", "", "who",
       "code_edit: you passed 'who' \xE2\x80\x94 Zorvane reads the caller identity from 'agent' "
       "ONLY, and every other field is ignored. Nothing was written. Resend the same call with "
       "\"agent\": \"<your stable codename>\"."},
      {R"({"agent":"  "})", "", "", required},
      {"not json", "", "", required},
      {"", "", "", required},
      {"[1]", "", "", required},
      {R"({"agent":5,"owner":"x"})", "", "", required},
      {R"({"agent":null,"Owner":"x"})", "", "owner", misusedOwner},
      {R"({"AGENT":"kim"})", "kim", "", ""},
  };
  for (const Case& c : cases) {
    AgentFromJSON a = agentFromJSON(c.body);
    EXPECT_EQ(a.agent, c.agent) << c.body;
    EXPECT_EQ(a.wrongField, c.wrong) << c.body;
    AgentRefusal r = agentRefusal("code_edit", c.body);
    EXPECT_EQ(r.refuse, !c.refusal.empty()) << c.body;
    EXPECT_EQ(r.text, c.refusal) << c.body;
  }
  // The guards' text: the misused-field text, a blank and the base sentence.
  EXPECT_EQ(agentWrongFieldText("code_edit", "owner"),
            misusedOwner + " " + std::string(kAgentRequiredText));
}

TEST(AgentName, SessionCodeShape) {
  // A code is one of the listed lower-case prefixes, a hyphen and exactly eight lower-case hex
  // digits. " cc-0a1b2c3" has the right total length of 11, so it fails on its shape and not on
  // its size.
  const struct {
    const char* text;
    bool code;
  } cases[] = {
      {"cc-0a1b2c3d", true},   {"cx-00000000", true},   {"gm-ffffffff", true},
      {"cu-12345678", true},   {"ag-abcdef01", true},   {"CC-0a1b2c3d", false},
      {"cc-0A1B2C3D", false},  {"xx-0a1b2c3d", false},  {"cc-0a1b2c3", false},
      {"cc-0a1b2c3d0", false}, {"cc_0a1b2c3d", false},  {"cc-0a1b2c3g", false},
      {"", false},             {" cc-0a1b2c3", false},  {"Claude Code 1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isAgentSessionCode(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace zv
