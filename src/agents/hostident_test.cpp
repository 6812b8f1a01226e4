#include "agents/hostident.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::agents {
namespace {

TEST(RestHostIdent, QueryBeforeHeaderAndShapes) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    HostIdent want;
  } cases[] = {
      {"/x?session=abc&provider=Codex", {{"X-Zorvane-Session", "other"}}, {"codex", "abc", ""}},
      {"/x?session=%20%20", {{"X-Zorvane-Session", " hdr "}}, {"", "hdr", ""}},
      {"/x",
       {{"X-Zorvane-Provider", "openai"}, {"X-Zorvane-Subagent", "a-1.b_2"}},
       {"codex", "", "a-1.b_2"}},
      {"/x?session=a%20b", {}, {"", "", ""}},
      {"/x?session=" + std::string(201, 'a'), {}, {"", "", ""}},
      {"/x?session=" + std::string(200, 'a'), {}, {"", std::string(200, 'a'), ""}},
      {"/x?session=%C3%A9", {}, {"", "", ""}},
      {"/x?subagent=a/b&provider=vim", {}, {"other", "", ""}},
      {"/x?subagent=" + std::string(65, 'a'), {}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    web::Request r = web::Request::make("GET", c.target);
    for (const auto& [k, v] : c.headers)
      r.setHeader(k, v);
    HostIdent h = restHostIdent(r);
    EXPECT_EQ(h.hostType, c.want.hostType) << c.target;
    EXPECT_EQ(h.hostSession, c.want.hostSession) << c.target;
    EXPECT_EQ(h.subagent, c.want.subagent) << c.target;
  }
}

TEST(AgentDeclarableName, Table) {
  for (const char* ok : {"otter", "agent_7", " otter ", "kim@home"})
    EXPECT_TRUE(agentDeclarableName(ok)) << ok;
  for (std::string bad : {std::string("cc-0a1b2c3d"), std::string("session-12"),
                          std::string("Hook"), std::string("Native-Editor"), std::string("MCP"),
                          std::string(65, 'a'), std::string("ot\tter"), std::string("  ")})
    EXPECT_FALSE(agentDeclarableName(bad)) << bad;
}

TEST(AgentNameFromCommand, PatternsAfterTheHint) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"curl -H 'X-Zorvane-Agent: otter' http://localhost:8766/api/project/p/query", "otter"},
      {"curl -H 'x-zorvane-agent:otter' http://x", "otter"},
      {"echo --agent=otter", ""},
      {"zorvane query --agent=otter foo", "otter"},
      {"zorvane query --agent \"heron\" foo", "heron"},
      {"ZORVANE_AGENT='kim' zorvane brief", "kim"},
      {"curl 'http://localhost/api/project/p/grep?q=x&agent=owl'", "owl"},
      {R"(curl -d '{"agent": "lynx"}' http://localhost/mcp)", "lynx"},
      {R"(sh -c "curl -d {\"agent\":\"fox\"} http://localhost/mcp")", "fox"},
      // A capture that may not be declared is passed over for the next one.
      {"zorvane x --agent=hook ?agent=cc-0a1b2c3d", ""},
      {"zorvane x --agent=hook ?agent=owl", "owl"},
      {"", ""},
      {"zorvane --agent=otter " + std::string(65537, 'x'), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agentNameFromCommand(c.command), c.want) << c.command.substr(0, 80);
}

}  // namespace
}  // namespace zv::agents
