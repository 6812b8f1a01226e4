/*
 * Checks the key texts, the refusals, the exact bytes that get signed and the agreement with a
 * separate implementation. Keys are drawn anew on each run, so the tests compare lengths, prefixes
 * and recomputed values instead of fixed key texts. The last test hands a JSON file to a node
 * script and reads its answers from another, testing keys from both sides.
 */
#include "peerwire/key.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "base/hash.h"
#include "peerwire/testing/peers.h"
#include "peerwire/values.h"
#include "platform/testing/require.h"

namespace zv::peerwire {
namespace {

TEST(PeerwireValues, TheFixedValuesHaveTheirLengths) {
  EXPECT_EQ(kDeviceKeyEntropy.size(), 17u);
  EXPECT_EQ(kSigTag.size(), 7u);
  // SigMessage appends the method straight after the tag, so without this line feed the two would
  // run together.
  EXPECT_EQ(kSigTag.back(), '\n');
  EXPECT_EQ(kRotationLabel.size(), 14u);
  // readSeed tells a sealed file from a plain seed by this mark alone, so files already written
  // depend on it staying the same.
  EXPECT_EQ(kSealMark, "dpapi1:");
}

TEST(DeviceKey, SeedsPublicKeysAndRefusals) {
  Result<NewKeyResult> n = NewKey();
  ASSERT_TRUE(n.isOk()) << n.message();
  EXPECT_EQ(n->seed.size(), 58u);
  EXPECT_EQ(n->seed.substr(0, 2), "SU");
  EXPECT_EQ(n->key.Public().size(), 56u);
  EXPECT_EQ(n->key.Public()[0], 'U');
  // White space around a seed is no part of it.
  Result<Key> again = KeyFromSeed("\n  " + n->seed + " \n");
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ(again->Public(), n->key.Public());
  // Fingerprint: first 4, one ellipsis, last 6.
  const std::string& p = n->key.Public();
  // In a text of 56 characters the last six start at index 50.
  EXPECT_EQ(n->key.Fingerprint(), p.substr(0, 4) + "\xE2\x80\xA6" + p.substr(50));

  std::string changed = n->seed;
  // The new character always differs from the old one and stays within the base32 alphabet, so
  // decoding and the size check pass and only the checksum can fail.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  // The rows fail at different checks: the empty text by its size, "not a seed" at its first
  // lower-case letter, and the public key because it decodes to 35 bytes instead of 36. The
  // account seed has a good checksum and fails only on its type, hence the other message.
  struct Case {
    std::string seed, want;
  } cases[] = {
      {"", "device key: not an nkey seed"},
      {"not a seed", "device key: not an nkey seed"},
      {changed, "device key: not an nkey seed"},  // the checksum fails
      {n->key.Public(), "device key: not an nkey seed"},
      {nkeys::encodeSeed(nkeys::kPrefixAccount, std::string(32, '\x07')),
       "device key: not a user nkey"},
  };
  for (const Case& c : cases) {
    Result<Key> k = KeyFromSeed(c.seed);
    ASSERT_FALSE(k.isOk()) << c.seed;
    EXPECT_EQ(k.message(), c.want) << c.seed;
  }
}

TEST(DeviceKey, SignedMessageAndAuthorization) {
  Key k = *KeyFromSeed(NewKey()->seed);
  // Method upper-cased, digest of the empty body, no query.
  std::string m = SigMessage("post", "/api/x", 1700000000, "NONCE", "");
  EXPECT_EQ(m, "PFSIG1\nPOST\n/api/x\n1700000000\nNONCE\n" + sha256Hex(""));
  Result<std::string> h =
      k.Header("get", "/p", "", std::chrono::system_clock::from_time_t(1700000000));
  ASSERT_TRUE(h.isOk());
  // The nonce is random, so the comparison stops right after "nonce=".
  EXPECT_EQ(h->rfind("PF-Sig key=" + k.Public() + ",ts=1700000000,nonce=", 0), 0u) << *h;
  // The rotation proof signs label LF subject LF public key.
  Result<std::string> proof = k.RotationProof(kRotationLabel, "dev-1");
  ASSERT_TRUE(proof.isOk());
  // 64 bytes make 88 base64 characters, of which two are padding that base64URL removes.
  EXPECT_EQ(proof->size(), 86u);
  std::string msg = std::string(kRotationLabel) + "\ndev-1\n" + k.Public();
  // The label, subject and key are joined without a final line feed; one byte more would give
  // another signature.
  EXPECT_EQ(*proof, base64URL(*k.Sign(msg)));
}

// Seeds, public keys and signatures agree with @nats-io/nkeys both ways.
TEST(DeviceKey, AgreesWithTheNkeysLibrary) {
  std::string script = std::string(ZV_SOURCE_DIR) + "/src/peerwire/testing/nkeys_peer.js";
  std::string modules = std::string(ZV_SOURCE_DIR) + "/tests/npm/node_modules";
  if (!testing::haveProgram("node")) ZV_SKIP_MISSING("node") << "compares with @nats-io/nkeys";
  if (!std::filesystem::exists(modules + "/@nats-io/nkeys"))
    ZV_SKIP_MISSING("@nats-io/nkeys") << "scripts/setup installs tests/npm";
  NewKeyResult n = *NewKey();
  // The plain signature goes over in standard base64, while the one inside the header is URL-safe.
  // The path is passed separately because the header does not contain it.
  nlohmann::json in = {{"seed", n.seed},
                       {"pub", n.key.Public()},
                       {"sig", base64Encode(*n.key.Sign("hello"))},
                       {"header", *n.key.Header("post", "/api/devices/agent/pair", "",
                                                std::chrono::system_clock::now())},
                       {"path", "/api/devices/agent/pair"}};
  // The process id keeps test runs going on at the same time out of each other's files.
  std::string dir = ::testing::TempDir() + "/nkeys-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  testing::writeText(dir + "/in.json", in.dump());
  // NODE_PATH lets node find the package although the script lies outside the folder it is
  // installed in.
  std::string cmd =
      "NODE_PATH=" + modules + " node " + script + " < " + dir + "/in.json > " + dir + "/out.json";
  // A failed script has to stop the test here, before its output is parsed.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  nlohmann::json out = nlohmann::json::parse(testing::readAll(dir + "/out.json"));
  // The answers are already in memory, so the folder can go before the checks, and a failing check
  // leaves no files behind.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(out["pubFromOurSeed"], n.key.Public());
  EXPECT_TRUE(out["ourSigVerifies"].get<bool>());
  // Now the other direction: a seed made by the library must load here and give the library's
  // public key and signature.
  Result<Key> theirs = KeyFromSeed(out["theirSeed"].get<std::string>());
  ASSERT_TRUE(theirs.isOk());
  EXPECT_EQ(theirs->Public(), out["theirPub"]);
  EXPECT_EQ(base64Encode(*theirs->Sign("hello")), out["theirSig"]);  // Ed25519 is deterministic
  // Getting this message and not the "nkey seed" one shows that the library's size and checksum
  // were accepted and only the type was refused.
  EXPECT_EQ(KeyFromSeed(out["accountSeed"].get<std::string>()).message(),
            "device key: not a user nkey");
  EXPECT_TRUE(out["headerParsed"].get<bool>());
  EXPECT_TRUE(out["headerVerifies"].get<bool>());
  EXPECT_TRUE(out["keyIsOurs"].get<bool>());
  EXPECT_EQ(out["nonceLen"], 24);
  EXPECT_EQ(out["sigLen"], 86);
  EXPECT_TRUE(out["clean"].get<bool>());
}

}  // namespace
}  // namespace zv::peerwire
