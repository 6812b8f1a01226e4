// The REST doors of the write road: POST /api/project/{id}/file-edit
// (apiFileEdit) and the steps it shares with the file operations' door.
//
// A door: 404 "project not found"; the body read up to 64 MiB (413 "request
// body too large (max 67108864 bytes)", 503 while the body budget is used
// up, 400 for a broken body); 400 "invalid JSON body" for a body that does
// not decode; the agent rule (agentRefusal with the door's operation name)
// answered as {"ok": false, "message": …} with status 200; the road; then
// the messages waiting for the agent put in front of the message, one
// savings record (briefServed) and the operation answer of writeToolResult
// (status 200).
//
// The savings record is written by the function the program installs
// (setAgentWriteServed; nothing is recorded until then), so this area needs
// nothing of the knowledge layer.
//
// Thread-safety: handlers hold no lock of their own; the served function is
// behind a mutex and called outside it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "projects/teamstub.h"
#include "web/request.h"

namespace zv::index {
struct Store;
}
namespace zv::projects {
class SessionsDB;
}

namespace zv::writes {

inline constexpr size_t kAgentWriteBodyLimit = size_t{64} << 20;  // 67108864

// One call of a door after its body was read.
struct AgentWriteCall {
  std::string project;                        // the project word
  std::string root;                           // the project's folder
  std::string raw;                            // the body as received
  std::shared_ptr<index::Store> store;        // none when it cannot be opened
  std::shared_ptr<projects::SessionsDB> sdb;  // may be none
  std::string sender;                         // determineSender
  std::string session;                        // the caller's agent session, or ""
};

// Steps 1–2: the project and the body. nullopt when an answer was written.
std::optional<AgentWriteCall> beginAgentWrite(web::Response& w, web::Request& r,
                                              const std::string& project);

// The agent rule with the operation name: true (the answer written) when it
// refuses.
bool refuseAgentWrite(web::Response& w, const AgentWriteCall& c, std::string_view op);

// The last steps: the waiting messages of the agent (trimmed) in front of the
// message (only for the session the codename is bound to: another session
// naming it leaves them waiting), the savings record (tool, query, sender, 0 characters) and the
// operation answer with the extra fields and the team link's refusal, when it
// refused the operation (web::writeToolResult).
void finishAgentWrite(web::Response& w, const AgentWriteCall& c, std::string_view tool,
                      std::string_view agent, bool ok, std::string message,
                      std::string_view servedQuery,
                      const std::vector<std::pair<std::string, Json>>& extra = {},
                      const projects::TeamWriteRefusal* team = nullptr);

// POST file-edit.
void apiFileEdit(web::Response& w, web::Request& r, const std::string& project);

// The savings record writer (knowledge::briefServed in the program).
using AgentWriteServedFn =
    std::function<void(const std::shared_ptr<projects::SessionsDB>& sdb, std::string_view tool,
                       std::string_view query, std::string_view sender, size_t length)>;
void setAgentWriteServed(AgentWriteServedFn fn);

}  // namespace zv::writes
