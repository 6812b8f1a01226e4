// The team event: the plaintext record of one shared change, and its sealed
// blob.
//
// Plaintext: JSON members in this order: "event_id", "kind", "project_id",
// "author", "ts_client" (RFC 3339 UTC with fractional seconds), "payload"
// (raw JSON, left out when empty).
// Blob: 12-byte nonce from the run's random source, then AES-256-GCM
// ciphertext and 16-byte tag of the JSON text under the 32-byte team key of
// the version used; the additional data is "team|project|version|author",
// where the author is the transport's sealAuthor for the team when sealing
// and the log's "author_user_id" when opening. A blob thus opens only for the
// team, team project, key version and author it was sealed for. In text form
// it travels as standard Base64 with padding.
//
// Thread-safety: pure functions over their arguments (and the run's random
// source and transport slots, read without a lock); safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::team {

struct TeamEvent {
  std::string eventID;
  std::string kind;
  std::string projectID;
  std::string author;
  std::string tsClient;  // RFC 3339 UTC with fractional seconds
  std::string payload;   // raw JSON text; "" leaves the member out
};

// The JSON text of the plaintext; fails for a payload that is not JSON.
Result<std::string> encodeTeamEvent(const TeamEvent& ev);
Result<TeamEvent> decodeTeamEvent(std::string_view json);

// "team|project|version|author".
std::string teamEventAAD(std::string_view teamID, std::string_view projectID, int keyVersion,
                         std::string_view author);

Result<std::string> sealTeamEvent(const std::string& teamID, const std::string& projectID,
                                  std::string_view teamKey, int keyVersion, const TeamEvent& ev);

// opened: the blob passed authentication, even when decoding failed after.
struct OpenedTeamEvent {
  TeamEvent event;
  bool opened = false;
  Status error;
};
// Errors: "event blob too short" (under 12 bytes), "event did not open —
// wrong team, project, key version or author", a decoding error, "event has
// no event_id". Callers treat every error as a bad event.
OpenedTeamEvent openTeamEvent(const std::string& teamID, const std::string& projectID,
                              std::string_view teamKey, int keyVersion, const std::string& authorID,
                              std::string_view blob);

}  // namespace zv::team
