/*
 * Sends one HTTP request to the service and checks the signed answer. licenseRequestFullAt does
 * the transfer and keeps status, raw body, checked answer and rejection apart; foldServiceReply
 * reduces these to one text or one error. The At forms work on a given target, while the others
 * build it from the current settings and pass it on. A fresh nonce goes out with each request and
 * is used again when its reply is checked.
 */
#include "base/servicerequest.h"

#include "base/account.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/signedreply.h"
#include "platform/trust.h"

namespace zv {

namespace {

// 16 shifted left by 20 is 16777216 bytes; the error text below names the same limit, so change
// both together.
constexpr size_t kMaxReplyBytes = 16u << 20;
// Both limits are in seconds and must be long, because curl_easy_setopt is variadic and reads a
// long for these options. The call limit covers the whole transfer, connecting included.
constexpr long kConnectTimeoutS = 15;
constexpr long kCallTimeoutS = 60;

// Global setup has to happen once before handles are used, and requests may start on several
// threads.
void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl calls this for each piece of the body. Returning fewer bytes than it was given makes curl
// stop with CURLE_WRITE_ERROR, which the caller reports as an oversized answer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never passes the limit; exactly 16 MiB is still
  // accepted.
  if (body->size() + len > kMaxReplyBytes) return 0;  // too large: end the transfer
  body->append(data, len);
  return len;
}

std::string prefix(std::string_view method, std::string_view pathQuery) {
  return std::string(method) + " " + std::string(pathQuery) + ": ";
}

}  // namespace

ServiceTarget buildServiceTarget() {
  ServiceTarget t;
  t.baseURL = serviceBaseURL();
  t.publicKeyHex = serverPublicKey();
  t.userID = accountUserID();
  return t;
}

// An error Result means that no HTTP answer was obtained. A status of 400 or more and a reply that
// fails the check both come back as a ServiceReply, so callers have to look at its status and
// rejection.
Result<ServiceReply> licenseRequestFullAt(const ServiceTarget& target, std::string_view method,
                                          std::string_view pathQuery,
                                          const std::optional<std::string>& body) {
  if (target.baseURL.empty()) {
    return errorStatus(prefix(method, pathQuery) + std::string(kNotOnNewCloud));
  }
  Result<std::string> nonce = randomNonce();
  if (!nonce) return nonce.status().wrap(prefix(method, pathQuery) + "nonce");
  curlInitOnce();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return errorStatus(prefix(method, pathQuery) + "cannot start an HTTP request");
  std::string url = target.baseURL + std::string(pathQuery);
  // A string_view need not end in a zero byte, so curl gets an owned copy.
  std::string m(method);
  std::string raw;
  struct curl_slist* headers = nullptr;
  // curl_slist_append copies the line, so temporaries are fine, and it returns the head of the
  // list, which is null before the first call.
  auto addHeader = [&](const std::string& line) {
    headers = curl_slist_append(headers, line.c_str());
  };
  addHeader("X-Nonce: " + *nonce);
  addHeader("X-User-ID: " + (target.userID.empty() ? std::string("0") : target.userID));
  if (body) addHeader("Content-Type: application/json");
  // Takes ownership after the last append, when the head is final; curl does not copy the list, so
  // it has to live until the transfer ends.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, m.c_str());
  if (body) {
    // curl keeps only the pointer, so body must stay unchanged during the transfer. The explicit
    // size lets zero bytes through. This option selects a POST, but the custom method set above
    // still decides the verb sent, such as PUT.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (m == "GET") {
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kCallTimeoutS);
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed: a 302 comes back as the reply and, being below 400, goes through
  // the signature check.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl require that the certificate names the host being called.
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string caFile = platform::trustStoreFile();
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &raw);
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    if (rc == CURLE_WRITE_ERROR) {
      return errorStatus(prefix(method, pathQuery) + "answer larger than 16 MiB");
    }
    return errorStatus(prefix(method, pathQuery) + curl_easy_strerror(rc));
  }
  ServiceReply reply;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  reply.rawBody = std::move(raw);
  // Replies from 400 up skip the signature check, so their raw body is unverified text.
  if (reply.status < 400) {
    Result<std::string> payload =
        parseServerResponseWith(target.publicKeyHex, reply.rawBody, *nonce);
    if (payload) {
      reply.answer = std::move(*payload);
    } else {
      // Kept in the reply instead of returned as an error, so the caller still has the status and
      // raw body.
      reply.rejection = payload.status();
    }
  }
  return reply;
}

// The status is tested before the rejection because error replies were never checked. A 403 with
// body "no" becomes "HTTP 403: no".
Result<std::string> foldServiceReply(const Result<ServiceReply>& r) {
  if (!r) return r.status();
  if (r->status >= 400) {
    return errorStatus("HTTP " + std::to_string(r->status) + ": " + r->rawBody);
  }
  if (!r->rejection.isOk()) return r->rejection.wrap("config response rejected");
  return r->answer;
}

Result<std::string> licenseRequestAt(const ServiceTarget& target, std::string_view method,
                                     std::string_view pathQuery,
                                     const std::optional<std::string>& body) {
  return foldServiceReply(licenseRequestFullAt(target, method, pathQuery, body));
}

// The target is built anew on each call, so a changed account or address applies from the next
// request.
Result<ServiceReply> licenseRequestFull(std::string_view method, std::string_view pathQuery,
                                        const std::optional<std::string>& body) {
  return licenseRequestFullAt(buildServiceTarget(), method, pathQuery, body);
}

Result<std::string> licenseRequest(std::string_view method, std::string_view pathQuery,
                                   const std::optional<std::string>& body) {
  return licenseRequestAt(buildServiceTarget(), method, pathQuery, body);
}

}  // namespace zv
