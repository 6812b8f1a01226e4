// The hosted account this machine works under: its user id (decimal text,
// "0" while no account is known), its bearer token and e-mail (both empty
// while none), the base address of the account and team service (the
// build's serviceBaseURL() unless set), the realtime service's address and
// the realtime token for it (both empty while none; setting either runs the
// realtime hook, which the team realtime layer fills with its start of the
// links), and the one-slot wake-up that asks the account-service feed for an
// early refresh (accountSyncKick).
//
// This build has no account-service feed: nothing but the setters fills the
// record, so the shipped program keeps user id "0". Every area reads the
// record directly: the "X-User-ID" of the request helper
// (buildServiceTarget), the default author and key store user of the team
// transport, the own rows of the team claims.
//
// The record is one per process (it sits below the run's services object);
// tests set it through the setters (the service's own values through
// base/testing/account.h) and put it back with resetAccount().
//
// Thread-safety: every function is safe from any thread (one short lock
// around the record); WakeSlot members are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace zv {

// The user id of no account.
inline constexpr const char* kNoAccountUserID = "0";

std::string accountUserID();
std::string accountToken();
std::string accountEmail();
std::string accountBaseURL();
// The default realtime server's address and the realtime token for it.
std::string realtimeURL();
std::string rtToken();

// An empty user id is stored as "0".
void setAccountUserID(std::string id);
void setAccountToken(std::string token);
void setAccountEmail(std::string email);
// Both store the value, then run the realtime hook (outside the lock).
void setRealtimeURL(std::string url);
void setRTToken(std::string token);
// The function the two setters run after a change; empty: none.
void setAccountRealtimeHook(std::function<void()> hook);
// The delay, in whole seconds, the account service publishes for holding a
// team lock after a write into a cloud-synced folder (0 or less: none
// published, which is also what resetAccount leaves).
// A test sets the address and the delay (base/testing/account.h).
int accountCloudReleaseDelaySeconds();
// Back to no account (user id "0", token and e-mail empty, the build's
// address, no published release delay).
void resetAccount();

// A wake-up signal with room for one pending wake-up.
class WakeSlot {
 public:
  // Never blocks; a send while one is pending is dropped.
  void send();
  // Takes the pending wake-up, if any.
  bool take();
  // Waits up to `bound` (real time) for a wake-up and takes it.
  bool waitFor(std::chrono::milliseconds bound);
  // Sends made, including dropped ones (for tests and diagnostics).
  int sends();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
  int sends_ = 0;         // guarded by mu_
};

// The account refresh's wake-up. Its listener would be the account-service
// feed, which this build does not have: a kick changes nothing but the slot.
WakeSlot& accountSyncKick();

}  // namespace zv
