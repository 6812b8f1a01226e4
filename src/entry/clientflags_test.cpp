/*
 * Tests the identity flags from parsing to request headers. The first tests feed word lists to the
 * two parsers; later ones go through cliTakeAgentFlagArgs and read the kept values back, or pass
 * hostValuesFrom a map in place of the environment. Kept values and environment variables belong
 * to the process and outlive a test, so tests that depend on them set or clear them first.
 */
#include "entry/clientflags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace zv::entry {
namespace {

using Words = std::vector<std::string>;

// The near names show that the match is exact: "--agents=x" differs from "--agent=" at its eighth
// character, and "-agent=y" has one dash too few. "--agent=" counts as a flag with an empty value
// and is removed.
TEST(AgentFlag, TakesBothFormsAnywhereAndTheLastWins) {
  struct Case {
    Words in;
    Words rest;
    std::string agent;
  };
  const Case cases[] = {
      {{"p1", "--agent=ann", "topic"}, {"p1", "topic"}, "ann"},
      {{"--agent", "bob", "p1"}, {"p1"}, "bob"},
      {{"--agent=a", "p1", "--agent", "b"}, {"p1"}, "b"},
      {{"p1", "--agent="}, {"p1"}, ""},
      // A bare flag as the last word is an ordinary word.
      {{"p1", "--agent"}, {"p1", "--agent"}, ""},
      {{"p1", "--agents=x", "-agent=y"}, {"p1", "--agents=x", "-agent=y"}, ""},
  };
  for (const Case& c : cases) {
    AgentFlagResult r = cliTakeAgentFlag(c.in);
    EXPECT_EQ(r.words, c.rest) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.agent, c.agent) << ::testing::PrintToString(c.in);
  }
}

// In "--session-x" the flag name matches as a prefix, but the next character is "-" and not "=",
// so the word stays. "--agent=z" stays as well, since takeHostFlags knows just the three host
// flags.
TEST(HostFlags, TakesSessionSubagentProviderInBothForms) {
  struct Case {
    Words in;
    Words rest;
    HostFlags want;
  };
  const Case cases[] = {
      {{"p1", "--session=x"}, {"p1"}, {"x", "", ""}},
      {{"--session", "x", "p1"}, {"p1"}, {"x", "", ""}},
      {{"--subagent=s1", "--provider", "codex", "q"}, {"q"}, {"", "s1", "codex"}},
      {{"--session=a", "--session", "b"}, {}, {"b", "", ""}},
      // Bare flag as the last word stays.
      {{"p1", "--session"}, {"p1", "--session"}, {"", "", ""}},
      {{"p1", "--provider"}, {"p1", "--provider"}, {"", "", ""}},
      // Near names are not ours.
      {{"--sessions=1", "--session-x", "--agent=z"},
       {"--sessions=1", "--session-x", "--agent=z"},
       {"", "", ""}},
  };
  for (const Case& c : cases) {
    // A new HostFlags for each case, because takeHostFlags leaves the fields of absent flags as
    // they were.
    HostFlags got;
    Words rest = takeHostFlags(c.in, &got);
    EXPECT_EQ(rest, c.rest) << ::testing::PrintToString(c.in);
    EXPECT_EQ(got.session, c.want.session) << ::testing::PrintToString(c.in);
    EXPECT_EQ(got.subagent, c.want.subagent) << ::testing::PrintToString(c.in);
    EXPECT_EQ(got.provider, c.want.provider) << ::testing::PrintToString(c.in);
  }
}

// Flags and plain words are mixed on purpose: of the nine entries, five belong to flags in both
// forms, and the other four must come back in their order.
TEST(IdentityFlags, WholeArgumentListKeepsProgramAndWord) {
  Words out = cliTakeAgentFlagArgs(
      {"zorvane", "set", "--agent", "ann", "p1", "--session=s-1", "topic", "--provider", "codex"});
  EXPECT_EQ(out, (Words{"zorvane", "set", "p1", "topic"}));
  EXPECT_EQ(cliAgentFlag(), "ann");
  HostFlags kept = cliHostValues();
  EXPECT_EQ(kept.session, "s-1");
  EXPECT_EQ(kept.provider, "codex");

  // The command word itself is never taken as a flag value.
  out = cliTakeAgentFlagArgs({"zorvane", "--agent", "x"});
  // Only "x" lies behind the first two entries, so no flag is seen and the agent kept by the call
  // before is replaced by an empty one.
  EXPECT_EQ(out, (Words{"zorvane", "--agent", "x"}));
  // Fewer than three entries: unchanged, agent cleared.
  out = cliTakeAgentFlagArgs({"zorvane", "projects"});
  EXPECT_EQ(out, (Words{"zorvane", "projects"}));
  EXPECT_EQ(cliAgentFlag(), "");
}

// Control characters go, blanks at the ends go, and the result is cut to 64 characters.
TEST(CleanAgentName, TrimsDropsControlsAndCuts) {
  EXPECT_EQ(cleanAgentName("  ann  "), "ann");
  // The literal is split because a hex escape takes in all hex digits that follow; unsplit,
  // "\x01c" would be a single escape. The U+0085 case below is split before "b" for the same
  // reason.
  EXPECT_EQ(cleanAgentName("a\tb\x01"
                           "c\x7f"),
            "abc");
  EXPECT_EQ(cleanAgentName("a\xC2\x85"
                           "b"),
            "ab");  // U+0085 is a control
  // Nothing but a blank is left once the controls are dropped, and trimming removes that too.
  EXPECT_EQ(cleanAgentName("\x01 \x02"), "");
  EXPECT_EQ(cleanAgentName("x\xFFy"), "x\xEF\xBF\xBDy");  // invalid byte kept as U+FFFD
  std::string longName(70, 'k');
  EXPECT_EQ(cleanAgentName(longName), std::string(64, 'k'));
  // 64 characters counted, not bytes.
  std::string accents;
  for (int i = 0; i < 70; ++i)
    accents += "\xC3\xA9";
  // Each accented letter takes two bytes in UTF-8, so 64 characters kept make 128 bytes.
  EXPECT_EQ(cleanAgentName(accents).size(), 128u);
  // Blanks left at the cut are trimmed.
  std::string cutAtBlank(63, 'a');
  cutAtBlank.append(" b");
  // The input has 65 characters: 63 letters, a blank and "b". Cutting to 64 drops the "b" and
  // leaves the blank at the end, which is then trimmed.
  EXPECT_EQ(cleanAgentName(cutAtBlank), std::string(63, 'a'));
}

// The variable has blanks around its value to show that it is cleaned like the flag.
TEST(AgentValue, FlagThenEnvironment) {
  ::setenv("ZORVANE_AGENT", " env-agent ", 1);
  (void)cliTakeAgentFlagArgs({"zorvane", "set", "--agent=flag-agent"});
  EXPECT_EQ(cliAgentValue(), "flag-agent");
  // An empty flag, or one that cleans to nothing, falls back to the variable.
  (void)cliTakeAgentFlagArgs({"zorvane", "set", "--agent="});
  EXPECT_EQ(cliAgentValue(), "env-agent");
  (void)cliTakeAgentFlagArgs({"zorvane", "set", "--agent=\x01"});
  EXPECT_EQ(cliAgentValue(), "env-agent");
  ::unsetenv("ZORVANE_AGENT");
  EXPECT_EQ(cliAgentValue(), "");
}

// The lookup reads a local map, so this test does not depend on the variables of the machine it
// runs on.
TEST(HostValues, FlagElseEnvironmentAndInvalidValuesDropped) {
  std::map<std::string, std::string> env = {{"ZORVANE_SESSION", " env-session "},
                                            {"ZORVANE_SUBAGENT", "sub.1"},
                                            {"ZORVANE_PROVIDER", "claude-code"}};
  auto lookup = [&](const char* n) {
    auto it = env.find(n);
    return it == env.end() ? std::string() : it->second;
  };
  HostFlags v = hostValuesFrom({}, lookup);
  EXPECT_EQ(v.session, "env-session");
  EXPECT_EQ(v.subagent, "sub.1");
  EXPECT_EQ(v.provider, "claude-code");

  // The choice is made field by field: the empty sub-agent falls back to the map while session and
  // provider keep their flags.
  v = hostValuesFrom({"flag-s", "", "other"}, lookup);
  EXPECT_EQ(v.session, "flag-s");
  EXPECT_EQ(v.subagent, "sub.1");
  EXPECT_EQ(v.provider, "other");

  // Invalid values are dropped, not replaced by the environment.
  v = hostValuesFrom({"has blank", "bad/char", std::string(65, 'p')}, lookup);
  // All three variables hold valid values here, yet each result is empty: a blank lies below "!",
  // "/" is not an allowed character, and 65 bytes is one over the limit.
  EXPECT_EQ(v.session, "");
  EXPECT_EQ(v.subagent, "");
  EXPECT_EQ(v.provider, "");
  // Tests both limits at once: 200 bytes is the longest session value and "~" the highest byte
  // allowed. One byte more gives an empty value.
  EXPECT_EQ(hostValuesFrom({std::string(200, '~'), "", ""}, lookup).session, std::string(200, '~'));
  EXPECT_EQ(hostValuesFrom({std::string(201, 'a'), "", ""}, lookup).session, "");
  // The two UTF-8 bytes of the accented letter lie above "~".
  EXPECT_EQ(hostValuesFrom({"caf\xC3\xA9", "", ""}, lookup).session, "");
}

// The variables are cleared first because the sub-agent flag is not given, and a value from the
// environment would add a header.
TEST(HostHeaders, OnlyNonEmptyValuesAreSet) {
  ::unsetenv("ZORVANE_SESSION");
  ::unsetenv("ZORVANE_SUBAGENT");
  ::unsetenv("ZORVANE_PROVIDER");
  (void)cliTakeAgentFlagArgs({"zorvane", "get", "p1", "--session", "abc", "--provider=bad value"});
  std::map<std::string, std::string> headers;
  cliSetHostHeaders(
      [&](std::string_view k, std::string_view v) { headers[std::string(k)] = std::string(v); });
  // Comparing the whole map also proves that no other header was set: the provider "bad value"
  // contains a blank and is dropped.
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"X-Zorvane-Session", "abc"}}));
}

}  // namespace
}  // namespace zv::entry
