#include "peerwire/link.h"

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "peerwire/keystore.h"
#include "peerwire/urls.h"
#include "peerwire/wsbridge.h"
#include "platform/trust.h"

namespace zv::peerwire {

namespace {

Status natsError(natsStatus s, std::string_view step) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = last != nullptr && *last != '\0' ? last : natsStatus_GetText(s);
  StatusCode code = StatusCode::ioError;
  // The server's "Authorization Violation" sometimes arrives as a plain
  // error status: this is the one place its text is read, to give the code.
  if (s == NATS_CONNECTION_AUTH_FAILED || toLower(text).find("authorization") != std::string::npos)
    code = StatusCode::permissionDenied;
  else if (s == NATS_TIMEOUT)
    code = StatusCode::timeout;
  else if (s == NATS_CONNECTION_CLOSED)
    code = StatusCode::closed;
  else if (s == NATS_NO_RESPONDERS)
    code = StatusCode::notFound;
  return Status::error(code, std::string(step) + ": " + text);
}

// True on a thread while it runs one of the callbacks below. A close asked
// for from there cannot wait for the connection's last callback: that one may
// be queued behind the callback running (libnats runs the connection's
// events one after another on one thread).
thread_local bool tInLinkCallback = false;

struct InLinkCallback {
  bool outer = tInLinkCallback;
  InLinkCallback() { tInLinkCallback = true; }
  ~InLinkCallback() { tInLinkCallback = outer; }
  InLinkCallback(const InLinkCallback&) = delete;
  InLinkCallback& operator=(const InLinkCallback&) = delete;
};

}  // namespace

// What the callbacks of one connection need; lives until libnats reports the
// connection closed (and, for each subscription, until it completed).
struct Hooks {
  Dial d;
  std::function<void()> closed;
  std::atomic<bool> closedFired{false};
  // Set when a signature could not be sent (see onSign).
  std::atomic<bool> unsendableSig{false};

  // The closed callback is the connection's last event; a subscription's
  // completion comes after its handler's last message.
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  int liveSubs = 0;

  void endOne(bool connection) {
    std::lock_guard lock(m);
    if (connection)
      ended = true;
    else
      --liveSubs;
    cv.notify_all();
  }
  void waitAllEnded() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ended && liveSubs <= 0; });
  }
};

namespace {

struct SubClosure {
  std::shared_ptr<Hooks> hooks;
  size_t index;
};

natsStatus onSign(char** customErrTxt, unsigned char** signature, int* signatureLength,
                  const char* nonce, void* closure) {
  auto* h = static_cast<std::shared_ptr<Hooks>*>(closure);
  InLinkCallback in;
  Result<std::string> sig = (*h)->d.key.Sign(nonce != nullptr ? nonce : "");
  if (!sig.isOk()) {
    *customErrTxt = strdup("device key: sign failed");
    return NATS_ERR;
  }
  // libnats drops a signature whose first byte is zero from the CONNECT line
  // (it takes the bytes for an empty string), which the server then refuses
  // as a wrong key: about one connection in 256. Failing this attempt lets
  // the next one sign a fresh nonce; Connect retries at once, and a reconnect
  // simply tries again.
  if ((*sig)[0] == '\0') {
    (*h)->unsendableSig = true;
    *customErrTxt = strdup("device key: signature not sendable, signing again");
    return NATS_ERR;
  }
  *signature = static_cast<unsigned char*>(std::malloc(sig->size()));
  if (*signature == nullptr) return NATS_NO_MEMORY;
  std::memcpy(*signature, sig->data(), sig->size());
  *signatureLength = static_cast<int>(sig->size());
  return NATS_OK;
}

int64_t onReconnectDelay(natsConnection*, int attempts, void* closure) {
  auto* h = static_cast<std::shared_ptr<Hooks>*>(closure);
  InLinkCallback in;
  int n = attempts - 1;
  std::chrono::nanoseconds d = (*h)->d.Retry ? (*h)->d.Retry(n) : Delay(n);
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void onDisconnected(natsConnection* nc, void* closure) {
  auto* h = static_cast<std::shared_ptr<Hooks>*>(closure);
  InLinkCallback in;
  if (!(*h)->d.OnDown) return;
  const char* txt = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &txt);
  (*h)->d.OnDown(s == NATS_OK ? Status::ok()
                              : Status::ioError(txt != nullptr ? txt : natsStatus_GetText(s)));
}

void onReconnected(natsConnection*, void* closure) {
  auto* h = static_cast<std::shared_ptr<Hooks>*>(closure);
  InLinkCallback in;
  if ((*h)->d.OnUp) (*h)->d.OnUp("reconnected");
}

void onClosed(natsConnection*, void* closure) {
  auto* h = static_cast<std::shared_ptr<Hooks>*>(closure);
  {
    InLinkCallback in;
    if (!(*h)->closedFired.exchange(true) && (*h)->closed) (*h)->closed();
  }
  (*h)->endOne(true);
  delete h;
}

void onAsyncError(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
  auto* h = static_cast<std::shared_ptr<Hooks>*>(closure);
  InLinkCallback in;
  if ((*h)->d.OnError) (*h)->d.OnError(Status::ioError(natsStatus_GetText(err)));
}

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* c = static_cast<SubClosure*>(closure);
  InLinkCallback in;
  Msg m;
  m.subject = natsMsg_GetSubject(msg) ? natsMsg_GetSubject(msg) : "";
  m.reply = natsMsg_GetReply(msg) ? natsMsg_GetReply(msg) : "";
  if (natsMsg_GetData(msg) != nullptr)
    m.data.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  const Sub& s = c->hooks->d.Subs[c->index];
  if (s.Handle) s.Handle(m);
}

void onSubComplete(void* closure) {
  auto* c = static_cast<SubClosure*>(closure);
  c->hooks->endOne(false);
  delete c;
}

struct OptionsFree {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};

}  // namespace

// One connection libnats made, and the hooks its callbacks reach.
struct Connection {
  natsConnection* nc = nullptr;
  std::shared_ptr<Hooks> hooks;
  std::vector<natsSubscription*> subs;
  // Closes the connection; outside the link's callbacks, returns once the
  // library's last callback for it (and each subscription's) has returned.
  void close() {
    if (nc == nullptr) return;
    natsConnection_Close(nc);
    if (hooks && !tInLinkCallback) hooks->waitAllEnded();
  }
  ~Connection() {
    close();
    for (natsSubscription* s : subs)
      natsSubscription_Destroy(s);
    if (nc != nullptr) natsConnection_Destroy(nc);
  }
  bool connected() const {
    return nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
  }
};

Status ErrNotConnected() {
  return Status::closed("nats not connected");
}

bool IsAuthError(const Status& err) {
  if (err.isOk()) return false;
  // The code alone decides; natsError gave it where libnats' answer was read.
  return err.isPermissionDenied();
}

Link::Link(std::vector<std::string> urls) : urls_(std::move(urls)) {}

Link::~Link() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(nc_);
  }
  c.reset();
  bridge_.reset();
}

void Link::SetURLs(std::vector<std::string> urls) {
  std::lock_guard lock(mu_);
  urls_ = std::move(urls);
}

std::vector<std::string> Link::URLs() const {
  std::lock_guard lock(mu_);
  return urls_;
}

Result<std::string> Link::Conn() const {
  std::lock_guard lock(mu_);
  if (!nc_ || !nc_->connected()) return ErrNotConnected();
  return prefix_;
}

void Link::Close() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    c = nc_;
  }
  if (c) c->close();
}

void Link::forget(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu_);
  if (nc_ == c) nc_.reset();
}

Result<std::vector<std::string>> Link::dialAddresses(bool* bridged) {
  Result<DialList> dl = DialURLs(URLs());
  if (!dl.isOk()) return dl.status();
  *bridged = dl->webSocket;
  if (!dl->webSocket) return dl->urls;
  std::lock_guard lock(mu_);
  if (!bridge_) {
    auto b = std::make_unique<WsBridge>();
    Status st = b->start();
    if (!st.isOk()) return st;
    bridge_ = std::move(b);
  }
  bridge_->setTargets(dl->urls, dl->wsPath);
  return std::vector<std::string>{"nats://127.0.0.1:" + std::to_string(bridge_->port())};
}

Status Link::Connect(std::function<void()> closed, const Dial& d) {
  if (!d.key.valid() || d.Prefix.empty())
    return Status::invalidArgument("peerwire: a connection needs a key and a prefix");
  // Each attempt gets a new nonce from the server, so a signature that
  // cannot be sent is a matter of one more try (see onSign).
  constexpr int kSignAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    bool unsendable = false;
    Status st = connectOnce(closed, d, &unsendable);
    if (st.isOk() || !unsendable || attempt == kSignAttempts) return st;
  }
}

Status Link::connectOnce(std::function<void()> closed, const Dial& d, bool* unsendableSig) {
  bool bridged = false;
  Result<std::vector<std::string>> addrs = dialAddresses(&bridged);
  if (!addrs.isOk()) return addrs.status();

  natsOptions* raw = nullptr;
  if (natsOptions_Create(&raw) != NATS_OK) return Status::error("nats: options");
  std::unique_ptr<natsOptions, OptionsFree> opts(raw);
  auto hooks = std::make_shared<Hooks>();
  hooks->d = d;
  hooks->closed = std::move(closed);
  // One owner for the connection callbacks, freed by the closed callback (or
  // below when no connection came about).
  auto* owner = new std::shared_ptr<Hooks>(hooks);

  std::vector<const char*> servers;
  for (const std::string& a : *addrs)
    servers.push_back(a.c_str());
  std::string name = d.Name();
  std::string inbox = d.Prefix + ".inbox";
  natsOptions* o = opts.get();
  natsStatus s = natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(o, name.c_str());
  if (s == NATS_OK) s = natsOptions_SetNKey(o, d.key.Public().c_str(), onSign, owner);
  if (s == NATS_OK) s = natsOptions_SetTimeout(o, 10000);
  if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(o, inbox.c_str());
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(o, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(o, onReconnectDelay, owner);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(o, 30000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 2);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, onDisconnected, owner);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, onReconnected, owner);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(o, onClosed, owner);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, onAsyncError, owner);
  if (s == NATS_OK && bridged) s = natsOptions_SetIgnoreDiscoveredServers(o, true);
  if (s == NATS_OK && !bridged) {
    Result<ParsedURL> first = parseURL((*addrs)[0]);
    if (first.isOk() && first->scheme == "tls") {
      std::string ca = platform::trustStoreFile();
      s = natsOptions_SetSecure(o, true);
      if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(o, ca.c_str());
      if (s == NATS_OK) s = natsOptions_SetExpectedHostname(o, first->host.c_str());
    }
  }
  if (s != NATS_OK) {
    delete owner;
    return natsError(s, "nats options");
  }
  natsConnection* nc = nullptr;
  s = natsConnection_Connect(&nc, o);
  if (s != NATS_OK) {
    *unsendableSig = hooks->unsendableSig.load();
    // An attempt Connect makes again is no close the caller hears of.
    if (*unsendableSig) hooks->closedFired = true;
    Status err = natsError(s, "nats connect");
    if (nc != nullptr) {
      // Its callbacks come; the closed one frees the owner.
      Connection failed;
      failed.nc = nc;
      failed.hooks = hooks;
    } else {
      // A connection that never came about has no callback to come.
      delete owner;
    }
    return err;
  }
  auto conn = std::make_shared<Connection>();
  conn->nc = nc;
  conn->hooks = hooks;
  for (size_t i = 0; i < d.Subs.size(); ++i) {
    const Sub& sub = d.Subs[i];
    std::string subject = sub.Abs ? sub.Subject : d.Prefix + "." + sub.Subject;
    auto* sc = new SubClosure{hooks, i};
    natsSubscription* ns = nullptr;
    s = natsConnection_Subscribe(&ns, nc, subject.c_str(), onMessage, sc);
    if (s != NATS_OK) {
      delete sc;
      return natsError(s, "nats subscribe " + subject);  // conn's destructor closes
    }
    conn->subs.push_back(ns);
    {
      std::lock_guard lock(hooks->m);
      ++hooks->liveSubs;
    }
    if (natsSubscription_SetOnCompleteCB(ns, onSubComplete, sc) != NATS_OK) {
      // Closed already (the connection ended meanwhile): its handler may
      // still hold sc, which is then left to the process rather than freed
      // under it, and nothing will tell when the handler returned.
      hooks->endOne(false);
    }
  }
  s = natsConnection_FlushTimeout(nc, 10000);
  if (s != NATS_OK) return natsError(s, "nats flush");
  {
    std::lock_guard lock(mu_);
    nc_ = conn;
    prefix_ = d.Prefix;
  }
  if (d.OnUp) d.OnUp("connected");
  return Status::ok();
}

Result<std::string> Link::RequestRaw(const CallContext& ctx, const std::string& subject,
                                     std::string_view data) {
  std::shared_ptr<Connection> c;
  std::string prefix;
  {
    std::lock_guard lock(mu_);
    if (!nc_ || !nc_->connected()) return ErrNotConnected();
    c = nc_;
    prefix = prefix_;
  }
  auto wait = Wait.count() <= 0 ? std::chrono::milliseconds(10000) : Wait;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining());
  if (left < wait) wait = left;
  if (wait.count() <= 0) return Status::timeout("nats request: the time is up");
  natsMsg* reply = nullptr;
  std::string subj = prefix + "." + subject;
  natsStatus s = natsConnection_Request(&reply, c->nc, subj.c_str(), data.data(),
                                        static_cast<int>(data.size()), wait.count());
  if (s != NATS_OK) return natsError(s, "nats request " + subject);
  std::string out;
  if (natsMsg_GetData(reply) != nullptr)
    out.assign(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return out;
}

Status Link::Publish(const std::string& subject, std::string_view data) {
  std::shared_ptr<Connection> c;
  std::string prefix;
  {
    std::lock_guard lock(mu_);
    if (!nc_ || !nc_->connected()) return ErrNotConnected();
    c = nc_;
    prefix = prefix_;
  }
  std::string subj = prefix + "." + subject;
  natsStatus s =
      natsConnection_Publish(c->nc, subj.c_str(), data.data(), static_cast<int>(data.size()));
  return s == NATS_OK ? Status::ok() : natsError(s, "nats publish " + subject);
}

void Link::Run(const CallContext& ctx, WantFn want, ParamsFn params, BackoffFn backoff,
               std::function<void()> onDrop, RetryFn retry) {
  using namespace std::chrono;
  auto retryOf = [&](int n) { return retry ? retry(n) : Delay(n); };
  int n = 0;
  for (;;) {
    if (ctx.done()) {
      Close();
      return;
    }
    if (!want()) {
      if (!sleepCtx(ctx, seconds(1))) continue;
      continue;
    }
    struct Signal {
      std::mutex m;
      std::condition_variable cv;
      bool raised = false;
    };
    auto sig = std::make_shared<Signal>();
    auto raise = [sig] {
      std::lock_guard lock(sig->m);
      sig->raised = true;
      sig->cv.notify_all();
    };
    Status st;
    Result<Dial> d = params();
    if (!d.isOk())
      st = d.status();
    else
      st = Connect(raise, *d);
    if (!st.isOk()) {
      nanoseconds w = backoff ? backoff(st, n) : retryOf(n);
      if (!sleepCtx(ctx, w)) continue;
      ++n;
      continue;
    }
    std::shared_ptr<Connection> mine;
    {
      std::lock_guard lock(mu_);
      mine = nc_;
    }
    for (;;) {
      {
        std::unique_lock lock(sig->m);
        sig->cv.wait_for(lock, seconds(1), [&] { return sig->raised; });
        if (sig->raised) break;
      }
      if (ctx.done() || !want()) break;
    }
    if (mine) mine->close();
    forget(mine);
    mine.reset();
    if (ctx.done()) continue;
    if (onDrop) onDrop();
    if (!sleepCtx(ctx, retryOf(0))) continue;
    n = 0;
  }
}

}  // namespace zv::peerwire
