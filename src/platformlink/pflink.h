// The platform link: how this machine belongs to its organisation's cloud.
// pfLink holds the device key store, the paired device ("device.json" in the
// state folder), the signed HTTPS client and the NATS link, and pairs the
// machine: an enrolment code and the device key's public key go to the cloud
// (signed), the answer names the device, its organisation, the subject
// namespace and the realtime addresses, and is written to "device.json"
// (0600, indented by two blanks).
//
// One pfLink per process: the daemon keeps its own for its whole life, the
// `pair` command makes a short-lived one over the same state folder.
//
// Thread-safety: mu_ guards the state, the last error, the device, the
// client and the link; device() returns a copy. The hooks are set before
// open() and never change afterwards. No lock is held across a network call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/callctx.h"
#include "base/json.h"
#include "base/result.h"
#include "peerwire/client.h"
#include "peerwire/keystore.h"
#include "peerwire/link.h"

namespace zv::platformlink {

struct pfDevice {
  std::string DeviceID;
  long long OrgID = 0;
  long long AccountID = 0;
  std::string Name, BaseURL, NS;
  std::vector<std::string> RTURLs;

  Json toJSON() const;
  // Decodes and checks: a device id, an organisation above 0, valid addresses.
  static Result<pfDevice> fromJSON(std::string_view text);
};

struct pfPackage {
  int V = 0;
  std::string BaseURL, NS, EnrollCode, EnrollExpiresAt, Name;
  std::vector<std::string> RTURLs;
};

// "zorvane.json" in `folder`: nullopt when missing; "zorvane.json: not a
// Zorvane package" when malformed, `v` not 1 or no base_url.
Result<std::optional<pfPackage>> readPFPackage(const std::string& folder);

// The persons signed in on this PC; none exist before the sign-in lands.
struct pfPersons {
  std::vector<std::pair<long long, std::string>> accounts;
};
Result<pfPersons> loadPFPersons(const std::string& dir);

// The build's system and processor names sent when pairing.
std::string buildOS();
std::string buildArch();

class pfLink {
 public:
  // newPFLink: `secured` says whether the state folder is secured (a link in
  // one that is not never writes a key).
  pfLink(std::string dir, std::string version, bool secured = true);

  std::function<std::vector<std::string>()> projects = [] { return std::vector<std::string>{}; };
  std::function<Status(const std::string&)> openURL;
  std::function<std::string()> hostName;

  Status open();
  void reloadDevice();

  std::string State() const;
  void setState(std::string s);
  void setErr(const Status& err);
  std::string lastErr() const;
  std::optional<pfDevice> device() const;
  bool want() const;

  peerwire::Store store() const;
  std::unique_ptr<peerwire::Client> newClient(const std::string& base, const std::string& id,
                                              peerwire::Key key) const;
  peerwire::Key key() const;
  peerwire::Link* link() const;

  // Pairing. Errors: "base_url: https (http only towards this PC)",
  // "pairing: unexpected answer %q", the ValidURLs messages, the client's
  // refusals (kind in *kind when given), the write error of device.json.
  Status Pair(const CallContext& ctx, const std::string& base, const std::string& code,
              const std::string& name, peerwire::CallError* kind = nullptr);
  std::string PairURL(const std::string& base, const std::string& port) const;
  std::string prefix() const;

  const std::string& dir() const { return dir_; }
  const std::string& version() const { return version_; }
  std::chrono::system_clock::time_point started() const { return started_; }

 private:
  std::string devicePath() const;
  std::string currentHost() const;

  std::string dir_, version_;
  bool secured_;
  std::chrono::system_clock::time_point started_;
  mutable std::mutex mu_;
  std::string state_ = "unpaired";
  std::string lastErr_;
  std::optional<pfDevice> dev_;
  std::unique_ptr<peerwire::Client> api_;
  std::unique_ptr<peerwire::Link> link_;
  pfPersons persons_;
};

}  // namespace zv::platformlink
