/*
 * Posts two messages through the real route handlers, moves the store's clock past the first one's
 * hour and checks that the second alone is collected. An unknown project must give a 404.
 */
#include "writes/msgrest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/httprecorder.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/testing/state_env.h"
#include "projects/services.h"
#include "writes/agentmsg.h"
#include "writes/testing/agentmsg.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;

// The message routes over the run's store, whose clock the test moves.
TEST(MsgRoutes, MessagesLiveOneHour) {
  projects::Services run;
  // Declared after the services it refers to, so it is undone before they are destroyed.
  projects::Services::Install installed(run);
  zv::testing::StateEnv env;
  const std::string root = env.tmp().sub("proj");
  ::mkdir(root.c_str(), 0755);
  // Registers the id "p1" that the requests use; without it both routes would answer 404.
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "proj", root, false}};
  });
  SysTime now = fromUnixSeconds(1'765'879'200);
  testing::AgentMsgStoreAccess::setClock(agentMsgStore(), [&] { return now; });
  auto post = [&](const std::string& text) {
    web::Request r = web::Request::make("POST", "/api/project/p1/msg");
    // The text is pasted into the JSON as it is, so it must hold no quotes or backslashes.
    r.setBody(R"({"agent":"a1","to":"a2","text":")" + text + R"("})");
    web::TestResponse w;
    apiMsgPost(w, r, "p1");
    return w.status();
  };
  auto texts = [&](const std::string& project = "p1") {
    web::Request r = web::Request::make("GET", "/api/project/" + project + "/msg?agent=a2");
    web::TestResponse w;
    apiMsgList(w, r, project);
    std::vector<std::string> out;
    Result<Json> j = parseJSON(w.body);
    // A failed request comes back as one "status ..." entry, so the same list comparison covers
    // messages and errors.
    if (w.status() != 200 || !j)
      return std::vector<std::string>{"status " + std::to_string(w.status())};
    for (const Json& m : (*j)["messages"])
      out.push_back(m.value("text", ""));
    return out;
  };
  ASSERT_EQ(post("old one"), 200);
  now += 59min;
  ASSERT_EQ(post("new one"), 200);
  now += 2min;  // the first is 61 minutes old
  // The second message is 2 minutes old here. The list is fetched once, since fetching marks it
  // delivered.
  EXPECT_EQ(texts(), std::vector<std::string>{"new one"});
  EXPECT_EQ(texts("nope"), std::vector<std::string>{"status 404"});
}

}  // namespace
}  // namespace zv::writes
