/*
 * Strips the identity flags from the command line and later answers which agent, session,
 * sub-agent and provider this process speaks for. cliTakeAgentFlagArgs runs first: it takes the
 * agent flag, then the host flags, and stores the raw values in one mutex-guarded KeptIdentity.
 * Trimming, validation and the environment fallback wait until a value is read, in cliAgentValue
 * and cliHostValues. cliSetHostHeaders passes the checked host values on to a request.
 */
#include "entry/clientflags.h"

#include <cstdlib>
#include <mutex>

#include "agents/sessions.h"
#include "agents/subagents.h"
#include "base/text.h"

namespace zv::entry {
namespace {

// Holds the values as taken from the command line, neither trimmed nor checked. mu guards both
// agentFlag and host.
struct KeptIdentity {
  std::mutex mu;
  std::string agentFlag;
  HostFlags host;
};

KeptIdentity& kept() {
  // Process-wide and never destroyed: the flags of this process's command
  // line, read by late tasks too.
  static KeptIdentity* k = new KeptIdentity();
  return *k;
}

// Turns an unset variable into an empty string, because building a std::string from a null pointer
// is undefined.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// Walks the words once, left to right. The separate form takes the following word whatever it
// looks like: "--agent --session=x" gives the agent "--session=x", and no host flag is left for
// the next pass.
AgentFlagResult cliTakeAgentFlag(const std::vector<std::string>& words) {
  static constexpr std::string_view kEq = "--agent=";
  AgentFlagResult r;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.compare(0, kEq.size(), kEq) == 0) {
      r.agent = w.substr(kEq.size());
    } else if (w == "--agent" && i + 1 < words.size()) {
      r.agent = words[++i];
    } else {
      r.words.push_back(w);
    }
  }
  return r;
}

// Overwrites a field of out only when its flag is found, so values already in out survive for
// flags that are absent.
std::vector<std::string> takeHostFlags(const std::vector<std::string>& words, HostFlags* out) {
  struct Flag {
    std::string_view name;
    std::string* value;
  };
  const Flag flags[] = {
      {"--session", &out->session}, {"--subagent", &out->subagent}, {"--provider", &out->provider}};
  std::vector<std::string> rest;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool taken = false;
    for (const Flag& f : flags) {
      // The size check must come first, as it keeps the index of the "=" test inside the word.
      // "--session=" passes with 10 characters against 9 and stores an empty value.
      if (w.size() > f.name.size() && w.compare(0, f.name.size(), f.name) == 0 &&
          w[f.name.size()] == '=') {
        *f.value = w.substr(f.name.size() + 1);
        taken = true;
      } else if (w == f.name && i + 1 < words.size()) {
        *f.value = words[++i];
        taken = true;
      }
      if (taken) break;
    }
    if (!taken) rest.push_back(w);
  }
  return rest;
}

// Parses into a local first and locks only to store it. The whole struct is replaced, so a flag
// missing from this call clears its earlier value.
std::vector<std::string> cliTakeHostFlags(const std::vector<std::string>& words) {
  HostFlags found;
  std::vector<std::string> rest = takeHostFlags(words, &found);
  std::lock_guard<std::mutex> lock(kept().mu);
  kept().host = found;
  return rest;
}

HostFlags cliHostFlagsTaken() {
  std::lock_guard<std::mutex> lock(kept().mu);
  return kept().host;
}

std::vector<std::string> cliTakeAgentFlagArgs(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    std::lock_guard<std::mutex> lock(kept().mu);
    kept().agentFlag.clear();
    kept().host = HostFlags{};
    return args;
  }
  // The program path and command word are held back from parsing and put in front again below.
  AgentFlagResult a = cliTakeAgentFlag(std::vector<std::string>(args.begin() + 2, args.end()));
  std::vector<std::string> rest = cliTakeHostFlags(a.words);
  {
    // Locked only now because cliTakeHostFlags locks the same non-recursive mutex; holding it
    // across that call would deadlock.
    std::lock_guard<std::mutex> lock(kept().mu);
    kept().agentFlag = a.agent;
  }
  std::vector<std::string> out(args.begin(), args.begin() + 2);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::string cliAgentFlag() {
  std::lock_guard<std::mutex> lock(kept().mu);
  return kept().agentFlag;
}

std::string cliAgentValue() {
  std::string v = cleanAgentName(cliAgentFlag());
  if (!v.empty()) return v;
  return cleanAgentName(envOrEmpty("ZORVANE_AGENT"));
}

HostFlags hostValuesFrom(const HostFlags& flags,
                         const std::function<std::string(const char*)>& getenvFn) {
  // The fallback is decided before trimming and validation. An empty flag reads the variable, but
  // a blank or invalid one yields an empty result even when the variable is valid.
  auto pick = [&](const std::string& flag, const char* env, bool (*valid)(std::string_view)) {
    std::string v = flag.empty() ? getenvFn(env) : flag;
    std::string t(trimSpace(v));
    return valid(t) ? t : std::string();
  };
  HostFlags out;
  out.session = pick(flags.session, "ZORVANE_SESSION", agents::agentHostSessionIDValid);
  out.subagent = pick(flags.subagent, "ZORVANE_SUBAGENT", agents::agentSubagentIDValid);
  out.provider = pick(flags.provider, "ZORVANE_PROVIDER", agents::agentSubagentIDValid);
  return out;
}

// Copies the flags under the lock and releases it before the environment is read and the values
// are checked.
HostFlags cliHostValues() {
  HostFlags flags;
  {
    std::lock_guard<std::mutex> lock(kept().mu);
    flags = kept().host;
  }
  return hostValuesFrom(flags, envOrEmpty);
}

void cliSetHostHeaders(const HeaderSetter& setHeader) {
  HostFlags v = cliHostValues();
  if (!v.session.empty()) setHeader("X-Zorvane-Session", v.session);
  if (!v.subagent.empty()) setHeader("X-Zorvane-Subagent", v.subagent);
  if (!v.provider.empty()) setHeader("X-Zorvane-Provider", v.provider);
}

}  // namespace zv::entry
