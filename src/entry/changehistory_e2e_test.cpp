// The change history end to end: the real program on a free port with one
// registered project, its files changed on disk by sed, replaced by a FIFO
// and changed while the program is stopped; the history read with curl from
// GET /api/project/p1/history and its patches applied with GNU patch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/testing/files.h"
#include "entry/testing/daemonproc.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::curlGet;
using daemontest::Daemon;
using daemontest::Machine;
using daemontest::pollUntil;

using zv::testing::slurp;

platform::ProcessResult run(std::vector<std::string> argv, const std::string& dir = "") {
  platform::ProcessSpec s;
  s.argv = std::move(argv);
  s.workDir = dir;
  s.timeout = std::chrono::seconds(20);
  auto r = platform::runProcess(s);
  EXPECT_TRUE(r.isOk()) << r.message();
  return r.isOk() ? r.value() : platform::ProcessResult{};
}

Json history(const std::string& base) {
  auto a = curlGet(base + "history");
  EXPECT_EQ(a.status, 200) << a.body;
  auto j = parseJSON(a.body);
  return j && j->is_array() ? *j : Json::array();
}

// The newest entry naming the file (and, when given, of that source).
std::optional<Json> entryFor(const Json& list, const std::string& file,
                             const std::string& source = "") {
  for (const Json& e : list) {
    if (!source.empty() && getStringCI(e, "source") != source) continue;
    for (const Json& f : e["files"])
      if (f == file) return e;
  }
  return std::nullopt;
}

TEST(ChangeHistoryE2E, WatcherRecordsPatchesAndTheCatchUpRecordsOfflineChanges) {
  Machine m;
  const std::string root = m.addProject();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/";
  const std::string oldMain = slurp(root + "/src/main.go");
  {
    Daemon d(m);
    ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
    // The start's full run ends before the watcher looks: a file written
    // during that run is simply indexed, never recorded as a change.
    ASSERT_TRUE(pollUntil(
        [&] {
          auto run = parseJSON(curlGet(base + "progress").body);
          return run && run->is_object() && !run->value("running", true) &&
                 run->value("phase", std::string()) == "done";
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(history(base), Json::array());  // seeding records nothing

    // A new file: every line and every symbol added. Once it is recorded the
    // watcher runs and the files indexed at start have their snapshots.
    std::optional<Json> e;
    std::ofstream(root + "/src/fresh.py") << "def one():\n    pass\n\ndef two():\n    pass\n";
    ASSERT_TRUE(pollUntil([&] { return (e = entryFor(history(base), "src/fresh.py")).has_value(); },
                          std::chrono::seconds(90)))
        << d.err();
    EXPECT_EQ((*e)["diffs"][0]["added_syms"], Json::array({"one", "two"}));
    EXPECT_EQ((*e)["lines_added"], 5);
    EXPECT_EQ((*e)["source"], "external");

    // An edit in place by sed: one entry whose patch turns the old text into the new.
    ASSERT_EQ(
        run({"sed", "-i", "s/func helper() {}/func helper2() {}/", "src/main.go"}, root).exitCode,
        0);
    ASSERT_TRUE(pollUntil([&] { return (e = entryFor(history(base), "src/main.go")).has_value(); },
                          std::chrono::seconds(20)))
        << d.err();
    EXPECT_EQ((*e)["source"], "external");
    const Json& diff = (*e)["diffs"][0];
    EXPECT_EQ(diff["added_syms"], Json::array({"helper2"}));
    EXPECT_EQ(diff["removed_syms"], Json::array({"helper"}));
    EXPECT_EQ(diff["lines_added"], 1);
    EXPECT_EQ(diff["lines_removed"], 1);
    const fs::path work = fs::path(m.dir()) / "work";
    fs::create_directories(work);
    std::ofstream(work / "main.go", std::ios::binary) << oldMain;
    std::ofstream(work / "p.diff", std::ios::binary) << diff["patch"].get<std::string>();
    platform::ProcessResult p = run({"patch", "-s", "-o", (work / "new.go").string(),
                                     (work / "main.go").string(), (work / "p.diff").string()});
    EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_EQ(slurp((work / "new.go").string()), slurp(root + "/src/main.go"));

    // A FIFO in the place of an indexed file does not hold the watcher up: a
    // file changed after it is still recorded.
    fs::remove(root + "/src/util.py");
    ASSERT_EQ(::mkfifo((root + "/src/util.py").c_str(), 0644), 0);
    std::ofstream(root + "/src/later.py") << "def later():\n    pass\n";
    ASSERT_TRUE(pollUntil([&] { return entryFor(history(base), "src/later.py").has_value(); },
                          std::chrono::seconds(90)))
        << d.err();
    EXPECT_EQ(entryFor(history(base), "src/util.py"), std::nullopt);

    ::kill(d.pid(), SIGTERM);
    ASSERT_TRUE(d.waitExit(daemontest::Clock::now(), std::chrono::seconds(20)).has_value());
  }
  fs::remove(root + "/src/util.py");
  // Changed while the program is stopped: recorded at the next start.
  std::ofstream(root + "/src/fresh.py", std::ios::app) << "\ndef three():\n    pass\n";
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  std::optional<Json> off;
  ASSERT_TRUE(pollUntil(
      [&] { return (off = entryFor(history(base), "src/fresh.py", "offline")).has_value(); },
      std::chrono::seconds(20)))
      << d.err();
  EXPECT_EQ((*off)["lines_added"], 3);
  EXPECT_FALSE((*off)["diffs"][0]["patch"].get<std::string>().empty());
  EXPECT_LE(history(base).size(), 200u);
}

// A write through the write pipeline (here the command line's file edit) is
// recorded once, with its agent; the watcher, which sees the same write, adds
// no entry of its own as made outside an agent. A change by sed afterwards,
// which the watcher does record, shows that it had looked.
TEST(ChangeHistoryE2E, PipelineWritesAreCreditedToTheirAgentOnce) {
  Machine m;
  const std::string root = m.addProject();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/";
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  ASSERT_TRUE(pollUntil(
      [&] {
        auto run = parseJSON(curlGet(base + "progress").body);
        return run && run->is_object() && !run->value("running", true) &&
               run->value("phase", std::string()) == "done";
      },
      std::chrono::seconds(60)));
  // The watcher is up once a new file is recorded. On a loaded machine it may
  // start after the first write, so the file is written again now and then
  // until one of the writes is seen.
  int writes = 0;
  auto lastWrite = std::chrono::steady_clock::now();
  auto writeFirst = [&] {
    std::ofstream(root + "/src/first.py") << "def first():\n    return " << writes++ << "\n";
    lastWrite = std::chrono::steady_clock::now();
  };
  writeFirst();
  ASSERT_TRUE(pollUntil(
      [&] {
        if (entryFor(history(base), "src/first.py").has_value()) return true;
        if (std::chrono::steady_clock::now() - lastWrite > std::chrono::seconds(3)) writeFirst();
        return false;
      },
      std::chrono::seconds(90)))
      << d.err();

  std::ofstream(m.dir() + "/edits.json") << R"([{"old":"x + 1","new":"x + 2"}])";
  platform::ProcessResult edit =
      m.runSync({"file", "p1", "edit", "src/util.py", "@" + m.dir() + "/edits.json", "--agent=nu"});
  ASSERT_EQ(edit.exitCode, 0) << edit.out << edit.err;
  std::optional<Json> e = entryFor(history(base), "src/util.py");
  ASSERT_TRUE(e) << "recorded by the write itself, not later by the watcher";
  EXPECT_EQ((*e)["agent"], "nu") << e->dump();
  EXPECT_FALSE(e->contains("source") && !(*e)["source"].get<std::string>().empty()) << e->dump();
  EXPECT_EQ((*e)["lines_added"], 1);

  ASSERT_EQ(
      run({"sed", "-i", "s/func helper() {}/func helper2() {}/", "src/main.go"}, root).exitCode, 0);
  ASSERT_TRUE(pollUntil([&] { return entryFor(history(base), "src/main.go").has_value(); },
                        std::chrono::seconds(20)))
      << d.err();
  int forUtil = 0;
  for (const Json& h : history(base))
    for (const Json& f : h["files"])
      forUtil += f == "src/util.py";
  EXPECT_EQ(forUtil, 1) << history(base).dump();
  EXPECT_EQ(entryFor(history(base), "src/util.py", "external"), std::nullopt);
  ::kill(d.pid(), SIGTERM);
  ASSERT_TRUE(d.waitExit(daemontest::Clock::now(), std::chrono::seconds(20)).has_value());
}

}  // namespace
}  // namespace zv::entry
