// Signed replies of the account service. Every request to the service carries
// a fresh random nonce; the service answers with a small JSON envelope
// {"enc"|"data", "sig"} signed with its Ed25519 key, the payload optionally
// encrypted with this machine's AES-256-GCM reply key. A payload is used only
// when the signature verifies with the public key built into the program and
// the payload repeats the request's nonce. Every check fails closed.
//
// Build-time settings: serverPublicKey (64 hex digits, ZV_SERVER_PUBLIC_KEY)
// and serviceBaseURL (ZV_SERVICE_BASE_URL), both empty in the shipped build;
// with no key no reply can verify ("invalid embedded public key").
//
// Thread-safety: all functions are safe from any thread; the reply key is a
// part of the machine state (base/machinestate.h) behind a lock.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zv {

// The service's Ed25519 public key as 64 hex digits; "" unless the build sets it.
const std::string& serverPublicKey();
// The service's base address ("https://…", no trailing "/"); "" unless the build sets it.
const std::string& serviceBaseURL();

// This machine's reply key (64 hex digits), "" until one is given (only
// tests give one: base/testing/signedreply.h).
std::string serverAESKey();

// 16 random bytes as 32 lower-case hex digits. When the random source fails
// the request must not be sent at all.
Result<std::string> randomNonce();

// The verified payload of a reply body; nonce "" when the request sent none.
Result<std::string> parseServerResponse(std::string_view body, std::string_view nonce);
// The same against a given public key (hex), for the test build and tests.
Result<std::string> parseServerResponseWith(std::string_view publicKeyHex, std::string_view body,
                                            std::string_view nonce);
// Checks the Ed25519 signature (raw 32-byte key, 64-byte signature) over the
// payload and, when expected is not empty, the payload's "nonce" member.
Result<std::string> verifySignedPlain(std::string_view publicKey, std::string_view payload,
                                      std::string_view signature, std::string_view expected);
// The plaintext of an "enc" text under serverAESKey(); the text's bytes as
// they are when no key is set.
Result<std::string> decryptServerResponse(std::string_view enc);
Result<std::string> decryptServerResponseWith(std::string_view hexKey, std::string_view enc);

// SHA-256 of the running program's file, 64 lower-case hex digits, or
// "unknown". GetBinaryHashOf reads a given file the same way.
std::string GetBinaryHash();
std::string GetBinaryHashOf(const std::string& path);

}  // namespace zv
