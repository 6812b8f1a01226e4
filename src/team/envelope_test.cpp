/*
 * Tests sealing, opening and key extraction of member envelopes, partly against a Python
 * implementation so that an error shared by both C++ directions would still show. Most cases start
 * from one valid sample and change a single thing, which ties each refusal to its cause. Exact
 * messages are compared because they reveal which check answered, and so the order of the checks.
 */
#include "team/envelope.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "team/testing/teamenv.h"

namespace zv::team {
namespace {

using testing::TeamEnv;

const std::string kRef = "0123456789abcdef0123456789abcdef";

// The format and v fields stay unset because sealing supplies them. Organization 1234, gen 2 and
// envSeq 5 are repeated as arguments when the tests open it, so changing them here breaks those
// calls.
MemberEnvelope sample() {
  MemberEnvelope e;
  e.orgID = "1234";
  e.memberRef = kRef;
  e.email = "ann@x.io";
  e.gen = 2;
  e.envSeq = 5;
  e.issuedAt = "2026-01-02T03:04:05Z";
  EnvelopeTeam t;
  t.teamID = "t1";
  t.name = "Team";
  t.role = "member";
  t.currentV = 2;
  t.keys = {{1, base64Encode(std::string(32, '1'))}, {2, base64Encode(std::string(32, '2'))}};
  t.projects = {{"p1", "Project"}};
  e.teams.push_back(t);
  return e;
}

TEST(MemberEnvelopes, SealingRefusals) {
  TeamEnv env;
  const std::string key(32, 'k');
  // Each row spoils or stretches one field. The limits are tested from both sides: 19 nines pass
  // and 20 fail. The non-ASCII digit shows that bytes are compared, not Unicode digit classes.
  struct Case {
    std::function<void(MemberEnvelope&)> edit;
    bool ok;
  } cases[] = {
      {[](MemberEnvelope& e) { e.orgID = "0"; }, false},
      {[](MemberEnvelope& e) { e.orgID = "0123"; }, false},
      {[](MemberEnvelope& e) { e.orgID = std::string(20, '9'); }, false},
      {[](MemberEnvelope& e) { e.orgID = ""; }, false},
      {[](MemberEnvelope& e) { e.orgID = "12a"; }, false},
      {[](MemberEnvelope& e) { e.orgID = "1\xD9\xA3"; }, false},  // an Arabic-Indic digit
      {[](MemberEnvelope& e) { e.orgID = "1"; }, true},
      {[](MemberEnvelope& e) { e.orgID = std::string(19, '9'); }, true},
      {[](MemberEnvelope& e) { e.memberRef = "0123456789ABCDEF0123456789abcdef"; }, false},
      {[](MemberEnvelope& e) { e.memberRef.pop_back(); }, false},
      {[](MemberEnvelope& e) { e.memberRef += "a"; }, false},
      {[](MemberEnvelope& e) { e.gen = 0; }, false},
      {[](MemberEnvelope& e) { e.envSeq = 0; }, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    MemberEnvelope e = sample();
    cases[i].edit(e);
    auto s = sealMemberEnvelope(key, e);
    // The row number goes into the failure text, since the rows have no names.
    EXPECT_EQ(s.isOk(), cases[i].ok) << i << ": " << s.message();
    if (!cases[i].ok)
      EXPECT_EQ(s.message(), "envelope: org_id, member_ref, gen and env_seq are required") << i;
  }
  // Five bytes instead of 12; sizes are checked before the fields, and the sample itself is valid.
  EXPECT_EQ(sealMemberEnvelopeNonce(key, "short", sample()).message(),
            "envelope: bad key or nonce size");
}

TEST(MemberEnvelopes, OpeningChecksInOrder) {
  TeamEnv env;
  const std::string key = randomBytes(32);
  MemberEnvelope none = sample();
  // With no teams the record carries an empty list, which has to open again as an empty vector.
  none.teams.clear();
  auto sealed = sealMemberEnvelope(key, none);
  ASSERT_TRUE(sealed.isOk());
  auto opened = openMemberEnvelope(key, "1234", kRef, 2, 5, *sealed);
  ASSERT_TRUE(opened.isOk()) << opened.message();
  EXPECT_EQ(opened->format, "zorvane-envelope");
  EXPECT_TRUE(opened->teams.empty());

  // The other arguments are right, so only the 31-byte key can be the cause.
  EXPECT_EQ(openMemberEnvelope(std::string(31, 'k'), "1234", kRef, 2, 5, *sealed).message(),
            "envelope: the personal key must be 32 bytes");
  // Together with the 28-byte case below this pins the boundary: 27 bytes are too short to try,
  // while 28 hold a nonce and a tag and fail only at decryption.
  EXPECT_EQ(openMemberEnvelope(key, "1234", kRef, 2, 5, std::string(27, 'x')).message(),
            "envelope: too short");
  const std::string notOpened =
      "the envelope did not open: this personal key is not the one it was sealed for (or it was "
      "changed)";
  EXPECT_EQ(openMemberEnvelope(key, "1234", kRef, 2, 5, std::string(28, 'x')).message(), notOpened);
  // The key is right in these three calls; one changed address value alters the additional data,
  // and that alone stops the envelope from opening.
  EXPECT_EQ(openMemberEnvelope(key, "1234", kRef, 2, 6, *sealed).message(), notOpened);
  EXPECT_EQ(openMemberEnvelope(key, "1234", kRef, 3, 5, *sealed).message(), notOpened);
  EXPECT_EQ(openMemberEnvelope(key, "999", kRef, 2, 5, *sealed).message(), notOpened);

  // A genuine envelope whose record names other values than its additional data.
  nlohmann::json py = testing::oracle(
      {{"op", "seal_envelope"},
       {"personal_hex", hexEncode(key)},
       {"aad", envelopeAAD("1234", kRef, 2, 5)},
       {"plain", R"({"format":"zorvane-envelope","v":1,"org_id":"1234","member_ref":")" + kRef +
                     R"(","email":"","gen":2,"env_seq":6,"issued_at":"","teams":[]})"}});
  // The additional data says sequence 5 and the record says 6. Opening with 5 therefore decrypts,
  // and only the comparison after decoding can refuse it.
  auto other = hexDecode(py.value("blob_hex", ""));
  ASSERT_TRUE(other.isOk());
  EXPECT_EQ(openMemberEnvelope(key, "1234", kRef, 2, 5, *other).message(),
            "the envelope does not belong to this member, organization, key generation or "
            "sequence number");
  // Valid encryption around broken JSON gets past the tag and reaches the parser.
  nlohmann::json junk = testing::oracle({{"op", "seal_envelope"},
                                         {"personal_hex", hexEncode(key)},
                                         {"aad", envelopeAAD("1234", kRef, 2, 5)},
                                         {"plain", "{not json"}});
  auto bad = openMemberEnvelope(key, "1234", kRef, 2, 5, *hexDecode(junk.value("blob_hex", "")));
  // The rest of the message is the parser's own wording, so only the prefix is compared.
  EXPECT_EQ(bad.message().rfind("envelope: malformed content: ", 0), 0u) << bad.message();
}

TEST(MemberEnvelopes, BothWaysWithPythonUpToTheSizeLimit) {
  TeamEnv env;
  const std::string key = randomBytes(32);
  auto sealed = sealMemberEnvelope(key, sample());
  ASSERT_TRUE(sealed.isOk());
  // The additional data is spelled out here instead of calling envelopeAAD, so a change to that
  // function's text makes this fail.
  nlohmann::json py = testing::oracle({{"op", "open_envelope"},
                                       {"personal_hex", hexEncode(key)},
                                       {"aad", "tramsiv-hoquanet/1|1234|" + kRef + "|2|5"},
                                       {"blob_hex", hexEncode(*sealed)}});
  // ordered_json keeps the keys as they were written; the plain json type would sort them and hide
  // a wrong order.
  nlohmann::ordered_json plain = nlohmann::ordered_json::parse(py.value("plain", "{}"));
  std::vector<std::string> keys;
  for (auto it = plain.begin(); it != plain.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "v", "org_id", "member_ref", "email", "gen",
                                            "env_seq", "issued_at", "teams"}));
  EXPECT_EQ(plain["teams"][0]["keys"][1]["key_b64"], base64Encode(std::string(32, '2')));

  // Exactly 65,536 sealed bytes: the e-mail fills the plaintext to 65,508.
  MemberEnvelope big = sample();
  // Sealing once measures the size before padding. Each added "e" needs no escaping and costs
  // exactly one byte, so the padding lands on the limit whatever the sample's own length.
  auto base = sealMemberEnvelope(key, big);
  big.email += std::string(65536 - base->size(), 'e');
  auto full = sealMemberEnvelope(key, big);
  ASSERT_TRUE(full.isOk()) << full.message();
  EXPECT_EQ(full->size(), 65536u);
  auto back = openMemberEnvelope(key, "1234", kRef, 2, 5, *full);
  ASSERT_TRUE(back.isOk()) << back.message();
  EXPECT_EQ(back->email, big.email);
  nlohmann::json pyFull = testing::oracle({{"op", "open_envelope"},
                                           {"personal_hex", hexEncode(key)},
                                           {"aad", envelopeAAD("1234", kRef, 2, 5)},
                                           {"blob_hex", hexEncode(*full)}});
  // 65,536 sealed bytes less the 12-byte nonce and the 16-byte tag leave 65,508.
  EXPECT_EQ(pyFull.value("plain", "").size(), 65508u);
  // One byte past the limit, 65,537 sealed, must be refused.
  big.email += "e";
  auto over = sealMemberEnvelope(key, big);
  EXPECT_TRUE(isEnvelopeTooLarge(over.status()));
  EXPECT_EQ(over.message(), "the envelope is larger than 65536 bytes");
  // The extra byte would also break the tag, so getting the size error shows that the length is
  // checked before decryption.
  EXPECT_TRUE(
      isEnvelopeTooLarge(openMemberEnvelope(key, "1234", kRef, 2, 5, *full + "x").status()));

  // Sealed in Python, opened here.
  nlohmann::json fromPy = testing::oracle(
      {{"op", "seal_envelope"},
       {"personal_hex", hexEncode(key)},
       {"aad", envelopeAAD("77", kRef, 1, 9)},
       {"plain", R"({"format":"zorvane-envelope","v":1,"org_id":"77","member_ref":")" + kRef +
                     R"(","email":"bo@x.io","gen":1,"env_seq":9,"issued_at":"now","extra":1,)"
                     R"("teams":[{"team_id":"t","name":"T","role":"admin","current_v":1,)"
                     R"("keys":[{"v":1,"key_b64":")" +
                     base64Encode(std::string(32, 'z')) + R"("}],"projects":[]}]})"}});
  // The record has an unknown "extra" key and "now" as its issue time: the first is ignored, and
  // the second is kept as text without being parsed as a date.
  auto opened = openMemberEnvelope(key, "77", kRef, 1, 9, *hexDecode(fromPy.value("blob_hex", "")));
  ASSERT_TRUE(opened.isOk()) << opened.message();
  EXPECT_EQ(opened->email, "bo@x.io");
  ASSERT_EQ(opened->teams.size(), 1u);
  EXPECT_EQ(opened->teams[0].teamKeys().at(1), std::string(32, 'z'));
}

// Of six entries two survive. Version 2 decodes to 31 bytes, version 0 is below 1 and version 3
// does not decode. Version 1 appears twice and keeps the later key of "e" bytes, and version 4 is
// taken as it is.
TEST(MemberEnvelopes, TeamKeysKeepOnlyGoodEntries) {
  EnvelopeTeam t;
  t.keys = {{1, base64Encode(std::string(32, 'a'))}, {2, base64Encode(std::string(31, 'b'))},
            {0, base64Encode(std::string(32, 'c'))}, {3, "not base64!"},
            {4, base64Encode(std::string(32, 'd'))}, {1, base64Encode(std::string(32, 'e'))}};
  auto keys = t.teamKeys();
  // The size is asserted first, so a wrongly accepted entry is noticed even though the lookups
  // below would succeed.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at(1), std::string(32, 'e'));
  EXPECT_EQ(keys.at(4), std::string(32, 'd'));
}

}  // namespace
}  // namespace zv::team
