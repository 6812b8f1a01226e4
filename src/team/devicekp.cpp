/*
 * Provides this device's X25519 key pair, which is kept in a machine-sealed file in the state
 * folder. loadOrCreateDeviceKP returns the cached pair, else reads the file through decodePair,
 * else has makePair create and write a new one. The cache and its mutex live on the services
 * object. deviceReportKey is the way in for reporting: it calls a replacement function if one was
 * set and otherwise builds the key from the stored pair.
 */
#include "team/devicekp.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

#include "base/brand.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/seam.h"
#include "base/secret.h"
#include "base/statedir.h"
#include "base/timefmt.h"
#include "projects/services.h"
#include "team/keystore.h"
#include "team/labels.h"
#include "team/runtime.h"
#include "team/testing/seams.h"

namespace zv::team {

namespace {

struct DeviceKPState {
  std::mutex mu;
  std::optional<DeviceKeyPair> pair;  // guarded by mu
};

// The pair in the sealed JSON, or why not.
Result<DeviceKeyPair> decodePair(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::corruption("not a JSON object");
  // A missing member and one that is not a string both read as empty, so either is reported as a
  // missing key. For "created_at" empty is accepted.
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string priv64 = text("priv_x25519_b64"), pub64 = text("pub_x25519_b64");
  if (priv64.empty() || pub64.empty()) return Status::corruption("a key is missing");
  Result<std::string> priv = base64Decode(priv64);
  Result<std::string> pub = base64Decode(pub64);
  // The encoded private key is wiped before the checks, so the early return below also leaves this
  // buffer cleared.
  zeroBytes(priv64);
  if (!priv || !pub || priv->size() != kX25519Bytes || pub->size() != kX25519Bytes) {
    if (priv) zeroBytes(priv.value());
    return Status::corruption("a key is malformed");
  }
  DeviceKeyPair kp;
  kp.privateKey = std::move(priv.value());
  kp.publicKey = std::move(pub.value());
  kp.createdAt = text("created_at");
  return kp;
}

// Returns a pair only after its file is written, so a pair in use can be loaded again at the next
// start.
Result<DeviceKeyPair> makePair(const std::string& path) {
  Result<std::string> priv = teamRandom(kX25519Bytes);
  if (!priv) return priv.status().wrap("device key pair");
  SecretBytes p(std::move(priv.value()));
  Result<std::string> pub = x25519Public(p.view());
  if (!pub) return pub.status();
  DeviceKeyPair kp;
  kp.privateKey = p.copy();
  kp.publicKey = *pub;
  kp.createdAt = formatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(nowTime()));
  // The JSON is put together by hand in a SecretBytes buffer. This needs no escaping, because
  // base64 and RFC 3339 text contain neither quotes nor backslashes.
  SecretBytes json;
  json.append(R"({"priv_x25519_b64":")");
  std::string b64 = base64Encode(kp.privateKey);
  json.append(b64);
  zeroBytes(b64);
  json.append(R"(","pub_x25519_b64":")");
  json.append(base64Encode(kp.publicKey));
  json.append(R"(","created_at":")");
  json.append(kp.createdAt);
  json.append(R"("})");
  Result<std::string> sealed = sealToMachine(kDeviceKeyPairSalt, json.view());
  if (!sealed) {
    zeroBytes(kp.privateKey);
    return sealed.status();
  }
  // The atomic write does not leave a half-written key file behind, and mode 0600 limits it to the
  // owner.
  Status st = writeFileAtomic(path, *sealed, 0600);
  if (!st.isOk()) {
    zeroBytes(kp.privateKey);
    return st;
  }
  return kp;
}

}  // namespace

std::string deviceKeyPairFileName() {
  return std::string(brand::kSlug) + ".kp";
}

Result<DeviceKeyPair> loadOrCreateDeviceKP() {
  DeviceKPState& st = projects::services().state<DeviceKPState>();
  // Held through loading and creating. Otherwise two threads could each make a pair, and the later
  // file would replace the one whose pair the first thread already returned.
  std::lock_guard lk(st.mu);
  if (st.pair) return *st.pair;
  const std::string path = stateFile(deviceKeyPairFileName());
  Result<std::string> sealed = readFileCapped(path, 1u << 20);
  if (sealed) {
    Result<SecretBytes> plain = openFromMachine(kDeviceKeyPairSalt, *sealed);
    // No machine key (an unsecured state folder): no pair, nothing touched.
    if (!plain && !plain.status().isCorruption()) return plain.status();
    // A file that cannot be unsealed and one whose content does not decode take the same path: set
    // aside, then replaced.
    Result<DeviceKeyPair> kp =
        plain ? decodePair(plain->view()) : Result<DeviceKeyPair>(plain.status());
    if (kp) {
      st.pair = std::move(kp.value());
      return *st.pair;
    }
    // The old file must be out of the way before a new pair is written. If it cannot be moved the
    // call fails, so its content is not overwritten; ENOENT is accepted since the file is already
    // gone.
    MovedAside m = moveAsideCorrupt(path);
    if (m.err != 0 && m.err != ENOENT)
      return Status::ioError("device key pair unreadable and cannot be set aside: " + m.name);
    logLine("device key pair unreadable (different machine?) \xE2\x80\x94 generating a new one");
  } else if (!sealed.status().isNotFound()) {
    // Other read errors, such as a refused permission, may hide a good pair, so no new one is
    // made.
    return sealed.status();
  }
  Result<DeviceKeyPair> made = makePair(path);
  // A failure is not cached, so the next call tries again.
  if (!made) return made.status();
  st.pair = std::move(made.value());
  return *st.pair;
}

DeviceReportKey defaultDeviceReportKey() {
  DeviceReportKey out;
  Result<DeviceKeyPair> kp = loadOrCreateDeviceKP();
  if (!kp) {
    out.err = kp.status();
    return out;
  }
  // The pair holds both halves decoded (strictly, padding checked) at load;
  // the public text is the stored encoding of its bytes.
  out.priv = kp->privateKey;
  out.pubB64 = base64Encode(kp->publicKey);
  // This wipes the local copy once its bytes are in the result; the cached pair is a separate copy
  // and stays usable.
  zeroBytes(kp.value().privateKey);
  return out;
}

void setDeviceReportKey(DeviceReportKeyFn fn) {
  projects::services().state<Seam<DeviceReportKeyFn>>().set(std::move(fn));
}

DeviceReportKey deviceReportKey() {
  // The shared pointer keeps the function alive during the call, even if another one is set
  // meanwhile.
  std::shared_ptr<const DeviceReportKeyFn> fn =
      projects::services().state<Seam<DeviceReportKeyFn>>().ref();
  if (*fn) return (*fn)();
  return defaultDeviceReportKey();
}

}  // namespace zv::team
