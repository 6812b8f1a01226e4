// The sealed envelope against an independent implementation of its format
// (testing/sealref.py, Python's cryptography package): byte for byte with
// the same random bytes, both ways with real randomness, and the refusals
// with their exact texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/hash.h"
#include "base/text.h"
#include "platform/process.h"
#include "reports/seal.h"
#include "reports/seallabels.h"
#include "team/labels.h"

namespace zv::reports {
namespace {

// Keeps the private key as raw bytes but the public key as base64, because recipients are listed
// and matched by that text.
struct Device {
  std::string priv, pubB64;
};
// The private key is 32 random bytes and the public key is computed from it. The result of
// x25519Public is dereferenced unchecked, so it has to succeed for such a key.
Device newDevice() {
  Device d;
  d.priv = randomBytes(32);
  d.pubB64 = base64Encode(*x25519Public(d.priv));
  return d;
}

// Leaving out `hw` gives an empty hardware ID, and the sealed JSON then has no "hardware_id"
// member for that recipient.
TeamReportKey keyFor(const std::string& pubB64, std::string user, std::string hw = "") {
  TeamReportKey k;
  k.userID = std::move(user);
  k.hardwareID = std::move(hw);
  k.pubkey = pubB64;
  return k;
}

// Runs the Python reference as a child process that reads its envelope or spec from a file. Every
// test gets its own directory, so fixed file names such as env.json do not collide.
class SealRef : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give twelve hex digits, which keeps test processes running at the same time
    // out of each other's directories.
    dir_ = (std::filesystem::temp_directory_path() / ("zv-sealref-" + hexEncode(randomBytes(6))))
               .string();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Standard output comes back untrimmed, so the byte-for-byte comparisons also cover stray
  // whitespace. A run that could not be made returns its own status.
  Result<std::string> python(std::vector<std::string> args) {
    platform::ProcessSpec s;
    s.argv = {"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/src/reports/testing/sealref.py"};
    for (std::string& a : args)
      s.argv.push_back(std::move(a));
    s.timeout = std::chrono::seconds(120);
    auto out = platform::runProcess(s);
    if (!out) return out.status();
    // The script's refusal arrives on stderr. Trimming drops the line end, so the message can be
    // compared with an exact text.
    if (out->exitCode != 0) return Status::error(std::string(trimSpace(out->err)));
    return out->out;
  }
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the child process opens it. A second call with the same name overwrites the first file.
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // The script takes the private key as hex but the public key as the same base64 text that stands
  // in the envelope.
  Result<std::string> pyOpen(const std::string& team, const Device& d, const SealedReport& env) {
    return python({"open", team, hexEncode(d.priv), d.pubB64,
                   file("env.json", encodeJSON(sealedReportToJson(env)))});
  }
  Result<std::string> pySeal(const Json& spec) {
    return python({"seal", file("spec.json", encodeJSON(spec))});
  }
  // Writes "hardware_id" even when it is empty, so the script has to leave the empty one out
  // itself to produce the same envelope.
  static Json keysJson(const std::vector<TeamReportKey>& keys) {
    Json out = Json::array();
    for (const TeamReportKey& k : keys)
      out.push_back({{"user_id", k.userID}, {"hardware_id", k.hardwareID}, {"pubkey", k.pubkey}});
    return out;
  }

  std::string dir_;
};

// A random source that hands out a fixed pool in order.
RandomSource poolSource(std::string pool, size_t* drawn) {
  // The returned function can be copied, so the pool sits behind a shared pointer and all copies
  // draw from the same remainder. `drawn` is a plain pointer and must outlive them.
  auto rest = std::make_shared<std::string>(std::move(pool));
  return [rest, drawn](size_t n) -> Result<std::string> {
    // A refused draw takes nothing: the remainder and the count stay as they were.
    if (rest->size() < n) return Status::error("pool exhausted");
    std::string out = rest->substr(0, n);
    rest->erase(0, n);
    *drawn += n;
    return out;
  };
}

TEST_F(SealRef, TheSameBytesGiveTheSameEnvelopeInBoth) {
  const Device a = newDevice(), b = newDevice(), c = newDevice();
  const std::vector<TeamReportKey> keys = {keyFor(a.pubB64, "u-a", "hw-1"), keyFor(b.pubB64, "u-b"),
                                           keyFor(c.pubB64, "u-c", "hw-3")};
  // Exactly what three recipients need: 32 + 12 + 32 bytes of fixed draws and a 12-byte nonce for
  // each wrap, 112 in all. One draw more would fail with "pool exhausted".
  const std::string pool = randomBytes(32 + 12 + 32 + 3 * 12);
  const std::string payload = R"({"id":"r_20260305_ann@x.io","done":["ship | it"]})";
  size_t drawn = 0;
  Result<SealedReport> mine =
      sealEnvelopeFor(poolSource(pool, &drawn), "team|1", "r_20260305_ann@x.io", "tp1",
                      reportSealTags(), payload, keys);
  ASSERT_TRUE(mine.isOk()) << mine.message();
  // Together with the exact pool size this proves that no random byte was left unused.
  EXPECT_EQ(drawn, pool.size());
  Result<std::string> theirs = pySeal({{"team", "team|1"},
                                       {"id", "r_20260305_ann@x.io"},
                                       {"project", "tp1"},
                                       {"payload_b64", base64Encode(payload)},
                                       {"keys", keysJson(keys)},
                                       {"random_hex", hexEncode(pool)}});
  ASSERT_TRUE(theirs.isOk()) << theirs.message();
  // Compares the encoded text and not parsed values, so member order and omitted members must
  // agree too.
  EXPECT_EQ(encodeJSON(sealedReportToJson(*mine)), *theirs);
}

// Uses fresh randomness on both sides, so the envelopes differ from run to run and the test
// compares the opened payloads instead.
TEST_F(SealRef, EachSideOpensWhatTheOtherSealed) {
  const Device a = newDevice(), b = newDevice(), outsider = newDevice();
  const std::string payload = R"({"id":"r1","project_id":"tp1","next":["é ✓"]})";
  Result<SealedReport> mine =
      sealEnvelopeFor(systemRandom, "team1", "r1", "tp1", reportSealTags(), payload,
                      {keyFor(a.pubB64, "u-a"), keyFor(b.pubB64, "u-b")});
  ASSERT_TRUE(mine.isOk()) << mine.message();
  for (const Device* d : {&a, &b}) {
    Result<std::string> got = pyOpen("team1", *d, *mine);
    ASSERT_TRUE(got.isOk()) << got.message();
    EXPECT_EQ(*got, payload);
  }
  // The script's stderr must carry the same words that openEnvelope uses for a device that is not
  // listed.
  EXPECT_EQ(pyOpen("team1", outsider, *mine).message(),
            "this device is not a recipient of the report");

  // No "random_hex" is passed here, unlike in the fixed-pool test. One recipient has a hardware ID
  // and one has none, so both entry forms are parsed back.
  Result<std::string> theirs =
      pySeal({{"team", "team1"},
              {"id", "r1"},
              {"project", "tp1"},
              {"payload_b64", base64Encode(payload)},
              {"keys", keysJson({keyFor(a.pubB64, "u-a"), keyFor(b.pubB64, "u-b", "hw")})}});
  ASSERT_TRUE(theirs.isOk()) << theirs.message();
  Result<SealedReport> env = sealedReportFromJson(*parseJSON(*theirs));
  ASSERT_TRUE(env.isOk());
  for (const Device* d : {&a, &b}) {
    Result<std::string> got = openEnvelope(reportSealTags(), "team1", *env, d->priv, d->pubB64);
    ASSERT_TRUE(got.isOk()) << got.message();
    EXPECT_EQ(*got, payload);
  }
}

// The same 32 bytes spelled with other unused bits in the last character.
std::string otherSpelling(const std::string& b64) {
  // 32 bytes encode to 43 characters and one "=". The last character holds four data bits and two
  // unused low bits, so flipping the lowest one, as from "A" (0) to "B" (1), leaves the bytes
  // alone. The input must end in padding, since the position is taken from the first "=".
  std::string s = b64;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t last = s.find('=') - 1;
  const size_t v = alphabet.find(s[last]);
  s[last] = alphabet[v ^ 1];
  return s;
}

TEST(SealedEnvelopeRefusals, EveryFailureHasItsText) {
  const Device d = newDevice(), other = newDevice();
  const std::string payload = R"({"id":"r1"})";
  Result<SealedReport> env = sealEnvelopeFor(systemRandom, "team1", "r1", "tp1", reportSealTags(),
                                             payload, {keyFor(d.pubB64, "u")});
  ASSERT_TRUE(env.isOk()) << env.message();
  const std::string unwrap = "sealed report: the content key did not unwrap with this device's key";
  // `change` damages a copy of a good envelope, `team` is the ID passed on opening, and `error` is
  // the whole expected message.
  struct Case {
    const char* what;
    std::function<void(SealedReport&)> change;
    std::string team, error;
  };
  // Decodes, flips one bit and encodes again, so the base64 stays valid and the refusal must come
  // from authenticating the content.
  auto flipCt = [](SealedReport& e) {
    std::string ct = *base64Decode(e.ctB64);
    ct[0] ^= 1;
    e.ctB64 = base64Encode(ct);
  };
  // The two edits show what each layer binds: a changed team or report ID already stops the key
  // unwrap, while a changed project is noticed when the content is opened.
  const std::vector<Case> cases = {
      {"another team id", [](SealedReport&) {}, "team2", unwrap},
      {"edited id", [](SealedReport& e) { e.id = "r2"; }, "team1", unwrap},
      {"edited project", [](SealedReport& e) { e.projectID = "tp2"; }, "team1",
       "sealed report: the content did not open"},
      {"version 2 before any cryptography",
       [](SealedReport& e) {
         // Everything else is broken as well, so the version text can appear only if the version
         // is checked before the keys, recipients and ciphertext.
         e.v = 2;
         e.ephPubB64 = e.ctB64 = "***";
         e.recipients.clear();
       },
       "team1", "sealed report version 2 is not supported"},
      {"short entry nonce",
       [](SealedReport& e) { e.recipients[0].nonceB64 = base64Encode(std::string(11, 'n')); },
       "team1", "sealed report: bad recipient entry"},
      {"wrapped key not base64", [](SealedReport& e) { e.recipients[0].wrappedB64 = "%%"; },
       "team1", "sealed report: bad recipient entry"},
      {"ephemeral key of 31 bytes",
       [](SealedReport& e) { e.ephPubB64 = base64Encode(std::string(31, 'e')); }, "team1",
       "sealed report: bad ephemeral key"},
      {"ciphertext not base64", [](SealedReport& e) { e.ctB64 = "not base64!"; }, "team1",
       "sealed report: bad ciphertext"},
      {"short content nonce",
       [](SealedReport& e) { e.nonceB64 = base64Encode(std::string(8, 'n')); }, "team1",
       "sealed report: bad ciphertext"},
      {"flipped ciphertext byte", flipCt, "team1", "sealed report: the content did not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SealedReport e = *env;
    c.change(e);
    Result<std::string> got = openEnvelope(reportSealTags(), c.team, e, d.priv, d.pubB64);
    ASSERT_FALSE(got.isOk());
    EXPECT_EQ(got.message(), c.error);
    // These failures must stay distinct from "not a recipient", because callers can test for that
    // status separately.
    EXPECT_FALSE(isNotARecipient(got.status()));
  }
  // Matching compares texts: another spelling of the same key, or another
  // device, is told it is not a recipient, by the shared value.
  const std::string spelled = otherSpelling(d.pubB64);
  // Checks the helper first: the text must differ while the bytes stay equal, or the loop below
  // would prove nothing.
  ASSERT_NE(spelled, d.pubB64);
  ASSERT_EQ(*base64Decode(spelled), *base64Decode(d.pubB64));
  for (const std::string& pub : {spelled, other.pubB64}) {
    // The private key is the right one in both rounds, so the refusal comes from the public key
    // text alone.
    Result<std::string> got = openEnvelope(reportSealTags(), "team1", *env, d.priv, pub);
    EXPECT_TRUE(isNotARecipient(got.status())) << got.message();
    EXPECT_EQ(got.message(), "this device is not a recipient of the report");
  }
  // Another feature's label set opens nothing sealed for reports, and the
  // reverse.
  const SealTags usage{1, "zorvane-usage-t-v1", "zorvane-usage-wrap-v1", "zorvane-usage-kw-v1",
                       "usage"};
  // The label set's kind goes into the message, hence "sealed usage" although the envelope was
  // sealed for reports.
  EXPECT_EQ(openEnvelope(usage, "team1", *env, d.priv, d.pubB64).message(),
            "sealed usage: the content key did not unwrap with this device's key");
  Result<SealedReport> u =
      sealEnvelopeFor(systemRandom, "team1", "r1", "tp1", usage, payload, {keyFor(d.pubB64, "u")});
  ASSERT_TRUE(u.isOk());
  EXPECT_EQ(openEnvelope(reportSealTags(), "team1", *u, d.priv, d.pubB64).message(), unwrap);
}

TEST(SealedEnvelopeKeys, UnusableKeysAreLeftOutAndDuplicatesKept) {
  const Device a = newDevice(), b = newDevice();
  // This key has the right length and valid base64, so a length check alone would let it through.
  const std::string zero = base64Encode(std::string(32, '\0'));
  // Two of the seven keys are usable, both of device a. The "spelled" key decodes to b's 32 bytes
  // and is still left out, so a key must also be in its usual base64 spelling.
  const std::vector<TeamReportKey> keys = {
      keyFor(base64Encode(std::string(31, 'k')), "short"),
      keyFor(a.pubB64, "a1"),
      keyFor(base64Encode(std::string(33, 'k')), "long"),
      keyFor("not base64 at all", "text"),
      keyFor(otherSpelling(b.pubB64), "spelled"),
      keyFor(zero, "zero-point"),
      keyFor(a.pubB64, "a2", "hw-2"),
  };
  size_t drawn = 0;
  // The pool is far larger than needed, so the count of drawn bytes shows what the seal really
  // took.
  Result<SealedReport> env = sealEnvelopeFor(poolSource(randomBytes(1024), &drawn), "t", "r", "p",
                                             reportSealTags(), "{}", keys);
  ASSERT_TRUE(env.isOk()) << env.message();
  ASSERT_EQ(env->recipients.size(), 2u);
  EXPECT_EQ(env->recipients[0].userID, "a1");
  EXPECT_EQ(env->recipients[1].userID, "a2");
  EXPECT_EQ(env->recipients[1].hardwareID, "hw-2");
  // Even two entries for the same public key must not share a wrap nonce.
  EXPECT_NE(env->recipients[0].nonceB64, env->recipients[1].nonceB64);
  // A skipped key draws nothing: the three fixed draws and two wrap nonces.
  EXPECT_EQ(drawn, 32u + 12 + 32 + 2 * 12);
  const std::string text = encodeJSON(sealedReportToJson(*env));
  // First and last position agree, so the member occurs once: for a2, while a1 with its empty
  // hardware ID omits it.
  EXPECT_EQ(text.find("\"hardware_id\""), text.rfind("\"hardware_id\""));
  // The same device twice: the first entry opens.
  SealedReport e = *env;
  // Spoils the second entry for this device. Opening still succeeds, so the first match is the one
  // used.
  e.recipients[1].wrappedB64 = "AAAA";
  EXPECT_TRUE(openEnvelope(reportSealTags(), "t", e, a.priv, a.pubB64).isOk());

  // If no key survives the filter, the seal fails instead of making an envelope nobody can open.
  for (const std::vector<TeamReportKey>& none :
       {std::vector<TeamReportKey>{keyFor(zero, "zero-point")},
        std::vector<TeamReportKey>{keyFor("", "empty"), keyFor("====", "pad")}}) {
    EXPECT_EQ(sealEnvelopeFor(systemRandom, "t", "r", "p", reportSealTags(), "{}", none).message(),
              "no usable recipient key");
  }
  // A failing random source stops the seal with its error.
  size_t n = 0;
  // 40 bytes cannot cover the 76 bytes of the three fixed draws.
  EXPECT_EQ(sealEnvelopeFor(poolSource(randomBytes(40), &n), "t", "r", "p", reportSealTags(), "{}",
                            {keyFor(a.pubB64, "a")})
                .message(),
            "pool exhausted");
  // The fixed draws take 76 bytes and leave 11, one short of the 12-byte wrap nonce, so this
  // failure comes while a recipient is being wrapped.
  EXPECT_EQ(sealEnvelopeFor(poolSource(randomBytes(76 + 11), &n), "t", "r", "p", reportSealTags(),
                            "{}", {keyFor(a.pubB64, "a")})
                .message(),
            "pool exhausted");
}

TEST(SealLabels, EveryLabelDiffersAndHasItsLength) {
  // The lengths guard against accidental edits: a changed label would make envelopes sealed
  // earlier impossible to open.
  EXPECT_EQ(kReportContentLabel.size(), 17u);
  EXPECT_EQ(kReportWrapLabel.size(), 22u);
  EXPECT_EQ(kReportKeyWrapLabel.size(), 26u);
  EXPECT_EQ(kUsageContentLabel.size(), 16u);
  EXPECT_EQ(kUsageWrapLabel.size(), 21u);
  EXPECT_EQ(kUsageKeyWrapLabel.size(), 25u);
  // A set drops equal texts, so a smaller set would reveal two labels that are the same. The loop
  // then checks them against the team labels as well.
  std::set<std::string_view> all(kAllSealLabels.begin(), kAllSealLabels.end());
  EXPECT_EQ(all.size(), kAllSealLabels.size());
  for (std::string_view l : team::kAllLabels)
    EXPECT_FALSE(all.count(l)) << l;
  const SealTags& t = reportSealTags();
  EXPECT_EQ(t.version, 1);
  EXPECT_EQ(t.contentLabel, kReportContentLabel);
  EXPECT_EQ(t.kind, "report");
  EXPECT_EQ(usageSealTags().kind, "usage record");
  EXPECT_EQ(usageSealTags().keyWrapLabel, kUsageKeyWrapLabel);
}

}  // namespace
}  // namespace zv::reports
