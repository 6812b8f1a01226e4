/*
 * Estimates, when a conversation starts, whether the model's prompt cache is still alive, and
 * picks from that how much project memory to send and the header line above it. The conversation's
 * own session and task give the model and the last activity, and other conversations of the same
 * model family and provider serve as a second sign of a live cache. The cache lifetime depends on
 * the host and on what kind of cache writes a reference task shows. Only a resumed or forked
 * conversation can be "hot" and get the short "delta" form; the others are "warm-up" or "cold".
 */
#include "agents/cachepredict.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "agents/tasks.h"
#include "base/brand.h"
#include "base/text.h"

namespace zv::agents {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A hundred years of 365 days, about 3.15e18 nanoseconds, which stays below the 9.22e18 that a
// signed 64-bit count can hold.
constexpr double kMaxSecondsSince = 100.0 * 365 * 24 * 3600;

// Zero and no value mean different things: zero is a known host without a prompt cache, no value
// is an unknown key. The "other" entry must stay, as cacheTTLFor dereferences it as its fallback.
std::optional<CacheTTL> ttlOfKey(std::string_view key) {
  if (key == "claude-code") return hours(1);
  if (key == "claude-code/api" || key == "codex" || key == "cursor" || key == "windsurf" ||
      key == "other")
    return minutes(5);
  if (key == "gemini") return CacheTTL{0};
  return std::nullopt;
}

std::string hostName(std::string_view hostType) {
  if (hostType == "claude-code") return "Claude Code";
  if (hostType == "codex") return "Codex";
  if (hostType == "cursor") return "Cursor";
  if (hostType == "gemini") return "Gemini CLI";
  return "Agent";
}

SysTime later(SysTime a, SysTime b) {
  return a < b ? b : a;
}

// The default time point stands for "unknown", which also makes it lose to any real time in
// later().
bool isSet(SysTime t) {
  return t != SysTime{};
}

// The later of a session's last activity and its task's last turn.
SysTime activityOf(const AgentSession& s, const std::optional<AgentTask>& t) {
  return later(s.LastActivity, t ? t->LastTurn : SysTime{});
}

std::optional<AgentTask> taskOf(const AgentSession& s, const std::string& root,
                                const SessionsDBPtr& sdb) {
  if (s.TaskID.empty()) return std::nullopt;
  return agentTaskGet(s.TaskID, root, sdb);
}

// The state is "warm-up" or "cold", and the reason is the text put into the header's brackets.
struct Estimate {
  std::string state, reason;
};

}  // namespace

// Reduces a model name to its family, so that variants compare equal: "Model-A-12345678[x]"
// becomes "model-a". The bracket has to go first, or the last part would not be exactly eight
// digits. A short ending as in "model-4-5" is kept.
std::string cacheModelKey(std::string_view model) {
  std::string m = toLower(trimSpace(model));
  if (size_t b = m.find('['); b != std::string::npos) m.resize(b);
  const size_t dash = m.rfind('-');
  if (dash == std::string::npos) return m;
  std::string_view last = std::string_view(m).substr(dash + 1);
  const bool date = last.size() == 8 && std::all_of(last.begin(), last.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  if (date) m.resize(dash);
  return m;
}

CacheTTL cacheTTLFor(std::string_view hostType, std::string_view client, bool api,
                     const AgentTask* task) {
  std::string key;
  if (hostType == "claude-code" || hostType.empty()) {
    // True only when the task has written to the cache and none of it was a one-hour write. A task
    // without cache writes proves nothing and leaves the one-hour lifetime in place.
    const bool only5m = task != nullptr &&
                        task->Tokens.CacheWrite + task->Tokens.CacheWrite1h > 0 &&
                        task->Tokens.CacheWrite1h == 0;
    key = api || only5m ? "claude-code/api" : "claude-code";
  } else if (hostType == "other") {
    const std::string c = toLower(client);
    key = c.find("cursor") != std::string::npos     ? "cursor"
          : c.find("windsurf") != std::string::npos ? "windsurf"
                                                    : "other";
  } else {
    key = std::string(hostType);
  }
  if (auto t = ttlOfKey(key)) return *t;
  return *ttlOfKey("other");
}

// Rounds for reading: under a minute, negative spans included, gives "1 min", 90 seconds "2 min",
// 5400 seconds "1.5 h" and 48 hours "2 d". Hours below ten keep one decimal unless it is zero.
std::string cacheHuman(std::chrono::nanoseconds d) {
  using Secs = std::chrono::duration<double>;
  const double s = std::chrono::duration_cast<Secs>(d).count();
  if (s < 60) return "1 min";
  if (s < 3600) return fmt::format("{} min", static_cast<long long>(std::llround(s / 60)));
  const double h = s / 3600;
  if (h < 10) {
    const double tenth = std::round(h * 10) / 10;
    if (tenth == std::floor(tenth)) return fmt::format("{} h", static_cast<long long>(tenth));
    return fmt::format("{:.1f} h", tenth);
  }
  if (h < 48) return fmt::format("{} h", static_cast<long long>(std::llround(h)));
  return fmt::format("{} d", static_cast<long long>(std::llround(h / 24)));
}

StartPrediction sessionStartPredict(const std::string& root, const SessionsDBPtr& sdb,
                                    std::string_view codeView, SysTime now,
                                    const knowledge::SessionStartArgs& start) {
  StartPrediction p;
  const std::string code(trimSpace(codeView));
  // 1. The source.
  p.source = toLower(trimSpace(start.Source));
  const bool resumed = p.source == "resume" || p.source == "fork";

  // 2. The conversation's session and task.
  std::optional<AgentSession> sess;
  if (!code.empty()) sess = agentSessionGet(code, root, sdb);
  std::optional<AgentTask> own = sess ? taskOf(*sess, root, sdb) : std::nullopt;

  // 3. Model, its key and the provider.
  p.model = std::string(trimSpace(start.Model));
  // The host's model wins, then that of the session's task, then that of the session itself.
  if (p.model.empty() && sess) p.model = own && !own->Model.empty() ? own->Model : sess->Model;
  const std::string key = cacheModelKey(p.model);
  const std::string provider = sess && !sess->Provider.empty() ? sess->Provider : "anthropic";

  // 4. The latest activity of the other conversations of that model family.
  SysTime otherLast{};
  std::optional<AgentTask> otherTask;
  for (const AgentSession& o : agentSessionsFor(root, sdb)) {
    // The conversation itself is left out, as its own activity is weighed separately, and so are
    // sessions merged into another.
    if (o.ID == code || !o.MergedInto.empty()) continue;
    // A session with no provider noted is not ruled out; only a different one is.
    if (!o.Provider.empty() && o.Provider != provider) continue;
    std::optional<AgentTask> t = taskOf(o, root, sdb);
    // Without a known model there is nothing to compare, so conversations of any model count.
    if (!key.empty()) {
      const std::string& m = t && !t->Model.empty() ? t->Model : o.Model;
      if (cacheModelKey(m) != key) continue;
    }
    const SysTime act = activityOf(o, t);
    if (!isSet(act) || act <= otherLast) continue;
    otherLast = act;
    otherTask = std::move(t);
  }

  // 5-6. Own activity and the time since the last reply.
  SysTime ownLast = sess ? activityOf(*sess, own) : SysTime{};
  std::optional<std::chrono::nanoseconds> elapsed;
  // The host's own figure replaces the stored activity. A negative one is ignored, and the stored
  // time is used if there is one.
  if (start.SecondsSince && *start.SecondsSince >= 0) {
    // Held to a hundred years, so that the host's number always fits the
    // clock's range.
    const double secs = std::min(*start.SecondsSince, kMaxSecondsSince);
    elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
    ownLast = now - *elapsed;
  } else if (isSet(ownLast)) {
    elapsed = now - ownLast;
  }

  // 7-8. The reference task and the lifetime.
  const AgentTask* ref = nullptr;
  // A task without a turn yet says nothing about cache writes, so the latest other conversation's
  // task is used in its place.
  if (own && !own->ID.empty() && own->Turns >= 1)
    ref = &*own;
  else if (otherTask)
    ref = &*otherTask;
  const std::string hostType = sess ? sess->AgentType : "claude-code";
  p.ttl = cacheTTLFor(hostType, sess ? sess->Client : "", start.API, ref);
  const std::string ttlText = p.ttl >= hours(1) ? "1 h" : cacheHuman(p.ttl);

  // 9. The estimate from the other activity.
  const std::string modelText = p.model.empty() ? "this model" : p.model;
  SysTime refTime = otherLast;
  // A resumed conversation's own activity is left out here because step 10 judges it by itself.
  // For a new start or a compaction it counts like any other.
  if (isSet(ownLast) && ownLast > refTime && !resumed) refTime = ownLast;
  Estimate est;
  if (isSet(refTime)) {
    const auto since = now - refTime;
    // The limit is inclusive: activity exactly five minutes ago with a five-minute lifetime is
    // still "warm-up".
    if (p.ttl >= since)
      est = {"warm-up", fmt::format("{} activity on this project {} ago, TTL {}", modelText,
                                    cacheHuman(since), ttlText)};
    else
      est = {"cold",
             fmt::format("no {} activity on this project for {}", modelText, cacheHuman(since))};
  } else {
    est = {"cold", fmt::format("no earlier {} activity on this project", modelText)};
  }

  const std::string brand(brand::kName);
  // 11. A host without a prompt cache.
  if (p.ttl <= CacheTTL{0}) {
    // Settled before the choice below, where a reply zero seconds ago would pass the test against
    // a zero lifetime and come out as "hot".
    p.state = "cold";
    const std::string reason = hostName(hostType) + " has no prompt cache";
    if (resumed) {
      p.form = "short";
      p.header = brand + ": resumed, cache cold (" + reason + "): last conclusions follow.";
    } else if (p.source == "compact") {
      p.form = "compact";
      p.header = brand + ": context compacted, cache cold (" + reason + "): short summary follows.";
    } else {
      p.form = "full";
      p.header = brand + ": new session, cache cold (" + reason + "): full memory follows.";
    }
    return p;
  }

  // 10. The choice.
  if (resumed) {
    p.last = ownLast;
    const bool expired = start.CacheExpired.value_or(false);
    // All three are needed: a known time, within the lifetime, and no word from the host that the
    // cache has expired. With five minutes of lifetime, a reply four minutes ago is "hot" and one
    // six minutes ago gets the "short" form.
    if (elapsed && *elapsed <= p.ttl && !expired) {
      p.state = "hot";
      p.form = "delta";
      p.header = brand + ": resumed within " + cacheHuman(*elapsed) +
                 " (cache hot): only what changed since.";
      return p;
    }
    // The conversation's own cache is taken as gone, but recent activity elsewhere can still make
    // this "warm-up" instead of "cold".
    p.state = est.state;
    p.form = "short";
    std::string detail;
    if (!elapsed)
      detail = "this conversation's last activity is unknown; " + est.reason;
    else if (*elapsed <= p.ttl)
      detail = "last reply " + cacheHuman(*elapsed) +
               " ago but the host reports the cache expired; " + est.reason;
    else if (est.state == "warm-up")
      detail = "last reply " + cacheHuman(*elapsed) + " ago, TTL " + ttlText + " expired; other " +
               est.reason;
    else
      detail = "last reply " + cacheHuman(*elapsed) + " ago, TTL " + ttlText + " expired";
    p.header =
        brand + ": resumed, cache " + p.state + " (" + detail + "): last conclusions follow.";
    return p;
  }
  p.state = est.state;
  if (p.source == "compact") {
    p.form = "compact";
    p.header = brand + ": context compacted, cache " + p.state + " (" + est.reason +
               "): short summary follows.";
    return p;
  }
  p.form = "full";
  // Any source not handled above, an empty one included, ends here with the full memory; "clear"
  // changes only the wording.
  p.header = brand + ": " + (p.source == "clear" ? "new session after /clear" : "new session") +
             ", cache " + p.state + " (" + est.reason + "): full memory follows.";
  return p;
}

}  // namespace zv::agents
