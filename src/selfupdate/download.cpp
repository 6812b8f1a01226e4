/*
 * Asks the update service for a new program over libcurl, checks the answer and hands back the
 * unpacked files. fetchSelfUpdate gathers the settings, and fetchSelfUpdateWith sends the request
 * through doSelfUpdateRequest, which makes a new request and a new client for each of at most two
 * attempts. The checks run in a fixed order: HTTP status, unbroken body, length and checksum,
 * signature. Unpacking comes last, so it must stay behind the signature check.
 */
#include "selfupdate/download.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/hash.h"
#include "base/machineid.h"
#include "base/signedreply.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/paths.h"
#include "selfupdate/files.h"

namespace zv::selfupdate {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global setup has to run before any handle is made, and two threads may not run it at
// once in every libcurl build, hence call_once.
void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer collects while libcurl runs it.
struct Transfer {
  const ClientLimits* limits = nullptr;
  CURL* h = nullptr;
  Response resp;
  bool gotHeaders = false;
  // curl reports CURLE_WRITE_ERROR for a stop at the size limit too; this flag tells the two
  // apart.
  bool cutAtLimit = false;
  // Set when onProgress aborts, so that send can report a timeout instead of curl's general abort
  // error.
  bool headerWaitOver = false;
  Clock::time_point start = Clock::now();
};

// libcurl passes one header line per call, without a terminating zero. Returning anything but len
// would abort the transfer, so lines without a colon, like the blank one at the end, are simply
// passed over.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after an interim 1xx answer): start over.
    t->resp.headers.clear();
    t->gotHeaders = true;
    return len;
  }
  // Splits at the first colon only, so a value that holds colons itself, such as a time, stays
  // whole.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                 std::string(trimSpace(line.substr(colon + 1))));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The status is needed before the first byte is stored, because it picks the size limit:
  // okBodyMax for a 200, refusalBodyMax for any other answer.
  if (t->resp.status == 0) curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &t->resp.status);
  uint64_t max = t->resp.status == 200 ? t->limits->okBodyMax : t->limits->refusalBodyMax;
  // Counts the bytes handed over, including those past the limit that aren't stored, so it can
  // exceed body.size().
  t->resp.bodyBytes += len;
  // The min keeps the unsigned subtraction from wrapping. With a max of 100 and 90 bytes stored,
  // room is 10, so a 30-byte chunk gives its first 10 and ends the transfer.
  uint64_t room = max - std::min<uint64_t>(max, t->resp.body.size());
  if (len > room) {
    t->resp.body.append(data, static_cast<size_t>(room));
    t->cutAtLimit = true;
    return 0;  // enough read: end the transfer
  }
  t->resp.body.append(data, len);
  return len;
}

// Aborts while no answer header has come within the header wait, counted from
// the moment the request started to go out.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->gotHeaders) return 0;
  curl_off_t pre = 0;
  curl_easy_getinfo(t->h, CURLINFO_PRETRANSFER_TIME_T, &pre);
  // Zero means the request hasn't started to go out. Time spent connecting is thus not charged to
  // the header wait; the connect timeout limits it.
  if (pre <= 0) return 0;
  // curl gives a duration since the transfer began, so it is added to our own start time before it
  // can be compared with now.
  auto sent = t->start + std::chrono::microseconds(pre);
  if (Clock::now() - sent > t->limits->headerWait) {
    t->headerWaitOver = true;
    return 1;
  }
  return 0;
}

std::string curlText(CURLcode rc, const char* errbuf) {
  std::string detail = errbuf;
  return detail.empty() ? curl_easy_strerror(rc) : detail;
}

// A fixed ASCII list doesn't depend on the locale, and no byte of a multi-byte UTF-8 character is
// in it.
bool isSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Names are compared without case and the first match wins. A missing header gives an empty
// string, just like a header with an empty value.
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiLower(k) == asciiLower(name)) return v;
  }
  return {};
}

// An error means that no usable answer came. A refusal such as HTTP 403 is a normal result, and so
// is an answer whose body broke off, which has bodyError set; callers have to check the status and
// bodyError themselves.
Result<Response> Client::send(const Request& req) const {
  curlInitOnce();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return errorStatus("cannot start an HTTP request");
  Transfer t;
  t.limits = &limits_;
  t.h = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) {
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  // libcurl keeps only a pointer to the list, so this owner has to live until the transfer is
  // over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(list, curl_slist_free_all);
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method != "GET") {
    // libcurl doesn't copy this body either, so req has to outlive the transfer. The size is set
    // apart so that curl doesn't look for a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect isn't followed but comes back as the answer, and fetchSelfUpdateWith then treats it
  // as an error like any status other than 200.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // With these two options each request opens its own connection and closes it afterwards, so a
  // second attempt never gets the one that just failed.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.whole.count()));
  // The options take whole seconds: 2500 ms gives 2, and anything below a second is raised to 1.
  long keepAliveS = std::max<long>(1, static_cast<long>(limits_.keepAlive.count() / 1000));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, keepAliveS);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, keepAliveS);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(limits_.expectContinue.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // curl calls onProgress only while NOPROGRESS is off, and without those calls the header wait
  // would never be enforced.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Taken again right before the transfer, because onProgress adds curl's elapsed time to it.
  t.start = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  // Still 0 when no body byte came, since onBody is what reads it during the transfer.
  if (t.resp.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.resp.status);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.cutAtLimit)) return std::move(t.resp);
  // Tested before the other failures, because our own abort would otherwise end up as a general
  // error, and doSelfUpdateRequest would try again instead of stopping at a timeout.
  if (t.headerWaitOver) {
    return Status::timeout("no answer within " + std::to_string(limits_.headerWait.count()) +
                           " ms of sending the request");
  }
  std::string why = curlText(rc, errbuf);
  if (t.gotHeaders && t.resp.status > 0) {
    // The answer came; its body broke off.
    t.resp.bodyError = rc == CURLE_OPERATION_TIMEDOUT ? Status::timeout(why) : errorStatus(why);
    return std::move(t.resp);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return Status::timeout(why);
  return errorStatus(why);
}

Client newSelfUpdateClient(ClientLimits limits) {
  return Client(limits);
}

// Tries again only when no answer came and the failure wasn't a timeout. Any HTTP answer ends the
// loop, even a refusal or one with a broken body. The request is made anew each time, so the
// second attempt carries a new nonce.
Result<Response> doSelfUpdateRequest(const RequestMaker& makeRequest, const ClientMaker& makeClient,
                                     std::chrono::milliseconds retryDelay) {
  Status first;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Result<Request> req = makeRequest();
    if (!req) return req.status();
    Result<Response> resp = makeClient().send(*req);
    if (resp) {
      if (attempt == 2) {
        Logf("attempt {} to {} worked (HTTP {}) after: {}", attempt, req->url, resp->status,
             first.message());
      }
      return resp;
    }
    Logf("attempt {}: {} {}: {}", attempt, req->method, req->url, resp.message());
    // Each client owns its one connection, closed with it: none stays idle.
    if (attempt == 2 || isTimeoutErr(resp.status())) return resp.status();
    first = resp.status();
    std::this_thread::sleep_for(retryDelay);
  }
  return first;  // not reached
}

// A length of zero or less, or an empty checksum, means that the server announced none, and that
// check is skipped. An empty body fails in any case.
Status verifyDownload(std::string_view body, int64_t announcedLength,
                      std::string_view announcedSha256) {
  if (body.empty()) return Status::corruption("empty response body");
  if (announcedLength > 0 && static_cast<uint64_t>(announcedLength) != body.size()) {
    return Status::corruption("truncated download: " + std::to_string(body.size()) +
                              " bytes received, " + std::to_string(announcedLength) +
                              " announced by the server");
  }
  std::string want = asciiLower(trimSpace(announcedSha256));
  if (want.empty()) return Status::ok();
  std::string got = SHA256Hex(body);
  if (got != want) {
    return Status::corruption("checksum mismatch: got " + got + ", server announced " + want);
  }
  return Status::ok();
}

int64_t parseContentLength(std::string_view v) {
  v = trimSpace(v);
  if (v.empty()) return -1;
  // from_chars would accept a leading minus, so digits are checked first; a number too large for
  // int64_t is caught by ec below. Each failure gives -1, which verifyDownload reads as no
  // announced length.
  for (char c : v)
    if (c < '0' || c > '9') return -1;
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return -1;
  return n;
}

// Rebuilds the signed text from the request's own values and the answer's headers. User, platform
// and nonce are part of it, so a signature made for another request doesn't verify. The order, the
// line breaks and the lower-case hashes have to match the signer's text byte for byte.
Status verifySelfUpdateSig(std::string_view publicKeyHex, std::string_view userID,
                           std::string_view os, std::string_view arch, std::string_view exeSha256,
                           std::string_view zipSha256, std::string_view build,
                           std::string_view nonce, std::string_view srvMode,
                           std::string_view signature) {
  if (publicKeyHex.empty()) {
    return errorStatus("this build has no key to verify an update with: updates are refused");
  }
  Result<std::string> key = hexDecode(publicKeyHex);
  if (!key || key->size() != 32) return errorStatus("invalid embedded public key");
  Result<std::string> sig = base64Decode(trimSpace(signature));
  if (!sig || sig->size() != 64) return errorStatus("the update is not signed by the server");
  std::string text = std::string(kSelfUpdateSigLabel) + "\n" + std::string(userID) + "\n" +
                     std::string(os) + "/" + std::string(arch) + "\n" + asciiLower(exeSha256) +
                     "\n" + asciiLower(zipSha256) + "\n" + std::string(build) + "\n" +
                     std::string(nonce);
  // The mode gets a line only when there is one; an answer without it is checked against the
  // shorter text.
  if (!srvMode.empty()) text += "\n" + std::string(srvMode);
  if (!verifySignedPlain(*key, text, *sig, "")) {
    return errorStatus("the update's signature does not verify");
  }
  return Status::ok();
}

bool isTimeoutErr(const Status& err) {
  return err.isTimeout();
}

std::string selfUpdateErrReason(const Status& err) {
  if (isTimeoutErr(err)) return "the server did not answer in time";
  std::string one;
  bool gap = false;
  for (char c : err.message()) {
    if (isSpaceByte(c)) {
      // A gap is noted only after some text and written only before the next character, so leading
      // and trailing space vanishes and runs in between become one space.
      gap = !one.empty();
      continue;
    }
    if (gap) one += ' ';
    gap = false;
    one += c;
  }
  if (one.size() > 160) one = std::string(utf8CutBytes(one, 160)) + "…";
  return one;
}

// Keeps the code of err, so a timeout still tests as a timeout after its text has been wrapped.
Status selfUpdateUnreachable(std::string_view baseURL, const Status& err) {
  return Status::error(
      err.code(), "cannot reach " + std::string(baseURL) + " (" + selfUpdateErrReason(err) + ")");
}

std::string cleanServerError(long status, std::string_view body) {
  std::string text;
  // The last argument turns exceptions off: a body that isn't JSON gives a discarded value, which
  // is no object, and the plain HTTP status text is returned.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_object()) {
    auto it = v.find("error");
    if (it != v.end() && it->is_string()) text = it->get<std::string>();
  }
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Stopping only at a lead byte keeps
    // the last character whole, so out can pass 240 by up to three bytes.
    bool lead = (c & 0xC0) != 0x80;
    if (lead && out.size() >= 240) break;
    if (c < 32 || c == 127) continue;
    out += ch;
  }
  if (!out.empty()) return out;
  return "the server answered HTTP " + std::to_string(status);
}

FetchConfig selfUpdateConfig() {
  // Worked out on the first call and kept, so later calls send the same hash even if the file has
  // been replaced by then.
  static const std::string exeHash = GetBinaryHash();  // the file this process started from
  FetchConfig cfg;
  cfg.baseURL = serviceBaseURL();
  cfg.publicKeyHex = serverPublicKey();
  cfg.exeHash = exeHash;
  cfg.hardwareID = MachineFingerprint();
  cfg.os = buildOSName();
  cfg.arch = buildArchName();
  // An install of two files runs as the full program beside the front one;
  // its update replaces both.
  Result<std::string> exe = ExePath();
  if (exe && platform::baseName(*exe) == brand::kFullBinary) {
    cfg.programName = std::string(brand::kFullBinary);
    cfg.frontName = std::string(brand::kBinary);
  } else {
    cfg.programName = std::string(brand::kBinary);
  }
  return cfg;
}

Result<FetchedUpdate> fetchSelfUpdateWith(const FetchConfig& cfg) {
  if (cfg.baseURL.empty()) return errorStatus("this build knows no update service");
  nlohmann::json body = nlohmann::json::object();
  body["arch"] = cfg.arch;
  body["exe_hash"] = cfg.exeHash;
  body["hardware_id"] = cfg.hardwareID;
  body["os"] = cfg.os;
  const std::string bodyText = body.dump();
  const std::string url = cfg.baseURL + "/device/self-update";
  // The same text goes into the header and into the signature check, so both have to use this
  // variable and not cfg.userID.
  const std::string userID = cfg.userID.empty() ? "0" : cfg.userID;
  std::string nonce;
  // Separates a request that couldn't be made from a server that couldn't be reached; only the
  // second is worded as unreachable.
  bool requestFailed = false;

  auto makeRequest = [&]() -> Result<Request> {
    Result<std::string> n = randomNonce();
    if (!n) {
      requestFailed = true;
      return n.status();
    }
    // Kept outside the lambda because the signature check needs the nonce of the attempt that was
    // answered, which is the last one made.
    nonce = *n;
    Request r;
    r.method = "POST";
    r.url = url;
    r.body = bodyText;
    r.headers = {{"Content-Type", "application/json"}, {"X-User-ID", userID}, {"X-Nonce", nonce}};
    return r;
  };
  auto makeClient = [&] { return newSelfUpdateClient(cfg.limits); };
  Result<Response> resp = doSelfUpdateRequest(makeRequest, makeClient, cfg.retryDelay);
  if (!resp) {
    if (requestFailed) return resp.status();
    return selfUpdateUnreachable(cfg.baseURL, resp.status());
  }
  // Comes before the bodyError test, so a refusal whose body broke off is still reported as a
  // refusal.
  if (resp->status != 200) {
    std::string_view trimmed = trimSpace(resp->body);
    Logf("{}/device/self-update answered HTTP {}: {}", cfg.baseURL, resp->status,
         std::string(utf8CutRunes(trimmed, 300)));
    return errorStatus(cleanServerError(resp->status, resp->body));
  }
  if (!resp->bodyError.isOk()) {
    Logf("the download from {} was interrupted after {} bytes: {}", cfg.baseURL, resp->bodyBytes,
         resp->bodyError.message());
    return errorStatus("the download was interrupted");
  }
  if (cfg.onVerifying) cfg.onVerifying();
  Status whole = verifyDownload(resp->body, parseContentLength(resp->header("Content-Length")),
                                resp->header("X-Zorvane-Zip-Sha256"));
  if (!whole) return Status::error(whole.code(), "download incomplete: " + whole.message());
  // Hashed from the bytes received rather than copied from the header, so the signature is checked
  // against the archive that really arrived.
  const std::string zipHash = SHA256Hex(resp->body);
  const std::string exeHash = asciiLower(trimSpace(resp->header("X-Zorvane-Sha256")));
  const std::string build(trimSpace(resp->header("X-Zorvane-Build")));
  Status sig = verifySelfUpdateSig(cfg.publicKeyHex, userID, cfg.os, cfg.arch, exeHash, zipHash,
                                   build, nonce, trimSpace(resp->header("X-Zorvane-Srv-Mode")),
                                   resp->header("X-Zorvane-Update-Sig"));
  if (!sig) return sig;
  // exeHash comes from a header, so it may be used here only because the signature over it has
  // just been verified.
  Result<ProgramFiles> files =
      ExtractProgramFiles(resp->body, cfg.programName, exeHash, cfg.frontName, kMaxProgramBytes);
  if (!files) return files.status();
  return FetchedUpdate{std::move(files->program), std::move(files->front), build};
}

Result<FetchedUpdate> fetchSelfUpdate(std::function<void()> onVerifying) {
  FetchConfig cfg = selfUpdateConfig();
  cfg.onVerifying = std::move(onVerifying);
  return fetchSelfUpdateWith(cfg);
}

}  // namespace zv::selfupdate
