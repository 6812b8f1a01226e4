// Every fixed salt and label of the team keys, in one place. They are part of
// byte formats that travel between machines and people (sealed files, keys,
// verifiers, envelopes) and never change once released: a new value would
// make every existing file, key text or envelope unreadable.
//
// Thread-safety: constants only.
#pragma once

#include <array>
#include <string_view>

namespace zv::team {

// Machine sealing (PBKDF2 salts) of the two key files.
inline constexpr std::string_view kKeyStoreSalt = "glon-ure-pishdova-v2";
inline constexpr std::string_view kDeviceKeyPairSalt = "brem-odo-walfunrx-v1";
inline constexpr int kMachineSealIterations = 50000;

// Key hierarchy (HKDF salts).
inline constexpr std::string_view kTeamKeySalt = "fribosk-vamp-nox/1";      // 18
inline constexpr std::string_view kMemberKeySalt = "pelqins-dorvat-wim/1";  // 20
// Envelope label: HKDF salt of the envelope key and head of its additional data.
inline constexpr std::string_view kEnvelopeLabel = "tramsiv-hoquanet/1";  // 18
inline constexpr std::string_view kEnvelopeKeyInfo = "enc";

// Verifier labels (HMAC data).
inline constexpr std::string_view kTeamVerifierLabel = "zorvane-key-check/1";       // 19
inline constexpr std::string_view kMemberVerifierLabel = "zorvane-member-check/1";  // 22

// Report recipients derived from the hierarchy (HKDF salts; the member
// label also heads the member recipient's hardware id).
inline constexpr std::string_view kMasterRecipientLabel = "wenbrot-fayuli-nescorbat/1";  // 26
inline constexpr std::string_view kMemberRecipientLabel = "gosmuri-plumek-dartobine/1";  // 26
inline constexpr std::string_view kRecipientKeyInfo = "x25519";

// Head of the additional data of a passphrase-sealed keys export.
inline constexpr std::string_view kKeysSealedLabel = "zorvane-keys-sealed/1";  // 21

// The sealed envelope (reports/seal.h) in which one device hands the team
// keys to another: its version, content label, wrap label, key-wrap label
// (HKDF info) and the noun of its error texts.
inline constexpr int kTeamKeySealVersion = 1;
inline constexpr std::string_view kTeamKeyContentLabel = "marfoqi-blen-sut-wacrope/1";  // 26
inline constexpr std::string_view kTeamKeyWrapLabel = "sindrap-kolu-vem-tosh/1";        // 23
inline constexpr std::string_view kTeamKeyWrapInfo = "vorpal mist crag glimmer";        // 24
inline constexpr std::string_view kTeamKeySealKind = "team key";

// Every label above, for the test that they all differ.
inline constexpr std::array<std::string_view, 13> kAllLabels = {
    kKeyStoreSalt,         kDeviceKeyPairSalt, kTeamKeySalt,         kMemberKeySalt,
    kEnvelopeLabel,        kTeamVerifierLabel, kMemberVerifierLabel, kMasterRecipientLabel,
    kMemberRecipientLabel, kKeysSealedLabel,   kTeamKeyContentLabel, kTeamKeyWrapLabel,
    kTeamKeyWrapInfo};

}  // namespace zv::team
