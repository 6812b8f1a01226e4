// The signed HTTPS client towards the organisation's cloud (libcurl).
//
// Every request to the cloud's own address (Base + "/…") carries
// Authorization "PF-Sig key=…,ts=…,nonce=…,sig=…": the device key's
// Ed25519 signature over
//   "PFSIG1" LF, METHOD LF, the URL's decoded path (any base prefix
//   included; the query is not signed) LF, ts LF, nonce LF,
//   hex SHA-256 of the body
// and, once the device id is known, the device id header. A full "http(s)://"
// address elsewhere goes without both. Answers of 300 and above become
// errors: revoked, unauthorized and pending are their own kinds, everything
// else an APIError. A 429 is resent up to six sends in all, waiting
// rateLimitWait between them. Redirects are never followed: a signed request
// must not be re-sent to an address the signature was not made for, so a 3xx
// is an answer like any other of 300 and above. 60 s per request, proxies from
// the environment, peer and host checked against platform::trustStoreFile().
//
// Bodies are read up to fixed limits: 64 KiB of an error answer, 1 MiB of a
// discarded one, 32 MiB of one that is decoded (longer ones are cut).
//
// Thread-safety: a Client may be used from any number of threads; only the
// device id and key change after construction, under the client's lock, and
// a request keeps the key it started with.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/callctx.h"
#include "base/json.h"
#include "base/result.h"
#include "peerwire/key.h"

namespace zv::peerwire {

enum class CallError {
  none,
  transport,     // the HTTP layer (includes the time limit and a cancelled context)
  noKey,         // "no device key"
  revoked,       // 401 "revoked"
  unauthorized,  // any other 401 but "invalid_token"
  pending,       // 403 "pending"
  api,           // any other answer of 300 and above (see api)
  badJSON,       // "bad JSON from server: …"
  marshal,       // the request value could not be encoded
};

struct APIError {
  int Status = 0;
  std::string Code, Message;
  // "http %d %s %s"
  std::string text() const;
};

struct CallResult {
  int status = 0;
  CallError kind = CallError::none;
  Status err;    // ok when kind is none; its text otherwise
  APIError api;  // filled for kind api (and for the refusals)
  std::chrono::seconds retryAfter{0};
  bool ok() const { return kind == CallError::none; }
  bool IsRateLimited() const { return kind == CallError::api && api.Status == 429; }
};

// The standard wait before resending after a 429: the larger of BackoffAt(attempt)
// and Retry-After, plus a uniform part of up to half of it, at most 120 s.
std::chrono::nanoseconds defaultRateLimitWait(int attempt, std::chrono::nanoseconds retryAfter);

// Decodes the first JSON value of the bytes (the rest is ignored); integers
// that do not fit 64 bits are kept as their decimal text.
Result<Json> Decode(std::string_view bytes);

class Client {
 public:
  Client(std::string base, std::string id, Key key);

  std::string Base;
  std::string IDHeader = "X-Device-Id";
  std::string VersionHeader;
  std::string UserAgent;
  std::string Version;
  std::chrono::seconds TimeLimit{60};
  std::function<void(std::chrono::system_clock::time_point server,
                     std::chrono::system_clock::time_point local)>
      OnServerTime;
  std::function<std::chrono::nanoseconds(int, std::chrono::nanoseconds)> rateLimitWait =
      defaultRateLimitWait;

  Key key() const;
  void SetKey(Key k);
  std::string ID() const;
  void SetID(std::string id);

  std::string url(std::string_view path) const;
  bool SameServer(std::string_view address) const;

  // One JSON exchange with the current key; `request` and `target` may be null.
  CallResult JSON(const CallContext& ctx, std::string_view method, std::string_view path,
                  const Json* request, Json* target) const;
  CallResult JSONWith(const CallContext& ctx, const Key* key, std::string_view method,
                      std::string_view path, const Json* request, Json* target) const;

 private:
  struct Sent {
    CallResult result;
    std::string body;
  };
  Sent send(const CallContext& ctx, const Key* key, std::string_view method, std::string_view path,
            bool hasBody, std::string_view body, size_t cap) const;
  Sent doWith(const CallContext& ctx, const Key* key, std::string_view method,
              std::string_view path, const Json* request, size_t cap) const;

  mutable std::mutex mu_;
  std::string id_;
  Key key_;
};

}  // namespace zv::peerwire
