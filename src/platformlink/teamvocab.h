// The records of the team vocabulary spoken over the platform link: what the
// cloud lists and pushes about teams, locks, presence and team keys. Account
// ids are 64-bit, key versions integers, blobs travel as standard base64.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <vector>

namespace zv::platformlink {

struct TeamKeyCheck {
  int V = 0;
  std::string Check;
};

struct pfTeam {
  std::string TeamID, Name, ProjectID, Role;
  int KeyVersion = 0;
  std::string ShareMode;
  bool Closed = false;
  std::vector<TeamKeyCheck> KeyChecks;
};

struct pfTeamEvent {
  std::string TeamID, ProjectID;
  long long Seq = 0;
  std::string EventID;
  long long Author = 0;
  int KeyVersion = 0;
  int Size = 0;
  std::string At;
  std::string Blob;  // the sealed blob, decoded
};

struct pfLockReply {
  bool Held = false;
  std::string ExpiresAt;
  long long ByAccount = 0;
};

struct pfLockListed {
  std::string Path;
  long long AccountID = 0;
  std::string Since, ExpiresAt;
};

struct pfKeyRequest {
  std::string TeamID;
  long long AccountID = 0;
  std::string DeviceID;
  int KeyVersion = 0;
  std::string Pubkey;
};

struct pfKeyDelivery {
  std::string TeamID;
  long long FromAccount = 0;
  int KeyVersion = 0;
  std::string Envelope;
};

// The largest sealed team event blob the cloud takes.
inline constexpr size_t kMaxTeamBlob = 262144;

}  // namespace zv::platformlink
