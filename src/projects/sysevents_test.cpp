/*
 * Exercises the recorded starts, index-run notes and low-disk alerts through real files and
 * databases in a temporary environment, with only the disk figures faked. The start tests pass a
 * path of their own to the detail functions, write through one and read back through another, so
 * they check the stored form as well as the result. The index-note test counts events in a
 * project's database after each call. The alert tests swap a process-wide query function for the
 * life of one object, so code under test sees fixed sizes for named folders.
 */
#include "projects/sysevents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/disk.h"
#include "base/files.h"
#include "base/json.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"

namespace zv::projects {
namespace {

using testing::ProjectsEnv;

// mktime reads the fields as local time, with years counted from 1900 and months from 0. A
// tm_isdst of -1 lets it work out daylight saving for that date; a fixed 0 would shift summer
// dates by an hour.
SysTime localMidnight(int y, int m, int d) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  return fromUnixSeconds(mktime(&tm));
}

TEST(SystemStarts, KeepsTheNewestTwoHundredOldestFirst) {
  ProjectsEnv env;
  const std::string path = env.tmp().sub("starts.json");
  // A file that does not exist yet reads as an empty list.
  EXPECT_TRUE(sysevents_detail::startsReadFrom(path).empty());
  const SysTime base = localMidnight(2025, 3, 1);
  // 200 starts already in the file, then the 201st.
  Json arr = Json::array();
  // Pids run from 100 to 299, so each start can be told apart by its pid alone. Recording pid 300
  // makes 201 entries, the oldest (100) goes, and the list then begins at 101.
  for (int i = 0; i < 200; ++i) {
    Json s = Json::object();
    s["ts"] = formatRFC3339Nano(base + std::chrono::minutes(i));
    s["version"] = "4.17.0";
    s["pid"] = 100 + i;
    arr.push_back(s);
  }
  ASSERT_TRUE(writeFileAtomic(path, encodeJSON(arr), 0600).isOk());
  ASSERT_EQ(sysevents_detail::startsReadFrom(path).size(), 200u);
  sysevents_detail::startRecordTo(path, base + std::chrono::minutes(200), "4.17.0", 300);
  auto starts = sysevents_detail::startsReadFrom(path);
  ASSERT_EQ(starts.size(), kMaxSystemStarts);
  EXPECT_EQ(starts.front().PID, 101);
  EXPECT_EQ(starts.back().PID, 300);
  EXPECT_EQ(starts.back().TS, base + std::chrono::minutes(200));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SystemStarts, FileFormAndAnUnreadableFile) {
  ProjectsEnv env;
  const std::string path = env.tmp().sub("starts.json");
  sysevents_detail::startRecordTo(path, localMidnight(2025, 3, 1), "", 0);
  auto text = readFile(path);
  ASSERT_TRUE(text.isOk());
  // An empty version and a pid of 0 are left out of the stored object, which leaves only the time.
  EXPECT_EQ(*text, "[{\"ts\":\"" + formatRFC3339Nano(localMidnight(2025, 3, 1)) + "\"}]");

  // Text that does not parse counts as no starts, so the next record replaces the file instead of
  // failing.
  ASSERT_TRUE(writeFileAtomic(path, "{broken", 0600).isOk());
  EXPECT_TRUE(sysevents_detail::startsReadFrom(path).empty());
  sysevents_detail::startRecordTo(path, localMidnight(2025, 3, 2), "v", 7);
  auto after = sysevents_detail::startsReadFrom(path);
  ASSERT_EQ(after.size(), 1u) << "rewritten with only the new entry";
  EXPECT_EQ(after[0].PID, 7);
}

// A day's list holds its own starts, preceded by the latest start before that day.
TEST(SystemStarts, OfADayWithThePreviousStart) {
  ProjectsEnv env;
  const std::string path = env.tmp().sub("starts.json");
  const SysTime d5 = localMidnight(2025, 3, 5), d7 = localMidnight(2025, 3, 7);
  sysevents_detail::startRecordTo(path, d5 + std::chrono::hours(9), "", 1);
  sysevents_detail::startRecordTo(path, d7 + std::chrono::hours(8), "", 2);
  sysevents_detail::startRecordTo(path, d7 + std::chrono::hours(20), "", 3);
  sysevents_detail::startRecordTo(path, d5 + std::chrono::hours(10), "", 4);  // out of order
  sysevents_detail::startRecordTo(path, localMidnight(2025, 3, 8), "", 5);

  auto pids = [&](SysTime day) {
    std::vector<int> out;
    for (const auto& s : sysevents_detail::startsOnFrom(path, day))
      out.push_back(s.PID);
    return out;
  };
  // Pid 4 was recorded after 2 and 3 but started on the 5th at 10:00, later than pid 1 at 09:00.
  // It is therefore the previous start for the 7th: choice and order follow the times, not the
  // order of recording.
  EXPECT_EQ(pids(d7), (std::vector<int>{4, 2, 3}));
  EXPECT_EQ(pids(localMidnight(2025, 3, 6)), (std::vector<int>{4}))
      << "only the last earlier start";
  EXPECT_TRUE(pids(localMidnight(2025, 3, 1)).empty());
  // Pid 5 started exactly at midnight and belongs to the day that begins then, which is why it is
  // absent from the 7th.
  EXPECT_EQ(pids(localMidnight(2025, 3, 8)), (std::vector<int>{3, 5}));
}

TEST(SystemNoteIndex, WrittenForLargeOrSlowRuns) {
  ProjectsEnv env;
  const std::string root = env.makeRoot("p");
  auto h = sdbRegistryGet(root);
  ASSERT_TRUE(h.isOk());
  auto count = [&] { return listEvents(h.value(), {}).size(); };

  // After the root come updated, skipped, removed, files, symbols and seconds. 19 changes in 4.9 s
  // leave no event; 10 updated plus 10 removed do, even in 1.0 s; a single file does once the run
  // takes 5.0 s.
  systemNoteIndex(root, 19, 5, 0, 100, 900, 4.9);
  EXPECT_EQ(count(), 0u);
  systemNoteIndex(root, 10, 5, 10, 100, 900, 1.0);
  EXPECT_EQ(count(), 1u);
  systemNoteIndex(root, 1, 2, 0, 3, 4, 5.0);
  ASSERT_EQ(count(), 2u);

  // The newest event comes first, so this is the one from the 5.0 s run.
  Event ev = listEvents(h.value(), {})[0];
  EXPECT_EQ(ev.Kind, "index");
  EXPECT_EQ(ev.Action, "done");
  EXPECT_EQ(ev.ObjectID, "index");
  EXPECT_EQ(ev.Agent, "zorvane");
  EXPECT_EQ(
      ev.Summary,
      "index: 1 files updated, 0 removed, 2 unchanged \xE2\x80\x94 3 files, 4 symbols in 5.0s");
  EXPECT_EQ(ev.DiffJSON,
            "{\"files\":3,\"removed\":0,\"seconds\":5,\"skipped\":2,\"symbols\":4,\"updated\":1}");

  // This run is both large and slow, yet the project's database was never opened here, and noting
  // the run must not open it.
  const std::string closed = env.makeRoot("closed");
  systemNoteIndex(closed, 50, 0, 0, 50, 50, 9);
  EXPECT_EQ(sdbOpenFor(closed), nullptr);
}

TEST(DiskFmt, Gigabytes) {
  // Sizes are divided by 2^30 although labelled GB: 5000000000 / 1073741824 is about 4.66, shown
  // as 4.7. Larger values such as 20 lose the decimal.
  EXPECT_EQ(diskFmt(5000000000ULL), "4.7 GB");
  EXPECT_EQ(diskFmt(20ULL << 30), "20 GB");
  EXPECT_EQ(diskFmt(123ULL << 30), "123 GB");
  EXPECT_EQ(diskFmt(0), "0.0 GB");
}

// Replaces the disk-space query with fixed figures per folder.
class FakeDisks {
 public:
  // The current function is saved before the body replaces it. The lambda holds its own copy of
  // the figures, and a folder without figures gives an error, like a failed query.
  explicit FakeDisks(std::map<std::string, DiskSpace> figures) : saved_(diskSpaceFunc) {
    diskSpaceFunc = [figures](const std::string& path) -> Result<DiskSpace> {
      auto it = figures.find(path);
      if (it == figures.end()) return Status::error("disk space: " + path + ": unknown");
      return it->second;
    };
  }
  // Runs also when a failed ASSERT leaves the test early, so the fake never reaches a later test.
  ~FakeDisks() { diskSpaceFunc = saved_; }

 private:
  DiskSpaceFunc saved_;
};

constexpr uint64_t kGiB = 1ULL << 30;

// Both the share and the absolute amount count. 15 % with 1.5 GiB free warns while 12 % with 12
// GiB does not; 2.5 % is an error, and so is 0.9 GiB free, although that is 18 % of its disk.
TEST(DiskLowAlert, Thresholds) {
  const uint64_t t100 = 100 * kGiB;
  FakeDisks disks({
      {"/warn", {uint64_t(1.5 * kGiB), 10 * kGiB}},  // 15 %, 1.5 GiB
      {"/error", {uint64_t(2.5 * kGiB), t100}},      // 2.5 %
      {"/fine", {12 * kGiB, t100}},                  // 12 %, 12 GiB
      {"/smallfree", {uint64_t(0.9 * kGiB), 5 * kGiB}},
      {"/zero", {0, 0}},
  });
  auto warn = diskLowAlert("/warn");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->Severity, "warn");
  EXPECT_EQ(warn->Detail, "1.5 GB free of 10 GB (15.0%)");
  EXPECT_EQ(warn->Params.at("pct"), "15.0");
  ASSERT_TRUE(diskLowAlert("/error").has_value());
  EXPECT_EQ(diskLowAlert("/error")->Severity, "error");
  EXPECT_EQ(diskLowAlert("/smallfree")->Severity, "error");
  EXPECT_FALSE(diskLowAlert("/fine").has_value());
  // A total of zero has no percentage, and a failed query or blank path has no figures; none of
  // them raises an alert.
  EXPECT_FALSE(diskLowAlert("/zero").has_value());
  EXPECT_FALSE(diskLowAlert("/missing").has_value());
  EXPECT_FALSE(diskLowAlert("  ").has_value());
}

TEST(DiskLowAlert, OneAlertPerMountPointListingItsProjects) {
  // Only the first project's folder on the volume has figures, so the shared alert must take its
  // numbers from there.
  FakeDisks disks({
      {"/data/a", {kGiB, 100 * kGiB}},
      {"/state", {500 * kGiB, 1000 * kGiB}},
  });
  auto volumeOf = [](const std::string& folder) -> std::string {
    if (folder.rfind("/data", 0) == 0) return "/data";
    if (folder.rfind("/Data", 0) == 0) return "/Data";
    return folder;
  };
  // p1 and p2 map to one volume and share an alert; p3 has no folder and is not counted. The state
  // folder is its own volume here, with 50 % free.
  auto alerts = sysevents_detail::alertsDiskVolumesWith(
      {{"p1", "/data/a"}, {"p2", "/data/b"}, {"p3", ""}}, "/state", volumeOf);
  ASSERT_EQ(alerts.size(), 1u) << "the state folder has room";
  const Alert& a = alerts[0];
  EXPECT_EQ(a.Key, "|disk_low|/data");
  EXPECT_EQ(a.sub, "/data");
  EXPECT_EQ(a.Title, "Low disk space on /data");
  EXPECT_EQ(a.Params.at("volume"), "/data");
  EXPECT_EQ(a.Params.at("projects"), "2");
  EXPECT_EQ(a.Projects, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(a.Fix,
            "Free space on /data: the index, the memory and the trace stop being written when "
            "the disk is full.");
  EXPECT_EQ(a.LangKey, "app.alerts.disk_low");
  EXPECT_EQ(a.Route, "alerts");
  Json j = alertToJson(a);
  // The volume stays out of the alert's JSON as a field of its own and reaches readers through the
  // params.
  EXPECT_FALSE(j.contains("sub"));
  EXPECT_EQ(encodeJSON(j["params"]),
            "{\"free\":\"1.0 GB\",\"pct\":\"1.0\",\"projects\":\"2\",\"total\":\"100 GB\","
            "\"volume\":\"/data\"}");
}

TEST(DiskLowAlert, RealFoldersOnOneVolumeShareTheirMountPoint) {
  ProjectsEnv env;
  const std::string a = env.makeRoot("a"), b = env.makeRoot("b");
  // The real mount point depends on the machine, so the two names are compared with each other
  // rather than with a fixed text.
  EXPECT_EQ(sysevents_detail::volumeName(a), sysevents_detail::volumeName(b));
  EXPECT_FALSE(sysevents_detail::volumeName(a).empty());
}

}  // namespace
}  // namespace zv::projects
