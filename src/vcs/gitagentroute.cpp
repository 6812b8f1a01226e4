#include "vcs/gitagentroute.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/agentname.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/services.h"
#include "vcs/gitagent.h"
#include "web/agentident.h"
#include "web/notfound.h"

namespace zv::vcs {

namespace {

struct CommitGateSeam {
  std::mutex mu;
  CommitGateFn fn;  // guarded by mu
};

CommitGateSeam& commitGateSeam() {
  return projects::services().state<CommitGateSeam>();
}

CommitGateFn commitGate() {
  CommitGateSeam& s = commitGateSeam();
  std::lock_guard lk(s.mu);
  return s.fn;
}

// A decoded door body: the object, or nullopt after an answer was written.
struct DoorCall {
  std::string root;
  std::string raw;
  Json body;
};

std::optional<DoorCall> beginDoor(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return std::nullopt;
  }
  web::BodyRead b = r.readBody(kGitAgentBodyLimit);
  if (b.busy) {
    writeErr(w, 503, web::kBodyBusyText);
    return std::nullopt;
  }
  if (b.tooLarge) {
    writeErr(w, 413, "request body too large");
    return std::nullopt;
  }
  Result<Json> parsed = b.failed ? Result<Json>(Status::error("body")) : parseJSON(b.bytes);
  if (!parsed || !parsed->is_object()) {
    writeErr(w, 400, "invalid JSON body");
    return std::nullopt;
  }
  return DoorCall{p->Path, std::string(b.bytes), std::move(*parsed)};
}

// The text field (absent or null: ""); false for another type.
bool textField(const Json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool flagField(const Json& body, const char* key, bool& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool listField(const Json& body, const char* key, std::vector<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const Json& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// The agent rule; true when it refused (the answer written).
bool refused(web::Response& w, std::string_view tool, const DoorCall& c) {
  AgentRefusal ar = agentRefusal(tool, c.raw);
  if (!ar.refuse) return false;
  web::writeToolResult(w, false, ar.text);
  return true;
}

void answer(web::Response& w, const GitOpReply& rep) {
  web::writeToolResult(w, rep.success, rep.reply, {}, rep.team ? &*rep.team : nullptr);
}

}  // namespace

void apiGitCommit(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
  std::optional<DoorCall> c = beginDoor(w, r, a.project);
  if (!c) return;
  std::string message, agent;
  std::vector<std::string> paths;
  if (!textField(c->body, "message", message) || !listField(c->body, "paths", paths) ||
      !textField(c->body, "agent", agent)) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  if (refused(w, "git_commit", *c)) return;
  const std::string who(trimSpace(agent));
  if (CommitGateFn gate = commitGate())
    if (std::string held = gate(c->root, message, paths, who); !held.empty()) {
      web::writeToolResult(w, false, held);
      return;
    }
  answer(w, gitAgentCommit(c->root, message, paths, who));
}

void setCommitGate(CommitGateFn fn) {
  CommitGateSeam& s = commitGateSeam();
  std::lock_guard lk(s.mu);
  s.fn = std::move(fn);
}

void apiGitPush(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
  std::optional<DoorCall> c = beginDoor(w, r, a.project);
  if (!c) return;
  std::string remote, branch, agent;
  if (!textField(c->body, "remote", remote) || !textField(c->body, "branch", branch) ||
      !textField(c->body, "agent", agent)) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  if (refused(w, "git_push", *c)) return;
  answer(w, gitAgentPush(c->root, remote, branch, std::string(trimSpace(agent))));
}

void apiGitBranch(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
  if (r.method == "GET") {
    std::optional<AppProject> p = projectByID(a.project);
    if (!p) {
      writeErr(w, 404, "project not found");
      return;
    }
    answer(w, gitAgentBranch(p->Path, "", false, false, web::resolveAgent(r).Name));
    return;
  }
  std::optional<DoorCall> c = beginDoor(w, r, a.project);
  if (!c) return;
  std::string name, agent;
  bool create = false, allowDirty = false;
  if (!textField(c->body, "name", name) || !flagField(c->body, "create", create) ||
      !flagField(c->body, "allow_dirty", allowDirty) || !textField(c->body, "agent", agent)) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  if (refused(w, "git_branch", *c)) return;
  answer(w, gitAgentBranch(c->root, name, create, allowDirty, std::string(trimSpace(agent))));
}

Status installGitAgentRoutes() {
  if (Status st = web::setProjectHandler("apiGitCommit", apiGitCommit); !st.isOk()) return st;
  if (Status st = web::setProjectHandler("apiGitPush", apiGitPush); !st.isOk()) return st;
  return web::setProjectHandler("apiGitBranch", apiGitBranch);
}

}  // namespace zv::vcs
