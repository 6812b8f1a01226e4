// Link: the one NATS connection of a paired device (libnats), dialled with
// the device key as nkey credential, the subscriptions given by the caller,
// request/reply under the device's subject prefix, and a keeper loop (Run)
// that redials after the connection has ended for good.
//
// While a connection is up, losses are healed by libnats's own reconnection
// (OnDown, then OnUp "reconnected"); Run redials only after the connection
// was closed, after Close, or when `want` turned false.
//
// WebSocket addresses (ws://, wss://) go through the link's own bridge
// (peerwire/wsbridge.h): libnats dials "nats://127.0.0.1:<port>" of a
// listener the link keeps for its whole life, and each accepted connection is
// carried as WebSocket frames to the configured addresses in their order.
//
// Thread-safety: every member may be called from any thread. mu_ guards the
// addresses and the stored connection and is never held while libnats dials,
// closes or waits. Message handlers run on libnats's delivery threads, one
// per subscription; the hooks on its own threads. Whatever ends a connection
// (Close, a refused Connect, Run's return, the destructor) returns only once
// the library's last callback for it has returned, so what the hooks and
// handlers point at may end right after; called from inside one of those
// callbacks it cannot wait, and returns at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/callctx.h"
#include "base/result.h"
#include "peerwire/key.h"

namespace zv::peerwire {

struct Msg {
  std::string subject, reply, data;
};

struct Sub {
  std::string Subject;
  bool Abs = false;
  std::function<void(const Msg&)> Handle;
};

struct Dial {
  std::string Program, Version, ID;
  Key key;
  std::string Prefix;
  std::vector<Sub> Subs;
  std::function<std::chrono::nanoseconds(int)> Retry;  // empty: Delay
  std::function<void(const std::string&)> OnUp;
  std::function<void(const Status&)> OnDown;
  std::function<void(const Status&)> OnError;
  std::string Name() const { return Program + "/" + Version + " " + ID; }
};

// Error codes: ErrNotConnected is StatusCode::closed with "nats not connected".
Status ErrNotConnected();
// An authorization refusal of the server (its code, or "authorization" in the text).
bool IsAuthError(const Status& err);

class WsBridge;
struct Connection;

class Link {
 public:
  explicit Link(std::vector<std::string> urls);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::chrono::milliseconds Wait{10000};

  void SetURLs(std::vector<std::string> urls);
  std::vector<std::string> URLs() const;
  // The stored connection's prefix while it is connected this moment.
  Result<std::string> Conn() const;
  // Closes the stored connection and returns after its closed hook fired;
  // forgotten by Run.
  void Close();
  Status Connect(std::function<void()> closed, const Dial& d);
  Result<std::string> RequestRaw(const CallContext& ctx, const std::string& subject,
                                 std::string_view data);
  Status Publish(const std::string& subject, std::string_view data);
  using WantFn = std::function<bool()>;
  using ParamsFn = std::function<Result<Dial>()>;
  using BackoffFn = std::function<std::chrono::nanoseconds(const Status&, int)>;
  using RetryFn = std::function<std::chrono::nanoseconds(int)>;
  // Returns only when the context ends.
  void Run(const CallContext& ctx, WantFn want, ParamsFn params, BackoffFn backoff,
           std::function<void()> onDrop, RetryFn retry);

 private:
  void forget(const std::shared_ptr<Connection>& c);
  Result<std::vector<std::string>> dialAddresses(bool* bridged);
  Status connectOnce(std::function<void()> closed, const Dial& d, bool* unsendableSig);

  mutable std::mutex mu_;
  std::vector<std::string> urls_;
  std::shared_ptr<Connection> nc_;
  std::string prefix_;
  std::unique_ptr<WsBridge> bridge_;
};

// Waits d or until the context ends; true when the whole of d passed.
inline bool sleepCtx(const CallContext& ctx, std::chrono::nanoseconds d) {
  return ctx.sleepFor(std::chrono::duration_cast<CallContext::Clock::duration>(d));
}

}  // namespace zv::peerwire
