/*
 * Checks the session binding of REST calls, the declared names and their use in timeline events,
 * against a session store and one registered project. The first two tests build requests, pass
 * them through the fixture's binding helper and read the resulting sessions back. The third sends
 * a request through the project router, and the last emits events into the timeline and lists them
 * again. Those two install the process-wide binding hooks and clear them at their end.
 */
#include "agents/identity.h"

#include <gtest/gtest.h>

#include "agents/binding.h"
#include "agents/subagents.h"
#include "agents/testing/env.h"
#include "base/agentname.h"
#include "base/settings.h"
#include "projects/timeline.h"
#include "web/agentident.h"
#include "web/projectrouter.h"
#include "web/recorder.h"
#include "web/routes.h"

namespace zv::agents {
namespace {

using namespace std::chrono_literals;

class RestBinding : public testing::AgentsTest {
 protected:
  // The base fixture sets up first; the update then makes root_ the only project, p1, which is the
  // id the router test puts in its path.
  void SetUp() override {
    testing::AgentsTest::SetUp();
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "p1", root_, false}};
    });
  }
  // A loopback call that is not a browser, to the registered project.
  static web::Request call(std::string_view target, std::string_view agent = "") {
    web::Request r = web::Request::make("GET", target);
    r.remoteAddr = "127.0.0.1:40000";
    if (!agent.empty()) r.setHeader("X-Zorvane-Agent", agent);
    return r;
  }
  // Works on a copy, so that the caller's request stays as it was built, and takes the time as an
  // argument, which lets a test expect an exact LastSeen.
  std::string bind(web::Request r, SysTime at) {
    web::withAgentIdent(r);
    return agentRESTBind(r, root_, at);
  }
  // An unknown code fails the test but still yields an empty session, so the field checks that
  // follow never touch an empty optional.
  AgentSession get(const std::string& code) {
    auto s = agentSessionGet(code, root_, sdb_);
    EXPECT_TRUE(s.has_value()) << code;
    return s.value_or(AgentSession{});
  }
};

TEST_F(RestBinding, HostSessionFromQueryOrHeader) {
  web::Request q = call("/x?session=abc&provider=Codex");
  q.setHeader("X-Zorvane-Session", "ignored");
  // The query's abc wins over the header's "ignored", and the provider is matched in lower case:
  // Codex gives the code of codex.
  const std::string cx = bind(q, now_);
  EXPECT_EQ(cx, agentSessionCode("codex", "abc"));
  EXPECT_EQ(get(cx).Source, "rest");
  EXPECT_EQ(get(cx).ProviderSession, "abc");
  // No provider: a Claude Code session; the header serves without a query.
  web::Request h = call("/x");
  h.setHeader("X-Zorvane-Session", "abc");
  EXPECT_EQ(bind(h, now_), agentSessionCode("claude-code", "abc"));
  // A 201-byte id or one with a blank is dropped: with a codename the call
  // goes to the session that declared it; without one nothing is bound.
  const std::string long201 = "/x?session=" + std::string(201, 'a');
  EXPECT_EQ(bind(call(long201), now_), "");
  // No session has declared otter yet, so the codename finds nothing. The next call declares it on
  // abc, after which the same oversized id leads to that session, so the order of these calls
  // matters.
  EXPECT_EQ(bind(call(long201, "otter"), now_), "");
  EXPECT_EQ(bind(call("/x?session=abc", "otter"), now_), agentSessionCode("claude-code", "abc"));
  EXPECT_EQ(bind(call(long201, "otter"), now_), agentSessionCode("claude-code", "abc"));
  EXPECT_EQ(bind(call("/x?session=a%20b", "otter"), now_), agentSessionCode("claude-code", "abc"));
  // A dashboard request is never bound.
  web::Request d = call("/x?session=abc");
  // This header alone makes the difference: without it the same target would be bound to session
  // abc.
  d.setHeader("Sec-Fetch-Site", "same-origin");
  EXPECT_EQ(bind(d, now_), "");
}

TEST_F(RestBinding, SiblingsDeclaringOneNameAndTopLevelNames) {
  // Two sub-agents of one conversation declare otter: the later continues
  // the earlier, which is active again and counts one resume more.
  const std::string first = bind(call("/x?session=conv&subagent=s1", "otter"), now_);
  const std::string parent = agentSessionCode("claude-code", "conv");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(get(first).Parent, parent);
  EXPECT_EQ(get(first).Declared, "otter");
  // Ends the first session by hand, so that the checks below can tell a revived session from one
  // that was never closed.
  agentSessionUpdate(sdb_, first, [](AgentSession& s) {
    s.Status = "ended";
    s.EndReason = "stop";
    s.Ended = s.LastSeen;
  });
  const std::string later = bind(call("/x?session=conv&subagent=s2", "otter"), now_ + 5s);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(get(later).MergedInto, first);
  AgentSession sib = get(first);
  EXPECT_EQ(sib.Status, "active");
  EXPECT_EQ(sib.EndReason, "");
  EXPECT_EQ(sib.Ended, SysTime{});
  EXPECT_EQ(sib.Resumes, 1);
  EXPECT_EQ(sib.LastSeen, now_ + 5s);
  // The merged session shows the name it shares with the session it continues, but keeps its own
  // code in the brackets.
  EXPECT_EQ(agentSessionDisplayName(later), "otter (" + later + ")");
  // The conversation itself, named otter, takes the child that works as otter.
  EXPECT_EQ(bind(call("/x?session=conv", "otter"), now_ + 6s), first);

  // A top-level session keeps its name against a later REST name; a call
  // attributed to it over MCP renames it.
  EXPECT_EQ(bind(call("/x?session=top", "heron"), now_), agentSessionCode("claude-code", "top"));
  const std::string top = agentSessionCode("claude-code", "top");
  bind(call("/x?session=top", "kim"), now_);
  EXPECT_EQ(get(top).Declared, "heron");
  agentSessionDeclare(top, R"({"q":1,"agent":"kim"})");
  EXPECT_EQ(get(top).Declared, "kim");
  EXPECT_EQ(agentSessionDisplayName(top), "kim (" + top + ")");
  // Names that may not be declared change nothing.
  for (const char* bad : {"Hook", "session-1", "cc-0a1b2c3d"})
    agentSessionDeclareName(top, bad);
  EXPECT_EQ(get(top).Declared, "kim");
  EXPECT_EQ(agentSessionDisplayName(agentSessionCode("codex", "nobody")),
            agentSessionCode("codex", "nobody") + " (waiting for its name)");
  EXPECT_EQ(agentSessionDisplayName("otter"), "otter");
}

TEST_F(RestBinding, RouterKeepsTheSessionForTheHandler) {
  ASSERT_TRUE(web::installProjectRouter().isOk());
  installAgentBinding();
  // Starts with a value that is no session code, so a handler that was never called differs from
  // one that got no session ("").
  std::string seen = "unset";
  ASSERT_TRUE(web::setProjectHandler("apiStats", [&](web::Response& w, web::Request& r,
                                                     const web::ProjectRouteArgs&) {
                seen = web::agentSessionOfRequest(r);
                // An unusual status shows that the response came from this handler.
                w.setStatus(299);
              }).isOk());
  web::TestResponse w;
  web::Request r = call("/api/project/p1/stats?session=abc&provider=gemini", "otter");
  r.setHeader("Host", "127.0.0.1:8766");
  web::routeProject(w, r, "p1", "stats");
  EXPECT_EQ(w.status(), 299);
  EXPECT_EQ(seen, agentSessionCode("gemini", "abc"));
  // The hooks outlive the fixture, so they are emptied for the tests that run afterwards.
  web::setAgentRESTBind({});
  setAgentDisplayName({});
}

TEST_F(RestBinding, TimelineEventsCarryTheDeclaredName) {
  installAgentBinding();
  const std::string parent = bind(call("/x?session=conv"), now_);
  const std::string child = bind(call("/x?session=conv&subagent=s1", "otter"), now_);
  ASSERT_FALSE(child.empty());
  const std::string plain = bind(call("/x?session=plain"), now_);
  // Pairs an emitted event with the fields expected in the store. A code at the start of the
  // summary becomes the name, while one further in stays; a given session and parent are kept; a
  // code without a name and an agent that is no code keep their text.
  struct Case {
    projects::Event in;
    std::string agent, session, parent, summary;
  } cases[] = {
      {{.Agent = child, .Kind = "memory", .Action = "set", .Summary = child + " wrote a note"},
       "otter",
       child,
       parent,
       "otter wrote a note"},
      {{.Agent = child,
        .Kind = "memory",
        .Action = "set",
        .Summary = "note by " + child,
        .Session = "s-given",
        .Parent = "p-given"},
       "otter",
       "s-given",
       "p-given",
       "note by " + child},
      {{.Agent = plain, .Kind = "memory", .Action = "set", .Summary = plain + " x"},
       plain,
       plain,
       "",
       plain + " x"},
      {{.Agent = "heron", .Kind = "memory", .Action = "set", .Summary = "heron x"},
       "heron",
       "",
       "",
       "heron x"},
  };
  int n = 0;
  for (Case& c : cases) {
    c.in.ID = "e-" + std::to_string(++n);
    projects::emitEvent(root_, c.in);
  }
  std::vector<projects::Event> got = projects::listEvents(sdb_, {});
  ASSERT_EQ(got.size(), 4u);
  for (const Case& c : cases) {
    const projects::Event* e = nullptr;
    // The summaries differ from case to case, so they serve as the key and the order of the
    // listing does not matter.
    for (const auto& g : got)
      if (g.Summary == c.summary) e = &g;
    ASSERT_NE(e, nullptr) << c.summary;
    EXPECT_EQ(e->Agent, c.agent) << c.summary;
    EXPECT_EQ(e->Session, c.session) << c.summary;
    EXPECT_EQ(e->Parent, c.parent) << c.summary;
  }
  web::setAgentRESTBind({});
  setAgentDisplayName({});
}

}  // namespace
}  // namespace zv::agents
