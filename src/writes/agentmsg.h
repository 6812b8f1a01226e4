// Messages between agents: short, ephemeral texts one agent (or the system
// itself: claim notices, signature warnings, verification reports) leaves for
// another agent of the same project, or for all of them. They live in memory
// only, per project, and are lost when the daemon stops.
//
// The store keys a project by its root with trailing "/" and "\" removed, so
// "/p/x", "/p/x/" and "/p/x\" reach one list. A list holds at most 50
// messages, oldest first (the 51st pushes the oldest out, delivered or not);
// a message lives one hour unless its poster gives another lifetime, and
// expired messages are dropped whenever the project's list is touched. A list
// that becomes empty is removed.
//
// A message is pending for a reader when it was not delivered to that reader,
// was not sent by that reader, and is addressed to all or to exactly that
// reader (names compare exactly, after trimming). Fetching marks the taken
// messages delivered to that reader only: a message to all stays for the
// others. A direct message may carry a delivery function, run once, on its
// first delivery.
//
// A post made with its event records the timeline event "agent"/"message"
// through projects::emitEvent, after the lock is let go.
//
// Thread-safety: one mutex per store guards its lists and every message in
// them; delivery functions and the event run after it is let go, so a delivery
// function may itself post or fetch. Every function is safe from any thread.
// The clock is a function value (the system clock by default), so tests move
// time instead of waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "projects/timeline.h"
#include "writes/lease.h"

namespace zv::writes {

inline constexpr size_t kAgentMsgMaxPerProject = 50;
inline constexpr size_t kAgentMsgMaxChars = 500;  // code points
inline constexpr std::chrono::seconds kAgentMsgDefaultTTL = std::chrono::hours(1);

// A message as handed to a reader (JSON "from", "to" left out when empty,
// "text", "created").
struct DeliveredMsg {
  std::string from;
  std::string to;  // empty: all
  std::string text;
  SysTime created{};
};

struct AgentMsgFetch {
  std::vector<DeliveredMsg> messages;
  size_t stillPending = 0;
};

// One post.
struct AgentMsgPost {
  std::string from;
  std::string to;  // empty: every other agent of the project
  std::string text;
  std::chrono::seconds ttl{0};        // 0 or less: one hour
  std::string preDelivered;           // a reader that never receives it
  std::function<void()> onDelivered;  // direct messages only: run on first delivery
  bool withEvent = false;             // record the "agent"/"message" event
};

namespace testing {
struct AgentMsgStoreAccess;
}  // namespace testing

class AgentMsgStore {
 public:
  explicit AgentMsgStore(WallClockFn now = {});
  AgentMsgStore(const AgentMsgStore&) = delete;
  AgentMsgStore& operator=(const AgentMsgStore&) = delete;

  // Deposits the message: from, to and text trimmed, a text over 500 code
  // points cut to its first 499 and "…"; nothing when from or text is empty.
  void post(const std::string& root, AgentMsgPost p);
  // Takes up to n pending messages (n <= 0: all), oldest first; the ones over
  // the limit are only counted in stillPending. An empty reader gets nothing.
  AgentMsgFetch fetch(const std::string& root, std::string_view reader, int n);
  // The number of messages kept for the root (expired ones included until the
  // list is next touched).
  size_t sizeOf(const std::string& root) const;
  void clear();

 private:
  // A test moves the time of the run's store (writes/testing/agentmsg.h).
  friend struct testing::AgentMsgStoreAccess;

  struct Msg {
    DeliveredMsg m;
    std::chrono::seconds ttl{0};
    std::set<std::string, std::less<>> deliveredTo;
    std::function<void()> onDelivered;
  };
  SysTime now() const;
  static void sweep(std::vector<Msg>& list, SysTime now);

  mutable std::mutex clockMu_;
  WallClockFn now_;  // guarded by clockMu_
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Msg>, std::less<>> lists_;  // guarded by mu_
};

// The store of this run (system clock), kept in the run's services object
// (projects/services.h): a test that installs its own starts with no
// messages.
AgentMsgStore& agentMsgStore();

// The store key of a root: trailing "/" and "\" removed.
std::string agentMsgRootKey(std::string_view root);

// Posts to the store of this run.
void agentMsgPostOpt(const std::string& root, std::string_view from, std::string_view to,
                     std::string_view text, std::chrono::seconds ttl,
                     std::string_view preDeliveredReader, std::function<void()> onDelivered,
                     bool withEvent);

// Fetches from the store of this run.
AgentMsgFetch agentMsgFetchN(const std::string& root, std::string_view reader, int n);

// The delivery text for up to three of the reader's pending messages (each
// line ending in a line feed; a last line counting the ones still pending);
// empty when none is pending.
std::string agentMsgDeliveryBlock(AgentMsgStore& store, const std::string& root,
                                  std::string_view reader);
std::string agentMsgDeliveryBlock(const std::string& root, std::string_view reader);

// "read them with agents_msg op:'list' — CLI: zorvane msg <projectid>
// --agent=<your codename>".
const std::string& agentMsgReadHint();

// Why a text is no message: empty after trimming, or every word begins with
// "--" (a command-line flag); "" for a real message. The agents_msg tool,
// the REST message route and the msg command refuse with it.
std::string agentMsgPostRefusal(std::string_view text);

// The timeline event of a stored message: kind "agent", action "message",
// the sender as agent, the recipient (or "all") as object, the summary
// "<from> -> <to or all>: <text compacted to 120 bytes>" and the detail
// {"from", "text", "to"}.
projects::Event agentMsgEvent(const DeliveredMsg& m);
}  // namespace zv::writes
