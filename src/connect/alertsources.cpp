// The alert sources: AI tool health, hooks, agents, index and outbox per
// project; usage caps, plan limits, claims and memory per project; the
// machine-wide alerts (see alerts.h).
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "agenda/agenda.h"
#include "agenda/reminders.h"
#include "agents/hookstatus.h"
#include "agents/outbox.h"
#include "agents/sessions.h"
#include "agents/trace.h"
#include "base/civildate.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/userhome.h"
#include "connect/alerts.h"
#include "connect/detect.h"
#include "connect/status.h"
#include "knowledge/level1.h"
#include "memory/notestore.h"
#include "memory/supersede.h"
#include "projects/requests.h"
#include "projects/services.h"
#include "tasks/depstates.h"
#include "usage/policy.h"
#include "usage/readers.h"
#include "usage/rebuild.h"
#include "usage/records.h"
#include "usage/store.h"
#include "writes/claimpath.h"
#include "writes/claims.h"

namespace zv::connect {

namespace {

// Sessions, hooks and provider files count as recent within kWeek; kDay bounds the conditions that
// must still be current, such as MCP activity after the last hook.
constexpr auto kWeek = std::chrono::hours(24 * 7);
constexpr auto kDay = std::chrono::hours(24);
// Providers whose hooks are checked. Cursor is left out here and joins only the health pass in
// alertsForProject.
const char* const kHookProviders[] = {"claude-code", "codex", "gemini"};

// The recently-used cache: per provider the time of the check and the answer.
struct RecentlyUsedCache {
  // Guards answers. It is not held while files are scanned, so two callers that miss together both
  // scan and the later one overwrites the entry.
  std::mutex mu;
  std::map<std::string, std::pair<SysTime, bool>> answers;
};
RecentlyUsedCache& recentCache() {
  return projects::services().state<RecentlyUsedCache>();
}

std::string dayMonthClock(SysTime t) {
  return formatLocal(t, "%d/%m %H:%M");
}

// Builds the part that alerts share; callers add title, detail, fix, route and params. The key
// joins project, kind and sub, so "p1", "hooks_off" and "codex" give "p1|hooks_off|codex". sub
// must tell apart alerts of the same kind within one project.
Alert projectAlert(const AlertProject& p, const std::string& kind, const std::string& sub,
                   const std::string& severity) {
  Alert a;
  a.Project = p.ID;
  a.Kind = kind;
  a.sub = sub;
  a.Key = p.ID + "|" + kind + "|" + sub;
  a.Severity = severity;
  a.LangKey = "app.alerts." + kind;
  return a;
}

// Uses a default AlertProject, so the project part of the key is empty: kind "outbox_failed" with
// sub "user" gives "|outbox_failed|user", which cannot equal a project's own outbox_failed key.
Alert machineAlert(const std::string& kind, const std::string& sub, const std::string& severity) {
  AlertProject none;
  return projectAlert(none, kind, sub, severity);
}

// A non-object, a missing key and a value that is not a string all give an empty string, so get
// never meets a wrong type and throws.
std::string jsonText(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Same tolerance as jsonText: elements that are not strings are dropped and the rest keep their
// order.
std::vector<std::string> jsonTexts(const Json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The default of alertsConnectStatus: provider -> status word.
std::map<std::string, std::string> connectStatusWords(const std::string& root) {
  connectEnv env = defaultConnectEnv();
  // Replaces the default lookup of seen providers with the daemon's own before connectStatus runs
  // on this environment.
  env.seen = [](const std::string& r) -> std::optional<connectSeenMap> {
    return connectSeenDaemon(r);
  };
  std::map<std::string, std::string> out;
  for (const connectProvStatus& p : connectStatus(root, env).Providers)
    out[p.Provider] = p.Status;
  return out;
}

Json claimPairsDefault(const std::string& root, SysTime now) {
  return writes::claimOverlapPairs(writes::claimsLocal(root, now), writes::claimsTeam(root, false));
}

int64_t userOutboxFailedDefault() {
  std::string dir = agents::outboxUserDir();
  // With an empty dir the path below would start at the filesystem root, so stop at zero.
  if (dir.empty()) return 0;
  return static_cast<int64_t>(
      agents::outboxFiles(dir + "/" + std::string(agents::kOutboxFailedDir)).size());
}

std::string homeSourceDefault() {
  return userHomePicked().source;
}

}  // namespace

// ---- Defaults --------------------------------------------------------------------

// Today's plan-limit hits of the raw usage rows, summed per project id and
// tool (a row goes to the project that attribution gives its folder).
static std::map<std::string, std::map<std::string, int64_t>> usagePlanHitsToday(SysTime now) {
  std::map<std::string, std::map<std::string, int64_t>> out;
  // Loaded once and reused for each row in the loop.
  const std::vector<usage::UsageProjectRef> index = usage::usageProjectIndex();
  for (const usage::UsageSessionRow& row : usage::usageRawRowsForDays({usage::usageDay(now)})) {
    // Skipping rows without hits first keeps zero entries out of the map. Rows whose folder
    // matches no project are dropped below.
    if (row.LimitHits <= 0) continue;
    const usage::UsageProjectRef* p = usage::usageProjectFor(index, row.Cwd, row.ProjectHash);
    if (p != nullptr) out[p->ID][row.Tool] += row.LimitHits;
  }
  return out;
}

// Wires the live implementations. The alert builders in this file test a source for empty before
// calling it, so clearing one leaves out what depends on it instead of failing.
AlertSources alertSourceDefaults() {
  AlertSources s;
  s.stateFile = [] { return stateFile(kAlertsStateName); };
  s.projectList = [] { return alertProjectsLive(&projects::services().handles()); };
  s.clock = [] { return nowTime(); };
  s.sessions = [](const std::string& root, const projects::SessionsDBPtr& sdb) {
    return agents::agentSessionsFor(root, sdb);
  };
  s.connectStatus = connectStatusWords;
  s.recentlyUsed = alertsProviderRecentlyUsed;
  s.sessionLastHook = [](std::string_view id) { return agents::hooksStatusSessionLast(id); };
  // Today's tokens per usage tool, today's plan-limit hits per project and
  // tool, and the caps in force, from the usage store and policy.
  s.usageToday = [](SysTime now) { return usage::usageTodayTokens(now); };
  s.planHits = usagePlanHitsToday;
  s.caps = [](const std::string& root, const std::string& day) {
    return usage::usageEffectiveCaps(root, day);
  };
  s.tokText = [](int64_t n) { return usage::usageNoticeTok(n); };
  s.claimPairs = claimPairsDefault;
  s.deps = [](const AlertProject& p, SysTime now) { return tasks::alertsDeps(p, now); };
  s.memory = alertsMemory;
  s.pluginSeen = [] { return agents::hooksPluginSeen(); };
  // The self-update owner fills this at start; nothing failed until then.
  s.selfUpdateState = [] { return SelfUpdateState{}; };
  s.userOutboxFailed = userOutboxFailedDefault;
  s.reminders = [](SysTime now) {
    agenda::Agenda& a = agenda::runAgenda();
    return agenda::agendaDueAlertSource(a, now);
  };
  s.projectRequests = [](SysTime now) { return projects::projectRequestAlerts(now); };
  s.homeSource = homeSourceDefault;
  s.diskVolumes = [](const std::vector<AlertProject>& ps) {
    return projects::alertsDiskVolumes(ps);
  };
  // The pair holds whether the agenda handled the key, then the error text, which is empty on
  // success.
  s.agendaAlertOp = [](const std::string& key, const std::string& op, SysTime now) {
    agenda::AlertOpResult r = agenda::agendaAlertOp(agenda::runAgenda(), key, op, now);
    return std::pair<bool, std::string>(r.handled, r.status.isOk() ? "" : r.status.message());
  };
  return s;
}

// ---- Labels --------------------------------------------------------------------

std::string alertsProviderLabel(const std::string& provider) {
  if (provider == "claude-code") return "Claude Code";
  if (provider == "codex") return "Codex";
  if (provider == "gemini") return "Gemini CLI";
  if (provider == "cursor") return "Cursor";
  // An unknown provider is shown under its raw id, so the label is empty only if the id is.
  return provider;
}

std::string alertsProviderCmd(const std::string& provider) {
  if (provider == "claude-code") return "zorvane connect claude";
  if (provider == "codex") return "zorvane connect codex";
  if (provider == "gemini") return "zorvane connect gemini";
  if (provider == "cursor") return "zorvane connect cursor";
  // With no command of its own, a provider gets the one that connects everything.
  return "zorvane connect all";
}

// Takes usage tool ids, which are spelled with underscores ("claude_code"), not the hyphenated
// provider ids ("claude-code") used by the two functions above. Other tools get their usage label,
// or the raw id when that is empty.
std::string alertsVendor(const std::string& tool) {
  if (tool == "claude_code") return "Anthropic";
  if (tool == "codex") return "OpenAI";
  if (tool == "gemini_cli") return "Google";
  std::string label = usage::usageToolLabel(tool);
  return label.empty() ? tool : label;
}

// ---- Trace and use -----------------------------------------------------------------

alertsTraceDigestResult alertsTraceDigest(const projects::SessionsDBPtr& sdb, SysTime now) {
  // Collects from the trace the latest mark per provider and the number of main-agent steps per
  // session. Without a database both maps stay empty.
  alertsTraceDigestResult out;
  if (!sdb) return out;
  // The bounds are whole days, so a mark slightly older than seven days can come through;
  // alertsForProject compares exact times again before it calls a hook recent. Tomorrow's key as
  // upper bound keeps today's marks inside.
  std::string from = dayKey(now - kWeek);
  std::string to = dayKey(now + kDay);
  agents::traceMarks(sdb, from, to, now, [&](const agents::TraceMark& m) {
    std::string prov = agents::agentTypeNorm(m.Provider);
    // Marks without a recognised provider are credited to Claude Code.
    if (prov.empty()) prov = "claude-code";
    // A new entry starts at SysTime{}, which the rest of the file reads as "never".
    SysTime& last = out.lastHook[prov];
    if (m.TS > last) last = m.TS;
    // Marks with a Sub still refresh the provider's last hook above, but do not count as steps of
    // the session.
    if (!m.Session.empty() && m.Sub.empty()) out.steps[std::string(m.Session)]++;
  });
  return out;
}

std::map<std::string, provUse> alertsProviderUse(
    const std::vector<agents::AgentSession>& sessions,
    const std::map<std::string, SysTime>& traceLastHook, SysTime now,
    const std::function<SysTime(std::string_view)>& sessionLastHook) {
  // Merges three witnesses of hook activity, the session rows, sessionLastHook and the trace, and
  // keeps the latest time per provider.
  std::map<std::string, provUse> out;
  SysTime cut = now - kWeek;
  for (const agents::AgentSession& s : sessions) {
    // Merged sessions are skipped, so they add nothing to the counts, and so are those not seen
    // for a week.
    if (!s.MergedInto.empty() || s.LastSeen < cut) continue;
    std::string prov = agents::agentTypeNorm(s.AgentType);
    if (prov.empty() || prov == "other") continue;
    provUse& u = out[prov];
    u.sessions++;
    if (s.Source == "hook") {
      // A session without recorded activity falls back to its start time. A time outside the week
      // leaves hookLast as it is.
      SysTime t = s.LastActivity != SysTime{} ? s.LastActivity : s.Started;
      if (t > cut && t > u.hookLast) u.hookLast = t;
    } else if (s.Source == "mcp-connection") {
      // Sessions known only through an MCP connection are counted apart: alertsForProject compares
      // mcpLast with hookLast to see whether hooks went silent while work went on.
      u.mcpOnly++;
      if (s.LastSeen > u.mcpLast) u.mcpLast = s.LastSeen;
    }
    // Asked for sessions of any source, so even an MCP-only one can supply a hook time.
    if (sessionLastHook) {
      SysTime h = sessionLastHook(s.ID);
      if (h > u.hookLast) u.hookLast = h;
    }
  }
  for (const auto& [prov, t] : traceLastHook) {
    // This can create an entry with zero sessions. The hook alerts skip such a provider, while the
    // health pass still uses its hook time.
    provUse& u = out[prov];
    if (t > u.hookLast) u.hookLast = t;
  }
  return out;
}

bool alertsProviderRecentlyUsed(const std::string& provider, SysTime now) {
  // Only Codex and Gemini have their files checked; for other providers the answer is yes, without
  // a scan or a cache entry.
  if (provider != "codex" && provider != "gemini") return true;
  RecentlyUsedCache& c = recentCache();
  {
    // An answer holds for ten minutes. The now >= test rejects one stamped in the future, which
    // would otherwise stay valid too long after the clock was set back. The lock ends with this
    // block, before the slow file scan.
    std::lock_guard lk(c.mu);
    auto it = c.answers.find(provider);
    if (it != c.answers.end() && now - it->second.first < std::chrono::minutes(10) &&
        now >= it->second.first)
      return it->second.second;
  }
  // Both branches of the conditional need one common type, hence the cast of the Gemini collector
  // to its base.
  const usage::UsageCollector& col =
      provider == "codex"
          ? usage::codexUsageCollector()
          : static_cast<const usage::UsageCollector&>(usage::geminiUsageCollector());
  bool used = false;
  SysTime cut = now - kWeek;
  // One regular file changed within the last seven days is enough, so the loop stops there. Files
  // that cannot be read with stat, for example because they vanished after the listing, are passed
  // over.
  for (const std::string& f : col.files()) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Widening to int64_t before multiplying keeps the nanosecond product from overflowing where
    // time_t is narrower.
    SysTime m = fromUnixNano(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    if (m > cut) {
      used = true;
      break;
    }
  }
  std::lock_guard lk(c.mu);
  // A negative answer is cached too, so a provider that has just been used can go unnoticed for up
  // to ten minutes.
  c.answers[provider] = {now, used};
  return used;
}

// Makes the next query for Codex or Gemini scan the files again.
void alertsRecentlyUsedReset() {
  RecentlyUsedCache& c = recentCache();
  std::lock_guard lk(c.mu);
  c.answers.clear();
}

// ---- One project -----------------------------------------------------------------

std::pair<std::vector<Alert>, std::vector<ProviderHealth>> alertsForProject(alertEnv& env,
                                                                            const AlertProject& p) {
  // First reduces sessions and trace to one provUse per provider, then runs the hook checks, the
  // health pass and the remaining alert groups. The hook checks must precede the health pass,
  // which reads their alerted set so as not to report the same provider twice.
  const SysTime now = env.now;
  const AlertSources& src = env.src;
  std::vector<Alert> out;
  std::vector<ProviderHealth> health;

  std::vector<agents::AgentSession> sessions;
  alertsTraceDigestResult digest;
  // Without a database there are no sessions and no trace, so the hook and anonymous-agent alerts
  // cannot arise; health can still come from the connection status.
  if (p.DB) {
    if (src.sessions) sessions = src.sessions(p.Root, p.DB);
    digest = alertsTraceDigest(p.DB, now);
  }
  std::map<std::string, provUse> use =
      alertsProviderUse(sessions, digest.lastHook, now, src.sessionLastHook);

  // Hooks.
  std::set<std::string> alerted;
  for (const char* prov : kHookProviders) {
    auto it = use.find(prov);
    // Needs at least one counted session; trace marks alone are not enough.
    if (it == use.end() || it->second.sessions < 1) continue;
    const provUse& u = it->second;
    std::string label = alertsProviderLabel(prov), cmd = alertsProviderCmd(prov);
    // No hook from any of the three witnesses, yet at least one session that came through MCP: the
    // hooks never worked in this window.
    if (u.hookLast == SysTime{} && u.mcpOnly >= 1) {
      Alert a = projectAlert(p, "hooks_off", prov, "warn");
      a.Route = "settings/application";
      a.Params = {{"provider", label}, {"n", std::to_string(u.mcpOnly)}, {"cmd", cmd}};
      a.Title = "Hooks not active (" + label + ")";
      a.Detail = std::to_string(u.mcpOnly) +
                 " session(s) in the last 7 days worked through MCP only: no hook arrived";
      a.Fix = "Run `" + cmd + "`, then start a new session.";
      out.push_back(std::move(a));
      alerted.insert(prov);
    } else if (u.hookLast != SysTime{} && u.mcpLast > u.hookLast + std::chrono::minutes(15) &&
               now - u.mcpLast < kDay) {
      // Hooks did arrive but MCP activity went on over 15 minutes past the last one, and within
      // the last day. At 12:00, a last hook at 10:00 with MCP at 10:20 raises the alert; MCP at
      // 10:10 does not.
      std::string last = dayMonthClock(u.hookLast);
      Alert a = projectAlert(p, "hooks_stopped", prov, "warn");
      a.Route = "settings/application";
      a.Params = {{"provider", label}, {"last", last}, {"cmd", cmd}};
      a.Title = "Hooks stopped (" + label + ")";
      a.Detail = "Last hook " + last + "; agents kept working through MCP after it";
      a.Fix = "Run `" + cmd + "`, then start a new session.";
      out.push_back(std::move(a));
      alerted.insert(prov);
    }
  }

  // Health and connection.
  std::map<std::string, std::string> statuses;
  if (src.connectStatus && !p.Root.empty()) statuses = src.connectStatus(p.Root);
  std::vector<std::string> provs(std::begin(kHookProviders), std::end(kHookProviders));
  // Cursor gets a health entry and connection alerts but is never judged by hooks.
  provs.push_back("cursor");
  for (const std::string& prov : provs) {
    auto uit = use.find(prov);
    const provUse* u = uit == use.end() ? nullptr : &uit->second;
    auto sit = statuses.find(prov);
    std::string status = sit == statuses.end() ? "" : sit->second;
    // A provider with no trace of use, and which is absent, excluded or merely available to
    // connect, gets neither a health entry nor an alert.
    if (!u && (status.empty() || status == "not_installed" || status == "excluded" ||
               status == "to_connect"))
      continue;
    bool recentHook = u && u->hookLast != SysTime{} && now - u->hookLast <= kWeek;
    // A counted session settles the question first, so the possible file scan behind recentlyUsed
    // runs only without one.
    bool recentlyUsed =
        (u && u->sessions >= 1) || (src.recentlyUsed ? src.recentlyUsed(prov, now) : false);
    // The first match wins. A recent hook gives "ok" even when the status is "to_update"; the raw
    // status stays visible in h.Connect.
    std::string state;
    if (prov == "cursor") {
      state = status == "seen_not_connected" ? "not_connected" : "mcp_only";
    } else if (recentHook) {
      state = "ok";
    } else if (status == "connected" && recentlyUsed) {
      state = "no_hook";
    } else if (status == "connected") {
      state = "unknown";
    } else if (status == "seen_not_connected") {
      state = "not_connected";
    } else if (status == "to_update") {
      state = "to_update";
    } else if (u && u->sessions >= 1) {
      // Sessions exist but no connection status explains them, and no recent hook was seen.
      state = "no_hook";
    } else {
      state = "unknown";
    }
    ProviderHealth h;
    h.Provider = prov;
    h.Label = alertsProviderLabel(prov);
    h.State = state;
    h.Connect = status;
    // LastHook is set only when a hook was really seen, so the "never" value is not passed on as a
    // date.
    if (u && u->hookLast != SysTime{}) h.LastHook = u->hookLast;
    if (u) h.Sessions = u->sessions;
    health.push_back(h);

    // Providers already reported by the hook checks are done, and a recent hook also silences the
    // not_connected and connect_update alerts below.
    if (alerted.count(prov) || recentHook) continue;
    std::string label = h.Label, cmd = alertsProviderCmd(prov);
    // Cursor is excluded because it is treated as MCP only, so a missing hook says nothing about
    // it.
    if (status == "connected" && recentlyUsed && prov != "cursor") {
      Alert a = projectAlert(p, "connected_no_hook", prov, "warn");
      a.Route = "settings/application";
      a.Params = {{"provider", label}, {"cmd", cmd}};
      a.Title = label + " connected but no hook received";
      a.Detail = "Nothing from " + label + " on this project in the last 7 days";
      a.Fix = "Start a " + label + " session in the project folder; if still nothing, run `" + cmd +
              "` again.";
      out.push_back(std::move(a));
    } else if (status == "seen_not_connected") {
      Alert a = projectAlert(p, "not_connected", prov, "warn");
      a.Route = "settings/application";
      a.Params = {{"provider", label}, {"cmd", cmd}};
      a.Title = label + " used but not connected";
      a.Fix = "Run `" + cmd + "` to give it Zorvane's MCP server and hooks.";
      out.push_back(std::move(a));
    } else if (status == "to_update") {
      Alert a = projectAlert(p, "connect_update", prov, "info");
      a.Route = "settings/application";
      a.Params = {{"provider", label}, {"cmd", cmd}};
      a.Title = label + " connection out of date";
      a.Fix = "Run `" + cmd + "` to update it.";
      out.push_back(std::move(a));
    }
  }

  // Anonymous agents.
  SysTime cut = now - kDay;
  // Looks for top-level, unmerged sessions without a declared name that were seen within the last
  // day. Sub-agents are left out through Parent.
  for (const agents::AgentSession& s : sessions) {
    if (!s.Parent.empty() || !s.MergedInto.empty() || !trimSpace(s.Declared).empty() ||
        s.LastSeen < cut)
      continue;
    // A provider session id without the "mcp:" prefix takes the session out of this check; an
    // empty one or one with the prefix stays in.
    if (!s.ProviderSession.empty() && !hasPrefix(s.ProviderSession, "mcp:")) continue;
    // Adds MCP calls and traced steps: 4 calls and 6 steps reach the threshold of 10, while 9 in
    // total stay silent. The traced steps cover the week, not just the last day.
    int64_t steps = s.MCPCalls;
    if (auto it = digest.steps.find(s.ID); it != digest.steps.end()) steps += it->second;
    if (steps < 10) continue;
    // The session id as sub gives each anonymous agent its own key.
    Alert a = projectAlert(p, "agent_anonymous", s.ID, "warn");
    a.Route = "agents";
    a.Params = {{"env", "ZORVANE_AGENT"}, {"code", s.ID}, {"n", std::to_string(steps)}};
    a.Title = "Anonymous agent " + s.ID + " (" + std::to_string(steps) + " steps)";
    a.Fix = "Give it a name: agent=<codename> on its Zorvane calls, or ZORVANE_AGENT=<codename>.";
    out.push_back(std::move(a));
  }

  // The range-for keeps the returned vector alive until the loop ends, so its alerts can be moved
  // out rather than copied.
  for (Alert& a : alertsUsage(env, p))
    out.push_back(std::move(a));
  for (Alert& a : alertsClaims(src, p, now))
    out.push_back(std::move(a));
  if (src.deps)
    for (Alert& a : src.deps(p, now))
      out.push_back(std::move(a));
  if (src.memory)
    for (Alert& a : src.memory(p))
      out.push_back(std::move(a));

  if (!p.IndexErr.empty()) {
    Alert a = projectAlert(p, "index_error", "", "error");
    a.Route = "scope";
    a.Title = "Index unavailable";
    a.Detail = p.IndexErr;
    a.Fix = "Restart Zorvane; if it persists, rebuild the index from the Index page.";
    out.push_back(std::move(a));
  }
  if (!p.Root.empty()) {
    // The relative path is shown to the user; the project root is put in front only to list the
    // files.
    const std::string dir = ".zorvane/outbox/failed";
    size_t n = agents::outboxFiles(p.Root + "/" + dir).size();
    if (n > 0) {
      Alert a = projectAlert(p, "outbox_failed", "", "warn");
      a.Params = {{"n", std::to_string(n)}, {"dir", dir}};
      a.Title = std::to_string(n) + " queued memory write(s) failed";
      a.Detail = dir;
      a.Fix = "Read the reason next to each file in " + dir +
              ", then send it again with `zorvane outbox` or delete it.";
      out.push_back(std::move(a));
    }
  }
  return {std::move(out), std::move(health)};
}

// ---- Usage, claims, memory -----------------------------------------------------------

std::vector<Alert> alertsUsage(alertEnv& env, const AlertProject& p) {
  // Raises at most one cap alert per tool, then one alert per tool that hit its plan limit today.
  std::vector<Alert> out;
  const std::string day = usage::usageDay(env.now);
  std::map<std::string, UsageCap> caps;
  if (!p.Root.empty() && env.src.caps) caps = env.src.caps(p.Root, day);
  // Must come before env.usageToday and env.planHits are read. It runs even when there are no
  // caps, because the plan hits below need no project root.
  env.usageLoad();
  // Without a formatter the plain number is shown.
  auto tok = [&](int64_t n) { return env.src.tokText ? env.src.tokText(n) : std::to_string(n); };
  for (const auto& [tool, cap] : caps) {  // std::map: ascending byte order
    auto it = env.usageToday.find(tool);
    // A tool with a cap but no usage entry counts as zero tokens.
    int64_t used = it == env.usageToday.end() ? 0 : it->second;
    std::string vendor = alertsVendor(tool);
    // The order decides which alert wins. With a maximum of 1000 and a warning at 700, 1000 tokens
    // give usage_max, and 950 give usage_warn although they are also near the limit. A cap below 1
    // is treated as not set.
    if (cap.MaxTokens >= 1 && used >= cap.MaxTokens) {
      Alert a = projectAlert(p, "usage_max", tool, "error");
      a.Title = vendor + ": daily token limit exceeded";
      a.Detail = tok(used) + " of " + tok(cap.MaxTokens) + " tokens today";
      a.Fix =
          "Do only what is essential today; the limit is set in the organisation's web console.";
      a.Params = {{"vendor", vendor}, {"used", tok(used)}, {"max", tok(cap.MaxTokens)}};
      a.Route = "usage";
      out.push_back(std::move(a));
    } else if (cap.WarnTokens >= 1 && used >= cap.WarnTokens) {
      Alert a = projectAlert(p, "usage_warn", tool, "warn");
      a.Title = vendor + ": token warning threshold passed";
      a.Detail = tok(used) + " tokens today, warning at " + tok(cap.WarnTokens);
      a.Fix = "Keep tasks small; the threshold is set in the organisation's web console.";
      a.Params = {{"vendor", vendor}, {"used", tok(used)}, {"warn", tok(cap.WarnTokens)}};
      a.Route = "usage";
      out.push_back(std::move(a));
    } else if (cap.MaxTokens > 0 && double(used) >= 0.9 * double(cap.MaxTokens)) {
      // Reached only when no warning threshold is set or it is not yet passed: with a maximum of
      // 1000 and no warning, 900 tokens are enough.
      Alert a = projectAlert(p, "usage_near", tool, "warn");
      a.Title = vendor + ": near the daily token limit";
      a.Detail = tok(used) + " of " + tok(cap.MaxTokens) + " tokens today";
      a.Fix = "Keep tasks small; the limit is set in the organisation's web console.";
      a.Params = {{"vendor", vendor}, {"used", tok(used)}, {"max", tok(cap.MaxTokens)}};
      a.Route = "usage";
      out.push_back(std::move(a));
    }
  }
  auto hits = env.planHits.find(p.ID);
  if (hits != env.planHits.end()) {
    for (const auto& [tool, n] : hits->second) {
      if (n <= 0) continue;
      std::string vendor = alertsVendor(tool);
      // The day is part of the sub, so the same tool gets a new key tomorrow. The cap alerts above
      // carry only the tool and keep their key from day to day.
      Alert a = projectAlert(p, "plan_limit", tool + "|" + day, "warn");
      a.Title = vendor + ": plan limit reached (" + std::to_string(n) + " times today)";
      a.Fix = "Wait for the plan window to reset or switch model; details in Usage.";
      a.Route = "usage";
      a.Params = {{"vendor", vendor}, {"n", std::to_string(n)}};
      out.push_back(std::move(a));
    }
  }
  return out;
}

// Turns each overlapping pair of claims into one alert. No root, no source or a result that is not
// an array gives none.
std::vector<Alert> alertsClaims(const AlertSources& src, const AlertProject& p, SysTime now) {
  std::vector<Alert> out;
  if (p.Root.empty() || !src.claimPairs) return out;
  Json pairs = src.claimPairs(p.Root, now);
  if (!pairs.is_array()) return out;
  for (const Json& pr : pairs) {
    std::string a = jsonText(pr, "a"), b = jsonText(pr, "b");
    std::string ac = jsonText(pr, "a_claim"), bc = jsonText(pr, "b_claim");
    // The paths shown are those listed on the b side of the pair.
    std::string paths = joined(writes::claimShow(jsonTexts(pr, "b_paths")), ", ");
    std::vector<std::string> ids = {ac, bc};
    // Sorting makes the key independent of which claim comes first: c7 with c2 and c2 with c7 both
    // give "c2+c7".
    std::sort(ids.begin(), ids.end());
    Alert al = projectAlert(p, "claim_overlap", ids[0] + "+" + ids[1], "warn");
    al.Title = "Two agents on the same files: " + a + " and " + b;
    al.Detail = paths;
    al.Fix = "Coordinate them (agents_msg) or release one of the two claims.";
    al.Route = "claims";
    al.Params = {{"a", a}, {"b", b}, {"paths", paths}};
    out.push_back(std::move(al));
  }
  return out;
}

// Counts decisions and traps that need attention and raises at most one alert for conflicts and
// one for reviews, however many notes are involved.
std::vector<Alert> alertsMemory(const AlertProject& p) {
  std::vector<Alert> out;
  if (!p.DB) return out;
  std::vector<memory::Note> notes = memory::NoteStore::of(p.DB).List(0);
  memory::SupersedeIndex sup = memory::loadSupersedeIndex(p.DB);
  knowledge::Level1Marks marks = knowledge::loadLevel1Marks(p.DB);
  int64_t conflicts = 0, review = 0;
  for (const memory::Note& n : notes) {
    bool decision = n.Kind == "decision";
    if (!decision && !knowledge::noteIsTrap(n)) continue;
    // A note hidden by one that supersedes it is no longer in force, so it counts for neither
    // alert.
    if (!sup.hiderOf(trimSpace(n.ID)).empty()) continue;
    knowledge::Level1Mark m = marks.Note(n);
    // Each note counts at most once. A decision with both a conflict and a review mark goes to
    // conflicts only; a trap counts only through its review mark, even if it has conflicts.
    if (decision && !m.Conflicts.empty())
      ++conflicts;
    else if (m.Review)
      ++review;
  }
  if (conflicts > 0) {
    Alert a = projectAlert(p, "memory_conflict", "", "warn");
    a.Title = std::to_string(conflicts) + " decision(s) in conflict";
    a.Fix = "Open Decisions: keep one, supersede or retract the other.";
    a.Route = "decisions";
    a.Params = {{"n", std::to_string(conflicts)}};
    out.push_back(std::move(a));
  }
  if (review > 0) {
    Alert a = projectAlert(p, "memory_review", "", "info");
    a.Title = std::to_string(review) + " memory entries to review";
    a.Fix = "Open Decisions and Traps: confirm \"still valid\" or correct them.";
    a.Route = "decisions";
    a.Params = {{"n", std::to_string(review)}};
    out.push_back(std::move(a));
  }
  return out;
}

// ---- Machine-wide ------------------------------------------------------------------

std::vector<Alert> alertsGlobal(alertEnv& env) {
  // Asks each machine-wide source in turn and skips those not set, so the alerts come out in a
  // fixed group order.
  std::vector<Alert> out;
  const AlertSources& src = env.src;
  if (src.pluginSeen) {
    auto [seen, version] = src.pluginSeen();
    // The alert lapses by itself once the plugin has not been seen for a day.
    if (seen != SysTime{} && env.now - seen < kDay) {
      std::string when = dayMonthClock(seen);
      Alert a = machineAlert("plugin_remove", "", "warn");
      a.Title = "Remove the Zorvane plugin: Zorvane is integrated directly";
      // Without a known version Detail stays empty, but Params still carries the last start time.
      if (!version.empty()) a.Detail = "Plugin seen: " + version + " (last start " + when + ")";
      a.Fix =
          "Zorvane is integrated directly (`zorvane connect claude`): remove the plugin "
          "zorvane@zorvane and the Directory plugin \"Zorvane\" \xE2\x80\x94 `claude plugin "
          "uninstall zorvane@zorvane`, in the Claude desktop app + > Plugins > Manage plugins > "
          "Zorvane > Remove \xE2\x80\x94 then start a new session.";
      a.Route = "usage";
      a.Params = {{"version", version}, {"seen", when}};
      out.push_back(std::move(a));
    }
  }
  if (src.selfUpdateState) {
    SelfUpdateState su = src.selfUpdateState();
    // Other stages, including the empty default state, raise nothing.
    if (su.stage == "failed") {
      Alert a = machineAlert("self_update_failed", "", "warn");
      a.Title = "Update failed";
      a.Detail = su.error;
      a.Fix = "Retry from Settings > Updates, or download the latest build from the site.";
      a.Route = "settings/updates";
      out.push_back(std::move(a));
    }
  }
  if (src.userOutboxFailed) {
    int64_t n = src.userOutboxFailed();
    if (n > 0) {
      // The sub "user" marks the outbox of the user as a whole, as opposed to the per-project one
      // reported by alertsForProject.
      Alert a = machineAlert("outbox_failed", "user", "warn");
      a.Title = std::to_string(n) + " queued memory write(s) failed";
      a.Detail = "outbox/failed";
      a.Fix =
          "Read the reason next to each file in outbox/failed, then send it again with `zorvane "
          "outbox` or delete it.";
      a.Params = {{"dir", "outbox/failed"}, {"n", std::to_string(n)}};
      out.push_back(std::move(a));
    }
  }
  if (src.reminders)
    for (Alert& a : src.reminders(env.now))
      out.push_back(std::move(a));
  if (src.projectRequests)
    for (Alert& a : src.projectRequests(env.now))
      out.push_back(std::move(a));
  if (src.homeSource && src.homeSource() == "system") {
    Alert a = machineAlert("service_home", "", "error");
    a.Title = "The Zorvane service cannot find your home folder";
    a.Detail = "Usage, hooks and provider configs are read from the SYSTEM profile";
    a.Fix =
        "Reinstall the service from your own account: `zorvane install-service` (it asks for "
        "administrator rights).";
    a.Route = "usage";
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace zv::connect
