/*
 * Works out which usage policy applies to a project root and turns it into caps, notices, page
 * JSON, timeline events and the manager's member table. A root in a team project goes by its team
 * alone; other roots go by the account policy, which is held in memory and in the store's meta
 * data. Today's tokens are summed from the session rows and shared for a short time. Setting the
 * account policy stores it, drops that sum and starts usagePolicyNote, which compares fingerprints
 * with those noted earlier and emits events for what changed. Each piece of shared state has its
 * own mutex.
 */
#include "usage/policy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <simdjson.h>
#include <set>

#include "base/gosafe.h"
#include "base/http_iface.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "usage/api.h"
#include "usage/costs.h"
#include "usage/rebuild.h"

namespace zv::usage {

namespace {

// A notice can lag behind the stored rows by up to this long.
constexpr auto kTodayCacheFor = std::chrono::seconds(20);
constexpr std::string_view kAccountPolicyMeta = "account_policy";
// One JSON object: a scope key such as "account" or "team:<id>" maps to "1" once seen, and
// "<scope>|<tool>" maps to the last fingerprint noted.
constexpr std::string_view kPolicySeenMeta = "policy_seen";

// loaded with an empty value means "known to have no policy", which is different from not having
// looked yet.
struct AccountPolicyState {
  std::mutex mu;
  bool loaded = false;                   // guarded by mu
  std::optional<TeamUsagePolicy> value;  // guarded by mu
};

// The day is kept beside the time because age alone is not enough: a sum taken at 23:59:55 is only
// ten seconds old at 00:00:05 but belongs to yesterday.
struct TodayTokensState {
  std::mutex mu;
  std::string day;                                       // guarded by mu
  std::optional<SysTime> at;                             // guarded by mu
  std::optional<std::map<std::string, int64_t>> tokens;  // guarded by mu
  int64_t reads = 0;                                     // guarded by mu
};

// Holds only a lock. It makes the read, compare and write of the noted fingerprints one step, so
// two overlapping runs cannot both report the same change.
struct PolicyNoteState {
  std::mutex mu;
};

// The state structs are looked up by type in projects::services(), so each struct type stands for
// one shared instance there.
template <class T>
T& state() {
  return projects::services().state<T>();
}

std::string lowerTrim(std::string_view s) {
  return asciiLower(trimSpace(s));
}

std::string toolLabelOrID(std::string_view tool) {
  std::string l = usageToolLabel(tool);
  return l.empty() ? std::string(tool) : l;
}

// The first cap of the tool covering the day.
const projects::TeamUsageCap* firstCap(const TeamUsagePolicy& p, std::string_view tool,
                                       std::string_view day) {
  // List order decides where periods overlap. The result points into p.caps, so the policy must
  // outlive it.
  for (const projects::TeamUsageCap& c : p.caps)
    if (c.tool == tool && usagePeriodCovers(c.periodStart, c.periodEnd, day)) return &c;
  return nullptr;
}

// Member stays unset for usageTeamPlansPerMember to fill in. The plan's warn and max tokens are
// not copied; usageMemberCapOf reads those from the policy itself.
std::vector<UsagePlan> plansOf(const TeamUsagePolicy& p) {
  std::vector<UsagePlan> out;
  for (const projects::TeamUsagePlan& x : p.plans) {
    UsagePlan u;
    u.ID = x.id;
    u.Tool = x.tool;
    u.Plan = x.plan;
    u.Name = x.name;
    u.MonthlyUSD = x.monthlyUSD;
    u.Metered = x.metered;
    u.PeriodStart = x.periodStart;
    u.PeriodEnd = x.periodEnd;
    out.push_back(std::move(u));
  }
  return out;
}

// The tokens of the day's raw rows by tool, read straight from the stored
// values (only "tool" and the five counted "tokens" fields are decoded; a
// value that does not read is skipped, as usageRawRowsForDays skips it).
std::map<std::string, int64_t> sumRawTokensOf(const std::string& day) {
  namespace od = simdjson::ondemand;
  std::map<std::string, int64_t> out;
  Result<projects::DbRef> db = usageDB();
  // A store that does not open gives an empty map, which callers see as nothing used today.
  if (!db) return out;
  od::parser parser;
  std::string buf;
  (void)(*db)->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kUsageSessionsBucket);
    if (b == nullptr) return Status::ok();
    auto c = b->cursor();
    // Keys begin with the day and a bar, so seek lands on the day's first row and the loop ends at
    // the first key of another day. Other days are never decoded.
    const std::string prefix = day + "|";
    for (bool ok = c->seek(prefix); ok && hasPrefix(c->key(), prefix); ok = c->next()) {
      const std::string_view v = c->value();
      // simdjson reads past the end of its input and needs that many extra bytes in the buffer, so
      // the value is copied into one that has them. The buffer only grows and serves every row.
      if (buf.size() < v.size() + simdjson::SIMDJSON_PADDING)
        buf.resize(v.size() + simdjson::SIMDJSON_PADDING);
      std::memcpy(buf.data(), v.data(), v.size());
      od::document doc;
      if (parser.iterate(simdjson::padded_string_view(buf.data(), v.size(), buf.size())).get(doc))
        continue;
      od::object o;
      if (doc.get_object().get(o)) continue;
      // This view points into memory the parser reuses for the next row, so it is turned into a
      // string below before the loop goes on.
      std::string_view tool;
      int64_t total = 0;
      bool bad = false;
      for (auto field : o) {
        std::string_view k;
        if (field.unescaped_key().get(k)) {
          bad = true;
          break;
        }
        if (k == "tool") {
          if (field.value().get_string().get(tool)) bad = true;
        } else if (k == "tokens") {
          od::object t;
          if (field.value().get_object().get(t)) {
            bad = true;
            break;
          }
          // Every member of "tokens" must be a whole number, also those not added up: one
          // fractional value drops the whole row.
          for (auto tf : t) {
            std::string_view tk;
            int64_t n = 0;
            if (tf.unescaped_key().get(tk) || tf.value().get_int64().get(n)) {
              bad = true;
              break;
            }
            // Reasoning tokens are not in this list. A row with input 100, output 10 and reasoning
            // 70 adds 110.
            if (tk == "input" || tk == "output" || tk == "cache_write" || tk == "cache_write_1h" ||
                tk == "cache_read")
              total += n;
          }
        }
        if (bad) break;
      }
      if (bad || tool.empty()) continue;
      // The sum is added only after the row was read to its end, so a row that turns bad halfway
      // leaves nothing behind.
      out[std::string(tool)] += total;
    }
    return Status::ok();
  });
  return out;
}

}  // namespace

// Caps for tools outside this list have no effect on notices, on the policy view or on change
// events, since those loop over it.
const std::vector<std::string>& usageCappedTools() {
  static const std::vector<std::string> t = {"claude_code", "codex", "gemini_cli"};
  return t;
}

// Both ends are included and an empty end is open. Comparing as text gives the order of dates
// because days are written year first with fixed width: start "2026-03-01" with no end covers that
// day and every later one.
bool usagePeriodCovers(std::string_view start, std::string_view end, std::string_view day) {
  return (start.empty() || start <= day) && (end.empty() || end >= day);
}

void setAccountUsagePolicy(std::optional<TeamUsagePolicy> p) {
  {
    // The lock covers only the change in memory and is released before the store is written and
    // the note pass is started.
    AccountPolicyState& s = state<AccountPolicyState>();
    std::lock_guard lk(s.mu);
    s.value = p;
    // Without this, a first call to accountUsagePolicy afterwards would read the store and could
    // replace the value just set.
    s.loaded = true;
  }
  (void)usageMetaPut(kAccountPolicyMeta, p ? projects::teamUsagePolicyToJson(*p) : Json(nullptr));
  usageBudgetCacheReset();
  // Started last, so the pass already gets the new policy when it calls accountUsagePolicy.
  goSafe("usage-policy-note", [] { usagePolicyNote(nowTime()); });
}

std::optional<TeamUsagePolicy> accountUsagePolicy() {
  AccountPolicyState& s = state<AccountPolicyState>();
  std::lock_guard lk(s.mu);
  if (!s.loaded) {
    // Set before the read, so a missing, null or failed read counts as "no policy" and is not
    // tried again until setAccountUsagePolicy is called. The lock is held meanwhile, and other
    // first callers wait for the result.
    s.loaded = true;
    Json j;
    if (usageMetaGet(kAccountPolicyMeta, j) && !j.is_null())
      s.value = projects::teamUsagePolicyFromJson(j);
  }
  return s.value;
}

UsagePolicyFor usagePolicyForRoot(const std::string& root) {
  UsagePolicyFor out;
  // A team project returns from this block in either case. If its team has no policy the result is
  // empty; the account policy is not used in its place.
  if (std::optional<projects::TeamProjectRef> tp = projects::teamProjectForRoot(root)) {
    std::optional<projects::TeamInfo> team = projects::teamByID(tp->teamID);
    if (team && team->usagePolicy) {
      out.policy = team->usagePolicy;
      out.scope = "team";
      std::string org(trimSpace(team->organization));
      out.org = org.empty() ? team->name : org;
    }
    return out;
  }
  if (std::optional<TeamUsagePolicy> a = accountUsagePolicy()) {
    out.policy = std::move(a);
    out.scope = "account";
  }
  return out;
}

std::map<std::string, UsageCap> usageEffectiveCaps(const std::string& root, std::string_view day) {
  std::map<std::string, UsageCap> out;
  UsagePolicyFor p = usagePolicyForRoot(root);
  if (!p.policy) return out;
  for (const std::string& tool : usageCappedTools()) {
    // The first cap covering the day decides, even when both its limits are zero. A 0/0 entry
    // ahead of a 100/200 one therefore leaves the tool without a cap.
    const projects::TeamUsageCap* c = firstCap(*p.policy, tool, day);
    if (c != nullptr && (c->warnTokens > 0 || c->maxTokens > 0))
      out[tool] = UsageCap{c->warnTokens, c->maxTokens};
  }
  return out;
}

// Looks for a cap made for this member, then for a plan of the tool that has limits. The policy's
// general caps are not consulted, and {0, 0} means no limit.
std::pair<int64_t, int64_t> usageMemberCapOf(const TeamUsagePolicy* p, std::string_view member,
                                             std::string_view tool, std::string_view day) {
  if (p == nullptr) return {0, 0};
  const std::string m = lowerTrim(member);
  // The first match is returned as it is. A member cap of 0/0 therefore frees that member from the
  // plan limits checked below, where a plan needs at least one positive limit to match.
  for (const projects::TeamUsageMemberCap& c : p->memberCaps)
    if (asciiLower(c.memberEmail) == m && c.tool == tool &&
        usagePeriodCovers(c.periodStart, c.periodEnd, day))
      return {c.warnTokens, c.maxTokens};
  for (const projects::TeamUsagePlan& x : p->plans)
    if (x.tool == tool && (x.warnTokens > 0 || x.maxTokens > 0) &&
        usagePeriodCovers(x.periodStart, x.periodEnd, day))
      return {x.warnTokens, x.maxTokens};
  return {0, 0};
}

// Gives nothing for an unknown project and where no policy applies. An empty project id asks for
// the account policy.
std::optional<UsagePolicyView> usagePolicyView(const std::string& projectID) {
  UsagePolicyFor p;
  if (!projectID.empty()) {
    std::optional<AppProject> proj = projectByID(projectID);
    if (!proj) return std::nullopt;
    p = usagePolicyForRoot(proj->Path);
  } else if (std::optional<TeamUsagePolicy> a = accountUsagePolicy()) {
    p.policy = std::move(a);
    p.scope = "account";
  }
  if (!p.policy) return std::nullopt;
  UsagePolicyView v;
  const Json pj = projects::teamUsagePolicyToJson(*p.policy);
  v.json["scope"] = p.scope;
  v.json["org"] = p.org;
  v.json["plans"] = pj["plans"];
  v.json["caps"] = pj["caps"];
  v.json["updated_at"] = p.policy->updatedAt;
  v.json["updated_by"] = p.policy->updatedBy;
  // What the page draws the caps against: the caps in force today and this
  // machine's tokens of today, per capped tool.
  const SysTime now = nowTime();
  const std::string today = usageDay(now);
  Json inForce = Json::object();
  for (const std::string& tool : usageCappedTools()) {
    const projects::TeamUsageCap* c = firstCap(*p.policy, tool, today);
    if (c != nullptr && (c->warnTokens > 0 || c->maxTokens > 0))
      inForce[tool] = {{"warn_tokens", c->warnTokens}, {"max_tokens", c->maxTokens}};
  }
  Json used = Json::object();
  // Without a cap in force the day's rows are not read and the object stays empty. Otherwise it
  // holds each tool with rows today, so it can name tools that in_force does not.
  if (!inForce.empty())
    for (const auto& [tool, n] : usageTodayTokens(now))
      used[tool] = n;
  v.json["today"] = today;
  v.json["in_force"] = std::move(inForce);
  v.json["today_tokens"] = std::move(used);
  v.plans = plansOf(*p.policy);
  return v;
}

// Pairs each plan current on the day with each remaining member: 2 plans and 3 members give 6
// entries. Members who were removed or have no address get none.
std::vector<UsagePlan> usageTeamPlansPerMember(const std::optional<TeamUsagePolicy>& p,
                                               const std::vector<UsageRosterMember>& roster,
                                               std::string_view day) {
  std::vector<UsagePlan> out;
  if (!p) return out;
  const std::vector<UsagePlan> current = usagePlansCurrent(plansOf(*p), day);
  for (const UsageRosterMember& m : roster) {
    const std::string email = lowerTrim(m.email);
    if (m.status == "removed" || email.empty()) continue;
    // The loop variable is a copy on purpose: it is given a member and moved away, while current
    // must stay whole for the next member.
    for (UsagePlan plan : current) {
      plan.Member = email;
      out.push_back(std::move(plan));
    }
  }
  return out;
}

std::map<std::string, int64_t> usageTodayTokens(SysTime now) {
  TodayTokensState& s = state<TodayTokensState>();
  const std::string today = usageDay(now);
  // The lock is held during the scan, so callers arriving together wait for one read and share its
  // result.
  std::lock_guard lk(s.mu);
  // The sum is reused only on the same local day, while younger than the limit, and if the clock
  // has not gone back. One taken at 12:00:00 serves until just before 12:00:20.
  if (s.tokens && s.at && s.day == today && now - *s.at < kTodayCacheFor && now >= *s.at)
    return *s.tokens;
  std::map<std::string, int64_t> out = sumRawTokensOf(today);
  ++s.reads;
  s.day = today;
  s.at = now;
  s.tokens = out;
  return out;
}

void usageBudgetCacheReset() {
  TodayTokensState& s = state<TodayTokensState>();
  std::lock_guard lk(s.mu);
  // Clearing the time is enough: the check in usageTodayTokens needs it, so the next call scans
  // again whatever else is still held.
  s.at.reset();
}

int64_t usageTodayTokensReads() {
  TodayTokensState& s = state<TodayTokensState>();
  std::lock_guard lk(s.mu);
  // Counts scans of the store, not calls, so it shows whether the shared sum was used.
  return s.reads;
}

std::string usageBudgetNotice(const std::string& root, SysTime now) {
  const std::map<std::string, UsageCap> caps = usageEffectiveCaps(root, usageDay(now));
  // Returning here keeps roots without caps from causing a scan of the day's rows.
  if (caps.empty()) return "";
  const std::map<std::string, int64_t> used = usageTodayTokens(now);
  std::string out;
  for (const auto& [tool, cap] : caps) {  // ascending tool id
    auto it = used.find(tool);
    const int64_t n = it == used.end() ? 0 : it->second;
    std::string line;
    // The maximum is tested first, so a tool gets one line at most. With a warning at 1000 and a
    // maximum of 2000, a use of 1500 gives the warning and exactly 2000 gives the maximum. A limit
    // of 0 is off.
    if (cap.MaxTokens > 0 && n >= cap.MaxTokens) {
      line = "Usage notice: today " + toolLabelOrID(tool) + " has used " + usageNoticeTok(n) +
             " tokens on this machine, at or past the daily MAXIMUM of " +
             usageNoticeTok(cap.MaxTokens) +
             " set in the organisation's web console. Do only what is essential, do not start "
             "large tasks, and tell the user before continuing.";
    } else if (cap.WarnTokens > 0 && n >= cap.WarnTokens) {
      line = "Usage notice: today " + toolLabelOrID(tool) + " has used " + usageNoticeTok(n) +
             " tokens on this machine, past the daily warning of " +
             usageNoticeTok(cap.WarnTokens) +
             " set in the organisation's web console. Keep steps small and do not read files you "
             "do not need.";
    }
    if (line.empty()) continue;
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

// The notice goes in front of the answer with an empty line between them; without a notice the
// answer comes back unchanged.
std::string usageBudgetNoticeAppend(const std::string& root, std::string answer) {
  std::string notice = usageBudgetNotice(root, nowTime());
  if (notice.empty()) return answer;
  return notice + "\n\n" + answer;
}

// Sums up what counts as a change for one tool: limits and periods of its caps and plans, in list
// order. Warn 1000 and max 2000 from 2026-01-01 with no end give "c1000/2000/2026-01-01/". Names,
// prices and member caps are left out, so changing only those emits no event. No policy or no
// entry gives an empty string.
std::string usagePolicyFingerprint(const std::optional<TeamUsagePolicy>& p, std::string_view tool) {
  if (!p) return "";
  std::vector<std::string> parts;
  char buf[160];
  for (const projects::TeamUsageCap& c : p->caps)
    if (c.tool == tool) {
      std::snprintf(buf, sizeof buf, "c%lld/%lld/", static_cast<long long>(c.warnTokens),
                    static_cast<long long>(c.maxTokens));
      parts.push_back(buf + c.periodStart + "/" + c.periodEnd);
    }
  for (const projects::TeamUsagePlan& x : p->plans)
    if (x.tool == tool) {
      std::snprintf(buf, sizeof buf, "p%lld/%lld/", static_cast<long long>(x.warnTokens),
                    static_cast<long long>(x.maxTokens));
      parts.push_back(buf + x.periodStart + "/" + x.periodEnd);
    }
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ";";
    out += part;
  }
  return out;
}

std::string usagePolicySentence(const TeamUsagePolicy& p, std::string_view tool, bool team,
                                std::string_view day) {
  const std::string label = toolLabelOrID(tool);
  std::string who = "You";
  if (team) {
    const std::string by(trimSpace(p.updatedBy));
    who = by.empty() ? "The manager" : "The manager (" + by + ")";
  }
  const projects::TeamUsageCap* c = firstCap(p, tool, day);
  const int64_t warn = c != nullptr ? c->warnTokens : 0;
  const int64_t max = c != nullptr ? c->maxTokens : 0;
  // Also reached when only a plan changed, or when the tool's caps do not cover today, since the
  // sentence looks at the cap in force and not at the whole policy.
  if (warn <= 0 && max <= 0)
    return who + " changed the usage plans for " + label +
           " in the organisation's web console: no daily cap in force today.";
  return who + " set the usage caps for " + label + " in the organisation's web console: warning " +
         (warn > 0 ? usageNoticeTok(warn) : "none") + ", maximum " +
         (max > 0 ? usageNoticeTok(max) : "none") + " tokens a day.";
}

void usagePolicyNote(SysTime now) {
  PolicyNoteState& note = state<PolicyNoteState>();
  std::lock_guard lk(note.mu);
  Json seen;
  // A missing or damaged record starts over as empty. Each scope is then new, and its state is
  // noted without events.
  if (!usageMetaGet(kPolicySeenMeta, seen) || !seen.is_object()) seen = Json::object();

  struct Scope {
    std::string key;
    std::optional<TeamUsagePolicy> pol;
    std::vector<std::string> roots;
    bool team = false;
  };
  std::vector<Scope> scopes;
  // The account scope must come first, because projects outside a team are added to scopes[0]
  // below. It is added even without a policy.
  scopes.push_back({"account", accountUsagePolicy(), {}, false});
  std::map<std::string, size_t> byTeam;
  for (const projects::TeamInfo& t : projects::knownTeams()) {
    if (!t.usagePolicy || byTeam.count(t.teamID)) continue;
    byTeam[t.teamID] = scopes.size();
    scopes.push_back({"team:" + t.teamID, t.usagePolicy, {}, true});
  }
  for (const AppProject& p : projectsSnapshot()) {
    // A team project whose team has no policy joins no scope, in line with usagePolicyForRoot,
    // which does not use the account policy for it either.
    if (std::optional<projects::TeamProjectRef> tp = projects::teamProjectForRoot(p.Path)) {
      auto it = byTeam.find(tp->teamID);
      if (it != byTeam.end()) scopes[it->second].roots.push_back(p.Path);
      continue;
    }
    scopes[0].roots.push_back(p.Path);
  }

  bool changed = false;
  const std::string today = usageDay(now);
  for (const Scope& sc : scopes) {
    if (!sc.pol) continue;  // a withdrawn account policy leaves no scope
    // Marks of a withdrawn account policy stay in the record, so the same policy coming back emits
    // nothing.
    const bool notedBefore = seen.contains(sc.key);
    if (!notedBefore) {
      seen[sc.key] = "1";
      changed = true;
    }
    for (const std::string& tool : usageCappedTools()) {
      const std::string fp = usagePolicyFingerprint(sc.pol, tool);
      const std::string mark = sc.key + "|" + tool;
      std::string stored;
      if (auto it = seen.find(mark); it != seen.end() && it->is_string())
        stored = it->get<std::string>();
      // A tool without a mark reads as an empty string, which equals the fingerprint of a tool
      // without entries, so tools that never had a cap write nothing.
      if (stored == fp) continue;
      seen[mark] = fp;
      changed = true;
      // The first sight of a scope only records the fingerprints. Events start with the next
      // change.
      if (!notedBefore) continue;
      // An empty fingerprint needs no mark, as its absence reads the same. The event below is
      // still sent, so removing a cap is reported.
      if (fp.empty()) seen.erase(mark);
      projects::Event ev;
      ev.Kind = "usage";
      ev.Action = "updated";
      ev.ObjectID = "usage_caps:" + tool;
      ev.Author = asciiLower(sc.pol->updatedBy);
      ev.Agent = kUsagePolicyAgent;
      ev.Summary = usagePolicySentence(*sc.pol, tool, sc.team, today);
      for (const std::string& root : sc.roots)
        projects::emitEventLocal(root, ev);
    }
  }
  if (changed) (void)usageMetaPut(kPolicySeenMeta, seen);
}

void apiUsageMembers(web::Response& w, web::Request& r) {
  const std::string project(trimSpace(r.queryValue("project")));
  std::optional<UsageManagerCtx> c = usageManagerContext(w, project, true);
  if (!c) return;
  const std::string tool(trimSpace(r.queryValue("tool")));
  const std::vector<std::string>& capped = usageCappedTools();
  if (std::find(capped.begin(), capped.end(), tool) == capped.end())
    return writeErr(w, 400, "tool must be claude_code, codex or gemini_cli");
  const SysTime now = nowTime();
  const std::string today = usageDay(now);
  // Six days back plus today makes a week of seven days.
  const std::string weekStart = usageDayShift(today, -6);
  std::string from(trimSpace(r.queryValue("from")));
  if (!usageValidDay(from)) from = usageMonthRange(now).first;
  std::string to(trimSpace(r.queryValue("to")));
  // Days that do not parse fall back to the month's first day and to today, and the end never lies
  // in the future. A start after the end is no error and just gives an empty period.
  if (!usageValidDay(to) || to > today) to = today;

  // perDay is kept because caps apply to single days; the sum of the period could not tell on how
  // many days a limit was reached.
  struct Acc {
    int64_t today = 0, week = 0, period = 0, blocks = 0;
    std::map<std::string, int64_t> perDay;
  };
  std::map<std::string, Acc> acc;
  // One query covers all three sums, so it starts at the earlier of the two dates: on 2026-03-03
  // with a period from 2026-03-01 it starts at 2026-02-25.
  for (const UsageDaily& d : projectUsageDaily(c->sdb, std::min(weekStart, from), today, "")) {
    if (d.Tool != tool) continue;
    Acc& a = acc[asciiLower(d.Member)];
    const int64_t n = d.Tokens.total();
    if (d.Day == today) a.today += n;
    if (d.Day >= weekStart) a.week += n;
    if (d.Day >= from && d.Day <= to) {
      a.period += n;
      a.perDay[d.Day] += n;
      a.blocks += d.LimitHits;
    }
  }
  std::map<std::string, std::string> names;
  std::vector<UsageRosterMember> roster;
  if (UsageUpperServices u = usageUpperServices(); u.managerRoster) roster = u.managerRoster(*c);
  std::set<std::string> removed;
  for (const UsageRosterMember& m : roster) {
    const std::string email = lowerTrim(m.email);
    if (email.empty()) continue;
    if (m.status == "removed") {
      removed.insert(email);
      continue;
    }
    // Adds a row of zeros for a member without any use and leaves sums already collected
    // untouched.
    acc.try_emplace(email);
    names[email] = m.name;
  }
  std::optional<projects::TeamInfo> team = projects::teamByID(c->teamID);
  // Points into the local team value, which must stay alive for as long as capsOn is called.
  const TeamUsagePolicy* pol = team && team->usagePolicy ? &*team->usagePolicy : nullptr;
  const std::string me = lowerTrim(c->me);
  auto capsOn = [&](const std::string& email, const std::string& day) {
    if (pol == nullptr) return std::pair<int64_t, int64_t>{0, 0};
    // The manager's own row goes by the policy's general caps; the other members go by
    // usageMemberCapOf.
    if (email == me) {
      const projects::TeamUsageCap* cap = firstCap(*pol, tool, day);
      return cap ? std::pair<int64_t, int64_t>{cap->warnTokens, cap->maxTokens}
                 : std::pair<int64_t, int64_t>{0, 0};
    }
    return usageMemberCapOf(pol, email, tool, day);
  };
  struct Row {
    std::string email;
    Json j;
    // Kept beside the JSON so that sorting does not have to read it back.
    int64_t period;
  };
  std::vector<Row> rows;
  for (const auto& [email, a] : acc) {
    // A member who left is not shown, also when rows of theirs remain.
    if (email.empty() || email == "local" || (removed.count(email) && !names.count(email)))
      continue;
    Json j = Json::object();
    j["email"] = email;
    if (auto it = names.find(email); it != names.end() && !it->second.empty())
      j["name"] = it->second;
    j["today"] = a.today;
    j["week"] = a.week;
    j["period"] = a.period;
    int64_t overWarn = 0, overMax = 0;
    for (const auto& [day, total] : a.perDay) {
      // Caps are looked up for each day because their periods can begin or end inside the range.
      const auto [warn, max] = capsOn(email, day);
      // A day at the maximum counts in both numbers, even where no warning limit is set. With
      // limits 100 and 200, days of 150 and 250 give over_warn 2 and over_max 1.
      if (max > 0 && total >= max) {
        ++overMax;
        ++overWarn;
      } else if (warn > 0 && total >= warn) {
        ++overWarn;
      }
    }
    j["over_warn"] = overWarn;
    j["over_max"] = overMax;
    j["blocks"] = a.blocks;
    // The limits shown are those of today, also when the chosen period ended earlier.
    const auto [warn, max] = capsOn(email, today);
    j["warn_tokens"] = warn;
    j["max_tokens"] = max;
    rows.push_back({email, std::move(j), a.period});
  }
  // Largest use first. The address breaks ties, so equal members keep the same order from one call
  // to the next.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.period != b.period) return a.period > b.period;
    return a.email < b.email;
  });
  Json members = Json::array();
  for (Row& x : rows)
    members.push_back(std::move(x.j));
  Json out = Json::object();
  out["ok"] = true;
  out["tool"] = tool;
  out["from"] = from;
  out["to"] = to;
  out["members"] = std::move(members);
  out["team_sharing_active"] = true;
  writeJSON(w, out);
}

}  // namespace zv::usage
