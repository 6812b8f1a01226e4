/*
 * Has Python's cryptography package sign and encrypt sample envelopes, then feeds them to
 * parseServerResponseWith and compares the exact error texts, so agreement does not rest on this
 * program's own crypto code. The signing and reply keys are fresh on each generation: the public
 * key travels as an argument, while the reply key is shared machine state that a test sets before
 * parsing and clears at its end. Further tests cover unusable keys, nonces and the hash of a
 * program file.
 */
#include "base/signedreply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/hash.h"
#include "base/machinestate.h"
#include "base/testing/signedreply.h"
#include "platform/testing/require.h"

#include <nlohmann/json.hpp>

namespace zv {
namespace {

// Envelopes made by an independent implementation (python3-cryptography):
// a fresh Ed25519 key and AES key, and one envelope per case.
constexpr const char* kMaker = R"PY(
import base64, json, os, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
k = Ed25519PrivateKey.generate()
pub = k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
aes = os.urandom(32)
b64 = lambda b: base64.b64encode(b).decode()
def signed(payload, enc=None):
    sig = b64(k.sign(payload))
    if enc is None:
        return json.dumps({"data": payload.decode(), "sig": sig})
    return json.dumps({"enc": enc, "sig": sig})
p = json.dumps({"nonce": "n1", "projects": []}).encode()
iv = os.urandom(12)
out = {
  "pub": pub, "aes": aes.hex(),
  "data": signed(p),
  "no_nonce": signed(b'{"ok":true}'),
  "not_object": signed(b'[1,2]'),
  "flipped": json.dumps({"data": p.decode().replace("projects", "projectz"), "sig": b64(k.sign(p))}),
  "enc": signed(p, b64(iv + AESGCM(aes).encrypt(iv, p, None))),
  "enc_short": signed(p, b64(os.urandom(27))),
  "enc_tampered": signed(p, b64(iv + bytes([AESGCM(aes).encrypt(iv, p, None)[0] ^ 1]) + AESGCM(aes).encrypt(iv, p, None)[1:])),
  "plain": json.dumps({"enc": "plain", "data": p.decode(), "sig": b64(k.sign(p))}),
}
print(json.dumps(out))
)PY";

// Runs the script and returns its one JSON object, keyed by case name. A null value comes back
// when the pipe cannot be opened, and a discarded value when Python or its package is absent and
// the output is no JSON; neither counts as an object.
nlohmann::json makeEnvelopes() {
  std::string dir = ::testing::TempDir();
  std::string script = dir + "/make_envelopes.py";
  // The unnamed stream closes at the end of this statement, so the script is flushed to disk
  // before Python opens it.
  std::ofstream(script) << kMaker;
  std::string cmd = "python3 " + script;
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[4096];
  size_t n;
  // A pipe may hand over the output in pieces, so it is gathered until fread returns 0.
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  pclose(f);
  // The false argument turns parse exceptions off; broken output becomes a discarded value that
  // the caller can test for.
  return nlohmann::json::parse(out, nullptr, false);
}

// Walks one table of envelopes through the parser. The expected messages also pin down which check
// rejects a reply, because callers see only that text.
TEST(SignedReply, EnvelopesFromAnIndependentSigner) {
  nlohmann::json e = makeEnvelopes();
  // Stops here when generation failed, before the lookups below touch members that do not exist.
  ASSERT_TRUE(e.is_object()) << "python3 with python3-cryptography is needed";
  const std::string pub = e["pub"];
  struct Case {
    const char* name;
    std::string body;
    std::string nonce;
    std::string aes;
    std::string want;  // "" means accepted
  };
  const std::string kUnsigned = "unsigned response — possible fake server";
  // Rejected rows are built to fail at one particular check. "flipped" keeps the nonce n1 but
  // changes a payload letter after signing, so only the signature can catch it. "enc_tampered"
  // flips one bit of the first encrypted byte and fails in decryption. "enc_short" has 27 bytes,
  // one less than the 12-byte IV plus the 16-byte GCM tag (28). "not_object" is properly signed,
  // yet [1,2] has no member to hold a nonce.
  std::vector<Case> cases = {
      {"signed data", e["data"], "n1", "", ""},
      {"signed data, no nonce sent", e["data"], "", "", ""},
      {"other nonce", e["data"], "n2", "", "nonce mismatch — replayed response"},
      {"payload without nonce, nonce sent", e["no_nonce"], "n1", "",
       "nonce mismatch — replayed response"},
      {"payload without nonce, none sent", e["no_nonce"], "", "", ""},
      {"payload not an object", e["not_object"], "n1", "", "nonce mismatch — replayed response"},
      {"flipped payload byte", e["flipped"], "n1", "",
       "signature verification failed — fake server"},
      {"encrypted", e["enc"], "n1", e["aes"], ""},
      {"encrypted, tampered", e["enc_tampered"], "n1", e["aes"],
       "decryption failed — response may be from a fake server"},
      {"27 bytes", e["enc_short"], "n1", e["aes"], "ciphertext too short"},
      {"bad reply key", e["enc"], "n1", "abcd", "invalid ServerAESKey"},
      {"plain with a valid signature", e["plain"], "n1", "",
       "plain envelope on an encrypted endpoint — rejected"},
      {"empty sig", R"({"data":"{}","sig":""})", "", "", kUnsigned},
      {"not JSON", "<html>hello</html>", "", "", kUnsigned},
      {"bare answer", R"({"nonce":"n1","projects":[]})", "n1", "", kUnsigned},
      {"bad signature encoding", R"({"data":"{}","sig":"***"})", "", "", "bad signature encoding"},
  };
  for (const Case& c : cases) {
    // Set for each row, also when empty, so that a key from the row before cannot linger: "abcd"
    // would otherwise still be in place for the plain envelope that follows it.
    setServerAESKey(c.aes);
    Result<std::string> r = parseServerResponseWith(pub, c.body, c.nonce);
    // An accepted row that fails ends the test; a wrong message is noted and the remaining rows
    // still run.
    if (c.want.empty()) {
      ASSERT_TRUE(r.isOk()) << c.name << ": " << r.message();
    } else {
      EXPECT_EQ(r.message(), c.want) << c.name;
    }
  }
  setServerAESKey("");
  // The encrypted payload is the decrypted JSON, not the envelope text.
  setServerAESKey(e["aes"]);
  Result<std::string> p = parseServerResponseWith(pub, e["enc"].get<std::string>(), "n1");
  ASSERT_TRUE(p.isOk());
  // The envelope itself has only "enc" and "sig" at its top level, so finding the nonce here
  // proves that the decrypted payload was returned.
  EXPECT_EQ(nlohmann::json::parse(*p)["nonce"], "n1");
  // The key belongs to the machine state: a state of its own has none.
  {
    MachineState other;
    // Declared after the state it installs and therefore destroyed first; the outer state, with
    // its key, is back in force after this block.
    MachineState::Install in(other);
    EXPECT_EQ(serverAESKey(), "");
  }
  EXPECT_EQ(serverAESKey(), e["aes"].get<std::string>());
  // Leaves no key behind for later tests in the same process.
  setServerAESKey("");
}

// Covers keys that are absent or of the wrong length, on the signing side and the reply side.
TEST(SignedReply, KeysThatCannotVerify) {
  // The shipped build has no key: every reply fails closed.
  EXPECT_EQ(parseServerResponseWith("", R"({"data":"{}","sig":"AAAA"})", "").message(),
            "invalid embedded public key");
  // This body has no signature either, yet the key error is expected: the public key is checked
  // before the envelope.
  EXPECT_EQ(parseServerResponseWith("abcd", "{}", "").message(), "invalid embedded public key");
  // A build that sets its own public key would report a different error, so this part runs only
  // without one.
  if (serverPublicKey().empty()) {
    EXPECT_EQ(parseServerResponse(R"({"data":"{}","sig":"AAAA"})", "").message(),
              "invalid embedded public key");
  }
  // No reply key: the text comes back as it is.
  EXPECT_EQ(decryptServerResponseWith("", "abc").value(), "abc");
}

// Checks the form and freshness of nonces, then which paths yield a hash and which yield
// "unknown".
TEST(SignedReply, NonceAndProgramHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> n = randomNonce();
    ASSERT_TRUE(n.isOk());
    // Two hex digits for each of the 16 random bytes.
    ASSERT_EQ(n->size(), 32u);
    EXPECT_EQ(n->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*n);
  }
  // The set drops duplicates, so 64 entries mean that no nonce came twice; with 128 random bits a
  // chance repeat is not a practical concern.
  EXPECT_EQ(seen.size(), 64u);

  std::string dir = ::testing::TempDir() + "/binhash";
  // A FIFO left by an earlier run would make mkfifo below fail because the name exists.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string file = dir + "/prog";
  std::ofstream(file) << "program bytes";
  EXPECT_EQ(GetBinaryHashOf(file), sha256Hex("program bytes"));
  EXPECT_EQ(GetBinaryHashOf(dir + "/missing"), "unknown");
  EXPECT_EQ(GetBinaryHashOf(dir), "unknown");
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits until a writer appears. There is none here,
  // so the call must return without such a wait or the test hangs.
  EXPECT_EQ(GetBinaryHashOf(fifo), "unknown");
  // The length alone tells a real hash from "unknown", which has 7 characters.
  EXPECT_EQ(GetBinaryHash().size(), 64u);
}

// A program file we may not read (root reads everything: run as an ordinary
// account).
TEST(SignedReply, UnreadableProgramHashIsUnknown) {
  ZV_RUN_UNPRIVILEGED();
  std::string dir = ::testing::TempDir() + "/binhash-unreadable";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string file = dir + "/prog";
  std::ofstream(file) << "program bytes";
  ::chmod(file.c_str(), 0);
  // Mode 0 takes the read right from the owner as well, so the account that made the file cannot
  // open it.
  EXPECT_EQ(GetBinaryHashOf(file), "unknown");
  // Deleting needs rights on the folder, not on the file, so the mode-0 file is no obstacle.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv
