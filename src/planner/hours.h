// The hours view of the live planner: one lane per task that sessions are
// bound to, over a range of local days, cut into buckets of 60 minutes (up to
// 31 days) or of 1 minute (up to 2 days), aligned to local time with the zone
// offset in effect at the range's start. A bucket is "work" (tool calls, or a
// pause shorter than the idle limit), "stall" (a longer pause inside the
// working hours), "off" (a longer pause outside them) or "error" (failed
// calls or refused locks). Beside the lanes, the state now: the agents
// working, the open tasks stalled or in error. Also the live planner's
// answer of the tasks' live route and the links a merged proposal hands on.
//
// Thread-safety: read-only over the links, the session registry and the day
// records; runs on the request's thread and takes no planner lock (moving
// links takes plannerLiveMu alone).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "planner/dayrec.h"
#include "planner/segments.h"
#include "views/ovplans.h"
#include "web/request.h"

namespace zv::planner {

using views::plHoursCfg;

struct plHourSeg {
  SysTime from{}, to{};
  std::string state;  // work, stall, off or error
  int64_t steps = 0;
  int64_t errors = 0;
  bool operator==(const plHourSeg&) const = default;
};

struct plHourLane {
  SysTime start{}, end{};
  bool open = false;
  std::string state;
  std::string agent;
  SysTime lastStep{};
  std::vector<plHourSeg> segs;
};

struct plHoursStalled {
  std::string task, key, agent;
  SysTime since{};
};

Json plHourSegToJson(const plHourSeg& s);
Json plHourLaneToJson(const plHourLane& l);

// The query's overrides ("idle_min", "hours") of a request.
views::plHoursQuery plHoursQueryOf(const web::Request& r);

// Failed tool calls, and refused-lock or failed-file events, per minute of
// the sessions between the minutes of from and to (both inclusive).
struct plErrMinutes {
  std::map<int64_t, int64_t> errs, evs;
};
plErrMinutes plannerHoursErrMinutes(const SessionsDBPtr& sdb, const std::vector<std::string>& codes,
                                    SysTime from, SysTime to, SysTime now);

// The segments of a lane over [from, to); errs and evs may be null.
std::vector<plHourSeg> plannerHoursLane(const std::vector<plLiveStep>& steps,
                                        const std::map<int64_t, int64_t>* errs,
                                        const std::map<int64_t, int64_t>* evs, SysTime start,
                                        int64_t bucketMin, SysTime from, SysTime to,
                                        const plHoursCfg& cfg);

// Adds the hours view's fields to the answer.
void plannerHoursAdd(Json& answer, const web::Request& r, const std::string& root,
                     const SessionsDBPtr& sdb, const std::vector<tasks::Task>& list, SysTime now,
                     PlStepsMemo* memo = nullptr);

// The live route's fields: "live" and, when "res" is "hour" or "min", the
// hours view.
void plannerLiveView(Json& answer, const web::Request& r, const std::string& root,
                     const SessionsDBPtr& sdb, const std::vector<tasks::Task>& list, SysTime now);

// Points every link of the task fromID to the task `to` (under plannerLiveMu).
void plannerLiveMoveLinks(const SessionsDBPtr& sdb, std::string_view fromID, const tasks::Task& to,
                          bool personal);

// The paths claimed now by the sessions bound to the task.
std::vector<std::string> plannerBoundClaims(const std::string& root, const SessionsDBPtr& sdb,
                                            std::string_view taskID, SysTime now);

}  // namespace zv::planner
