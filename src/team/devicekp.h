// This machine's device key pair: an X25519 key pair, this machine's
// recipient key (sealed reports, team keys delivered by another device),
// kept as JSON ("priv_x25519_b64", "pub_x25519_b64", "created_at" RFC 3339 UTC
// to the second) inside a file sealed to the machine with its own salt
// label, "zorvane.kp" in the state folder, written atomically with mode 0600.
//
// A missing file gets a new pair silently. A file read and opened but not
// usable (another machine's, damaged, a key missing) is moved aside as
// "zorvane.kp.corrupt-<unix seconds>" (never over an existing file) before the
// new pair is made, with "device key pair unreadable (different machine?) —
// generating a new one". Any other read failure (permissions, a passing I/O
// error, no machine key while the state folder is not secured) returns the
// error and writes nothing, so a pair that sealed reports are addressed to is
// never destroyed by a bad moment.
//
// Thread-safety: one lock per run around the load or creation; the pair is
// kept for the run once loaded or made. The report key provider is a seam of
// the run's services object. Safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace zv::team {

struct DeviceKeyPair {
  std::string privateKey;  // 32 bytes
  std::string publicKey;   // 32 bytes
  std::string createdAt;   // RFC 3339 UTC
};

Result<DeviceKeyPair> loadOrCreateDeviceKP();

// This machine's report key, as the openers of sealed reports and usage rows
// ask for it each time an item arrives: the private half (32 bytes) and the
// public half as the standard base64 text sealed items are addressed to.
// `err` set means no usable key: the private half is then empty (the public
// text may still be there, for a private half that did not decode).
struct DeviceReportKey {
  std::string priv;
  std::string pubB64;
  Status err;
};
using DeviceReportKeyFn = std::function<DeviceReportKey()>;
// The run's provider; the default goes through loadOrCreateDeviceKP and logs
// nothing.
DeviceReportKey deviceReportKey();
DeviceReportKey defaultDeviceReportKey();
// "zorvane.kp"
std::string deviceKeyPairFileName();

}  // namespace zv::team
