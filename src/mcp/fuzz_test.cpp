// A randomized run of the JSON-RPC entry: mutated and generated messages
// posted to /mcp (through the handler, no socket) and random arguments for
// every tool. Nothing may crash; every answer is one of the given shapes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "base/httprecorder.h"
#include "mcp/catalogue.h"
#include "mcp/pipeline.h"
#include "mcp/testing/fixture.h"
#include "mcp/transport.h"

namespace zv::mcp {
namespace {

using testing::McpEnv;

// Source of all random input. Each choice is drawn from one generator, so a seed replays the same
// run with the same standard library; adding or removing a single pick() changes everything drawn
// after it.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  // Returns 0 to n-1, so n must be at least 1. Used as a condition, pick(4) is false one time in
  // four.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // The lone 0xFF is not valid UTF-8, so encodeJSON also has to cope with text that no strict
  // encoder accepts.
  std::string text() {
    static const char* kTexts[] = {"",     " ",       "x",        "<b>&</b>", "\xE2\x80\x94",
                                   "\xFF", "../../x", "lib/a.go", "a.go:1-3", "Alpha",
                                   "\\",   "\"",      "C:\\x",    "/",        "\x01\x02"};
    return kTexts[pick(static_cast<int>(std::size(kTexts)))];
  }

  Json value(int depth = 0) {
    // Choices 6 and 7 are the containers. From depth 4 on only 0 to 5 can be drawn, which ends the
    // recursion: containers nest at most four deep when the start is depth 0.
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 1;
      case 2:
        return pick(2000) - 1000;
      case 3:
        return 1.5e300;
      case 4:
        return text();
      case 5:
        return -0.0;
      case 6: {
        Json a = Json::array();
        for (int i = pick(4); i > 0; --i)
          a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // The loop start is drawn once, giving 0 to 3 members. The right side of the assignment is
        // evaluated first, so the value is drawn before its key, and a repeated key overwrites the
        // earlier member.
        for (int i = pick(4); i > 0; --i)
          o[key()] = value(depth + 1);
        return o;
      }
    }
  }

  std::string key() {
    static const char* kKeys[] = {
        "root",    "query", "name", "file", "agent",     "max_tokens", "with_memory", "tool",
        "project", "cwd",   "op",   "id",   "arguments", "params",     "method",      "jsonrpc"};
    return kKeys[pick(static_cast<int>(std::size(kKeys)))];
  }

  std::string method() {
    static const char* kMethods[] = {
        "initialize", "tools/list", "tools/call", "ping", "notifications/initialized", "x", ""};
    return kMethods[pick(static_cast<int>(std::size(kMethods)))];
  }

  std::string message() {
    Json m = Json::object();
    if (pick(4)) m["jsonrpc"] = "2.0";
    // One message in three has no id, which makes it a notification in JSON-RPC. Starting at depth
    // 3 still allows an id that is an array or object, but only of plain values.
    if (pick(3)) m["id"] = value(3);
    m["method"] = method();
    if (m["method"] == "tools/call" && pick(4)) {
      Json p = Json::object();
      const auto& cat = toolListOrder();
      p["name"] =
          pick(5) ? Json(std::string(cat[static_cast<size_t>(pick(static_cast<int>(cat.size())))]))
                  : value();
      // A random value is an object one time in eight. Forcing an empty object one time in six
      // raises the share of object arguments to 13 in 48, and half of those get an agent.
      Json args = pick(6) ? value() : Json::object();
      if (args.is_object() && pick(2)) args["agent"] = "otter";
      p["arguments"] = args;
      m["params"] = p;
    } else if (pick(2)) {
      m["params"] = value();
    }
    std::string s = encodeJSON(m);
    // Two of six outcomes leave the message intact. The others cut it at any length from 0 to
    // full, overwrite one byte, wrap it as a batch, or replace it with 1 to 3000 unclosed
    // brackets.
    switch (pick(6)) {
      case 0:
        return s.substr(0, static_cast<size_t>(pick(static_cast<int>(s.size()) + 1)));
      case 1:
        if (!s.empty())
          s[static_cast<size_t>(pick(static_cast<int>(s.size())))] = static_cast<char>(pick(256));
        return s;
      case 2:
        return "[" + s + "]";
      case 3:
        return std::string(static_cast<size_t>(pick(3000) + 1), '[');
      default:
        return s;
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(Fuzz, StreamableEntryNeverCrashes) {
  McpEnv env;
  std::string root = env.makeFolder("proj");
  McpEnv::write(root + "/lib/a.go", "package lib\n\nfunc Alpha() int {\n\treturn Beta()\n}\n");
  McpEnv::write(root + "/lib/b.go", "package lib\n\nfunc Beta() int {\n\treturn 1\n}\n");
  env.addProject("p1", root);
  env.indexProject(root);
  env.setDefaultRoot(root);
  Gen g(20240611);
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string body = g.message();
    web::Request r = web::Request::make("POST", g.pick(4) ? "/mcp" : "/mcp?profile=full&agent=x");
    r.remoteAddr = "127.0.0.1:" + std::to_string(40000 + g.pick(50));
    r.setBody(body);
    web::TestResponse w;
    handleStreamableHTTP(w, r);
    ASSERT_TRUE(w.status() == 200 || w.status() == 202 || w.status() == 400)
        << w.status() << " for " << body;
    if (w.status() == 200) {
      auto j = parseJSON(w.body);
      ASSERT_TRUE(j.isOk()) << body << " -> " << w.body;
      ASSERT_EQ((*j)["jsonrpc"], "2.0");
      // Between two bools, != is an exclusive or: an answer carries a result or an error, never
      // both or neither.
      ASSERT_TRUE(j->contains("result") != j->contains("error")) << w.body;
      ++answered;
    }
    if (w.status() == 400) {
      ASSERT_TRUE(w.body == "invalid JSON\n" || w.body == std::string(kBatchRefusal) + "\n")
          << body << " -> " << w.body;
    }
  }
  // Without this floor the test would also pass if nearly every message were turned away with 400.
  EXPECT_GT(answered, 500);

  // Deeply nested arguments, at and beyond the decoder's depth limit.
  for (int depth : {100, 9000, 20000}) {
    // The brackets are balanced, so only their depth can be a reason to refuse. Three enclosing
    // objects add to it: 9000 brackets make 9003 levels.
    std::string nest =
        std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"code_query","arguments":{"agent":"o","query":"Alpha","deep":)" +
        nest + "}}}";
    web::Request r = web::Request::make("POST", "/mcp");
    r.setBody(body);
    web::TestResponse w;
    handleStreamableHTTP(w, r);
    // Either status will do, since the point is that the handler returns at all; EXPECT lets the
    // remaining depths run after a failure.
    EXPECT_TRUE(w.status() == 200 || w.status() == 400) << depth;
  }
}

TEST(Fuzz, EveryToolTakesAnyArguments) {
  McpEnv env;
  std::string root = env.makeFolder("proj");
  McpEnv::write(root + "/lib/a.go", "package lib\n\nfunc Alpha() int {\n\treturn Beta()\n}\n");
  env.addProject("p1", root);
  StorePtr st = env.indexProject(root);
  Gen g(7);
  std::vector<std::string> names;
  for (std::string_view t : toolListOrder())
    names.emplace_back(t);
  // Adds names beside the listed ones, among them an empty string and a made-up name, so dispatch
  // of unknown tools is exercised too.
  names.insert(names.end(), {"session_hook", "code_memory", "", "nope"});
  for (int i = 0; i < 1500; ++i) {
    const std::string& tool = names[static_cast<size_t>(g.pick(static_cast<int>(names.size())))];
    // One call in eight gets arguments that break off after the first key.
    std::string args = g.pick(8) ? encodeJSON(g.value()) : std::string("{\"x\":");
    McpClient c{g.pick(2) ? "claude-code" : "", "ab12", "sid:1", g.pick(3) ? "" : "s1", ""};
    McpResp r = callToolAs(i, tool, args, st, nullptr, root, c);
    ASSERT_FALSE(r.noReply);
    if (r.error) {
      // In JSON-RPC, -32602 means invalid params and -32603 an internal error; no other code may
      // come out of a tool call, whatever its name.
      ASSERT_TRUE(r.error->code == -32602 || r.error->code == -32603) << tool << " " << args;
    } else {
      ASSERT_TRUE(firstText(r).has_value()) << tool << " " << args;
    }
  }
}

}  // namespace
}  // namespace zv::mcp
