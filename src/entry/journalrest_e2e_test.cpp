// The journal REST and the memory migration on a running daemon: set, get
// and delete with curl, the migration route, and "memory migrate" as a
// process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/json.h"
#include "base/timefmt.h"
#include "entry/memorycmd.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::curlGet;
using daemontest::curlRequest;
using daemontest::Daemon;
using daemontest::Machine;

Json answerJson(const daemontest::CurlAnswer& a) {
  auto j = parseJSON(a.body);
  EXPECT_TRUE(j) << a.status << " " << a.body;
  return j ? *j : Json();
}

// The object ids of the project's code map events, oldest first.
std::vector<std::string> codemapEvents(const std::string& base, std::vector<std::string>* actions) {
  Json ev = answerJson(curlGet(base + "p1/events?kind=codemap"));
  std::vector<std::string> ids;
  for (auto it = ev["events"].rbegin(); it != ev["events"].rend(); ++it) {
    ids.push_back((*it)["object_id"].get<std::string>());
    if (actions) actions->push_back((*it)["action"].get<std::string>());
  }
  return ids;
}

TEST(MigrateWords, RequestOfTheWords) {
  EXPECT_FALSE(memoryMigrateRequest({}));
  EXPECT_FALSE(memoryMigrateRequest({"-n", "--other"}));
  auto r = memoryMigrateRequest({"--x", "a/b", "-n", "c"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/api/project/a%2Fb/memory-migrate");
  EXPECT_EQ(r->body, R"({"dry_run":true})");
  EXPECT_EQ(r->query, (QueryValues{{"format", {"text"}}}));
  EXPECT_EQ(memoryMigrateRequest({"p1"})->body, R"({"dry_run":false})");
  EXPECT_EQ(memoryMigrateRequest({"--dry-run", "p1"})->body, R"({"dry_run":true})");
}

TEST(JournalRest, SetGetDeleteAndMigrateAgainstTheDaemon) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  Machine m;
  const std::string root = m.addProject();
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/";
  const std::string set = "/set?agent=t";

  // Refusals: nothing is written.
  struct Refusal {
    std::string project, body;
    int status;
    std::string error;
  };
  const Refusal refusals[] = {
      {"nope", R"({"topic":"A","type":"fact"})", 404, "project not found"},
      {"p1", "not json", 400, "invalid JSON body"},
      {"p1", R"({"topic":"A","type":"fact","files":"x"})", 400, "invalid JSON body"},
      {"p1", R"({"topic":"  ","type":"fact"})", 400,
       R"(topic is required (dotted hierarchy, e.g. "Editor.Move"))"},
      {"p1", R"({"topic":"A","type":" File_Changed "})", 400,
       "type=file_changed is derived from the change-history at read time \xE2\x80\x94 do not "
       "write it via set"},
      {"p1", R"({"topic":"A"})", 400,
       "unknown type '' \xE2\x80\x94 valid: checkpoint|decision|fact|todo"},
      {"p1", R"({"topic":"A","type":"Bogus"})", 400,
       "unknown type 'bogus' \xE2\x80\x94 valid: checkpoint|decision|fact|todo"},
  };
  for (const Refusal& c : refusals) {
    auto a = curlRequest("POST", base + c.project + set, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_EQ(answerJson(a)["error"], c.error) << c.body;
  }
  auto noAgent = curlRequest("POST", base + "p1/set", R"({"topic":"A","type":"fact"})");
  EXPECT_EQ(noAgent.status, 400);
  EXPECT_EQ(answerJson(noAgent)["code"], "agent_required");
  EXPECT_EQ(answerJson(curlGet(base + "p1/get?topic=A"))["timeline"], Json::array());

  // A checkpoint: topic trimmed with its case kept, type lowered, id and ts
  // replaced; no share keys without a team; its topic's code map is made.
  auto cp = curlRequest("POST", base + "p1" + set,
                        R"({"topic":" Editor.Move ","type":"Checkpoint","id":"ev_1",)"
                        R"("ts":"2020-01-01T00:00:00Z","payload":{"status":"moving the caret",)"
                        R"("traps":["careful at src/main.go:3 with helper"]},)"
                        R"("files":[{"path":"src/main.go"}]})");
  ASSERT_EQ(cp.status, 200) << cp.body;
  Json cpAnswer = answerJson(cp);
  ASSERT_EQ(cpAnswer.size(), 2u) << cp.body;
  const std::string cpID = cpAnswer["id"];
  EXPECT_NE(cpID, "ev_1");
  EXPECT_NE(cpAnswer["ts"], "2020-01-01T00:00:00Z");
  EXPECT_TRUE(parseRFC3339(cpAnswer["ts"].get<std::string>()).isOk()) << cp.body;
  Json rec = answerJson(curlGet(base + "p1/get?id=" + cpID + "&topic=ignored"));
  EXPECT_EQ(rec["record"]["topic"], "Editor.Move");
  EXPECT_EQ(rec["record"]["type"], "checkpoint");
  EXPECT_EQ(rec["record"]["actor"], "t");
  std::vector<std::string> actions;
  std::vector<std::string> maps = codemapEvents(base, &actions);
  ASSERT_EQ(maps.size(), 1u);
  // A second checkpoint of the topic written in another case updates the
  // same map, keeping its id and key.
  auto cp2 = curlRequest("POST", base + "p1" + set,
                         R"({"topic":"editor.move","type":"checkpoint",)"
                         R"("payload":{"status":"second"},"files":[{"path":"src/util.py"}]})");
  ASSERT_EQ(cp2.status, 200) << cp2.body;
  actions.clear();
  maps = codemapEvents(base, &actions);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[1], maps[0]);
  EXPECT_EQ(actions, (std::vector<std::string>{"created", "updated"}));
  Json map = answerJson(curlGet(base + "p1/memory/" + maps[0]))["record"];
  EXPECT_EQ(map["label"], "editor.move");
  EXPECT_EQ(map["key"], "$edit.move");
  EXPECT_EQ(map["source"], "journal");
  EXPECT_FALSE(map["symbols"].empty()) << map.dump();

  // Stray top-level keys are folded into the payload; "summary" alone gives
  // no notice.
  auto why = curlRequest("POST", base + "p1" + set,
                         R"({"topic":"Editor.Move","type":"decision","why":"because caret",)"
                         R"("payload":{"decision":"keep the column"}})");
  ASSERT_EQ(why.status, 200) << why.body;
  Json w = answerJson(why);
  EXPECT_EQ(w["folded_into_payload"], Json::array({"why"}));
  EXPECT_EQ(w["note"],
            "top-level fields why were stored inside payload (put them there yourself next time)");
  auto summary = curlRequest("POST", base + "p1" + set,
                             R"({"topic":"Editor.Move.Undo","type":"fact","summary":"s",)"
                             R"("payload":{"text":"undo keeps the column"}})");
  ASSERT_EQ(summary.status, 200);
  EXPECT_FALSE(answerJson(summary).contains("folded_into_payload")) << summary.body;

  // Reads: a prefix lists its topics, a query its matches, limit 0 is refused.
  Json pre = answerJson(curlGet(base + "p1/get?topic=Editor.*"));
  ASSERT_TRUE(pre.contains("topics")) << pre.dump();
  EXPECT_EQ(pre["topics"].size(), 2u);
  EXPECT_FALSE(pre.contains("matches"));
  Json q = answerJson(curlGet(base + "p1/get?topic=Editor&query=caret%20column"));
  ASSERT_EQ(q["matches"].size(), 1u) << q.dump();
  EXPECT_EQ(q["matches"][0]["type"], "decision");
  auto zero = curlGet(base + "p1/get?topic=Editor&limit=%200");
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(answerJson(zero)["error"], "limit must be a positive integer, got '0'");
  Json text =
      answerJson(curlGet(base + "p1/get?topic=Editor.Move&format=TEXT&query=caret%20column"));
  EXPECT_EQ(text["format"], "text");
  const std::string t = text["text"];
  EXPECT_EQ(text["chars"], t.size());
  EXPECT_NE(t.find("\n\nMATCHES for query (1):\n"), std::string::npos) << t;

  // Briefs: with two checkpoints the whole last one is added; a topic without
  // a checkpoint has empty lines (no not-available line).
  Json brief = answerJson(curlGet(base + "p1/get?topic=Editor.Move&brief=yes"));
  EXPECT_EQ(brief["brief"], true);
  EXPECT_EQ(brief["topic"], "Editor.Move");
  EXPECT_EQ(brief["checkpoint_whole"], true) << brief.dump();
  EXPECT_EQ(brief["checkpoint"]["id"], answerJson(cp2)["id"]);
  const std::string bt = brief["text"];
  EXPECT_NE(bt.find("last checkpoint (whole) "), std::string::npos) << bt;
  ASSERT_EQ(brief["decisions"].size(), 1u) << brief.dump();
  EXPECT_NE(bt.find("\n\ndecisions in force:\n" + brief["decisions"][0].get<std::string>()),
            std::string::npos)
      << bt;
  Json none = answerJson(curlGet(base + "p1/get?topic=Nothing.Here&brief=1"));
  EXPECT_EQ(none["lines"], Json::array());
  EXPECT_EQ(none["text"], "");
  EXPECT_FALSE(none.contains("checkpoint"));
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(curlRequest("POST", base + "p1" + set,
                          R"({"topic":"Big","type":"checkpoint","payload":{"status":"step )" +
                              std::to_string(i) +
                              R"(","next":"go on","open":["one","two"],"done":["d"]}})")
                  .status,
              200);
  Json five = answerJson(curlGet(base + "p1/get?topic=Big&brief=1&limit=3"));
  EXPECT_EQ(five["lines"].size(), 3u) << five.dump();
  EXPECT_FALSE(five.contains("checkpoint")) << five.dump();
  EXPECT_FALSE(five.contains("checkpoint_whole"));

  // A date alone bounds the dossier at the start of that day.
  const std::string today = formatLocal(nowTime(), "%Y-%m-%d");
  Json at = answerJson(curlGet(base + "p1/get?topic=Editor.Move&at=" + today));
  EXPECT_TRUE(at["checkpoint"].is_null()) << at.dump();
  EXPECT_FALSE(
      answerJson(curlGet(base + "p1/get?topic=Editor.Move&at=whenever"))["checkpoint"].is_null());

  // Bodies: exactly 64 MiB is read, one byte more is refused by the handler
  // (sent without "Expect: 100-continue").
  const std::string small = R"({"topic":"Big.Body","type":"fact","payload":{"text":"x"}})";
  for (size_t extra : {size_t(0), size_t(1)}) {
    const std::string file = m.dir() + "/body.json";
    {
      std::ofstream f(file, std::ios::binary);
      f << small << std::string((size_t(64) << 20) - small.size() + extra, ' ');
    }
    // Its own curl run: a 64 MiB upload on a loaded machine may take longer
    // than the helper's limit.
    platform::ProcessSpec spec;
    spec.argv = {"curl",
                 "-s",
                 "-m",
                 "300",
                 "-o",
                 "-",
                 "-w",
                 "\n%{http_code}",
                 "-H",
                 "Expect:",
                 "-H",
                 "Content-Type: application/json",
                 "--data-binary",
                 "@" + file,
                 base + "p1" + set};
    spec.timeout = std::chrono::seconds(320);
    auto run = platform::runProcess(spec);
    ASSERT_TRUE(run.isOk()) << run.message();
    daemontest::CurlAnswer a;
    const std::string& out = run.value().out;
    a.body = out.substr(0, out.rfind('\n'));
    a.status = std::atoi(out.c_str() + out.rfind('\n') + 1);
    EXPECT_EQ(a.status, extra == 0 ? 200 : 400) << extra << " " << a.body.substr(0, 200);
    if (extra == 1) {
      EXPECT_EQ(answerJson(a)["error"], "invalid JSON body");
    }
  }
  // The record itself takes memory_set's cap, counted in compact JSON as it
  // would be kept (the caller's "agent" member included).
  for (size_t text : {size_t(16000), size_t(20000)}) {
    auto big = curlRequest("POST", base + "p1" + set,
                           R"({"topic":"Big.Record","type":"fact","payload":{"text":")" +
                               std::string(text, 'x') + R"("}})");
    EXPECT_EQ(big.status, text < 16384 ? 200 : 413) << big.body.substr(0, 200);
    if (text > 16384)
      EXPECT_EQ(
          answerJson(big)["error"].get<std::string>().rfind("payload is 20070 bytes, the cap is "
                                                            "16384",
                                                            0),
          0u)
          << big.body;
  }

  // The migration: GET is a dry run; a POST with ?dry_run=true is one too.
  Json dry = answerJson(curlGet(base + "p1/memory-migrate"));
  EXPECT_EQ(dry["dry_run"], true) << dry.dump();
  EXPECT_EQ(dry["checkpoint_traps"]["converted"], 1) << dry.dump();
  Json forced = answerJson(
      curlRequest("POST", base + "p1/memory-migrate?dry_run=true", R"({"dry_run":false})"));
  EXPECT_EQ(forced["dry_run"], true);
  EXPECT_EQ(curlGet(base + "nope/memory-migrate").status, 404);
  auto plain = curlGet(base + "p1/memory-migrate?format=text");
  EXPECT_EQ(plain.body.rfind("Vorurav v2 migration \xE2\x80\x94 DRY RUN (nothing written)\n", 0),
            0u)
      << plain.body;
  auto n = m.runSync({"memory", "migrate", "p1", "-n"});
  EXPECT_EQ(n.exitCode, 0) << n.err;
  EXPECT_EQ(n.out.rfind("Vorurav v2 migration \xE2\x80\x94 DRY RUN", 0), 0u) << n.out;
  auto done = m.runSync({"memory", "migrate", "p1"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out.rfind("Vorurav v2 migration \xE2\x80\x94 DONE\n", 0), 0u) << done.out;
  EXPECT_NE(done.out.find("checkpoint traps  scanned 1 \xC2\xB7 converted 1"), std::string::npos)
      << done.out;
  auto again = m.runSync({"memory", "migrate", "p1"});
  EXPECT_NE(
      again.out.find("checkpoint traps  scanned 1 \xC2\xB7 converted 0 \xC2\xB7 already v2 1"),
      std::string::npos)
      << again.out;
  auto usage = m.runSync({"memory", "migrate", "-n"});
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_NE(usage.err.find("usage: zorvane memory migrate <projectid> [--dry-run]\n"),
            std::string::npos)
      << usage.err;
  auto other = m.runSync({"memory", "list", "p1"});
  EXPECT_EQ(other.exitCode, 1);
  // "list" is read as the project id of the memory listing: no such project,
  // and the client says so behind its prefix.
  EXPECT_NE(other.err.find("[zorvane] "), std::string::npos) << other.err << other.out;

  // An agent's deletes wait for the person: an unknown event is simply not
  // there, a checkpoint and a topic are held in the review queue.
  auto agentDel = [&](const std::string& q) {
    return curlRequest("DELETE", base + "p1/journal" + q);
  };
  EXPECT_EQ(answerJson(agentDel("?agent=t&event=ev_0"))["deleted_event"], false);
  for (const std::string q : {"?agent=t&event=" + cpID, std::string("?agent=t&topic=Editor")}) {
    auto held = agentDel(q);
    EXPECT_EQ(held.status, 202) << q << " " << held.body;
    EXPECT_EQ(answerJson(held)["code"], "confirm_on_dashboard") << held.body;
    EXPECT_NE(answerJson(held)["message"].get<std::string>().find("[person_required]"),
              std::string::npos)
        << held.body;
  }

  // The person's deletes (a dashboard session): an unknown event, a topic
  // with its sub-topics, no parameter.
  const std::string cookie = daemontest::signInCookie(m.stateDir(), "http://127.0.0.1:" + m.port());
  ASSERT_FALSE(cookie.empty());
  auto del = [&](const std::string& q) {
    return curlRequest("DELETE", base + "p1/journal" + q, "", {cookie});
  };
  EXPECT_EQ(answerJson(del("?agent=t&event=ev_0"))["deleted_event"], false);
  EXPECT_EQ(answerJson(del("?agent=t&event=" + cpID))["deleted_event"], true);
  Json gone = answerJson(del("?agent=t&topic=%20Editor%20"));
  EXPECT_EQ(gone["deleted_events"], 3) << gone.dump();
  EXPECT_EQ(gone["topic"], "Editor");
  auto bare = del("?agent=t");
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(answerJson(bare)["error"],
            "pass ?event=<id> to delete one entry, or ?topic=<prefix> to delete a whole topic "
            "(and its sub-topics)");
  EXPECT_EQ(answerJson(agentDel("?topic=Big"))["code"], "agent_required");
}

}  // namespace
}  // namespace zv::entry
