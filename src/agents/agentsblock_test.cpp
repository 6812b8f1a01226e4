/*
 * Checks the block replacement first on plain strings, then on real files in a temporary project
 * folder. The string cases feed agentsBlockRefreshText a two-line block, while the folder tests
 * compare whole files with the text fresh() builds. Within a folder test each step starts from the
 * files the step before left behind, so the order of the steps matters. The last test runs the
 * full pass over a moved project and checks files, event and memory answer together.
 */
#include "agents/agentsblock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agents/testing/env.h"
#include "base/settings.h"
#include "base/testing/files.h"
#include "base/text.h"
#include "knowledge/memoryget.h"
#include "projects/movedroots.h"
#include "projects/timeline.h"

namespace zv::agents {
namespace {

namespace fs = std::filesystem;

const std::string S(kAgentsBlockStart), E(kAgentsBlockEnd);

using zv::testing::slurp;
// Binary mode keeps CR LF as given. The temporary stream closes at the end of the statement, so
// the next read sees the whole text.
void spit(const std::string& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(AgentsBlockText, ReplacesOnlyBetweenTheMarkers) {
  const std::string b = "line one\nline two";
  // An empty out goes with changed false: those cases expect the input back unaltered.
  struct Case {
    std::string name, in, out;
    bool changed;
  } cases[] = {
      {"old block", "top\n" + S + "\nold\n" + E + "\ntail\n",
       "top\n" + S + "\nline one\nline two\n" + E + "\ntail\n", true},
      {"CR LF kept", "top\r\n" + S + "\r\nold\r\n" + E + "\r\ntail\r\n",
       "top\r\n" + S + "\r\nline one\r\nline two\r\n" + E + "\r\ntail\r\n", true},
      {"indented markers", "  " + S + "\nold\n\t" + E + "  \n",
       "  " + S + "\nline one\nline two\n\t" + E + "  \n", true},
      {"equal block", "x\n" + S + "\nline one\nline two\n" + E + "\n", "", false},
      {"equal with blank lines inside", S + "\n\nline one\nline two\n\n" + E + "\n", "", false},
      {"start without end", "x\n" + S + "\nold\n", "", false},
      {"end before start only", E + "\n" + S + "\nold\n", "", false},
      {"no markers", "just text\n", "", false},
      {"first pair only", S + "\nold\n" + E + "\n" + S + "\nkeep\n" + E + "\n",
       S + "\nline one\nline two\n" + E + "\n" + S + "\nkeep\n" + E + "\n", true},
  };
  for (const Case& c : cases) {
    BlockRefresh r = agentsBlockRefreshText(c.in, b);
    EXPECT_EQ(r.changed, c.changed) << c.name;
    // Comparing with the input also proves that an unchanged result still carries the full
    // content, not an empty string.
    EXPECT_EQ(r.content, c.changed ? c.out : c.in) << c.name;
  }
}

TEST(AgentsBlockText, IsTheBlockOfThisVersion) {
  const std::string& b = agentsBlockNow();
  // 14 line feeds and no final one make the 15 lines the block promises.
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 14);
  EXPECT_TRUE(hasPrefix(b, "## Zorvane project memory\n\nZorvane " + agentsBlockStampNow() +
                               " (MCP server \"zorvane\")"));
  EXPECT_NE(b.back(), '\n');
}

class AgentsBlock : public testing::AgentsTest {
 protected:
  // The moved roots start empty in the environment's own services object.
  std::string fresh() const { return S + "\n" + agentsBlockNow() + "\n" + E + "\n"; }
};

TEST_F(AgentsBlock, RefreshesTheFilesOfAFolder) {
  spit(root_ + "/AGENTS.md", "# Notes\n" + S + "\nold\n" + E + "\nmine\n");
  spit(root_ + "/CLAUDE.md", "no markers here\n");
  ::chmod((root_ + "/AGENTS.md").c_str(), 0640);
  auto written = agentsBlockRefreshRoot(root_);
  EXPECT_EQ(written, (std::vector<std::string>{root_ + "/AGENTS.md"}));
  EXPECT_EQ(slurp(root_ + "/AGENTS.md"), "# Notes\n" + fresh() + "mine\n");
  EXPECT_EQ(slurp(root_ + "/CLAUDE.md"), "no markers here\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/AGENTS.md").c_str(), &st), 0);
  // The mask keeps only the permission bits and drops the file type. 0640 differs from the 0644 of
  // a new file, so a rewrite that lost the mode would show.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Once current, nothing is written again.
  EXPECT_TRUE(agentsBlockRefreshRoot(root_).empty());

  // Both files with markers: both refreshed.
  spit(root_ + "/AGENTS.md", S + "\nold\n" + E + "\n");
  spit(root_ + "/CLAUDE.md", S + "\nold\n" + E + "\n");
  EXPECT_EQ(agentsBlockRefreshRoot(root_).size(), 2u);

  // A file of 5 MiB is skipped.
  std::string big = S + "\nold\n" + E + "\n" + std::string(5 << 20, 'x');
  // The block is complete and outdated, so only the size can keep the file from being rewritten: 5
  // << 20 is 5242880 filler bytes against a cap of 4194304. AGENTS.md is already current and adds
  // nothing to the result.
  spit(root_ + "/CLAUDE.md", big);
  EXPECT_TRUE(agentsBlockRefreshRoot(root_).empty());
  EXPECT_EQ(slurp(root_ + "/CLAUDE.md").size(), big.size());
}

TEST_F(AgentsBlock, LinksStayLinksAndNeverLeadOut) {
  // AGENTS.md linked to CLAUDE.md: the real file is written once, the link stays.
  spit(root_ + "/CLAUDE.md", S + "\nold\n" + E + "\n");
  fs::create_symlink("CLAUDE.md", root_ + "/AGENTS.md");
  // AGENTS.md is tried first and resolves to CLAUDE.md; the second name then leads to the same
  // real file and is skipped, hence one path and not two.
  EXPECT_EQ(agentsBlockRefreshRoot(root_).size(), 1u);
  EXPECT_TRUE(fs::is_symlink(root_ + "/AGENTS.md"));
  EXPECT_EQ(slurp(root_ + "/CLAUDE.md"), fresh());

  // A link pointing outside the folder is never written.
  const std::string out = env_.makeRoot("elsewhere");
  // The outside file holds an outdated block on purpose: if the link were followed, its text would
  // change.
  spit(out + "/target.md", S + "\nold\n" + E + "\n");
  fs::remove(root_ + "/AGENTS.md");
  fs::create_symlink(out + "/target.md", root_ + "/AGENTS.md");
  EXPECT_TRUE(agentsBlockRefreshRoot(root_).empty());
  EXPECT_EQ(slurp(out + "/target.md"), S + "\nold\n" + E + "\n");

  // A FIFO never blocks the refresh.
  fs::remove(root_ + "/AGENTS.md");
  // Opening a FIFO for reading normally waits for a writer, so a regression here would hang the
  // test rather than fail it.
  ASSERT_EQ(::mkfifo((root_ + "/AGENTS.md").c_str(), 0644), 0);
  EXPECT_TRUE(agentsBlockRefreshRoot(root_).empty());
}

TEST_F(AgentsBlock, AMovedProjectGetsItsAgentsFile) {
  const std::string oldDir = env_.makeRoot("before");
  projectsUpdate([&](const std::vector<AppProject>&) {
    // Only root_ is registered, so the old folder belongs to no other project and passes the
    // filter of agentsMovedAliases.
    return std::vector<AppProject>{{"p1", "proj", root_, false}};
  });
  spit(oldDir + "/CLAUDE.md", S + "\nold\n" + E + "\n");
  // The move is recorded at now_ and the pass runs one second later, so the alias already exists
  // at the time it is looked up.
  projects::movedRootRecord("p1", oldDir, root_, now_);

  // "/a/p" and "/a//p/" are one folder: handled once.
  agentsBlockRefreshRoots({root_, root_ + "/", fs::path(root_).parent_path().string() + "//proj"},
                          now_ + std::chrono::seconds(1));
  EXPECT_EQ(slurp(root_ + "/AGENTS.md"), fresh());
  EXPECT_FALSE(fs::exists(root_ + "/CLAUDE.md"));
  EXPECT_EQ(slurp(oldDir + "/CLAUDE.md"), fresh());  // the old folder in the same pass
  projects::EventFilter f;
  f.ObjectID = "AGENTS.md";
  auto evs = projects::listEvents(sdb_, f);
  // One event although the folder was listed under three spellings: the creation ran once.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Action, "agents_md_created");
  EXPECT_EQ(evs[0].Kind, "system");
  EXPECT_EQ(evs[0].Summary, "AGENTS.md creato dopo lo spostamento (" + root_ + "/AGENTS.md)");

  // memory_get{brief_block} answers the 15 lines the file holds.
  const std::string file = slurp(root_ + "/AGENTS.md");
  // The file is S, LF, block, LF, E, LF. The block starts after S and its line feed, and its
  // length is the file's less both markers and three line feeds: with markers of 22 and 20
  // characters, a file of n + 45 yields n characters from offset 23.
  const std::string inner = file.substr(S.size() + 1, file.size() - S.size() - E.size() - 3);
  EXPECT_EQ(knowledge::memoryGet(nullptr, sdb_, root_, R"({"brief_block":true})"), inner);

  // A folder that already has CLAUDE.md gets no AGENTS.md.
  fs::remove(root_ + "/AGENTS.md");
  // The file has no markers, which shows that its mere presence prevents the creation.
  spit(root_ + "/CLAUDE.md", "mine\n");
  EXPECT_EQ(agentsBlockCreateAfterMove(root_), "");
  EXPECT_FALSE(fs::exists(root_ + "/AGENTS.md"));
}

}  // namespace
}  // namespace zv::agents
