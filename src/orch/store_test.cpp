/*
 * Tests the store through a project created for the test, looking both at what the functions
 * return and at the lines and permissions on disk. The fixture opens the sessions database, and
 * its helpers save a small record and build events that orchAppend then numbers. Tests without the
 * fixture check pure text functions. The last ones leave the store and cover the limits read from
 * the project settings, the providers' command lines and the short forms of tool input and
 * results.
 */
#include "orch/store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/civildate.h"
#include "base/testing/state_env.h"
#include "orch/providers.h"
#include "orch/runner.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::orch {
namespace {

class OrchStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.makeRoot("p");
    Result<projects::SessionsDBPtr> db = projects::sdbRegistryGet(root);
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use sdb
    // unchecked.
    ASSERT_TRUE(db.isOk()) << db.message();
    sdb = *db;
  }
  // Saves the smallest useful record. seq is the last number already used, so the next event
  // appended gets seq + 1. The check is an EXPECT because ASSERT needs a function that returns
  // void.
  Orch saved(const std::string& id, int64_t seq = 0) {
    Orch o;
    o.ID = id;
    o.Root = root;
    o.Provider = "codex";
    o.Perm = "ask";
    o.Status = "idle";
    o.Started = o.LastAt = nowTime();
    o.Seq = seq;
    EXPECT_TRUE(orchSave(sdb, o).isOk());
    return o;
  }
  // Reads the raw lines, past orchRead, so that tests can check the exact text. A missing file
  // gives an empty list.
  std::vector<std::string> streamLines(const std::string& id) {
    std::ifstream f(orchStreamPath(root, id));
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);)
      out.push_back(l);
    return out;
  }
  // Seq and TS stay zero, which leaves both for orchAppend to fill in.
  OrchEvent ev(const std::string& k, const std::string& text = {}) {
    OrchEvent e;
    e.K = k;
    e.Text = text;
    return e;
  }

  // Declared first and so destroyed last: the database handle in sdb is released before the
  // environment goes.
  projects::testing::ProjectsEnv env;
  std::string root;
  projects::SessionsDBPtr sdb;
};

TEST_F(OrchStore, AppendNumbersAfterTheRecordsSeqAndReadsBack) {
  saved("o-00000000aa", 7);
  std::vector<OrchEvent> batch = {ev("text", "a"), ev("tool"), ev("end")};
  // Set to false on purpose: it must be written, while the two events with OK unset must have no
  // such key.
  batch[2].OK = false;
  orchAppend(sdb, root, "o-00000000aa", batch);
  // The numbers are written into the caller's own vector.
  EXPECT_EQ(batch[0].Seq, 8);
  EXPECT_EQ(batch[2].Seq, 10);
  EXPECT_EQ(orchGet(sdb, "o-00000000aa")->Seq, 10);
  std::vector<std::string> lines = streamLines("o-00000000aa");
  ASSERT_EQ(lines.size(), 3u);
  // Pins the start of the line, "seq" and then "ts", which seqOfLine needs to find the number.
  EXPECT_EQ(lines[0].rfind("{\"seq\":8,\"ts\":\"", 0), 0u) << lines[0];
  EXPECT_NE(lines[2].find("\"k\":\"end\",\"ok\":false"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[1].find("\"ok\""), std::string::npos);  // left out when not set
  // The mask leaves only the nine permission bits, so a special bit on the file cannot upset the
  // comparison. The file must be 0600 and its folder 0700.
  EXPECT_EQ((std::filesystem::status(orchStreamPath(root, "o-00000000aa")).permissions() &
             std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ((std::filesystem::status(
                 std::filesystem::path(orchStreamPath(root, "o-00000000aa")).parent_path())
                 .permissions() &
             std::filesystem::perms::all),
            std::filesystem::perms::owner_all);

  std::vector<OrchEvent> all = orchRead(root, "o-00000000aa", 0, 2000);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Text, "a");
  EXPECT_FALSE(*all[2].OK);
  // after is exclusive: 10 is the last number, so nothing is newer.
  EXPECT_TRUE(orchRead(root, "o-00000000aa", 10, 2000).empty());
  std::vector<OrchEvent> two = orchRead(root, "o-00000000aa", 0, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].Seq, 9);
  // After 8 come 9 and 10; event 8 itself must not return.
  std::vector<OrchEvent> tail = orchRead(root, "o-00000000aa", 8, 2000);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].Seq, 9);
}

TEST_F(OrchStore, NoRecordWritesNoFile) {
  orchAppend1(sdb, root, "o-00000000bb", ev("text", "x"));
  EXPECT_FALSE(std::filesystem::exists(orchStreamPath(root, "o-00000000bb")));
  EXPECT_FALSE(orchGet(sdb, "o-00000000bb"));
}

TEST_F(OrchStore, AFullStreamUsesNumbersWithoutLines) {
  saved("o-00000000cc", 0);
  orchAppend1(sdb, root, "o-00000000cc", ev("text", "x"));
  // 70 MiB is above the 64 MiB at which orchAppend stops writing, and growing the file this way
  // needs no real events.
  std::filesystem::resize_file(orchStreamPath(root, "o-00000000cc"), 70ull << 20);
  SysTime before = orchGet(sdb, "o-00000000cc")->LastAt;
  orchAppend1(sdb, root, "o-00000000cc", ev("text", "y"));
  // The refused event still used number 2 and touched LastAt, although the file kept its size.
  EXPECT_EQ(orchGet(sdb, "o-00000000cc")->Seq, 2);
  // Not a strict comparison, since the clock may give the same value twice.
  EXPECT_GE(orchGet(sdb, "o-00000000cc")->LastAt, before);
  EXPECT_EQ(std::filesystem::file_size(orchStreamPath(root, "o-00000000cc")), 70ull << 20);
}

TEST_F(OrchStore, ReadSkipsLinesItCannotUseAndStartsFromTheNewest) {
  saved("o-00000000dd", 0);
  // 300 lines of more than 500 bytes make over 150,000 bytes, more than two of the 64 KiB steps in
  // which startOffsetFor walks back.
  for (int i = 0; i < 300; ++i)
    orchAppend1(sdb, root, "o-00000000dd", ev("text", std::string(500, 'a' + i % 26)));
  {
    std::ofstream f(orchStreamPath(root, "o-00000000dd"), std::ios::app);
    f << "not a "
         "line\n{\"seq\":301,\"k\":\n{\"seq\":302,\"ts\":\"2026-01-01T00:00:00Z\",\"k\":\"text\"}";
  }
  std::vector<OrchEvent> got = orchRead(root, "o-00000000dd", 295, 2000);
  ASSERT_EQ(got.size(), 6u);  // 296..300, and 302 (301 does not parse)
  EXPECT_EQ(got.front().Seq, 296);
  EXPECT_EQ(got.back().Seq, 302);
  // Limit 0 reads everything: the 300 appended events and number 302.
  EXPECT_EQ(orchRead(root, "o-00000000dd", 0, 0).size(), 301u);
  EXPECT_TRUE(orchRead(root, "o-00000000ee", 0, 10).empty());
}

TEST(OrchLines, SeqOfLine) {
  // A number counts only when "seq" is the very first key and a comma ends it, so a leading space
  // or another key in front gives 0. A negative number is returned as it stands; orchRead and
  // startOffsetFor sort it out by their own comparisons.
  struct Case {
    std::string line;
    int64_t want;
  } cases[] = {
      {R"({"seq":12,"k":"text"})", 12}, {R"({"seq":12)", 0},  // no comma
      {R"({"seq":x1,"k":1})", 0},       {R"( {"seq":3,"k":1})", 0},
      {R"({"k":"text","seq":3})", 0},   {"{\"seq\"", 0},
      {R"({"seq":-4,"k":1})", -4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(seqOfLine(c.line), c.want) << c.line;
}

TEST(OrchText, CutAndIDs) {
  EXPECT_EQ(orchCut("  abc  ", 10), "abc");
  EXPECT_EQ(orchCut("abcdefghijkl", 10), "abcdefghij\xE2\x80\xA6");
  // Each of these letters takes two bytes, so three of them are six bytes but still within a limit
  // of 3. The limit counts code points.
  EXPECT_EQ(orchCut("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(orchCut("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  // The limit of 400 is far longer than the text, so only the masking can have removed the token.
  EXPECT_EQ(orchCut("Authorization: Bearer abcdefghijklmnop", 400).find("abcdefghijklmnop"),
            std::string::npos);

  std::string id = orchNewID();
  EXPECT_TRUE(validOrchID(id)) << id;
  // Five random bytes give 2^40 ids, about 1.1 million million, so two equal ones in a row are not
  // to be expected.
  EXPECT_NE(id, orchNewID());
  // In order: too short, not hexadecimal, wrong prefix, one character too long.
  for (const char* bad : {"o-123", "o-12345678zz", "x-1234567890", "o-12345678901"})
    EXPECT_FALSE(validOrchID(bad)) << bad;
  EXPECT_TRUE(validOrchID("o-ABCDEF0123"));
}

TEST_F(OrchStore, RecordJsonKeepsOrderAndLeavesOutEmptyFields) {
  Orch o;
  o.ID = "o-0000000001";
  o.Root = root;
  o.Provider = "gemini";
  o.Perm = "read";
  o.Status = "idle";
  o.Started = o.LastAt = fromUnixSeconds(1700000000);
  std::string js = encodeJSON(orchToJson(o));
  EXPECT_EQ(js.find("\"model\""), std::string::npos);
  EXPECT_EQ(js.find("\"ended\""), std::string::npos);
  EXPECT_EQ(js.find("\"cost_usd\""), std::string::npos);
  // Empty lists are still written, while the empty "by" is not, so the record ends right after
  // "branches".
  EXPECT_NE(js.find("\"seq\":0,\"turns\":[],\"branches\":[]}"), std::string::npos) << js;
  EXPECT_EQ(js.rfind("{\"id\":\"o-0000000001\",\"root\":", 0), 0u);
  // Filled by position, so the values follow the order of the fields in OrchTurn: the last 1 is
  // FromSeq and the 0 before it the cost.
  o.Turns.push_back({1, "hi", o.Started, {}, "running", "", 0, 1});
  o.CostUSD = 0.25;
  Result<Orch> back = orchFromJson(orchToJson(o));
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back->Turns.size(), 1u);
  EXPECT_EQ(back->Turns[0].FromSeq, 1);
  // 0.25 is exact in binary, so comparing with == is sound here.
  EXPECT_EQ(back->CostUSD, 0.25);
  EXPECT_EQ(back->Started, o.Started);
}

TEST_F(OrchStore, ListKeepsTheOverlappingConversationsOldestFirst) {
  auto at = [](int64_t s) { return fromUnixSeconds(1700000000 + s); };
  for (auto [id, start, last] :
       {std::tuple{"o-0000000003", 300, 400}, std::tuple{"o-0000000001", 100, 150},
        std::tuple{"o-0000000002", 200, 250}}) {
    // Ended stays zero, so orchList takes LastAt as the end of each of these conversations.
    Orch o = saved(id);
    o.Started = at(start);
    o.LastAt = at(last);
    ASSERT_TRUE(orchSave(sdb, o).isOk());
  }
  std::vector<Orch> all = orchList(sdb, {}, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "o-0000000001");
  EXPECT_EQ(all[2].ID, "o-0000000003");
  std::vector<Orch> some = orchList(sdb, at(240), at(300));
  ASSERT_EQ(some.size(), 1u);  // 3 starts at `to`, 1 ended before `from`
  EXPECT_EQ(some[0].ID, "o-0000000002");
  EXPECT_TRUE(orchList(nullptr, {}, {}).empty());
  EXPECT_FALSE(orchSave(nullptr, Orch{}).isOk());
}

TEST_F(OrchStore, PruneCountsNinetyDaysOfTheLocalCalendar) {
  zv::testing::ScopedEnv tz("TZ", std::string("Europe/Rome"));
  ::tzset();
  // 90 calendar days before noon of 15 April (summer time) is noon of 15
  // January (winter time): 90 days less one hour.
  SysTime now = localInstant({{2026, 4, 15}, 12, 0, 0});
  SysTime cut = localInstant({{2026, 1, 15}, 12, 0, 0});
  ASSERT_EQ(now - cut, std::chrono::hours(90 * 24 - 1));
  // One record lies exactly on the cutoff and one a second before it. Taking off 90 times 24 hours
  // would put the cutoff at 11:00, and the second record, at 11:59:59, would wrongly stay.
  for (auto [id, last] :
       {std::pair{"o-00000000a1", cut}, std::pair{"o-00000000a2", cut - std::chrono::seconds(1)}}) {
    Orch o = saved(id);
    o.LastAt = last;
    ASSERT_TRUE(orchSave(sdb, o).isOk());
    orchAppend1(sdb, root, id, ev("text", "x"));
    // The append set LastAt to the present, so it is put back. The record is read again first, to
    // keep the Seq that the append raised.
    o = *orchGet(sdb, id);
    o.LastAt = last;
    ASSERT_TRUE(orchSave(sdb, o).isOk());
  }
  orchPrune(root, sdb, now);
  // Activity exactly at the cutoff stays, because orchPrune compares with a strict less-than.
  EXPECT_TRUE(orchGet(sdb, "o-00000000a1"));
  EXPECT_TRUE(std::filesystem::exists(orchStreamPath(root, "o-00000000a1")));
  EXPECT_FALSE(orchGet(sdb, "o-00000000a2"));
  EXPECT_FALSE(std::filesystem::exists(orchStreamPath(root, "o-00000000a2")));
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(OrchStore, LimitsOfTheProjectSettings) {
  // A value out of range gives the default and not the nearest limit: 65537 MB becomes 4096, while
  // 65536 is taken. Each setting falls back alone, so 256 MB holds beside a refused idle time of
  // 0. A byte order mark is accepted, and a file that is not JSON gives the defaults.
  struct Case {
    std::string file;
    int mem;
    int turnMin;
    int idleMin;
  } cases[] = {
      {R"({"agents_mem_mb":100})", 4096, 60, 15},
      {R"({"agents_mem_mb":256,"agents_idle_min":0})", 256, 60, 15},
      {R"({"agents_mem_mb":65536,"agents_idle_min":1440,"agents_turn_max_min":1})", 65536, 1, 1440},
      {R"({"agents_mem_mb":65537,"agents_turn_max_min":1441})", 4096, 60, 15},
      {"\xEF\xBB\xBF{\"agents_mem_mb\":512}", 512, 60, 15},
      {"{not json", 4096, 60, 15},
  };
  std::filesystem::create_directories(root + "/.zorvane");
  for (const Case& c : cases) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the limits are read.
    std::ofstream(root + "/.zorvane/settings.json", std::ios::trunc) << c.file;
    OrchLimits l = orchLimitsFor(root);
    EXPECT_EQ(l.MemMB, c.mem) << c.file;
    EXPECT_EQ(l.TurnMax, std::chrono::minutes(c.turnMin)) << c.file;
    EXPECT_EQ(l.Idle, std::chrono::minutes(c.idleMin)) << c.file;
  }
  EXPECT_EQ(orchLimitsFor("").MemMB, 4096);
}

TEST(OrchArgs, CommandLinesOfTheProviders) {
  Orch claude;
  claude.Provider = "claude-code";
  claude.Perm = "read";
  claude.ProviderSession = "sess-123456";
  claude.Model = "opus";
  EXPECT_EQ(orchArgs(claude),
            (std::vector<std::string>{"-p", "--output-format", "stream-json", "--input-format",
                                      "stream-json", "--verbose", "--permission-prompt-tool",
                                      "stdio", "--permission-mode", "plan", "--resume",
                                      "sess-123456", "--model", "opus"}));
  Orch codex;
  codex.Provider = "codex";
  codex.Perm = "ask";
  // The effort "max" reaches this command line as "high".
  codex.Effort = "max";
  EXPECT_EQ(orchArgs(codex),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "-s", "read-only",
                                      "-c", "model_reasoning_effort=high", "-"}));
  codex.Perm = "free";
  // An empty effort leaves out the whole -c option, and the resume part comes after the options,
  // just before the final "-".
  codex.Effort = "";
  codex.ProviderSession = "th-abcdef";
  codex.Model = "gpt-5";
  EXPECT_EQ(orchArgs(codex),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--full-auto",
                                      "-m", "gpt-5", "resume", "th-abcdef", "-"}));
  Orch gemini;
  gemini.Provider = "gemini";
  gemini.Perm = "free";
  EXPECT_EQ(orchArgs(gemini), (std::vector<std::string>{"--output-format", "stream-json",
                                                        "--approval-mode", "yolo"}));
  gemini.ProviderSession = "abcde";  // five characters: not resumed
  // "ask" adds no approval option here, unlike "free" above.
  gemini.Perm = "ask";
  EXPECT_EQ(orchArgs(gemini), (std::vector<std::string>{"--output-format", "stream-json"}));
  claude.Effort = "xhigh";
  claude.Perm = "free";
  // The space and the exclamation mark make this session id unusable. A --resume would stand
  // between the mode and --model, so the last five arguments show that it was left out.
  claude.ProviderSession = "bad session!";
  std::vector<std::string> a = orchArgs(claude);
  EXPECT_EQ(std::vector<std::string>(a.end() - 5, a.end()),
            (std::vector<std::string>{"default", "--model", "opus", "--effort", "xhigh"}));
  // Without a known provider there is no command line at all.
  EXPECT_TRUE(orchArgs(Orch{}).empty());
}

TEST(OrchArgs, InputAndResultSummaries) {
  // An empty command is passed over and the next usable field is shown.
  EXPECT_EQ(orchInputShort(R"({"command":"","path":"a.txt"})"), "path: a.txt");
  // "command" wins over "pattern" although it comes later in the text.
  EXPECT_EQ(orchInputShort(R"({"pattern":"x","command":"ls -l"})"), "command: ls -l");
  EXPECT_EQ(orchInputShort(R"([1,2])"), "[1,2]");
  // With no field to pick, the input is shown as its JSON.
  EXPECT_EQ(orchInputShort(R"({"n":1})"), R"({"n":1})");
  EXPECT_EQ(orchResultText(R"("done")"), "done");
  // A line feed follows each text part, the last one included.
  EXPECT_EQ(orchResultText(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"), "a\nb\n");
  EXPECT_EQ(orchResultText("{}"), "");
  // Dots, underscores, colons and square brackets are allowed in a model name; a space, a slash
  // and the empty name are not.
  for (const char* ok : {"claude-3.5_x:[1m]", "gpt-5", "a"})
    EXPECT_TRUE(validModel(ok)) << ok;
  for (const char* bad : {"a b", "", "x/y"})
    EXPECT_FALSE(validModel(bad)) << bad;
}

}  // namespace
}  // namespace zv::orch
