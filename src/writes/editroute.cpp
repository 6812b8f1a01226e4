/*
 * Serves the REST file-edit call and provides the steps it shares with the other write doors.
 * beginAgentWrite finds the project and reads the body, refuseAgentWrite applies the agent rule,
 * and finishAgentWrite adds waiting messages, records the write and answers. The first two tell
 * the caller when they have already written an answer; the caller must then return, or the
 * response would be answered twice.
 */
#include "writes/editroute.h"

#include <fmt/format.h>

#include "base/agentname.h"
#include "base/http_iface.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/store.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "web/agentident.h"
#include "web/notfound.h"
#include "writes/agentmsg.h"
#include "writes/codenamebind.h"
#include "writes/editrequest.h"
#include "writes/pipeline.h"

namespace zv::writes {

namespace {

// The savings record of a served write, a seam of the run.
struct ServedSeam {
  Seam<AgentWriteServedFn> fn;
};

void writeRefusal(web::Response& w, const std::string& text) {
  web::writeToolResult(w, false, text);
}

}  // namespace

void setAgentWriteServed(AgentWriteServedFn fn) {
  projects::services().state<ServedSeam>().fn.set(std::move(fn));
}

std::optional<AgentWriteCall> beginAgentWrite(web::Response& w, web::Request& r,
                                              const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return std::nullopt;
  }
  web::BodyRead b = r.readBody(kAgentWriteBodyLimit);
  if (b.busy) {
    writeErr(w, 503, web::kBodyBusyText);
    return std::nullopt;
  }
  if (b.tooLarge) {
    writeErr(w, 413, fmt::format("request body too large (max {} bytes)", kAgentWriteBodyLimit));
    return std::nullopt;
  }
  if (b.failed) {
    writeErr(w, 400, "invalid JSON body");
    return std::nullopt;
  }
  AgentWriteCall c;
  c.project = project;
  c.root = p->Path;
  // The call keeps its own copy of the body, because the BodyRead ends with this function.
  c.raw = std::string(b.bytes);
  projects::ProjectHandles& h = projects::services().handles();
  // A store that cannot be opened does not stop the write: c.store stays empty and the pipeline
  // has to cope with none.
  if (auto st = h.store(project); st) c.store = *st;
  c.sdb = h.sdb(project);
  c.sender = projects::determineSender(r);
  c.session = web::agentSessionOfRequest(r);
  return c;
}

bool refuseAgentWrite(web::Response& w, const AgentWriteCall& c, std::string_view op) {
  AgentRefusal ar = agentRefusal(op, c.raw);
  if (!ar.refuse) return false;
  writeRefusal(w, ar.text);
  return true;
}

void finishAgentWrite(web::Response& w, const AgentWriteCall& c, std::string_view tool,
                      std::string_view agent, bool ok, std::string message,
                      std::string_view servedQuery,
                      const std::vector<std::pair<std::string, Json>>& extra,
                      const projects::TeamWriteRefusal* team) {
  const std::string reader(trimSpace(agent));
  std::string block;
  if (!reader.empty() && useCodename(c.root, reader, c.session).ok) {
    block = agentMsgDeliveryBlock(c.root, reader);
    // The block is also handed to writeToolResult separately, since a team refusal answers with
    // its own message field and this joined text would not reach the agent.
    if (!block.empty()) message = block + "\n" + message;
  }
  const auto served = projects::services().state<ServedSeam>().fn.ref();
  // An empty function means that none was installed, and the write is answered without a record.
  if (*served) (*served)(c.sdb, tool, servedQuery, c.sender, 0);
  web::writeToolResult(w, ok, message, extra, team, block);
}

void apiFileEdit(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<AgentWriteCall> c = beginAgentWrite(w, r, project);
  if (!c) return;
  // Decoded before the agent rule, so a broken body gets status 400 and not a refusal with status
  // 200.
  Result<EditRequest> req = parseEditRequest(c->raw);
  if (!req) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  if (refuseAgentWrite(w, *c, "file_edit")) return;
  req->Raw = c->raw;
  req->BaseHash = std::string(trimSpace(req->BaseHash));
  EditOutcome out = editViaPipeline(c->root, c->store, req->RunID, *req);
  // Without a path in the outcome, the record names the file as the agent wrote it.
  const std::string query = out.path.empty() ? req->File : out.path;
  finishAgentWrite(w, *c, "file_edit", req->Agent, out.ok, std::move(out.answer), query, {},
                   out.team ? &*out.team : nullptr);
}

}  // namespace zv::writes
