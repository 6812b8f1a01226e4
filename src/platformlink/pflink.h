// The platform link: how this machine belongs to its organisation's cloud.
// pfLink holds the device key store, the paired device ("device.json" in the
// state folder), the signed HTTPS client and the NATS link, and pairs the
// machine: an enrolment code and the device key's public key go to the cloud
// (signed), the answer names the device, its organisation, the subject
// namespace and the realtime addresses, and is written to "device.json"
// (0600, indented by two blanks).
//
// One pfLink per process: the daemon keeps its own for its whole life (held
// by a shared_ptr: Run's tasks keep it alive), the `pair` command makes a
// short-lived one over the same state folder.
//
// At run time (Run) the link keeps the NATS connection up with the device
// key, counts credential refusals until it concludes the device was removed
// ("revoked"), beats every 30 s with the signed-in persons, obeys the cloud's
// commands ("halt", "sync", "update", "rotate_key", "team_changed"), logs
// newer releases, rotates the device key and settles an interrupted rotation
// at its next start. request() is the one request/reply towards the cloud
// ("req." + operation) on which the persons' sign-in and the team vocabulary
// (TeamList … KeyPending, onEv) are built.
//
// Thread-safety: mu_ guards the state, the last error, the device, the
// client, the link, the refusal count and the sign-in in progress; device()
// returns a copy. The hooks and callbacks are set before open() and Run and
// never change afterwards. No lock is held across a network call. rotMu_
// keeps two rotations apart; the heartbeat kick holds at most one signal.
#pragma once

#include <chrono>
#include <condition_variable>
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
#include "platformlink/persons.h"
#include "platformlink/teamvocab.h"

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

// A refusal by the cloud: the reply's `ok` was false. Text: Fn + ": " + Code.
struct pfError {
  std::string Fn, Code;
  std::string text() const { return Fn + ": " + Code; }
};

// The one check of an address the cloud hands back for a browser: absolute
// https, or http towards this PC (127.0.0.1, "localhost", "::1"), without
// user information.
bool browserSafeURL(std::string_view url);

// Logs that a newer version of the program is available (nothing else).
void pfCheckUpdate();

// The build's system and processor names sent when pairing.
std::string buildOS();
std::string buildArch();

class pfLink : public std::enable_shared_from_this<pfLink> {
 public:
  // newPFLink: `secured` says whether the state folder is secured (a link in
  // one that is not never writes a key).
  pfLink(std::string dir, std::string version, bool secured = true);

  std::function<std::vector<std::string>()> projects = [] { return std::vector<std::string>{}; };
  std::function<Status(const std::string&)> openURL;
  std::function<std::string()> hostName;
  // The wall clock of the sign-in expiry (the system's when empty).
  std::function<std::chrono::system_clock::time_point()> now;
  // Callbacks of the runtime and the team vocabulary; each may stay empty.
  std::function<void()> onUp, onPerson;
  std::function<void(const std::string&)> onTeams;
  std::function<void(const std::string&, const std::string&, const std::string&, bool, long long)>
      onLock;
  std::function<void(const std::string&, long long, const std::string&)> onPresence;
  std::function<void(const pfTeamEvent&)> onTeam;
  std::function<void(const std::string&, long long, int, const std::string&)> onKeyDelivery;
  std::function<void(const std::string&, long long, const std::string&, int, const std::string&)>
      onKeyRequest;
  // The heartbeat's period (30 s).
  std::chrono::milliseconds hbEvery{30000};
  // The wait before the next dial after a credential refusal, by the dial's
  // attempt (peerwire::BackoffAt, 1, 2, 5 s and on, when empty).
  std::function<std::chrono::nanoseconds(int)> refusalWait;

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
  // The signed client of the cloud (shared: a request keeps the one it began with).
  std::shared_ptr<peerwire::Client> api() const;
  peerwire::Link* link() const;

  // Pairing. Errors: "base_url: https (http only towards this PC)",
  // "pairing: unexpected answer %q", the ValidURLs messages, the client's
  // refusals (kind in *kind when given), the write error of device.json.
  Status Pair(const CallContext& ctx, const std::string& base, const std::string& code,
              const std::string& name, peerwire::CallError* kind = nullptr);
  std::string PairURL(const std::string& base, const std::string& port) const;
  std::string prefix() const;

  // ---- Run time ----
  // Returns when the context ends.
  void Run(const CallContext& ctx);
  Result<peerwire::Dial> dial(const CallContext& ctx);
  // One request "req." + op; args may be null (an empty object). A refusal
  // (`ok` false) fills *refusal when given and is returned as its text.
  Status request(const CallContext& ctx, const std::string& op, const Json* args, Json* target,
                 pfError* refusal = nullptr);
  static Status pfReply(const std::string& op, std::string_view reply, Json* target,
                        pfError* refusal = nullptr);
  void heartbeatLoop(const CallContext& ctx);
  void heartbeat(const CallContext& ctx);
  Json heartbeatMessage() const;
  void kick();
  void personsChanged();
  void onCmd(const CallContext& ctx, std::string_view msg);
  void onRelease(std::string_view msg);
  Status RotateKey(const CallContext& ctx);
  Status promote(const peerwire::Key& k);
  void finishRotation(const CallContext& ctx);
  int refused() const;

  // ---- Persons and their sign-in ----
  pfPersons& persons() { return persons_; }
  // The sign-in address (+ "&port=" + port) or an error.
  Result<std::string> LoginStart(const CallContext& ctx, const std::string& port);
  Result<pfPerson> LoginFinish(const CallContext& ctx, const std::string& code);
  // The status answer of the local pages.
  Json status() const;

  // ---- Team vocabulary ----
  Result<std::vector<pfTeam>> TeamList(const CallContext& ctx, long long account);
  struct Published {
    long long Seq = 0;
    bool Dup = false;
  };
  Result<Published> TeamEvent(const CallContext& ctx, long long account, const std::string& team,
                              const std::string& project, int keyVersion,
                              const std::string& eventID, std::string_view blob);
  struct ReplayPage {
    std::vector<pfTeamEvent> Events;
    bool More = false;
  };
  Result<ReplayPage> TeamReplay(const CallContext& ctx, long long account, const std::string& team,
                                long long afterSeq, int limit);
  Result<pfLockReply> Lock(const CallContext& ctx, long long account, const std::string& team,
                           const std::string& path, int ttlSeconds, const std::string& op);
  Result<std::vector<pfLockListed>> LockList(const CallContext& ctx, long long account,
                                             const std::string& team);
  Result<std::optional<pfKeyDelivery>> KeyRequest(const CallContext& ctx, long long account,
                                                  const std::string& team, int keyVersion);
  Result<std::vector<pfKeyRequest>> KeyPending(const CallContext& ctx, long long account,
                                               const std::string& team);
  // The requests answered with nothing but `ok`.
  Status TeamAck(const CallContext& ctx, long long account, const std::string& team, long long seq);
  Status Presence(const CallContext& ctx, long long account, const std::string& team,
                  const std::string& status);
  Status ProjectPath(const CallContext& ctx, long long account, const std::string& team,
                     const std::string& path);
  Status PubkeyPut(const CallContext& ctx, const std::string& pubkey);
  Status KeyDeliver(const CallContext& ctx, long long account, const std::string& team,
                    const std::string& device, const std::string& envelope);
  // A refusal by the cloud fills *refusal when given.
  Status KeyVersion(const CallContext& ctx, long long account, const std::string& team,
                    int keyVersion, const std::string& verifier, pfError* refusal = nullptr);
  void onEv(std::string_view msg);

  const std::string& dir() const { return dir_; }
  const std::string& version() const { return version_; }
  std::chrono::system_clock::time_point started() const { return started_; }

 private:
  std::string devicePath() const;
  std::string currentHost() const;
  std::chrono::system_clock::time_point clockNow() const;
  void setOffline();
  std::chrono::nanoseconds onDialFailure(const Status& err, int attempt);

  std::string dir_, version_;
  bool secured_;
  std::chrono::system_clock::time_point started_;
  mutable std::mutex mu_;
  std::string state_ = "unpaired";
  std::string lastErr_;
  std::optional<pfDevice> dev_;
  std::shared_ptr<peerwire::Client> api_;
  std::unique_ptr<peerwire::Link> link_;
  pfPersons persons_;
  int refused_ = 0;
  struct Login {
    std::string verifier;
    std::chrono::system_clock::time_point expires;
  };
  std::optional<Login> login_;
  std::mutex rotMu_;
  // The heartbeat kick: at most one pending signal.
  mutable std::mutex kickMu_;
  std::condition_variable_any kickCv_;
  bool kicked_ = false;
};

// The text of member k of a decoded answer; empty when it is missing or not a
// text.
std::string jsonText(const Json& j, const char* k);

}  // namespace zv::platformlink
