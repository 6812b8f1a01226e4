#include "agents/hookroute.h"

#include <nlohmann/json.hpp>

#include "agents/hookdupe.h"
#include "agents/hookstatus.h"
#include "agents/sessionhook.h"
#include "base/text.h"
#include "projects/movedroots.h"
#include "projects/roots.h"
#include "web/routes.h"

namespace zv::agents {

namespace {

void reply(web::Response& w, std::string_view text) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setStatus(200);
  w.write(text);
}

// What routing reads of the hook (its working folder and the tool's paths),
// taken from the decoded body so that a large tool response is not decoded a
// second time.
std::string routingPart(const Json& hook) {
  Json o = Json::object();
  if (const Json* c = findKeyCI(hook, "cwd")) o["cwd"] = *c;
  if (const Json* t = findKeyCI(hook, "tool_input")) o["tool_input"] = *t;
  return encodeJSON(o);
}

}  // namespace

void handleHook(web::Response& w, web::Request& r) {
  if (r.method != "POST") {
    writeErr(w, 405, "POST the hook input");
    return;
  }
  web::BodyRead body = r.readBody(kHookBodyMax);
  if (!body.ok()) return reply(w, kHookSkipTooBig);
  std::string_view text = trimSpace(body.bytes);
  if (text.empty() || text.front() != '{') return reply(w, kHookSkipNotObject);
  Result<Json> hook = parseJSON(text);
  if (!hook || !hook->is_object()) return reply(w, kHookSkipNotObject);

  const std::string claimed(trimSpace(r.header("X-Zorvane-Root")));
  if (claimed.empty()) return reply(w, kHookSkipNoRoot);
  const std::string routed = projects::hookRouteRoot(claimed, routingPart(*hook), nowTime());
  if (routed.empty()) return reply(w, projects::kHookSkipNotRegistered);
  projects::OpenedRoot sf = projects::openRoot(routed);
  // A root that names no project and an index that cannot open are both
  // refusals of the resolution, never read from a text.
  if (sf.refusal != projects::RootRefusal::None || !sf.sdb)
    return reply(w, projects::kHookSkipNotRegistered);
  const std::string& root = sf.root;

  const std::string eventHeader = r.header("X-Zorvane-Event");
  if (hookDupeParsed(root, eventHeader, *hook, nowTime())) return reply(w, "ok duplicate");

  SessionHookArgs args;
  args.event = std::string(trimSpace(eventHeader));
  args.agentType = std::string(trimSpace(r.header("X-Zorvane-Agent-Type")));
  args.zvTs = std::string(trimSpace(r.header("X-Zorvane-TS")));
  args.hook = &*hook;
  std::string session = getStringCI(*hook, "session_id");
  hooksStatusMark(args.agentType, args.event, session, nowTime());
  hooksStatusMarkRoot(root, args.agentType, nowTime());
  reply(w, sessionHookRun(args, sf.sdb, root, nowTime()));
}

Status installHookRoute() {
  return web::setRouteHandler("handleHook", [](web::Response& w, web::Request& r,
                                               const web::RouteArgs&) { handleHook(w, r); });
}

}  // namespace zv::agents
