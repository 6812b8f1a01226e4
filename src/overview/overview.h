// The super-overview: the dashboard's day-by-day chart of a project over a
// window of one to eight local days, as a tree of seven levels (day, person,
// task or off-plan, user request, session or system, stretch, step), each
// node with its span, state, time line and marks, plus the "now" totals and
// the tasks waiting on other tasks.
//
// One answer builds one model (ovModel) from the session trees of the
// window's days (the session tree service and its cache), the live planner's
// minute records and links, the user requests and the tasks the view may
// show; the model answers one node (answer) and is dropped. The route
// GET /api/project/{id}/overview (apiSuperOverview) resolves the window, the
// caller's role and view, and writes the answer.
//
// Thread-safety: a model belongs to the request that built it and is never
// shared; the functions here take no lock (the stores and caches they read
// guard themselves).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/settings.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "sessiontree/sessiontree.h"
#include "tasks/depstates.h"
#include "tasks/task.h"
#include "views/ovplans.h"
#include "views/requests.h"
#include "web/request.h"

namespace zv::overview {

using sessiontree::STNode;
using sessiontree::STSession;
using sessiontree::STView;
using tasks::Task;
using views::OVPlan;
using views::OVRequest;
using views::OVWait;
using views::plHoursCfg;

// ---- Records -------------------------------------------------------------------

struct OVSeg {
  SysTime From{}, To{};
  std::string State;  // work, wait, idle, off, err
  int64_t Steps = 0;
  bool operator==(const OVSeg&) const = default;
};

struct OVMark {
  SysTime At{};
  std::string Kind;  // commit, claim, msg, err, end
  std::string Text;
};

struct OVCount {
  int64_t Steps = 0, Reads = 0, Edits = 0, Commands = 0, Errors = 0, Tokens = 0;
  double CostUSD = 0;
};

struct OVUpd {
  SysTime At{};
  std::string By;
  int64_t Pct = 0;
  std::string Health, Note;
};

struct OVVersion {
  SysTime At{};
  std::string By, Lane, Text, Reason;
};

struct OVDaily {
  std::string Day;
  int64_t Expected = 0;
  std::optional<int64_t> Done;
};

struct OVCrumb {
  std::string ID;
  int Level = 0;
  std::string Kind, Title;
};

struct OVNode {
  std::string ID, Parent;
  int Level = 0;
  std::string Kind, Title, Sub;
  SysTime From{}, To{};
  std::string State;
  std::optional<OVCount> Count;
  bool HasChildren = false;
  std::string TaskID, Key, Assignee;
  std::optional<OVPlan> M, U;
  std::optional<int64_t> Expected, Done;
  bool Off = false;
  SysTime RealFrom{}, RealTo{};
  std::string Status;
  std::vector<OVUpd> Updates;
  std::vector<OVVersion> Versions;
  std::vector<OVDaily> Daily;
  int64_t Agents = 0;
  std::vector<tasks::TaskDep> Deps;
  std::string Blocked;
  std::vector<std::string> Delivers;
  std::string Text, By, TaskKey;
  bool Open = false;
  std::string Session;
  bool Main = false;
  std::string Launcher, Model, SubType, Request;
  std::vector<OVSeg> Segs;
  std::vector<OVMark> Marks;
  int64_t Vote = 0;
  std::optional<STNode> Leaf;
  std::vector<OVNode> Children;
};

struct OVNow {
  int64_t Working = 0, Waiting = 0, Idle = 0, Errors = 0;
  std::vector<std::string> Late;
  int64_t OffPlan = 0, Expected = 0, Done = 0, Planned = 0;
};

struct OVView {
  std::string Project, Day;
  SysTime From{}, To{}, At{};
  std::string View, Role;
  bool Team = false;
  std::string Me, Res;
  int WorkFrom = 8, WorkTo = 20;
  int64_t IdleMin = 10;
  OVNode Node;
  std::vector<OVCrumb> Path;
  std::vector<OVNode> Children, Requests;
  std::string Selected;
  std::vector<std::string> Sources;
  std::optional<OVNow> Now;
  std::vector<OVWait> Waits;
};

// RFC 3339 in the local offset, fraction trimmed.
std::string ovTime(SysTime t);
Json ovNodeToJson(const OVNode& n);
Json ovViewToJson(const OVView& v);

// ---- Plans and progress over the task record -------------------------------------

SysTime ovPlanStart(const plHoursCfg& cfg, const Task& t);
bool ovTaskInWindow(SysTime from, SysTime to, const plHoursCfg& cfg, const Task& t);
// The earlier start and the later end, a zero bound of the first pair ignored.
std::pair<SysTime, SysTime> ovSpan(SysTime from, SysTime to, SysTime otherFrom, SysTime otherTo);
std::vector<OVVersion> ovVersions(const Task& t);
std::vector<OVDaily> ovDaily(const std::optional<OVPlan>& m, const std::optional<OVPlan>& u,
                             SysTime now, const Task& t);

// ---- Time-line operations ----------------------------------------------------------

using OVSpanT = std::pair<SysTime, SysTime>;
std::vector<OVSeg> ovAppend(std::vector<OVSeg> segs, SysTime from, SysTime to,
                            const std::string& state, int64_t steps);
std::vector<OVSeg> ovWaitSplit(const std::vector<OVSeg>& segs, const std::vector<OVSpanT>& spans);
std::vector<OVSeg> ovClipIdle(const std::vector<OVSeg>& segs, const std::vector<OVSpanT>& spans);
std::string ovState(const std::string& laneState);
// The local days of [from, to), at most 8.
std::vector<std::string> ovDays(SysTime from, SysTime to);

// ---- The model -----------------------------------------------------------------------

using OVTreeFn = std::function<std::shared_ptr<const STView>(
    const std::string& day, const std::string& session, int64_t limit)>;

struct ovIn {
  std::string id, root;
  projects::SessionsDBPtr sdb;
  SysTime now{}, from{}, to{};
  int64_t bucket = 1;
  plHoursCfg cfg;
  std::string view = "member", role = "personal";
  bool team = false, admin = false;
  std::string me;
  std::vector<Task> tasks, all;
  OVTreeFn tree;
};

struct ovSess {
  STSession st;
  SysTime from{}, to{};
  bool open = false;
  std::vector<OVSeg> segs;
  std::vector<OVMark> marks;
  OVCount count;
  std::string req, task;
  std::vector<std::string> kids, days;
};

// A status and message of a node that cannot be opened (0: opened).
struct OVResult {
  int status = 0;
  std::string message;
};

class ovModel {
 public:
  ovIn in;
  std::unordered_map<std::string, ovSess> sess;
  std::vector<std::string> order;
  std::vector<OVRequest> reqs;
  std::map<std::string, SysTime> reqEnd;
  std::unordered_map<std::string, Task> tasks;
  std::vector<std::string> taskIDs;
  std::vector<STNode> system;

  void addSession(const std::string& day, const STSession& s);
  SysTime edge() const;

  OVNode taskNode(bool full, const Task& t);
  OVNode sessNode(const std::string& id, SysTime from = {}, SysTime to = {}) const;
  OVNode reqNode(const OVRequest& r) const;
  OVNow nowLine(const std::vector<OVNode>& taskNodes) const;

  OVResult answer(const std::string& node, OVView& v);

 private:
  std::optional<tasks::TaskKeyIndex> depKey_;
  // The tree's day level.
  OVNode dayNode() const;
  std::vector<OVNode> dayChildren(std::vector<OVNode>& taskNodes);
  OVNode taskWithAgents(const std::string& id);
  OVNode personNode(const std::string& name, const std::vector<OVNode>& taskNodes) const;
  std::vector<OVNode> teamPersons(const std::vector<OVNode>& taskNodes) const;
  std::optional<OVNode> offNode() const;
  OVNode sysNode(bool withCount) const;
  void personCrumb(std::vector<OVCrumb>& path, const std::string& assignee) const;
  OVResult teamOpen(const std::string& node, OVView& v);
  // Deeper nodes.
  OVResult openTask(const std::string& id, OVView& v);
  OVResult openOff(OVView& v);
  OVResult openRequest(const std::string& id, OVView& v);
  OVResult openSession(const std::string& code, OVView& v);
  OVResult openTratto(const std::string& id, const std::string& selected, OVView& v);
  OVResult openStep(const std::string& rest, const std::string& whole, OVView& v);
  void sessPath(std::vector<OVCrumb>& path, const std::string& code) const;
  std::vector<OVNode> tratti(const std::string& code) const;
  std::vector<OVNode> steps(const std::string& code, SysTime from, SysTime to) const;
  std::vector<OVNode> sysSteps() const;
  const Task* windowTask(const std::string& id) const;
};

ovModel buildOVModel(ovIn in);

// ---- Node builders used by the model -----------------------------------------------

OVCrumb ovCrumb(const OVNode& n);
OVNode ovStepNode(const std::string& code, const std::string& parent, const STNode& n);
// The text after "x:": the session part, the instant, success.
bool ovStepID(const std::string& rest, std::string& code, SysTime& at);
void ovSortByFrom(std::vector<OVNode>& nodes);

// ---- The route ------------------------------------------------------------------------

// The window of the "day" and "to" parameters at now: the day text, local
// midnight of the first day and of the day after the last (at most eight
// calendar days later), or the 400 of a malformed parameter.
struct OVWindow {
  OVResult result;
  std::string day;
  SysTime from{}, to{};
};
OVWindow ovWindow(const std::string& day, const std::string& to, SysTime now);

// The five parameters (node, day, to, view, res), trimmed.
using OVParams = std::map<std::string, std::string>;
// Builds the answer; status 0 on success, else the status and message.
OVResult overviewFor(const std::string& projectID, const AppProject& p, const OVParams& params,
                     SysTime now, OVView& out);
// GET /api/project/{id}/overview
void apiSuperOverview(web::Response& w, web::Request& r, const std::string& project);

// The recorder of the prompt path: a prompt of a main session becomes a user
// request (nothing for an empty or slash-command text, a code without "-", an
// unknown session or a sub-agent).
void overviewRequestOnPrompt(const std::string& root, const projects::SessionsDBPtr& sdb,
                             std::string_view code, std::string_view prompt, SysTime at);

// Registers the route and the prompt recorder.
Status installOverview();

}  // namespace zv::overview
