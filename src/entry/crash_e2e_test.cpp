// The daemon killed in the middle of a full index, and started over damaged
// files: the real program on a generated tree of a few thousand files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/files.h"
#include "entry/testing/daemonproc.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::Daemon;
using daemontest::Machine;
using daemontest::pollUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 30, kPerFolder = 100;  // 3,000 files

std::string fileName(int d, int f) {
  return "pkg" + std::to_string(d) + "/f" + std::to_string(f) + ".go";
}

// Each file: three top-level symbols of its own.
void writeTree(const std::string& root) {
  for (int d = 0; d < kFolders; ++d) {
    fs::create_directories(root + "/pkg" + std::to_string(d));
    for (int f = 0; f < kPerFolder; ++f) {
      std::string id = std::to_string(d) + "_" + std::to_string(f);
      std::ofstream(root + "/" + fileName(d, f))
          << "package pkg" << d << "\n\n// A" << id << " does work.\nfunc A" << id
          << "() int { return " << f << " }\n\nfunc B" << id << "(x int) int { return x }\n\ntype T"
          << id << " struct{ n int }\n";
    }
  }
}

std::string indexLog(const std::string& root) {
  auto t = readFile(root + "/.zorvane/index.log");
  return t ? *t : std::string();
}

size_t countOf(const std::string& s, const std::string& part, size_t from = 0) {
  size_t n = 0;
  for (size_t at = s.find(part, from); at != std::string::npos; at = s.find(part, at + 1))
    ++n;
  return n;
}

struct Totals {
  long files = -1, symbols = -1;
  bool operator==(const Totals&) const = default;
};

// The totals of the last finished run in the index log.
Totals lastTotals(const std::string& root) {
  std::string log = indexLog(root);
  size_t at = log.rfind("BOOTSTRAP DONE");
  if (at == std::string::npos) return {};
  std::smatch m;
  std::string tail = log.substr(at);
  if (!std::regex_search(tail, m, std::regex("total=(\\d+) files (\\d+) symbols"))) return {};
  return {std::stol(m[1]), std::stol(m[2])};
}

// Starts the daemon and waits for one more finished run than the log holds.
Totals runToTheEnd(const Machine& m, const std::string& root) {
  size_t done = countOf(indexLog(root), "BOOTSTRAP DONE");
  Daemon d(m);
  EXPECT_TRUE(d.waitReady()) << d.err();
  EXPECT_TRUE(pollUntil(
      [&] { return countOf(indexLog(root), "BOOTSTRAP DONE") > done || d.exited(); }, 120s));
  Totals t = lastTotals(root);
  ::kill(d.pid(), SIGTERM);
  EXPECT_TRUE(d.waitExit(Clock::now(), 10s).has_value());
  return t;
}

// Starts the daemon, kills it (-9) once `when` holds for the index log text
// written after the start, and waits for the end.
void killWhen(const Machine& m, const std::string& root,
              const std::function<bool(const std::string& newLog)>& when) {
  size_t from = indexLog(root).size();
  Daemon d(m);
  pollUntil([&] { return d.exited() || when(indexLog(root).substr(from)); }, 120s);
  ::kill(d.pid(), SIGKILL);
  EXPECT_TRUE(d.waitExit(Clock::now(), 10s).has_value());
}

int damagedCopies(const std::string& root) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(root + "/.zorvane"))
    if (e.path().filename().string().rfind("index.db.damaged-", 0) == 0) ++n;
  return n;
}

void dropIndex(const std::string& root) {
  fs::remove(root + "/.zorvane/index.db");
  fs::remove(root + "/.zorvane/index.db-lock");
}

// kill -9 during the scan, in the middle of the batches and during the
// removal of records: each restart ends with the counts of a clean run, and
// no store is found damaged.
TEST(Crash, KilledFullIndexEndsLikeACleanRun) {
  Machine m;
  const std::string root = m.dir() + "/tree";
  writeTree(root);
  m.registerRoot(root);

  const Totals clean = runToTheEnd(m, root);
  ASSERT_EQ(clean.files, kFolders * kPerFolder);
  ASSERT_EQ(clean.symbols, 3L * kFolders * kPerFolder);

  dropIndex(root);
  killWhen(m, root, [](const std::string& l) { return l.find("BOOTSTRAP START") != l.npos; });
  killWhen(m, root, [](const std::string& l) { return countOf(l, "PARSE  ") >= 1000; });
  EXPECT_EQ(runToTheEnd(m, root), clean);

  // Removal: a third of the files go while the daemon is down.
  int gone = 0;
  for (int d = 0; d < kFolders; d += 3, gone += kPerFolder)
    fs::remove_all(root + "/pkg" + std::to_string(d));
  killWhen(m, root, [](const std::string& l) { return l.find("SCAN done") != l.npos; });
  const Totals after = runToTheEnd(m, root);
  EXPECT_EQ(after, (Totals{clean.files - gone, clean.symbols - 3L * gone}));

  const std::string log = indexLog(root);
  const size_t at = log.find("index.db is damaged");
  EXPECT_EQ(countOf(log, "index.db is damaged"), 0u)
      << (at == log.npos ? std::string() : log.substr(at, log.find('\n', at) - at));
  EXPECT_EQ(damagedCopies(root), 0);
}

// Damaged files at start: a cut-short index.db is kept aside and rebuilt; an
// unparsable project list, settings.json or zorvane.cfg never stops the start
// in a loop and is left as it was for the person to look at.
TEST(Crash, DamagedFilesAtStart) {
  Machine m;
  const std::string root = m.dir() + "/tree";
  writeTree(root);
  m.registerRoot(root);
  const Totals clean = runToTheEnd(m, root);
  ASSERT_EQ(clean.files, kFolders * kPerFolder);

  {
    SCOPED_TRACE("cut-short index.db");
    struct stat st;
    ASSERT_EQ(::stat((root + "/.zorvane/index.db").c_str(), &st), 0);
    ASSERT_EQ(::truncate((root + "/.zorvane/index.db").c_str(), st.st_size / 2), 0);
    EXPECT_EQ(runToTheEnd(m, root), clean);
    EXPECT_EQ(countOf(indexLog(root), "index.db is damaged"), 1u);
    EXPECT_EQ(damagedCopies(root), 1);
  }
  {
    SCOPED_TRACE("garbage in settings.json");
    const std::string settings = root + "/.zorvane/settings.json";
    std::ofstream(settings) << "{ not json";
    Daemon d(m);
    ASSERT_TRUE(d.waitReady()) << d.err();
    ::kill(d.pid(), SIGTERM);
    EXPECT_TRUE(d.waitExit(Clock::now(), 10s).has_value());
    EXPECT_EQ(readFile(settings).value(), "{ not json");
    fs::remove(settings);
  }
  {
    SCOPED_TRACE("garbage in the project list");
    const std::string list = m.stateDir() + "/zorvane.projects.json";
    std::ofstream(list) << "[[[ broken";
    Daemon d(m);
    ASSERT_TRUE(d.waitReady()) << d.err();
    EXPECT_NE((d.out() + d.err()).find("load project list"), std::string::npos)
        << d.out() << d.err();
    ::kill(d.pid(), SIGTERM);
    EXPECT_TRUE(d.waitExit(Clock::now(), 10s).has_value());
    EXPECT_EQ(readFile(list + ".invalid").value(), "[[[ broken");
  }
  {
    SCOPED_TRACE("garbage in zorvane.cfg");
    const std::string cfg = m.stateDir() + "/zorvane.cfg";
    const Result<std::string> kept = readFile(cfg);
    std::ofstream(cfg) << "\x01\x02 garbage";
    Daemon d(m);
    // It says so and goes on with the default port (or refuses when that is
    // taken); it never hangs or restarts itself, and the file stays.
    EXPECT_TRUE(pollUntil(
        [&] {
          return (d.out() + d.err()).find("zorvane.cfg could not be read") != std::string::npos;
        },
        20s))
        << d.out() << d.err();
    ::kill(d.pid(), SIGTERM);
    EXPECT_TRUE(d.waitExit(Clock::now(), 10s).has_value());
    EXPECT_EQ(readFile(cfg).value(), "\x01\x02 garbage");
    fs::remove(cfg);
    if (kept) std::ofstream(cfg) << kept.value();
  }
  {
    // Not damage (nothing to set aside and rebuild): the start says so and
    // goes on, only this project without its index.
    SCOPED_TRACE("an index.db that cannot be opened");
    // The start takes the first registered project as its root: the list
    // broken above is written anew, so that the tree is that root again.
    m.registerRoot(root);
    const std::string db = root + "/.zorvane/index.db";
    fs::rename(db, db + ".kept");
    fs::create_directory(db);
    Daemon d(m);
    ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
    EXPECT_TRUE(pollUntil(
        [&] {
          const std::string out = d.out();
          return out.find("store error: ") != std::string::npos &&
                 out.find(root + " stays without its index until it can be opened") !=
                     std::string::npos;
        },
        10s))
        << d.out() << d.err();
    // The daemon stays up and answers.
    EXPECT_EQ(daemontest::curlGet("http://127.0.0.1:" + m.port() + "/api/health").status, 200);
    EXPECT_EQ(damagedCopies(root), 1);  // the earlier one only: nothing set aside
    ::kill(d.pid(), SIGTERM);
    EXPECT_TRUE(d.waitExit(Clock::now(), 10s).has_value());
    EXPECT_EQ(d.exitCode(), 0);
    fs::remove(db);
    fs::rename(db + ".kept", db);
  }
}

// A full disk under the project's data folder (a small tmpfs; skipped where
// mounts are not allowed): the run fails with the system's message instead
// of ending "done", and once there is room again the next start completes
// the index from what was stored, nothing found damaged.
TEST(Crash, FullDiskFailsTheRunAndRecovers) {
  Machine m;
  const std::string root = m.dir() + "/tree";
  writeTree(root);
  m.registerRoot(root);
  const std::string data = root + "/.zorvane";
  fs::create_directories(data);
  if (::geteuid() != 0 || ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=192k") != 0)
    ZV_SKIP_MISSING("root") << "mounting a small tmpfs is not allowed here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};

  {
    Daemon d(m);
    ASSERT_TRUE(d.waitReady()) << d.err();
    const std::string url = "http://127.0.0.1:" + m.port() + "/api/project/p1/progress";
    nlohmann::json run;
    EXPECT_TRUE(pollUntil(
        [&] {
          auto a = daemontest::curlGet(url);
          run = nlohmann::json::parse(a.body, nullptr, false);
          return run.is_object() && !run.value("running", true) &&
                 !run.value("phase", std::string()).empty();
        },
        60s));
    EXPECT_EQ(run.value("phase", ""), "failed") << run.dump();
    // The system's own words: a write that finds no room says so; a flush of
    // pages that found none may be told as an input/output error instead.
    const std::string said = run.value("message", "");
    EXPECT_TRUE(said.find("No space left on device") != std::string::npos ||
                said.find("Input/output error") != std::string::npos)
        << run.dump();
    ::kill(d.pid(), SIGTERM);
    EXPECT_TRUE(d.waitExit(Clock::now(), 10s).has_value());
  }
  // Room again.
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0);
  Totals t = runToTheEnd(m, root);
  EXPECT_EQ(t, (Totals{kFolders * kPerFolder, 3L * kFolders * kPerFolder}));
  EXPECT_EQ(damagedCopies(root), 0);
}

}  // namespace
}  // namespace zv::entry
