/*
 * Runs the budgeted memory_get and code_lock against stub tools and checks what the caller gets in
 * time, late, and when a ticket is redeemed. The stubs stop at gates and the budget's wait is
 * replaced, so a test decides itself which side finishes first instead of sleeping. Each late case
 * follows one path: end the budget, read the ticket out of the interim answer, open the gate,
 * redeem the ticket. The works run on background threads that use the fixture's members, so
 * TearDown opens the gates and waits for the works before those members go away.
 */
#include "agents/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "agents/hookdupe.h"
#include "agents/latetable.h"
#include "agents/testing/budget.h"
#include "agents/testing/env.h"
#include "base/testing/poll.h"
#include "briefs/deliveries.h"
#include "index/install.h"
#include "projects/registry.h"
#include "writes/claims.h"

namespace zv::agents {
namespace {

using std::chrono::milliseconds;
using testing::AgentsTest;

// A door the stubs wait at until the test opens it, counting who arrived.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once released, so later arrivals walk straight through. A test that needs the gate
  // shut again has to reset it by hand, together with the count.
  bool open = false;
  int arrived = 0;

  // Arrival is counted and announced before the wait, so waitArrived(1) returns while the stub is
  // still held inside. That is how a test knows a work has started but not finished.
  void pass() {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  // Counts an arrival without stopping the caller, for a point that a test only wants to have been
  // reached.
  void arrive() {
    std::lock_guard lk(mu);
    ++arrived;
    cv.notify_all();
  }
  // The count is never lowered here, so n is the total since the gate was made or reset, not the
  // number of new arrivals.
  void waitArrived(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return arrived >= n; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    // Waiters of both kinds share the one condition variable, so all are woken and each checks its
    // own condition again.
    cv.notify_all();
  }
};

// Returns the first ticket in the text, or the empty string when there is none. The tests assert
// on that before they redeem, since an empty id would ask for something else.
std::string ticketIn(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("late_[0-9a-f]{12}"))) return "";
  return m.str();
}

// An em dash in UTF-8 with a space on either side, as the interim texts contain it.
const std::string kDash = " \xE2\x80\x94 ";

// The tables of the late answers, the repeats, the deliveries and the claims
// are the test's own run's (AgentsTest installs it).
class Budget : public AgentsTest {
 protected:
  void TearDown() override {
    // Every gate opens so that no work is left waiting.
    for (Gate* g : {&work_, &quick_, &lock_, &other_})
      g->release();
    // Must come after the gates open, or it would wait for works that can never end, and before
    // the tools are reset and the members destroyed, since running stubs still use them.
    latetable_detail::waitAllDone();
    setBudgetTools({});
  }
  // memory_get as a stub: "full <args>" after the work gate, or whatever
  // `answer` says.
  void stubMemory(std::function<std::string(std::string_view)> answer = {}) {
    BudgetTools t;
    t.memoryGet = [this, answer](const index::StorePtr&, const projects::SessionsDBPtr&,
                                 const std::string&, std::string_view raw) {
      // Counted before the gate, so a call still being held is included. The counter is atomic
      // because the stub may run on another thread than the test.
      ++calls_;
      if (answer) return answer(raw);
      work_.pass();
      return std::string("full answer");
    };
    t.agentBrief = [this](const index::StorePtr&, const projects::SessionsDBPtr&,
                          const std::string&, bool fast, const knowledge::MemoryGetArgs& a) {
      // The arguments are noted before the gate, so they are recorded even when the quick brief is
      // never let through.
      quickLimit_ = a.Limit;
      quickFast_ = fast;
      quick_.pass();
      return quickText_;
    };
    t.servedForget = [this](const std::string&, const std::string& session,
                            const std::string& name) {
      std::lock_guard lk(forgotMu_);
      forgot_.push_back(session + "/" + name);
    };
    // The wait is copied into the table here. Changing fetchWait_ later has no effect until
    // stubMemory runs again.
    t.fetchWait = fetchWait_;
    setBudgetTools(t);
  }
  // The replaced wait returns immediately, so a work held at a gate is late without the test
  // spending the budget in real time.
  void expireAtOnce() {
    latetable_detail::setBudgetWait([](milliseconds) {});
  }
  std::string get(const std::string& raw) { return memoryGetBudgeted(nullptr, sdb_, root_, raw); }
  // The two bounds span every day the tests can record on, so the list shows all committed
  // deliveries.
  std::vector<briefs::BriefDelivery> delivered() {
    return briefs::briefDeliveredList(sdb_, "19700101", "99991231");
  }

  Gate work_, quick_, lock_, other_;
  std::atomic<int> calls_{0};
  std::mutex forgotMu_;
  std::vector<std::string> forgot_;  // the served notes withdrawn
  // Returns a copy made under the mutex, so a comparison does not race with a stub that is still
  // appending.
  std::vector<std::string> forgotten() {
    std::lock_guard lk(forgotMu_);
    return forgot_;
  }
  // -1 cannot come out of the limit calculation, so it shows that no quick brief was asked for.
  int64_t quickLimit_ = -1;
  bool quickFast_ = false;
  std::string quickText_ = "=== AGENT BRIEF: quick ===\nrows";
  milliseconds fetchWait_{10000};
};

// Whole numbers above zero count and are capped at 9500, so 20000 gives 9500 and 1200 stays.
// Strings, fractions, negatives, a missing key and text that is not JSON all give 0, which means
// no budget. The largest unsigned 64-bit value must hit the cap and not wrap round to a negative
// number.
TEST(HookBudget, OfTheArgumentsAsATable) {
  struct Case {
    const char* raw;
    long long ms;
  };
  for (const Case& c : std::vector<Case>{{R"({"zv_budget_ms":20000})", 9500},
                                         {R"({"zv_budget_ms":9500})", 9500},
                                         {R"({"zv_budget_ms":1200})", 1200},
                                         {R"({"zv_budget_ms":0})", 0},
                                         {R"({"zv_budget_ms":-1})", 0},
                                         {R"({"zv_budget_ms":"abc"})", 0},
                                         {R"({"zv_budget_ms":"8000"})", 0},
                                         {R"({"zv_budget_ms":2.5})", 0},
                                         {R"({"zv_budget_ms":18446744073709551615})", 9500},
                                         {R"({"kind":"brief"})", 0},
                                         {"zv_budget_ms", 0},
                                         {"", 0}})
    EXPECT_EQ(hookBudgetOf(c.raw).count(), c.ms) << c.raw;
  // The text has one decimal even for whole seconds: 8000 ms reads "8.0 s".
  EXPECT_EQ(hookBudgetText(milliseconds{1200}), "1.2 s");
  EXPECT_EQ(hookBudgetText(milliseconds{8000}), "8.0 s");
}

// Two requests can share both root and instant. Equal tickets would let one late answer take the
// place of the other in the table.
TEST(HookBudget, TicketsOfOneSeedAndInstantDiffer) {
  const SysTime t = fromUnixSeconds(1767000000);
  const std::string a = hookLateTicket("/p/rootresume", t);
  const std::string b = hookLateTicket("/p/rootresume", t);
  EXPECT_TRUE(std::regex_match(a, std::regex("late_[0-9a-f]{12}"))) << a;
  EXPECT_TRUE(std::regex_match(b, std::regex("late_[0-9a-f]{12}"))) << b;
  EXPECT_NE(a, b);
}

TEST_F(Budget, WithoutABudgetTheToolItselfAnswers) {
  stubMemory([](std::string_view raw) { return "plain " + std::string(raw); });
  for (const char* raw : {R"({})", R"({"zv_budget_ms":0})", R"({"zv_budget_ms":-1})",
                          R"({"zv_budget_ms":"abc","kind":"brief"})", R"({"id":"m_1"})"})
    EXPECT_EQ(get(raw), "plain " + std::string(raw));
  // One call per argument set, so each went to the tool exactly once, and the empty table below
  // shows that none was filed as late.
  EXPECT_EQ(calls_, 5);
  EXPECT_EQ(latetable_detail::lateSize(), 0u);
}

TEST_F(Budget, InTimeAnswersAsUsual) {
  stubMemory([](std::string_view) { return std::string("resume text"); });
  EXPECT_EQ(get(R"({"zv_budget_ms":9500})"), "resume text");
  // An answer returned in time must leave no record behind, as the caller has no ticket to collect
  // it with.
  EXPECT_EQ(latetable_detail::lateSize(), 0u);
}

// Follows one ticket through its life: filed, asked for too early, then redeemed twice with the
// same text. The early request puts spaces around the id, so it also checks that the id is
// trimmed.
TEST_F(Budget, LateResumeGetsATicketThatRedeemsTwice) {
  // One millisecond lets the first redemption give up while the work is still held at its gate.
  fetchWait_ = milliseconds{1};
  stubMemory();
  expireAtOnce();
  const std::string got = get(R"({"zv_budget_ms":8000,"_session":"cc-00000001","agent":"Ada"})");
  const std::string ticket = ticketIn(got);
  ASSERT_FALSE(ticket.empty()) << got;
  EXPECT_EQ(got, "Zorvane: (Zorvane: still being prepared" + kDash +
                     "the project memory took more than 8.0 s; memory_get{id:\"" + ticket +
                     "\"} returns it whole in a few seconds.)\nMCP server zorvane, tools take "
                     "root=\"" +
                     root_ + "\".");
  // Still running: the wait (injected short) passes.
  EXPECT_EQ(get(R"({"id":" )" + ticket + R"( "})"), "(Zorvane: still being prepared" + kDash +
                                                        "try memory_get{id:\"" + ticket +
                                                        "\"} again in a few seconds.)");
  work_.release();
  // With the gate open, the redemption should return as soon as the work ends. The ten minutes are
  // only a ceiling for a slow machine, and stubMemory has to run again to install them.
  fetchWait_ = milliseconds{600000};
  stubMemory();
  EXPECT_EQ(get(R"({"id":")" + ticket + R"("})"), "full answer");
  EXPECT_EQ(get(R"({"id":")" + ticket + R"("})"), "full answer");
  // Still one call after three redemptions: a ticket hands out the stored text and does not run
  // the tool again.
  EXPECT_EQ(calls_, 1);
  // The reader had not received the answer: its served note was withdrawn.
  EXPECT_EQ(forgotten(), std::vector<std::string>{"cc-00000001/Ada"});
}

// Covers the redemptions that have no text to give. The stub picks its behaviour by a word in the
// raw arguments, and the two failing works use separate gates so that each can be released alone.
TEST_F(Budget, UnknownTicketsEmptyWorksAndOtherIds) {
  stubMemory([this](std::string_view raw) -> std::string {
    if (raw.find("boom") != std::string_view::npos) {
      work_.pass();
      // Thrown on the background thread, where it has to be caught and turned into a finished,
      // empty result. Otherwise the redemption below would never get its answer.
      throw std::runtime_error("boom");
    }
    if (raw.find("empty") != std::string_view::npos) {
      other_.pass();
      // Whitespace alone counts as no answer.
      return " \n";
    }
    return "record text";
  });
  // The id has the form of a ticket but was never filed, so it gets the ticket table's own message
  // instead of being passed to memory_get.
  EXPECT_EQ(get(R"({"id":"late_0123456789ab"})"),
            "no late result late_0123456789ab (kept 5m0s): ask again without the id" + kDash +
                "memory_get{kind:\"brief\", query} or memory_get.");
  // An id that is not a ticket is memory_get's.
  EXPECT_EQ(get(R"({"id":"m_1"})"), "record text");
  // A work that comes out blank, or throws, redeems to the empty text.
  expireAtOnce();
  for (const char* what : {"empty", "boom"}) {
    const std::string ticket =
        ticketIn(get(std::string(R"({"zv_budget_ms":100,"query":")") + what + "\"}"));
    ASSERT_FALSE(ticket.empty());
    (std::string(what) == "boom" ? work_ : other_).release();
    EXPECT_EQ(get(R"({"id":")" + ticket + R"("})"),
              "the late result " + ticket + " came out empty.");
  }
}

// The records carry made-up times, so the age limits are tested to the second without waiting.
// Both limits are inclusive: a record of exactly the limit's age stays, and one second more
// removes it.
TEST_F(Budget, PruneKeepsFinishedFiveAndRunningTwentyMinutes) {
  const SysTime t0 = fromUnixSeconds(1767000000);
  auto rec = [&](bool done, SysTime at) {
    auto r = std::make_shared<HookLateRec>();
    r->kind = "resume";
    r->root = root_;
    r->done = done;
    r->text = "kept";
    r->at = at;
    return r;
  };
  hookLateFile("late_00000000000a", rec(true, t0));
  hookLateFile("late_00000000000b", rec(false, t0));
  hookLateFile("late_00000000000c", rec(true, t0 + std::chrono::minutes(5)));
  EXPECT_EQ(latetable_detail::lateSize(), 3u);  // exactly 5 minutes: kept
  // Now a is five minutes and one second old and goes. The record b is older than five minutes
  // too, but it is still running and falls under the longer limit.
  hookLatePrune(t0 + std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(latetable_detail::lateSize(), 2u);
  // rfind with position 0 tests only for a prefix, so 0 means that the text starts with these
  // words.
  EXPECT_EQ(hookLateFetch("late_00000000000a", milliseconds{0}).text.rfind("no late result", 0),
            0u);
  EXPECT_EQ(hookLateFetch("late_00000000000c", milliseconds{0}).text, "kept");
  // Filing sweeps as well, with the new record's time as the present. At that moment c has been
  // finished for 15 minutes and is dropped, which leaves b and d.
  hookLateFile("late_00000000000d", rec(true, t0 + std::chrono::minutes(20)));
  EXPECT_EQ(latetable_detail::lateSize(), 2u);  // b is 20 minutes old, still kept
  hookLatePrune(t0 + std::chrono::minutes(20) + std::chrono::seconds(1));
  EXPECT_EQ(latetable_detail::lateSize(), 1u);  // b and c gone, d kept
  EXPECT_EQ(hookLateFetch("late_00000000000d", milliseconds{0}).text, "kept");
  // An id without the ticket form is reported as not handled, which leaves it for memory_get to
  // answer.
  EXPECT_FALSE(hookLateFetch("m_42", milliseconds{0}).handled);
}

TEST_F(Budget, LateBriefAnswersTheQuickBriefWhenReady) {
  stubMemory();
  quick_.release();
  // The budget ends once the full work has started (so the quick brief has
  // ended).
  latetable_detail::setBudgetWait([this](milliseconds) { work_.waitArrived(1); });
  // "Brief" with a capital must be taken as a brief request, or the answer would be the one-line
  // note without the quick brief.
  const std::string got =
      get(R"({"kind":"Brief","zv_budget_ms":2200,"query":"fix it","_session":"cc-00000002"})");
  const std::string ticket = ticketIn(got);
  ASSERT_FALSE(ticket.empty()) << got;
  EXPECT_EQ(got, quickText_ +
                     "\n(Zorvane: still being prepared: the CODE of the task took more than 2.2 s" +
                     kDash + "memory_get{id:\"" + ticket + "\"} returns the whole brief with it.)");
  EXPECT_TRUE(quickFast_);
  // The request gives no limit, so the quick brief gets the 9000 cap less 260, which is 8740.
  EXPECT_EQ(quickLimit_, 9000 - 260);
  work_.release();
  EXPECT_EQ(get(R"({"id":")" + ticket + R"("})"), "full answer");
  // The quick brief was given: the served note stays.
  EXPECT_TRUE(forgotten().empty());
}

// The limit is first settled against 9000, then 260 is taken off. 3000 gives 2740, 20000 is cut to
// 9000 and gives 8740, and zero or a negative number counts as no limit and gives 8740 too.
TEST_F(Budget, QuickBriefLimits) {
  stubMemory([](std::string_view) { return std::string("brief"); });
  // Opened once for the five calls, as a released gate stays open.
  quick_.release();
  for (auto [limit, want] : std::vector<std::pair<int, int64_t>>{
           {0, 8740}, {-3, 8740}, {20000, 8740}, {3000, 2740}, {9000, 8740}}) {
    get(R"({"kind":"brief","zv_budget_ms":9500,"limit":)" + std::to_string(limit) + "}");
    EXPECT_EQ(quickLimit_, want) << limit;
  }
}

TEST_F(Budget, LateBriefWithoutTheQuickBriefAnswersTheFrame) {
  // Fifteen indexed files named by the query, one of them claimed.
  index::installIndexServices();
  auto st = projects::registryGet(root_);
  ASSERT_TRUE(st.isOk()) << st.message();
  std::vector<index::FileRecord> recs;
  std::string query = "fix";
  // Fifteen names, src/f100.go to src/f114.go, are more than the frame lists, so the cut-off is
  // tested along with the format.
  for (int i = 0; i < 15; ++i) {
    const std::string p = "src/f" + std::to_string(100 + i) + ".go";
    recs.push_back({p, "go", "", {}, {}, 0, 10});
    query += " " + p;
  }
  ASSERT_TRUE(st.value()->replaceFiles(recs).isOk());
  // The claim lies on the second file and runs for an hour, so it is live when the frame is built.
  // Its Until is used below to work out the expected time of day.
  writes::ClaimCreateResult c =
      writes::claimCreate(root_, {"src/f101.go"}, "bob", "", "the parser", std::chrono::hours(1));
  ASSERT_FALSE(c.claim.ID.empty());
  stubMemory();
  // The quick gate stays shut in this test, so no quick brief can be ready and the frame is the
  // only possible answer.
  expireAtOnce();
  const std::string got = memoryGetBudgeted(
      *st, sdb_, root_, R"({"kind":"brief","zv_budget_ms":2200,"query":")" + query + "\"}");
  const std::string ticket = ticketIn(got);
  ASSERT_FALSE(ticket.empty()) << got;
  std::string files;
  // Only the first twelve files appear, src/f100.go to src/f111.go, in the order of the query.
  for (int i = 0; i < 12; ++i)
    files += "- src/f" + std::to_string(100 + i) + ".go\n";
  // The id can be empty, in which case the frame prints the placeholder "<project>" in both grep
  // hints.
  const std::string project = projects::projectIDForRoot(root_);
  EXPECT_EQ(got,
            "=== AGENT BRIEF (Zorvane: still being prepared: the whole brief took more "
            "than 2.2 s" +
                kDash + "memory_get{id:\"" + ticket +
                "\"} returns it in a few seconds) ===\n"
                "\n## CLAIMS on the files of your task\n- bob holds src/f101.go until " +
                formatLocal(c.claim.Until, "%H:%M") +
                " (the parser)\n"
                "\n## FILES named by the task\n" +
                files +
                "\n\n## HOW TO GO ON (Zorvane, not Read/Grep)\n"
                "\xE2\x80\xA2 a symbol not above: code_context{name, file}" +
                kDash +
                "lines: code_context{name:\"<file>:<from>-<to>\"}\n"
                "\xE2\x80\xA2 find code by name or intent: code_query{query:\"<words>\"} "
                "(& AND, | OR)\n"
                "\xE2\x80\xA2 text in files: GET /api/project/" +
                (project.empty() ? "<project>" : project) +
                "/grep?q=<text>&path=<dir>&worktree=<name> (CLI: zorvane grep " +
                (project.empty() ? "<project>" : project) + " <text>)");
  // Never more than 9000 bytes, however many files are named.
  std::string huge = "x";
  for (int i = 0; i < 2000; ++i)
    huge += " src/f10" + std::to_string(i % 10) + ".go";
  // The query is about 24,000 bytes long and names ten files 200 times each. The text is built
  // directly here, because only its size matters.
  knowledge::MemoryGetArgs a;
  a.Query = huge;
  EXPECT_LE(hookLateText(*st, root_, "brief", ticket, milliseconds{2200}, a).size(), 9000u);
}

TEST_F(Budget, DeliveriesOfALateAnswerWaitForTheFirstRedemption) {
  // Whole seconds, so the time survives storage unchanged, and 30 seconds back, so it differs from
  // the time of redemption. The later check on TS then proves that the delivery keeps the time it
  // was built.
  const SysTime built = fromUnixSeconds(unixSeconds(nowTime()) - 30);
  const std::vector<briefs::BriefDeliveredSym> items{{"src/a.go", 3, 9, "Run", "0123456789abcdef"}};
  Gate recorded;
  stubMemory([&](std::string_view raw) {
    const std::string who =
        raw.find("cc-0000000b") != std::string_view::npos ? "cc-0000000b" : "cc-0000000c";
    // Deliveries are keyed by their time: one second apart per reader.
    briefs::briefCodeRecord(sdb_, who, "", items,
                            who == "cc-0000000b" ? built : built + std::chrono::seconds(1));
    // Comes after briefCodeRecord, so once the test has seen it the delivery has been handed over.
    // An empty list then means that it is being held, not that it has not happened yet.
    recorded.arrive();
    (who == "cc-0000000b" ? work_ : other_).pass();
    return "brief with code";
  });
  expireAtOnce();
  const std::string got = get(R"({"zv_budget_ms":8000,"_session":"cc-0000000b"})");
  const std::string ticket = ticketIn(got);
  ASSERT_FALSE(ticket.empty()) << got;
  recorded.waitArrived(1);
  EXPECT_TRUE(delivered().empty());
  work_.release();
  ASSERT_TRUE(latetable_detail::waitDone(ticket));
  // The end of the work is not enough to commit: the reader still has not received the text.
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(get(R"({"id":")" + ticket + R"("})"), "brief with code");
  std::vector<briefs::BriefDelivery> d = delivered();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].TS, built);
  EXPECT_EQ(d[0].Session, "cc-0000000b");
  EXPECT_EQ(get(R"({"id":")" + ticket + R"("})"), "brief with code");
  // The second redemption returns the text again but must not record the delivery a second time.
  EXPECT_EQ(delivered().size(), 1u);
  // A ticket never redeemed records nothing.
  const std::string other = ticketIn(get(R"({"zv_budget_ms":8000,"_session":"cc-0000000c"})"));
  ASSERT_FALSE(other.empty());
  other_.release();
  ASSERT_TRUE(latetable_detail::waitDone(other));
  // The work for the second reader is finished and its ticket known, yet the count stays at one
  // because nobody has redeemed it.
  EXPECT_EQ(delivered().size(), 1u);
  // In time, the answer's return records it.
  latetable_detail::setBudgetWait({});
  EXPECT_EQ(get(R"({"zv_budget_ms":9500,"_session":"cc-0000000c"})"), "brief with code");
  EXPECT_EQ(delivered().size(), 2u);
}

// The stub would answer each time, so the empty second answer comes from the repeat check in front
// of it. The two calls follow each other directly and stay well inside the window.
TEST_F(Budget, ASecondStartWithinTwentySecondsIsEmpty) {
  stubMemory([](std::string_view) { return std::string("start memory"); });
  const std::string raw =
      R"({"zv_budget_ms":8000,"start_source":"startup","_session":"cc-0000000d","agent":"Ada"})";
  EXPECT_EQ(get(raw), "start memory");
  EXPECT_EQ(get(raw), "");
  // Another source is another answer.
  EXPECT_EQ(get(R"({"zv_budget_ms":8000,"start_source":"clear","_session":"cc-0000000d"})"),
            "start memory");
}

TEST_F(Budget, LateAcquireIsPendingAndTheReleaseWaitsForIt) {
  std::mutex mu;
  std::vector<std::string> ran;
  BudgetTools t;
  t.lockCall = [&](const std::string&, const index::StorePtr&, std::string_view raw) {
    // Leaves out the first letter so that both "acquire" and " Acquire " match.
    const bool acquire = raw.find("cquire") != std::string_view::npos;
    // Only the acquire is held. Nothing in the stub delays a release, so the order checked at the
    // end can come only from the lock-order table.
    if (acquire) lock_.pass();
    // Taken after the gate. If it were held while waiting there, the test's own look at the list
    // would block before it could open the gate.
    std::lock_guard lk(mu);
    ran.push_back(acquire ? "acquire" : "release");
    return std::string("ok: ") + (acquire ? "locked" : "released");
  };
  setBudgetTools(t);
  // Without a budget: the lock call itself.
  lock_.open = true;
  EXPECT_EQ(codeLockBudgeted(root_, nullptr, R"({"op":"acquire","path":"a.go"})"), "ok: locked");
  ran.clear();
  // Shuts the gate again and clears the count left by the direct call, or waitArrived(1) would
  // return before the late acquire has started.
  lock_.open = false;
  lock_.arrived = 0;
  expireAtOnce();
  // The op is trimmed and its case ignored, while the notice repeats the path as given, hence the
  // two spaces before src/a.go. The release below names the path without the space and still has
  // to wait for this acquire.
  EXPECT_EQ(codeLockBudgeted(
                root_, nullptr,
                R"({"op":" Acquire ","path":" src/a.go","agent":"ada","zv_budget_ms":1200})"),
            "ok: lock pending\nnotice: Zorvane is still taking the lock on  src/a.go (over 1.2 s, "
            "in a Team project the realtime link may be slow): a teammate may be editing it" +
                kDash + "check before overwriting.");
  // Makes sure that the acquire is inside the tool, and so has its turn, before the release is
  // sent.
  lock_.waitArrived(1);
  EXPECT_EQ(
      codeLockBudgeted(root_, nullptr,
                       R"({"op":"release","path":"src/a.go","agent":"ada","zv_budget_ms":1200})"),
      "ok: release queued (it completes in the background)");
  const std::string key = hookLockKey(root_, "ada", "src/a.go");
  // Only when the release is seen waiting does the empty list below prove anything. Before that,
  // it might simply not have started.
  while (latetable_detail::lockWaiting(key) < 1)
    std::this_thread::yield();
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(ran.empty());
  }
  lock_.release();
  // The stub holds references to this test's locals, so the test may not end until both calls have
  // added their entry.
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (ran.size() == 2) break;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"acquire", "release"}));
}

TEST_F(Budget, PastTheKeyLimitOneKeyKeepsOneMutex) {
  const std::string key = hookLockKey(root_, "ada", "src/a.go");
  // Holding the handle is what must protect the entry from the sweep, although nothing is locked
  // yet.
  HookLockHandle first = hookLockMutex(key);  // fetched, not yet locked
  for (size_t i = 0; i < kHookLockMaxKeys; ++i)
    hookLockMutex(hookLockKey(root_, "ada", "f" + std::to_string(i)));
  // The other handles were dropped at once, but their entries stay until a fetch finds the table
  // past its limit. That makes the limit plus the one key still in use.
  EXPECT_EQ(latetable_detail::lockSize(), kHookLockMaxKeys + 1);
  hookLockMutex(hookLockKey(root_, "ada", "trigger"));  // sweeps the unused entries
  // What remains is the key that first still holds and the new "trigger" entry.
  EXPECT_EQ(latetable_detail::lockSize(), 2u);
  first.lock();
  std::atomic<bool> secondLocked{false};
  std::thread t([&] {
    // If the sweep had dropped the entry, this fetch would make a second mutex for the same key
    // and lock it at once, and two calls on one path could run together.
    HookLockHandle second = hookLockMutex(key);
    second.lock();
    secondLocked = true;
  });
  // The second taker comes to wait behind the first (a bound for a stuck
  // thread only; the wait ends when it is seen waiting).
  EXPECT_TRUE(zv::testing::pollUntil(
      [&] { return secondLocked || latetable_detail::lockWaiting(key) >= 1; },
      std::chrono::seconds(30), milliseconds(1)))
      << "the second taker never waited";
  // The poll also ends when the second taker gets the lock, so this line tells the two outcomes
  // apart.
  EXPECT_FALSE(secondLocked);
  first.release();
  t.join();
  EXPECT_TRUE(secondLocked);
  // Keys: root and path keep their case, the agent does not.
  EXPECT_EQ(hookLockKey("/p/Proj", " Ada ", " src\\A.go "),
            hookLockKey("/p/Proj", "ada", "src/A.go"));
  // Paths that differ only in case are separate files on some systems, so they must not share a
  // lock.
  EXPECT_NE(hookLockKey("/p/Proj", "ada", "src/A.go"), hookLockKey("/p/Proj", "ada", "src/a.go"));
}

// Turns are given out when the handle is fetched, not when it is locked, so the order is a, b, c.
// If b's unused turn were not passed on, c.lock() would wait for ever and the test would hang.
TEST_F(Budget, AHandleGivenBackUnlockedPassesTheTurnOn) {
  const std::string key = hookLockKey(root_, "ada", "x");
  HookLockHandle a = hookLockMutex(key);
  HookLockHandle b = hookLockMutex(key);
  HookLockHandle c = hookLockMutex(key);
  b.release();  // never locked: its turn is skipped
  a.lock();
  a.release();
  c.lock();  // does not wait for b
  c.release();
}

}  // namespace
}  // namespace zv::agents
