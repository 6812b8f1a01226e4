// GET /api/project/{id}/brief: the agent brief over REST. A request that
// names a topic, files (files=, file=) or sets agent_brief gets the agent
// brief (apiAgentBrief): the AgentBrief record as JSON, or with format=text
// {"format":"text","chars":…,"text":…}. The served size goes to the savings
// log; unless dry=1, the certified code shown is recorded as delivered to the
// caller's session and the records shown count as read. Any other request is
// the free-text task brief (taskbrief.h) of q= in lang= (first values):
// {"q","chars","text"}, recorded in the savings log as "brief"; an unknown
// project is 404 "project not found" and records nothing.
//
// Thread-safety: handlers keep no state of their own; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/timefmt.h"

namespace zv::briefs {

// True when the request asks for the agent brief: a non-blank "topic" or
// "files", any "file", else "agent_brief" read as a flag (1, true, yes, all).
bool agentBriefWanted(const web::Request& r);

// The agent form for a project id: 404 "project not found", else 200.
void apiAgentBrief(HttpResponse& w, web::Request& r, const std::string& project);
// The same with the clock given (title, delivery time).
void apiAgentBrief(HttpResponse& w, web::Request& r, const std::string& project, SysTime now);

// The route: the agent form, else the task brief.
void apiBrief(HttpResponse& w, web::Request& r, const std::string& project);
// The same with the clock given (title, recent edits, delivery time).
void apiBrief(HttpResponse& w, web::Request& r, const std::string& project, SysTime now);

}  // namespace zv::briefs
