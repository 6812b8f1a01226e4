/*
 * Compares encoded tasks with a stored full record and with a text spelled out here, then decodes
 * them again. fullTask and golden describe the same task, one in C++ and one as a file, so a new
 * stored field has to be added to both. The last test calls the fast decoder on its own to see
 * which texts it leaves to the tree decoder.
 */
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tasks/testing/fixtures.h"

namespace zv::tasks {
namespace {

using testing::at;

// The encoder writes no final newline, so the file's are stripped before comparing. A file that
// cannot be opened yields an empty text, which RoundTripIsByteForByte checks for first.
std::string golden() {
  std::ifstream in(std::string(ZV_SOURCE_DIR) + "/src/tasks/testdata/full_task.json");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

// Every field set; times at +02:00, +05:30 and Z with nanosecond fractions.
Task fullTask() {
  // The first argument is the nanosecond part and the second the offset in seconds: 7200 is +02:00
  // and 19800 is +05:30.
  const OffsetTime plus2 = at(123456789, 7200), plus530 = at(500000000, 19800), z = at(1, 0);
  Task t;
  t.ID = "tk_1";
  t.ProjectID = "p1";
  t.Key = "T-1";
  t.Title = "Fix <login> & more";
  t.Description = "desc";
  t.AssigneeEmail = "ann@example.com";
  t.StartDate = "2024-05-01";
  t.DueDate = "2024-05-31";
  t.Status = "in_progress";
  t.PlannedPct = 50;
  t.ActualPct = 40;
  t.ActualAt = plus2;
  t.ActualBy = "ann";
  t.Checklist = {{"one", true}, {"two", false}};
  t.Labels = {"ui", "auth"};
  t.Source = "jira";
  t.External = TaskExternal{"J-7", "https://jira.example/J-7", z, "hub"};
  t.CreatedBy = "bob";
  t.CreatedAt = plus530;
  t.UpdatedAt = plus2;
  t.UpdatedBy = "ann";
  t.ParentID = "tk_0";
  t.Priority = "high";
  t.AssignedBy = "bob";
  t.AssignedAt = plus530;
  t.PendingSend = true;
  t.PlanAt = plus530;
  t.StatusAt = plus2;
  t.StatusBy = "codex";
  t.Estimate = "2d";
  t.EstimateAt = z;
  t.ProgressAgent = 60;
  t.ProgressNote = "half";
  t.ProgressBy = "codex";
  t.ProgressAt = plus2;
  t.ProgressFiles = {"a.go"};
  t.Confirmed = true;
  t.ConfirmedBy = "ann";
  t.ConfirmedAt = z;
  t.SentBackReason = "redo";
  t.SentBackBy = "ann";
  t.SentBackAt = z;
  t.ActualStamp = plus2;
  t.UserStart = "2024-05-02";
  t.UserDue = "2024-05-03";
  t.UserPlanAt = plus530;
  t.UserPlanBy = "codex";
  t.StartedAt = plus2;
  t.Origin = "agent";
  t.OriginAgent = "codex";
  t.Links = {{"commit", "abc1234", "subject", z, "codex", "session", true}};
  t.TakenBy = "codex";
  t.Updates = {{"u1codex", plus2, "codex", 60, "ok", "note", "in_progress"}};
  t.Variations = {{"v_1", z, "codex", "other way", 10}};
  t.AutoCreated = true;
  t.UserPlanLog = {{"u_1", plus530, "codex", "plan", "todo", "2024-05-02", "2024-05-03", 12.5,
                    "12.5h", "why", true}};
  t.DependsOn = {"T-0"};
  t.Delivers = {"api"};
  // Set so that the comparison with the file fails if the encoder writes the pending entry.
  t.UPlan = UserPlanEntry{"u_2"};
  return t;
}

TEST(TaskRecord, RoundTripIsByteForByte) {
  const std::string want = golden();
  ASSERT_FALSE(want.empty());
  const std::string got = encodeTask(fullTask());
  EXPECT_EQ(got, want);
  Result<Task> back = decodeTask(want);
  ASSERT_TRUE(back.isOk()) << back.message();
  // Encoding the decoded task again compares the stored fields at once, so a member the decoder
  // misses shows up as a difference.
  EXPECT_EQ(encodeTask(back.value()), want);
  EXPECT_EQ(back->CreatedAt.offset, 19800);
  EXPECT_FALSE(back->UPlan);
  // python3's json keeps the key order: an independent reading of the file.
  const std::string cmd =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "assert list(d)[0:3]==[\"id\",\"project_id\",\"key\"]; "
      "assert list(d)[-1]==\"delivers\" and \"uplan\" not in d; "
      "assert d[\"title\"]==\"Fix <login> & more\"; "
      "assert d[\"created_at\"]==\"2024-05-02T15:30:00.5+05:30\"' " +
      std::string(ZV_SOURCE_DIR) + "/src/tasks/testdata/full_task.json";
  // A failed assert makes python3 exit with a status other than 0, and so does a missing
  // interpreter, so the test needs python3 on the path. The half second is expected as .5, without
  // trailing zeros.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Shows what remains in a nearly empty task: numbers, confirmed and the other times are written at
// zero, while started_at, the lists and empty texts other than project_id are absent.
TEST(TaskRecord, ZeroTimesAndOmissions) {
  Task t;
  t.ID = "tk_2";
  t.Key = "T-2";
  t.Title = "x";
  t.Status = "open";
  t.Source = "zorvane";
  const std::string z = "\"0001-01-01T00:00:00Z\"";
  EXPECT_EQ(encodeTask(t),
            R"({"id":"tk_2","project_id":"","key":"T-2","title":"x","status":"open",)"
            R"("planned_pct":0,"actual_pct":0,"actual_at":)" +
                z + R"(,"source":"zorvane","created_at":)" + z + R"(,"updated_at":)" + z +
                R"(,"assigned_at":)" + z + R"(,"plan_at":)" + z + R"(,"status_at":)" + z +
                R"(,"estimate_at":)" + z + R"(,"progress_agent":0,"progress_at":)" + z +
                R"(,"confirmed":false,"confirmed_at":)" + z + R"(,"sent_back_at":)" + z +
                R"(,"actual_stamp":)" + z + R"(,"user_plan_at":)" + z + "}");
  Result<Task> back = decodeTask(encodeTask(t));
  ASSERT_TRUE(back.isOk());
  EXPECT_TRUE(back->CreatedAt.isZero());
  EXPECT_TRUE(back->StartedAt.isZero());
}

}  // namespace
}  // namespace zv::tasks

namespace zv::tasks::detail {
// Declared here since task.h does not offer it. This overload takes only the text and returns an
// optional, beside the one in task.cpp that fills an out parameter.
std::optional<Task> decodeTaskFast(std::string_view text);
}

namespace zv::tasks {
namespace {

// The stored form takes the fast decoder; what it leaves goes to the tree
// decoder with the same answer.
TEST(TaskRecord, FastAndTreeDecodersAgree) {
  const std::string full = golden();
  std::optional<Task> fast = detail::decodeTaskFast(full);
  ASSERT_TRUE(fast);
  EXPECT_EQ(encodeTask(*fast), full);
  // Each text is a valid task in a form the encoder does not write: names in another case, a whole
  // number with a decimal point, and null as a list item.
  const std::string other[] = {
      R"({"ID":"tk_1","Key":"T-1","title":"x","status":"open","source":"zorvane"})",
      R"({"id":"tk_1","key":"T-1","title":"x","planned_pct":40.0})",
      R"({"id":"tk_1","key":"T-1","title":"x","checklist":[null]})",
  };
  for (const std::string& text : other) {
    EXPECT_FALSE(detail::decodeTaskFast(text)) << text;
    EXPECT_TRUE(decodeTask(text).isOk()) << text;
  }
  EXPECT_EQ(decodeTask(other[0])->Key, "T-1");
  EXPECT_EQ(decodeTask(other[1])->PlannedPct, 40);
}

}  // namespace
}  // namespace zv::tasks
