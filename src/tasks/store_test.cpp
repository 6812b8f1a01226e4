/*
 * Checks how tasks are split by key, sorted, numbered, looked up, and skipped when their stored
 * text cannot be read. The fixture tests share a project database, sdb_, under root_. They write
 * through the raw put functions, or straight into a bucket when no Task could produce the text,
 * and compare what the list and lookup functions return. The last test builds its own project,
 * because there the knowledge file has to be locked before the database opens.
 */
#include "tasks/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kv/kv.h"
#include "projects/datadir.h"
#include "tasks/mytasks.h"
#include "tasks/testing/fixtures.h"

namespace zv::tasks {
namespace {

using testing::at;
using testing::StoreFixture;
using testing::task;

std::vector<std::string> keysOf(const std::vector<Task>& ts) {
  std::vector<std::string> out;
  for (const Task& t : ts)
    out.push_back(t.Key);
  return out;
}

// A trailing run of digits becomes the number, so "x2-3" gives "x2-" and 3, and "123" has an empty
// prefix. Without such a run the whole key is prefix and the number is 0.
TEST(TaskKeys, SplitAndOrder) {
  struct Case {
    std::string key, prefix;
    int64_t n;
  } cases[] = {{"T-12", "T-", 12},
               {"x2-3", "x2-", 3},
               {"ABC", "ABC", 0},
               {"123", "", 123},
               {"T-", "T-", 0},
               // A digit run beyond 64 bits is no number.
               {"T-99999999999999999999", "T-99999999999999999999", 0},
               {"T-9223372036854775807", "T-", 9223372036854775807LL}};
  for (const Case& c : cases) {
    auto [p, n] = splitTaskKey(c.key);
    EXPECT_EQ(p, c.prefix) << c.key;
    EXPECT_EQ(n, c.n) << c.key;
  }
  // With no start dates the prefix decides, then the number, so 9 precedes 10. T-09 and T-9 are
  // both 9 and change places from the input, so the key text settles the tie.
  std::vector<Task> ts = {task("T-10"), task("T-9"), task("A-1"), task("T-09")};
  sortTasks(ts);
  EXPECT_EQ(keysOf(ts), (std::vector<std::string>{"A-1", "T-09", "T-9", "T-10"}));
  // A start date outranks the key: T-2 in May precedes T-1 in June, and T-0, without a date, comes
  // last despite its lower number.
  Task june = task("T-1"), may = task("T-2"), none = task("T-0");
  june.StartDate = "2024-06-01";
  may.StartDate = "2024-05-01";
  ts = {none, june, may};
  sortTasks(ts);
  EXPECT_EQ(keysOf(ts), (std::vector<std::string>{"T-2", "T-1", "T-0"}));
}

class TaskStore : public StoreFixture {};

TEST_F(TaskStore, EmptyProjectAndKeys) {
  EXPECT_TRUE(listTasks(sdb_).empty());
  EXPECT_FALSE(taskByKey(sdb_, "T-1"));
  EXPECT_FALSE(getTask(sdb_, "tk_1"));
  EXPECT_EQ(nextTaskKey(sdb_), "T-1");
  EXPECT_EQ(nextTaskKey(nullptr), "T-1");
  // Only the exact prefix T- counts for the next number: t-30 and X-99 are passed over and the
  // overlong key has no number, so 10 is the highest and T-11 follows.
  for (const char* k : {"T-2", "T-10", "t-30", "X-99", "T-", "T-99999999999999999999"})
    ASSERT_TRUE(putTaskRaw(sdb_, task(k)).isOk());
  EXPECT_EQ(nextTaskKey(sdb_), "T-11");
  EXPECT_EQ(
      keysOf(listTasks(sdb_)),
      (std::vector<std::string>{"T-", "T-2", "T-10", "T-99999999999999999999", "X-99", "t-30"}));
  ASSERT_TRUE(putTaskRaw(sdb_, task("T-3")).isOk());
  std::optional<Task> t3 = taskByKey(sdb_, " t-3 ");
  ASSERT_TRUE(t3);
  EXPECT_EQ(t3->ID, "tk_T-3");
  EXPECT_TRUE(getTask(sdb_, " tk_T-3\n"));
  // The number of a deleted task is handed out again.
  ASSERT_TRUE(deleteTaskRaw(sdb_, "tk_T-10").isOk());
  // Deleting an id that is not stored succeeds.
  ASSERT_TRUE(deleteTaskRaw(sdb_, "tk_missing").isOk());
  EXPECT_EQ(nextTaskKey(sdb_), "T-4");
}

// Writes report a null store or an empty id as an error, whereas the lists answer a null store
// with no tasks.
TEST_F(TaskStore, RefusesWithoutStoreOrID) {
  Task t = task("T-1");
  t.ID.clear();
  EXPECT_EQ(putTaskRaw(sdb_, t).message(), "task without store or id");
  EXPECT_EQ(putTaskRaw(nullptr, task("T-1")).message(), "task without store or id");
  EXPECT_EQ(putMyTaskRaw(sdb_, t).message(), "task without store or id");
  EXPECT_TRUE(listTasks(nullptr).empty());
  EXPECT_TRUE(listMyTasks(nullptr).empty());
}

// Rows are keyed by task id and time, so two changes of one task at the same instant would
// overwrite each other. The second is stored one nanosecond later, which keeps both rows and their
// order.
TEST_F(TaskStore, HistoryRowsKeepTheirOrderAndTasks) {
  for (const char* field : {"title", "status"}) {
    TaskHistoryEntry h;
    h.TaskID = "tk_1";
    h.TS = at(0, 7200);
    h.Field = field;
    putTaskHistory(sdb_, h);
  }
  // The id tk_10 begins with tk_1, so this row shows that a listing matches the whole id and not
  // just its start.
  TaskHistoryEntry other;
  other.TaskID = "tk_10";
  other.TS = at(0);
  other.Field = "created";
  putTaskHistory(sdb_, other);
  std::vector<TaskHistoryEntry> rows = listTaskHistory(sdb_, "tk_1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Field, "title");
  EXPECT_EQ(rows[1].Field, "status");
  EXPECT_EQ(unixNano(rows[1].TS.time) - unixNano(rows[0].TS.time), 1);
  EXPECT_EQ(rows[1].TS.offset, 7200);
  // The id keeps the time before the collision step.
  EXPECT_EQ(rows[0].ID, rows[1].ID);
  EXPECT_EQ(listTaskHistory(sdb_, "tk_10").size(), 1u);
  EXPECT_TRUE(listTaskHistory(sdb_, "").empty());
  std::vector<std::string> keys =
      projects::testing::mdbKeys(root_ + "/.zorvane/knowledge.db", "task_history");
  ASSERT_EQ(keys.size(), 3u);
  // A row's key is the task id, a colon and the Unix time in nanoseconds. The row was written with
  // offset 7200 but is found through at(0), since the offset does not change the instant.
  const std::string first = "tk_1:" + std::to_string(unixNano(at(0).time));
  EXPECT_NE(std::find(keys.begin(), keys.end(), first), keys.end()) << keys[0];
}

// The rows go straight into the bucket, since a Task cannot hold a text percentage or a cut-off
// object. One bad row must not hide the readable ones.
TEST_F(TaskStore, UndecodableValuesAreSkipped) {
  ASSERT_TRUE(putTaskRaw(sdb_, task("T-1")).isOk());
  const std::pair<const char*, const char*> bad[] = {
      {"tk_text", R"({"id":"tk_text","key":"T-2","title":"x","planned_pct":"40"})"},
      {"tk_frac", R"({"id":"tk_frac","key":"T-3","title":"x","planned_pct":40.5})"},
      {"tk_big", R"({"id":"tk_big","key":"T-4","title":"x","actual_pct":99999999999999999999})"},
      {"tk_time", R"({"id":"tk_time","key":"T-5","title":"x","created_at":"yesterday"})"},
      {"tk_list", R"({"id":"tk_list","key":"T-6","title":"x","labels":[1]})"},
      {"tk_json", R"({"id":)"},
      {"tk_noid", R"({"key":"T-7","title":"x"})"},
  };
  ASSERT_TRUE(sdb_->update("tasks",
                           [&](kv::Tx& tx) -> Status {
                             kv::Bucket* b = tx.bucket("tasks");
                             for (auto [k, v] : bad)
                               ZV_RETURN_IF_ERROR(b->put(k, v));
                             // Null reads as absent, unknown members are ignored.
                             return b->put(
                                 "tk_null",
                                 R"({"id":"tk_null","key":"T-8","title":"x","labels":null,)"
                                 R"("planned_pct":null,"extra":{"a":1}})");
                           })
                  .isOk());
  // One task put, seven bad rows and tk_null make nine, so the skipped rows really were stored.
  EXPECT_EQ(projects::testing::mdbKeys(root_ + "/.zorvane/knowledge.db", "tasks").size(), 9u);
  EXPECT_EQ(keysOf(listTasks(sdb_)), (std::vector<std::string>{"T-1", "T-8"}));
  for (auto [k, v] : bad)
    if (std::string(k) != "tk_noid") {
      EXPECT_FALSE(getTask(sdb_, k)) << k;
    }
  EXPECT_FALSE(taskByKey(sdb_, "T-2"));
  EXPECT_EQ(nextTaskKey(sdb_), "T-9");
}

// A lookup by key reads the key alone first; what it finds is what the
// whole list would give, whatever the stored text looks like.
TEST_F(TaskStore, LookupByKeyMatchesTheWholeList) {
  // Both keys are equal when case is ignored. By id tk_b comes first, but the earlier start date
  // puts tk_c ahead in the sorted list, so a lookup that stopped at the first stored match would
  // give the wrong task.
  Task later = task("t-3", "tk_b");
  later.StartDate = "2024-06-01";
  Task first = task("T-3", "tk_c");
  first.StartDate = "2024-05-01";
  ASSERT_TRUE(putTaskRaw(sdb_, later).isOk());
  ASSERT_TRUE(putTaskRaw(sdb_, first).isOk());
  const std::pair<const char*, const char*> odd[] = {
      // Another case of the member: only the whole decoder reads it.
      {"tk_upper", R"({"ID":"tk_upper","KEY":"T-4","title":"x"})"},
      // The last of two members counts.
      {"tk_twice", R"({"id":"tk_twice","key":"T-9","title":"x","key":"T-5"})"},
      // Null leaves the key empty; a key of another type is refused.
      {"tk_nullkey", R"({"id":"tk_nullkey","key":null,"title":"x"})"},
      {"tk_numkey", R"({"id":"tk_numkey","key":6,"title":"x"})"},
      // The key read, the task refused.
      {"tk_badtime", R"({"id":"tk_badtime","key":"T-7","created_at":"soon"})"},
      {"tk_noid", R"({"key":"T-8","title":"x"})"},
      // A list with null in it goes to the whole decoder.
      {"tk_nullitem", R"({"id":"tk_nullitem","key":"T-10","labels":[null],"title":"x"})"},
      {"tk_escaped", R"({"id":"tk_escaped","key":"\u0054-11","title":"x"})"},
      {"tk_broken", R"({"id":"tk_broken","key":"T-12",)"},
  };
  ASSERT_TRUE(sdb_->update("tasks",
                           [&](kv::Tx& tx) -> Status {
                             kv::Bucket* b = tx.bucket("tasks");
                             for (auto [k, v] : odd)
                               ZV_RETURN_IF_ERROR(b->put(k, v));
                             return Status::ok();
                           })
                  .isOk());
  // The list is the reference: byKeyIn picks from it, and taskByKey must agree for keys that are
  // found, missing, blank or part of a refused row.
  const std::vector<Task> all = listTasks(sdb_);
  for (const char* key : {"T-3", "t-3", " T-3 ", "T-4", "T-5", "T-9", "", "6", "T-7", "T-8", "T-10",
                          "T-11", "T-12"}) {
    std::optional<Task> want = detail::byKeyIn(all, key);
    std::optional<Task> got = taskByKey(sdb_, key);
    ASSERT_EQ(got.has_value(), want.has_value()) << key;
    if (want) EXPECT_EQ(encodeTask(*got), encodeTask(*want)) << key;
  }
  EXPECT_EQ(taskByKey(sdb_, "T-3")->ID, "tk_c");
  EXPECT_EQ(taskByKey(sdb_, "t-11")->ID, "tk_escaped");
  EXPECT_FALSE(taskByKey(sdb_, "T-9"));
}

// Personal tasks have a bucket of their own, so the project list stays empty. P-1 is listed before
// P-2 though it was put second, and the open list drops it for its status.
TEST_F(TaskStore, PersonalTasksLiveApart) {
  Task p = task("P-2", "pt_2");
  p.Source = "personal";
  Task done = task("P-1", "pt_1");
  done.Status = "done";
  ASSERT_TRUE(putMyTaskRaw(sdb_, p).isOk());
  ASSERT_TRUE(putMyTaskRaw(sdb_, done).isOk());
  EXPECT_TRUE(listTasks(sdb_).empty());
  EXPECT_EQ(keysOf(listMyTasks(sdb_)), (std::vector<std::string>{"P-1", "P-2"}));
  EXPECT_EQ(keysOf(openMyTasks(sdb_)), (std::vector<std::string>{"P-2"}));
  EXPECT_TRUE(getMyTask(sdb_, " pt_2 "));
  EXPECT_TRUE(myTaskByKey(sdb_, "p-2"));
  EXPECT_FALSE(myTaskByKey(sdb_, " "));
  ASSERT_TRUE(deleteMyTaskRaw(sdb_, "pt_2").isOk());
  EXPECT_FALSE(getMyTask(sdb_, "pt_2"));
}

TEST(TaskStoreFallBack, TasksLiveInSessionsWhenKnowledgeIsHeld) {
  projects::testing::ProjectsEnv env;
  std::string root = env.makeRoot("p");
  ASSERT_TRUE(projects::ensureProjectDataDir(root).isOk());
  // The lock has to be taken after the data directory exists and before the registry opens the
  // project; otherwise the project would get its own knowledge file and the fallback would not
  // run.
  projects::testing::ForeignLock other(root + "/.zorvane/knowledge.db");
  ASSERT_TRUE(other.held());
  auto h = projects::sdbRegistryGet(root);
  ASSERT_TRUE(h.isOk()) << h.message();
  const projects::SessionsDBPtr& db = h.value();
  ASSERT_FALSE(db->hasOwnKnowledge());
  EXPECT_TRUE(listTasks(db).empty());
  EXPECT_EQ(nextTaskKey(db), "T-1");
  ASSERT_TRUE(putTaskRaw(db, task("T-1")).isOk());
  ASSERT_TRUE(putMyTaskRaw(db, task("P-1", "pt_1")).isOk());
  // TS stays zero here, and the check below shows that putTaskHistory fills it in.
  TaskHistoryEntry row;
  row.TaskID = "tk_T-1";
  row.Field = "created";
  putTaskHistory(db, row);
  EXPECT_EQ(nextTaskKey(db), "T-2");
  EXPECT_EQ(listMyTasks(db).size(), 1u);
  ASSERT_EQ(listTaskHistory(db, "tk_T-1").size(), 1u);
  EXPECT_FALSE(listTaskHistory(db, "tk_T-1")[0].TS.isZero());
  std::set<std::string> buckets = projects::testing::mdbBuckets(root + "/.zorvane/sessions.db");
  EXPECT_TRUE(buckets.count("tasks") && buckets.count("task_history") && buckets.count("my_tasks"));
}

}  // namespace
}  // namespace zv::tasks
