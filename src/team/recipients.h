// Report recipients derived from keys of the team key hierarchy, so that the
// same X25519 pair comes out on every machine that holds the key: the master
// recipient (from the owner's master key) and one member recipient per
// organisation (from the member's personal key of it). Their public keys are
// registered with the team service (POST "/device/pubkey" with
// {"hardware_id", "pubkey_x25519_b64"}), each distinct key once per process.
//
//   master  private = HKDF-SHA256(master, "wenbrot-fayuli-nescorbat/1",
//           "x25519"), 32 bytes; hardware id "master-" + the first 8 bytes
//           of SHA-256(public key) in hex
//   member  private = HKDF-SHA256(personal key, "gosmuri-plumek-dartobine/1",
//           "x25519"); hardware id "member-" + the first 8 bytes of
//           SHA-256("gosmuri-plumek-dartobine/1|<org>") in hex (it depends
//           on the organisation only)
// The private key is the HKDF output as it is; X25519 clamps it inside the
// operation (base/hash.h x25519Public).
//
// Registrations need a signed-in account (accountSignedIn). A failure is
// logged and tried again at the next run; nothing is written to disk.
//
// Thread-safety: ensureMasterRecipient holds the master-recipient lock across
// its request (runs follow one another); member runs are serialised by their
// run lock, and the member-recipient lock guards only the sent keys and is
// released before any request; ensureMemberRecipientsAsync starts at most one
// run at a time (an atomic flag).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "team/keystore.h"

namespace zv::team {

struct RecipientPair {
  SecretBytes priv;        // 32 bytes
  std::string pub;         // 32 bytes
  std::string hardwareID;  // "master-…" / "member-…"
};
Result<RecipientPair> masterRecipient(std::string_view master);
// "personal key of %d bytes" for a key that is not 32 bytes.
Result<RecipientPair> memberRecipient(std::string_view personalKey, std::string_view orgID);
std::string memberRecipientHardwareID(std::string_view orgID);
// {"hardware_id", "pubkey_x25519_b64"} in that order.
std::string recipientBody(std::string_view hardwareID, std::string_view pub);

void ensureMasterRecipient(std::string_view master);
void ensureMemberRecipients(const KeyStore& store);
void ensureMemberRecipientsNow();
void ensureMemberRecipientsAsync(const KeyStore& store);

}  // namespace zv::team
