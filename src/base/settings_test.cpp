/*
 * Tests the exclude patterns, the per-project settings file, duration texts and the list of
 * projects. The exclude tests first pin the answers in tables, then hold ExcludeMatcher against a
 * slower reference written here. The settings tests work on a temporary project folder: they put a
 * file in place with spit, call loadConfig, saveConfig or updateSettingsFields, and then check
 * both the returned record and the bytes left on disk. The project list tests open a second
 * ProjectList on the same file to prove that a change reached the disk. Hooks that reach beyond
 * one list, the log sink and the entry check, are put back within the test that sets them.
 */
#include "base/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/testing/state_env.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

namespace zv {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;

using zv::testing::slurp;

// The parent folder is created first, because the settings file sits in a .zorvane folder that a
// new project lacks. Binary mode keeps the bytes as given, which the byte-for-byte comparisons
// rely on. The stream is a temporary, so the text is flushed and the file closed before the
// caller's next line.
void spit(const std::string& p, const std::string& text) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so a
// plain owner-only file gives exactly 0600. When stat fails the zeroed struct gives 0, which fails
// such a comparison.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Excludes, DefaultsMatchAtAnyDepth) {
  const auto d = defaultExcludes();
  // An ASSERT, because the indexed reads below need a list of this length.
  ASSERT_EQ(d.size(), 24u);
  EXPECT_EQ(d.front(), ".git");
  EXPECT_EQ(d[6], ".zorvane");
  EXPECT_EQ(d.back(), "build");
  // Each name is tried alone, as a middle segment, and between backslashes. For ".git" the paths
  // are ".git", "a/.git/b.txt" and "A\.git\B".
  for (const auto& name : d) {
    EXPECT_TRUE(matchesExclude(d, name)) << name;
    EXPECT_TRUE(matchesExclude(d, "a/" + name + "/b.txt")) << name;
    EXPECT_TRUE(matchesExclude(d, "A\\" + name + "\\B")) << name;
  }
  // Names are compared as whole segments: "builder" only starts with "build" and "my.git" only
  // ends in ".git", so neither is excluded.
  EXPECT_FALSE(matchesExclude(d, "src/main.go"));
  EXPECT_FALSE(matchesExclude(d, "builder/x"));
  EXPECT_FALSE(matchesExclude(d, "my.git/x"));
}

TEST(Excludes, PatternTable) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"node_modules"}, ".", false},
      {{"node_modules"}, "", false},
      {{"NODE_MODULES"}, "a/node_modules/b", true},
      {{"*.log"}, "logs/today.LOG", true},
      {{"*.log"}, "logs/today.txt", false},
      {{"a/**/c"}, "a/c", true},
      {{"a/**/c"}, "a/x/y/c/d", true},
      {{"a/**/c"}, "a/x/y/d", false},
      {{"a/b"}, "x/a/b", false},
      {{"a/b"}, "a/b/c", true},
      {{"src/gen"}, "src/gen/x.go", true},
      {{"src/gen"}, "lib/src/gen/x.go", false},
      {{"**/gen"}, "lib/src/gen/x.go", true},
      {{"**/gen"}, "gen", true},
      {{"/src/gen/"}, "src/gen", true},       // leading and trailing "/" trimmed
      {{" \\src\\gen "}, "src/gen/y", true},  // "\" and blanks
      {{"[abc"}, "[abc", false},              // malformed glob matches nothing
      {{"[abc"}, "a", false},
      {{"x/[abc"}, "x/[abc", false},
      {{"[a-c]x"}, "bx", true},
      {{"[^a-c]x"}, "bx", false},
      {{"[^a-c]x"}, "dx", true},
      {{"?.go"}, "a.go", true},
      {{"?.go"}, "ab.go", false},
      {{"", "  ", "/"}, "a", false},
      {{"foo", "bar"}, "x/bar", true},
      {{"é*"}, "ÉCOLE/x", true},  // letter case ignored beyond ASCII too
  };
  for (const auto& c : cases) {
    // Every case needs at least one pattern, since the failure message reads the front of the
    // list.
    EXPECT_EQ(matchesExclude(c.patterns, c.path), c.want)
        << "pattern=" << c.patterns.front() << " path=" << c.path;
  }
}

// globMatch works on one segment and counts characters, not bytes: "?" takes "é", which is two
// bytes in UTF-8, and "[é-ë]" is a range of such characters. Here "!" inside brackets is an
// ordinary member, so "[!a]" takes "!"; negation is written "^", as in the table above. Unfinished
// classes such as "[" do not even match their own text.
TEST(Excludes, GlobTable) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"*", "anything", true}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"*x", "x", true},       {"?", "é", true},           {"[]a]", "a", false},
      {"[a-]", "a", false},    {"[-a]", "a", false},       {"[", "[", false},
      {"[!a]", "!", true},     {"[é-ë]", "ê", true},       {"ab", "ab", true},
  };
  for (const auto& [pat, name, want] : cases) {
    EXPECT_EQ(globMatch(pat, name), want) << pat << " vs " << name;
  }
}

// A pattern that is used up matches whatever is left of the path, which is how a folder pattern
// covers its contents. The reverse fails: segments left in the pattern need segments in the path,
// except "**", which can stand for none.
TEST(Excludes, PathMatchSegments) {
  EXPECT_TRUE(excludePathMatch({}, {"a"}));
  EXPECT_TRUE(excludePathMatch({"**"}, {}));
  EXPECT_FALSE(excludePathMatch({"a"}, {}));
  EXPECT_TRUE(excludePathMatch({"a", "**", "c"}, {"a", "b", "c"}));
}

// matchesExclude as it was before the patterns were compiled once: every
// pattern trimmed, lowered and split again for every path.
bool referenceMatchesExclude(const std::vector<std::string>& patterns, std::string_view relPath) {
  // Empty pieces are kept, so "a//b" gives "a", "" and "b", and a text without the separator gives
  // itself as the only piece.
  auto splitAt = [](std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t i = 0;
    while (true) {
      size_t j = s.find(sep, i);
      if (j == std::string_view::npos) {
        out.emplace_back(s.substr(i));
        break;
      }
      out.emplace_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto toSlash = [](std::string_view p) {
    std::string out(p);
    for (char& c : out)
      if (c == '\\') c = '/';
    return out;
  };
  std::string p = toLower(toSlash(relPath));
  // The project folder itself is never excluded, not even by "*", so this check comes before any
  // pattern is looked at.
  if (p.empty() || p == ".") return false;
  const std::vector<std::string> segs = splitAt(p, '/');
  for (const auto& raw : patterns) {
    std::string pat = toSlash(trimSpace(raw));
    // Outer slashes are cut by position. For "/src/gen/" a is 1 and b is 7, so 7 characters
    // remain: "src/gen". A pattern of blanks or slashes alone has no such position and is skipped
    // instead of matching everything.
    size_t a = pat.find_first_not_of('/');
    if (a == std::string::npos) continue;
    size_t b = pat.find_last_not_of('/');
    pat = toLower(std::string_view(pat).substr(a, b - a + 1));
    if (pat.empty()) continue;
    // Without a slash one matching segment is enough, so "node_modules" is compared in turn with
    // "a", "node_modules" and "b". With a slash the segments are compared in order from the start
    // of the path.
    if (pat.find('/') == std::string::npos) {
      for (const auto& s : segs) {
        if (globMatch(pat, s)) return true;
      }
    } else if (excludePathMatch(splitAt(pat, '/'), segs)) {
      return true;
    }
  }
  return false;
}

// The compiled matcher (and matchesExclude, which builds one) against the
// reference over every pattern list and path of a table, each pattern also
// alone.
TEST(Excludes, CompiledMatcherAnswersAsTheReference) {
  // No expected answers are listed, because the reference supplies them; a pattern or path can be
  // added without working out its result. The reference itself rests on globMatch and
  // excludePathMatch, whose answers the tables above pin.
  const std::vector<std::vector<std::string>> lists = {
      defaultExcludes(),
      {},
      {"", "  ", "/", "//"},
      {"node_modules", "GEN", " build ", "\u00a0dist\u00a0", "a\\b"},
      {"*.log", "?.go", "[a-c]x", "[^a-c]x", "[abc", "x/[abc", "*", "**", "é*", "Ü?"},
      {"a/**/c", "**/gen", "**/b/**", "a/**", "/src/gen/", " \\src\\gen ", "a//b", "x/*.md"},
      {"docs/**/*.MD", "src/*/test", "**", "*/x", "\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
      {"my.git", ".git", "foo-bar", "foo bar", "a.b"},
  };
  // Some paths hold the byte 0xFF, which is not valid UTF-8, and others the replacement character
  // U+FFFD, which the lists also use as a pattern. A matcher that treats broken bytes differently
  // from the reference shows up on these.
  const std::vector<std::string> paths = {"",
                                          ".",
                                          "a",
                                          "A",
                                          "a/c",
                                          "a/x/y/c/d",
                                          "a/x/y/d",
                                          "x/a/b",
                                          "a/b/c",
                                          "A\\B\\C",
                                          "src/gen/x.go",
                                          "lib/src/gen/x.go",
                                          "gen",
                                          "SRC/Gen",
                                          "logs/today.LOG",
                                          "a.go",
                                          "ab.go",
                                          "bx",
                                          "dx",
                                          "[abc",
                                          "x/[abc",
                                          "ÉCOLE/x",
                                          "über/ü1",
                                          "node_modules",
                                          "a/node_modules/b",
                                          "NODE_MODULES/x",
                                          "a//b",
                                          "a/b/",
                                          "/a/b",
                                          "./a",
                                          "build",
                                          "builder/x",
                                          "my.git/x",
                                          ".git/config",
                                          "docs/a/b/readme.md",
                                          "docs/readme.MD",
                                          "src/x/test",
                                          "src/x/y/test",
                                          "foo bar/baz",
                                          "foo-bar",
                                          "a.b/c",
                                          "bad\xff/x",
                                          "\xEF\xBF\xBD",
                                          "a\xff",
                                          "dist",
                                          " dist",
                                          "vendor/github.com/x/y.go",
                                          "x/y/z/w/v/u/t.go"};
  for (const auto& list : lists) {
    // The full list runs first, then each pattern alone, so a list of ten patterns gives eleven
    // runs. Alone matters because a "*" in a list matches nearly every path and would hide a wrong
    // answer from its neighbours.
    std::vector<std::vector<std::string>> variants = {list};
    for (const auto& p : list)
      variants.push_back({p});
    for (const auto& patterns : variants) {
      // One matcher serves all the paths, so an answer that depended on an earlier call would show
      // as well.
      ExcludeMatcher m(patterns);
      for (const auto& path : paths) {
        bool want = referenceMatchesExclude(patterns, path);
        std::string what = "patterns=" + ::testing::PrintToString(patterns) + " path=" + path;
        EXPECT_EQ(m.matches(path), want) << what;
        EXPECT_EQ(matchesExclude(patterns, path), want) << what;
      }
    }
  }
}

// Gives each test its own empty project folder. SetUp creates only the root, not .zorvane, so a
// test starts without a settings file and the code under test has to create that folder when it
// writes.
struct SettingsFixture : ::testing::Test {
  TempDir tmp;
  std::string root;
  void SetUp() override {
    root = tmp.sub("proj");
    fs::create_directories(root);
  }
  std::string file() const { return root + "/.zorvane/settings.json"; }
};

TEST_F(SettingsFixture, MissingFileWritesDefaults) {
  Status err;
  Settings s = loadConfig(root, &err);
  // A missing file is the normal first run and not an error.
  EXPECT_TRUE(err.isOk());
  EXPECT_EQ(s.Include, std::vector<std::string>{"*"});
  EXPECT_EQ(s.Exclude, defaultExcludes());
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(modeOf(file()), 0600u);
  std::string text = slurp(file());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // pins the two-space indent and the order of the keys, include before exclude.
  EXPECT_EQ(text.rfind("{\n  \"include\": [\n    \"*\"\n  ],\n  \"exclude\": [\n", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  auto j = parseJSON(text).value();
  EXPECT_EQ(j.size(), 2u);  // nothing else is written
  EXPECT_EQ(j["exclude"].size(), 24u);
}

TEST_F(SettingsFixture, InvalidJSONGivesDefaultsAndError) {
  spit(file(), "{not json");
  Status err;
  Settings s = loadConfig(root, &err);
  EXPECT_FALSE(err.isOk());
  EXPECT_EQ(s.Exclude.size(), 24u);
  EXPECT_EQ(slurp(file()), "{not json");  // left untouched

  // Valid JSON with one member of the wrong type is treated like broken JSON: the caller gets the
  // defaults and an error.
  spit(file(), R"({"include":"src"})");  // wrong type
  s = loadConfig(root, &err);
  EXPECT_FALSE(err.isOk());
  EXPECT_EQ(s.Include, std::vector<std::string>{"*"});

  // A leading byte-order mark is tolerated by the JSON reader.
  spit(file(), "\xEF\xBB\xBF{\"include\":[\"src\"],\"exclude\":[]}");
  // err still holds the failure of the previous call, so the check below also shows that a good
  // load resets it.
  s = loadConfig(root, &err);
  EXPECT_TRUE(err.isOk()) << err.message();
  EXPECT_EQ(s.Include, std::vector<std::string>{"src"});
}

TEST_F(SettingsFixture, UnreadableFileIsNotReplaced) {
  spit(file(), "{}");
  // Growing the file pads it with zero bytes to 17 MiB (17,825,792 bytes). The size check at the
  // end shows that the defaults were returned but not written over it.
  fs::resize_file(file(), 17u << 20);  // past the reader's size limit
  Status err;
  Settings s = loadConfig(root, &err);
  EXPECT_FALSE(err.isOk());
  EXPECT_EQ(s.Include, std::vector<std::string>{"*"});
  EXPECT_EQ(fs::file_size(file()), 17u << 20);
}

// An absent exclude list is filled with the defaults and written back, while an empty one is a
// choice and stays empty. The write-back must carry along the members it did not come to change.
TEST_F(SettingsFixture, MissingExcludeIsFilledEmptyKept) {
  spit(file(), R"({"include":["src"],"verify_command":"make test","agents_mem_mb":0,)"
               R"("protected_paths":["secrets/"]})");
  Status err;
  Settings s = loadConfig(root, &err);
  ASSERT_TRUE(err.isOk()) << err.message();
  EXPECT_EQ(s.Exclude.size(), 24u);
  EXPECT_EQ(s.AgentsMemMB, std::optional<int64_t>(0));  // zero is kept as set
  auto j = parseJSON(slurp(file())).value();
  EXPECT_EQ(j["exclude"].size(), 24u);
  EXPECT_EQ(j["verify_command"], "make test");
  EXPECT_EQ(j["agents_mem_mb"], 0);
  EXPECT_EQ(j["protected_paths"], Json::array({"secrets/"}));  // a key of another layer stays

  // Kept on one line on purpose: a rewrite would indent it, so comparing the whole text catches
  // even a rewrite with equal content.
  const std::string empty = R"({"include":["*"],"exclude":[]})";
  spit(file(), empty);
  s = loadConfig(root, &err);
  EXPECT_TRUE(s.Exclude.empty());
  EXPECT_EQ(slurp(file()), empty);  // not rewritten
}

// The older file name is used when settings.json is missing. Its values are returned, yet
// settings.json is not created, unlike the case with neither file, where the defaults are written.
TEST_F(SettingsFixture, LegacyFileIsReadWithoutWriting) {
  spit(root + "/.zorvane/zorvane.project.json", R"({"include":["*"],"exclude":["gen"]})");
  Status err;
  Settings s = loadConfig(root, &err);
  EXPECT_TRUE(err.isOk());
  EXPECT_EQ(s.Exclude, std::vector<std::string>{"gen"});
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsFixture, IncludeEntriesAreNormalised) {
  Json j = Json::object();
  j["include"] = {
      "",     root,          root + "/", root + "/src", "\\" + root.substr(1) + "\\lib\\x",
      "docs", "/elsewhere/y"};
  // Entry 4 becomes an absolute path with backslashes throughout. With a root of /t/proj it reads
  // "\t\proj\lib\x" and must come back as "lib/x".
  for (char& c : j["include"][4].get_ref<std::string&>())
    c = c == '/' ? '\\' : c;
  j["exclude"] = Json::array();
  spit(file(), encodeJSON(j));
  Status err;
  Settings s = loadConfig(root, &err);
  ASSERT_TRUE(err.isOk()) << err.message();
  // Empty entries and the root itself become "*", paths below the root become relative to it, and
  // relative paths or paths outside the root stay as they are.
  EXPECT_EQ(s.Include,
            (std::vector<std::string>{"*", "*", "*", "src", "lib/x", "docs", "/elsewhere/y"}));
  // Never written back.
  EXPECT_EQ(parseJSON(slurp(file())).value()["include"][3], root + "/src");
}

// Unset, false and zero are three different states. A set false or 0 must survive the round trip,
// and an unset field must leave no key in the file, since a written value would come back as set.
TEST_F(SettingsFixture, SaveAndReloadKeepsOptionalStates) {
  Settings s = defaultSettings();
  s.VerifyCommand = "go test ./...";
  s.PlannerAutoPropose = false;
  s.CodemapRetractDays = 0;
  ASSERT_TRUE(saveConfig(root, s).isOk());
  Status err;
  Settings back = loadConfig(root, &err);
  EXPECT_TRUE(err.isOk());
  EXPECT_EQ(back.PlannerAutoPropose, std::optional<bool>(false));
  EXPECT_EQ(back.CodemapRetractDays, std::optional<int64_t>(0));
  EXPECT_FALSE(back.MemoryIdleDays.has_value());
  auto j = parseJSON(slurp(file())).value();
  EXPECT_FALSE(j.contains("memory_idle_days"));
  EXPECT_FALSE(j.contains("share_mode"));
}

// A save keeps the keys of the file that other readers own (the AI tool
// overrides, a key of a newer version) and drops a record key now left out.
TEST_F(SettingsFixture, SaveKeepsKeysTheRecordDoesNotHold) {
  spit(file(), R"({"providers":{"add":["cc"],"remove":["codex"]},"future_key":[1,2],)"
               R"("share_mode":"team","include":["*"]})");
  // The default record has no share mode, so the "team" in the file counts as a record key now
  // left out, while providers and future_key are unknown to the record.
  Settings s = defaultSettings();
  s.VerifyCommand = "make test";
  ASSERT_TRUE(saveConfig(root, s).isOk());
  auto j = parseJSON(slurp(file())).value();
  EXPECT_EQ(j["providers"]["add"][0], "cc");
  EXPECT_EQ(j["providers"]["remove"][0], "codex");
  EXPECT_EQ(j["future_key"], Json::parse("[1,2]"));
  EXPECT_EQ(j["verify_command"], "make test");
  EXPECT_FALSE(j.contains("share_mode"));
}

// Text that cannot be parsed is replaced by the given fields alone. On a readable file the fields
// are merged in, and an empty update leaves the bytes as they were.
TEST_F(SettingsFixture, UpdateFieldsMergesAndDropsUnparsable) {
  spit(file(), "garbage");
  Json f = Json::object();
  f["git_dir"] = "../repo/.git";
  ASSERT_TRUE(updateSettingsFields(root, f).isOk());
  EXPECT_EQ(slurp(file()), "{\n  \"git_dir\": \"../repo/.git\"\n}");

  Json g = Json::object();
  g["share_mode"] = "save";
  ASSERT_TRUE(updateSettingsFields(root, g).isOk());
  auto j = parseJSON(slurp(file())).value();
  EXPECT_EQ(j["git_dir"], "../repo/.git");
  EXPECT_EQ(j["share_mode"], "save");

  const std::string before = slurp(file());
  ASSERT_TRUE(updateSettingsFields(root, Json::object()).isOk());
  EXPECT_EQ(slurp(file()), before);
}

TEST(SettingsValues, DefaultsOfTheReaders) {
  Settings s;
  EXPECT_EQ(s.verifyTimeout(), std::chrono::seconds(120));
  EXPECT_EQ(s.verifyDebounce(), std::chrono::seconds(8));
  EXPECT_FALSE(s.hasVerifyCommand());
  EXPECT_EQ(s.codemapRetractDays(), 3);
  EXPECT_EQ(s.memoryUnresolvedDays(), 30);
  EXPECT_EQ(s.memoryIdleDays(), 60);
  // The record's own field wins, then the argument, and with neither the answer is true. Further
  // down the field is false and the argument true, and the answer is false.
  EXPECT_TRUE(s.plannerAutoPropose(std::nullopt));
  EXPECT_FALSE(s.plannerAutoPropose(false));
  EXPECT_EQ(s.plannerIdleMin(), 10);
  EXPECT_EQ(s.plannerWorkHours(), std::make_pair(8, 20));
  EXPECT_EQ(s.plannerLinkIdleH(), 8);
  EXPECT_EQ(s.agentsMemMB(), 4096);
  EXPECT_EQ(s.agentsTurnMaxMin(), 60);
  EXPECT_EQ(s.agentsIdleMin(), 15);

  s.VerifyCommand = "  \t";
  EXPECT_FALSE(s.hasVerifyCommand());
  // A duration that is negative or unreadable gives the default. Zero is accepted for the
  // debounce, so "0s" yields 0 and not 8 seconds.
  s.VerifyTimeout = "-5s";
  EXPECT_EQ(s.verifyTimeout(), std::chrono::seconds(120));
  s.VerifyTimeout = "1m30s";
  EXPECT_EQ(s.verifyTimeout(), std::chrono::seconds(90));
  s.VerifyDebounce = "0s";
  EXPECT_EQ(s.verifyDebounce(), std::chrono::seconds(0));
  s.VerifyDebounce = "soon";
  EXPECT_EQ(s.verifyDebounce(), std::chrono::seconds(8));
  s.PlannerAutoPropose = false;
  EXPECT_FALSE(s.plannerAutoPropose(true));
  // Numbers out of range give the default and are not moved to the nearest limit: -1 gives 3, 337
  // gives 8 and 1441 gives 15.
  s.CodemapRetractDays = -1;
  EXPECT_EQ(s.codemapRetractDays(), 3);
  s.PlannerIdleMin = 0;
  EXPECT_EQ(s.plannerIdleMin(), 10);
  s.PlannerLinkIdleH = 337;
  EXPECT_EQ(s.plannerLinkIdleH(), 8);
  s.AgentsMemMB = 256;
  EXPECT_EQ(s.agentsMemMB(), 256);
  s.AgentsIdleMin = 1441;
  EXPECT_EQ(s.agentsIdleMin(), 15);

  // Minutes are dropped, so "9:30-18:00" reads as 9 to 18. One bad half rejects the whole text:
  // "9-25" gives 8 to 20, not 9 to 20, and so does a range that runs backwards.
  const std::vector<std::pair<std::string, std::pair<int, int>>> hours = {
      {"9-18", {9, 18}}, {"9:30-18:00", {9, 18}}, {"0-24", {0, 24}}, {"18-9", {8, 20}},
      {"9-25", {8, 20}}, {"x-18", {8, 20}},       {"9", {8, 20}},    {"", {8, 20}},
  };
  for (const auto& [text, want] : hours) {
    s.PlannerWorkHours = text;
    EXPECT_EQ(s.plannerWorkHours(), want) << text;
  }
}

TEST(SettingsValues, ParseDuration) {
  using namespace std::chrono;
  // The optional keeps an unreadable text apart from a real zero. A number needs a unit, with "0"
  // as the exception, and parts add up: "1h2m3s" is 3600 + 120 + 3 = 3723 seconds.
  const std::vector<std::pair<std::string, std::optional<nanoseconds>>> cases = {
      {"120s", seconds(120)}, {"1.5h", minutes(90)}, {"250ms", milliseconds(250)},
      {"0", nanoseconds(0)},  {"-2m", minutes(-2)},  {"1h2m3s", seconds(3723)},
      {"10", std::nullopt},   {"", std::nullopt},    {"s", std::nullopt},
      {"5 s", std::nullopt},  {"3d", std::nullopt},  {".5s", milliseconds(500)},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(parseDuration(text), want) << text;
}

TEST(SettingsValues, DurationTextsReadAndWritten) {
  using namespace std::chrono;
  // Texts read, with the value and the text it prints as.
  const struct {
    std::string text;
    nanoseconds want;
    // Often differs from the text read: "120s" prints as "2m0s", because smaller units are still
    // printed after a larger one, and "us" prints with the micro sign.
    std::string printed;
  } read[] = {
      {"-1s", -seconds(1), "-1s"},
      {"+90s", seconds(90), "1m30s"},
      {"1m30s", seconds(90), "1m30s"},
      {"120s", seconds(120), "2m0s"},
      {"2h", hours(2), "2h0m0s"},
      {"1.1s", milliseconds(1100), "1.1s"},
      {"500ms", milliseconds(500), "500ms"},
      {"1.5us", nanoseconds(1500), "1.5\xC2\xB5s"},
      {"1.5\xC2\xB5s", nanoseconds(1500), "1.5\xC2\xB5s"},
      {"7ns", nanoseconds(7), "7ns"},
      {"0", nanoseconds(0), "0s"},
      {"-0", nanoseconds(0), "0s"},
      {"0s", nanoseconds(0), "0s"},
      {"1.s", seconds(1), "1s"},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  // The third check closes the circle: the printed text must parse to the same value, up to the
  // largest count of nanoseconds in 64 bits.
  for (const auto& c : read) {
    EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
    EXPECT_EQ(formatDuration(c.want), c.printed) << c.text;
    EXPECT_EQ(parseDuration(formatDuration(c.want)), c.want) << c.text;
  }
  // "3000000h" is well formed but too large: it is about 1.08e19 nanoseconds, and 64 signed bits
  // end near 9.22e18.
  for (const char* bad : {"", "-", "+", ".", ".s", "1", "1x", "1 s", "s1", "3000000h", "1e3s"})
    EXPECT_EQ(parseDuration(bad), std::nullopt) << bad;
}

TEST(ProjectListTest, SurvivesARestart) {
  TempDir tmp;
  const std::string file = tmp.sub("zorvane.projects.json");
  {
    // The inner scope destroys this list before the next one opens, so only the file can carry the
    // entries over.
    ProjectList list(file);
    ASSERT_TRUE(list.load().isOk());  // missing file: empty list
    EXPECT_EQ(list.size(), 0u);
    list.update([](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "One", "/work/one", false},
                                     {"p2", "Two", "/work/two", true}};
    });
    EXPECT_EQ(list.lastWriteError(), "");
    EXPECT_EQ(modeOf(file), 0600u);
  }
  // A fresh list reading the same file, as after a restart of the process.
  ProjectList again(file);
  ASSERT_TRUE(again.load().isOk());
  auto snap = again.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0], (AppProject{"p1", "One", "/work/one", false}));
  EXPECT_EQ(snap[1], (AppProject{"p2", "Two", "/work/two", true}));
  ASSERT_EQ(again.enabled().size(), 1u);
  EXPECT_EQ(again.enabled()[0].ID, "p1");

  // Every change is written at once.
  again.update([](std::vector<AppProject> l) {
    l.erase(l.begin());
    return l;
  });
  ProjectList third(file);
  ASSERT_TRUE(third.load().isOk());
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third.snapshot()[0].ID, "p2");
  EXPECT_EQ(parseJSON(slurp(file)).value()["projects"][0]["disabled"], true);
}

// registering is true only for an id that was in the list before and is missing now. An id in the
// list, an unknown id and an empty id all give false, and forget drops the memory of a seen id.
TEST(ProjectListTest, RegisteringAndForget) {
  ProjectList list;
  EXPECT_FALSE(list.registering(""));
  list.update([](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"a", "A", "/a", false}};
  });
  EXPECT_FALSE(list.registering("a"));  // in the list
  list.update([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  EXPECT_TRUE(list.registering("a"));   // seen, momentarily missing
  EXPECT_FALSE(list.registering("b"));  // never seen
  list.forget("a");
  EXPECT_FALSE(list.registering("a"));
}

TEST(ProjectListTest, UnparsableFileIsKeptAside) {
  TempDir tmp;
  const std::string file = tmp.sub("list.json");
  spit(file, "{\"projects\": [ broken");
  ProjectList list(file);
  Status st = list.load();
  EXPECT_FALSE(st.isOk());
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(slurp(file + ".invalid"), "{\"projects\": [ broken");
  // This update writes a new list to the original path, so from here on the .invalid copy is what
  // still holds the broken text.
  list.update([](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"n", "N", "/n", false}};
  });
  EXPECT_EQ(slurp(file + ".invalid"), "{\"projects\": [ broken");  // nothing lost
}

// Every unparsable copy is kept, not only the last one.
TEST(ProjectListTest, EveryUnparsableCopyIsKept) {
  TempDir tmp;
  const std::string file = tmp.sub("list.json");
  // Each round loads through a new list, and the copies must find a free name by themselves:
  // .invalid, then .invalid.2, then .invalid.3.
  for (const char* text : {"first broken", "second broken", "third broken"}) {
    spit(file, text);
    ProjectList list(file);
    Status st = list.load();
    EXPECT_FALSE(st.isOk());
  }
  EXPECT_EQ(slurp(file + ".invalid"), "first broken");
  EXPECT_EQ(slurp(file + ".invalid.2"), "second broken");
  EXPECT_EQ(slurp(file + ".invalid.3"), "third broken");
}

// Loaded entries get the checks of an added project; bad ones are left out
// with a console line, good ones kept in order.
TEST(ProjectListTest, BadEntriesAreSkippedOnLoad) {
  TempDir tmp;
  const std::string file = tmp.sub("list.json");
  spit(file, R"({"projects":[
    {"id":"a","name":"A","path":"/work/a"},
    {"id":"","name":"NoId","path":"/work/x"},
    {"id":"rel","name":"Rel","path":"work/rel"},
    {"id":"a","name":"Again","path":"/work/b"},
    {"id":"root","name":"Root","path":"/"},
    {"id":"c","name":"C","path":"/work/c"}]})");
  // The check is static and so applies to every list in the process. An empty text accepts the
  // entry; any other text is the reason for refusing it.
  ProjectList::setEntryCheck([](const AppProject& e, const std::vector<AppProject>&) {
    return e.Path == "/" ? std::string("a system folder") : std::string();
  });
  std::vector<std::string> lines;
  LogSink prev = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  ProjectList list(file);
  Status st = list.load();
  // Sink and check are restored before the first ASSERT, which would leave the function early. The
  // sink refers to the local lines vector and must not outlive it.
  setLogSink(prev);
  ProjectList::setEntryCheck(nullptr);
  ASSERT_TRUE(st.isOk()) << st.message();
  auto snap = list.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].ID, "a");
  EXPECT_EQ(snap[0].Path, "/work/a");
  EXPECT_EQ(snap[1].ID, "c");
  int skipped = 0;
  for (const auto& l : lines)
    if (l.find("skipped") != std::string::npos) ++skipped;
  // The four are the empty id, the relative path, the second "a" and the root folder refused by
  // the check. Of the two entries named "a" the first one stays.
  EXPECT_EQ(skipped, 4);
}

// A list that cannot be written is not changed in memory either.
TEST(ProjectListTest, FailedWriteChangesNothing) {
  TempDir tmp;
  // The parent folder does not exist, which is what makes the write fail.
  ProjectList list(tmp.sub("missing-folder/list.json"));
  Status st = list.tryUpdate([](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"n", "N", "/n", false}};
  });
  EXPECT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("No such file or directory"), std::string::npos) << st.message();
  EXPECT_EQ(list.size(), 0u);
  // The refused id must not count as seen either, or it would look like a project that is
  // momentarily missing.
  EXPECT_FALSE(list.registering("n"));
  EXPECT_NE(list.lastWriteError(), "");
}

// Four threads add ten entries each. An update reads, changes and writes the list as one step; if
// two callbacks started from the same list, one entry would be lost and the count would fall below
// 40.
TEST(ProjectListTest, ParallelUpdatesAreNotLost) {
  TempDir tmp;
  ProjectList list(tmp.sub("l.json"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The ids run from "0-0" to "3-9"
    // without repeats, which the reload needs, as it skips repeated ids.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        list.update([&](std::vector<AppProject> l) {
          l.push_back({std::to_string(t) + "-" + std::to_string(i), "", "/x", false});
          return l;
        });
        (void)list.snapshot();
      }
    });
  }
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(list.size(), 40u);
  ProjectList back(tmp.sub("l.json"));
  ASSERT_TRUE(back.load().isOk());
  EXPECT_EQ(back.size(), 40u);
}

TEST(ProjectListTest, ProcessListLivesInTheStateFolder) {
  EXPECT_EQ(projectListFileName(), "zorvane.projects.json");
}

}  // namespace
}  // namespace zv
