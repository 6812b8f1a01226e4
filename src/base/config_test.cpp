/*
 * Tests loading, saving and port repair against files in a temporary folder. GlobalConfig, the
 * unreadable flag, the console descriptor and the log sink are all process-wide, so the fixture
 * resets or redirects them before each test and puts the console and the sink back afterwards.
 * Most tests write a file, load it, then compare memory, messages and the exact bytes left on
 * disk.
 */
#include "base/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/settings.h"
#include "base/testing/state_env.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using zv::testing::StateEnv;

using zv::testing::slurp;

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next load. Binary mode keeps the bytes as given.
void spit(const std::string& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Redirects the console stream and the log into files for one test, with a
// fresh state folder and an empty GlobalConfig.
struct ConfigFixture : ::testing::Test {
  StateEnv env;
  std::string console;
  int consoleFd = -1;
  int prevConsole = 2;
  std::string log;
  LogSink prevSink;
  std::string cfg;

  void SetUp() override {
    console = env.tmp().sub("console.txt");
    consoleFd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    prevConsole = consoleErrFd();
    setConsoleErr(consoleFd);
    prevSink = setLogSink([this](std::string_view line) { log.append(line); });
    // Values left by an earlier test would look like values that a load had kept.
    globalConfigUpdate([](GlobalConfig& c) { c = GlobalConfig{}; });
    cfg = env.tmp().sub("zorvane.cfg");
    config_detail::loadLocalConfigFrom(env.tmp().sub("missing.cfg"));  // clears the flag
  }
  void TearDown() override {
    // Restored before the close, so that console output is not sent to a closed descriptor.
    setConsoleErr(prevConsole);
    ::close(consoleFd);
    // The sink captures this fixture and must be replaced before the fixture is destroyed.
    setLogSink(prevSink);
    globalConfigUpdate([](GlobalConfig& c) { c = GlobalConfig{}; });
  }
  std::string consoleText() const { return slurp(console); }
};

TEST(ValidPort, Table) {
  for (const char* p : {"1", "80", "8766", "65535", "00080"})
    EXPECT_TRUE(validPort(p)) << p;
  // "00000" passes the digit test and fails on its value, "65536" is one past the range, and
  // "123456" is too long.
  for (const char* p : {"", "0", "00000", "65536", "123456", "12a", " 80", "-1", "+80", "8 0"}) {
    EXPECT_FALSE(validPort(p)) << p;
  }
}

TEST_F(ConfigFixture, NoFileGivesTheDefaultPortFile) {
  config_detail::loadLocalConfigFrom(cfg);
  EXPECT_FALSE(localConfigUnreadable());
  config_detail::ensureLocalPortAt(cfg);
  // Only the port appears: the language and the planner choice are unset and so not written.
  EXPECT_EQ(slurp(cfg), "{\n  \"port\": \"8766\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(configuredPort(), "8766");
}

TEST_F(ConfigFixture, ByteOrderMarkIsTolerated) {
  spit(cfg, "\xEF\xBB\xBF{\"port\":\"00080\",\"ui_lang\":\"de\",\"planner_auto_propose\":false}");
  config_detail::loadLocalConfigFrom(cfg);
  EXPECT_FALSE(localConfigUnreadable());
  GlobalConfig g = globalConfigSnapshot();
  EXPECT_EQ(g.Port, "00080");  // kept as text
  EXPECT_EQ(g.UILang, "de");
  // An explicit false has to arrive as a set value, distinct from an absent one.
  EXPECT_EQ(g.PlannerAutoPropose, std::optional<bool>(false));
  EXPECT_NE(log.find("[zorvane] local config loaded from " + cfg), std::string::npos);
  EXPECT_EQ(consoleText(), "");
}

TEST_F(ConfigFixture, UnparsableFileIsNeverOverwritten) {
  const std::string bad = "{\"port\": 8766,";  // not JSON
  spit(cfg, bad);
  config_detail::loadLocalConfigFrom(cfg);
  EXPECT_TRUE(localConfigUnreadable());
  std::string msg = consoleText();
  EXPECT_EQ(msg.rfind("[zorvane] zorvane.cfg could not be read (", 0), 0u) << msg;
  EXPECT_NE(msg.find(") — the file is left untouched and this session uses port 8766. Fix the file "
                     "(it must be plain JSON) and restart.\n"),
            std::string::npos);
  config_detail::ensureLocalPortAt(cfg);
  EXPECT_EQ(slurp(cfg), bad);
  // The save was refused, but the repair in memory still took place.
  EXPECT_EQ(globalConfigSnapshot().Port, "8766");
  // A direct save (a language change) refuses too, naming the file; the
  // value stays in memory.
  globalConfigUpdate([](GlobalConfig& c) { c.UILang = "de"; });
  Status saved = config_detail::saveLocalConfigTo(cfg);
  EXPECT_FALSE(saved.isOk());
  EXPECT_NE(saved.message().find("zorvane.cfg could not be read"), std::string::npos)
      << saved.message();
  EXPECT_EQ(slurp(cfg), bad);
  EXPECT_EQ(globalConfigSnapshot().UILang, "de");

  // A value of the wrong type is unreadable as well.
  spit(cfg, "{\"port\": 8766}");
  config_detail::loadLocalConfigFrom(cfg);
  EXPECT_TRUE(localConfigUnreadable());
  config_detail::ensureLocalPortAt(cfg);
  EXPECT_EQ(slurp(cfg), "{\"port\": 8766}");

  // Fixed by hand: read again, the flag clears.
  spit(cfg, "{\"port\": \"9000\"}");
  // The text "9000" replaces the 8766 that ensureLocalPortAt had put in memory.
  config_detail::loadLocalConfigFrom(cfg);
  EXPECT_FALSE(localConfigUnreadable());
  EXPECT_EQ(globalConfigSnapshot().Port, "9000");
}

TEST_F(ConfigFixture, InvalidPortIsRepaired) {
  spit(cfg, "{\"port\":\"99999\"}");
  config_detail::loadLocalConfigFrom(cfg);
  // The file parsed, so a bad port does not set the flag; that is what allows the save below to
  // replace it.
  EXPECT_FALSE(localConfigUnreadable());
  // The rejected text never reached GlobalConfig, which still holds the empty port from SetUp.
  EXPECT_EQ(globalConfigSnapshot().Port, "");
  EXPECT_NE(
      log.find("zorvane.cfg: ignoring invalid port \"99999\" (must be 1-5 digits) — using 8766"),
      std::string::npos)
      << log;
  EXPECT_EQ(slurp(cfg), "{\"port\":\"99999\"}");  // kept until the next save
  config_detail::ensureLocalPortAt(cfg);
  EXPECT_EQ(slurp(cfg), "{\n  \"port\": \"8766\"\n}");

  // An invalid port set in memory is replaced and reported.
  log.clear();
  globalConfigUpdate([](GlobalConfig& c) { c.Port = "12a"; });
  config_detail::ensureLocalPortAt(cfg);
  EXPECT_EQ(globalConfigSnapshot().Port, "8766");
  EXPECT_NE(log.find("zorvane.cfg: invalid port \"12a\" replaced with 8766"), std::string::npos);
}

TEST_F(ConfigFixture, AbsentValuesKeepEarlierOnes) {
  globalConfigUpdate([](GlobalConfig& c) {
    c.UILang = "fr";
    c.Port = "7000";
  });
  // Names one member only; the other two must survive the merge.
  spit(cfg, "{\"planner_auto_propose\": true}");
  config_detail::loadLocalConfigFrom(cfg);
  GlobalConfig g = globalConfigSnapshot();
  EXPECT_EQ(g.UILang, "fr");
  EXPECT_EQ(g.Port, "7000");
  EXPECT_EQ(g.PlannerAutoPropose, std::optional<bool>(true));
  // The save writes all of memory, so the file gains the language and port that it did not have
  // before.
  ASSERT_TRUE(config_detail::saveLocalConfigTo(cfg).isOk());
  EXPECT_EQ(
      slurp(cfg),
      "{\n  \"ui_lang\": \"fr\",\n  \"port\": \"7000\",\n  \"planner_auto_propose\": true\n}");
}

TEST_F(ConfigFixture, ProcessFileLivesInTheStateFolder) {
  EXPECT_EQ(localConfigPath(), env.programData() + "/Zorvane/zorvane.cfg");
  // These take no path and use the state folder that StateEnv set up. Nothing is there yet, so the
  // load changes no value and ensureLocalPort creates the file.
  loadLocalConfig();
  ensureLocalPort();
  EXPECT_EQ(slurp(localConfigPath()), "{\n  \"port\": \"8766\"\n}");
}

}  // namespace
}  // namespace zv
