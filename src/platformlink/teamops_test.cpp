#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/hash.h"
#include "platformlink/pflink.h"
#include "platformlink/testing/cloud.h"

namespace zv::platformlink {
namespace {

using nlohmann::json;

// "s" text, "i" integer, for each body key in order.
std::string shape(const nlohmann::ordered_json& body) {
  // {"account_id":5,"team_id":"t1"} gives "account_id:i team_id:s". ordered_json keeps the key
  // order of the text; plain json sorts its keys and would hide a change of order.
  std::string out;
  for (auto& [k, v] : body.items()) {
    if (!out.empty()) out += " ";
    out += k + ":" + (v.is_string() ? "s" : v.is_number_integer() ? "i" : "?");
  }
  return out;
}

class TeamVocabulary : public testing::CloudPeers {};

// Sets the replies, calls each operation once, then compares all recorded bodies with one table.
// Operations given no reply here get the bare ok of the fixture's defaults.
TEST_F(TeamVocabulary, EveryRequestAsTheCloudReceivesIt) {
  pair();
  startCloud();
  startRun();
  ASSERT_TRUE(online()) << link->lastErr();
  // Team "x" differs from the "t1" asked for below, so the TeamID check can tell the argument from
  // the reply.
  json ev = {{"team_id", "x"},  {"project_id", "p"}, {"seq", 3},
             {"event_id", "e"}, {"author", 5},       {"key_version", 2},
             {"size", 3},       {"at", "t"},         {"blob", base64Encode("abc")}};
  answer("team_list", {{"ok", true},
                       {"error", ""},
                       {"teams",
                        {{{"team_id", "t1"},
                          {"name", "One"},
                          {"role", "owner"},
                          {"key_version", 3},
                          {"key_checks", {{{"v", 3}, {"check", "c3"}}}}}}}});
  answer("team_event", {{"ok", true}, {"error", ""}, {"seq", 12}, {"dup", true}});
  answer("team_replay", {{"ok", true}, {"error", ""}, {"events", {ev}}, {"more", true}});
  answer("lock",
         {{"ok", true}, {"error", ""}, {"held", true}, {"expires_at", "e"}, {"by_account", 5}});
  answer("lock_list", {{"ok", true},
                       {"error", ""},
                       {"locks", {{{"path", "a.go"}, {"account_id", 5}, {"since", "s"}}}}});
  answer("key_request", {{"ok", true}, {"error", ""}, {"envelope", ""}});
  answer("key_pending",
         {{"ok", true},
          {"error", ""},
          {"requests",
           {{{"account_id", 6}, {"device_id", "d2"}, {"key_version", 3}, {"pubkey", "pk"}}}}});
  answer("person_start", {{"ok", true}, {"error", ""}, {"url", "https://c/s?r=1"}});
  answer("person_finish", {{"ok", true}, {"error", ""}, {"account_id", 5}, {"token", "t"}});
  CallContext ctx = CallContext::background().withTimeout(std::chrono::seconds(10));
  Result<std::vector<pfTeam>> teams = link->TeamList(ctx, 5);
  ASSERT_TRUE(teams.isOk()) << teams.message();
  ASSERT_EQ(teams->size(), 1u);
  EXPECT_EQ((*teams)[0].KeyChecks[0].Check, "c3");
  Result<pfLink::Published> pub = link->TeamEvent(ctx, 5, "t1", "p1", 3, "e1", "blob");
  ASSERT_TRUE(pub.isOk()) << pub.message();
  EXPECT_EQ(pub->Seq, 12);
  EXPECT_TRUE(pub->Dup);
  Result<pfLink::ReplayPage> page = link->TeamReplay(ctx, 5, "t1", 0, 50);
  ASSERT_TRUE(page.isOk()) << page.message();
  EXPECT_EQ(page->Events[0].Blob, "abc");
  EXPECT_EQ(page->Events[0].TeamID, "t1");  // the team asked for
  EXPECT_TRUE(page->More);
  EXPECT_TRUE(link->TeamAck(ctx, 5, "t1", 12).isOk());
  Result<pfLockReply> lock = link->Lock(ctx, 5, "t1", "a.go", 120, "acquire");
  ASSERT_TRUE(lock.isOk());
  EXPECT_EQ(lock->ByAccount, 5);
  EXPECT_EQ(link->LockList(ctx, 5, "t1")->at(0).Path, "a.go");
  EXPECT_TRUE(link->Presence(ctx, 5, "t1", "online").isOk());
  EXPECT_TRUE(link->ProjectPath(ctx, 5, "t1", "/src/one").isOk());
  EXPECT_TRUE(link->PubkeyPut(ctx, "pk").isOk());
  Result<std::optional<pfKeyDelivery>> kr = link->KeyRequest(ctx, 5, "t1", 3);
  ASSERT_TRUE(kr.isOk());
  EXPECT_FALSE(kr->has_value());  // an empty envelope: no delivery, no error
  Result<std::vector<pfKeyRequest>> kp = link->KeyPending(ctx, 5, "t1");
  ASSERT_TRUE(kp.isOk());
  // The canned reply names no team, so this id can only come from the argument.
  EXPECT_EQ(kp->at(0).TeamID, "t1");
  EXPECT_TRUE(link->KeyDeliver(ctx, 5, "t1", "d2", "{}").isOk());
  EXPECT_TRUE(link->KeyVersion(ctx, 5, "t1", 4, "v4").isOk());
  // LoginFinish gets just the code, yet the table below expects a verifier in its body too, so the
  // link has to supply that itself.
  ASSERT_TRUE(link->LoginStart(ctx, "8766").isOk());
  ASSERT_TRUE(link->LoginFinish(ctx, "code").isOk());

  // Names, order and kinds of the members for each operation, without their values. An operation
  // added to this test needs a row here.
  std::map<std::string, std::string> want = {
      {"team_list", "account_id:i"},
      {"team_event", "account_id:i team_id:s project_id:s event_id:s key_version:i blob:s"},
      {"team_replay", "account_id:i team_id:s after_seq:i limit:i"},
      {"team_ack", "account_id:i team_id:s seq:i"},
      {"lock", "account_id:i team_id:s path:s op:s ttl_s:i"},
      {"lock_list", "account_id:i team_id:s"},
      {"presence", "account_id:i team_id:s status:s"},
      {"project_path", "account_id:i team_id:s path:s"},
      {"pubkey_put", "pubkey:s"},
      {"key_request", "account_id:i team_id:s key_version:i"},
      {"key_pending", "account_id:i team_id:s"},
      {"key_deliver", "account_id:i team_id:s device_id:s envelope:s"},
      {"key_version", "account_id:i team_id:s key_version:i verifier:s"},
      {"person_start", "challenge:s"},
      {"person_finish", "code:s verifier:s"},
  };
  std::map<std::string, std::string> seen;
  for (const json& g : got()) {
    std::string subject = g["subject"];
    std::string req = prefix() + ".req.";
    // The record also holds other traffic, such as heartbeats. rfind with position 0 matches only
    // at the start; "zv.42.d-123.req.lock" then leaves "lock" as the key.
    if (subject.rfind(req, 0) != 0) continue;
    seen[subject.substr(req.size())] =
        shape(nlohmann::ordered_json::parse(g["data"].get<std::string>()));
  }
  // Map equality works both ways: a missing operation fails, and so does an unexpected one.
  EXPECT_EQ(seen, want);
  json sent;
  for (const json& g : got())
    if (g["subject"] == prefix() + ".req.team_event")
      sent = json::parse(g["data"].get<std::string>());
  // shape showed only that blob is text; this shows that it is "YmxvYg==" and not the raw bytes.
  EXPECT_EQ(sent["blob"], base64Encode("blob"));
}

TEST_F(TeamVocabulary, BlobLimitsAndBadAnswers) {
  pair();
  startCloud();
  startRun();
  ASSERT_TRUE(online());
  CallContext ctx = CallContext::background().withTimeout(std::chrono::seconds(10));
  answer("team_event", {{"ok", true}, {"error", ""}, {"seq", 1}});
  // The limit itself is accepted: 262144 bytes pass, and the loop below tries 262145 and 0.
  EXPECT_TRUE(link->TeamEvent(ctx, 5, "t", "p", 1, "e", std::string(kMaxTeamBlob, 'x')).isOk());
  for (size_t n : {kMaxTeamBlob + 1, size_t{0}})
    EXPECT_EQ(link->TeamEvent(ctx, 5, "t", "p", 1, "e", std::string(n, 'x')).message(),
              "team_event: blob of 1 byte to 256 KiB");
  // One request for three calls: the two refused sizes were not sent.
  EXPECT_EQ(count(prefix() + ".req.team_event"), 1);
  // One bad blob fails the whole page.
  answer("team_replay", {{"ok", true},
                         {"error", ""},
                         {"events", json::array({{{"seq", 1}, {"blob", base64Encode("a")}},
                                                 {{"seq", 2}, {"blob", "%%%"}}})}});
  EXPECT_EQ(link->TeamReplay(ctx, 5, "t", 0, 10).message(), "team_replay: bad blob");
  // Replies that are not the envelope, and refusals.
  struct Case {
    // The envelope needs a boolean ok and an error text: without error, or with ok as "yes", the
    // reply is bad. With ok false the error text becomes the message, and an empty one turns into
    // "failed".
    json reply;
    std::string err;
  } cases[] = {
      {{{"_raw", "not json"}}, "lock_list: bad reply"},
      {{{"_raw", "[1]"}}, "lock_list: bad reply"},
      {{{"ok", true}}, "lock_list: bad reply"},
      {{{"ok", "yes"}, {"error", ""}}, "lock_list: bad reply"},
      {{{"ok", false}, {"error", "not_member"}}, "lock_list: not_member"},
      {{{"ok", false}, {"error", ""}}, "lock_list: failed"},
  };
  for (const Case& c : cases) {
    answer("lock_list", c.reply);
    EXPECT_EQ(link->LockList(ctx, 5, "t").message(), c.err) << c.reply.dump();
  }
  answer("lock_list", {{"ok", false}, {"error", "gone"}});
  pfError refusal;
  // Body and reply may both be null. The refusal record gets the operation and the code
  // separately, besides the joined message.
  Status st = link->request(ctx, "lock_list", nullptr, nullptr, &refusal);
  EXPECT_EQ(refusal.Fn, "lock_list");
  EXPECT_EQ(refusal.Code, "gone");
  EXPECT_EQ(st.message(), "lock_list: gone");
}

// The pushed events and what is dropped (no network needed).
TEST(PushedEvents, DropRules) {
  pfLink link("/nonexistent", "4.17.0");
  // Each handler writes its arguments as one line of text for the table to compare. onLock stays
  // unset, so the first row, a well-formed lock message, must be dropped; calling an empty
  // std::function would throw.
  std::vector<std::string> seen;
  link.onPresence = [&](const std::string& t, long long a, const std::string& s) {
    seen.push_back("presence " + t + " " + std::to_string(a) + " " + s);
  };
  link.onTeam = [&](const pfTeamEvent& e) {
    seen.push_back("team_event " + e.TeamID + " " + std::to_string(e.Seq) + " [" + e.Blob + "]");
  };
  link.onKeyDelivery = [&](const std::string& t, long long f, int v, const std::string& env) {
    seen.push_back("key_deliver " + t + " " + std::to_string(f) + " " + std::to_string(v) + " " +
                   env);
  };
  link.onKeyRequest = [&](const std::string& t, long long a, const std::string& d, int v,
                          const std::string& pk) {
    seen.push_back("key_request " + t + " " + std::to_string(a) + " " + d + " " +
                   std::to_string(v) + " " + pk);
  };
  // Apart from the first and the last two, each dropped row changes one member of a delivered row
  // of the same kind, so a failure points to a single rule, such as seq 0 or an empty envelope.
  struct Case {
    std::string msg;
    std::string seen;  // empty: dropped
  } cases[] = {
      {R"({"t":"lock","team_id":"t","path":"a","op":"acquire","held":true,"account_id":5})", ""},
      {R"({"t":"presence","team_id":"t","account_id":5,"status":"online"})", "presence t 5 online"},
      {R"({"t":"presence","team_id":"t","account_id":0,"status":"online"})", ""},
      {R"({"t":"presence","account_id":5,"status":"online"})", ""},
      {R"({"t":"presence","team_id":"t","account_id":"5","status":"online"})", ""},
      {R"({"t":"team_event","team_id":"t","seq":4,"blob":"YWJj"})", "team_event t 4 [abc]"},
      {R"({"t":"team_event","team_id":"t","seq":4})", "team_event t 4 []"},
      {R"({"t":"team_event","team_id":"t","seq":0,"blob":"YWJj"})", ""},
      {R"({"t":"team_event","team_id":"t","seq":4,"blob":"%%"})", ""},
      {R"({"t":"key_deliver","team_id":"t","from_account":6,"key_version":2,"envelope":"{}"})",
       "key_deliver t 6 2 {}"},
      {R"({"t":"key_deliver","team_id":"t","from_account":6,"key_version":2,"envelope":""})", ""},
      {R"({"t":"key_request","team_id":"t","account_id":6,"device_id":"d","key_version":2,"pubkey":"pk"})",
       "key_request t 6 d 2 pk"},
      {R"({"t":"key_request","team_id":"t","account_id":6,"key_version":2,"pubkey":"pk"})", ""},
      {R"({"t":"key_request","team_id":"t","account_id":6,"device_id":"d","key_version":2})", ""},
      {R"({"t":"other","team_id":"t"})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    // Without this, a line from an earlier row would count for this one. The whole vector is
    // compared, so a message delivered twice fails too.
    seen.clear();
    link.onEv(c.msg);
    if (c.seen.empty())
      EXPECT_TRUE(seen.empty()) << c.msg;
    else
      EXPECT_EQ(seen, std::vector<std::string>{c.seen}) << c.msg;
  }
}

TEST(Persons, LoadDropsBadIdsAndRefusesForeignFiles) {
  zv::testing::StateEnv env;
  std::string dir = env.tmp().sub("p");
  std::filesystem::create_directories(dir);
  // A missing file loads as an empty store, not as an error.
  Result<pfPersons> empty = loadPFPersons(dir);
  ASSERT_TRUE(empty.isOk());
  EXPECT_TRUE(empty->list().empty());
  // Four entries, one survivor: ids 0 and -3 are dropped, and the second entry for 4 replaces the
  // first, which leaves the name "new".
  Result<std::string> sealed = peerwire::Seal(
      R"([{"account_id":0,"name":"a"},{"account_id":-3},{"account_id":4,"name":"old"},
          {"account_id":4,"name":"new","token":"t"}])",
      personsEntropy, dir + "/zorvane.seal");
  ASSERT_TRUE(sealed.isOk());
  zv::peerwire::testing::writeText(dir + "/persons.json", *sealed);
  Result<pfPersons> p = loadPFPersons(dir);
  ASSERT_TRUE(p.isOk()) << p.message();
  ASSERT_EQ(p->list().size(), 1u);
  EXPECT_EQ(p->list()[0].Name, "new");
  // Other entropy and plain text both fail at opening. The last file opens, but holds an object
  // where a list is needed, hence the different message.
  struct Case {
    std::string file, err;
  } cases[] = {
      {*peerwire::Seal("[]", "another-entropy-----", dir + "/zorvane.seal"),
       "persons.json: the system does not open it (another computer?)"},
      {"[]", "persons.json: the system does not open it (another computer?)"},
      {*peerwire::Seal(R"({"account_id":1})", personsEntropy, dir + "/zorvane.seal"),
       "persons.json: not readable"},
  };
  for (const Case& c : cases) {
    zv::peerwire::testing::writeText(dir + "/persons.json", c.file);
    EXPECT_EQ(loadPFPersons(dir).message(), c.err) << c.file;
  }
  // A folder that is not secured never gets the file.
  std::filesystem::remove(dir + "/persons.json");
  // The load itself succeeds with false: persons can still be put and found in memory, and it is
  // save that refuses.
  Result<pfPersons> open = loadPFPersons(dir, false);
  ASSERT_TRUE(open.isOk());
  open->put({3, "C", "t", ""});
  EXPECT_FALSE(open->save().isOk());
  // Means something only because persons.json was removed above; the cases had left one there.
  EXPECT_FALSE(std::filesystem::exists(dir + "/persons.json"));
  EXPECT_TRUE(open->get(3).has_value());
}

// The heartbeat saves the persons while a sign-in adds one and saves: once the
// sign-in's save is back, the file holds the new person, whichever save began
// first.
TEST(Persons, ASaveNeverPutsBackAnOlderCopy) {
  zv::testing::StateEnv env;
  std::string dir = env.tmp().sub("p");
  std::filesystem::create_directories(dir);
  Result<pfPersons> p = loadPFPersons(dir);
  ASSERT_TRUE(p.isOk()) << p.message();
  std::atomic<bool> stop{false};
  // Plays the heartbeat, saving the same store the main thread is changing. It holds p and stop by
  // reference, so it must be joined before they go away.
  std::thread beats([&] {
    while (!stop) {
      EXPECT_TRUE(p->save().isOk());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Round i adds person i, saves, and loads the file afresh, so the disk is judged and not p's
  // memory. In round 7 the file must hold at least 7 persons; 6 would mean an older copy was
  // written over the newer one.
  for (int i = 1; i <= 30; ++i) {
    p->put({i, "P" + std::to_string(i), "t", ""});
    // EXPECT throughout the loop: a failed ASSERT would return with beats still joinable, and
    // destroying such a std::thread terminates the process.
    EXPECT_TRUE(p->save().isOk());
    Result<pfPersons> again = loadPFPersons(dir);
    EXPECT_TRUE(again.isOk()) << again.message();
    if (again.isOk()) EXPECT_GE(again->list().size(), static_cast<size_t>(i)) << i;
  }
  stop = true;
  beats.join();
}

}  // namespace
}  // namespace zv::platformlink
