#include "platformlink/pflink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/statedir.h"
#include "base/testing/state_env.h"
#include "base/timefmt.h"
#include "peerwire/testing/peers.h"
#include "platform/testing/require.h"
#include "platformlink/paircmd.h"

namespace zv::platformlink {
namespace {

using nlohmann::json;
using zv::testing::slurp;
namespace pt = zv::peerwire::testing;

class PlatformLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pt::haveProgram("python3")) ZV_SKIP_MISSING("python3") << "runs the cloud stub";
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    std::filesystem::create_directories(env.tmp().sub("stub"));
    ASSERT_TRUE(stub.start(env.tmp().sub("stub")));
    dir = env.tmp().sub("state");
  }
  std::unique_ptr<pfLink> opened() {
    auto l = std::make_unique<pfLink>(dir, "4.17.0");
    l->hostName = [] { return std::string("build box"); };
    Status st = l->open();
    EXPECT_TRUE(st.isOk()) << st.message();
    return l;
  }
  CallContext ctx = CallContext::background().withTimeout(std::chrono::seconds(30));
  zv::testing::StateEnv env;
  pt::CloudStub stub;
  std::string dir;
};

TEST_F(PlatformLink, AFirstOpenMakesTheKeyAndStaysUnpaired) {
  std::vector<std::string> lines;
  LogSink old = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  auto link = opened();
  auto again = opened();
  setLogSink(old);
  EXPECT_EQ(link->State(), "unpaired");
  EXPECT_FALSE(link->want());
  EXPECT_TRUE(std::filesystem::exists(dir + "/device.nk"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[zorvane] device key created: " + link->key().Fingerprint() + "\n");
  // A second link over the same folder (the pair command) has the same key.
  EXPECT_EQ(again->key().Public(), link->key().Public());
  // A device.json that does not count as paired.
  for (const char* bad : {
           R"({"device_id":"d","org_id":0,"rt_urls":["tls://h:4222"]})",
           R"({"device_id":"d","org_id":4,"rt_urls":["http://h"]})",
           R"({"device_id":"","org_id":4,"rt_urls":["tls://h:4222"]})",
           R"(not json)",
       }) {
    pt::writeText(dir + "/device.json", bad);
    pfLink l(dir, "4.17.0");
    EXPECT_EQ(l.open().message(), "device.json: not a paired device") << bad;
  }
}

TEST_F(PlatformLink, PairsAndRemembersTheDevice) {
  auto link = opened();
  Status st = link->Pair(ctx, stub.base + "//", "  CODE-1 \n", "");
  ASSERT_TRUE(st.isOk()) << st.message();
  json q = json::parse(stub.requests().back());
  EXPECT_EQ(q["path"], "/api/devices/agent/pair");
  json body = json::parse(q["body"].get<std::string>());
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "code", "install_id", "name", "nkey", "os",
                                            "version"}));
  EXPECT_EQ(body["code"], "CODE-1");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_TRUE(body["arch"] == "amd64" || body["arch"] == "arm64");
  EXPECT_EQ(body["name"], "build box");
  EXPECT_EQ(body["nkey"], link->key().Public());
  EXPECT_EQ(body["version"], "4.17.0");
  EXPECT_EQ(body["install_id"].get<std::string>().size(), 32u);
  EXPECT_FALSE(q["headers"].contains("x-device-id"));
  std::string auth = q["headers"]["authorization"];
  EXPECT_EQ(auth.rfind("PF-Sig key=" + link->key().Public() + ",", 0), 0u);
  // The record: 0600, normalised address, namespace "zv".
  struct stat s {};
  ASSERT_EQ(::stat((dir + "/device.json").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  json rec = json::parse(slurp(dir + "/device.json"));
  EXPECT_EQ(rec["base_url"], stub.base);
  EXPECT_EQ(rec["ns"], "zv");
  EXPECT_EQ(rec["org_id"], 42);
  EXPECT_EQ(slurp(dir + "/device.json").substr(0, 18), "{\n  \"device_id\": \"");
  EXPECT_EQ(link->prefix(), "zv.42.d-123");
  EXPECT_EQ(link->State(), "offline");
  EXPECT_TRUE(link->want());
  ASSERT_NE(link->link(), nullptr);
  EXPECT_EQ(link->link()->URLs(), std::vector<std::string>{"tls://rt.example.com:4222"});
  // Opened again, the device is known.
  auto later = opened();
  EXPECT_EQ(later->State(), "offline");
  EXPECT_EQ(later->device()->DeviceID, "d-123");
}

// The daemon picks up a pairing made by the command; a device it holds is
// never replaced that way, and a record that does not count is ignored.
TEST_F(PlatformLink, ALateDeviceRecordIsTakenOnce) {
  auto daemon = opened();
  auto command = opened();
  pt::writeText(dir + "/device.json", R"({"device_id":"d","org_id":0,"rt_urls":["tls://h:4222"]})");
  daemon->reloadDevice();
  EXPECT_EQ(daemon->State(), "unpaired");
  ASSERT_TRUE(command->Pair(ctx, stub.base, "C", "").isOk());
  daemon->reloadDevice();
  EXPECT_EQ(daemon->State(), "offline");
  EXPECT_EQ(daemon->prefix(), "zv.42.d-123");
  EXPECT_EQ(daemon->key().Public(), command->key().Public());
  pt::writeText(dir + "/device.json",
                R"({"device_id":"other","org_id":9,"ns":"x","rt_urls":["tls://h:4222"]})");
  daemon->reloadDevice();
  EXPECT_EQ(daemon->device()->DeviceID, "d-123");
}

TEST_F(PlatformLink, RefusedPairingsWriteNothing) {
  auto link = opened();
  struct Case {
    std::string base, reply, want;
    bool sent;
  } cases[] = {
      {"ftp://example.com", "", "base_url: https (http only towards this PC)", false},
      {"http://example.com", "", "base_url: https (http only towards this PC)", false},
      {"not an address", "", "base_url: https (http only towards this PC)", false},
      {stub.base, R"({"status":"pending"})", "pairing: unexpected answer \"pending\"", true},
      {stub.base, R"({"status":"authorized","device_id":"d","org_id":0})",
       "pairing: unexpected answer \"authorized\"", true},
      {stub.base,
       R"({"status":"authorized","device_id":"d","org_id":3,"rt_urls":["ws://rt.example.com"]})",
       "rt_urls: TLS is required (wss:// or tls://); ws:// and nats:// only for localhost", true},
      {stub.base, R"({"_code":403,"error":"pending"})", "pending", true},
  };
  for (const Case& c : cases) {
    size_t before = stub.requests().size();
    if (!c.reply.empty()) stub.setPairReply(c.reply);
    EXPECT_EQ(link->Pair(ctx, c.base, "C", "").message(), c.want) << c.base << " " << c.reply;
    EXPECT_EQ(stub.requests().size(), before + (c.sent ? 1 : 0)) << c.reply;
    EXPECT_FALSE(std::filesystem::exists(dir + "/device.json")) << c.reply;
    EXPECT_EQ(link->State(), "unpaired");
  }
  peerwire::CallError kind;
  EXPECT_FALSE(link->Pair(ctx, stub.base, "C", "", &kind).isOk());
  EXPECT_EQ(kind, peerwire::CallError::pending);
}

TEST_F(PlatformLink, BrowserAddressAndPendingPairing) {
  auto link = opened();
  link->hostName = [] { return std::string("Ana's box \xC3\xBC&x"); };
  std::string url = link->PairURL("https://cloud.example.com/", "8766");
  EXPECT_EQ(url, "https://cloud.example.com/devices/new?nkey=" + link->key().Public() +
                     "&name=Ana%27s%20box%20%C3%BC%26x&port=8766");
  ASSERT_TRUE(writePFPairPending(dir, "https://cloud.example.com").isOk());
  struct stat s {};
  ASSERT_EQ(::stat((dir + "/pair.pending").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  json p = json::parse(slurp(dir + "/pair.pending"));
  EXPECT_EQ(p["base_url"], "https://cloud.example.com");
  Result<SysTime> until = parseRFC3339(p["until"].get<std::string>());
  ASSERT_TRUE(until.isOk());
  auto ahead = *until - std::chrono::system_clock::now();
  EXPECT_GT(ahead, std::chrono::minutes(9));
  EXPECT_LE(ahead, std::chrono::minutes(10));
  // The package beside the program.
  std::string pkgDir = env.tmp().sub("pkg");
  std::filesystem::create_directories(pkgDir);
  EXPECT_FALSE(readPFPackage(pkgDir)->has_value());
  pt::writeText(pkgDir + "/zorvane.json", R"({"v":2,"base_url":"https://x"})");
  EXPECT_EQ(readPFPackage(pkgDir).message(), "zorvane.json: not a Zorvane package");
  pt::writeText(pkgDir + "/zorvane.json", R"({"v":1,"base_url":"https://x","enroll_code":"E"})");
  EXPECT_EQ((*readPFPackage(pkgDir))->EnrollCode, "E");
}

// The command as a process: exit codes and lines.
TEST_F(PlatformLink, PairCommandExitCodesAndLines) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // err: a part of the console text
  } cases[] = {
      {{},
       2,
       "",
       "zorvane pair: --base <https://…> is required (no zorvane.json next to the program)"},
      {{"--base", stub.base}, 2, "", "zorvane pair <code> | zorvane pair --browser"},
      {{"--base", stub.base, "A", "B"}, 2, "", "zorvane pair <code> | zorvane pair --browser"},
      {{"CODE", "--base", stub.base}, 2, "", "zorvane pair <code> | zorvane pair --browser"},
      {{"--nope"}, 2, "", "flag provided but not defined: -nope"},
      {{"--base=ftp://x", "CODE"},
       1,
       "",
       "zorvane pair: base_url: https (http only towards this PC)"},
      {{"-base=" + stub.base, "CODE"}, 0, "paired: device d-123, organisation 42\n", ""},
  };
  for (const Case& c : cases) {
    std::string cmd = std::string(ZV_PROGRAM) + " pair";
    for (const std::string& a : c.args)
      cmd += " '" + a + "'";
    cmd += " >" + env.tmp().sub("out") + " 2>" + env.tmp().sub("err");
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << cmd;
    EXPECT_EQ(WEXITSTATUS(rc), c.code) << cmd << "\n" << slurp(env.tmp().sub("err"));
    EXPECT_EQ(slurp(env.tmp().sub("out")), c.out) << cmd;
    EXPECT_NE(slurp(env.tmp().sub("err")).find(c.err), std::string::npos)
        << cmd << "\n"
        << slurp(env.tmp().sub("err"));
  }
  std::string where = std::string(ZV_PROGRAM) + " where >" + env.tmp().sub("out");
  ASSERT_EQ(std::system(where.c_str()), 0);
  std::string state = slurp(env.tmp().sub("out"));
  state = state.substr(0, state.find('\n'));
  EXPECT_TRUE(std::filesystem::exists(state + "/device.json"));
  // The browser form prints the address with the default port and keeps the pairing pending.
  std::string cmd = std::string(ZV_PROGRAM) + " pair --browser --base " + stub.base + " >" +
                    env.tmp().sub("out") + " 2>" + env.tmp().sub("err");
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 0) << slurp(env.tmp().sub("err"));
  std::string out = slurp(env.tmp().sub("out"));
  EXPECT_EQ(out.rfind(stub.base + "/devices/new?nkey=U", 0), 0u) << out;
  EXPECT_NE(out.find("&port=8766\n"), std::string::npos) << out;
  json p = json::parse(slurp(state + "/pair.pending"));
  EXPECT_EQ(p["base_url"], stub.base);
}

// In a state folder that is not secured (here the program's own folder, as
// neither the machine's nor the person's folder can be made) nothing is
// stored and pairing fails with the reason.
TEST_F(PlatformLink, PairRefusesAnUnsecuredStateFolder) {
  pt::writeText(env.tmp().sub("file"), "x");
  std::string cmd = "ProgramData=" + env.tmp().sub("file/machine") +
                    " XDG_STATE_HOME=" + env.tmp().sub("file/user") + " " +
                    std::string(ZV_PROGRAM) + " pair --base " + stub.base + " CODE >" +
                    env.tmp().sub("out") + " 2>" + env.tmp().sub("err");
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 1) << slurp(env.tmp().sub("err"));
  EXPECT_NE(slurp(env.tmp().sub("err"))
                .find("zorvane pair: device key: the state folder is not secured \xE2\x80\x94 no "
                      "key is stored"),
            std::string::npos)
      << slurp(env.tmp().sub("err"));
  EXPECT_EQ(slurp(env.tmp().sub("out")), "");
  EXPECT_TRUE(stub.requests().empty());
  std::string exeDir = std::filesystem::path(ZV_PROGRAM).parent_path().string();
  EXPECT_FALSE(std::filesystem::exists(exeDir + "/device.nk"));
  EXPECT_FALSE(std::filesystem::exists(exeDir + "/device.json"));
  // The program's folder keeps its mode.
  EXPECT_EQ(std::filesystem::status(exeDir).permissions() & std::filesystem::perms::others_exec,
            std::filesystem::perms::others_exec);
}

}  // namespace
}  // namespace zv::platformlink
