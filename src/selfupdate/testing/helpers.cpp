/*
 * Gives the self-update tests their inputs by running short python3 scripts. makeZips and
 * signTexts pack their arguments into one JSON document, hand it to runPython and parse the JSON
 * it prints; binary content travels as hex on the way in, and archives and signatures come back as
 * Base64, since JSON strings cannot hold raw bytes. A failed run yields "", which the callers
 * report as a test failure instead of throwing.
 */
#include "selfupdate/testing/helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/hash.h"

namespace zv::selfupdate::testing {

// Script and argument are written to files in a scratch folder, and the script gets the path of
// the argument file. The folder outlives the child because pclose waits for it.
std::string runPython(const std::string& script, const std::string& arg) {
  TempDir d;
  std::string py = d.path() + "/run.py", in = d.path() + "/arg.json";
  std::ofstream(py) << script;
  std::ofstream(in) << arg;
  std::string cmd = "python3 " + py + " " + in;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  // Output is drained to its end before pclose, so a child with much to print does not block on a
  // full pipe.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  // A non-zero exit drops output already read, so a half-written result is never parsed.
  if (::pclose(p) != 0) return {};
  return out;
}

std::vector<std::string> makeZips(const std::vector<ZipSpec>& specs) {
  // first_file looks for a header signature, reads the name stored there and steps on by 4 bytes
  // past folder entries. The size is rewritten in both the local and the central header so that
  // the two agree on the false value.
  static const char* kScript = R"PY(
import base64, io, json, struct, sys, zipfile

def first_file(data, sig, len_at, name_at, size_at):
    off = 0
    while True:
        off = data.index(sig, off)
        (nlen,) = struct.unpack_from("<H", data, off + len_at)
        name = bytes(data[off + name_at:off + name_at + nlen]).decode()
        if not name.endswith("/"):
            return off + size_at
        off += 4

out = []
for spec in json.load(open(sys.argv[1])):
    buf = io.BytesIO()
    method = zipfile.ZIP_DEFLATED if spec["deflate"] else zipfile.ZIP_STORED
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, hexdata in spec["entries"]:
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, bytes.fromhex(hexdata))
    data = bytearray(buf.getvalue())
    size = spec["declared"]
    if size >= 0:
        # the first file's uncompressed size, in its local and central headers
        struct.pack_into("<I", data, first_file(data, b"PK\x03\x04", 26, 30, 22), size)
        struct.pack_into("<I", data, first_file(data, b"PK\x01\x02", 28, 46, 24), size)
    out.append(base64.b64encode(bytes(data)).decode())
sys.stdout.write(json.dumps(out))
)PY";
  nlohmann::json arg = nlohmann::json::array();
  for (const ZipSpec& s : specs) {
    nlohmann::json spec;
    spec["deflate"] = s.deflate;
    spec["declared"] = s.declaredSize;
    spec["entries"] = nlohmann::json::array();
    for (const ZipEntry& e : s.entries)
      spec["entries"].push_back({e.name, hexEncode(e.content)});
    arg.push_back(spec);
  }
  // With exceptions off, bad text gives a discarded value that is not an array.
  nlohmann::json out = nlohmann::json::parse(runPython(kScript, arg.dump()), nullptr, false);
  std::vector<std::string> zips;
  EXPECT_TRUE(out.is_array() && out.size() == specs.size()) << "python3 zipfile failed";
  // One empty string per spec keeps the caller's indexes valid; the failed expectation above
  // already marks the test.
  if (!out.is_array()) return std::vector<std::string>(specs.size());
  for (const auto& z : out) {
    Result<std::string> bytes = base64Decode(z.get<std::string>());
    zips.push_back(bytes ? *bytes : std::string());
  }
  return zips;
}

const std::string& testSeedHex() {
  static const std::string seed =
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  return seed;
}

// The signatures come back in the order of texts.
Signed signTexts(const std::vector<std::string>& texts) {
  nlohmann::json arg = {{"seed", testSeedHex()}, {"texts", nlohmann::json::array()}};
  for (const std::string& t : texts)
    arg["texts"].push_back(hexEncode(t));
  std::string raw = runPython(R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
a = json.load(open(sys.argv[1]))
k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(a["seed"]))
pub = k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
sigs = [base64.b64encode(k.sign(bytes.fromhex(t))).decode() for t in a["texts"]]
sys.stdout.write(json.dumps({"pub": pub, "sigs": sigs}))
)PY",
                              arg.dump());
  nlohmann::json out = nlohmann::json::parse(raw, nullptr, false);
  Signed s;
  EXPECT_TRUE(out.is_object()) << "python3-cryptography failed";
  // Returns an empty key and no signatures after the failure has been recorded.
  if (!out.is_object()) return s;
  s.publicKeyHex = out["pub"];
  s.signatures = out["sigs"].get<std::vector<std::string>>();
  return s;
}

TempDir::TempDir() {
  std::string tmpl = ::testing::TempDir() + "/selfupdate-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // When no folder can be made, path_ stays empty and the destructor removes nothing.
  if (::mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from reporting a failure by throwing out of the
  // destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace zv::selfupdate::testing
