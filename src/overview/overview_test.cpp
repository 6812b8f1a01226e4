// The super-overview: the user requests over a real sessions database, the
// time-line operations, the plan rules over task records and the node tree
// over a model built from fixture session trees.
#include "overview/overview.h"

#include <gtest/gtest.h>

#include "agents/sessionhook.h"
#include "agents/sessions.h"
#include "agents/subagents.h"
#include "agents/testing/env.h"
#include "base/civildate.h"
#include "kv/kv.h"
#include "planner/links.h"

namespace zv::overview {
namespace {

using namespace std::chrono_literals;

// Gives the tests of recorded prompts a real sessions database. The helpers look at the bucket
// from two sides: entries() counts raw rows, all() reads the parsed requests back.
class Requests : public agents::testing::AgentsTest {
 protected:
  // A missing bucket leaves n at 0, so a test can assert that nothing was written even when no
  // prompt ever created the bucket.
  size_t entries() {
    size_t n = 0;
    ignoreError(sdb_->sessions()->view([&](kv::Tx& tx) -> Status {
      if (kv::Bucket* b = tx.bucket(views::kRequestsBucket)) n = b->entries();
      return Status::ok();
    }),
                "count");
    return n;
  }
  // The window reaches 400 days to both sides of now_, far past the 61-day-old rows and the few
  // minutes ahead that the tests use, so the window itself hides none of their requests.
  std::vector<OVRequest> all() {
    return views::overviewRequestsIn(sdb_, now_ - 24h * 400, now_ + 24h * 400);
  }
  // Fills the bucket with n old entries of another session, one second apart.
  void fill(size_t n, SysTime first) {
    // A failed ASSERT_TRUE here only returns from fill, not from the calling test; the count
    // checked afterwards is what then fails in the test body.
    ASSERT_TRUE(sdb_->sessions()
                    ->update([&](kv::Tx& tx) -> Status {
                      Result<kv::Bucket*> b = tx.createBucketIfNotExists(views::kRequestsBucket);
                      if (!b.isOk()) return b.status();
                      for (size_t i = 0; i < n; ++i) {
                        const SysTime at = first + std::chrono::seconds(i);
                        OVRequest r{"r1", at, "", "old", "other-1", "", "", at};
                        // The keys rise with i, one second per row, so each row goes in behind the
                        // one before. The shared ID "r1" does no harm because the key is made from
                        // the time and the session.
                        if (Status st = (*b)->putLast(views::ovReqKey(at, "other-1"),
                                                      encodeJSON(views::ovRequestToJson(r)));
                            !st.isOk())
                          return st;
                      }
                      return Status::ok();
                    })
                    .isOk());
  }
};

// Blank and slash-command prompts give an empty text, runs of white space fold to one space, and
// the limit is 120 code points with the ellipsis counted: 121 letters become 119 letters plus the
// ellipsis.
TEST(ReqText, Table) {
  const std::string c120(120, 'a'), c121(121, 'b');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  \n\t ", ""},
      {"<command-message>x</command-message><command-name>/clear</command-name>", ""},
      {"fix\n\n the   build ", "fix the build"},
      {c120, c120},
      {c121, std::string(119, 'b') + "\u2026"},
      {std::string(121, 'e') + "", std::string(119, 'e') + "\u2026"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(views::ovReqText(c.in), c.want) << c.in;
  // Code points, not bytes: 120 two-byte letters stay whole.
  std::string accents;
  for (int i = 0; i < 120; ++i)
    accents += "\u00e9";
  EXPECT_EQ(views::ovReqText(accents), accents);
}

// Follows the life of a request through both hooks: a prompt opens it, and the next prompt of the
// same session or a stop closes it, whichever comes first.
TEST_F(Requests, PromptsOfMainSessionsEndEachOtherAndStopCloses) {
  std::optional<agents::AgentSession> s =
      agents::agentSessionEnsure(root_, sdb_, "claude-code", "host-1", "hook", now_);
  ASSERT_TRUE(s);
  ASSERT_NE(s->ID.find('-'), std::string::npos);
  std::optional<agents::AgentSession> sub =
      agents::agentSubSessionEnsure(root_, sdb_, "agent-9", "explore", *s, now_);
  ASSERT_TRUE(sub);

  // These four prompts must leave no row: a blank text, a sub-agent, an unknown session whose code
  // does hold a "-", and a code without one. They run first, while the bucket is still empty, so
  // that the count of 0 proves it.
  overviewRequestOnPrompt(root_, sdb_, s->ID, "   ", now_);
  overviewRequestOnPrompt(root_, sdb_, sub->ID, "from a sub-agent", now_);
  overviewRequestOnPrompt(root_, sdb_, "nobody-here", "unknown session", now_);
  overviewRequestOnPrompt(root_, sdb_, "nodash", "no dash", now_);
  EXPECT_EQ(entries(), 0u);

  overviewRequestOnPrompt(root_, sdb_, s->ID, "first", now_);
  // The second prompt does two things: it opens its own request and sets the end of the first to
  // its own instant, five minutes after now_.
  overviewRequestOnPrompt(root_, sdb_, s->ID, "second", now_ + 5min);
  std::vector<OVRequest> rs = all();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Text, "first");
  EXPECT_EQ(rs[0].Ended, now_ + 5min);
  // The ID is "r" plus the start in Unix nanoseconds, so it can be worked out from the prompt's
  // time alone.
  EXPECT_EQ(rs[0].ID, "r" + std::to_string(unixNano(now_)));
  EXPECT_EQ(rs[0].By, "local");
  // A zero Ended marks a request as still open; the stop below looks for such a one.
  EXPECT_EQ(rs[1].Ended, SysTime{});

  agents::overviewRequestOnStop(root_, sdb_, s->ID, now_ + 9min);
  rs = all();
  EXPECT_EQ(rs[1].Ended, now_ + 9min);
  // A stop without an open request changes nothing.
  agents::overviewRequestOnStop(root_, sdb_, s->ID, now_ + 20min);
  EXPECT_EQ(all()[1].Ended, now_ + 9min);
}

// Each case fills the bucket with old rows, records one new prompt and counts what is left. 20050
// + 1 - 51 gives 20000; 21000 + 1 would need 1001 removals but stops after 500, leaving 20501; 300
// rows of 61 days fall under the cap of 500 and go at once.
TEST_F(Requests, PruningKeepsTheNewest20000AndDropsOldOnes) {
  std::optional<agents::AgentSession> s =
      agents::agentSessionEnsure(root_, sdb_, "claude-code", "host-1", "hook", now_);
  ASSERT_TRUE(s);
  struct Case {
    size_t before;
    size_t after;
    int ageDays;
  } cases[] = {
      {20050, 20000, 1},  // 51 removed with the new one
      {21000, 20501, 1},  // at most 500 removed
      {300, 1, 61},       // older than 60 days: all removed
  };
  for (const Case& c : cases) {
    // Starts each case from an empty bucket, otherwise the rows left by the case before would add
    // to the count. The result is ignored because the first pass may find no bucket to delete.
    ignoreError(sdb_->sessions()->update(
                    [](kv::Tx& tx) { return tx.deleteBucket(views::kRequestsBucket); }),
                "reset");
    // Even 21000 rows one second apart span under six hours, so rows that start a day ago stay in
    // the past, before the new prompt, and those of 61 days all stay past the 60-day limit.
    fill(c.before, now_ - 24h * c.ageDays);
    overviewRequestOnPrompt(root_, sdb_, s->ID, "new", now_);
    EXPECT_EQ(entries(), c.after) << c.before;
  }
}

// ---- Time lines ---------------------------------------------------------------------

const SysTime M0 = fromUnixSeconds(1772445600);
// Fixture times are minutes after M0, so a case can be read as small numbers: at(10) to at(20) is
// a ten-minute span.
SysTime at(int min) {
  return M0 + std::chrono::minutes(min);
}

// Checks the three operations on small lines where each cut can be followed by hand. The order of
// the pieces and their step counts matter as much as the states.
TEST(TimeLine, WaitSplitClipIdleAndAppend) {
  // The span 10-20 cuts the idle stretch at both its ends: 0-10 and 20-30 stay idle and only the
  // middle turns to wait. With no spans the line comes back unchanged.
  std::vector<OVSeg> idle{{at(0), at(30), "idle", 0}};
  std::vector<OVSeg> got = ovWaitSplit(idle, {{at(10), at(20)}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (OVSeg{at(0), at(10), "idle", 0}));
  EXPECT_EQ(got[1], (OVSeg{at(10), at(20), "wait", 0}));
  EXPECT_EQ(got[2], (OVSeg{at(20), at(30), "idle", 0}));
  EXPECT_EQ(ovWaitSplit(idle, {}), idle);

  // Work is kept whole whatever the spans say. The idle stretch 10-60 survives only where a span
  // covers it, as 10-20 and 40-50; the parts 20-40 and 50-60 vanish and leave gaps.
  std::vector<OVSeg> line{{at(0), at(10), "work", 4}, {at(10), at(60), "idle", 0}};
  got = ovClipIdle(line, {{at(0), at(20)}, {at(40), at(50)}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (OVSeg{at(0), at(10), "work", 4}));
  EXPECT_EQ(got[1], (OVSeg{at(10), at(20), "idle", 0}));
  EXPECT_EQ(got[2], (OVSeg{at(40), at(50), "idle", 0}));

  // Same state and touching bounds join into one segment with 2 + 3 = 5 steps. The next append
  // starts at 10 while the line ends at 9, so that one-minute gap keeps them apart.
  got = ovAppend({{at(0), at(5), "work", 2}}, at(5), at(9), "work", 3);
  EXPECT_EQ(got, (std::vector<OVSeg>{{at(0), at(9), "work", 5}}));
  got = ovAppend(std::move(got), at(10), at(11), "work", 1);
  EXPECT_EQ(got.size(), 2u);
}

STNode step(int min, const std::string& kind, const std::string& title) {
  STNode n;
  n.At = at(min);
  n.Kind = kind;
  n.Title = title;
  return n;
}

// Two errors five minutes apart give one mark. In the second session a commit lies between them,
// and the later error is then marked again, so the spacing does not hold across a mark of another
// kind.
TEST(TimeLine, ErrorMarksTenMinutesApart) {
  ovModel m;
  STSession s;
  s.ID = "cc-1";
  s.Start = at(0);
  s.End = at(60);
  s.Nodes = {step(0, "error", "e1"), step(5, "error", "e2")};
  m.addSession("d", s);
  EXPECT_EQ(m.sess["cc-1"].marks.size(), 1u);
  // To become a commit mark, the fixture step has the kind "git", the title "commit" and a ref.
  STNode commit = step(3, "git", "commit");
  commit.Refs = {"main"};
  s.ID = "cc-2";
  s.Nodes = {step(0, "error", "e1"), commit, step(5, "error", "e2")};
  m.addSession("d", s);
  ASSERT_EQ(m.sess["cc-2"].marks.size(), 3u);
  EXPECT_EQ(m.sess["cc-2"].marks[1].Kind, "commit");
  EXPECT_EQ(m.sess["cc-2"].marks[2].Kind, "err");
}

// ---- Plans ------------------------------------------------------------------------------

TEST(Plans, LongPlansAndDailyRows) {
  // The plan covers 1461 days and 2028-01-01 is day 730 of it: 73000 / 1461 is 49.97, cut down to
  // 49. Outside the plan the value is held at 0 before and 100 after, and with no plan there is no
  // value at all, not 0.
  const SysTime from = localMidnight(CivilDate{2026, 1, 1});
  OVPlan fourYears{from, localMidnight(CivilDate{2030, 1, 1}), 0, ""};
  EXPECT_EQ(views::ovExpectedAt(std::nullopt, fourYears, localMidnight(CivilDate{2028, 1, 1})),
            49);  // no overflow of the nanosecond product
  EXPECT_EQ(views::ovExpectedAt(std::nullopt, fourYears, from), 0);
  EXPECT_EQ(views::ovExpectedAt(std::nullopt, fourYears, from - 1h), 0);
  EXPECT_EQ(views::ovExpectedAt(std::nullopt, fourYears, localMidnight(CivilDate{2031, 1, 1})),
            100);
  EXPECT_EQ(views::ovExpectedAt(std::nullopt, std::nullopt, from), std::nullopt);
  Task t;
  t.ID = "t1";
  // Forty planned days exceed the 31-row limit of ovDaily, so the rows stop at 31 although the
  // plan goes on.
  OVPlan forty{from, from + 24h * 40, 0, ""};
  EXPECT_EQ(ovDaily(std::nullopt, forty, from + 24h * 100, t).size(), 31u);
  EXPECT_TRUE(ovDaily(std::nullopt, std::nullopt, from, t).empty());
}

// ---- The node tree ------------------------------------------------------------------------

class Tree : public agents::testing::AgentsTest {
 protected:
  // Builds a one-day model without tasks. The window is the local day that holds M0, and now lies
  // an hour past its end, so the whole day is over. The stub tree ignores its arguments and
  // returns the same view for any day or session.
  ovModel model(const std::vector<STSession>& sessions) {
    ovIn in;
    in.id = "p";
    in.root = root_;
    in.sdb = sdb_;
    in.from = localMidnight(localCivil(M0).date);
    in.to = in.from + 24h;
    in.now = in.to + 1h;
    const std::string day = formatCivilDate(localCivil(M0).date);
    auto view = std::make_shared<STView>();
    view->Day = day;
    view->Days = std::vector<sessiontree::STDay>{{day, sessions, std::nullopt, 0}};
    in.tree = [view](const std::string&, const std::string&, int64_t) { return view; };
    return buildOVModel(std::move(in));
  }
  // The step at minute 200 lies far outside the session's own 0-30 span on purpose: it feeds the
  // case of a step that no segment holds.
  STSession session(const std::string& id) {
    STSession s;
    s.ID = id;
    s.Agent = "claude-code";
    s.Start = at(0);
    s.End = at(30);
    s.Nodes = {step(5, "read", "read a.cpp"), step(200, "edit", "far away")};
    return s;
  }
};

// Drives answer with valid, malformed and absent ids. In this table a malformed id gives 400 and a
// well-formed one that finds nothing in the window gives 404.
TEST_F(Tree, NodeIdsTable) {
  ovModel m = model({session("cc:1")});
  // Replaces the computed segments with known ones, so that the stretch ids in the table can be
  // written from their bounds.
  m.sess["cc:1"].segs = {{at(0), at(10), "work", 3}, {at(10), at(30), "idle", 0}};
  struct Case {
    std::string id;
    int status;
    std::string message, kind, state;
  } cases[] = {
      {"", 0, "", "day", ""},
      {"day:1999-01-01", 0, "", "day", ""},
      {"sysx", 400, "unknown node", "", ""},
      {"q:1", 400, "unknown node", "", ""},
      {"g:abc", 400, "bad tratto id", "", ""},
      {"g:abc:1", 400, "bad tratto id", "", ""},
      {"g:abc:x:2", 404, "tratto not in this window", "", ""},
      {"x:123", 400, "bad step id", "", ""},
      {"x::5", 400, "bad step id", "", ""},
      {"x:zz:5", 404, "session not in this window", "", ""},
      {"s:nope", 404, "session not in this window", "", ""},
      {"t:off", 404, "nothing off plan in this window", "", ""},
      {"p:Someone@x.org", 404, "person not in this window", "", ""},
      {"s:cc:1", 0, "", "session", "done"},
      // The session code holds ":"; the times come from the end.
      {"g:cc:1:" + std::to_string(unixSeconds(at(0))) + ":" + std::to_string(unixSeconds(at(10))),
       0, "", "tratto", "work"},
      // 30 s after the last segment: that segment through the 60 s pass.
      {"x:cc:1:" + std::to_string(unixNano(at(30) + 30s)), 0, "", "tratto", "idle"},
  };
  for (const Case& c : cases) {
    OVView v;
    OVResult r = m.answer(c.id, v);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.message, c.message) << c.id;
    if (c.status == 0) {
      EXPECT_EQ(v.Node.Kind, c.kind) << c.id;
      EXPECT_EQ(v.Node.State, c.state) << c.id;
    }
  }
  // A step far from every segment: a two-minute "work" stretch without segs.
  OVView v;
  // Minute 200 is 170 minutes past the last segment, well beyond the 60 s tolerance, so answer has
  // to make up a stretch around the step instead of finding one.
  const std::string far = "x:cc:1:" + std::to_string(unixNano(at(200)));
  ASSERT_EQ(m.answer(far, v).status, 0);
  EXPECT_EQ(v.Node.To - v.Node.From, 120s);
  EXPECT_EQ(v.Node.State, "work");
  EXPECT_TRUE(v.Node.Segs.empty());
  EXPECT_FALSE(v.Node.Count);
  EXPECT_EQ(v.Selected, far);
  ASSERT_EQ(v.Children.size(), 1u);
  EXPECT_EQ(v.Children[0].ID, far);
  std::vector<std::string> path;
  for (const OVCrumb& c : v.Path)
    path.push_back(c.Kind);
  EXPECT_EQ(path, (std::vector<std::string>{"day", "session", "tratto", "step"}));
  // The stretch lists its steps one second around its bounds.
  OVView g;
  // The step sits at minute 5 exactly. A stretch starting one second later still lists it; the one
  // below, starting two seconds later, does not.
  ASSERT_EQ(m.answer("g:cc:1:" + std::to_string(unixSeconds(at(5) + 1s)) + ":" +
                         std::to_string(unixSeconds(at(6))),
                     g)
                .status,
            0);
  EXPECT_EQ(g.Children.size(), 1u);
  OVView g2;
  ASSERT_EQ(m.answer("g:cc:1:" + std::to_string(unixSeconds(at(5) + 2s)) + ":" +
                         std::to_string(unixSeconds(at(6))),
                     g2)
                .status,
            0);
  EXPECT_TRUE(g2.Children.empty());
}

// The sub-agent has no task, so it is gathered under "t:off" while the main session stands on its
// own at the day level. Agents is 1 there: only the sub-agent counts.
TEST_F(Tree, DayLevelOfTheMemberViewAndJson) {
  STSession main = session("cc-1");
  STSession sub = session("cc-2");
  sub.Parent = "cc-1";
  sub.Sub = true;
  ovModel m = model({main, sub});
  OVView v;
  ASSERT_EQ(m.answer("", v).status, 0);
  ASSERT_EQ(v.Children.size(), 2u);
  EXPECT_EQ(v.Children[0].ID, "s:cc-1");
  EXPECT_EQ(v.Children[1].ID, "t:off");
  EXPECT_EQ(v.Children[1].Agents, 1);
  Json j = ovViewToJson(v);
  // An empty list is not written the same way everywhere: "marks" and "late" stay as empty arrays,
  // whereas "waits" is left out.
  EXPECT_TRUE(j["marks"].is_array() && j["marks"].empty());
  EXPECT_TRUE(j["now"]["late"].is_array());
  EXPECT_FALSE(j.contains("waits"));
  EXPECT_EQ(j["node"]["kind"], "day");
  OVView off;
  ASSERT_EQ(m.answer("t:off", off).status, 0);
  ASSERT_EQ(off.Children.size(), 1u);
  EXPECT_EQ(off.Children[0].Parent, "t:off");
}

// One linked main session, one sub-agent and one request are followed from the day down to a
// single step, and the path back up is checked at the end.
TEST_F(Tree, TaskRequestSessionStretchStepPath) {
  Task t;
  t.ID = "task1";
  t.Key = "P-1";
  t.Title = "Round the invoices";
  t.Status = "in_progress";
  STSession main = session("cc-1");
  STSession sub = session("cc-2");
  sub.Parent = "cc-1";
  sub.Start = at(3);  // 3 s before would do as well: started during the request
  // The link ties only cc-1 to the task; cc-2 reaches it through its parent. Link and request must
  // be stored before buildOVModel, which reads them.
  planner::plannerLiveLink link;
  link.session = "cc-1";
  link.taskID = "task1";
  link.taskKey = "P-1";
  planner::plannerLivePut(sdb_, link);
  views::ovReqRecord(sdb_, OVRequest{"", at(2), "local", "round them", "cc-1", "task1", "P-1", {}});

  ovIn in;
  in.root = root_;
  in.sdb = sdb_;
  in.from = localMidnight(localCivil(M0).date);
  in.to = in.from + 24h;
  in.now = in.to + 1h;
  in.tasks = in.all = {t};
  const std::string day = formatCivilDate(localCivil(M0).date);
  auto view = std::make_shared<STView>();
  view->Days = std::vector<sessiontree::STDay>{{day, {main, sub}, std::nullopt, 0}};
  in.tree = [view](const std::string&, const std::string&, int64_t) { return view; };
  ovModel m = buildOVModel(std::move(in));
  // The stretch 3-10 is set by hand so that the step id built below, at minute 5, falls inside a
  // real segment.
  m.sess["cc-2"].segs = {{at(3), at(10), "work", 2}};

  OVView v;
  // The same v serves several answers, so the exact child counts and paths below also check that
  // answer replaces what the previous call left.
  ASSERT_EQ(m.answer("", v).status, 0);
  std::vector<std::string> ids;
  for (const OVNode& c : v.Children)
    ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"s:cc-1", "t:task1"}));
  EXPECT_TRUE(v.Children[1].HasChildren);
  EXPECT_EQ(v.Children[1].Agents, 1);
  ASSERT_EQ(v.Requests.size(), 1u);
  const std::string req = v.Requests[0].ID;

  ASSERT_EQ(m.answer("t:task1", v).status, 0);
  // The main session (no request of its own) and the request, by start; the
  // sub-agent the request started is under the request.
  ASSERT_EQ(v.Children.size(), 2u);
  EXPECT_EQ(v.Children[0].ID, "s:cc-1");
  EXPECT_EQ(v.Children[1].ID, req);

  ASSERT_EQ(m.answer(req, v).status, 0);
  ASSERT_EQ(v.Children.size(), 2u);
  EXPECT_EQ(v.Children[0].ID, "s:cc-1");  // clipped to the request
  EXPECT_EQ(v.Children[0].From, at(2));
  EXPECT_EQ(v.Children[1].ID, "s:cc-2");
  // Counts both sessions under the request, the clipped main one included, whereas the task node
  // above counted the sub-agent alone.
  EXPECT_EQ(v.Node.Agents, 2);

  const std::string step = "x:cc-2:" + std::to_string(unixNano(at(5)));
  ASSERT_EQ(m.answer(step, v).status, 0);
  std::vector<std::string> path;
  for (const OVCrumb& c : v.Path)
    path.push_back(c.Kind);
  EXPECT_EQ(path,
            (std::vector<std::string>{"day", "task", "request", "session", "tratto", "step"}));
  // The task crumb shows the task's Key, not its Title.
  EXPECT_EQ(v.Path[1].Title, "P-1");
  EXPECT_EQ(v.Selected, step);
  // The main session's own path leaves the request out.
  ASSERT_EQ(m.answer("s:cc-1", v).status, 0);
  path.clear();
  for (const OVCrumb& c : v.Path)
    path.push_back(c.Kind);
  EXPECT_EQ(path, (std::vector<std::string>{"day", "task", "session"}));
}

}  // namespace
}  // namespace zv::overview
