/*
 * Checks that a sealed team event opens again under the same team, project, key version and author
 * and under no changed value, and which error and opened flag a caller gets otherwise. The sealing
 * tests hold a TeamEnv, because sealing takes the bound author from the transport in force, and
 * they share one fixed event. A Python oracle opens and seals the same format, so both sides must
 * agree on its bytes. The remaining tests cover event ids, the default transport slots and the
 * JSON form of received events.
 */
#include "team/events.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/servicerequest.h"
#include "projects/timeline.h"
#include "team/runtime.h"
#include "team/testing/seams.h"
#include "team/testing/teamenv.h"

namespace zv::team {
namespace {

using testing::TeamEnv;

const std::string kKey(32, '\x07');

// The values are fixed so that the encoded text can be compared byte for byte. The author here is
// a member of the plaintext and plays no part in the additional data.
TeamEvent sample() {
  TeamEvent ev;
  ev.eventID = "0b5e4c1e-0000-4000-8000-000000000001";
  ev.kind = "note";
  ev.projectID = "p1";
  ev.author = "ann@x.io";
  ev.tsClient = "2026-01-02T03:04:05.123Z";
  ev.payload = R"({"id":"n1","text":"hi"})";
  return ev;
}

TEST(TeamEvents, SealingTwiceGivesTwoBlobsThatBothOpen) {
  TeamEnv env;
  auto a = sealTeamEvent("t1", "p1", kKey, 3, sample());
  auto b = sealTeamEvent("t1", "p1", kKey, 3, sample());
  ASSERT_TRUE(a.isOk()) << a.message();
  ASSERT_TRUE(b.isOk());
  // Each seal draws a fresh nonce, so equal input under an equal key must still give unequal
  // blobs.
  EXPECT_NE(*a, *b);
  for (const std::string* blob : {&*a, &*b}) {
    OpenedTeamEvent o = openTeamEvent("t1", "p1", kKey, 3, "42", *blob);
    ASSERT_TRUE(o.error.isOk()) << o.error.message();
    EXPECT_TRUE(o.opened);
    EXPECT_EQ(o.event.payload, sample().payload);
    EXPECT_EQ(o.event.kind, "note");
  }
  EXPECT_EQ(
      *encodeTeamEvent(sample()),
      R"({"event_id":"0b5e4c1e-0000-4000-8000-000000000001","kind":"note","project_id":"p1",)"
      R"("author":"ann@x.io","ts_client":"2026-01-02T03:04:05.123Z","payload":{"id":"n1","text":"hi"}})");
}

TEST(TeamEvents, OpensOnlyForItsTeamProjectVersionAndAuthor) {
  TeamEnv env;
  auto blob = sealTeamEvent("t1", "p1", kKey, 3, sample());
  ASSERT_TRUE(blob.isOk());
  // The first row matches; each other row changes exactly one bound value, so a value left out of
  // the additional data would make its row open.
  struct Case {
    const char* team;
    const char* project;
    int version;
    const char* author;
    bool opens;
  } cases[] = {
      {"t1", "p1", 3, "42", true},  {"t1", "p1", 3, "43", false}, {"t1", "p2", 3, "42", false},
      {"t1", "p1", 4, "42", false}, {"t2", "p1", 3, "42", false},
  };
  for (const Case& c : cases) {
    OpenedTeamEvent o = openTeamEvent(c.team, c.project, kKey, c.version, c.author, *blob);
    EXPECT_EQ(o.error.isOk(), c.opens) << c.team << c.project << c.version << c.author;
    EXPECT_EQ(o.opened, c.opens);
    if (!c.opens)
      EXPECT_EQ(o.error.message(),
                "event did not open \xE2\x80\x94 wrong team, project, key version or author");
  }
}

TEST(TeamEvents, ShortBlobsAndEventsWithoutIdFail) {
  TeamEnv env;
  // Eleven bytes cannot hold the 12-byte nonce. Twelve pass that check but leave nothing for the
  // 16-byte tag, so the next case fails as a blob that did not open.
  OpenedTeamEvent o11 = openTeamEvent("t1", "p1", kKey, 1, "42", std::string(11, 'x'));
  EXPECT_EQ(o11.error.message(), "event blob too short");
  EXPECT_FALSE(o11.opened);
  OpenedTeamEvent o12 = openTeamEvent("t1", "p1", kKey, 1, "42", std::string(12, 'x'));
  EXPECT_EQ(o12.error.message(),
            "event did not open \xE2\x80\x94 wrong team, project, key version or author");
  // An event without an id still seals. It is refused on opening, after authentication, which is
  // why opened is true beside an error.
  TeamEvent noID = sample();
  noID.eventID.clear();
  auto blob = sealTeamEvent("t1", "p1", kKey, 1, noID);
  ASSERT_TRUE(blob.isOk());
  OpenedTeamEvent o = openTeamEvent("t1", "p1", kKey, 1, "42", *blob);
  EXPECT_EQ(o.error.message(), "event has no event_id");
  EXPECT_TRUE(o.opened);
  auto junk = aesGcmSeal(kKey, "not json", teamEventAAD("t1", "p1", 1, "42"));
  OpenedTeamEvent oj = openTeamEvent("t1", "p1", kKey, 1, "42", *junk);
  EXPECT_FALSE(oj.error.isOk());
  EXPECT_TRUE(oj.opened);
}

TEST(TeamEvents, AFailingRandomSourceFailsTheSeal) {
  TeamEnv env;
  // Without random bytes there is no nonce, so sealing must report the failure and give no blob.
  setTeamRandom([](unsigned char*, size_t) { return false; });
  auto blob = sealTeamEvent("t1", "p1", kKey, 1, sample());
  EXPECT_FALSE(blob.isOk());
  EXPECT_EQ(blob.message(), "team event: random source failed");
}

TEST(TeamEvents, EventIdsAreVersion4UuidsElseTheClock) {
  // With 0xff in each byte only the forced bits show: byte 6 becomes 0x4f (version 4) and byte 8
  // becomes 0xbf (variant), hence "4fff" and "bfff".
  const std::string id = projects::newEventIDFrom([](unsigned char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
      b[i] = 0xff;
    return true;
  });
  EXPECT_EQ(id, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  const std::string fallback =
      projects::newEventIDFrom([](unsigned char*, size_t) { return false; });
  // At least one digit must follow the prefix, since the digit search below would also pass for a
  // bare "evt-".
  ASSERT_GT(fallback.size(), 4u);
  EXPECT_EQ(fallback.substr(0, 4), "evt-");
  EXPECT_EQ(fallback.find_first_not_of("0123456789", 4), std::string::npos) << fallback;
  EXPECT_EQ(projects::newEventID().size(), 36u);
}

TEST(TeamEvents, AgreeWithPythonBothWays) {
  TeamEnv env;
  env.setAuthor("42");
  const std::string key = randomBytes(32);
  // The non-ASCII team id shows that its UTF-8 bytes enter the additional data unchanged.
  auto blob = sealTeamEvent("team-α", "p1", key, 7, sample());
  ASSERT_TRUE(blob.isOk());
  nlohmann::json ans = testing::oracle({{"op", "open"},
                                        {"key_hex", hexEncode(key)},
                                        {"aad", "team-α|p1|7|42"},
                                        {"blob_hex", hexEncode(*blob)}});
  EXPECT_EQ(ans.value("plain", ""), *encodeTeamEvent(sample()));
  nlohmann::json wrong = testing::oracle({{"op", "open"},
                                          {"key_hex", hexEncode(key)},
                                          {"aad", "team-α|p1|7|43"},
                                          {"blob_hex", hexEncode(*blob)}});
  EXPECT_TRUE(wrong.contains("error"));

  nlohmann::json sealed = testing::oracle({{"op", "seal"},
                                           {"key_hex", hexEncode(key)},
                                           {"aad", "t9|p9|2|5"},
                                           {"plain", *encodeTeamEvent(sample())}});
  auto bytes = hexDecode(sealed.value("blob_hex", ""));
  ASSERT_TRUE(bytes.isOk());
  OpenedTeamEvent o = openTeamEvent("t9", "p9", key, 2, "5", *bytes);
  ASSERT_TRUE(o.error.isOk()) << o.error.message();
  EXPECT_EQ(o.event.eventID, sample().eventID);
  EXPECT_FALSE(openTeamEvent("t9", "p9", key, 2, "6", *bytes).error.isOk());
}

TEST(TeamTransportSlots, DefaultsAndReceivedEventForm) {
  projects::testing::OwnServices own;
  const TeamTransport& t = teamTransport();
  // These two slots start empty, so a caller has to test them before a call; the ones below have
  // defaults that answer.
  EXPECT_FALSE(t.publish);
  EXPECT_FALSE(t.page);
  EXPECT_FALSE(t.online());
  EXPECT_FALSE(t.onlineFor("t1"));
  EXPECT_EQ(t.sealAuthor("t1"), "0");
  EXPECT_EQ(t.keyStoreUser(), "0");
  auto post = t.keyCheckPost("t1", 1, std::string(32, 'a'));
  // The default asks the team service, which this build has no address of.
  EXPECT_FALSE(post.isOk());
  EXPECT_EQ(post.message(), "POST /team/key-check: " + std::string(kNotOnNewCloud));

  // Neither the prevSeq of 0 nor the holdCursor of true shows in the JSON. A prevSeq of 4 survives
  // the round trip, while holdCursor comes back false, so it is not carried in the text.
  TeamEventIn in{5, "e1", "42", 2, "2026-01-01T00:00:00Z", "AAAA", 0, true};
  EXPECT_EQ(teamEventInToJson(in).dump(),
            R"({"seq":5,"event_id":"e1","author_user_id":"42","key_version":2,)"
            R"("ts":"2026-01-01T00:00:00Z","blob_b64":"AAAA"})");
  in.prevSeq = 4;
  auto back = teamEventInFromJson(nlohmann::json::parse(teamEventInToJson(in).dump()));
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back->prevSeq, 4);
  EXPECT_FALSE(back->holdCursor);
}

}  // namespace
}  // namespace zv::team
