// The fixed values the device link shares with the organisation's cloud and
// with every file it ever sealed. They never change: a new value would make
// every existing key file unreadable or every signature unverifiable.
//
// Thread-safety: constants only.
#pragma once

#include <string_view>

namespace zv::peerwire {

// Entropy given to the machine seal for the device key files (17 bytes).
inline constexpr std::string_view kDeviceKeyEntropy = "zorvane-device-k1";
// First line of every signed request message: six characters and a line feed.
inline constexpr std::string_view kSigTag = "PFSIG1\n";
// Label of the proof of a new key during a rotation (14 bytes).
inline constexpr std::string_view kRotationLabel = "zorvane-rotate";
// The text mark of a sealed secret.
inline constexpr std::string_view kSealMark = "dpapi1:";

}  // namespace zv::peerwire
