// The resume marks through memory_get over a real project: the stores write
// their timeline events with the real clock, the marks are set at times given
// by the test (a start reply 5 or 31 minutes back).
#include "briefs/resumededupe.h"
#include "briefs/testing/resumededupe.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "index/testing/env.h"
#include "knowledge/briefseams.h"
#include "knowledge/memoryget.h"
#include "knowledge/memoryset.h"
#include "memory/notestore.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::briefs {
namespace {

using namespace std::chrono_literals;

// The closing line of the short reply, without a newline at its end. Tests compare it as the exact
// end of the answer, so a new wording of the reply has to be made here as well.
constexpr const char* kMore =
    "More: memory_get{topic} for one topic, memory_get{id} for one record, "
    "memory_get{kind:\"full\"} for the whole resume again.";

// The opening words alone tell the short reply from the full text, whatever label, time and list
// of changes follow.
bool isShort(const std::string& text) {
  return hasPrefix(text, "Already in your context: ");
}

class ResumeDedupe : public ::testing::Test {
 protected:
  // The seams are saved before the install, since TearDown puts back what was found here. The
  // empty session source gives "" for every code, so a mark of the session without an agent counts
  // for a named agent too.
  void SetUp() override {
    saved_ = knowledge::briefSeams();
    installResumeDedupe();
    setResumeSessionSource({});
    root_ = env_.root();
    index::testing::writeFile(root_ + "/a.go", "package a\n\nfunc A() {}\n");
    auto st = projects::registryGet(root_);
    ASSERT_TRUE(st.isOk()) << st.status().message();
    st_ = *st;
    auto h = projects::sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }
  void TearDown() override {
    knowledge::setBriefSeams(saved_);
    setResumeSessionSource({});
  }
  void memorySet(const std::string& args) {
    auto r = knowledge::memorySet(st_, sdb_, root_, args);
    ASSERT_TRUE(r.isOk()) << r.status().message();
  }
  // The name in `by` becomes the agent of the timeline event, and that is what decides whether a
  // later short reply sees the reader's own write or somebody else's.
  void note(std::string_view kind, std::string_view title, std::string_view by) {
    auto r = memory::addNoteShared(sdb_, title, "", "", "", kind, by, {}, {});
    ASSERT_TRUE(r.isOk()) << r.status().message();
  }
  // A call here is not only a read: a full answer to a known reader leaves a new mark, so the
  // order of the calls in a test decides what the later ones return.
  std::string get(const std::string& args) { return knowledge::memoryGet(st_, sdb_, root_, args); }
  // The expected first line for a mark of kind "start". The reply works out whole minutes from the
  // real clock, so the short time between taking `at` and the call does not show.
  std::string startLine(SysTime at, int mins) {
    return "Already in your context: the project memory given at session start (" +
           formatLocal(at, "%H:%M:%S") + ", " + std::to_string(mins) + " min ago). Not repeated.\n";
  }

  // The test's own run: no marks to begin with.
  projects::Services run_;
  // Declared after run_ and therefore destroyed before it, so the installation ends while its
  // object still exists. Each test gets a new fixture and with it an empty set of marks.
  projects::Services::Install installed_{run_};
  knowledge::BriefSeams saved_;
  index::testing::IndexEnv env_;
  std::string root_;
  index::StorePtr st_;
  projects::SessionsDBPtr sdb_;
  // The same reader as in plain_ below, once as a value and once as call arguments. The two must
  // stay in step, or marks set directly would not be the ones memory_get looks up.
  const ResumeReader otter_{"s1", "otter"};
  const std::string plain_ = R"({"agent":"otter","_session":"s1"})";
};

TEST(ResumeKeys, KeyAndReader) {
  // The root is trimmed, its ".." resolved and its last slash dropped while "Src" keeps its
  // capital; only the agent is lower-cased. With session and agent blank, as in the next case,
  // both separators remain.
  EXPECT_EQ(resumeServedKey(" /p/Proj/../Src/ ", " s1 ", " Otter "), "/p/Src|s1|otter");
  EXPECT_EQ(resumeServedKey("/p\\Q", "", ""), "/p/Q||");
  struct Case {
    std::string session, agent;
    ResumeReader want;
  };
  // The reader keeps the letter case of the agent, as " Otter " giving "Otter" shows; lower-casing
  // happens only when the key is built. A session code given as agent fills an empty session but
  // never replaces a given one.
  const Case cases[] = {
      {" s ", " Otter ", {"s", "Otter"}},
      {"", "cc-1a2b3c4d", {"cc-1a2b3c4d", ""}},
      {"s9", "cc-1a2b3c4d", {"s9", ""}},
      {"", "CC-1A2B3C4D", {"", "CC-1A2B3C4D"}},  // upper case is a name
      {"", "cc-1a2b3c4", {"", "cc-1a2b3c4"}},
      {"", "", {"", ""}},
  };
  for (const Case& c : cases) {
    knowledge::MemoryGetArgs a;
    a.Session = c.session;
    a.Agent = c.agent;
    EXPECT_EQ(briefs::resumeReader(a), c.want) << c.session << "|" << c.agent;
  }
  EXPECT_EQ(resumeMarkLabel("brief"), "the AGENT BRIEF given when you started");
  EXPECT_EQ(resumeMarkLabel("lock"), "the project memory");
}

// Runs on its own services object, because the later steps compare the exact number of marks held.
// The times are all passed in, so nothing here depends on the clock.
TEST(ResumeKeys, LookupCandidatesValidityForgetAndPrune) {
  projects::Services run;
  projects::Services::Install installed(run);
  const SysTime t = fromUnixSeconds(1'800'000'000);
  const ResumeReader both{"s1", "otter"}, sessionOnly{"s1", ""};
  // A mark of the session before the agent named itself is found by the agent.
  briefs::resumeServedMark("/r", sessionOnly, "start", t);
  ASSERT_TRUE(briefs::resumeServedLookup("/r", both, t + 1min));
  EXPECT_EQ(briefs::resumeServedLookup("/r", both, t + 1min)->kind, "start");
  // ... unless the session is known only from its MCP connection.
  setResumeSessionSource([](const std::string&, std::string_view code) {
    return code == "s1" ? std::string("mcp-connection") : std::string();
  });
  // The one mark held lies under the session without agent. Once the source calls s1 an MCP
  // connection that key is no candidate, and the agent's own key has no mark.
  EXPECT_FALSE(briefs::resumeServedLookup("/r", both, t + 1min));
  {
    // The source is the run's: another object keeps the least form.
    projects::Services other;
    // While this installation lives, marks and session source are those of `other`, which starts
    // empty and so needs its own mark. When the block ends the outer object is back with its
    // source, as the check after it shows.
    projects::Services::Install in(other);
    briefs::resumeServedMark("/r", sessionOnly, "start", t);
    EXPECT_TRUE(briefs::resumeServedLookup("/r", both, t + 1min));
  }
  EXPECT_FALSE(briefs::resumeServedLookup("/r", both, t + 1min));
  // Without this reset the session's mark would stay excluded, and the later "start" mark could
  // not win over the agent's "brief".
  setResumeSessionSource({});
  // The latest valid mark wins; on equal times the reader's own key.
  briefs::resumeServedMark("/r", both, "brief", t);
  EXPECT_EQ(briefs::resumeServedLookup("/r", both, t + 1min)->kind, "brief");
  briefs::resumeServedMark("/r", sessionOnly, "start", t + 10s);
  EXPECT_EQ(briefs::resumeServedLookup("/r", both, t + 1min)->kind, "start");
  // Not yet valid (future) and no longer valid (over 30 minutes).
  EXPECT_FALSE(briefs::resumeServedLookup("/r", both, t - 1s));
  // The agent's own mark is exactly 30 minutes old here and the session's 29 minutes 50 seconds.
  // Eleven seconds later even the younger one, set at t + 10s, is 30 minutes 1 second old and no
  // longer valid.
  EXPECT_TRUE(briefs::resumeServedLookup("/r", both, t + 30min));
  EXPECT_FALSE(briefs::resumeServedLookup("/r", both, t + 30min + 11s));
  // Another session, another project root, or letter case of the root.
  EXPECT_FALSE(briefs::resumeServedLookup("/r", {"s2", "otter"}, t + 1min));
  EXPECT_FALSE(briefs::resumeServedLookup("/R", both, t + 1min));
  // Spaces and a last slash in the root and capitals in the agent lead to the same key, unlike
  // capitals in the root.
  EXPECT_TRUE(briefs::resumeServedLookup(" /r/ ", {"s1", "OTTER"}, t + 1min));
  // Forgetting takes the reader's key and the session's key without agent.
  briefs::resumeServedForget("/r", both);
  EXPECT_FALSE(briefs::resumeServedLookup("/r", both, t + 1min));
  // The count shows that both marks are gone from the table, not merely passed over by the lookup.
  EXPECT_EQ(resumeMarksHeld(), 0u);
  // Neither session nor agent: never marked.
  briefs::resumeServedMark("/r", {"", " "}, "start", t);
  briefs::resumeServedMarkResume("/r", {"", ""}, "text", t);
  EXPECT_EQ(resumeMarksHeld(), 0u);
  // Past 2000 marks, a new mark drops those over 30 minutes older than itself.
  for (int i = 0; i < 2001; ++i)
    briefs::resumeServedMark("/r", {"old" + std::to_string(i), ""}, "start", t);
  // The 2001 marks held are above the limit, so this one does prune, but the old ones are only 25
  // minutes older than it and stay: 2001 + 1 = 2002.
  briefs::resumeServedMark("/r", {"recent", ""}, "start", t + 25min);
  EXPECT_EQ(resumeMarksHeld(), 2002u);
  briefs::resumeServedMarkResume("/r", {"resume", ""}, "x", t + 40min);  // resume marks never prune
  EXPECT_EQ(resumeMarksHeld(), 2003u);
  // Age is measured from the new mark's time. The 2001 marks at t are 31 minutes older and go;
  // "recent" is 6 minutes older and "resume" is 9 minutes later, so both stay beside "new".
  briefs::resumeServedMark("/r", {"new", ""}, "start", t + 31min);
  EXPECT_EQ(resumeMarksHeld(), 3u);
}

TEST(ResumeKeys, SameText) {
  // A mark without a hash matches no text, not even an empty one.
  ResumeMark m{fromUnixSeconds(1), "resume", ""};
  EXPECT_FALSE(briefs::resumeSameText(m, ""));
  projects::Services run;
  projects::Services::Install installed(run);
  briefs::resumeServedMarkResume("/r", {"s", ""}, "the text", fromUnixSeconds(1));
  auto got = briefs::resumeServedLookup("/r", {"s", ""}, fromUnixSeconds(2));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->textHash.size(), 64u);
  EXPECT_TRUE(briefs::resumeSameText(*got, "the text"));
  // The hash covers the exact text, so one added space already makes it another text.
  EXPECT_FALSE(briefs::resumeSameText(*got, "the text "));
}

TEST_F(ResumeDedupe, StartReplyFiveMinutesBackIsNotRepeated) {
  // The session-start call marks the reader.
  get(R"({"agent":"otter","_session":"s1","start_source":"startup"})");
  auto m = briefs::resumeServedLookup(root_, otter_, nowTime());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "start");

  const SysTime at = nowTime() - 5min;
  // Replaces the fresh mark of the call above with one five minutes old, which gives the reply a
  // known time and age to print.
  briefs::resumeServedMark(root_, otter_, "start", at);
  EXPECT_EQ(get(plain_), startLine(at, 5) + "Changes since then: none.\n" + kMore);
  // The same under the session code as agent, with the session not given.
  const SysTime at2 = nowTime() - 7min;
  // The mark is set under the code as session with no agent. The call below gives the code as
  // agent only, and resumeReader turns that into the same reader.
  briefs::resumeServedMark(root_, {"cc-0123abcd", ""}, "brief", at2);
  EXPECT_EQ(get(R"({"agent":"cc-0123abcd"})"),
            "Already in your context: the AGENT BRIEF given when you started (" +
                formatLocal(at2, "%H:%M:%S") + ", 7 min ago). Not repeated.\n" +
                "Changes since then: none.\n" + kMore);
}

TEST_F(ResumeDedupe, FullAfterThirtyMinutesOrAnotherAgentsChange) {
  briefs::resumeServedMark(root_, otter_, "start", nowTime() - 31min);
  EXPECT_FALSE(isShort(get(plain_)));

  // Clears the resume mark that the full answer has just left, so the next step rests on the start
  // mark alone.
  briefs::resumeServedForget(root_, otter_);
  briefs::resumeServedMark(root_, otter_, "start", nowTime() - 5min);
  // The store stamps the event with the real clock. The mark lies five minutes back, so the write
  // falls after it and counts as a change by somebody else.
  note("decision", "use argon2", "beaver");
  EXPECT_FALSE(isShort(get(plain_)));

  // An event with no agent at all is somebody else's too.
  briefs::resumeServedForget(root_, otter_);
  briefs::resumeServedMark(root_, otter_, "start", nowTime() - 5min);
  note("todo", "anonymous", "");
  EXPECT_FALSE(isShort(get(plain_)));
}

TEST_F(ResumeDedupe, OwnWritesListedNewestFirst) {
  const SysTime at = nowTime() - 5min;
  briefs::resumeServedMark(root_, otter_, "start", at);
  note("note", "first of mine", "otter");
  // The other spelling of the name still counts as the reader's own write, while the row prints it
  // as it was written.
  note("note", "second of mine", "Otter");
  const std::string got = get(plain_);
  ASSERT_TRUE(hasPrefix(got, startLine(at, 5) + "Your own writes since then (newest first):\n"))
      << got;
  // The pattern wants the two rows directly after each other, the second write first. Clock time
  // and note number come from the real run, so only their form is checked.
  const std::regex row(R"(  \d\d:\d\d note created by Otter \[n_\d+\]: second of mine\n)"
                       R"(  \d\d:\d\d note created by otter \[n_\d+\]: first of mine\n)");
  EXPECT_TRUE(std::regex_search(got, row)) << got;
  EXPECT_TRUE(hasSuffix(got, kMore));
}

TEST_F(ResumeDedupe, UnchangedResumeIsTheShortReplyChangedIsFull) {
  memorySet(R"({"agent":"otter","topic":"auth.login","summary":"login checks passwords",)"
            R"("status":"half done","next":"add lockout"})");
  const std::string first = get(plain_);
  ASSERT_FALSE(isShort(first));
  // The first call was full and left a resume mark with the hash of its text. The same text now
  // gives the same hash, and the memory_set came before the mark, so no change is listed.
  const std::string second = get(plain_);
  EXPECT_TRUE(hasPrefix(second, "Already in your context: the resume (")) << second;
  EXPECT_TRUE(second.find("Changes since then: none.\n") != std::string::npos);
  // The reader's own write changes the resume text: full again.
  memorySet(R"({"agent":"otter","topic":"auth.login","summary":"lockout added",)"
            R"("status":"done","next":"tests"})");
  // For a resume mark the text itself decides: an own write that alters it brings the whole resume
  // again. That answer is marked with the new hash, so the call after it is short once more.
  EXPECT_FALSE(isShort(get(plain_)));
  EXPECT_TRUE(isShort(get(plain_)));
}

TEST_F(ResumeDedupe, KindFullAlwaysFullAndMarkedTopicNeverLooksNorMarks) {
  briefs::resumeServedMark(root_, otter_, "start", nowTime() - 5min);
  // The kind is matched without regard to letter case. It passes over the valid start mark when
  // answering, yet its own answer is marked, which turns the kind to "resume".
  const std::string full = get(R"({"agent":"otter","_session":"s1","kind":"Full"})");
  EXPECT_FALSE(isShort(full));
  auto m = briefs::resumeServedLookup(root_, otter_, nowTime());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "resume");
  EXPECT_FALSE(isShort(get(R"({"agent":"otter","_session":"s1","kind":"full"})")));
  EXPECT_TRUE(hasPrefix(get(plain_), "Already in your context: the resume ("));

  briefs::resumeServedForget(root_, otter_);
  const SysTime at = nowTime() - 5min;
  briefs::resumeServedMark(root_, otter_, "start", at);
  EXPECT_FALSE(isShort(get(R"({"agent":"otter","_session":"s1","topic":"auth.login"})")));
  m = briefs::resumeServedLookup(root_, otter_, nowTime());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "start");
  // Comparing the time as well as the kind shows that the topic call did not renew the mark.
  EXPECT_EQ(m->at, at);
}

TEST_F(ResumeDedupe, SessionCodeAgentAndNoReader) {
  ASSERT_FALSE(isShort(get(R"({"agent":"cc-0123abcd"})")));
  EXPECT_TRUE(briefs::resumeServedLookup(root_, {"cc-0123abcd", ""}, nowTime()));
  EXPECT_TRUE(isShort(get(R"({"agent":"cc-0123abcd"})")));

  // Removes the one mark of this test so far, so the final count speaks only for the calls without
  // a reader.
  briefs::resumeServedForget(root_, {"cc-0123abcd", ""});
  EXPECT_FALSE(isShort(get("{}")));
  // Asked twice because the first call could not show the fault of a mark kept for nobody; only a
  // second one would then be short.
  EXPECT_FALSE(isShort(get("{}")));
  EXPECT_FALSE(isShort(get(R"({"agent":" ","_session":""})")));
  EXPECT_EQ(resumeMarksHeld(), 0u);
}

}  // namespace
}  // namespace zv::briefs
