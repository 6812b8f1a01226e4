/*
 * Keeps the process's account values in one record behind one mutex, and a separate one-slot
 * wake-up signal. Getters copy a field out under the lock and most setters go through one helper
 * that names the field by member pointer. The two realtime setters also copy the hook under the
 * lock and run it once the lock is released. The wake-up slot has its own mutex, so signalling
 * never waits for the account record.
 */
#include "base/account.h"

#include <utility>

#include "base/signedreply.h"
#include "base/testing/account.h"

namespace zv {

namespace {

// A new field needs its no-account value both here and in resetAccount.
struct AccountRecord {
  std::mutex mu;
  std::string userID = kNoAccountUserID;  // guarded by mu
  std::string token;                      // guarded by mu
  std::string email;                      // guarded by mu
  std::string baseURL;                    // guarded by mu; "" → the build's
  std::string realtimeURL;                // guarded by mu
  std::string rtToken;                    // guarded by mu
  std::function<void()> realtimeHook;     // guarded by mu
  int cloudReleaseDelay = 0;              // guarded by mu; seconds, 0 = none
};

AccountRecord& record() {
  // Process-wide and never destroyed: the account the process is signed in
  // with, read by late tasks too; it sits below the services object.
  static AccountRecord* r = new AccountRecord();
  return *r;
}

// The returned copy is made before the lock is released, so callers never hold a reference into
// the record.
std::string read(std::string AccountRecord::*m) {
  AccountRecord& r = record();
  std::lock_guard lk(r.mu);
  return r.*m;
}

// Each call locks for one field alone; setting an id and then a token takes two steps, and a
// reader may run between them.
void write(std::string AccountRecord::*m, std::string v) {
  AccountRecord& r = record();
  std::lock_guard lk(r.mu);
  r.*m = std::move(v);
}

}  // namespace

std::string accountUserID() {
  return read(&AccountRecord::userID);
}
std::string accountToken() {
  return read(&AccountRecord::token);
}
std::string accountEmail() {
  return read(&AccountRecord::email);
}
// The fallback is resolved at each read, outside the lock; the record itself keeps the empty text.
std::string accountBaseURL() {
  std::string url = read(&AccountRecord::baseURL);
  return url.empty() ? serviceBaseURL() : url;
}

void setAccountUserID(std::string id) {
  write(&AccountRecord::userID, id.empty() ? std::string(kNoAccountUserID) : std::move(id));
}
void setAccountToken(std::string token) {
  write(&AccountRecord::token, std::move(token));
}
void setAccountEmail(std::string email) {
  write(&AccountRecord::email, std::move(email));
}
void setAccountBaseURL(std::string url) {
  write(&AccountRecord::baseURL, std::move(url));
}

std::string realtimeURL() {
  return read(&AccountRecord::realtimeURL);
}
std::string rtToken() {
  return read(&AccountRecord::rtToken);
}

namespace {
// Runs on the setter's thread, also when the value did not change. The hook is called after the
// block ends because it may read the account, and the getters take this same non-recursive mutex.
void writeRealtime(std::string AccountRecord::*m, std::string v) {
  std::function<void()> hook;
  {
    AccountRecord& r = record();
    std::lock_guard lk(r.mu);
    r.*m = std::move(v);
    hook = r.realtimeHook;
  }
  if (hook) hook();
}
}  // namespace

void setRealtimeURL(std::string url) {
  writeRealtime(&AccountRecord::realtimeURL, std::move(url));
}
void setRTToken(std::string token) {
  writeRealtime(&AccountRecord::rtToken, std::move(token));
}
// Only installs: values set earlier do not trigger the new hook.
void setAccountRealtimeHook(std::function<void()> hook) {
  AccountRecord& r = record();
  std::lock_guard lk(r.mu);
  r.realtimeHook = std::move(hook);
}
int accountCloudReleaseDelaySeconds() {
  AccountRecord& r = record();
  std::lock_guard lk(r.mu);
  return r.cloudReleaseDelay;
}
void setAccountCloudReleaseDelaySeconds(int seconds) {
  AccountRecord& r = record();
  std::lock_guard lk(r.mu);
  r.cloudReleaseDelay = seconds;
}

// Clears the fields directly, since the setters would lock mu again. The realtime hook stays
// installed and is not run.
void resetAccount() {
  AccountRecord& r = record();
  std::lock_guard lk(r.mu);
  r.cloudReleaseDelay = 0;
  r.userID = kNoAccountUserID;
  r.token.clear();
  r.email.clear();
  r.baseURL.clear();
  r.realtimeURL.clear();
  r.rtToken.clear();
}

// Counts before testing the slot, so dropped sends are included: three sends with no take leave
// one pending wake-up and sends() at 3.
void WakeSlot::send() {
  {
    std::lock_guard lk(mu_);
    ++sends_;
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSlot::take() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

bool WakeSlot::waitFor(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  // The predicate is tested before sleeping, so a send made earlier is not missed, and a spurious
  // wake-up does not count as a signal.
  if (!cv_.wait_for(lk, bound, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

int WakeSlot::sends() {
  std::lock_guard lk(mu_);
  return sends_;
}

WakeSlot& accountSyncKick() {
  // Process-wide and never destroyed: the wake of the process's one account sync.
  static WakeSlot* s = new WakeSlot();
  return *s;
}

}  // namespace zv
