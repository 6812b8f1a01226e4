// Person-only requests: the changes to a project's record that only the
// person at the machine decides (archiving the live timeline, deleting journal
// entries). A caller with a dashboard session is the person and is served at
// once; any other caller (an agent, a script, the command-line client) has its
// request held as an item of the project's review queue, which only a
// dashboard session can approve. So the person's own command-line call works
// too: it is confirmed with one click on the dashboard's Reviews page.
//
// Two tables of the run: the hold (the review queue's writer, installed by the
// write side) and the appliers by kind (installed by the areas that own the
// changes), called when the person approves an item of that kind.
//
// Thread-safety: the tables live in the run's services object behind a mutex;
// the functions are copied out and called without it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/httpreq.h"
#include "base/json.h"
#include "base/result.h"

namespace zv::projects {

inline constexpr const char* kPersonConfirmCode = "confirm_on_dashboard";

struct PersonRequest {
  std::string kind;     // "archive", "journal_delete"
  std::string summary;  // what the person sees in the queue
  Json params = Json::object();
  std::string agent;  // the caller's codename, "" when none
};

// Set on a request by the HTTP front when it carries a dashboard session.
inline constexpr const char* kCtxPersonSession = "ctxPersonSession";
// True when the front marked the request as the person's (a dashboard session).
bool personSession(const web::Request& r);

// Queues the request for the person; the held item's id.
using PersonHoldFn =
    std::function<Result<std::string>(const std::string& root, const PersonRequest& req)>;
void setPersonHold(PersonHoldFn fn);
// Fails when no hold is installed (the request is then simply refused).
Result<std::string> holdForPerson(const std::string& root, const PersonRequest& req);

// "⏸ [person_required] <what> is the person's decision: it waits in Zorvane →
// Reviews (<id>) until they confirm it there. Nothing was changed yet."
std::string personHeldText(const std::string& what, const std::string& id);

// Applies a confirmed request: the answer text, or the refusal.
using PersonApplyFn = std::function<Result<std::string>(const std::string& root, const Json& params,
                                                        const std::string& approver)>;
void setPersonApplier(const std::string& kind, PersonApplyFn fn);
std::optional<PersonApplyFn> personApplier(const std::string& kind);

}  // namespace zv::projects
