// The memory REST end to end: the real program on a free port with one
// registered project whose knowledge.db holds memories, journal events and a
// note, asked with curl for one record by id and for the memory list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/json.h"
#include "entry/testing/daemonproc.h"
#include "kv/kv.h"
#include "memory/journal.h"
#include "memory/note.h"
#include "memory/records.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::curlGet;
using daemontest::Daemon;
using daemontest::Machine;

// 55 memories on topic "Editor" (m_60 supersedes m_1), 25 journal events
// under Editor.Move and one under Net, and one note, written before the
// daemon opens the database.
void seed(const std::string& root) {
  fs::create_directories(root + "/.zorvane");
  auto db = kv::DB::open(root + "/.zorvane/knowledge.db");
  ASSERT_TRUE(db.isOk()) << db.message();
  const SysTime t0 = nowTime() - std::chrono::hours(3);
  Status st = db.value()->update([&](kv::Tx& tx) -> Status {
    auto mems = tx.createBucketIfNotExists(memory::kMemoriesBucket);
    auto jr = tx.createBucketIfNotExists(memory::kJournalBucket);
    auto notes = tx.createBucketIfNotExists(memory::kNotesBucket);
    if (!mems || !jr || !notes) return Status::error("buckets");
    auto mem = [&](int i, const std::string& payload) {
      memory::Memory m;
      m.ID = "m_" + std::to_string(i);
      m.TS = localOffsetTime(t0 + std::chrono::seconds(i));
      m.Topic = "Editor";
      m.Summary = "summary " + std::to_string(i);
      m.Status = "open";
      m.Agent = "otter";
      m.Payload = payload;
      return (*mems)->put(memory::memoryKey(m), memory::encodeMemory(m));
    };
    for (int i = 1; i <= 55; ++i)
      ZV_RETURN_IF_ERROR(mem(i, "{}"));
    ZV_RETURN_IF_ERROR(mem(60, R"({"supersedes":["m_1"]})"));
    for (int i = 1; i <= 26; ++i) {
      memory::JournalEvent e;
      e.ID = "ev_" + std::to_string(i);
      e.TS = localOffsetTime(t0 + std::chrono::seconds(100 + i));
      e.Topic = i == 26 ? "Net" : "Editor.Move";
      e.Type = "decision";
      e.Payload = i == 26 ? R"({"summary":"speed first"})"
                          : R"({"summary":"step )" + std::to_string(i) + "\"}";
      ZV_RETURN_IF_ERROR((*jr)->put(memory::journalKey(e), memory::encodeJournalEvent(e)));
    }
    memory::Note n;
    n.ID = "n_1";
    n.Title = "Keep undo local";
    n.Kind = "decision";
    n.Format = "md";
    n.CreatedAt = localOffsetTime(t0);
    return (*notes)->put(memory::noteKey(n), memory::encodeNote(n));
  });
  ASSERT_TRUE(st.isOk()) << st.message();
}

TEST(MemoryRestEndToEnd, RecordByIdAndListOverCurl) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  Machine m;
  std::string root = m.addProject();
  seed(root);
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/";
  auto get = [&](const std::string& path, int status = 200) {
    auto a = curlGet(base + path);
    EXPECT_EQ(a.status, status) << path << ": " << a.body;
    auto j = parseJSON(a.body);
    EXPECT_TRUE(j.isOk()) << path << ": " << a.body;
    return j.isOk() ? j.value() : Json();
  };

  // The list: at most 50 current records, newest first; no journal without a
  // topic or query.
  Json all = get("memories");
  EXPECT_EQ(all["count"], 50);
  EXPECT_EQ(all["memories"].size(), 50u);
  EXPECT_EQ(all["memories"][0]["id"], "m_60");
  EXPECT_FALSE(all.contains("journal"));
  EXPECT_EQ(get("memories?limit=abc")["count"], 50) << "a malformed limit reads as 0";

  struct Case {
    std::string query;
    int count;
    int journal;  // -1: no "journal" key
  };
  const Case cases[] = {
      {"topic=Nothing", 0, 0},
      {"topic=Editor&limit=3", 3, 3},
      {"topic=Editor&limit=3x", 3, 3},
      {"topic=Editor&limit=0", 50, 20},
      {"query=speed", 0, 1},
      {"query=speed&journal=0", 0, -1},
      {"query=summary%205&journal_type=fact", 7, 0},
      {"topic=Editor&history=yes&limit=100", 56, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Json j = get("memories?" + c.query);
    EXPECT_EQ(j["count"], c.count);
    EXPECT_EQ(j["memories"].size(), static_cast<size_t>(c.count));
    if (c.journal < 0) {
      EXPECT_FALSE(j.contains("journal"));
      EXPECT_FALSE(j.contains("journal_count"));
    } else {
      ASSERT_TRUE(j.contains("journal"));
      EXPECT_EQ(j["journal"].size(), static_cast<size_t>(c.journal));
      EXPECT_EQ(j["journal_count"], c.journal);
    }
  }
  Json hist = get("memories?history=yes&limit=100");
  Json oldest = hist["memories"].back();
  EXPECT_EQ(oldest["id"], "m_1");
  EXPECT_EQ(oldest["superseded_by"], "m_60");
  EXPECT_EQ(oldest["history_note"], "SUPERSEDED by m_60");
  Json net = get("memories?query=speed");
  EXPECT_EQ(net["journal"][0]["id"], "ev_26");
  EXPECT_EQ(net["journal"][0]["title"], "speed first");

  // One record: a memory as its record, other ids as the lookup answer.
  Json mem = get("memory/m_1");
  EXPECT_EQ(mem["id"], "m_1");
  EXPECT_EQ(mem["superseded_by"], "m_60");
  EXPECT_FALSE(mem.contains("kind"));
  EXPECT_EQ(get("memory/%20m_2%20")["id"], "m_2") << "blanks around the id";
  Json note = get("memory/n_1");
  EXPECT_EQ(note["kind"], "note");
  EXPECT_EQ(note["record"]["title"], "Keep undo local");
  Json ev = get("memory/ev_26");
  EXPECT_EQ(ev["kind"], "journal");
  EXPECT_EQ(ev["text"], "speed first");

  auto nf = curlGet(base + "memory/m_404");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body,
            "{\"code\":\"not_found\",\"error\":\"no record with id 'm_404' (ids are exact: m_… "
            "memory, ev_… journal event, n_… note, e_… timeline event). List what exists with "
            "/memory?since=24h, /events or memory_get{events:true}\",\"id\":\"m_404\"}\n");
  auto np = curlGet("http://127.0.0.1:" + m.port() + "/api/project/nope/memories");
  EXPECT_EQ(np.status, 404);
  EXPECT_EQ(np.body, "{\"error\":\"project not found\"}\n");
  EXPECT_EQ(curlGet("http://127.0.0.1:" + m.port() + "/api/project/nope/memory/m_1").status, 404);
}

}  // namespace
}  // namespace zv::entry
