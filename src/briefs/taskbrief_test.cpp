// The task brief over a small Go and TypeScript project indexed by the real
// indexer, its memory written through the fact and note stores and its
// change history through the history store. The brief's clock is fixed per
// test; the stores stamp their records with the real clock.
#include "briefs/taskbrief.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "base/text.h"
#include "briefs/brieftexts.h"
#include "index/indexer.h"
#include "index/testing/env.h"
#include "knowledge/facts.h"
#include "memory/notestore.h"
#include "projects/registry.h"
#include "writes/history.h"

namespace zv::briefs {
namespace {

using index::testing::writeFile;
using namespace std::chrono_literals;

constexpr const char* kTaskLoginGo = R"(package auth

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

// Logout ends the login session.
func Logout(user string) {}
)";

constexpr const char* kTaskUtilTs = R"(export function trimAll(s: string): string {
  return s.trim();
}

export function loginBanner(user: string): string {
  return "login " + user;
}
)";

// The search goes on one character after each hit, so overlapping hits would count too.
int count(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1))
    ++n;
  return n;
}

class TaskBrief : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is set before any local time is formatted, and tzset makes the C library take it
    // over.
    setenv("TZ", "Europe/Rome", 1);
    tzset();
    // One moment in whole seconds, held for the whole test: the title and the ages of all edits
    // are derived from it.
    now_ = fromUnixSeconds(unixSeconds(nowTime()));
    root_ = env_.root();
    writeFile(root_ + "/src/auth/login.go", kTaskLoginGo);
    writeFile(root_ + "/web/util.ts", kTaskUtilTs);
    // The two source files have to be on disk before the project is opened and indexed, since the
    // symbols the brief finds come from them.
    auto st = projects::registryGet(root_);
    ASSERT_TRUE(st.isOk()) << st.status().message();
    st_ = *st;
    ASSERT_TRUE(index::enrichAndSave(root_, st_).isOk());
    auto h = projects::sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }
  // The symbols are the code places of the card: one that exists in the index gives the row a
  // location, one that does not makes the card stale.
  void fact(const std::string& text, std::vector<std::string> symbols = {}) {
    auto r = knowledge::addFact(sdb_, st_, root_, text, symbols, {}, {}, {}, "otter");
    ASSERT_TRUE(r.isOk()) << r.status().message();
  }
  std::string note(std::string_view kind, std::string_view title, std::string_view desc = "") {
    auto r = memory::addNoteShared(sdb_, title, desc, "", "", kind, "otter", {}, {});
    // EXPECT instead of ASSERT, because a fatal assertion returns without a value and this
    // function returns a string. On failure the ID is empty.
    EXPECT_TRUE(r.isOk()) << r.status().message();
    return r.isOk() ? r.value().note.ID : "";
  }
  // The ID is made from the time alone, so edits within one test need different times.
  void edit(SysTime at, std::vector<writes::FileDiff> diffs) {
    writes::HistoryEntry e;
    e.ID = "h_" + std::to_string(unixNano(at));
    e.Timestamp = localOffsetTime(at);
    // The file names are read from the diffs before these are moved into the entry; afterwards the
    // vector could no longer be relied on.
    for (const auto& d : diffs)
      e.Files.push_back(d.File);
    e.Diffs = std::move(diffs);
    e.Agent = "otter";
    ASSERT_TRUE(writes::HistoryStore(sdb_).Put(e).isOk());
  }
  std::string brief(std::string_view task, std::string_view lang = "en", int budget = 4000) {
    return buildBrief(st_, sdb_, root_, task, lang, budget, now_);
  }
  // The task is put in as given, so callers pass it with its spaces already collapsed, as the
  // brief prints it.
  std::string title(std::string_view task) {
    return "=== BRIEF: " + std::string(task) + " — " + formatLocal(now_, "%Y-%m-%d %H:%M") +
           " ===\n";
  }

  index::testing::IndexEnv env_;
  std::string root_;
  index::StorePtr st_;
  projects::SessionsDBPtr sdb_;
  SysTime now_{};
};

TEST(BriefTexts, TableAndExactLookup) {
  const char* keys[] = {"facts_header", "symbols_header", "edits_header", "notes_header",
                        "facts_empty",  "symbols_empty",  "edits_empty",  "notes_empty"};
  ASSERT_EQ(briefTexts().size(), 6u);
  for (const auto& [lang, texts] : briefTexts()) {
    // Eight entries together with the presence of all eight keys mean that a language has exactly
    // these and no other.
    EXPECT_EQ(texts.size(), 8u) << lang;
    for (const char* k : keys)
      EXPECT_TRUE(texts.count(k)) << lang << " " << k;
  }
  struct Case {
    std::string lang, key, want;
  };
  // The language must match exactly: "IT", "pt-BR" and an empty code all get the English text. An
  // unknown key gives an empty text, even in a known language.
  const Case cases[] = {
      {"en", "facts_header", "## FACTS (verifiable cards)"},
      {"", "notes_empty", "(no open notes match this task)"},
      {"it", "symbols_header", "## SIMBOLI (dall'indice)"},
      {"IT", "symbols_header", "## SYMBOLS (from index)"},
      {"pt-BR", "edits_empty", "(no recent edits on related files)"},
      {"de", "edits_header", "## KÜRZLICHE ÄNDERUNGEN (24h, zugehörige Dateien)"},
      {"fr", "facts_empty", "(aucune carte de faits pour cette tâche)"},
      {"es", "symbols_empty", "(sin símbolos de código para esta tarea)"},
      {"pt", "notes_header", "## NOTAS ABERTAS (todo / decision)"},
      {"it", "no_such_key", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(briefText(c.lang, c.key), c.want) << c.lang << " " << c.key;
}

TEST_F(TaskBrief, NothingKnownAndBudgetTooSmallForTheTitle) {
  // Without store and database each section is its header followed by its empty line; no CODE
  // block follows.
  const std::string empty =
      "\n## FACTS (verifiable cards)\n(no fact cards match this task)\n"
      "## SYMBOLS (from index)\n(no code symbols match this task)\n"
      "## RECENT EDITS (24h, related files)\n(no recent edits on related files)\n"
      "## OPEN NOTES (todo / decision)\n(no open notes match this task)\n";
  EXPECT_EQ(buildBrief(nullptr, nullptr, root_, "fix the   login", "en", 4000, now_),
            title("fix the login") + empty);
  // Every row is counted, the notice is English in every language.
  EXPECT_EQ(buildBrief(nullptr, nullptr, root_, "fix the login", "it", 80, now_),
            "… TRUNCATED: 10 rows omitted (budget 80 chars)\n");
}

TEST_F(TaskBrief, BlankTaskTakesTheNewestFactsAndOpenNotesAndEveryEdit) {
  // One more than the limit of eight, so the oldest fact is missing from the expected rows, which
  // run from 9 down to 2.
  for (int i = 1; i <= 9; ++i)
    fact("fact number " + std::to_string(i));
  // Odd numbers are to-dos and even ones decisions, six in all against a limit of five, so "open
  // 1" drops out. Only the sixth has a description and shows it after a dash.
  for (int i = 1; i <= 6; ++i)
    note(i % 2 ? "todo" : "decision", "open " + std::to_string(i), i == 6 ? "the reason" : "");
  // This note and the plain one below are newer than all the open ones, yet they neither appear
  // nor take one of the five places.
  const std::string done = note("todo", "finished one");
  ASSERT_TRUE(memory::NoteStore::of(sdb_).SetDone(done, true).isOk());
  note("note", "a plain note");
  // Written out of time order on purpose of the check: the rows must come newest first. The facts
  // name no symbols and the task is blank, so no file filter applies; only the edit 25 hours back
  // is left out, by the window.
  edit(now_ - 2h, {{"web/util.ts", {"trimAll"}, {}, "", 3, 1}});
  edit(now_ - 1h, {{"src/auth/login.go", {"Logout"}, {"Old"}, "", 0, 0}});
  edit(now_ - 25h, {{"src/auth/old.go", {}, {}, "", 1, 0}});

  const std::string b = brief("");
  // The empty task leaves its two surrounding spaces side by side in the title.
  EXPECT_TRUE(hasPrefix(b, "=== BRIEF:  — ")) << b;
  std::string facts;
  for (int i = 9; i >= 2; --i)
    facts += "• fact number " + std::to_string(i) + "\n";
  const std::string hm1 = formatLocal(now_ - 1h, "%H:%M"), hm2 = formatLocal(now_ - 2h, "%H:%M");
  // The whole text is compared, which also shows that no CODE block is added when no code place
  // was found. The edit with zero counts prints no plus and minus figures.
  EXPECT_EQ(b, title("") + "\n## FACTS (verifiable cards)\n" + facts +
                   "## SYMBOLS (from index)\n(no code symbols match this task)\n"
                   "## RECENT EDITS (24h, related files)\n"
                   "• " +
                   hm1 +
                   " src/auth/login.go added: Logout removed: Old\n"
                   "• " +
                   hm2 +
                   " web/util.ts +3 -1 added: trimAll\n"
                   "## OPEN NOTES (todo / decision)\n"
                   "• [decision] open 6 — the reason\n"
                   "• [todo] open 5\n• [decision] open 4\n• [todo] open 3\n"
                   "• [decision] open 2\n");
}

TEST_F(TaskBrief, FactsSymbolsRelatedEditsAndCode) {
  fact("Login never logs the password", {"Login"});
  fact("the login password cache is gone", {"GoneCache"});
  edit(now_ - 3h, {{"web/util.ts", {"loginBanner"}, {}, "", 2, 0}});
  // One entry with two files, of which only login.go is related. That docs/x.md stays away shows
  // that the filter works on each file and not on the entry.
  edit(now_ - 1h, {{"src/auth/login.go", {}, {}, "", 1, 1}, {"docs/x.md", {}, {}, "", 4, 0}});

  const std::string b = brief("fix the login password check", "it");
  EXPECT_TRUE(
      hasPrefix(b, title("fix the login password check") + "\n## FATTI (schede verificabili)\n"))
      << b;
  // The card naming a found symbol shows where it is; the other is stale.
  EXPECT_TRUE(std::regex_search(
      b, std::regex("• Login never logs the password — \\S+ Login src/auth/login\\.go:3-9\n")))
      << b;
  EXPECT_NE(b.find("• [⚠ code not found] the login password cache is gone — ⚠ GoneCache"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("## SIMBOLI (dall'indice)\n• "), std::string::npos) << b;
  // Edits only on the files the facts and symbols point to.
  EXPECT_NE(b.find(" src/auth/login.go +1 -1\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("docs/x.md"), std::string::npos) << b;
  // This test writes no notes, so the section holds its empty line, in Italian like the headers.
  EXPECT_NE(b.find("## NOTE APERTE (todo / decision)\n(nessuna nota aperta pertinente)\n"),
            std::string::npos)
      << b;
  // Up to six references (one fact, three symbols) give at most three excerpts.
  ASSERT_NE(b.find("\n\n## CODE (current source of the places above)\n--- "), std::string::npos)
      << b;
  // The line break in the pattern counts only excerpt headings at the start of a line, not dashes
  // inside the code.
  EXPECT_LE(count(b, "\n--- "), 3);
  EXPECT_GE(count(b, "\n--- "), 2) << b;
  EXPECT_NE(b.find("--- src/auth/login.go:4-9 (Login)"), std::string::npos) << b;
  EXPECT_TRUE(hasSuffix(b, "\n"));

  // The same in upper case is English, with the English truncation notice.
  const std::string en = brief("fix the login password check", "IT", 300);
  EXPECT_NE(en.find("## FACTS (verifiable cards)"), std::string::npos) << en;
  EXPECT_NE(en.find("… TRUNCATED: "), std::string::npos) << en;
}

TEST_F(TaskBrief, EditsOfTheWindowNewestFirstAtMostForty) {
  // The edits are a minute apart, from ten hours back to 9 hours 16 minutes back, so all 45 lie in
  // the window and only the count limits them. The newest 40 are f44 down to f5.
  for (int i = 0; i < 45; ++i)
    edit(now_ - 10h + std::chrono::minutes(i),
         {{"f" + std::to_string(i) + ".go", {}, {}, "", 1, 0}});
  std::vector<TaskBriefEdit> got = taskBriefEdits(sdb_, now_ - 24h);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front().file, "f44.go");
  EXPECT_EQ(got.back().file, "f5.go");
  EXPECT_TRUE(taskBriefEdits(nullptr, now_ - 24h).empty());
  // Eight rows at most.
  EXPECT_EQ(count(brief(""), " +1 -0\n"), 8);
}

}  // namespace
}  // namespace zv::briefs
