/*
 * Carries JSON-RPC messages between HTTP and the tool pipeline in two ways. On the streamable
 * endpoint a POST is decoded, bound to a client, dispatched and answered in its own body. With
 * SSE, handleSSE opens a session and its stream task drains a queue, while handleMessages
 * dispatches a POST and puts the reply into that queue. The two sides meet in SSESession: its
 * mutex guards the queue and the ended flag, and its condition variable wakes both the stream and
 * the POSTs waiting for room. SSEGuard takes the session out of the table when the stream ends.
 */
#include "mcp/testing/transport.h"
#include "mcp/transport.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/http_iface.h"
#include "base/log.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/text.h"
#include "mcp/agentident.h"
#include "mcp/jsonrpc.h"
#include "mcp/profiles.h"
#include "mcp/roots.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "writes/codenamebind.h"

namespace zv::mcp {

namespace {

using namespace std::chrono_literals;

// ---- The request handler's accessors ---------------------------------------

// A seam of the run's services object (projects/services.h).
struct HandlerDepsSeamSlot {
  Seam<McpHandlerDeps> value;
};
Seam<McpHandlerDeps>& handlerDepsSeam() {
  return projects::services().state<HandlerDepsSeamSlot>().value;
}

// Returns a copy, so the accessors a caller is using stay alive if a test replaces them meanwhile.
McpHandlerDeps deps() {
  return handlerDepsSeam().get();
}

std::string handlerRoot() {
  McpHandlerDeps d = deps();
  if (d.root) return d.root();
  std::string root = projects::services().handles().localRoot();
  if (!root.empty()) return root;
  return registeredRootFolder();
}

// A replaced accessor's answer is final, even when it is null. Otherwise the first open store
// wins: the services object's handle, then the default root's, then those of the registry's roots
// in their order. Null means that none was found.
StorePtr localStore() {
  McpHandlerDeps d = deps();
  if (d.localStore) return d.localStore();
  if (StorePtr s = projects::services().handles().localStore()) return s;
  if (StorePtr s = projects::storeOpenFor(handlerRoot())) return s;
  for (const std::string& r : projects::storeRegistryRoots())
    if (StorePtr s = projects::storeOpenFor(r)) return s;
  return nullptr;
}

SessionsDBPtr localSdb() {
  McpHandlerDeps d = deps();
  if (d.localSdb) return d.localSdb();
  if (SessionsDBPtr s = projects::services().handles().localSdb()) return s;
  std::string root = handlerRoot();
  if (SessionsDBPtr s = projects::sdbOpenFor(root)) return s;
  // When the default root has an open store but no sessions database came from the lookup before,
  // the answer is sessionsDBFor for that same root, whatever it gives. The registry's other roots
  // are tried only when the root has no open store, so store and sessions don't come from
  // different projects here.
  if (projects::storeOpenFor(root)) return projects::sessionsDBFor(root);
  for (const std::string& r : projects::sdbRegistryRoots())
    if (SessionsDBPtr s = projects::sdbOpenFor(r)) return s;
  return nullptr;
}

// ---- SSE sessions -------------------------------------------------------------

struct SSESession {
  std::string id;
  StorePtr st;
  SessionsDBPtr sdb;
  std::string root;
  std::string owner;
  std::string profile;
  McpClient client;  // guarded by its table's mu

  // This mutex and the table's are not held together in the code here: finish and handleMessages
  // release one before taking the other. Keep it so, or fix one order for both.
  std::mutex mu;
  // Serves two kinds of waiter, the stream waiting for replies and POSTs waiting for room, hence
  // notify_all: waking a single waiter could pick the wrong kind.
  std::condition_variable cv;
  std::deque<std::string> ch;  // guarded by mu
  bool ended = false;          // guarded by mu
  // The last request on the session (its opening, or a message).
  std::atomic<int64_t> lastUse{0};
};

// Uses the steady clock, so a change of the system time neither closes a stream early nor keeps it
// open.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The SSE sessions of the run, a state of its services object. A stream
// keeps the table it entered, so its end takes it out of that table even
// when the object has gone since.
struct SSETable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<SSESession>> sessions;  // guarded by mu
  // A stream with no request on its session for this long is closed.
  std::atomic<int64_t> idleMs{120000};
};

struct SSEState {
  std::shared_ptr<SSETable> table = std::make_shared<SSETable>();
};

std::shared_ptr<SSETable> sseTable() {
  return projects::services().state<SSEState>().table;
}

// Removes the session once: when the stream's task ends, or when the stream
// never ran and its function is let go.
struct SSEGuard {
  std::shared_ptr<SSESession> s;
  std::shared_ptr<SSETable> table;
  std::atomic<bool> done{false};
  void finish() {
    // The exchange lets one caller through, so the stream's end and the destructor can both call
    // this.
    if (!s || done.exchange(true)) return;
    {
      std::lock_guard lk(s->mu);
      // Marking the session ended before waking the waiters lets a POST blocked on a full queue
      // see it and answer 404 instead of waiting out its time.
      s->ended = true;
      s->ch.clear();
    }
    s->cv.notify_all();
    {
      std::lock_guard lk(table->mu);
      auto it = table->sessions.find(s->id);
      // Erases the entry only if it is still this very session, not another one stored under the
      // same id.
      if (it != table->sessions.end() && it->second == s) table->sessions.erase(it);
    }
    // The codenames this stream's calls bound are free for the next session.
    writes::releaseCodenameSession("sse:" + s->id);
    logLine("SSE session closed: " + s->id);
  }
  // Covers a stream function that is dropped without having run; after a normal end, done is
  // already set and this does nothing.
  ~SSEGuard() { finish(); }
};

void plainText(web::Response& w, int status, std::string_view text) {
  web::plainError(w, text, status);
}

// For a message whose params carry a string "name", the log shows that name, so a tools/call for
// code_help is logged as code_help. Other messages are logged by their method.
std::string logName(const McpReq& req) {
  if (auto p = argsObject(req.params); p && !trimSpace(req.params).empty()) {
    if (const std::string* n = argString(*p, "name")) return *n;
  }
  return req.method;
}

void writeReply(web::Response& w, const McpResp& resp) {
  // A message without a reply gets 202 and no body; a JSON-RPC error still goes out with status
  // 200, since the error is in the body.
  if (resp.noReply) {
    w.setStatus(202);
    return;
  }
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.setStatus(200);
  w.write(encodeMcpResp(resp) + "\n");
}

}  // namespace

void setMcpHandlerDeps(McpHandlerDeps d) {
  handlerDepsSeam().set(std::move(d));
}

std::string remoteHost(const std::string& a) {
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close != std::string::npos && close + 1 < a.size() && a[close + 1] == ':')
      return a.substr(1, close - 1);
    return a;
  }
  size_t colon = a.find(':');
  if (colon == std::string::npos || a.find(':', colon + 1) != std::string::npos) return a;
  return a.substr(0, colon);
}

bool mcpGetWantsStream(const web::Request& r) {
  return asciiLower(r.header("Accept")).find("text/event-stream") != std::string::npos;
}

void mcpRefuseStream(web::Response& w) {
  w.setHeader("Allow", "POST");
  plainText(w, 405, "this MCP server has no server-to-client stream: use POST /mcp");
}

// GET and DELETE are answered without reading a body. A POST's body failures and undecodable JSON
// get a plain-text HTTP error, since no request id is known yet; from the decoded request on,
// refusals are JSON-RPC errors carrying the id.
void handleStreamableHTTP(web::Response& w, web::Request& r) {
  if (r.method == "GET") {
    if (mcpGetWantsStream(r)) {
      mcpRefuseStream(w);
      return;
    }
    Json j = Json::object();
    j["name"] = "zorvane";
    j["transport"] = "streamable-http";
    j["version"] = "2.0";
    writeJSON(w, j);
    return;
  }
  if (r.method == "DELETE") {
    // A client ending its session: the codenames its calls bound are free for
    // the next session at once instead of after their idle time.
    const std::string h(trimSpace(r.header("Mcp-Session-Id")));
    if (h.empty() || h.size() > 128) {
      plainText(w, 400, "Mcp-Session-Id required");
      return;
    }
    // The "sid:" prefix keeps these sessions apart from the "sse:" ones that SSEGuard releases.
    // The answer is 200 whether or not the session had bound a codename.
    writes::releaseCodenameSession("sid:" + h);
    w.setStatus(200);
    return;
  }
  if (r.method != "POST") {
    plainText(w, 405, "POST required");
    return;
  }
  web::BodyRead body = r.readBody(kMcpBodyLimit);
  if (body.busy) {
    plainText(w, 503, web::kBodyBusyText);
    return;
  }
  if (body.tooLarge) {
    plainText(w, 413, "request body too large");
    return;
  }
  if (body.bad) {
    plainText(w, 400, "bad request: malformed chunked body");
    return;
  }
  if (body.failed) {
    plainText(w, 400, "invalid JSON");
    return;
  }
  auto decoded = decodeMcpReq(body.bytes);
  if (!decoded) {
    // A not-supported status marks a JSON array, that is a batch, and gets its own text; other
    // decoding failures share one message.
    plainText(w, 400, decoded.isNotSupported() ? std::string(kBatchRefusal) : "invalid JSON");
    return;
  }
  McpReq req = std::move(*decoded);
  std::string sessionHeader;
  auto client = bindStreamableClient(r, req, &sessionHeader);
  if (!client) {
    logLine("crypto/rand failed: " + client.message());
    // Without random bytes no client can be bound, so the connection is dropped instead of
    // answering.
    w.abortConnection();
    return;
  }
  req.client = std::move(*client);
  // Lets a waiting tool notice that its client has gone. Without a connection object the member
  // stays unset.
  if (web::Connection* conn = r.conn)
    req.wait = [conn](std::chrono::milliseconds d) { return conn->waitClosed(d); };
  std::string refusal = httpCallRoot(req);
  McpResp resp;
  if (!refusal.empty()) {
    resp = errorResp(req.id, kBadCall, std::move(refusal));
  } else {
    StorePtr st;
    SessionsDBPtr sdb;
    // Only a tool call needs the databases; other methods are dispatched with null handles, which
    // spares the lookups.
    if (req.method == "tools/call") {
      st = localStore();
      sdb = localSdb();
    }
    std::string profile = normalizeMCPProfile(r.queryValue("profile"), "core");
    resp = dispatchProfile(std::move(st), std::move(sdb), handlerRoot(), profile, req);
  }
  logLine("MCP | " + projects::determineSender(r) + " | " + logName(req));
  // Headers are set before writeReply, which writes the body.
  if (!sessionHeader.empty()) w.setHeader("Mcp-Session-Id", sessionHeader);
  // A replay of the outbox learns from the code that its call was refused.
  if (req.client.Replay && resp.refusal)
    w.setHeader(std::string(kRefusalHeader), resp.refusal->code);
  writeReply(w, resp);
}

void handleSSE(web::Response& w, web::Request& r) {
  // The stream outlives ordinary request deadlines; its end is decided by the idle time, the
  // peer's closing or the session's end.
  if (r.conn) r.conn->clearDeadlines();
  auto id = newSSESessionID();
  if (!id) {
    logLine("crypto/rand failed: " + id.message());
    w.abortConnection();
    return;
  }
  auto s = std::make_shared<SSESession>();
  s->id = *id;
  const std::shared_ptr<SSETable> table = sseTable();
  {
    // The count and the insertion share one lock, so two openings at once can't both take the last
    // of the 64 slots. The accessors below run under it too and therefore must not take the
    // table's mutex.
    std::lock_guard lk(table->mu);
    if (table->sessions.size() >= kMaxSSESessions) {
      plainText(w, 503, "too many MCP sessions");
      return;
    }
    s->st = localStore();
    s->sdb = localSdb();
    s->root = handlerRoot();
    s->owner = remoteHost(r.remoteAddr);
    s->profile = normalizeMCPProfile(r.queryValue("profile"), "core");
    s->lastUse = nowMs();
    table->sessions[s->id] = s;
  }
  // Made right after the insertion and owned by the stream function, so the slot is given back
  // even if the stream never starts.
  auto guard = std::make_shared<SSEGuard>();
  guard->s = s;
  guard->table = table;
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("Connection", "keep-alive");
  web::Connection* conn = r.conn;
  w.stream([guard, conn](web::StreamSink& sink) {
    // Ends the session on whichever return the task takes, without waiting for the function
    // object, which also holds the guard, to be destroyed.
    struct End {
      SSEGuard& g;
      ~End() { g.finish(); }
    } end{*guard};
    SSESession& sess = *guard->s;
    // The first event tells the client where to POST; without it the client wouldn't know its
    // session id.
    if (!sink.write("event: endpoint\ndata: /messages?sessionId=" + sess.id + "\n\n")) return;
    logLine("SSE session open: " + sess.id);
    for (;;) {
      // A stream no request has used for the idle time gives its slot back.
      if (nowMs() - sess.lastUse.load() >= guard->table->idleMs.load()) {
        logLine("SSE session idle, closed: " + sess.id);
        return;
      }
      std::deque<std::string> out;
      {
        std::unique_lock lk(sess.mu);
        // Wakes for a reply or the session's end, and at the latest after 250 ms, so the idle and
        // closed-peer checks run even when nothing is queued.
        sess.cv.wait_for(lk, 250ms, [&] { return !sess.ch.empty() || sess.ended; });
        if (sess.ended) return;
        // The whole queue is taken under the lock and written after its release, so a slow client
        // doesn't hold up the POSTs that add replies.
        out.swap(sess.ch);
      }
      sess.cv.notify_all();  // room in the queue for waiting POSTs
      for (const std::string& reply : out)
        if (!sink.write("event: message\ndata: " + reply + "\n\n")) return;
      if (!sink.alive() || (conn != nullptr && conn->closed())) return;
    }
  });
}

void handleMessages(web::Response& w, web::Request& r) {
  if (r.method == "OPTIONS") {
    w.setStatus(204);
    return;
  }
  if (r.method != "POST") {
    plainText(w, 405, "POST required");
    return;
  }
  const std::string sid = r.queryValue("sessionId");
  std::shared_ptr<SSESession> s;
  const std::shared_ptr<SSETable> table = sseTable();
  {
    std::lock_guard lk(table->mu);
    auto it = table->sessions.find(sid);
    // A POST from another host gets the same 404 as an unknown id. The shared pointer keeps the
    // session's data alive for this request even if the stream ends meanwhile.
    if (it != table->sessions.end() && it->second->owner == remoteHost(r.remoteAddr))
      s = it->second;
  }
  if (!s) {
    plainText(w, 404, "session not found");
    return;
  }
  // Set before the body is read, so the idle time counts from the request's arrival. Writing a
  // reply to the stream doesn't renew it.
  s->lastUse = nowMs();
  web::BodyRead body = r.readBody(kMcpBodyLimit);
  if (body.busy) {
    plainText(w, 503, web::kBodyBusyText);
    return;
  }
  if (!body.ok()) {
    plainText(w, 400, body.bad ? "bad request: malformed chunked body" : "invalid JSON");
    return;
  }
  auto decoded = decodeMcpReq(body.bytes);
  if (!decoded) {
    plainText(w, 400, decoded.isNotSupported() ? std::string(kBatchRefusal) : "invalid JSON");
    return;
  }
  McpReq req = std::move(*decoded);
  {
    // The client's identity is stored by "initialize" and copied into later requests. POSTs of one
    // session can run at the same time, so both the write and the copy need the lock.
    std::lock_guard lk(table->mu);
    if (req.method == "initialize") {
      McpClient c;
      c.Name = mcpClientName(req.params);
      c.Tag = clientTag("sse-" + s->id);
      c.Conn = "sse:" + s->id;
      s->client = c;
    }
    req.client = s->client;
  }
  // The header and the replay mark apply to this request's copy only; the session's stored client
  // keeps what "initialize" gave it.
  if (std::string d = cleanAgentName(r.header("X-Zorvane-Agent")); !d.empty())
    req.client.Declared = d;
  req.client.Replay = mcpReplayRequest(r);
  // A waiting tool ends when this POST's connection closes or the session's
  // stream ends (its answer would have nowhere to go).
  req.wait = [conn = r.conn, s](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      {
        std::lock_guard lk(s->mu);
        if (s->ended) return true;
      }
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<std::chrono::steady_clock::duration>(left, 100ms));
      if (conn != nullptr) {
        if (conn->waitClosed(step)) return true;
      } else {
        std::this_thread::sleep_for(step);
      }
    }
  };
  // Uses the store, root and profile fixed when the stream was opened, so a project change since
  // then doesn't reach an open session.
  McpResp resp = dispatchProfile(s->st, s->sdb, s->root, s->profile, req);
  logLine("MCP | " + projects::determineSender(r) + " | " + logName(req));
  if (resp.noReply) {
    w.setStatus(202);
    return;
  }
  std::string text = encodeMcpResp(resp);
  // The time for finding room starts after the tool has answered, so a long call doesn't use it
  // up.
  const auto until = std::chrono::steady_clock::now() + projects::services().messagesWait.load();
  std::unique_lock lk(s->mu);
  for (;;) {
    // Tested on each pass before the queue size: finish clears the queue, so an ended session
    // would otherwise look as if it had room for a reply that no one will read.
    if (s->ended) {
      lk.unlock();
      plainText(w, 404, "session not found");
      return;
    }
    if (s->ch.size() < kSSEQueueSize) {
      s->ch.push_back(std::move(text));
      lk.unlock();
      s->cv.notify_all();
      // 202 says only that the reply is queued; the reply itself travels on the stream.
      w.setStatus(202);
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      lk.unlock();
      plainText(w, 503, "MCP session is not consuming its stream");
      return;
    }
    // Capped at 250 ms so that a closed POST is noticed. A wake-up promises no room, since another
    // POST may have taken it, so the loop checks again.
    s->cv.wait_for(lk, std::min<std::chrono::steady_clock::duration>(until - now, 250ms));
    if (r.conn != nullptr && r.conn->closed()) return;  // this POST's own request ended
  }
}

std::string mcpHandlerRoot() {
  return handlerRoot();
}

size_t sseSessionCount() {
  const std::shared_ptr<SSETable> table = sseTable();
  std::lock_guard lk(table->mu);
  return table->sessions.size();
}

// Running streams read the value on each pass, so a new time also applies to streams already open
// on this table.
void setSSEIdleTimeout(std::chrono::milliseconds idle) {
  sseTable()->idleMs = idle.count();
}

}  // namespace zv::mcp
