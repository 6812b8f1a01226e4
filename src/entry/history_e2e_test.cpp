// Project history over REST end to end: the real program on a free port with
// one registered project whose databases hold a small timeline, asked with
// curl for event objects, the timeline export and the archive list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/json.h"
#include "entry/testing/daemonproc.h"
#include "kv/kv.h"
#include "platform/testing/require.h"
#include "projects/timeline.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::curlGet;
using daemontest::Daemon;
using daemontest::Machine;

// One request with curl of any method; the status and the body.
daemontest::CurlAnswer curlSend(const std::string& method, const std::string& url,
                                const std::string& body) {
  platform::ProcessSpec s;
  s.argv = {"curl", "-s",
            "-m",   "10",
            "-X",   method,
            "-H",   "X-Zorvane-Agent: otter",
            "-H",   "Content-Type: application/json",
            "-d",   body,
            "-o",   "-",
            "-w",   "\n%{http_code}",
            url};
  s.timeout = std::chrono::seconds(15);
  auto r = platform::runProcess(s);
  daemontest::CurlAnswer a;
  if (!r.isOk()) return a;
  const std::string& out = r.value().out;
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = out.substr(0, nl);
  a.status = std::atoi(out.c_str() + nl + 1);
  return a;
}

// Writes records into the project's knowledge.db before the daemon opens it.
void seed(const std::string& root) {
  fs::create_directories(root + "/.zorvane");
  auto db = kv::DB::open(root + "/.zorvane/knowledge.db");
  ASSERT_TRUE(db.isOk()) << db.message();
  auto t0 = nowTime() - std::chrono::hours(2);
  int n = 0;
  auto ev = [&](const std::string& id, const std::string& kind, const std::string& action,
                const std::string& obj, const std::string& summary, const std::string& diff) {
    projects::Event e;
    e.ID = id;
    e.TS = t0 + std::chrono::seconds(++n);
    e.Kind = kind;
    e.Action = action;
    e.ObjectID = obj;
    e.Summary = summary;
    e.DiffJSON = diff;
    e.Agent = "otter";
    return e;
  };
  Status st = db.value()->update([&](kv::Tx& tx) -> Status {
    auto notes = tx.createBucketIfNotExists("notes");
    if (!notes) return notes.status();
    (void)notes.value()->put("n1", R"({"id":"n1","kind":"decision","title":"Keep","content":"c"})");
    for (const projects::Event& e : {
             ev("e-n1", "decision", "created", "n1", "kept note", ""),
             ev("e-n2", "decision", "created", "n2", "=cmd, with comma", ""),
             ev("e-n2d", "decision", "deleted", "n2", "gone",
                R"({"id":"n2","kind":"decision","title":"Old","files":["a.go"]})"),
             ev("e-team", "team", "joined", "t", "team", ""),
             ev("e-msg", "agent", "sent", "heron", "hello heron", ""),
             ev("e-out", "file", "edited", "../outside.txt", "edit", ""),
         }) {
      auto r = projects::putEventRawTx(tx, e);
      if (!r) return r.status();
    }
    return Status::ok();
  });
  ASSERT_TRUE(st.isOk()) << st.message();
}

TEST(HistoryEndToEnd, EventsExportAndArchiveOverCurl) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  Machine m;
  std::string root = m.addProject();
  seed(root);
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/";

  struct Case {
    std::string id;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"e-n1",
       [](const Json& j) {
         EXPECT_EQ(j["object"]["title"], "Keep");
         EXPECT_FALSE(j.contains("deleted"));
       }},
      {"e-n2",
       [](const Json& j) {
         EXPECT_EQ(j["deleted"], true);
         EXPECT_EQ(j["object"]["title"], "Old");
         EXPECT_EQ(j["object"]["files"][0], "a.go");  // every stored key kept
         EXPECT_FALSE(j["object"].contains("where"));
       }},
      {"e-team",
       [](const Json& j) {
         EXPECT_TRUE(j["object"].is_null());
         EXPECT_FALSE(j.contains("deleted") || j.contains("missing"));
       }},
      {"e-msg",
       [](const Json& j) {
         EXPECT_EQ(j["object"]["from"], "otter");
         EXPECT_EQ(j["object"]["to"], "heron");
         EXPECT_EQ(j["object"]["text"], "hello heron");
       }},
      {"e-out", [](const Json& j) { EXPECT_EQ(j["object"]["exists"], false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto a = curlGet(base + "event/" + c.id);
    ASSERT_EQ(a.status, 200) << a.body;
    Json j = parseJSON(a.body).value();
    EXPECT_EQ(j["event"]["id"], c.id);
    c.check(j);
  }
  EXPECT_EQ(curlGet(base + "event/nope").status, 404);

  // Export: bad format, CSV with its guard and quoting, JSON with its head.
  auto bad = curlGet(base + "events/export?format=XML");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("format must be json or csv"), std::string::npos);
  auto csv = curlGet(base + "events/export?format=%20CSV&scope=all&kind=team");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.body.rfind("ts,author,agent,kind,action,object_id,summary\r\n", 0), 0u);
  EXPECT_NE(csv.body.find(",\"'=cmd, with comma\"\r\n"), std::string::npos) << csv.body;
  EXPECT_NE(csv.body.find("hello heron"), std::string::npos);  // scope=all ignores kind
  auto js = curlGet(base + "events/export?kind=decision");
  ASSERT_EQ(js.status, 200);
  Json doc = parseJSON(js.body).value();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "export", "filters", "generated_at",
                                            "generated_by", "note", "project", "scope", "events",
                                            "count"}));
  EXPECT_EQ(doc["count"], 3);
  EXPECT_EQ(doc["filters"]["kind"], "decision");
  EXPECT_EQ(doc["events"][1]["deleted"], true);
  // One audit event per export, after it.
  auto audits = curlGet(base + "events?kind=audit");
  EXPECT_EQ(parseJSON(audits.body).value()["count"], 2) << audits.body;

  // Archive: an empty list, a wrong method, an unknown project.
  auto list = curlGet(base + "archive");
  ASSERT_EQ(list.status, 200);
  Json lj = parseJSON(list.body).value();
  EXPECT_TRUE(lj["archives"].is_array() && lj["archives"].empty());
  EXPECT_EQ(lj["count"], 0);
  EXPECT_EQ(curlGet("http://127.0.0.1:" + m.port() + "/api/project/zz/archive").status, 404);
  auto put = curlSend("PUT", base + "archive", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_NE(put.body.find("GET or POST"), std::string::npos);
  // A dry run of the history counts the timeline's tool rows and moves nothing.
  auto dry = curlSend("POST", base + "archive", R"({"history":true,"dry_run":true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  Json dj = parseJSON(dry.body).value();
  EXPECT_EQ(dj["status"], "dry-run");
  EXPECT_EQ(dj["agent"], "otter");
  EXPECT_EQ(dj["counts"]["events"], 2);  // the agent message and the file edit
  EXPECT_EQ(parseJSON(curlGet(base + "archive").body).value()["count"], 0);
  auto none = curlSend("POST", base + "archive", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_NE(none.body.find("choose what to archive"), std::string::npos);
}

}  // namespace
}  // namespace zv::entry
