// The update state file, the updates view and the apply and policy requests,
// in-process over a state folder of their own.
#include "entry/updates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/testing/state_env.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "projects/testing/ownservices.h"
#include "web/recorder.h"
#include "web/ui.h"

// Announced items are written with their leading fields only.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zv::entry {
namespace {

using nlohmann::json;

// Clears the announced state around each test. The state folder is a member, so it exists before
// SetUp runs and outlives TearDown.
class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override { updates_detail::resetUpdates(); }
  void TearDown() override { updates_detail::resetUpdates(); }
  void writeState(const std::string& text) { std::ofstream(updatesStatePath()) << text; }
  std::string readState() {
    std::ifstream in(updatesStatePath());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Calls a handler directly, without routing, so the path is a mere placeholder. The result pairs
  // the status with the parsed reply.
  std::pair<int, json> call(void (*fn)(web::Response&, web::Request&), const char* method,
                            const std::string& body) {
    web::Request r = web::Request::make(method, "/api/updates/x");
    r.setBody(body);
    web::TestResponse w;
    fn(w, r);
    // With exceptions turned off, a reply that is not JSON becomes a discarded value, and the test
    // fails at its own checks instead of by a throw.
    return {w.status(), json::parse(w.body, nullptr, false)};
  }
  testing::StateEnv env_;
};

// Covers an absent file, a wrongly cased policy, a leading byte order mark, broken JSON and a
// policy of the wrong type. The second case also shows that a rejected policy does not discard
// "ui".
TEST_F(UpdatesTest, StateFileReadsAsAutoUnlessExactlyManual) {
  struct Case {
    const char* text;  // nullptr: no file
    const char* policy;
    const char* ui;
  } cases[] = {
      {nullptr, "auto", ""},
      {R"({"policy": "Manual", "ui": "1.2.3"})", "auto", "1.2.3"},
      {"\xEF\xBB\xBF{\"policy\": \"manual\", \"ui\": \"1.2.3-r4\", \"lang\": \"de\"}", "manual",
       "1.2.3-r4"},
      {"{broken", "auto", ""},
      {R"({"policy": 3})", "auto", ""},
  };
  for (const Case& c : cases) {
    // Removes the file of the case before, so the case without text really starts with none.
    std::remove(updatesStatePath().c_str());
    if (c.text) writeState(c.text);
    UpdatesState st = loadUpdatesState();
    EXPECT_EQ(st.policy, c.policy) << (c.text ? c.text : "none");
    EXPECT_EQ(st.ui, c.ui) << (c.text ? c.text : "none");
  }
}

// Starts from a file with "ui" and "lang" set, because a save that wrote the policy alone would
// lose them.
TEST_F(UpdatesTest, PolicyChangeKeepsTheRecordedBundleAndRefusesOtherBodies) {
  writeState(R"({"policy": "auto", "ui": "1.2.3", "lang": "fr"})");
  auto [status, view] = call(apiUpdatesPolicy, "PUT", R"({"policy": "manual"})");
  ASSERT_EQ(status, 200) << view.dump();
  EXPECT_EQ(view["policy"], "manual");
  json file = json::parse(readState());
  EXPECT_EQ(file, json::parse(R"({"policy": "manual", "ui": "1.2.3", "lang": "fr"})"));
  EXPECT_NE(readState().find("\n  \"lang\""), std::string::npos) << "indented by two blanks";
  // The last body is valid JSON with an allowed policy, but its 4100 letters of padding push it
  // over the 4096 byte limit, so size alone makes it fail.
  for (const std::string& bad :
       {std::string(R"({"policy": "Manual"})"), std::string("[]"), std::string(R"({"policy": 1})"),
        std::string("{"), R"({"policy": "auto", "pad": ")" + std::string(4100, 'x') + "\"}"}) {
    auto [st, body] = call(apiUpdatesPolicy, "PUT", bad);
    EXPECT_EQ(st, 400) << bad.substr(0, 40);
    EXPECT_EQ(body["error"], "body must be {\"policy\": \"auto\" | \"manual\"}");
  }
  // The refused bodies, one of which asked for "auto", must leave the stored "manual" as it was.
  EXPECT_EQ(loadUpdatesState().policy, "manual");
}

// Nests a second services object in the life of the first: it must start empty, and the first list
// must be back once it is gone.
TEST_F(UpdatesTest, AnnouncedUpdatesAreTheRuns) {
  projects::testing::OwnServices first;
  setServerUpdates({{"program", "1.0", "1.1", true, false, "self_update", "", "", "b9", 12}});
  {
    projects::testing::OwnServices second;
    EXPECT_TRUE(serverUpdates().empty()) << "a second run has received nothing";
    // Reading a missing key with [] yields null here, so this check holds when "checked_at" is
    // absent.
    EXPECT_FALSE(updatesView()["checked_at"].is_string());
  }
  ASSERT_EQ(serverUpdates().size(), 1u);
  EXPECT_EQ(serverUpdates()[0].id, "b9");
}

// Looks at the view before and after the first notice. The exact comparison of the item also
// proves that its empty notes and addresses are left out.
TEST_F(UpdatesTest, ViewBeforeAnyNoticeHasNoItemsAndNoTime) {
  json v = updatesView();
  EXPECT_TRUE(v["items"].is_null());
  // Uses contains because [] on a non-const JSON object would add the missing key.
  EXPECT_FALSE(v.contains("checked_at"));
  EXPECT_EQ(v["error"], "");
  EXPECT_EQ(v["policy"], "auto");
  EXPECT_TRUE(v["self_update"].is_object());
  EXPECT_TRUE(v["active"].contains("ui_id"));

  setServerUpdates({{"program", "1.0", "1.1", true, false, "self_update", "", "", "b9", 12}});
  v = updatesView();
  ASSERT_TRUE(v["items"].is_array());
  EXPECT_EQ(v["items"][0], json::parse(R"({"kind":"program","current":"1.0","available":"1.1",
      "update":true,"mandatory":false,"action":"self_update","id":"b9","size":12})"));
  EXPECT_TRUE(v["checked_at"].is_string());
}

// The cases follow the order of the handler's checks. "lang" is accepted as a request but looks
// for the announced "ui" item, so it gets as far as the fixed 502.
TEST_F(UpdatesTest, ApplyFollowsItsStepsToTheFixedError) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<UpdateItem> announced;
    int status;
    std::string error;
  } cases[] = {
      {"program", R"({"kind": "program"})", {}, 400, "body must be {\"kind\": \"ui\"}"},
      {"not an object", R"("ui")", {}, 400, "body must be {\"kind\": \"ui\"}"},
      {"too large",
       R"({"kind": "ui", "x": ")" + std::string(4100, 'x') + "\"}",
       {},
       400,
       "body must be {\"kind\": \"ui\"}"},
      {"none", R"({"kind": "ui"})", {}, 409, "nothing to apply: no ui update announced yet"},
      {"no available",
       R"({"kind": "ui"})",
       {{"ui", "", "", true}},
       409,
       "nothing to apply: no ui update announced yet"},
      {"lang as ui",
       R"({"kind": "lang"})",
       {{"ui", "", "4.1.0", true}},
       502,
       "update not applied: not available in this build: it talks to platform, and this "
       "function is not on the new cloud yet"},
  };
  for (const Case& c : cases) {
    // Replaces the list for each case, so nothing announced for an earlier one can satisfy a later
    // one.
    setServerUpdates(c.announced);
    auto [st, body] = call(apiUpdatesApply, "POST", c.body);
    EXPECT_EQ(st, c.status) << c.name;
    EXPECT_EQ(body["error"], c.error) << c.name;
  }
  // Shows that the error of the last case was kept for the view.
  EXPECT_EQ(updatesView()["error"],
            "not available in this build: it talks to platform, and this function is not on the "
            "new cloud yet");
  // A fetch already marked refuses the apply.
  ASSERT_TRUE(web::uiFetchStart(true));
  // The "ui" item of the last case is still announced, which this call needs to get past the
  // earlier 409 and reach the fetch mark.
  auto [st, body] = call(apiUpdatesApply, "POST", R"({"kind": "ui"})");
  EXPECT_EQ(st, 409);
  EXPECT_EQ(body["error"], "an update is already being downloaded");
  // Gives back the mark taken above by the test itself; the refused apply does not clear it.
  web::uiFetchEnd();
}

// Four items cover the rule for the update flag: same id, no id with the flag false, no id with it
// true, and a different id. Two announced flags are the opposite of the expected result, so merely
// passing them through would fail.
TEST_F(UpdatesTest, UiItemsTakeTheActiveVersionAndCompareTheirId) {
  web::UIActiveInfo ui = web::uiActive();
  setServerUpdates({{"ui", "old", "9.9.9", true, false, "", "", "", ui.id},
                    {"ui", "old", "9.9.9", false, false, "", "", "", ""},
                    {"ui", "old", "9.9.9", true, false, "", "", "", ""},
                    {"ui", "old", "9.9.9", false, false, "", "", "", ui.id + "-other"}});
  json items = updatesView()["items"];
  ASSERT_EQ(items.size(), 4u);
  // If the active bundle has no id, the first item has none either and keeps its announced true,
  // so the check would not apply.
  if (!ui.id.empty()) {
    EXPECT_EQ(items[0]["update"], false) << "the active bundle is not offered again";
  }
  EXPECT_EQ(items[1]["update"], false) << "no id: the service's value";
  EXPECT_EQ(items[2]["update"], true) << "no id: the service's value";
  EXPECT_EQ(items[3]["update"], true);
  // The current version is replaced in each item, whether or not it has an id.
  for (const json& it : items)
    EXPECT_EQ(it["current"], ui.version);
}

// Writes "manual" because "auto" is also the default and would not prove that the file was read.
TEST_F(UpdatesTest, HeartbeatFieldsNameVersionsAndPolicy) {
  writeState(R"({"policy": "manual"})");
  json h = heartbeatUpdateFields();
  EXPECT_EQ(h["policy"], "manual");
  EXPECT_TRUE(h["app_version"].is_string());
  EXPECT_TRUE(h.contains("ui_id"));
}

}  // namespace
}  // namespace zv::entry
