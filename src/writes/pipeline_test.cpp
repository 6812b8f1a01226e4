/*
 * Drives the write road on a real project directory and checks three things after a request: the
 * answer text, the bytes on disk, and the events, backups or calls it left. The Pipeline fixture
 * opens the session database and the index store and replaces the verify timer, so nothing
 * scheduled runs until a test fires it. Requests go in as JSON through edit(), while seams and
 * team services stand in for outside writers, failing disks and colleagues. PipelineP4 adds a
 * Perforce configuration and a fake p4. Exact answers are compared on purpose, since agents act on
 * that text.
 */
#include "writes/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/agentname.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/testing/files.h"
#include "base/testing/state_env.h"
#include "index/store.h"
#include "index/watcher.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "vcs/lfs.h"
#include "vcs/testing/fakep4.h"
#include "writes/audit.h"
#include "writes/backup.h"
#include "writes/lease.h"
#include "writes/lockevent.h"
#include "writes/policy.h"
#include "writes/review.h"
#include "writes/testing/pipeline.h"
#include "writes/testing/verify.h"
#include "writes/verify.h"
#include "writes/verifyapproval.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;

using zv::testing::slurp;

// Writes a file behind the road's back: no event, no backup, no reindex. The path must contain a
// slash, because the directory part is cut at the last one.
void spit(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd;
  // Creates the parents from the top: /a/b/f makes /a, then /a/b. Starting at 1 skips the leading
  // slash, and mkdir failing on a directory that exists is harmless. The final directory is
  // covered by i == dir.size().
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

bool startsWith(const std::string& s, const std::string& p) {
  // Searching backwards from position 0 can match only there, so this tests the prefix without
  // scanning the string.
  return s.rfind(p, 0) == 0;
}

// Log lines collected while alive.
struct Logs {
  // The sink captures this, so the object must stay where it was built until the destructor puts
  // the previous sink back.
  Logs() {
    prev = setLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~Logs() { setLogSink(prev); }
  bool has(const std::string& part) {
    std::lock_guard lk(mu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Guards lines: the sink may be called from a thread other than the one asking has().
  std::mutex mu;
  std::vector<std::string> lines;
  LogSink prev;
};

// A timer that fires when the test says so.
struct Timers {
  // Stopping has no effect here; a timer once armed stays in the list with its delay and function.
  struct Handle : projects::TimerHandle {
    void stop() override {}
  };
  std::mutex mu;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> armed;
  // The returned function keeps a pointer to this object, so the object has to outlive the verify
  // services that hold it.
  projects::AfterFunc factory() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      std::lock_guard lk(mu);
      armed.emplace_back(d, std::move(fn));
      return std::make_unique<Handle>();
    };
  }
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project sits in a directory of its own below the test's temporary one, so "../x.txt"
    // really leads out of the root.
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
    auto h = projects::sdbRegistryGet(root);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb = h.value();
    auto st = index::openStore(root);
    ASSERT_TRUE(st.isOk()) << st.message();
    store = st.value();
    // Without this the "edited" event would still be recorded, but no audit row would follow from
    // it.
    ASSERT_TRUE(installAgentAudit().isOk());
    VerifyServices vs;
    // Armed timers land in the fixture's list, and posts are swallowed, so a write schedules
    // verification without running a command.
    vs.after = timers.factory();
    vs.post = [](const std::string&, const std::string&, const std::string&) {};
    setVerifyServices(vs);
  }
  void TearDown() override {
    // The test body's locals are gone by now, and seams often capture them by reference; they must
    // be cleared before anything else could call them.
    setPipelineSeams({});
    projects::setTeamServices({});
    setVerifyServices({});
    store.reset();
    sdb.reset();
  }
  std::string path(const std::string& rel) const { return root + "/" + rel; }
  // Unlike spit alone, this also indexes the file, which symbol edits need to find their function.
  void put(const std::string& rel, const std::string& text) {
    spit(path(rel), text);
    index::reindexOneFile(root, rel, store);
  }
  // Goes through parseEditRequest, so a test meets the same decoding as a real call. The agent
  // defaults to "otter", and an empty run id lets the road use that agent's synthetic backup run.
  EditOutcome edit(nlohmann::json args, std::string_view runID = "") {
    if (!args.contains("agent")) args["agent"] = "otter";
    Result<EditRequest> req = parseEditRequest(args.dump());
    EXPECT_TRUE(req.isOk()) << req.message();
    return editViaPipeline(root, store, runID, *req);
  }
  std::vector<projects::Event> eventsOf(const std::string& kind) {
    projects::EventFilter f;
    f.Kind = kind;
    auto evs = projects::listEvents(sdb, f);
    std::reverse(evs.begin(), evs.end());
    return evs;
  }
  // Empty when the run has no backup, which is how the tests prove that a refusal came before the
  // backup step.
  std::string zipOf(const std::string& run) { return findRunZip(root, run); }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Declared after run_, which it refers to, and before the members that use the services, so that
  // it is destroyed after them.
  projects::Services::Install installed_{run_};
  zv::testing::StateEnv env;
  std::string root;
  projects::SessionsDBPtr sdb;
  index::StorePtr store;
  Timers timers;
};

// Takes one file through the whole-file cases in turn: created, refused without a hash, refused
// with a wrong one, replaced with the right one, and refused once the file is gone. Each step
// relies on the state the previous one left.
TEST_F(Pipeline, WholeFileCreateReplaceAndStaleHashes) {
  EditOutcome c = edit({{"file", "pkg/new.py"}, {"content", "def a():\n    return 1\n"}});
  EXPECT_EQ(c.answer, "\xE2\x9C\x85 created pkg/new.py (as 'otter', backed up, reindexed).");
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.path, "pkg/new.py");
  EXPECT_EQ(slurp(path("pkg/new.py")), "def a():\n    return 1\n");

  const std::string h = hashString("def a():\n    return 1\n");
  EditOutcome noHash = edit({{"file", "pkg/new.py"}, {"content", "x = 1\n"}});
  EXPECT_FALSE(noHash.ok);
  EXPECT_TRUE(noHash.path.empty());
  EXPECT_TRUE(startsWith(noHash.answer, "\xE2\x9B\x94 pkg/new.py already exists"));
  EXPECT_NE(noHash.answer.find("its current hash is " + h + "."), std::string::npos);

  EditOutcome stale = edit({{"file", "pkg/new.py"}, {"content", "x = 1\n"}, {"base_hash", "abc"}});
  EXPECT_EQ(stale.answer, staleHashText(h));
  EXPECT_NE(stale.answer.find("(current hash " + h + ")"), std::string::npos);

  // The hash is sent with spaces around it. wholeWork compares exactly, so this passes only if the
  // request's decoding trims it.
  EditOutcome rep =
      edit({{"file", "pkg/new.py"}, {"content", "x = 1\n"}, {"base_hash", " " + h + " "}});
  EXPECT_EQ(rep.answer,
            "\xE2\x9C\x85 replaced pkg/new.py (base_hash verified) (as 'otter', backed up, "
            "reindexed).");
  EXPECT_EQ(slurp(path("pkg/new.py")), "x = 1\n");

  ::unlink(path("pkg/new.py").c_str());
  // The hash was once right for this path, but a deleted file must not come back because an agent
  // remembers it.
  EditOutcome gone = edit({{"file", "pkg/new.py"}, {"content", "y\n"}, {"base_hash", h}});
  EXPECT_FALSE(gone.ok);
  EXPECT_NE(gone.answer.find("(current hash (file no longer exists))"), std::string::npos);
  EXPECT_FALSE(fileExists(path("pkg/new.py")));

  // An empty content is a whole-file write of an empty file.
  EditOutcome empty = edit({{"file", "empty.txt"}, {"content", ""}});
  EXPECT_TRUE(empty.ok) << empty.answer;
  EXPECT_EQ(slurp(path("empty.txt")), "");
}

TEST_F(Pipeline, SuccessLeavesEventAuditRowReindexAndVerify) {
  // Settings are written directly, so they leave no event and the counts below belong to the edit
  // alone.
  spit(settingsPath(root), R"({"verify_command":"echo run >> verified","verify_debounce":"50ms"})");
  // The person approved the project's command.
  ASSERT_TRUE(approveVerifyCommand(root, "echo run >> verified").isOk());
  EditOutcome c = edit({{"file", "lib/m.py"}, {"content", "def fresh_name():\n    pass\n"}});
  ASSERT_TRUE(c.ok) << c.answer;
  auto evs = eventsOf("file");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Action, "edited");
  EXPECT_EQ(evs[0].Agent, "otter");
  EXPECT_EQ(evs[0].ObjectID, "lib/m.py");
  EXPECT_EQ(evs[0].Summary, "otter edited lib/m.py (whole)");
  // Compared as a whole string, so the key order counts as well as the values.
  EXPECT_EQ(evs[0].DiffJSON,
            R"({"hash":")" + hashString("def fresh_name():\n    pass\n") + R"(","mode":"whole"})");
  auto rows = readAgentChanges(root, "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, "lib/m.py");
  // The audit row says "edit" where the event says "edited"; the two vocabularies are separate.
  EXPECT_EQ(rows[0].Action, "edit");
  EXPECT_EQ(rows[0].Agent, "otter");
  // Reindexed at once: the new symbol is in the store.
  index::CachedRecordPtr rec = store->cachedFile("lib/m.py");
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Symbols.size(), 1u);
  // Verification scheduled with the project's debounce; firing it runs the command.
  std::function<void()> fire;
  {
    std::lock_guard lk(timers.mu);
    ASSERT_EQ(timers.armed.size(), 1u);
    EXPECT_EQ(timers.armed[0].first, 50ms);
    // Copied out under the lock and called after it is released. Running it while holding mu would
    // deadlock if the function armed another timer.
    fire = timers.armed[0].second;
  }
  fire();
  // The command appends, so a single "run" shows that it ran once, and the file's place shows that
  // it ran in the project root.
  EXPECT_EQ(slurp(path("verified")), "run\n");
}

TEST_F(Pipeline, AnchoredEditsCountOccurrences) {
  // "a" occurs twice here. The default expectation of one therefore refuses, while "expect": 2
  // replaces both and gives "bXb".
  put("t.txt", "aXa");
  EditOutcome one = edit({{"file", "t.txt"}, {"edits", {{{"old", "a"}, {"new", "b"}}}}});
  EXPECT_EQ(
      one.answer,
      "code_edit: edit 0: expected 1 occurrence(s) of the given 'old' text, found 2 "
      "\xE2\x80\x94 nothing was written. Re-read the file (the text may have changed, or your "
      "snippet may be under- or over-specific) and retry with an exact, unique anchor or the "
      "right 'expect'");
  EXPECT_EQ(slurp(path("t.txt")), "aXa");
  EditOutcome two =
      edit({{"file", "t.txt"}, {"edits", {{{"old", "a"}, {"new", "b"}, {"expect", 2}}}}});
  EXPECT_EQ(two.answer,
            "\xE2\x9C\x85 applied 1 edit(s) to t.txt (as 'otter', backed up, reindexed).");
  EXPECT_EQ(slurp(path("t.txt")), "bXb");
  // A stale base_hash names the hash of the text just read.
  EditOutcome stale =
      edit({{"file", "t.txt"}, {"base_hash", "zzz"}, {"edits", {{{"old", "X"}, {"new", "Y"}}}}});
  EXPECT_EQ(stale.answer, staleHashText(hashString("bXb")));
  EditOutcome missing = edit({{"file", "nope.txt"}, {"edits", {{{"old", "X"}, {"new", "Y"}}}}});
  EXPECT_EQ(missing.answer,
            "code_edit: nope.txt does not exist \xE2\x80\x94 anchored edits need existing text; "
            "use whole-file mode (file + content) to create it.");
}

// Another program writes the file after the road read it and before the
// rename: anchored edits land on the new content, other writes keep it.
TEST_F(Pipeline, ChangeOnDiskBesideTheWriteIsNeverLost) {
  int outside = 0;
  PipelineSeams seams;
  seams.writeFile = [&](const std::string& r, const std::string& rel, std::string_view content,
                        WriteCheck& check) {
    // Writes just before the real check, which then sees a stamp other than the one expected. The
    // counter is captured by reference and falls below zero once used up, so it must be set again
    // before each edit that needs an outside write.
    if (outside-- > 0) std::ofstream(path(rel), std::ios::app) << "outside\n";
    return writeProjectFileChecked(r, rel, content, check);
  };
  setPipelineSeams(seams);

  put("log.txt", "one\n");
  outside = 2;  // twice in a row: the edit is applied a third time
  EditOutcome a = edit({{"file", "log.txt"}, {"edits", {{{"old", "one"}, {"new", "ONE"}}}}});
  ASSERT_TRUE(a.ok) << a.answer;
  EXPECT_NE(a.answer.find("re-applied to the file as it changed on disk"), std::string::npos);
  // Writes one and two each find a new "outside" line and are redone from disk. The third finds
  // nothing new, so both lines survive beside "ONE".
  EXPECT_EQ(slurp(path("log.txt")), "ONE\noutside\noutside\n");

  // The outside change removed the anchor: refused, the change kept.
  outside = 0;
  // This time the outside program replaces the text instead of adding to it, so the edit cannot
  // find "ONE" when it is applied again.
  seams.writeFile = [&](const std::string& r, const std::string& rel, std::string_view content,
                        WriteCheck& check) {
    if (outside-- > 0) std::ofstream(path(rel), std::ios::trunc) << "rewritten\n";
    return writeProjectFileChecked(r, rel, content, check);
  };
  setPipelineSeams(seams);
  outside = 1;
  EditOutcome gone = edit({{"file", "log.txt"}, {"edits", {{{"old", "ONE"}, {"new", "1"}}}}});
  EXPECT_FALSE(gone.ok);
  EXPECT_NE(gone.answer.find("changed on disk while the edit was being written"), std::string::npos)
      << gone.answer;
  EXPECT_EQ(slurp(path("log.txt")), "rewritten\n");

  // A write into the replaced file just after the check (a writer that had it
  // open): anchored edits are applied to it as well, a whole-file write puts it
  // back and is refused.
  int lateOnce = 0;
  // Here the change comes after the stamp was compared, so the write itself succeeds and the loss
  // shows only in the late content.
  seams.writeFile = [&](const std::string& r, const std::string& rel, std::string_view content,
                        WriteCheck& check) {
    if (lateOnce-- > 0)
      check.afterCheck = [&] { std::ofstream(path(rel), std::ios::app) << "late\n"; };
    return writeProjectFileChecked(r, rel, content, check);
  };
  setPipelineSeams(seams);
  lateOnce = 1;
  EditOutcome l = edit({{"file", "log.txt"}, {"edits", {{{"old", "rewritten"}, {"new", "R"}}}}});
  ASSERT_TRUE(l.ok) << l.answer;
  // The first round left "R\n" on disk and brought back "rewritten\nlate\n". The edit applied to
  // that text gives this result, and the counter keeps the second round free of another change.
  EXPECT_EQ(slurp(path("log.txt")), "R\nlate\n");
  lateOnce = 1;
  EditOutcome lw =
      edit({{"file", "log.txt"}, {"content", "mine\n"}, {"base_hash", hashString("R\nlate\n")}});
  EXPECT_EQ(lw.answer, changedOnDiskText("log.txt"));
  // "mine" was on disk for a moment. What remains is the base "R\nlate\n" with the late line
  // added, put back over it.
  EXPECT_EQ(slurp(path("log.txt")), "R\nlate\nlate\n");
  // Starts again from known content, since the following hash is computed from this text.
  put("log.txt", "rewritten\n");
  outside = 0;
  seams.writeFile = [&](const std::string& r, const std::string& rel, std::string_view content,
                        WriteCheck& check) {
    if (outside-- > 0) std::ofstream(path(rel), std::ios::trunc) << "rewritten\n";
    return writeProjectFileChecked(r, rel, content, check);
  };
  setPipelineSeams(seams);

  // Whole-file writes, over a known base and as a creation, are refused.
  outside = 1;
  EditOutcome whole =
      edit({{"file", "log.txt"}, {"content", "mine\n"}, {"base_hash", hashString("rewritten\n")}});
  EXPECT_EQ(whole.answer, changedOnDiskText("log.txt"));
  EXPECT_EQ(slurp(path("log.txt")), "rewritten\n");
  outside = 1;
  // The road saw no file here, so its stamp expects none, and a file that appears in between must
  // not be overwritten.
  EditOutcome created = edit({{"file", "fresh.txt"}, {"content", "mine\n"}});
  EXPECT_EQ(created.answer, changedOnDiskText("fresh.txt"));
  EXPECT_EQ(slurp(path("fresh.txt")), "rewritten\n");
  setPipelineSeams({});
}

TEST_F(Pipeline, SymbolEditKeepsCrlfAndFindsBackslashSpelling) {
  put("src/a.py", "import os\r\n\r\ndef greet(name):\r\n    return name\r\n\r\nX = 1\r\n");
  // The request uses a backslash and LF content, while the index has a forward slash and the file
  // CRLF. The answer, the path and the bytes must all follow the project's side.
  EditOutcome r = edit({{"file", "src\\a.py"},
                        {"symbol", "greet"},
                        {"content", "def greet(name):\n    return name.upper()"}});
  ASSERT_TRUE(r.ok) << r.answer;
  EXPECT_EQ(r.answer,
            "\xE2\x9C\x85 replaced greet (lines 3-4 of src/a.py) (as 'otter', backed up, "
            "reindexed).");
  EXPECT_EQ(r.path, "src/a.py");
  EXPECT_EQ(slurp(path("src/a.py")),
            "import os\r\n\r\ndef greet(name):\r\n    return name.upper()\r\n\r\nX = 1\r\n");
  auto evs = eventsOf("file");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_NE(evs[0].DiffJSON.find(R"("mode":"symbol")"), std::string::npos);
  // The reindex gave the index the new hash, so a second splice is not stale.
  EditOutcome again = edit({{"symbol", "greet"}, {"content", "def greet(name):\n    return 2"}});
  EXPECT_TRUE(again.ok) << again.answer;
  // An unknown symbol is an ERROR: text.
  EditOutcome none = edit({{"symbol", "nothing_here"}, {"content", "x"}});
  EXPECT_TRUE(startsWith(none.answer, "ERROR: symbol not found in the index: \"nothing_here\""))
      << none.answer;
}

// The request names only a symbol, so the protected path comes from the index. This holds the
// order of the road: the file is found first and judged afterwards.
TEST_F(Pipeline, ProtectedAndDeniedFilesRefusedWithEvent) {
  put(".github/workflows/tool.py", "def build():\n    pass\n");
  EditOutcome s = edit({{"symbol", "build"}, {"content", "def build():\n    return 1"}});
  EXPECT_FALSE(s.ok);
  EXPECT_TRUE(startsWith(s.answer, "REFUSED: ")) << s.answer;
  EXPECT_NE(s.answer.find(".github/workflows/tool.py"), std::string::npos) << s.answer;
  EXPECT_EQ(slurp(path(".github/workflows/tool.py")), "def build():\n    pass\n");
  auto evs = eventsOf("lock");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].ObjectID, ".github/workflows/tool.py");
  EXPECT_NE(evs[0].DiffJSON.find("[protected_path] REFUSED: "), std::string::npos)
      << evs[0].DiffJSON;
  // Nothing was backed up for a refusal before the lock.
  EXPECT_TRUE(zipOf(syntheticRunID("otter")).empty());
  // Outside the root.
  EXPECT_EQ(edit({{"file", "../x.txt"}, {"content", "x"}}).answer,
            "code_edit: file outside project root");
}

TEST_F(Pipeline, ModeAndIdentityRefusals) {
  // Built by hand because edit() would fill in an agent.
  EditRequest noAgent;
  noAgent.File = "a.txt";
  noAgent.Content = "x";
  EXPECT_EQ(editViaPipeline(root, store, "", noAgent).answer, agentRequiredText("code_edit"));
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 1001; ++i)
    many.push_back({{"old", "a"}, {"new", "b"}});
  EditOutcome big = edit({{"file", "a.txt"}, {"edits", many}});
  EXPECT_FALSE(big.ok);
  EXPECT_TRUE(startsWith(big.answer, "code_edit: ")) << big.answer;
  EXPECT_FALSE(fileExists(path("a.txt")));
}

// The hash sent is correct, so nothing but the lease can refuse the write.
TEST_F(Pipeline, LeaseOfAnotherAgentRefusesBeforeAnyBackup) {
  put("a.txt", "one");
  ASSERT_TRUE(acquireFileLease(root, "a.txt", "beaver", 60s).granted);
  EditOutcome r =
      edit({{"file", "a.txt"}, {"content", "two"}, {"base_hash", hashString("one")}}, "run-1");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(startsWith(r.answer, "refused: beaver is editing a.txt, expires in ")) << r.answer;
  // The lease is asked before the backup, so the refused attempt leaves no archive; the same run
  // id has one after the holder's write.
  EXPECT_TRUE(zipOf("run-1").empty());
  auto evs = eventsOf("lock");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_NE(evs[0].DiffJSON.find(R"("holder":"beaver")"), std::string::npos);
  // The holder's own write goes on.
  EditOutcome own = edit({{"agent", "beaver"},
                          {"file", "a.txt"},
                          {"content", "two"},
                          {"base_hash", hashString("one")}},
                         "run-1");
  EXPECT_TRUE(own.ok) << own.answer;
  EXPECT_FALSE(zipOf("run-1").empty());
  releaseFileLease(root, "a.txt", "beaver");
}

// A failed backup must not cost the agent its write, but the answer has to say so plainly.
TEST_F(Pipeline, BackupFailureStillWritesAndSaysNotBackedUp) {
  Result<std::string> zip = runZipPath(root, "run-z", "otter");
  ASSERT_TRUE(zip.isOk()) << zip.message();
  ::mkdir(taskBackupDir(root).c_str(), 0755);
  // A directory at the archive's own path makes the backup fail. Run id and agent must match those
  // of the edit below, since the path is computed from them.
  ASSERT_EQ(::mkdir(zip->c_str(), 0755), 0);
  Logs logs;
  EditOutcome r = edit({{"file", "n.txt"}, {"content", "hi"}}, "run-z");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(
      startsWith(r.answer,
                 "\xE2\x9C\x85 created n.txt (as 'otter', NOT backed up \xE2\x80\x94 the pre-write "
                 "backup failed: "))
      << r.answer;
  EXPECT_NE(r.answer.rfind("; reindexed)."), std::string::npos);
  EXPECT_EQ(slurp(path("n.txt")), "hi");
  EXPECT_TRUE(logs.has("backup before edit failed for run-z (n.txt): ")) << r.answer;
}

TEST_F(Pipeline, FifoAnswersAtOnce) {
  // No writer ever opens the pipe, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  EditOutcome w = edit({{"file", "pipe"}, {"content", "x"}, {"base_hash", "abc"}});
  EXPECT_TRUE(startsWith(w.answer, "code_edit: cannot hash current file: ")) << w.answer;
  EXPECT_NE(w.answer.find("not a regular file"), std::string::npos);
  // Anchored mode has its own read and its own wording, so it needs the same proof separately.
  EditOutcome a = edit({{"file", "pipe"}, {"edits", {{{"old", "a"}, {"new", "b"}}}}});
  EXPECT_TRUE(startsWith(a.answer, "code_edit: cannot read pipe: ")) << a.answer;
  ::mkdir(path("dir").c_str(), 0755);
  // A directory does not count as existing for the read-deny check, yet it must not be taken for a
  // file to create.
  EditOutcome d = edit({{"file", "dir"}, {"content", "x"}});
  EXPECT_TRUE(startsWith(d.answer, "code_edit: cannot hash current file: ")) << d.answer;
}

// The base_hash is right, so the edit would land if the review setting did not hold it. The
// refusal leaves a "lock" event and no "file" event.
TEST_F(Pipeline, ReviewLevelWriteHoldsTheWrite) {
  put("r.txt", "old");
  spit(settingsPath(root), R"({"review_required":"write"})");
  EditOutcome r = edit({{"file", "r.txt"}, {"content", "new"}, {"base_hash", hashString("old")}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(startsWith(r.answer, "\xE2\x8F\xB8 [review_required]")) << r.answer;
  EXPECT_EQ(slurp(path("r.txt")), "old");
  EXPECT_EQ(eventsOf("file").size(), 0u);
  EXPECT_EQ(eventsOf("lock").size(), 1u);
}

// The gate answers before the road proper starts, so neither the file nor a backup may appear. The
// backslash in the request shows that the event still gets the normal spelling of the path.
TEST_F(Pipeline, TeamWritesPausedAnswersTheGateAndRecordsOnce) {
  projects::TeamServices ts;
  ts.teamWriteGate = [](const std::string&) -> std::optional<projects::TeamWriteRefusal> {
    return projects::TeamWriteRefusal{Json::parse(
        R"({"code":"team_lock_unavailable","error":"realtime_unreachable","message":"Team sync is offline","retry_after_seconds":3})")};
  };
  projects::setTeamServices(ts);
  EditOutcome r = edit({{"file", "src\\t.txt"}, {"content", "x"}});
  EXPECT_FALSE(r.ok);
  // The answer is the team link's JSON object itself, without a "code_edit: " prefix.
  EXPECT_TRUE(startsWith(r.answer, R"({"code":"team_lock_unavailable")"));
  EXPECT_FALSE(fileExists(path("src/t.txt")));
  auto evs = eventsOf("lock");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].ObjectID, "src/t.txt");
  EXPECT_TRUE(findRunZip(root, syntheticRunID("otter")).empty());
}

// Shared with the service functions by shared_ptr, because they stay installed until TearDown,
// after the test body's variables are gone.
struct TeamLockLog {
  std::vector<std::string> calls;
};

TEST_F(Pipeline, CooperativeTeamLock) {
  auto log = std::make_shared<TeamLockLog>();
  // Replaces the whole set of services at once. The fakes note their calls in order, so a test can
  // tell a plain release from the one after a write.
  auto install = [&](bool held, std::string error = "") {
    projects::TeamServices ts;
    ts.teamLockingActive = [](const std::string&) { return true; };
    ts.teamTryLock = [log, held, error](const std::string&, const std::string& p) {
      log->calls.push_back("try " + p);
      projects::TeamLockTry t;
      t.held = held;
      t.holder = held ? "me@x.org" : "Ann";
      // Only the time of day reaches the refusal text.
      t.expiry = held ? "" : "2026-03-01T10:20:30Z";
      t.error = error;
      return t;
    };
    ts.teamReleaseMyLock = [log](const std::string&, const std::string& p) {
      log->calls.push_back("release " + p);
      return Status::ok();
    };
    ts.teamReleaseAfterWrite = [log](const std::string&, const std::string& p) {
      log->calls.push_back("after " + p);
    };
    projects::setTeamServices(ts);
  };
  // A colleague holds it: named, no event.
  install(false);
  EditOutcome r = edit({{"file", "c.txt"}, {"content", "x"}});
  EXPECT_EQ(r.answer,
            "\xE2\x9B\x94 Ann is editing c.txt right now \xE2\x80\x94 wait until they release the "
            "lock \xE2\x80\x94 if their machine has gone quiet the lock lapses by 10:20:30 UTC "
            "(cooperative team lock).");
  EXPECT_EQ(eventsOf("lock").size(), 0u);
  EXPECT_FALSE(fileExists(path("c.txt")));
  // A transport failure.
  install(false, "lock service down");
  EXPECT_EQ(edit({{"file", "c.txt"}, {"content", "x"}}).answer, "code_edit: lock service down");
  // A failing write releases the lock at once.
  install(true);
  log->calls.clear();
  PipelineSeams seams;
  // Reports a failure without setting a flag in the check, so the loop takes it for a plain write
  // error and does not try again.
  seams.writeFile = [](const std::string&, const std::string&, std::string_view, WriteCheck&) {
    return Status::error("disk full");
  };
  setPipelineSeams(seams);
  EditOutcome f = edit({{"file", "c.txt"}, {"content", "x"}});
  EXPECT_EQ(f.answer, "code_edit: write failed: disk full");
  // The exact list proves that the failed write gives the lock back itself and never reaches the
  // after-write release.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"try c.txt", "release c.txt"}));
  // A write that lands hands the lock to the after-write release.
  setPipelineSeams({});
  log->calls.clear();
  EXPECT_TRUE(edit({{"file", "c.txt"}, {"content", "x"}}).ok);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"try c.txt", "after c.txt"}));
}

TEST_F(Pipeline, SignatureWarningIsAppendedAndItsFailureIgnored) {
  put("w.txt", "def f(a):\n");
  PipelineSeams seams;
  std::vector<std::string> seen;
  // Names "f" whatever the edit did, so the test depends on how the road passes the names on and
  // not on the detection.
  seams.anchoredSignatureChanges = [](const PipeStorePtr&, const std::string&, std::string_view,
                                      std::string_view) { return std::vector<std::string>{"f"}; };
  seams.signatureImpactWarning = [&](const PipeStorePtr&, const std::string&,
                                     const std::string& agent,
                                     const std::vector<std::string>& names) {
    seen = names;
    return "\xE2\x9A\xA0 signature of f changed by " + agent;
  };
  setPipelineSeams(seams);
  EditOutcome r = edit({{"file", "w.txt"}, {"edits", {{{"old", "(a)"}, {"new", "(a, b)"}}}}});
  EXPECT_EQ(r.answer,
            "\xE2\x9C\x85 applied 1 edit(s) to w.txt (as 'otter', backed up, reindexed). "
            "\xE2\x9A\xA0 signature of f changed by otter");
  EXPECT_EQ(seen, std::vector<std::string>{"f"});
  // Throws after the file has been replaced. The write must still count as done, with the warning
  // dropped and the cause logged.
  seams.signatureImpactWarning = [](const PipeStorePtr&, const std::string&, const std::string&,
                                    const std::vector<std::string>&) -> std::string {
    throw std::runtime_error("boom");
  };
  setPipelineSeams(seams);
  Logs logs;
  // The previous edit left "def f(a, b):", where "b)" occurs once.
  EditOutcome p = edit({{"file", "w.txt"}, {"edits", {{{"old", "b)"}, {"new", "c)"}}}}});
  EXPECT_EQ(p.answer,
            "\xE2\x9C\x85 applied 1 edit(s) to w.txt (as 'otter', backed up, reindexed).");
  EXPECT_EQ(slurp(path("w.txt")), "def f(a, c):\n");
  EXPECT_TRUE(logs.has("signature-impact lookup panicked (write unaffected): boom"));
}

// By the time the index is touched the file is already on disk, so turning the answer into a
// failure would make the agent repeat a write that landed.
TEST_F(Pipeline, FailedReindexIsOnlyLogged) {
  // The store is closed under the road: the reindex fails, the answer stands.
  store->close();
  EditOutcome r = edit({{"file", "q.py"}, {"content", "def q():\n    pass\n"}});
  EXPECT_TRUE(r.ok) << r.answer;
  EXPECT_EQ(slurp(path("q.py")), "def q():\n    pass\n");
  EXPECT_NE(slurp(projects::projectDataDir(root) + "/index.log").find("reindex-after-write failed"),
            std::string::npos);
}

// The Perforce steps around the write, with the fake p4.
class PipelineP4 : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    // Written after the base SetUp has made the root, and not indexed. The base fixture has no
    // such file.
    spit(path(".p4config"), "P4PORT=ssl:p4:1666\nP4CLIENT=ws\n");
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& c : p4.calls())
      out.push_back(c.args.empty() ? "" : c.line());
    return out;
  }
  // Whether some call carried the word as one of its arguments.
  bool logged(const std::string& word) {
    for (const auto& c : p4.calls())
      if (std::find(c.args.begin(), c.args.end(), word) != c.args.end()) return true;
    return false;
  }
  vcs::testing::FakeP4 p4;
};

TEST_F(PipelineP4, EditBeforeTheWriteAddAfterANewFile) {
  put("e.txt", "one");
  // The answer describes a file the depot already knows, which leads to `edit` before the write.
  // The new file further down has no answer prepared and leads to `add` instead.
  p4.answer({"-ztag", "fstat", "-Ol", path("e.txt")},
            "... depotFile //depot/e.txt\n... headRev 3\n... headAction edit\n... headType text\n");
  // The calls made when the write itself runs.
  std::vector<std::string> atWrite;
  PipelineSeams seams;
  seams.writeFile = [&](const std::string& r, const std::string& rel, std::string_view content,
                        WriteCheck& check) {
    atWrite = calls();
    return writeProjectFileChecked(r, rel, content, check);
  };
  setPipelineSeams(seams);
  // Drops what the preparation may have called, so the lists below belong to the edit alone.
  p4.clearCalls();
  EditOutcome r = edit({{"file", "e.txt"}, {"content", "two"}, {"base_hash", hashString("one")}});
  ASSERT_TRUE(r.ok) << r.answer;
  const std::string abs = path("e.txt");
  EXPECT_EQ(atWrite, (std::vector<std::string>{"-ztag fstat -Ol " + abs, "edit " + abs}));
  // Equal lists mean that nothing followed the write of a file opened for edit.
  EXPECT_EQ(calls(), atWrite);
  p4.clearCalls();
  EditOutcome n = edit({{"file", "brand_new.txt"}, {"content", "x"}});
  ASSERT_TRUE(n.ok) << n.answer;
  const std::string nabs = path("brand_new.txt");
  // At the time of the write only the check has run; `add` comes afterwards, when there is a file
  // to add.
  EXPECT_EQ(atWrite, (std::vector<std::string>{"-ztag fstat -Ol " + nabs}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"-ztag fstat -Ol " + nabs, "add " + nabs}));
}

TEST_F(PipelineP4, TeamLockRefusalLeavesNothingOpened) {
  put("e.txt", "one");
  projects::TeamServices ts;
  ts.teamLockingActive = [](const std::string&) { return true; };
  ts.teamTryLock = [](const std::string&, const std::string&) {
    projects::TeamLockTry t;
    // held keeps its default of false, so naming a holder is enough for a refusal.
    t.holder = "Ann";
    return t;
  };
  projects::setTeamServices(ts);
  p4.clearCalls();
  EditOutcome r = edit({{"file", "e.txt"}, {"content", "two"}, {"base_hash", hashString("one")}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(startsWith(r.answer, "\xE2\x9B\x94 Ann is editing e.txt")) << r.answer;
  // The fstat call proves that the Perforce checks were reached. The missing `edit` is therefore
  // due to the lock being asked first, and a colleague's lock leaves no file opened in the
  // workspace.
  EXPECT_TRUE(logged("fstat")) << ::testing::PrintToString(calls());
  EXPECT_FALSE(logged("edit")) << ::testing::PrintToString(calls());
  EXPECT_EQ(slurp(path("e.txt")), "one");
}

}  // namespace
}  // namespace zv::writes
