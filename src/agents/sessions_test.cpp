/*
 * Runs the agent-session registry end to end: codes and default names, the stored form, loading,
 * merge chains, code collisions, and removal by a fresh start or a deletion. Sessions come in
 * through agentSessionEnsure, are bent into shape with agentSessionUpdate, and are then read back
 * from memory (agentSessionGet) or from the table (stored, dump). The registry is reached without
 * a handle, so the calls inside a test share it; agentRegistryLocked gives access to its raw
 * state. Passing nullptr instead of sdb_ keeps a session in memory only, which several tests use
 * to tell the two copies apart.
 */
#include "agents/sessions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/archivednames.h"
#include "agents/tasks.h"
#include "agents/testing/env.h"
#include "base/agentname.h"
#include "platform/process.h"
#include "projects/freshstart.h"
#include "projects/testing/helpers.h"

namespace zv::agents {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::AgentsTest;

// Codes computed by python3's hashlib from the type, a zero byte and the
// trimmed, lower-cased id.
std::vector<std::string> pythonCodes(const std::vector<std::pair<std::string, std::string>>& in) {
  // The prefix comes from the type, with 'ag' for one not in P, followed by '-' and the first 8
  // hex digits of the hash. Doing it in another language keeps the expected codes independent of
  // the C++ being tested.
  std::string script =
      "import hashlib,sys\n"
      "P={'claude-code':'cc','codex':'cx','gemini':'gm','cursor':'cu'}\n"
      "for l in sys.stdin.read().split('\\n'):\n"
      "  if not l: continue\n"
      "  t,i=l.split('\\t')\n"
      "  h=hashlib.sha256(t.encode()+b'\\0'+i.strip().lower().encode()).hexdigest()\n"
      "  print(P.get(t,'ag')+'-'+h[:8])\n";
  // One "type<tab>id" line per pair, so neither part may hold a tab or a newline; the script
  // splits on both.
  std::string input;
  for (const auto& [t, id] : in)
    input += t + "\t" + id + "\n";
  platform::ProcessSpec s;
  s.argv = {"python3", "-c", script};
  s.stdinBytes = input;
  auto r = platform::runProcess(s);
  // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failed run the
  // text is empty or short, and the caller's size check stops the test.
  EXPECT_TRUE(r.isOk() && r.value().ok());
  std::vector<std::string> out;
  std::string text = r.isOk() ? r.value().out : "";
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find('\n', p);
    out.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

// Each code is compared with the one computed by the script from the normalised type, so a row
// checks both the alias (openai gives codex, an unknown or empty host gives other) and the hash.
TEST_F(AgentsTest, CodesMatchHashlibAndEnsureRefusesBadIDs) {
  const struct {
    const char* host;  // as a caller passes it
    const char* type;  // normalised
    const char* id;
  } cases[] = {
      {"claude-code", "claude-code", "abc"},
      {"Codex", "codex", "abc"},
      {"openai", "codex", "x-1"},
      {"gemini-cli", "gemini", "g1"},
      {"Cursor", "cursor", "c1"},
      {"my-mcp-client", "other", "z"},
      {"", "other", "empty-type"},
      {"claude-code", "claude-code", "parent-1#agent.7"},
  };
  std::vector<std::pair<std::string, std::string>> in;
  for (const auto& c : cases)
    in.emplace_back(c.type, c.id);
  std::vector<std::string> want = pythonCodes(in);
  // The loop below indexes want by case, so a short answer from python has to end the test here.
  ASSERT_EQ(want.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto s = agentSessionEnsure(root_, sdb_, cases[i].host, cases[i].id, "hook", now_);
    ASSERT_TRUE(s) << cases[i].id;
    EXPECT_EQ(s->ID, want[i]) << cases[i].host << " " << cases[i].id;
    EXPECT_EQ(s->AgentType, cases[i].type);
    EXPECT_TRUE(isAgentSessionCode(s->ID)) << s->ID;
  }
  // One conversation whatever the case; the first spelling is kept.
  auto a = agentSessionEnsure(root_, sdb_, "claude-code", "ABC-123", "hook", now_);
  auto b = agentSessionEnsure(root_, sdb_, "claude-code", "abc-123", "hook", now_);
  ASSERT_TRUE(a && b);
  // The id is lower-cased before hashing, so ABC-123 and abc-123 share one code and thereby one
  // session.
  EXPECT_EQ(a->ID, b->ID);
  EXPECT_EQ(b->ProviderSession, "ABC-123");

  // Although the code is computed from a trimmed id, an id with blanks around it is refused, not
  // trimmed. The others are an empty id, one character too many, an inner space, a non-ASCII
  // letter and a tab.
  for (std::string bad :
       {std::string(" abc"), std::string("abc "), std::string(""), std::string(201, 'x'),
        std::string("a b"), std::string("caf\xC3\xA9"), std::string("a\tb")})
    EXPECT_FALSE(agentSessionEnsure(root_, sdb_, "codex", bad, "hook", now_)) << bad;
  // The upper limit is inclusive: 200 characters pass, 201 above do not.
  EXPECT_TRUE(agentSessionEnsure(root_, sdb_, "codex", std::string(200, 'x'), "hook", now_));
}

TEST_F(AgentsTest, DefaultNames) {
  // Each row: names the live claude-code sessions of the root are given,
  // then the name of the next one.
  const struct {
    // The rows fit one rule: the larger of the session count and the highest number in use, plus
    // one. Names 1 and 7 give 8 by number; "otter" and "Claude Code x" carry no number, so the
    // count of 2 gives 3.
    std::vector<std::string> live;
    std::string next;
  } cases[] = {
      {{}, "Claude Code 1"},
      {{"Claude Code 1", "Claude Code 7"}, "Claude Code 8"},
      {{"Claude Code 1", "Claude Code 2", "Claude Code 3"}, "Claude Code 4"},
      {{"otter", "Claude Code x"}, "Claude Code 3"},
  };
  int root = 0;
  for (const auto& c : cases) {
    // A root of its own for each row, since sessions of earlier rows stay in the registry and
    // would otherwise raise the number.
    std::string r = env_.makeRoot("names" + std::to_string(root++));
    int i = 0;
    for (const std::string& name : c.live) {
      // The root is part of the id because a code depends on type and id alone; a bare "0" would
      // name the same session in each row.
      auto s = agentSessionEnsure(r, nullptr, "claude-code", r + "-" + std::to_string(i++), "hook",
                                  now_);
      ASSERT_TRUE(s);
      agentSessionUpdate(nullptr, s->ID, [&](AgentSession& x) { x.Name = name; });
    }
    auto n = agentSessionEnsure(r, nullptr, "claude-code", r + "-new", "hook", now_);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Name, c.next);
  }
  // Sub-agents, merged sessions, other types and other roots are not counted.
  std::string r = env_.makeRoot("mixed");
  auto top = agentSessionEnsure(r, nullptr, "claude-code", "top", "hook", now_);
  auto sub = agentSessionEnsure(r, nullptr, "claude-code", "top#a1", "hook", now_);
  auto merged = agentSessionEnsure(r, nullptr, "claude-code", "m", "hook", now_);
  ASSERT_TRUE(top && sub && merged);
  // The names 9 and 8 are bait: if the sub-agent counted, the next name would be Claude Code 10,
  // and if the merged session counted, Claude Code 9. Only top, named Claude Code 1, may count,
  // which gives 2.
  agentSessionUpdate(nullptr, sub->ID, [&](AgentSession& x) {
    x.Parent = top->ID;
    x.Name = "Claude Code 9";
  });
  agentSessionUpdate(nullptr, merged->ID, [&](AgentSession& x) {
    x.MergedInto = top->ID;
    x.Name = "Claude Code 8";
  });
  agentSessionEnsure(r, nullptr, "codex", "cx", "hook", now_);
  EXPECT_EQ(agentSessionEnsure(r, nullptr, "claude-code", "next", "hook", now_)->Name,
            "Claude Code 2");
  // The codex session made above is number 1 of its own type, and the claude-code sessions do not
  // move it.
  EXPECT_EQ(agentSessionEnsure(r, nullptr, "codex", "cx2", "hook", now_)->Name, "Codex 2");
  // A host of unknown type is normalised to other, whose label is "Agent".
  EXPECT_EQ(agentSessionEnsure(r, nullptr, "my-tool", "o", "hook", now_)->Name, "Agent 1");
}

// A number counts only when the name is the label, exactly one space and a positive integer up to
// the end. A plus sign is accepted; zero, a negative number, a second space, trailing text or
// another label all give 0, which stands for no number.
TEST(AgentNameNumber, Table) {
  const struct {
    const char* name;
    const char* label;
    int64_t n;
  } cases[] = {
      {"Claude Code 3", "Claude Code", 3},           {"Claude Code", "Claude Code", 0},
      {"Claude Code x", "Claude Code", 0},           {"Claude Code -2", "Claude Code", 0},
      {"Claude Code +4", "Claude Code", 4},          {"Claude Code 0", "Claude Code", 0},
      {"Claude Code  3", "Claude Code", 0},          {"Codex 12", "Claude Code", 0},
      {"Claude Code 3 · Explore", "Claude Code", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agentNameNumber(c.name, c.label), c.n) << c.name;
}

TEST_F(AgentsTest, StoredFormAndNoSecondWrite) {
  auto s = agentSessionEnsure(root_, sdb_, "claude-code", "conv-1", "hook", now_);
  ASSERT_TRUE(s);
  // The whole table is kept as text, so the comparison after the second ensure would show a write
  // to any row.
  const std::string before = dump("agent_sessions");
  // Without this, two empty dumps would compare equal below and prove nothing.
  ASSERT_NE(before, "");
  auto j = parseJSON(stored("agent_sessions", s->ID));
  ASSERT_TRUE(j && j->is_object());
  // These keys are written even when their value is zero, as with ended and resumes on a new
  // session.
  for (const char* k :
       {"id", "name", "agent_type", "source", "root", "started", "last_seen", "resumes",
        "mcp_calls", "status", "ended", "last_activity", "cache_start_at", "detached_at"})
    EXPECT_TRUE(j->contains(k)) << k;
  // These are left out while empty or zero, so a reader has to take a missing key as the default.
  for (const char* k : {"client", "model", "task_id", "merged_into", "parent", "compactions",
                        "notice_at", "cache_ttl_min"})
    EXPECT_FALSE(j->contains(k)) << k;
  // A session that has not ended carries the zero time, written as year 1 and not as null or an
  // empty string.
  EXPECT_EQ((*j)["ended"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*j)["started"], formatRFC3339Nano(now_));
  EXPECT_EQ((*j)["provider"], "anthropic");
  EXPECT_EQ((*j)["machine"], "devbox");
  EXPECT_EQ((*j)["user"], "local");
  EXPECT_EQ((*j)["status"], "active");
  auto back = decodeAgentSession(stored("agent_sessions", s->ID));
  ASSERT_TRUE(back);
  // Decoding and encoding again must give the same bytes; otherwise a plain load and save would
  // alter rows.
  EXPECT_EQ(encodeAgentSession(*back), stored("agent_sessions", s->ID));

  // A second ensure moves LastSeen in memory only.
  auto again = agentSessionEnsure(root_, sdb_, "claude-code", "conv-1", "hook", now_ + hours(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->LastSeen, now_ + hours(1));
  EXPECT_EQ(again->Name, s->Name);
  EXPECT_EQ(dump("agent_sessions"), before);
  // No root and no database are passed, so the later time can only come from the registry's
  // memory.
  EXPECT_EQ(agentSessionGet(s->ID, "", nullptr)->LastSeen, now_ + hours(1));
}

// When the database is opened later, a stored row must not replace a session already live in
// memory, while rows unknown to memory are added.
TEST_F(AgentsTest, LoadKeepsTheRecordInMemory) {
  // Made while the project's database was not open: kept in memory only.
  auto mem = agentSessionEnsure(root_, nullptr, "codex", "live", "rest", now_);
  ASSERT_TRUE(mem);
  AgentSession old = *mem;
  old.Name = "Stored Name";
  // Same ID as the live session but another name, so the name read back tells which copy won.
  put("agent_sessions", old.ID, encodeAgentSession(old));
  AgentSession other;
  other.ID = "cx-0000beef";
  other.Name = "Codex 5";
  other.AgentType = "codex";
  // The trailing slash here and the "//." in the query below spell the same root; both must match
  // after the paths are normalised.
  other.Root = root_ + "/";
  put("agent_sessions", other.ID, encodeAgentSession(other));
  // A row that cannot be decoded is skipped and does not stop the load, so the list below still
  // has two entries.
  put("agent_sessions", "junk", "not json");

  auto got = agentSessionGet(mem->ID, root_, sdb_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Codex 1");
  std::vector<AgentSession> all = agentSessionsFor(root_ + "//.", sdb_);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, mem->ID);  // newest LastSeen first
  EXPECT_EQ(all[1].ID, other.ID);
  // A directory below the root is a root of its own; matching is not by prefix.
  EXPECT_TRUE(agentSessionsFor(root_ + "/Other", sdb_).empty());
}

// Two ways to resolve a merge: agentSessionFollowLocked only walks the chain, while
// agentSessionCanonical also brings an ended target back to life and saves it.
TEST_F(AgentsTest, FollowAndCanonical) {
  // a -> b -> c -> d -> e -> f, and g -> missing.
  std::vector<std::string> codes;
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g"})
    codes.push_back(agentSessionEnsure(root_, sdb_, "claude-code", id, "hook", now_)->ID);
  // Stops at i = 4, so e points to f, f stays unmerged and g is left for its own case.
  for (size_t i = 0; i + 2 < codes.size(); ++i)
    agentSessionUpdate(sdb_, codes[i], [&](AgentSession& s) { s.MergedInto = codes[i + 1]; });
  agentSessionUpdate(sdb_, codes[6], [&](AgentSession& s) { s.MergedInto = "cc-00000000"; });
  agentSessionUpdate(sdb_, codes[5], [&](AgentSession& s) {
    s.Status = "ended";
    s.EndReason = "stale";
    s.Ended = now_;
  });
  AgentSession a = *agentSessionGet(codes[0], "", nullptr);
  AgentSession g = *agentSessionGet(codes[6], "", nullptr);
  // The Locked functions take the registry state, so they are called inside this callback and not
  // on their own.
  agentRegistryLocked([&](AgentRegistryState& st) {
    // The walk stops after four hops: a, b, c, d, e. It returns e although e is itself merged into
    // f, which also bounds a chain that loops.
    EXPECT_EQ(agentSessionFollowLocked(st, a).ID, codes[4]);
    // When the target is not known the walk stays on the last session it found, here g itself.
    EXPECT_EQ(agentSessionFollowLocked(st, g).ID, codes[6]);
  });
  // Canonical of d (two hops to the ended f) reactivates f.
  AgentSession d = *agentSessionGet(codes[3], "", nullptr);
  AgentSession c = agentSessionCanonical(sdb_, d, now_ + minutes(5));
  EXPECT_EQ(c.ID, codes[5]);
  EXPECT_EQ(c.Status, "active");
  EXPECT_EQ(c.EndReason, "");
  EXPECT_EQ(c.Ended, SysTime{});
  EXPECT_EQ(c.LastSeen, now_ + minutes(5));
  // The reactivation has to reach the table too, or a reload would bring f back as ended.
  auto onDisk = decodeAgentSession(stored("agent_sessions", codes[5]));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->Status, "active");
  // An unmerged ended session comes back unchanged.
  AgentSession e2 = *agentSessionEnsure(root_, sdb_, "claude-code", "h", "hook", now_);
  agentSessionUpdate(sdb_, e2.ID, [&](AgentSession& s) { s.Status = "ended"; });
  // e2 is a copy, so the update above changed the registry's record and not this one.
  e2.Status = "ended";
  EXPECT_EQ(agentSessionCanonical(sdb_, e2, now_).Status, "ended");
  EXPECT_EQ(agentSessionCanonical(sdb_, g, now_).ID, codes[6]);
}

// Codes hold only 32 bits of the hash, so two conversations can meet on one. The session is then
// shared, and a single log line names both, however many calls follow.
TEST_F(AgentsTest, CodeCollisionLogsOneLine) {
  // A stored record made by another conversation under the same code.
  const std::string code = agentSessionCode("codex", "mine");
  AgentSession theirs;
  // Giving the code of "mine" to a record with another provider session forces the clash without
  // searching for a real one.
  theirs.ID = code;
  theirs.Name = "Codex 1";
  theirs.AgentType = "codex";
  theirs.ProviderSession = "Theirs-Session";
  theirs.Root = root_;
  theirs.Status = "active";
  put("agent_sessions", code, encodeAgentSession(theirs));
  projects::testing::LogCapture log;
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(agentSessionEnsure(root_, sdb_, "codex", "mine", "hook", now_)->ID, code);
  agentSessionEnsure(root_, sdb_, "codex", "THEIRS-SESSION", "hook", now_);  // same spelling
  int n = 0;
  for (const std::string& l : log.lines())
    if (l.find("is shared by host sessions") != std::string::npos) {
      ++n;
      // The line has to name the code and both ids in quotes, so the two conversations can be
      // found from it.
      EXPECT_NE(l.find(code), std::string::npos) << l;
      EXPECT_NE(l.find("\"Theirs-Session\""), std::string::npos) << l;
      EXPECT_NE(l.find("\"mine\""), std::string::npos) << l;
    }
  EXPECT_EQ(n, 1);
}

// A fresh start drops a session silent for hours along with its task and connection, keeps one
// seen lately, and leaves the old name's number in the archive so it is not handed out again.
TEST_F(AgentsTest, FreshStartRemovesMovedSessionsAndNumbersAfterTheArchive) {
  installAgentFreshStart();
  // An old session named Claude Code 12 and a live Claude Code 2.
  auto old = agentSessionEnsure(root_, sdb_, "claude-code", "old", "hook", now_ - hours(3));
  auto live = agentSessionEnsure(root_, sdb_, "claude-code", "live", "hook", now_ - hours(3));
  ASSERT_TRUE(old && live);
  agentSessionUpdate(sdb_, old->ID, [](AgentSession& s) { s.Name = "Claude Code 12"; });
  agentSessionUpdate(sdb_, live->ID, [](AgentSession& s) { s.Name = "Claude Code 2"; });
  AgentTask oldTask = agentTaskEnsureForSession(root_, sdb_, now_, *old);
  AgentTask liveTask = agentTaskEnsureForSession(root_, sdb_, now_, *live);
  agentRegistryLocked([&](AgentRegistryState& st) {
    // One connection for each session, to show that bindings go only with the session they point
    // to.
    st.connSessions["conn-old"] = old->ID;
    st.connSessions["conn-live"] = live->ID;
  });
  // The live one was seen a minute ago (in memory only).
  agentSessionEnsure(root_, sdb_, "claude-code", "live", "hook", now_ - minutes(1));

  // The ensure just above did not write, so the live session's recent time exists only in memory.
  // Its survival shows that the choice goes by the registry's LastSeen and not by the stored row.
  projects::FreshOutcome o =
      projects::freshStart("p1", root_, {true, false, true}, false, "otter", now_);
  ASSERT_TRUE(o.status.isOk()) << o.status.message();

  EXPECT_FALSE(agentSessionGet(old->ID, "", nullptr));
  EXPECT_TRUE(agentSessionGet(live->ID, "", nullptr));
  EXPECT_FALSE(agentTaskGet(oldTask.ID, "", nullptr));
  EXPECT_TRUE(agentTaskGet(liveTask.ID, "", nullptr));
  agentRegistryLocked([&](AgentRegistryState& st) {
    EXPECT_EQ(st.connSessions.count("conn-old"), 0u);
    EXPECT_EQ(st.connSessions.count("conn-live"), 1u);
  });
  EXPECT_EQ(stored("agent_sessions", old->ID), "");
  EXPECT_EQ(agentArchivedNameMax(root_, "Claude Code"), 12);
  // The only numbered session left is Claude Code 2, which alone would give 3; the archived 12
  // makes it 13.
  auto next = agentSessionEnsure(root_, sdb_, "claude-code", "new", "hook", now_);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Name, "Claude Code 13");
}

// Removing a session by ID also takes its task, its connection binding and its announcements, and
// leaves the other session's entries alone.
TEST_F(AgentsTest, RemovalForDeletion) {
  auto s = agentSessionEnsure(root_, sdb_, "codex", "gone", "hook", now_);
  auto k = agentSessionEnsure(root_, sdb_, "codex", "kept", "hook", now_);
  AgentTask t = agentTaskEnsureForSession(root_, sdb_, now_, *s);
  agentRegistryLocked([&](AgentRegistryState& st) {
    st.connSessions["c1"] = s->ID;
    st.announcements.push_back({s->ID, "memory_get", "h", now_});
    // Differs from the entry above only in the session, so the removal has to select by session.
    st.announcements.push_back({k->ID, "memory_get", "h", now_});
  });
  agentRegistryRemove({{s->ID}, {}, true, true});
  EXPECT_FALSE(agentSessionGet(s->ID, "", nullptr));
  EXPECT_FALSE(agentTaskGet(t.ID, "", nullptr));
  agentRegistryLocked([&](AgentRegistryState& st) {
    EXPECT_TRUE(st.connSessions.empty());
    // Guards the index below; a failure here leaves only the callback, not the whole test.
    ASSERT_EQ(st.announcements.size(), 1u);
    EXPECT_EQ(st.announcements[0].Session, k->ID);
  });
}

}  // namespace
}  // namespace zv::agents
