#include "projects/freshstart.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "kv/kv.h"
#include "platform/process.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"

namespace zv::projects {
namespace {

namespace fs = std::filesystem;
using testing::ProjectsEnv;

// `mdb_dump -a` of a database file: every bucket with its keys and values.
std::string mdbDumpAll(const std::string& file) {
  platform::ProcessSpec s;
  s.argv = {"mdb_dump", "-n", "-a", "-p", file};
  auto r = platform::runProcess(s);
  return r.isOk() ? r.value().out : "";
}

class FreshStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = env_.makeRoot("proj");
    auto h = sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
    now_ = nowTime();
  }
  void put(const DbRef& db, const std::string& bucket, const std::string& k, const std::string& v) {
    ASSERT_TRUE(db->update([&](kv::Tx& tx) -> Status {
                    auto b = tx.createBucketIfNotExists(bucket);
                    if (!b) return b.status();
                    return b.value()->put(k, v);
                  }).isOk());
  }
  std::string session(const std::string& id, std::chrono::minutes ago, const std::string& status,
                      const std::string& parent = "") {
    Json j = {{"id", id},
              {"started", formatRFC3339(now_ - ago - std::chrono::minutes(5))},
              {"last_seen", formatRFC3339(now_ - ago)},
              {"status", status},
              {"parent", parent},
              {"root", root_}};
    return encodeJSON(j);
  }
  std::string event(const std::string& id, const std::string& kind, const std::string& action) {
    Event ev;
    ev.ID = id;
    ev.TS = now_ - std::chrono::hours(1);
    ev.Kind = kind;
    ev.Action = action;
    ev.Summary = "s";
    return encodeEvent(ev).value();
  }
  void putEvent(const std::string& id, const std::string& kind, const std::string& action) {
    Event ev = decodeEvent(event(id, kind, action)).value();
    ASSERT_TRUE(putEventRaw(sdb_, ev).isOk());
  }
  // Rows in all 17 tables: sessions 'live' (29 min), its sub-agent, 'old' (31
  // min), 'ended' (1 min, no parent), their tasks, turns and reads.
  void fixture() {
    DbRef s = sdb_->sessions(), k = sdb_->knowledge();
    const std::string day = dayKey(now_);
    put(s, "trace", day + ":0000000000000000001:001", "{\"tool\":\"grep\"}");
    put(s, "trace", day + ":0000000000000000002:001", std::string("\x01\xff raw", 6));
    put(s, "savings", day + ":1", "{}");
    put(s, "sessions", day + ":x", "{}");
    put(s, "brief_code", day + ":b", "{}");
    put(s, "agent_sessions", "live", session("live", std::chrono::minutes(29), "active"));
    put(s, "agent_sessions", "sub", session("sub", std::chrono::minutes(90), "ended", "live"));
    put(s, "agent_sessions", "old", session("old", std::chrono::minutes(31), "active"));
    put(s, "agent_sessions", "ended", session("ended", std::chrono::minutes(1), "ended"));
    put(s, "zorvane_reports", std::to_string(unixNano(now_)) + ":r", "{}");
    put(s, "zorvane_reports_id", "r", "x");
    put(k, "my_tasks", "m1", "{}");
    put(s, "planner_live", "live", "{}");
    put(k, "tasks", "t1", "{}");
    put(k, "task_history", "t1:1", "{}");
    put(s, "agent_tasks", "tl", "{\"session_id\":\"live\"}");
    put(s, "agent_tasks", "ts", "{\"session_id\":\"sub\"}");
    put(s, "agent_tasks", "to", "{\"session_id\":\"old\"}");
    for (const char* b : {"agent_turns", "agent_reads"}) {
      put(s, b, "tl|1", "{}");
      put(s, b, "ts|1", "{}");
      put(s, b, "to|1", "{}");
      put(s, b, "nobar", "{}");
    }
    put(s, "agent_reports", "tl", "{}");
    put(s, "agent_reports", "to", "{}");
    putEvent("e1", "file", "edited");
    putEvent("e2", "usage", "counted");
    putEvent("e3", "note", "created");
    putEvent("e4", "system", "fresh_start");
  }
  std::string sessFile() { return projectDataDir(root_) + "/sessions.db"; }
  std::string knowFile() { return projectDataDir(root_) + "/knowledge.db"; }

  ProjectsEnv env_;
  std::string root_;
  SessionsDBPtr sdb_;
  SysTime now_;
};

TEST_F(FreshStartTest, DryRunCountsAndChangesNothing) {
  fixture();
  const std::string before = mdbDumpAll(sessFile()) + mdbDumpAll(knowFile());
  ASSERT_FALSE(before.empty()) << "mdb_dump (lmdb-utils) missing";
  FreshOutcome o = freshStart("p1", root_, {true, true, true}, true, "otter", now_);
  ASSERT_TRUE(o.status.isOk()) << o.status.message();
  ASSERT_TRUE(o.result);
  const FreshResult& r = *o.result;
  EXPECT_EQ(r.status, "dry-run");
  EXPECT_EQ(r.counts.at("trace"), 2);
  EXPECT_EQ(r.counts.at("sessions"), 2);  // old and ended; live and its sub-agent stay
  EXPECT_EQ(r.counts.at("agent_tasks"), 1);
  EXPECT_EQ(r.counts.at("agent_turns"), 2);  // to|1 and nobar
  EXPECT_EQ(r.counts.at("agent_reports"), 1);
  EXPECT_EQ(r.counts.at("events"), 1);  // the file edit; not the note, not fresh_start
  EXPECT_EQ(r.counts.at("usage_events"), 1);
  EXPECT_EQ(r.keptLiveSessions, 2);
  EXPECT_EQ(r.buckets->size(), 17u);
  EXPECT_FALSE(r.from.empty());
  EXPECT_FALSE(fs::exists(projectDataDir(root_) + "/archive"));
  EXPECT_EQ(mdbDumpAll(sessFile()) + mdbDumpAll(knowFile()), before);
}

// Reads one archived table back: key -> value ("v" as JSON text, "b64" decoded).
std::map<std::string, std::string> readArchived(const std::string& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    Json j = parseJSON(line).value();
    if (j.contains("v"))
      out[j["k"]] = encodeJSON(j["v"]);
    else
      out[j["k"]] = base64Decode(j["b64"].get<std::string>()).value();
  }
  return out;
}

TEST_F(FreshStartTest, RunMovesRowsToFilesAndKeepsLiveSessions) {
  fixture();
  FreshOutcome o = freshStart("p1", root_, {true, true, true}, false, "otter", now_);
  ASSERT_TRUE(o.status.isOk()) << o.status.message();
  const FreshResult& r = *o.result;
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.id, formatLocal(now_, "%Y%m%d-%H%M"));
  // Lines equal the rows; a value that is not JSON is kept as base64.
  auto trace = readArchived(r.path + "/trace.jsonl");
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[dayKey(now_) + ":0000000000000000002:001"], std::string("\x01\xff raw", 6));
  EXPECT_EQ(trace[dayKey(now_) + ":0000000000000000001:001"], "{\"tool\":\"grep\"}");
  auto sessions = readArchived(r.path + "/sessions.jsonl");
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions.count("old") && sessions.count("ended"));
  // What stays, as LMDB's own tools see it.
  using testing::mdbKeys;
  EXPECT_EQ(mdbKeys(sessFile(), "agent_sessions"), (std::vector<std::string>{"live", "sub"}));
  EXPECT_EQ(mdbKeys(sessFile(), "agent_tasks"), (std::vector<std::string>{"tl", "ts"}));
  EXPECT_EQ(mdbKeys(sessFile(), "agent_turns"), (std::vector<std::string>{"tl|1", "ts|1"}));
  EXPECT_TRUE(mdbKeys(sessFile(), "trace").empty());
  EXPECT_TRUE(mdbKeys(knowFile(), "tasks").empty());
  // The note event and the fresh-start events stay; the moved event leaves its index.
  auto ids = mdbKeys(knowFile(), "events_by_id");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "e1"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "e3"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "e4"), 1);
  auto manifest = parseJSON(readFileCapped(r.path + "/manifest.json", 1 << 20).value()).value();
  EXPECT_EQ(manifest["status"], "done");
  EXPECT_EQ(fs::status(r.path).permissions() & fs::perms::all, fs::perms(0700));
  for (const auto& e : fs::directory_iterator(r.path))
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms(0600)) << e.path();
  // The list sees it, buckets null; a second run in the same minute finds nothing new
  // except what the first one recorded, which is never archived.
  auto list = freshList(root_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].buckets);
  EXPECT_EQ(freshResultToJson(list[0])["buckets"], nullptr);
  FreshOutcome again = freshStart("p1", root_, {true, false, false}, false, "otter", now_);
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.result->status, "nothing");
}

TEST_F(FreshStartTest, TwoRunsInOneMinuteAndNotesWithoutUsage) {
  DbRef s = sdb_->sessions();
  put(s, "trace", dayKey(now_) + ":1", "{}");
  FreshOutcome a = freshStart("p1", root_, {true, true, false}, false, "", now_);
  ASSERT_TRUE(a.status.isOk());
  put(s, "trace", dayKey(now_) + ":2", "{}");
  put(s, "agent_tasks", "t", "{}");
  FreshOutcome b = freshStart("p1", root_, {true, true, false}, false, "", now_);
  ASSERT_TRUE(b.status.isOk());
  EXPECT_EQ(b.result->id, a.result->id + "-2");
  EXPECT_EQ(testing::mdbKeys(sessFile(), "agent_tasks"), (std::vector<std::string>{"t"}));
  ASSERT_EQ(b.result->notes.size(), 2u);
  EXPECT_NE(b.result->notes[0].find("token counters stay"), std::string::npos);
  EXPECT_EQ(freshList(root_).front().id, b.result->id);
  // No scope, and nothing to move.
  EXPECT_EQ(freshStart("p1", root_, {}, false, "", now_).status.message(),
            "choose what to archive: history, work, usage (or all)");
  EXPECT_EQ(freshStart("p1", root_, {false, false, true}, false, "", now_).result->status, "done");
  EXPECT_EQ(freshStart("p1", root_, {false, false, true}, false, "", now_).result->status,
            "nothing");
}

TEST_F(FreshStartTest, FailureInKnowledgeKeepsSessionsMovedAndKnowledgeInPlace) {
  fixture();
  FreshOutcome o = freshStart("p1", root_, {true, true, true}, false, "otter", now_,
                              [](const std::string& label) {
                                return label == "tasks" ? Status::error("disk full") : Status::ok();
                              });
  ASSERT_FALSE(o.status.isOk());
  ASSERT_TRUE(o.result);
  EXPECT_FALSE(o.result->ok);
  EXPECT_EQ(o.result->status, "partial");
  EXPECT_EQ(o.result->error, "disk full");
  EXPECT_TRUE(testing::mdbKeys(sessFile(), "trace").empty());
  EXPECT_EQ(testing::mdbKeys(knowFile(), "my_tasks"), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(testing::mdbKeys(knowFile(), "tasks"), (std::vector<std::string>{"t1"}));
  // Tables of the failed database finished before the failure are counted
  // (their file stays); the failing one is not.
  EXPECT_EQ(o.result->counts.at("my_tasks"), 1);
  EXPECT_EQ(o.result->counts.count("tasks"), 0u);
  auto manifest =
      parseJSON(readFileCapped(o.result->path + "/manifest.json", 1 << 20).value()).value();
  EXPECT_EQ(manifest["status"], "partial");
}

}  // namespace
}  // namespace zv::projects
