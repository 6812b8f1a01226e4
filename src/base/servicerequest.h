// The one request helper of the account service. Every call from the daemon
// to the hosted account and team service passes licenseRequestFull: one HTTPS
// request to serviceBaseURL() + path, a fresh nonce in "X-Nonce", the account
// user id in "X-User-ID", and an answer below 400 accepted only as a signed
// envelope (base/signedreply.h) that repeats the nonce. The shipped build has
// no address: every call then fails with kNotOnNewCloud and sends nothing.
//
// Transport: libcurl, proxies from the environment (the service is remote),
// TLS verification on, 15 s to connect and 60 s for the whole call, answers
// cut at 16 MiB.
//
// Thread-safety: all functions are safe from any thread; each call uses its
// own connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv {

// The fixed error of every function that needs the account service in a build
// that cannot reach it, and the team refusal of a machine with no member.
inline constexpr std::string_view kNotOnNewCloud =
    "not available in this build: it talks to platform, and this function is not on the new "
    "cloud yet";
inline constexpr std::string_view kNoTeamMember =
    "no person logged in on this computer is a member of this team";

// What one request gave: the HTTP status, the body as received, the verified
// answer, and the rejection when the answer failed its signature check (the
// answer is then empty and must not be used).
struct ServiceReply {
  long status = 0;
  std::string rawBody;
  std::string answer;
  Status rejection;
};

// Where requests go and which key their answers must verify with.
struct ServiceTarget {
  std::string baseURL;       // "" → no transport
  std::string publicKeyHex;  // "" → every signed answer fails closed
  std::string userID = "0";
};
// The build's own target (serviceBaseURL, serverPublicKey).
ServiceTarget buildServiceTarget();

// An error only when no answer was obtained at all ("GET /config: …").
Result<ServiceReply> licenseRequestFull(std::string_view method, std::string_view pathQuery,
                                        const std::optional<std::string>& body);
// The answer bytes; "HTTP %d: <raw body>" for 400 and above, "config response
// rejected: <why>" for an answer that did not verify.
Result<std::string> licenseRequest(std::string_view method, std::string_view pathQuery,
                                   const std::optional<std::string>& body);

// The same against a given target (the test build and tests).
Result<ServiceReply> licenseRequestFullAt(const ServiceTarget& target, std::string_view method,
                                          std::string_view pathQuery,
                                          const std::optional<std::string>& body);
Result<std::string> licenseRequestAt(const ServiceTarget& target, std::string_view method,
                                     std::string_view pathQuery,
                                     const std::optional<std::string>& body);
// The folding licenseRequest applies to a request's result.
Result<std::string> foldServiceReply(const Result<ServiceReply>& r);

}  // namespace zv
