// The platform link inside the real daemon: a copy of the program with a
// pairing package beside it pairs at start, comes online against nats-server
// and the stand-in cloud, signs a person in over curl, and keeps that person
// across a restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "entry/testing/daemonproc.h"
#include "platformlink/testing/cloud.h"

namespace zv::platformlink {
namespace {

using nlohmann::json;
namespace dt = zv::entry::daemontest;
namespace pt = zv::peerwire::testing;

class LinkInTheDaemon : public testing::CloudPeers {};

std::string headerValue(const std::string& headers, const std::string& name) {
  std::string lower = headers;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\n" + name + ":");
  if (at == std::string::npos) return {};
  size_t from = at + name.size() + 2;
  std::string v = headers.substr(from, headers.find('\r', from) - from);
  while (!v.empty() && v.front() == ' ')
    v.erase(v.begin());
  return v;
}

TEST_F(LinkInTheDaemon, PairsFromThePackageSignsInAndKeepsThePerson) {
  dt::Machine m;
  // The program and its package in a folder of their own.
  const std::string bin = m.dir() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string program = std::string(ZV_PROGRAM);
  const std::string programDir = std::filesystem::path(program).parent_path().string();
  for (const char* name : {"zorvane", "zorvane-daemon"})
    if (std::filesystem::exists(programDir + "/" + name))
      std::filesystem::create_hard_link(programDir + "/" + name, bin + "/" + name);
  m.setProgram(bin + "/zorvane");
  m.addEnv("SSL_CERT_FILE", ca.caCert);
  m.addEnv("NODE_PATH", modules);
  pt::writeText(
      bin + "/zorvane.json",
      json({{"v", 1}, {"base_url", stub.base}, {"enroll_code", "PKG-1"}, {"name", "pkg box"}})
          .dump());
  // The daemon's device key, made before it starts so that the server knows it.
  pfLink own(m.stateDir(), "4.17.0");
  ASSERT_TRUE(own.open().isOk());
  ASSERT_TRUE(readmit({own.key().Public()}));
  startCloud();
  answer("person_start",
         {{"ok", true}, {"error", ""}, {"url", "https://cloud.example/signin?r=9"}});
  answer("person_finish", {{"ok", true},
                           {"error", ""},
                           {"account_id", 11},
                           {"name", "Dee"},
                           {"token", "tok-11"},
                           {"expires_at", ""}});
  const std::string base = "http://127.0.0.1:" + m.port();
  {
    dt::Daemon d(m);
    ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
    ASSERT_TRUE(dt::pollUntil(
        [&] {
          dt::CurlAnswer s = dt::curlGet(base + "/api/pf/status");
          return s.status == 200 &&
                 json::parse(s.body, nullptr, false).value("state", "") == "online";
        },
        std::chrono::seconds(20)))
        << dt::curlGet(base + "/api/pf/status").body << d.err();
    json pairing = json::parse(json::parse(stub.requests().back())["body"].get<std::string>());
    EXPECT_EQ(pairing["code"], "PKG-1");
    EXPECT_EQ(pairing["name"], "pkg box");
    ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; }));
    // Online: /login goes to the cloud's sign-in with the served port.
    dt::CurlAnswer login = dt::curlGet(base + "/login");
    EXPECT_EQ(login.status, 302);
    EXPECT_EQ(headerValue(login.headers, "location"),
              "https://cloud.example/signin?r=9&port=" + m.port());
    dt::CurlAnswer done = dt::curlGet(base + "/login/done?code=c-9");
    EXPECT_EQ(done.status, 200);
    EXPECT_NE(done.body.find("Signed in as Dee."), std::string::npos) << done.body;
    std::string cookie = headerValue(done.headers, "set-cookie");
    ASSERT_EQ(cookie.rfind("_zvs_" + m.port() + "=", 0), 0u) << done.headers;
    // The session opens the dashboard's API.
    dt::CurlAnswer api = dt::curlGet(
        base + "/api/projects",
        {"Cookie: " + cookie.substr(0, cookie.find(';')), "Sec-Fetch-Site: same-origin"});
    EXPECT_EQ(api.status, 200) << api.body;
  }
  // The person is kept across a restart.
  dt::Daemon again(m);
  ASSERT_TRUE(again.waitReady()) << again.out() << again.err();
  json st = json::parse(dt::curlGet(base + "/api/pf/status").body);
  EXPECT_EQ(st["persons"], json::parse(R"([{"account_id":11,"name":"Dee"}])"));
  EXPECT_EQ(pt::readAll(m.stateDir() + "/persons.json").rfind("dpapi1:", 0), 0u);
}

}  // namespace
}  // namespace zv::platformlink
