// Golden agent briefs over a small Go and TypeScript project indexed by the
// real indexer, with its memory written through memory_set, notes and facts
// through their own stores. The texts are compared whole; record ids and the
// times are masked: the stores stamp the records with the clock, and the
// brief's own clock is fixed at the start of each test (level-1 idleness and
// the live claims are read at that time).
#include "briefs/assembly.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include <nlohmann/json.hpp>

#include "briefs/deliveries.h"
#include "briefs/render.h"
#include "index/indexer.h"
#include "index/testing/env.h"
#include "knowledge/facts.h"
#include "knowledge/memoryset.h"
#include "memory/notestore.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "writes/claims.h"

namespace zv::briefs {
namespace {

using index::testing::writeFile;

constexpr const char* kLoginGo = R"(package auth

// Login checks the password of a user.
func Login(user, pass string) error {
	if !check(user, pass) {
		return errDenied
	}
	return nil
}

func check(user, pass string) bool {
	return user != "" && pass != ""
}
)";

// Gives one symbol of several lines and one of a single line, so the file index shows both forms:
// `Session@4-6` and `Session.Refresh@9`. The method is listed under its receiver type.
constexpr const char* kSessionGo = R"(package auth

// Session is one signed-in user.
type Session struct {
	User string
}

// Refresh extends the session.
func (s *Session) Refresh() {}
)";

constexpr const char* kAppTs = R"(export function renderLogin(user: string): string {
  return "<p>" + user + "</p>";
}

export class LoginForm {
  submit(): void {}
}
)";

// The second TypeScript file, which makes web/ a folder of 2 indexed files in
// ThirtyFilesAndAFolderRow.
constexpr const char* kUtilTs = R"(export function trimAll(s: string): string {
  return s.trim();
}
)";

// Record ids and the stores' own times (not the brief's clock).
std::string masked(std::string s) {
  // Only the digits go: `m_12` becomes `m_#`. The prefix stays, so a record of the wrong kind
  // still fails the comparison.
  s = std::regex_replace(s, std::regex(R"(\b(ev|m|n|cm)_[0-9]+)"), "$1_#");
  s = std::regex_replace(s, std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2})"),
                         "<time>");
  // Matches the short day of a provenance, `otter, 05/03` to `otter, dd/mm`. The leading space is
  // part of the match and is put back by the replacement.
  s = std::regex_replace(s, std::regex(R"( [0-9]{2}/[0-9]{2}\b)"), " dd/mm");
  return s;
}

// Each test gets a fresh project: the four sources are written, indexed, and the index and
// sessions database handles kept for the helpers. Tests then add claims, memories or notes and
// compare the brief built from them.
class Golden : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates in the brief are local time, so the zone is fixed; tzset makes the C library take up
    // the changed variable.
    setenv("TZ", "Europe/Rome", 1);
    tzset();
    // Cut to whole seconds and read once, so every brief of a test is built at the same instant
    // even when the minute turns while it runs.
    now_ = fromUnixSeconds(unixSeconds(nowTime()));
    root_ = env_.root();
    writeFile(root_ + "/src/auth/login.go", kLoginGo);
    writeFile(root_ + "/src/auth/session.go", kSessionGo);
    writeFile(root_ + "/web/app.ts", kAppTs);
    writeFile(root_ + "/web/util.ts", kUtilTs);
    auto st = projects::registryGet(root_);
    ASSERT_TRUE(st.isOk()) << st.status().message();
    st_ = *st;
    // Has to follow the writes above: the symbols, line ranges and file counts in the expected
    // texts come from this pass.
    ASSERT_TRUE(index::enrichAndSave(root_, st_).isOk());
    auto h = projects::sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }
  // The session lookup outlives the fixture, so it is cleared after every test; otherwise the stub
  // of the claims test would answer in later ones.
  void TearDown() override { writes::setClaimSessionServices({}); }
  // The assertion returns from this helper only. After a failed write the calling test is marked
  // failed but runs on, so later mismatches may be mere consequences.
  void memorySet(const std::string& args) {
    auto r = knowledge::memorySet(st_, sdb_, root_, args);
    ASSERT_TRUE(r.isOk()) << r.status().message();
  }
  // Passes the fixed clock, while the stores stamp records with the real one; that is why text()
  // masks times.
  AgentBrief brief(AgentBriefOpts o) { return buildAgentBrief(st_, sdb_, root_, o, now_); }
  std::string text(AgentBriefOpts o) { return masked(brief(std::move(o)).Text); }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Member order matters: the run is installed before the environment and the handles exist, and
  // members are destroyed in reverse, so the handles go first and the run last.
  projects::Services::Install installed_{run_};
  index::testing::IndexEnv env_;
  std::string root_;
  index::StorePtr st_;
  projects::SessionsDBPtr sdb_;
  SysTime now_{};
};

// Opens with one newline only. After a section whose text has no final newline the heading follows
// directly; after the file index or the code, which end in a newline, it leaves a blank line.
const std::string kFooter =
    "\n## HOW TO GO ON (Zorvane, not Read/Grep)\n"
    "• a symbol not above: code_context{name, file} — lines: "
    "code_context{name:\"<file>:<from>-<to>\"}\n"
    "• find code by name or intent: code_query{query:\"<words>\"} (& AND, | OR)\n"
    "• text in files: GET /api/project/<project>/grep?q=<text>&path=<dir>&worktree=<name> "
    "(CLI: zorvane grep <project> <text>)";

TEST_F(Golden, EmptyBrief) {
  AgentBrief b = brief({});
  // Compared unmasked, which proves that the title takes its time from the `now` passed in and
  // falls back to the word `project` without topic or files.
  EXPECT_EQ(b.Text, "=== AGENT BRIEF: project — " + formatLocal(now_, "%Y-%m-%d %H:%M") +
                        " (current records only) ===\n"
                        "\n"
                        "## FLOW\n"
                        "(no topic: the files' records follow)" +
                        kFooter);
  // Chars counts bytes, not characters: the dash in the title and each bullet take three bytes in
  // UTF-8.
  EXPECT_EQ(b.Chars, static_cast<int64_t>(b.Text.size()));
  EXPECT_TRUE(b.Derived.empty());
  EXPECT_TRUE(b.Rules.empty() && b.Traps.empty() && b.Files.empty() && b.Memories.empty());
}

// The session itself holds no claim. Its parent cc-0000000a holds src/auth/, which the brief takes
// over; web/app.ts belongs to the unrelated cc-0000000c and must not appear.
TEST_F(Golden, FilesFromTheClaimsOfTheSessionAndItsParent) {
  writes::ClaimSessionServices svc;
  // Stands in for the session table. The third field links cc-0000000b to its parent, and an
  // unknown code such as cc-0000000c gives nullopt.
  svc.find = [](std::string_view code) -> std::optional<writes::ClaimSessionInfo> {
    if (code == "cc-0000000b")
      return writes::ClaimSessionInfo{"cc-0000000b", "", "cc-0000000a", "active", "hook"};
    if (code == "cc-0000000a")
      return writes::ClaimSessionInfo{"cc-0000000a", "", "", "active", "hook"};
    return std::nullopt;
  };
  writes::setClaimSessionServices(svc);
  ASSERT_TRUE(writes::claimCreate(root_, {"src/auth/"}, "", "cc-0000000a", "", {}).status.isOk());
  ASSERT_TRUE(
      writes::claimCreate(root_, {"web/app.ts"}, "other", "cc-0000000c", "", {}).status.isOk());
  AgentBriefOpts o;
  o.Session = "cc-0000000b";
  // A negative value asks for no code, so the text has no CODE section. The file index is missing
  // for another reason: the only row is a folder, which has no symbol line of its own.
  o.CodeTokens = -1;
  EXPECT_EQ(text(o),
            "=== AGENT BRIEF: src/auth/ — <time> (current records only) ===\n"
            "(files = the live claims of this session / its parent)\n"
            "\n"
            "## FLOW\n"
            "(no topic: the files' records follow)\n"
            "\n"
            "## FILES\n"
            "• src/auth/ (requested (folder, 2 indexed files))\n"
            "\n"
            "## MODULES\n"
            "• src/auth: 2 files (go)" +
                kFooter);
}

// With empty options the topic, the flow and the file all have to come from the one memory written
// here. Ten traps check that the list is neither cut nor reordered.
TEST_F(Golden, TopicFromTheLastMemoryWithTenCheckpointTraps) {
  std::string traps;
  // Builds the JSON array's content, `"trap 1","trap 2"` and so on, with a comma before each entry
  // but the first.
  for (int i = 1; i <= 10; ++i)
    traps += std::string(i > 1 ? "," : "") + "\"trap " + std::to_string(i) + "\"";
  // Each field has its place in the text: `status` opens FLOW, `next` and `open` follow it,
  // `files` gives the row marked checkpoint, `payload.rules` fills RULES and `summary` shows under
  // MEMORIES.
  memorySet(R"({"agent":"otter","topic":"auth.login","summary":"login checks passwords",)"
            R"("status":"half done","next":"add lockout","open":["rate limit"],)"
            R"("traps":[)" +
            traps +
            R"(],"files":["src/auth/login.go"],)"
            R"("payload":{"rules":["never log passwords"]}})");
  AgentBrief b = brief({});
  EXPECT_EQ(b.Topic, "auth.login");
  EXPECT_EQ(masked(b.Derived), "topic = the last current memory's (m_#)");
  ASSERT_EQ(b.Traps.size(), 10u);
  // `half done` is expected twice: as the topic's status and again in the list of recent events. A
  // file known only from the checkpoint brings neither a file index nor code here, although the
  // options do not turn code off.
  EXPECT_EQ(masked(b.Text),
            "=== AGENT BRIEF: auth.login — <time> (current records only) ===\n"
            "(topic = the last current memory's (m_#))\n"
            "\n"
            "## FLOW\n"
            "half done\n"
            "checkpoint ev_# <time> by otter\n"
            "next: add lockout\n"
            "open: rate limit\n"
            "· <time> checkpoint half done\n"
            "\n"
            "## RULES\n"
            "• never log passwords — otter, dd/mm\n"
            "\n"
            "## TRAPS\n"
            "⚠ trap 1 — otter, dd/mm\n"
            "⚠ trap 2 — otter, dd/mm\n"
            "⚠ trap 3 — otter, dd/mm\n"
            "⚠ trap 4 — otter, dd/mm\n"
            "⚠ trap 5 — otter, dd/mm\n"
            "⚠ trap 6 — otter, dd/mm\n"
            "⚠ trap 7 — otter, dd/mm\n"
            "⚠ trap 8 — otter, dd/mm\n"
            "⚠ trap 9 — otter, dd/mm\n"
            "⚠ trap 10 — otter, dd/mm\n"
            "\n"
            "## FILES\n"
            "• src/auth/login.go (checkpoint, 2 symbols)\n"
            "\n"
            "## MODULES\n"
            "• src/auth: 2 files (go)\n"
            "\n"
            "## MEMORIES\n"
            "• m_# <time> [auth.login] login checks passwords" +
                kFooter);
}

TEST_F(Golden, NotesAndFactsOfTheFiles) {
  // The rule is written raw to keep its chosen id and lack of a creation time; the facts go
  // through addFact, which ties them to symbols of the index.
  memory::NoteStore ns = memory::NoteStore::of(sdb_);
  memory::Note rule;
  rule.ID = "n_100";
  rule.Title = "Use the session helper";
  // Only the first line of the content reaches the brief, joined to the title: `Use the session
  // helper — always`.
  rule.Content = "always\nsecond line";
  rule.Kind = "note";
  rule.Format = "markdown";
  // The tag matches in spite of its capital and plural. With both tags the note is listed once,
  // under RULES, and the text has no TRAPS section.
  rule.Tags = {"Rules", "trap"};
  rule.Files = {"src/auth/session.go"};
  rule.Src = "otter";
  ASSERT_TRUE(ns.putRaw(rule).isOk());
  auto fact = knowledge::addFact(sdb_, st_, root_, "Login returns errDenied", {"Login"}, {}, {}, {},
                                 "otter");
  ASSERT_TRUE(fact.isOk()) << fact.status().message();
  // No indexed file defines Vanished, so this fact comes back stale and without a file. The intent
  // below holds the same word in lower case.
  auto gone = knowledge::addFact(sdb_, st_, root_, "Vanished handles the gone", {"Vanished"}, {},
                                 {}, {}, "otter");
  ASSERT_TRUE(gone.isOk());
  AgentBriefOpts o;
  // Four spellings give three requests: the backslash path becomes the first one and is dropped as
  // a duplicate, while `SRC/` stays because paths differ by case.
  o.Files = {"src/auth/login.go", "src\\auth\\login.go", "SRC/auth/login.go",
             "src/auth/session.go"};
  o.Intent = "vanished";
  o.CodeTokens = -1;
  AgentBrief b = brief(o);
  EXPECT_EQ(b.Requested, (std::vector<std::string>{"src/auth/login.go", "SRC/auth/login.go",
                                                   "src/auth/session.go"}));
  ASSERT_EQ(b.Rules.size(), 1u);
  EXPECT_EQ(b.Rules[0].Text, "Use the session helper — always");
  ASSERT_EQ(b.Facts.size(), 2u);
  // Newest first: the stale fact, then the one found in login.go.
  EXPECT_TRUE(b.Facts[0].Stale);
  EXPECT_FALSE(b.Facts[1].Stale);
  // The range starts at 3, not at 4 as in the file index, because it takes in the doc comment
  // above Login.
  EXPECT_EQ(b.Facts[1].Files, (std::vector<std::string>{"src/auth/login.go:3-9"}));
  // The rule note has no creation time: its provenance is the author alone.
  EXPECT_EQ(masked(b.Text),
            "=== AGENT BRIEF: src/auth/login.go, SRC/auth/login.go, src/auth/session.go — <time> "
            "(current records only) ===\n"
            "\n"
            "## FLOW\n"
            "(no topic: the files' records follow)\n"
            "\n"
            "## RULES\n"
            "• Use the session helper — always — otter — src/auth/session.go [n_#]\n"
            "\n"
            "## FACTS\n"
            "• Vanished handles the gone — otter, dd/mm [da rivedere] [n_#]\n"
            "• Login returns errDenied — otter, dd/mm — src/auth/login.go:3-9 [n_#]\n"
            "\n"
            "## FILES\n"
            "• src/auth/login.go (requested, 2 symbols)\n"
            "• SRC/auth/login.go (requested)\n"
            "• src/auth/session.go (requested, 2 symbols)\n"
            "\n"
            "## MODULES\n"
            "• src/auth: 2 files (go)\n"
            "• SRC/auth: 0 files\n"
            "## FILE INDEX (symbol@lines of the files of the task: read ONLY the range you need "
            "— code_context{name:\"<file>:<a>-<b>\"} or a ranged Read; do not re-read the whole "
            "file)\n"
            "src/auth/login.go: Login@4-9, check@11-13\n"
            "src/auth/session.go: Session@4-6, Session.Refresh@9\n" +
                kFooter);
}

// The folder and 30 files make 31 requests against a limit of 30 rows, so gen/f30.go is the one
// left out and gen/f29.go closes the list.
TEST_F(Golden, ThirtyFilesAndAFolderRow) {
  AgentBriefOpts o;
  o.Files = {"web/"};
  for (int i = 1; i <= 30; ++i)
    o.Files.push_back("gen/f" + std::to_string(i) + ".go");
  o.CodeTokens = -1;
  AgentBrief b = brief(o);
  ASSERT_EQ(b.Files.size(), 30u);
  EXPECT_EQ(b.Files[0].Why, "requested (folder, 2 indexed files)");
  // Indexed speaks of the row's own path as a file; the folder stays false even though it holds
  // two indexed files.
  EXPECT_FALSE(b.Files[0].Indexed);
  EXPECT_EQ(b.Files.back().Path, "gen/f29.go");
  EXPECT_EQ(b.Modules[0].Dir, "web");
  EXPECT_EQ(b.Modules[0].Files, 2);
  EXPECT_EQ(b.Modules[0].Langs, (std::vector<std::string>{"typescript"}));
  const std::string t = masked(b.Text);
  // The title names the first four requests and stops there. Searching backwards from position 0
  // makes this a prefix test.
  EXPECT_EQ(t.rfind("=== AGENT BRIEF: web/, gen/f1.go, gen/f2.go, gen/f3.go — ", 0), 0u) << t;
}

TEST_F(Golden, NamedTopicsAndTheirWildcard) {
  // Six memories with a summary only, no status, so that no topic gets a checkpoint.
  for (const char* t : {"billing", "billing.a", "billing.b", "billing.c", "billing.d", "billing.e"})
    memorySet(std::string(R"({"agent":"otter","topic":")") + t + R"(","summary":"state of )" + t +
              R"("})");
  AgentBriefOpts o;
  o.Intent = "fix billing.*";
  // The caller hands the wildcard over already expanded, in the order wanted. The first entry
  // becomes the brief's topic, and billing.a, absent from this list, gets no section.
  o.NamedTopics = {"billing.e", "billing.d", "billing.c", "billing.b", "billing"};
  o.CodeTokens = -1;
  AgentBrief b = brief(o);
  EXPECT_EQ(b.Topic, "billing.e");
  EXPECT_EQ(b.Derived, "topic = the first topic your task names");
  // No checkpoint on the topic: the named topic equal to it stays.
  ASSERT_EQ(b.Named.size(), 5u);
  // Without a checkpoint the status line is filled from the memory's summary.
  const std::string t = masked(b.Text);
  EXPECT_NE(t.find("\n## TOPICS NAMED IN YOUR TASK (current records; memory_get{topic} only for "
                   "more)\n### billing.e — <time> by otter\nstatus: state of billing.e\n"),
            std::string::npos)
      << t;
}

TEST_F(Golden, CertifiedCodeAndItsBudgets) {
  AgentBriefOpts o;
  o.Files = {"src/auth/login.go"};
  o.Intent = "fix Login";
  o.Query = o.Intent;
  AgentBrief b = brief(o);
  // The default budget, as CodeTokens is left untouched in the options.
  EXPECT_EQ(b.CodeBudget, 6000);
  ASSERT_FALSE(b.Shown.empty());
  EXPECT_EQ(b.CodeDelivered, static_cast<int>(b.Shown.size()));
  EXPECT_EQ(b.Shown[0].Symbol, "Login");
  // The hash is taken from the record, since it depends on the source text and masked() leaves it
  // alone. The helper check gets no code block of its own, only a mention under `calls:`.
  EXPECT_EQ(masked(b.Text),
            "=== AGENT BRIEF: src/auth/login.go — <time> (current records only) ===\n"
            "\n"
            "## FLOW\n"
            "(no topic: the files' records follow)\n"
            "\n"
            "## FILES\n"
            "• src/auth/login.go (requested, 2 symbols)\n"
            "\n"
            "## MODULES\n"
            "• src/auth: 2 files (go)\n"
            "## FILE INDEX (symbol@lines of the files of the task: read ONLY the range you need "
            "— code_context{name:\"<file>:<a>-<b>\"} or a ranged Read; do not re-read the whole "
            "file)\n"
            "src/auth/login.go: Login@4-9, check@11-13\n"
            "\n"
            "## CODE (CERTIFIED = the lines on disk now, hash of those lines: work from them, do "
            "not re-read them)\n"
            "### Login [function] src/auth/login.go:4-9 #" +
                b.Shown[0].Hash +
                " CERTIFIED — task words, in login.go\n"
                "4: func Login(user, pass string) error {\n"
                "5: \tif !check(user, pass) {\n"
                "6: \t\treturn errDenied\n"
                "7: \t}\n"
                "8: \treturn nil\n"
                "9: }\n"
                "calls: check\n" +
                kFooter);

  // Code budgets: 50000 tokens give 20000; none or fast mode give no code.
  o.CodeTokens = 50000;
  // A large request is capped, not refused.
  EXPECT_EQ(brief(o).CodeBudget, 20000);
  o.CodeTokens = -1;
  b = brief(o);
  EXPECT_EQ(b.CodeBudget, 0);
  EXPECT_TRUE(b.Code.empty());
  // Zero would mean the default of 6000; fast mode overrides it. The file index is still filled,
  // so a fast brief can point to line ranges.
  o.CodeTokens = 0;
  o.Fast = true;
  b = brief(o);
  EXPECT_EQ(b.CodeBudget, 0);
  EXPECT_TRUE(b.Code.empty());
  EXPECT_FALSE(b.Index.empty());

  // A budget too small for the code: the text drops it, the record keeps
  // what the code part reported.
  o.Fast = false;
  // The same options first run with the default character budget, where the code fits, so that the
  // smaller budget is the only thing that changes afterwards.
  bool dropped = false;
  b = buildAgentBrief(st_, sdb_, root_, o, now_, &dropped);
  ASSERT_FALSE(dropped);
  o.Chars = 900;
  b = buildAgentBrief(st_, sdb_, root_, o, now_, &dropped);
  EXPECT_EQ(b.Text.find("## CODE"), std::string::npos) << b.Text;
}

TEST_F(Golden, SessionStartCode) {
  EXPECT_EQ(briefStartCode(st_, sdb_, root_, "cc-0000000a", now_), "");  // no task text
  // The hook is global to the process. It knows one session and answers with a final newline, and
  // it is cleared right after the call so that no other test sees it.
  setStartTaskText(
      [](const std::string&, const projects::SessionsDBPtr&, const std::string& s) -> std::string {
        return s == "cc-0000000a" ? "fix renderLogin\n" : "";
      });
  const std::string got = briefStartCode(st_, sdb_, root_, "cc-0000000a", now_);
  setStartTaskText({});
  EXPECT_EQ(got.rfind("## CODE (CERTIFIED = the lines on disk now,", 0), 0u) << got;
  EXPECT_NE(got.find("### renderLogin [function] web/app.ts:1-3 #"), std::string::npos) << got;
  EXPECT_EQ(got.back(), '\n');
  // The day bounds are wide enough to take in every delivery. Exactly one is expected: the first
  // call, without a task text, recorded none.
  std::vector<BriefDelivery> d = briefDeliveredList(sdb_, "19700101", "99991231");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Session, "cc-0000000a");
  EXPECT_EQ(d[0].Items[0].Symbol, "renderLogin");
}

// The shares of the budget: the truncation line names the memory budget.
TEST(RenderBudget, SplitsAsATable) {
  // memBudget is the share left to the records. Without a limit it is 5000, or 8000 with code and
  // named topics. With 10000 and code it is 4000, two fifths, whether or not topics are named;
  // with 5000 and code it is 2500, a half and not 2000.
  struct Case {
    int chars;
    bool code, named;
    int memBudget;
  };
  for (const Case& c : std::vector<Case>{{0, false, false, 5000},
                                         {0, true, true, 8000},
                                         {10000, true, false, 4000},
                                         {10000, true, true, 4000},
                                         {5000, true, false, 2500},
                                         {10000, false, false, 5000}}) {
    AgentBrief b;
    b.Flow.Status = "s";
    // 200 rules of 100 characters make 20000, more than the largest share of the table, so the
    // truncation line with its budget has to appear in each case.
    for (int i = 0; i < 200; ++i) {
      BriefItem it;
      it.Text = std::string(100, 'r');
      b.Rules.push_back(it);
    }
    // An empty item is enough: the split depends on whether the list has entries, not on their
    // text.
    if (c.code) b.Code.push_back(BriefCodeItem{});
    if (c.named) b.Named.push_back(BriefNamedTopic{"a.b"});
    std::string text = renderAgentBriefAll("/nowhere", c.chars, b, SysTime{}).text;
    EXPECT_NE(text.find(fmt::format("(budget {} chars)", c.memBudget)), std::string::npos)
        << c.chars << " " << c.code << " " << c.named;
  }
}

TEST(RenderBudget, StaleFlagOnceAndNoProvenanceWithoutAuthorOrTime) {
  AgentBrief b;
  b.Flow.Status = "s";
  BriefItem f;
  f.Text = "a fact";
  f.Stale = true;
  // The flag repeats what Stale already prints, and the mark must still show once. The second copy
  // has no flag and gets the mark from Stale alone.
  f.Flags = {"da rivedere"};
  b.Facts.push_back(f);
  f.Flags.clear();
  f.ID = "n_2";
  b.Facts.push_back(f);
  // Neither item has an author or a time, so the mark follows the text directly, with no dash
  // between them.
  std::string text = renderAgentBriefBudget(0, b, SysTime{});
  EXPECT_NE(text.find("## FACTS\n• a fact [da rivedere]\n• a fact [da rivedere] [n_2]"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace zv::briefs
