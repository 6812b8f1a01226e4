// The person signed in to the account service on this machine, kept sealed to
// the machine in "zorvane.usr" (state folder, mode 0600).
//
// File: machineSeal(JSON of {"active_user": e-mail, "users": {e-mail: {"email",
// "name", "avatar" (omitted when empty), "role", "member_id" (omitted when 0),
// "updated_at" (RFC 3339, local time)}}}). Seal: AES-256-GCM under the machine
// key (cacheKEK): 12-byte nonce, ciphertext, 16-byte tag, no additional data.
// A file written on another machine, under another secret, or damaged opens
// as nobody, without a message. While the state folder is not secured the
// machine key cannot be had: saves change memory only and write nothing.
//
// Nothing in this build signs a person in (that comes with the platform link);
// loadLocalUser runs at every start and the other calls are its counterparts.
//
// The person in memory belongs to the machine state (base/machinestate.h): a
// test that installs its own starts with nobody.
//
// Thread-safety: one read-write lock guards the active user and the map;
// loginIdentity and localIdentity read under the shared lock. The file is
// written after the lock is released (two saves may land in either order).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv {

struct CachedUser {
  std::string Email;
  std::string Name;
  std::string Avatar;
  std::string Role;
  int64_t MemberID = 0;
  std::string UpdatedAt;
};

struct LocalUserStore {
  std::string ActiveUser;
  std::map<std::string, CachedUser> Users;
};

// The signed-in person's e-mail and role.
struct LoginIdentity {
  std::string email;
  std::string role;
};

// The process-wide identity values of the signed-in person.
struct LocalIdentity {
  std::string email, name, role, avatar;
  int64_t memberID = 0;
};

// AES-256-GCM over the machine key.
struct MachineGCM {
  std::string key;  // 32 bytes
  Result<std::string> seal(std::string_view plain) const;
  // "user file too short" below the nonce's length.
  Result<std::string> open(std::string_view blob) const;
};
Result<MachineGCM> machineGCM();
Result<std::string> machineSeal(std::string_view plain);
Result<std::string> machineOpen(std::string_view blob);

void loadLocalUser();
void saveActiveUser(const std::string& email, const std::string& name, const std::string& avatar,
                    const std::string& role, int64_t memberID);
void clearActiveUser();
LoginIdentity loginIdentity();
LocalIdentity localIdentity();

// "zorvane.usr".
std::string localUserFileName();

namespace localuser_detail {
std::string encodeStore(const LocalUserStore& s);
Result<LocalUserStore> decodeStore(std::string_view json);
}  // namespace localuser_detail

}  // namespace zv
