// The platform team transport: the platform link as the carrier of team
// sharing. One pfTeamRT per run, installed at the platform link's start
// (whether or not the machine is paired), fills the ten team transport
// operations (team/runtime.h) and the installed transport (team/pfactive.h),
// and takes the link's team callbacks.
//
// The cloud answers a device's team requests only for an account signed in
// on it: for every team the transport picks the acting account, the lowest
// account id among the signed-in persons whose team list holds the team, and
// sends it with every request about that team. A team without one fails
// every request with kNoTeamMember. Account ids are 64-bit; author ids, lock
// holders and presence carry them in decimal.
//
// What it does besides the operations: the team list refresh (one list for
// every signed-in person handed to teamrt::setTeamsFromMine), pushed events
// applied with the cursor held and followed by one coalesced catch-up per
// team project ("pf-team-catchup", 200 ms after the push), the team file
// locks this machine holds (`mine`), renewed every 40 s by "pf-team-ticks"
// against a time to live of 120 s, presence both ways, the folder report,
// and the key exchange between devices (pfkeys.cpp): the device's public
// key, requests for missing team keys, deliveries sealed for the asking
// device by an owner's or admin's machine, and received deliveries checked
// against the team's verifiers before they are stored.
//
// A link without a connection answers "realtime link is down" with the code
// closed, which the outbox reports as "link_down".
//
// Thread-safety: every operation may run on any thread. mu_ guards acct_,
// mine_ and pubSent_; catchMu_ guards catch_; the two are never held
// together and neither is held during a request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "platformlink/pflink.h"
#include "team/devicekp.h"
#include "team/pfactive.h"
#include "team/runtime.h"

namespace zv::pfteam {

// The lock's time to live and the renewal period of the held locks.
inline constexpr int kLockTTLSeconds = 120;
inline constexpr std::chrono::seconds kTickEvery{40};
inline constexpr std::chrono::seconds kPresenceEvery{60};
// The pause before a catch-up starts, so that a burst costs one replay.
inline constexpr std::chrono::milliseconds kCatchUpPause{200};
// The page size of a replay, and the largest page asked for.
inline constexpr int kPageDefault = 200;
inline constexpr int kPageMax = 500;

// What the team code reaches besides the link; tests replace members.
struct PfTeamDeps {
  std::function<Result<team::DeviceKeyPair>()> kp = team::loadOrCreateDeviceKP;
};

class pfTeamRT : public std::enable_shared_from_this<pfTeamRT> {
 public:
  explicit pfTeamRT(std::shared_ptr<platformlink::pfLink> link, PfTeamDeps deps = {});

  // Makes this the run's transport: the ten operations, the installed
  // transport and the link's callbacks (before the link runs), then starts
  // "pf-team-ticks" as a loop of the run.
  void install();

  // ---- Team list and acting accounts ----
  // Does nothing unless this is the installed transport and the link is
  // online; then refresh, the owner's verifiers, the key sync, presence and
  // teamSyncNow, in that order.
  void resync();
  // The team lists of every signed-in person (20 s in all) into the known teams.
  Status refresh();
  long long account(const std::string& teamID) const;
  long long primary() const;

  // ---- The installed operations ----
  bool online() const;
  bool onlineFor(const std::string& teamID) const;
  std::string sealAuthor(const std::string& teamID) const;
  std::string keyStoreUser() const;
  Status publish(const std::string& teamID, const std::string& projectID,
                 const std::string& eventID, int keyVersion, const std::string& blob);
  Result<team::PageResult> page(const std::string& teamID, const std::string& projectID,
                                int64_t after, int limit);
  Result<team::ReplayResult> replayN(const std::string& teamID, const std::string& projectID,
                                     int64_t after);
  Result<std::vector<team::LockSnapshotRow>> lockSnapshot(const std::string& teamID,
                                                          const std::string& projectID);
  Result<team::PfLockAnswer> lock(const std::string& teamID, const std::string& path,
                                  const std::string& op);
  Status projectPath(const std::string& projectID, const std::string& folder);

  // ---- Pushed by the link ----
  void onEvent(const platformlink::pfTeamEvent& e);
  void catchUp(const std::string& teamID, const std::string& projectID);
  void onPresence(const std::string& teamID, long long accountID, const std::string& status);
  void presenceAll(const std::string& status);
  // One tick of "pf-team-ticks" (tests drive it).
  void tick(std::chrono::steady_clock::time_point now);
  void tickLoop(std::stop_token tok);

  // ---- Team keys between devices (pfkeys.cpp) ----
  void syncKeys();
  void onKeyRequest(const std::string& teamID, long long askingAccount,
                    const std::string& askingDevice, int keyVersion, const std::string& pubkey);
  void deliver(const std::string& teamID, long long askingAccount, const std::string& askingDevice,
               int keyVersion, const std::string& pubkey);
  void onKeyDelivery(const std::string& teamID, long long giver, int keyVersion,
                     const std::string& envelope);
  void takeDelivery(const std::string& teamID, long long giver, int keyVersion,
                    const std::string& envelope);
  // The number of key versions stored; with an error, the number stored before it.
  struct Opened {
    int stored = 0;
    Status st;
  };
  Opened openDelivery(const std::string& teamID, long long giver, int keyVersion,
                      const std::string& envelope);
  Result<team::KeyCheckAnswer> keyCheckPost(const std::string& teamID, int keyVersion,
                                            const std::string& verifier);

  // The held locks, as "team\0path" (tests).
  std::set<std::string> mine() const;
  // The catch-up runs started so far (tests).
  int catchUpRuns() const;

 private:
  std::string linkState() const;
  void runCatchUp(const std::string& teamID, const std::string& projectID);

  std::shared_ptr<platformlink::pfLink> l_;
  PfTeamDeps deps_;
  mutable std::mutex mu_;
  std::map<std::string, long long> acct_;  // guarded by mu_
  std::set<std::string> mine_;             // guarded by mu_
  std::string pubSent_;                    // guarded by mu_
  mutable std::mutex catchMu_;
  std::map<std::string, bool> catch_;                   // guarded by catchMu_
  int catchRuns_ = 0;                                   // guarded by catchMu_
  std::chrono::steady_clock::time_point lastPresence_;  // the tick task's own
};

// Whether the person's role in the known team is exactly "owner" or "admin".
bool isGiver(const std::string& teamID);

// The installed transport of this run (null before install).
std::shared_ptr<pfTeamRT> pfTeamActive();

// The start's team transport step: creates and installs the transport on
// the link the platform link's start loaded. Not set in the test-only
// program while its team fixture stands in for the transport.
Status installPlatformTeam();

}  // namespace zv::pfteam
