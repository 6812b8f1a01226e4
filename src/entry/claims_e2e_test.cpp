// Claims on a running daemon: the four routes with curl, the claim and claims
// commands as processes, and claims.json across a restart of the daemon.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/timefmt.h"
#include "entry/claimcmd.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "writes/claimrest.h"

namespace zv::entry {
namespace {

using daemontest::curlGet;
using daemontest::curlRequest;
using daemontest::Daemon;
using daemontest::Machine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A body that does not parse fails the test but still yields a null value, so the caller can go on
// to its own checks.
Json body(const daemontest::CurlAnswer& a) {
  auto j = parseJSON(a.body);
  EXPECT_TRUE(j) << a.body;
  return j ? *j : Json();
}

// Takes the difference of the claim's own two stamps, so the result does not depend on the test's
// clock or on how long the request took.
std::chrono::nanoseconds lifetime(const Json& claim) {
  auto since = parseRFC3339(claim["since"].get<std::string>());
  auto until = parseRFC3339(claim["until"].get<std::string>());
  EXPECT_TRUE(since.isOk() && until.isOk()) << claim.dump();
  return until.value() - since.value();
}

TEST(ClaimsDaemon, RoutesAgainstTheDaemon) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  Machine m;
  const std::string root = m.addProject();
  std::ofstream(root + "/src/a.go") << "package a\n";
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/";
  // Joins the agent with the separator the query needs: "claim" becomes "claim?agent=otter", while
  // "claim?path=lib/x.go" goes on with "&agent=heron". An empty name still sends an empty agent
  // parameter.
  auto post = [&](const std::string& who, const std::string& sub, const std::string& b) {
    return curlRequest(
        "POST", base + sub + (sub.find('?') == std::string::npos ? "?" : "&") + "agent=" + who, b);
  };

  // Time to live: a duration text, seconds, null.
  struct TTL {
    std::string body;
    std::chrono::nanoseconds want;
  };
  // The number 5400 is read as seconds and so equals 90 minutes; null gets the same result as the
  // default of two hours.
  const TTL ttls[] = {{R"({"path":"src/","ttl":"90m"})", 90min},
                      {R"({"path":"src/","ttl":5400})", 90min},
                      {R"({"path":"src/","ttl":null})", 2h}};
  // Each round adds a claim and none replaces an earlier one. The three claims of otter on src/
  // stay in force, and the conflict, filter and release counts further down rely on them.
  for (const TTL& t : ttls) {
    auto a = post("otter", "claim", t.body);
    ASSERT_EQ(a.status, 200) << a.body;
    Json j = body(a);
    EXPECT_EQ(lifetime(j["claim"]), t.want) << t.body;
    EXPECT_EQ(j["claim"]["paths"], Json::array({"src/"}));
    EXPECT_EQ(j["conflicts"], Json::array());  // one owner: never a conflict with itself
    EXPECT_FALSE(j.contains("warning"));
    EXPECT_EQ(j["release"], "POST /api/project/p1/claim/release {\"id\":\"" +
                                j["claim"]["id"].get<std::string>() +
                                "\"} (or nothing: every claim of yours) at the end of the work "
                                "or after the merge");
  }
  // Another owner: a body path and two query paths, one a duplicate.
  auto three = post("heron", "claim?path=lib/x.go&path=./src/a.go",
                    R"({"paths":["docs/"],"path":"src/a.go"})");
  ASSERT_EQ(three.status, 200) << three.body;
  Json tj = body(three);
  // The order shows how the sources are merged: the body's paths, then its path, then the query's.
  // The query's ./src/a.go is reduced to src/a.go, which is already present, so it is dropped.
  EXPECT_EQ(tj["claim"]["paths"], Json::array({"docs/", "src/a.go", "lib/x.go"}));
  // One conflict for each of otter's three claims on src/. Only src/a.go lies under that folder,
  // so docs/ and lib/x.go are not named in "mine".
  ASSERT_EQ(tj["conflicts"].size(), 3u);
  EXPECT_EQ(tj["conflicts"][0]["agent"], "otter");
  EXPECT_EQ(tj["conflicts"][0]["mine"], Json::array({"src/a.go"}));
  // Only the beginning is compared, since the text goes on with a time that differs from run to
  // run.
  EXPECT_EQ(tj["warning"].get<std::string>().rfind(
                "another live agent works on overlapping paths: otter claimed src/ until ", 0),
            0u)
      << tj["warning"];
  const std::string heronID = tj["claim"]["id"];

  // Outside paths: ignored, or the whole request refused.
  auto outside = post("heron", "claim", R"({"paths":["/etc/passwd","../x"]})");
  // Both paths lie outside, and the error names the first of them.
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(body(outside)["error"],
            "\"/etc/passwd\" lies outside the project — claim project-relative files or folders "
            "(\"dir/\" for a folder); nothing was claimed");
  // One outside path is enough to refuse the request, although tools/ alone is accepted by the
  // next one.
  auto mixedOut = post("kite", "claim", R"({"paths":["/etc/passwd","tools/"]})");
  EXPECT_EQ(mixedOut.status, 400) << mixedOut.body;
  auto mixed = post("kite", "claim", R"({"paths":["tools/"]})");
  ASSERT_EQ(mixed.status, 200) << mixed.body;
  EXPECT_FALSE(body(mixed).contains("ignored"));
  const std::string kiteID = body(mixed)["claim"]["id"];

  // The session: a code in the body is used; a host session id with a blank
  // is dropped. A caller without a codename is refused.
  auto code = post("", "claim", R"({"agent":"wren","session":"cc-0123abcd","path":"x/"})");
  // The agent parameter in the query is empty here, so the name wren comes from the body.
  ASSERT_EQ(code.status, 200) << code.body;
  EXPECT_EQ(body(code)["claim"]["session"], "cc-0123abcd");
  EXPECT_FALSE(body(code).contains("hooks_warning"));  // not an MCP-only session
  auto blank = post("wren", "claim", R"({"session":"session-abc def","path":"y/"})");
  ASSERT_EQ(blank.status, 200) << blank.body;
  EXPECT_FALSE(body(blank)["claim"].contains("session"));
  // Sent without the post helper, which would add an agent parameter to the query.
  auto anon = curlRequest("POST", base + "claim", R"({"path":"z/"})");
  EXPECT_EQ(anon.status, 400);
  EXPECT_NE(anon.body.find("agent_required"), std::string::npos) << anon.body;

  // Bad bodies change nothing.
  const int before = body(curlGet(base + "claims"))["count"];
  const std::string big = m.dir() + "/big.json";
  {
    std::ofstream f(big);
    // The text around the filler is 9 characters before and 2 after, so the size is 1048576 - 10 +
    // 11 = 1048577. The inner block closes the stream, which writes the buffer out before the size
    // is checked.
    f << "{\"path\":\"" << std::string((1 << 20) - 10, 'a') << "\"}";  // 1 MiB + 1
  }
  ASSERT_EQ(fs::file_size(big), (1u << 20) + 1);
  auto tooBig = post("heron", "claim", "@" + big);
  EXPECT_EQ(tooBig.status, 413) << tooBig.body;
  EXPECT_EQ(body(tooBig)["error"], "request body too large");
  // This is well-formed JSON, but a string where a list belongs is reported with the same prefix
  // as a syntax error.
  auto badType = post("heron", "claim", R"({"paths":"x"})");
  EXPECT_EQ(badType.status, 400);
  EXPECT_EQ(body(badType)["error"].get<std::string>().rfind("invalid JSON body: ", 0), 0u)
      << badType.body;
  auto notJSON = post("heron", "claim/release", "{nope");
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_EQ(body(curlGet(base + "claims"))["count"], before);

  // Methods and words.
  auto get = curlGet(base + "claim");
  EXPECT_EQ(get.status, 405);
  // The expected text comes from the function in claimrest.h, so a change of the wording there
  // needs no change here.
  EXPECT_EQ(body(get)["error"], writes::claimsUsageText("p1"));
  EXPECT_EQ(post("heron", "claims", "").status, 405);
  EXPECT_EQ(post("heron", "claim/other", "").status, 404);
  EXPECT_EQ(curlGet("http://127.0.0.1:" + m.port() + "/api/project/nope/claims").status, 404);

  // The listing, filtered by a path: both lists and the count.
  Json all = body(curlGet(base + "claims"));
  EXPECT_EQ(all["advisory"], true);
  EXPECT_EQ(all["team"], Json::array());
  EXPECT_EQ(all["count"], all["claims"].size());
  EXPECT_FALSE(all["overlaps"].empty());
  Json filtered = body(curlGet(base + "claims?path=src/a.go"));
  EXPECT_EQ(filtered["count"], 4);  // three of otter on src/, heron's src/a.go
  // A claim in the answer is either one of otter's, known by its single folder, or heron's, known
  // by its id because it holds three paths.
  for (const Json& c : filtered["claims"])
    EXPECT_TRUE(c["paths"] == Json::array({"src/"}) || c["id"] == heronID) << c.dump();

  // Release by id: only the owner's claim ends, another agent's request
  // releases nothing; DELETE without id releases the caller's.
  auto notMine = post("otter", "claim/release", "{\"id\":\"" + kiteID + "\"}");
  // Naming another agent's claim is not an error: the status is 200 and the list of released ids
  // is empty.
  ASSERT_EQ(notMine.status, 200) << notMine.body;
  EXPECT_EQ(body(notMine)["released"], Json::array());
  auto byID = post("kite", "claim/release", "{\"id\":\"" + kiteID + "\"}");
  EXPECT_EQ(body(byID)["released"], Json::array({kiteID}));
  auto del = curlRequest("DELETE", base + "claim?agent=otter", "");
  ASSERT_EQ(del.status, 200) << del.body;
  // The three claims from the time to live loop; kite's claim has already ended and heron's must
  // survive.
  EXPECT_EQ(body(del)["count"], 3);
  auto none = curlRequest("DELETE", base + "claim?agent=otter", "");
  EXPECT_EQ(body(none)["released"], Json::array());
  // The filter works in both directions: earlier the file src/a.go found claims on the folder
  // src/, and here the folder finds heron's claim on the file inside it.
  Json left = body(curlGet(base + "claims?path=src/"));
  ASSERT_EQ(left["claims"].size(), 1u);
  EXPECT_EQ(left["claims"][0]["id"], heronID);
}

TEST(ClaimsDaemon, CommandsAndRestart) {
  Machine m;
  const std::string root = m.addProject();
  const std::string file = root + "/.zorvane/claims.json";
  // Declared outside the block because the id is compared again after the restart.
  std::string claimID;
  {
    // This daemon lives only as long as the inner block. The commands after the block therefore
    // meet a stopped server, and claims.json can be edited without a running program writing to
    // it.
    Daemon d(m);
    ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
    auto usage = m.runSync({"claim"});
    EXPECT_EQ(usage.exitCode, 1);
    EXPECT_EQ(usage.out,
              "usage: zorvane claim <projectid> <path>... [--ttl=2h] [--note=\"…\"]\n"
              "       zorvane claim <projectid> --release [--id=c_…] [<path>...]\n");
    auto usage2 = m.runSync({"claims"});
    EXPECT_EQ(usage2.exitCode, 1);
    EXPECT_EQ(usage2.out, "usage: zorvane claims <projectid> [--path=<path>]\n");
    // The agent option and its value must not count as paths; if they did, a request would be sent
    // in place of this message.
    auto noPath = m.runSync({"claim", "p1", "--agent", "otter"});
    EXPECT_EQ(noPath.exitCode, 1);
    EXPECT_EQ(noPath.err,
              "[zorvane] claim: give at least one path (file, or folder ending in /)\n");

    auto made = m.runSync({"claim", "p1", "src/", "--ttl=90m", "--note=x", "--agent", "otter"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Json j = parseJSON(made.out).value();
    EXPECT_EQ(j["claim"]["note"], "x");
    EXPECT_EQ(lifetime(j["claim"]), 90min);
    claimID = j["claim"]["id"];
    auto second = m.runSync({"claim", "p1", "lib/", "--agent", "heron"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    const std::string secondID = parseJSON(second.out).value()["claim"]["id"];

    auto list = m.runSync({"claims", "p1", "--path=src/a.go"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    Json l = parseJSON(list.out).value();
    // The path lies under src/ only, so heron's claim on lib/ is filtered out.
    ASSERT_EQ(l["count"], 1);
    EXPECT_EQ(l["claims"][0]["id"], claimID);

    // By id only the owner releases: otter's request leaves heron's claim.
    auto notMine = m.runSync({"claim", "p1", "--release", "--id=" + secondID, "--agent", "otter"});
    ASSERT_EQ(notMine.exitCode, 0) << notMine.err;
    EXPECT_EQ(parseJSON(notMine.out).value()["released"], Json::array());
    auto rel = m.runSync({"claim", "p1", "--release", "--id=" + secondID, "--agent", "heron"});
    ASSERT_EQ(rel.exitCode, 0) << rel.err;
    EXPECT_EQ(parseJSON(rel.out).value()["released"], Json::array({secondID}));

    // An error from the server reaches standard error as a prefixed line and turns into exit code
    // 1.
    auto unknown = m.runSync({"claims", "nope"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err, "[zorvane] project not found\n");
  }
  // With no server the command must leave standard output empty, so a caller that parses it never
  // sees half an answer.
  auto down = m.runSync({"claims", "p1"});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_NE(down.err.find("cannot reach the local server"), std::string::npos) << down.err;

  // While the daemon is stopped, an expired claim joins the live one.
  Json f = parseJSON(std::string(std::istreambuf_iterator<char>(std::ifstream(file).rdbuf()), {}))
               .value();
  // The released claim of heron is gone from the file, and otter's has been written to disk.
  ASSERT_EQ(f["claims"].size(), 1u);
  // A copy of the live claim with a new id and past times, so its expiry is what sets it apart
  // when the daemon loads the file.
  Json old = f["claims"][0];
  old["id"] = "c_1_1";
  old["since"] = "2020-01-01T10:00:00Z";
  old["until"] = "2020-01-01T12:00:00Z";
  f["claims"].push_back(old);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next daemon starts.
  std::ofstream(file, std::ios::trunc) << f.dump(1);

  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  auto list = m.runSync({"claims", "p1"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  Json l = parseJSON(list.out).value();
  // The expired claim is not listed, and the live one keeps its id across the restart.
  ASSERT_EQ(l["count"], 1) << list.out;
  EXPECT_EQ(l["claims"][0]["id"], claimID);
  EXPECT_EQ(l["claims"][0]["source"], "local");
  // The reload log line itself is checked by the claims unit tests (the
  // daemon hands its log lines to its own capture).
  Json again =
      parseJSON(std::string(std::istreambuf_iterator<char>(std::ifstream(file).rdbuf()), {}))
          .value();
  // The expired entry must be gone from the file as well, not just left out of the listing.
  ASSERT_EQ(again["claims"].size(), 1u);
  EXPECT_EQ(again["claims"][0]["id"], claimID);
}

}  // namespace
}  // namespace zv::entry
