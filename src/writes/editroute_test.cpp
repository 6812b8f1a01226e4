// The agents' write doors over REST: a team link that refuses the write is
// answered from its refusal value (its fields, "ok" false, the agent's waiting
// messages alone), never from what the answer's text looks like.
#include "writes/editroute.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/testing/state_env.h"
#include "index/store.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "writes/agentmsg.h"
#include "writes/oproute.h"

namespace zv::writes {
namespace {

using nlohmann::json;

const std::string kGate =
    R"({"code":"team_lock_unavailable","error":"realtime_unreachable","message":"Team sync is offline","retry_after_seconds":3})";

class EditRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
    std::ofstream(root + "/a.txt") << "old\n";
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "p1", root, false}};
    });
    ASSERT_TRUE(projects::sdbRegistryGet(root).isOk());
    auto st = index::openStore(root);
    ASSERT_TRUE(st.isOk()) << st.message();
    projects::registryPut(root, st.value());
    agentMsgStore().clear();
  }
  void TearDown() override {
    projects::setTeamServices({});
    agentMsgStore().clear();
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  }
  void gate() {
    projects::TeamServices ts;
    ts.teamWriteGate = [](const std::string&) -> std::optional<projects::TeamWriteRefusal> {
      return projects::TeamWriteRefusal{json::parse(kGate)};
    };
    projects::setTeamServices(ts);
  }
  json post(const std::string& target, const json& body,
            const std::function<void(web::Response&, web::Request&)>& door) {
    web::Request r = web::Request::make("POST", target);
    r.remoteAddr = "127.0.0.1:5000";
    r.setBody(body.dump());
    web::TestResponse w;
    door(w, r);
    EXPECT_EQ(w.status(), 200) << w.body;
    return json::parse(w.body);
  }
  json edit(const json& body) {
    return post("/api/project/p1/file-edit", body,
                [](web::Response& w, web::Request& r) { apiFileEdit(w, r, "p1"); });
  }
  json remove(const json& body) {
    return post("/api/project/p1/file-delete", body,
                [](web::Response& w, web::Request& r) { apiFileOp(w, r, "p1", "file-delete"); });
  }
  zv::testing::StateEnv env;
  std::string root;
};

TEST_F(EditRoute, TheTeamLinksRefusalIsAnsweredFromItsValue) {
  gate();
  // Alone: the refusal's fields, its text as the message.
  json a = edit({{"file", "a.txt"}, {"content", "new\n"}, {"agent", "otter"}});
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["code"], "team_lock_unavailable");
  EXPECT_EQ(a["error"], "realtime_unreachable");
  EXPECT_EQ(a["message"], "Team sync is offline");  // the refusal's own field wins
  EXPECT_EQ(a["retry_after_seconds"], 3);
  EXPECT_FALSE(a.contains("agent_messages"));

  // After the agent's waiting messages: they are given alone too.
  agentMsgPostOpt(root, "heron", "otter", "hello", {}, "", nullptr, false);
  json b = remove({{"path", "a.txt"}, {"agent", "otter"}});
  EXPECT_EQ(b["ok"], false);
  EXPECT_EQ(b["code"], "team_lock_unavailable");
  ASSERT_TRUE(b.contains("agent_messages")) << b.dump();
  const std::string msgs = b["agent_messages"];
  EXPECT_NE(msgs.find("hello"), std::string::npos) << msgs;
  EXPECT_NE(msgs.back(), '\n');
  EXPECT_EQ(b["paths"], json::array());
  std::ifstream f(root + "/a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "old\n");

  // Without the gate the same write goes through: no refusal fields.
  projects::setTeamServices({});
  json c = edit({{"file", "b.txt"}, {"content", "new\n"}, {"agent", "otter"}});
  EXPECT_EQ(c["ok"], true) << c.dump();
  EXPECT_FALSE(c.contains("code"));
}

}  // namespace
}  // namespace zv::writes
