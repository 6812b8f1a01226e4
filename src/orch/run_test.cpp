// The runner and the conversation operations against a stand-in agent
// program (testing/fakeagent.py) installed as claude, codex and gemini.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/sessions.h"
#include "base/clock.h"
#include "base/testing/state_env.h"
#include "orch/ops.h"
#include "orch/programs.h"
#include "orch/providers.h"
#include "orch/runner.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "platform/testing/require.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::orch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the text must be valid JSON; it is meant for
// literals.
Json line(std::string_view text) {
  return *parseJSON(text);
}

class OrchRun : public ::testing::Test {
 protected:
  // The temp folder is opened to other users because one test runs the program under another uid,
  // which must be able to enter it.
  void SetUp() override {
    ::chmod(env.tmp().path().c_str(), 0755);
    root = env.makeRoot("p");
    Result<projects::SessionsDBPtr> db = projects::sdbRegistryGet(root);
    ASSERT_TRUE(db.isOk()) << db.message();
    sdb = *db;
    bin = env.tmp().sub("bin");
    state = env.tmp().sub("agent");
    fs::create_directories(bin);
    fs::create_directories(state);
    fs::copy_file(ZV_ORCH_FAKE_AGENT, bin + "/fakeagent.py");
    ::chmod((bin + "/fakeagent.py").c_str(), 0755);
    for (const char* n : {"claude", "codex", "gemini"})
      fs::create_symlink(bin + "/fakeagent.py", bin + "/" + n);
    const char* oldPath = ::getenv("PATH");
    path.emplace("PATH", bin + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
    dir.emplace("FAKE_AGENT_DIR", state);
    scriptEnv.emplace("FAKE_AGENT_SCRIPT", state + "/script.json");
    // The default is one turn without actions: a test that sets no script gets a program that ends
    // without answering.
    script(Json::array({Json::array()}));
  }
  // The reader threads still write records and events after a program dies, so they are waited for
  // here, before the temp folder and the database handle go away.
  void TearDown() override {
    orchStopAll();
    EXPECT_TRUE(orchWaitReaders(15s));
  }

  // The outer array holds one entry per turn, and each entry is that turn's list of actions in
  // order. Options for the whole program, such as on_eof, go in extra beside the turns.
  void script(Json turns, Json extra = Json::object()) {
    extra["turns"] = std::move(turns);
    std::ofstream(state + "/script.json", std::ios::trunc) << encodeJSON(extra);
  }
  // The line is stored as parsed JSON inside the script, not as raw text, so malformed output
  // can't be scripted this way.
  static Json print(const std::string& l) { return Json{{"do", "print"}, {"line", line(l)}}; }
  static Json act(const std::string& what, Json more = Json::object()) {
    more["do"] = what;
    return more;
  }
  // A gate is a file that does not exist until open() creates it. A program waiting on a gate that
  // is never opened stays in its turn until something ends it.
  std::string gate(const std::string& name) { return state + "/gate-" + name; }
  void open(const std::string& name) { std::ofstream(gate(name)) << "1"; }
  Json waitGate(const std::string& name) { return act("waitfile", {{"path", gate(name)}}); }

  // Reads the log afresh on each call, so it can be polled while the program runs. A missing file
  // gives an empty list, and a line that does not parse, such as one only half written, is
  // skipped.
  std::vector<Json> calls(const std::string& kind) {
    std::vector<Json> out;
    std::ifstream f(state + "/calls.jsonl");
    for (std::string l; std::getline(f, l);) {
      Result<Json> j = parseJSON(l);
      if (j.isOk() && (*j)["kind"] == kind) out.push_back(*j);
    }
    return out;
  }
  // Polls every 10 ms on the steady clock, so a test that installs a manual clock does not change
  // this bound. The last check after the loop catches a condition that became true during the
  // final sleep.
  template <class F>
  bool eventually(F pred, std::chrono::milliseconds bound = 15s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  // A failed lookup gives a default record, so polling on a status simply does not match yet
  // instead of crashing.
  Orch rec(const std::string& id) { return orchGet(sdb, id).value_or(Orch{}); }
  // The conversation's program has exited and its exit handling is done
  // (every program of the test has).
  bool settled(const std::string& id) {
    // The status alone is not enough: an idle Claude conversation keeps its program, so the live
    // entry must be gone too. Such a conversation has to be stopped first, or this runs into its
    // time bound.
    return eventually([&] {
             std::string s = rec(id).Status;
             return s != "running" && s != "waiting" && !orchLiveGet(id);
           }) &&
           orchWaitReaders(15s);
  }
  // An empty kind returns the whole stream; otherwise only events of that kind.
  std::vector<OrchEvent> events(const std::string& id, const std::string& k = {}) {
    std::vector<OrchEvent> out;
    for (OrchEvent& e : orchRead(root, id, 0, 0))
      if (k.empty() || e.K == k) out.push_back(std::move(e));
    return out;
  }
  // A refused start fails the test through EXPECT and returns a default record, because a function
  // with a return value can't use ASSERT.
  Orch start(const std::string& provider, const std::string& perm,
             const std::string& prompt = "one") {
    OrchStartArgs a;
    a.by = "ann";
    a.provider = provider;
    a.perm = perm;
    a.prompt = prompt;
    Result<Orch> o = orchStart(root, sdb, a);
    EXPECT_TRUE(o.isOk()) << o.message();
    if (o.isOk()) ids.push_back(o->ID);
    return o.isOk() ? *o : Orch{};
  }

  projects::testing::ProjectsEnv env;
  std::string root, bin, state;
  projects::SessionsDBPtr sdb;
  std::optional<zv::testing::ScopedEnv> path, dir, scriptEnv;
  std::vector<std::string> ids;
};

// The record's ProviderSession and Model are expected to come from this line, since the tests pass
// no model when they start.
constexpr const char* kInit =
    R"({"type":"system","subtype":"init","session_id":"sess-abc123","model":"opus-x"})";

TEST_F(OrchRun, ClaudeKeepsOneProcessAcrossPromptsAndRefusesASecondWhileAnswering) {
  // The gate sits between the text and the result, so the first turn is certain to be open while
  // the second prompt is tried.
  script(Json::array(
      {Json::array(
           {print(kInit),
            print(R"({"type":"assistant","message":{"content":[{"type":"text","text":"hello"}]}})"),
            waitGate("t1"), print(R"({"type":"result","result":"","total_cost_usd":0.5})")}),
       Json::array({print(R"({"type":"result","result":"second","total_cost_usd":0.25})")})}));
  Orch o = start("claude-code", "free");
  ASSERT_FALSE(o.ID.empty());
  EXPECT_EQ(o.Perm, "free");
  // The text event proves that the program is in its turn and now waits at the gate; only then is
  // a refusal of the next send certain.
  ASSERT_TRUE(eventually([&] { return !events(o.ID, "text").empty(); }));
  EXPECT_EQ(orchSend(root, sdb, o.ID, "two").message(),
            "the agent is still answering: wait for its end or stop it");
  open("t1");
  // The next prompt is accepted only once the turn is closed, so the test waits for idle before it
  // sends.
  ASSERT_TRUE(eventually([&] { return rec(o.ID).Status == "idle"; }));
  ASSERT_TRUE(orchSend(root, sdb, o.ID, "two").isOk());
  ASSERT_TRUE(eventually([&] { return events(o.ID, "end").size() == 2; }));
  // The record is written after the turn's end event.
  ASSERT_TRUE(eventually([&] {
    Orch now = rec(o.ID);
    return now.Turns.size() == 2 && now.Turns[1].Status == "done";
  }));
  Orch r = rec(o.ID);
  ASSERT_EQ(r.Turns.size(), 2u);
  EXPECT_EQ(r.Turns[0].Status, "done");
  // The first result line carries an empty result, so the turn takes the text the assistant wrote
  // before it. The second carries its own text and that is used.
  EXPECT_EQ(r.Turns[0].Result, "hello");
  EXPECT_EQ(r.Turns[1].Result, "second");
  EXPECT_EQ(r.Turns[1].FromSeq, r.Turns[0].FromSeq + 3);  // user, text, end before it
  // The costs of the turns add up: 0.5 from the first and 0.25 from the second.
  EXPECT_DOUBLE_EQ(r.CostUSD, 0.75);
  EXPECT_EQ(r.ProviderSession, "sess-abc123");
  EXPECT_EQ(r.Session, agents::agentSessionCode("claude-code", "sess-abc123"));
  EXPECT_EQ(r.Model, "opus-x");
  EXPECT_EQ(r.By, "ann");
  std::vector<Json> starts = calls("start");
  // A single start with two input lines shows that the second prompt went to the running program's
  // input and not to a new process.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["cwd"], root);
  EXPECT_EQ(starts[0]["orch"], o.ID);
  EXPECT_EQ(starts[0]["home"], ::getenv("HOME"));
  EXPECT_EQ(starts[0]["userprofile"], ::getenv("HOME"));
  std::vector<Json> inputs = calls("input");
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1]["line"]["message"]["content"], "two");
  std::vector<OrchEvent> users = events(o.ID, "user");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1].Turn, 2);
}

TEST_F(OrchRun, PermissionRequestsInTheThreeModes) {
  Json turn = Json::array({act("perm", {{"id", "r1"}, {"input", {{"command", "rm x"}}}}),
                           print(R"({"type":"result","result":"ok"})")});
  script(Json::array({turn}));
  for (const char* mode : {"read", "free"}) {
    // The log outlives a conversation, so it is removed to make the first answer found belong to
    // the current mode.
    fs::remove(state + "/calls.jsonl");
    Orch o = start("claude-code", mode);
    ASSERT_TRUE(eventually([&] { return !events(o.ID, "end").empty(); })) << mode;
    std::vector<Json> answers = calls("answer");
    ASSERT_EQ(answers.size(), 1u) << mode;
    Json resp = answers[0]["line"]["response"];
    EXPECT_EQ(answers[0]["line"]["type"], "control_response");
    EXPECT_EQ(resp["request_id"], "r1");
    EXPECT_EQ(resp["subtype"], "success");
    std::vector<OrchEvent> pa = events(o.ID, "perm_answer");
    ASSERT_EQ(pa.size(), 1u);
    if (std::string(mode) == "free") {
      // An allow answer must carry the tool's input back unchanged as updatedInput.
      EXPECT_EQ(resp["response"],
                line(R"({"behavior":"allow","updatedInput":{"command":"rm x"}})"));
      EXPECT_TRUE(*pa[0].OK);
    } else {
      EXPECT_EQ(resp["response"]["behavior"], "deny");
      EXPECT_EQ(resp["response"]["message"],
                "This conversation is read only (Zorvane Agents page): no changes, no commands.");
      EXPECT_FALSE(*pa[0].OK);
    }
    std::vector<OrchEvent> perm = events(o.ID, "perm");
    ASSERT_EQ(perm.size(), 1u);
    // The event shows the input object flattened to "key: value" text, while the pending request
    // further down keeps it as JSON.
    EXPECT_EQ(perm[0].Input, "command: rm x");
    EXPECT_EQ(perm[0].Text, "list files");
    // In these two modes the runner answers by itself, so no request is ever left for a person.
    EXPECT_TRUE(orchPending(o.ID).empty());
  }

  fs::remove(state + "/calls.jsonl");
  Orch o = start("claude-code", "ask");
  // In ask mode the request is held and the conversation stays in waiting until orchAnswer is
  // called with its id.
  ASSERT_TRUE(eventually([&] { return rec(o.ID).Status == "waiting"; }));
  std::vector<OrchPermReq> pend = orchPending(o.ID);
  ASSERT_EQ(pend.size(), 1u);
  EXPECT_EQ(pend[0].Tool, "Bash");
  EXPECT_EQ(encodeJSON(orchPermReqToJson(pend[0])),
            R"({"req":"r1","tool":"Bash","input":{"command":"rm x"},"desc":"list files"})");
  // A wrong request id is refused and leaves r1 pending, as the accepted answer after it shows.
  EXPECT_EQ(orchAnswer(o.ID, "nope", true, "").message(),
            "no such permission request (already answered?)");
  // The empty message makes the runner send its default refusal text, checked below. Answering
  // removes the request, so a repeat gets the same error as an unknown id.
  ASSERT_TRUE(orchAnswer(o.ID, "r1", false, "").isOk());
  EXPECT_EQ(orchAnswer(o.ID, "r1", false, "").message(),
            "no such permission request (already answered?)");
  ASSERT_TRUE(eventually([&] { return !calls("answer").empty(); }));
  EXPECT_EQ(calls("answer")[0]["line"]["response"]["response"]["message"],
            "The person refused this action from the Zorvane Agents page.");
  ASSERT_TRUE(eventually([&] { return rec(o.ID).Status == "idle"; }));
  // Without a live program the error is a different one, whatever the request id is.
  EXPECT_EQ(orchAnswer("o-0000000000", "r1", true, "").message(), "the agent is closed");
}

TEST_F(OrchRun, AnsweringTurnsWaitingBackToRunning) {
  // The gate after the request keeps the turn open once it is answered; without it the status
  // could move on to idle before running is seen.
  script(Json::array({Json::array(
      {act("perm", {{"id", "r1"}}), waitGate("t"), print(R"({"type":"result","result":"ok"})")})}));
  Orch o = start("claude-code", "ask");
  ASSERT_TRUE(eventually([&] { return rec(o.ID).Status == "waiting"; }));
  ASSERT_TRUE(orchAnswer(o.ID, "r1", true, "").isOk());
  // Read without polling: the status must already be written when orchAnswer returns.
  EXPECT_EQ(rec(o.ID).Status, "running");
  open("t");
  ASSERT_TRUE(eventually([&] { return rec(o.ID).Status == "idle"; }));
}

TEST_F(OrchRun, SubAgentCallsOpenAndCloseNestedBranches) {
  // Task t1 opens in the main conversation and t2 opens inside it, marked by parent_tool_use_id.
  // They close from the inside out, t2 with an error and t1 normally.
  script(Json::array({Json::array({
      print(
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Task","input":{"subagent_type":"explore","description":"look around"}}]}})"),
      print(
          R"({"type":"assistant","parent_tool_use_id":"t1","message":{"content":[{"type":"text","text":"inner"},{"type":"tool_use","id":"t2","name":"Task","input":{"subagent_type":"deep","description":"dig"}}]}})"),
      print(
          R"({"type":"user","parent_tool_use_id":"t1","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"found"}],"is_error":true}]}})"),
      print(
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"all done"}]}})"),
      print(R"({"type":"result","result":"fin"})"),
  })}));
  Orch o = start("claude-code", "free");
  ASSERT_TRUE(eventually([&] { return rec(o.ID).Status == "idle"; }));
  Orch r = rec(o.ID);
  // Branches are listed in the order they opened, so t1 comes first although t2 closed first.
  ASSERT_EQ(r.Branches.size(), 2u);
  EXPECT_EQ(r.Branches[0].ID, "t1");
  EXPECT_EQ(r.Branches[0].Parent, "");
  EXPECT_EQ(r.Branches[0].Type, "explore");
  EXPECT_EQ(r.Branches[0].Status, "done");
  EXPECT_EQ(r.Branches[0].Result, "all done");
  EXPECT_EQ(r.Branches[1].Parent, "t1");
  EXPECT_EQ(r.Branches[1].Status, "error");
  // A result given as an array of text blocks ends up as the same plain text as one given as a
  // string.
  EXPECT_EQ(r.Branches[1].Result, "found");
  EXPECT_EQ(r.Branches[1].Turn, 1);
  // Only "inner" becomes a text event; the closing "fin" goes into the turn's result and is not
  // repeated as text.
  std::vector<OrchEvent> texts = events(o.ID, "text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].Parent, "t1");
  EXPECT_EQ(r.Turns[0].Result, "fin");
  // Result events follow the order of closing, so the inner "found" comes before "all done".
  std::vector<OrchEvent> results = events(o.ID, "result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Text, "found");
  EXPECT_FALSE(*results[0].OK);
  EXPECT_EQ(results[0].Parent, "t1");
  OrchProc other;  // a branch of another process is not closed
  EXPECT_FALSE(other.branchEnd("t1", true, "x"));
}

TEST_F(OrchRun, AnAnswerAfterTheIdleCloseFailsWithThePipesError) {
  // The manual clock has to be in place before the start, so that the idle time is measured on it
  // from the beginning.
  auto clock = std::make_shared<ManualClock>();
  env.services().clock = clock;
  // With on_eof set to hang the program outlives the closing of its input, so its live entry is
  // still there to be tested.
  script(Json::array({Json::array({print(R"({"type":"result","result":"ok"})")})}),
         {{"on_eof", "hang"}});
  Orch o = start("claude-code", "ask");
  ASSERT_TRUE(eventually([&] { return rec(o.ID).Status == "idle"; }));
  clock->advance(16min);
  ASSERT_TRUE(eventually([&] { return !calls("eof").empty(); }));
  OrchProcPtr p = orchLiveGet(o.ID);
  ASSERT_TRUE(p);
  // Called on the process directly, because orchAnswer would already refuse r9 as not pending. The
  // write itself must fail and report its own error, not the text for an agent that is gone.
  Status s = p->answerPerm(true, "", OrchPermReq{"r9", "Bash", "{}", ""});
  EXPECT_FALSE(s.isOk());
  EXPECT_NE(s.message(), kAgentClosed);
  // The program ignores the end of its input, so without a stop it would not exit and settled()
  // would time out.
  orchStop(sdb, o.ID);
  ASSERT_TRUE(settled(o.ID));
  EXPECT_EQ(rec(o.ID).Status, "stopped");
}

TEST_F(OrchRun, AStopEndsAProgramThatStoppedReadingItsInput) {
  script(Json::array({Json::array({act("flood")})}));
  Orch o = start("claude-code", "free");
  OrchProcPtr p = orchLiveGet(o.ID);
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return !calls("input").empty(); }));
  // The thread holds its own shared pointer, so the process object stays valid while a send is
  // blocked. Four sends of 1 MiB are far more than a pipe holds; the loop ends at the first send
  // that fails.
  std::thread writer([p] {
    std::string big(1 << 20, 'z');
    for (int i = 0; i < 4 && p->sendClaude(big, 1).isOk(); ++i) {
    }
  });
  std::this_thread::sleep_for(200ms);  // the writer is blocked on the full pipe by now
  // The stop must get through while another thread is stuck in a write to the same program; one
  // that waited for that write would never end.
  orchStop(sdb, o.ID);
  ASSERT_TRUE(settled(o.ID));
  // Joined only after the program is gone, because its exit is what releases the blocked write.
  writer.join();
  EXPECT_EQ(rec(o.ID).Status, "stopped");
}

TEST_F(OrchRun, CodexAndGeminiRunOneProcessPerTurnAndResume) {
  script(Json::array(
      {Json::array({
           print(R"({"type":"thread.started","thread_id":"th-123456"})"),
           print(
               R"({"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"first"}})"),
           print(
               R"({"type":"item.completed","item":{"id":"i2","type":"command_execution","command":"make","aggregated_output":"out"}})"),
           print(
               R"({"type":"item.completed","item":{"id":"i3","type":"command_execution","command":"ls","exit_code":0}})"),
           print(
               R"({"type":"item.completed","item":{"id":"i4","type":"file_change","changes":[{"path":"a.c","kind":"update"},{"path":"b.c","kind":"add"}]}})"),
           print(R"({"type":"turn.completed"})"),
       }),
       Json::array({print(R"({"type":"turn.failed","error":{"message":"quota"}})")})}));
  Orch o = start("codex", "ask", "  first prompt  ");
  // Codex runs one process per turn, so the first must be finished completely before the next
  // prompt can start another.
  ASSERT_TRUE(settled(o.ID));
  ASSERT_TRUE(orchSend(root, sdb, o.ID, "second").isOk());
  ASSERT_TRUE(eventually([&] { return events(o.ID, "end").size() == 2; }));
  ASSERT_TRUE(settled(o.ID));
  std::vector<Json> starts = calls("start");
  ASSERT_EQ(starts.size(), 2u);
  // The final "-" makes the program read its prompt from standard input, so the text does not
  // appear among the arguments.
  EXPECT_EQ(starts[0]["args"].back(), "-");
  std::vector<std::string> a2 = starts[1]["args"].get<std::vector<std::string>>();
  // The thread id reported in the first turn must be passed to the second process, or it would
  // begin a new conversation.
  EXPECT_NE(std::find(a2.begin(), a2.end(), "th-123456"), a2.end());
  std::vector<Json> prompts = calls("prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["text"], "first prompt");
  EXPECT_EQ(prompts[1]["text"], "second");
  std::vector<OrchEvent> res = events(o.ID, "result");
  // Only the two commands give results. The file change gives a tool event alone, which is why
  // there are three tool events below.
  ASSERT_EQ(res.size(), 2u);
  // A command without an exit code counts as failed even though it has output; only the one with
  // exit code 0 counts as done.
  EXPECT_FALSE(*res[0].OK);  // no exit code
  EXPECT_TRUE(*res[1].OK);
  std::vector<OrchEvent> tools = events(o.ID, "tool");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[2].Input, "update a.c, add b.c");
  Orch r = rec(o.ID);
  EXPECT_EQ(r.Turns[0].Result, "first");
  EXPECT_EQ(r.Turns[1].Status, "error");
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Err, "quota");

  fs::remove(state + "/calls.jsonl");
  // Answers arrive in fragments. "Hel" and "lo" are joined into one text event, the tool call ends
  // that text, and " world" starts a second event. The turn's result joins them all as "Hello
  // world".
  script(Json::array({Json::array({
      print(R"({"type":"init","session_id":"gem-session-1","model":"g2"})"),
      print(R"({"type":"message","role":"assistant","content":"Hel"})"),
      print(R"({"type":"message","role":"assistant","content":"lo"})"),
      print(
          R"({"type":"tool_use","tool_name":"read_file","tool_id":"g1","parameters":{"file_path":"x.md"}})"),
      print(
          R"({"type":"tool_result","tool_id":"g1","status":"error","error":{"message":"missing"}})"),
      print(R"({"type":"message","role":"assistant","content":" world"})"),
      print(R"({"type":"result","status":"success"})"),
  })}));
  Orch g = start("gemini", "free");
  ASSERT_TRUE(settled(g.ID));
  std::vector<OrchEvent> texts = events(g.ID, "text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].Text, "Hello");
  // The collected text must be written out before the tool event, or the stream would show them in
  // the wrong order.
  EXPECT_LT(texts[0].Seq, events(g.ID, "tool")[0].Seq);
  EXPECT_EQ(events(g.ID, "tool")[0].Input, "file_path: x.md");
  EXPECT_EQ(events(g.ID, "result")[0].Text, "missing");
  EXPECT_EQ(rec(g.ID).Turns[0].Result, "Hello world");
  EXPECT_EQ(rec(g.ID).Status, "idle");
  EXPECT_EQ(rec(g.ID).Model, "g2");
  ASSERT_TRUE(orchSend(root, sdb, g.ID, "again").isOk());
  ASSERT_TRUE(eventually([&] { return calls("start").size() == 2; }));
  std::vector<std::string> ga = calls("start")[1]["args"].get<std::vector<std::string>>();
  // The free mode becomes yolo here. The session and the model g2 both come from the first run's
  // init line, since no model was given at the start.
  EXPECT_EQ(ga, (std::vector<std::string>{"--output-format", "stream-json", "--approval-mode",
                                          "yolo", "--resume", "gem-session-1", "--model", "g2"}));
}

TEST_F(OrchRun, EndingsOfATurnWithoutAnAnswer) {
  struct Case {
    const char* name;
    Json turn;
    // Expected text of the end event. In the last case the cut to 600 letters comes before the
    // redaction: the token phrase takes 23 letters with its trailing space, which leaves 577 of
    // the filler, and only then is the phrase replaced. So the final text is not exactly 600
    // letters long.
    std::string want;
  } cases[] = {
      {"clean exit", Json::array(), kClosedWithoutAnswer},
      {"exit status", Json::array({act("exit", {{"code", 3}})}), "exit status 3"},
      {"error output",
       Json::array({act("stderr", {{"n", 5000}, {"text", "token abcdefghijklmnop "}}),
                    act("exit", {{"code", 1}})}),
       "[redacted] " + std::string(600 - 23, 'e') + "\xE2\x80\xA6"},
  };
  // Error output takes precedence over the exit status: the last case exits with 1, yet its end
  // text does not mention it.
  for (const Case& c : cases) {
    script(Json::array({c.turn}));
    Orch o = start("codex", "ask");
    ASSERT_TRUE(settled(o.ID)) << c.name;
    std::vector<OrchEvent> ends = events(o.ID, "end");
    ASSERT_EQ(ends.size(), 1u) << c.name;
    EXPECT_EQ(ends[0].Text, c.want) << c.name;
    EXPECT_FALSE(*ends[0].OK);
    Orch r = rec(o.ID);
    EXPECT_EQ(r.Status, "error") << c.name;
    // The record keeps a shorter copy, cut to 400, of the text that the end event holds in full.
    EXPECT_EQ(r.Err, orchCut(c.want, 400)) << c.name;
    EXPECT_EQ(r.Turns[0].Status, "error");
  }
}

TEST_F(OrchRun, StopsBetweenAndDuringTurns) {
  script(Json::array({Json::array({print(R"({"type":"result","result":"a"})")}),
                      Json::array({waitGate("never")})}));
  Orch o = start("claude-code", "free");
  ASSERT_TRUE(eventually([&] { return rec(o.ID).Status == "idle"; }));
  // Stopping an idle conversation changes its status but adds no end event, as no turn is open.
  orchStop(sdb, o.ID);
  ASSERT_TRUE(settled(o.ID));
  Orch r = rec(o.ID);
  EXPECT_EQ(r.Status, "stopped");
  EXPECT_NE(r.Ended, SysTime{});
  EXPECT_EQ(events(o.ID, "end").size(), 1u);  // only the first turn's
  EXPECT_TRUE(events(o.ID, "system").empty());

  fs::remove(state + "/calls.jsonl");
  script(Json::array({Json::array({waitGate("never")})}));
  Orch d = start("claude-code", "free");
  // Waits until the prompt has reached the program, so that the stop falls inside the open turn.
  ASSERT_TRUE(eventually([&] { return !calls("input").empty(); }));
  orchStop(sdb, d.ID);
  ASSERT_TRUE(settled(d.ID));
  r = rec(d.ID);
  EXPECT_EQ(r.Status, "stopped");
  EXPECT_EQ(r.Turns[0].Status, "stopped");
  EXPECT_EQ(r.Turns[0].Result, "stopped");
  ASSERT_EQ(events(d.ID, "end").size(), 1u);
  EXPECT_EQ(events(d.ID, "end")[0].Text, "stopped");
}

TEST_F(OrchRun, TheTimeLimitEndsTheTurnWithANotice) {
  auto clock = std::make_shared<ManualClock>();
  env.services().clock = clock;
  script(Json::array({Json::array({waitGate("never")})}));
  Orch o = start("claude-code", "free");
  // The clock is moved only after the prompt has arrived; otherwise the time might pass before the
  // turn's limit started to count.
  ASSERT_TRUE(eventually([&] { return !calls("input").empty(); }));
  clock->advance(61min);
  ASSERT_TRUE(settled(o.ID));
  std::vector<OrchEvent> all = events(o.ID);
  ASSERT_GE(all.size(), 3u);
  // The notice must come just before the end event, so that a reader of the stream sees the reason
  // first.
  EXPECT_EQ(all[all.size() - 2].K, "system");
  EXPECT_EQ(all[all.size() - 2].Text, kTimeLimitReached);
  EXPECT_EQ(all.back().K, "end");
  EXPECT_FALSE(*all.back().OK);
  // Reaching the limit counts as an error, unlike a stop by a person, which gives "stopped".
  EXPECT_EQ(rec(o.ID).Status, "error");
}

TEST_F(OrchRun, StopAllEndsEveryProgramAndItsGroupWithoutANotice) {
  std::string grandFile = state + "/grand.pid";
  // The program starts children and writes the process id of a grandchild to a file, which lets
  // the test check that the whole process group is ended.
  script(Json::array({Json::array({act("children", {{"grand", grandFile}}), waitGate("never")})}));
  Orch a = start("claude-code", "free");
  Orch b = start("codex", "ask");
  ASSERT_TRUE(eventually([&] { return fs::exists(grandFile) && fs::file_size(grandFile) > 0; }));
  int grand = 0;
  // The file can exist before the number in it is complete, so reading is repeated until a number
  // is parsed.
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(grandFile);
    return static_cast<bool>(f >> grand);
  }));
  ASSERT_TRUE(eventually([&] { return orchLiveGet(a.ID) && orchLiveGet(b.ID); }));
  orchStopAll();
  ASSERT_TRUE(settled(a.ID));
  ASSERT_TRUE(settled(b.ID));
  for (const Orch& o : {a, b}) {
    EXPECT_TRUE(events(o.ID, "system").empty());
    ASSERT_EQ(events(o.ID, "end").size(), 1u);
    // Unlike orchStop, orchStopAll does not mark the turns as stopped by a person: they end with
    // the signal's text and status error.
    EXPECT_EQ(events(o.ID, "end")[0].Text, "killed by signal SIGKILL");
    EXPECT_EQ(rec(o.ID).Status, "error");
  }
  // Polled, because a killed process can stay visible for a moment until its new parent collects
  // it.
  EXPECT_TRUE(eventually([&] { return !platform::processAlive(grand); })) << grand;
}

TEST_F(OrchRun, TheMemoryMonitorEndsAnAllocatingProgram) {
  // The program takes 96 MiB against a limit of 48 and then hangs, so only the monitor can end it.
  // The mark comes after the allocation.
  script(Json::array({Json::array(
      {act("alloc", {{"mb", 96}}), act("mark", {{"what", "allocated"}}), act("hang")})}));
  // The process is built by hand to give it a small memory limit. The record with its running turn
  // must be saved first, because the exit handling updates that record.
  Orch o;
  o.ID = orchNewID();
  o.Root = root;
  o.Provider = "codex";
  o.Perm = "ask";
  o.Status = "running";
  o.Turns.push_back({1, "p", nowTime(), {}, "running", "", 0, 1});
  ASSERT_TRUE(orchSave(sdb, o).isOk());
  auto p = std::make_shared<OrchProc>();
  p->id = o.ID;
  p->root = root;
  p->prov = "codex";
  p->perm = "ask";
  p->sdb = sdb;
  p->lim.MemMB = 48;
  // The number must match the turn saved in the record above, since the ending is written to that
  // turn.
  p->openTurn(1);
  ASSERT_TRUE(p->start(bin + "/codex", {}).isOk());
  ids.push_back(o.ID);
  // The input is closed after the prompt because this program reads its prompt up to the end of
  // input.
  ASSERT_TRUE(p->writePromptAndClose("go").isOk());
  ASSERT_TRUE(settled(o.ID));
  std::vector<OrchEvent> sys = events(o.ID, "system");
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].Text, "memory limit of 48 MiB reached");
  EXPECT_EQ(rec(o.ID).Status, "error");
}

TEST_F(OrchRun, AnOverlongLineDoesNotBlockTheProgram) {
  // One output line of 33 MiB is more than the reader accepts. The runner must go on draining the
  // output all the same, or the program would block on a full pipe and never reach its mark.
  script(
      Json::array({Json::array({act("bigline", {{"mb", 33}}), print(R"({"type":"turn.completed"})"),
                                act("mark", {{"what", "after"}})})}));
  Orch o = start("codex", "ask");
  ASSERT_TRUE(settled(o.ID));
  EXPECT_EQ(calls("mark").size(), 1u);
  ASSERT_EQ(events(o.ID, "end").size(), 1u);
  EXPECT_EQ(events(o.ID, "end")[0].Text,
            kClosedWithoutAnswer);  // nothing after the long line is read
}

TEST_F(OrchRun, StartAndSendRefusals) {
  // Each row is wrong in its first bad field and in all those after it, so the message shows the
  // order of the checks: provider, perm, model, effort. The last row also shows that an empty perm
  // is accepted.
  struct Case {
    std::string provider, perm, model, effort, want;
  } cases[] = {
      {"cursor", "bogus", "a b", "huge", "provider: claude-code | gemini | codex"},
      {"codex", "bogus", "a b", "huge", "perm: read | ask | free"},
      {"codex", "ask", "a b", "huge", "model: letters, digits and . _ - : only"},
      {"codex", "", "m1", "huge", "effort: low | medium | high | xhigh | max"},
  };
  for (const Case& c : cases) {
    Result<Orch> r = orchStart(root, sdb, {"ann", "", c.provider, c.perm, c.model, c.effort, "hi"});
    EXPECT_EQ(r.message(), c.want);
  }
  // These refusals happen before anything is saved, so no conversation is listed.
  EXPECT_TRUE(orchList(sdb, {}, {}).empty());

  Orch built;
  // A prompt of spaces only counts as empty, but by then the record exists. It is handed out
  // through the last argument although the start fails, and it keeps the error.
  Result<Orch> empty = orchStart(root, sdb, {"ann", "", "codex", "", "", "", "   "}, &built);
  EXPECT_EQ(empty.message(), "empty request");
  EXPECT_EQ(rec(built.ID).Status, "error");
  EXPECT_EQ(rec(built.ID).Err, "empty request");
  EXPECT_EQ(rec(built.ID).Perm, "ask");

  // One letter over the limit of 20000.
  std::string longPrompt(20001, 'x');
  EXPECT_EQ(orchSend(root, sdb, built.ID, longPrompt).message(),
            "the request is longer than 20000 letters");
  EXPECT_EQ(orchSend(root, sdb, "o-0000000000", "hi").message(), "no such conversation");

  // Spaces around the model are trimmed and brackets are allowed. The name is made from the
  // prompt: 26 letters are cut to 24, a to x, and an ellipsis is added.
  Result<Orch> named = orchStart(
      root, sdb, {"ann", "", "codex", "", " claude-3.5_x:[1m] ", "", "abcdefghijklmnopqrstuvwxyz"});
  ASSERT_TRUE(named.isOk()) << named.message();
  EXPECT_EQ(named->Name, "abcdefghijklmnopqrstuvwx\xE2\x80\xA6");
  EXPECT_EQ(named->Model, "claude-3.5_x:[1m]");
  ASSERT_TRUE(settled(named->ID));

  // Replaces the lookup with one that finds nothing, so the send fails as if the program were not
  // installed.
  setProgramLookup({[](const std::string&, const std::string&) { return std::string(); }, nullptr});
  EXPECT_EQ(orchSend(root, sdb, named->ID, "hi").message(),
            "Codex is not installed on this computer");
  // The lookup is shared by the whole process, so it is put back for the tests that run after this
  // one.
  setProgramLookup({});
}

TEST_F(OrchRun, TwoSendsAtOnceStartOneProgram) {
  // The gate keeps the winner's turn open until both sends have returned. Otherwise the turn could
  // finish early and the second send would be accepted too.
  script(Json::array({Json::array({waitGate("go"), print(R"({"type":"turn.completed"})")})}));
  Orch o;
  o.ID = orchNewID();
  o.Root = root;
  o.Provider = "codex";
  o.Perm = "ask";
  o.Status = "idle";
  ASSERT_TRUE(orchSave(sdb, o).isOk());
  ids.push_back(o.ID);
  Status r1, r2;
  std::thread t1([&] { r1 = orchSend(root, sdb, o.ID, "a"); });
  std::thread t2([&] { r2 = orchSend(root, sdb, o.ID, "b"); });
  t1.join();
  t2.join();
  // Exactly one send succeeds, whichever comes first.
  EXPECT_NE(r1.isOk(), r2.isOk());
  EXPECT_EQ((r1.isOk() ? r2 : r1).message(),
            "the agent is still answering: wait for its end or stop it");
  open("go");
  ASSERT_TRUE(settled(o.ID));
  EXPECT_EQ(calls("start").size(), 1u);
  // The refused send must not leave a turn behind in the record.
  EXPECT_EQ(rec(o.ID).Turns.size(), 1u);
}

TEST_F(OrchRun, AStopWithoutAProgramStopsTheRunningTurns) {
  // The record says running although no program exists for it, so the stop has no process to end
  // and must correct the record itself.
  Orch o;
  o.ID = orchNewID();
  o.Root = root;
  o.Provider = "codex";
  o.Status = "running";
  o.Turns.push_back({1, "p", nowTime(), {}, "running", "", 0, 1});
  o.Turns.push_back({2, "q", nowTime(), {}, "done", "", 0, 3});
  ASSERT_TRUE(orchSave(sdb, o).isOk());
  orchStop(sdb, o.ID);
  Orch r = rec(o.ID);
  EXPECT_EQ(r.Status, "stopped");
  EXPECT_NE(r.Ended, SysTime{});
  EXPECT_EQ(r.Turns[0].Status, "stopped");
  EXPECT_NE(r.Turns[0].Ended, SysTime{});
  // Only turns still marked running are changed; a finished one keeps its status.
  EXPECT_EQ(r.Turns[1].Status, "done");
}

TEST_F(OrchRun, ProgramLookupPrefersTheProjectsOwnThenThePersonsFolders) {
  std::string local = root + "/node_modules/.bin";
  fs::create_directories(local);
  fs::copy_file(bin + "/fakeagent.py", local + "/claude");
  // The project's own node_modules/.bin wins over PATH, where a claude exists as well.
  EXPECT_EQ(orchFindBin(root, "claude"), local + "/claude");
  // With an empty root there is no project folder to look in, so the search goes on to PATH.
  EXPECT_EQ(orchFindBin("", "claude"), bin + "/claude");
  std::string home = ::getenv("HOME");
  fs::create_directories(home + "/.local/bin");
  fs::copy_file(bin + "/fakeagent.py", home + "/.local/bin/qwen");
  // Written without execute permission, so the lookup must pass over it. The folder made next is
  // executable in its mode bits but is not a file, and must be passed over too.
  std::ofstream(home + "/.local/bin/noexec") << "#!/bin/sh\n";
  fs::create_directories(home + "/.local/bin/folder");
  EXPECT_EQ(findAgentBin("qwen"), home + "/.local/bin/qwen");
  EXPECT_EQ(findAgentBin("noexec"), "");
  EXPECT_EQ(findAgentBin("folder"), "");
  {
    // The inner scope limits the changed npm prefix to this one lookup.
    zv::testing::ScopedEnv npm("NPM_CONFIG_PREFIX", env.tmp().sub("npm"));
    fs::create_directories(env.tmp().sub("npm/bin"));
    fs::create_symlink(bin + "/fakeagent.py", env.tmp().sub("npm/bin/aider"));
    EXPECT_EQ(findAgentBin("aider"), env.tmp().sub("npm/bin/aider"));
  }
  fs::create_directories(home + "/.claude/local");
  fs::copy_file(bin + "/fakeagent.py", home + "/.claude/local/cl2");
  EXPECT_EQ(findAgentBin("cl2"), home + "/.claude/local/cl2");
  Json provs = orchProvidersFor(root);
  ASSERT_EQ(provs.size(), 3u);
  EXPECT_EQ(provs[0], line(R"({"id":"claude-code","label":"Claude Code","asks":true})"));
  EXPECT_EQ(provs[2]["asks"], false);
}

TEST_F(OrchRun, AsRootTheProgramRunsAsTheOwnerOfTheHome) {
  if (!platform::runningAsRoot()) ZV_SKIP_MISSING("root") << "the program changes to another user";
  const uid_t person = 65534;
  std::string home = env.tmp().sub("personhome");
  fs::create_directories(home);
  // The owner of the home folder decides which user the program runs as, so the folder is given to
  // another uid before HOME points to it.
  ASSERT_EQ(::chown(home.c_str(), person, person), 0);
  zv::testing::ScopedEnv h("HOME", home);
  ::chmod(state.c_str(), 0777);
  ::chmod(root.c_str(), 0755);
  // Opens each folder from the project root up to, but not including, the temp folder, which SetUp
  // has already opened. The other user needs all of them to enter the working directory.
  for (fs::path d = root; d.string().size() > env.tmp().path().size(); d = d.parent_path())
    ::chmod(d.c_str(), 0755);
  script(Json::array({Json::array({print(R"({"type":"turn.completed"})")})}));
  Orch o = start("codex", "ask");
  ASSERT_TRUE(settled(o.ID));
  std::vector<Json> starts = calls("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["uid"], person);
  EXPECT_EQ(starts[0]["gid"], person);
  EXPECT_EQ(starts[0]["home"], home);
  EXPECT_EQ(rec(o.ID).Status, "idle");
  // The stream folder stays the daemon's.
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(orchStreamPath(root, o.ID)).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // The death signal survives the id change: a killed starter takes the program.
  script(Json::array({Json::array({act("hang")})}));
  // Carries the program's process id from the starter back to the test.
  int pfd[2];
  ASSERT_EQ(::pipe(pfd), 0);
  // A separate starter process is needed because the test has to kill the program's parent without
  // ending itself.
  pid_t starter = ::fork();
  if (starter == 0) {
    ::close(pfd[0]);
    platform::ProcessSpec spec;
    spec.argv = {bin + "/codex"};
    spec.stdinMode = platform::StreamMode::Pipe;
    spec.stdoutMode = platform::StreamMode::Null;
    spec.stderrMode = platform::StreamMode::Null;
    Result<platform::RunAs> as = platform::ownerAccountOf(home);
    if (as.isOk()) spec.runAs = *as;
    // The child of a fork has none of the test's threads: a group of its own.
    auto* group = new platform::TaskGroup("starter");
    platform::TaskGroup::Install installed(*group);
    Result<std::unique_ptr<platform::Process>> p = platform::Process::start(spec);
    // A failed start sends -1, so the test fails at its check of the id instead of waiting for
    // one.
    int pid = p.isOk() ? (*p)->pid() : -1;
    (void)!::write(pfd[1], &pid, sizeof pid);
    // The starter must stay alive until it is killed and must not return into the test framework.
    // The process object also stays in scope, so nothing ends the program early.
    for (;;)
      ::pause();
  }
  ::close(pfd[1]);
  // The test's copy of the write end is closed by now, so this read returns at once with nothing
  // if the starter dies early.
  int agent = -1;
  ASSERT_EQ(::read(pfd[0], &agent, sizeof agent), static_cast<ssize_t>(sizeof agent));
  ::close(pfd[0]);
  ASSERT_GT(agent, 0);
  // The log was not removed, so the second start line is this program's. Waiting for it makes sure
  // the program runs under its new id before the starter is killed.
  ASSERT_TRUE(eventually([&] { return calls("start").size() == 2; }));
  EXPECT_EQ(calls("start")[1]["uid"], person);
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  // SIGKILL gives the starter no chance to clean up, so only the kernel's parent death signal can
  // end the program. Linux clears that setting when a process changes its user id, so it has to be
  // in force after the change.
  EXPECT_TRUE(eventually([&] { return !platform::processAlive(agent); }));
}

}  // namespace
}  // namespace zv::orch
