#include "entry/handoff.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"

namespace zv::entry {
namespace {

// Process-wide: the process this one took over from, read once at its start.
std::mutex gHandoffMu;
int gHandoffPID = 0;

}  // namespace

void takeHandoffEnv() {
  const char* raw = std::getenv(kHandoffEnv);
  if (raw == nullptr) return;
  std::string text(trimSpace(raw));
  ::unsetenv(kHandoffEnv);
  long long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size()) return;
  if (pid <= 0 || pid > INT32_MAX || pid == static_cast<long long>(::getpid())) return;
  std::lock_guard<std::mutex> lock(gHandoffMu);
  gHandoffPID = static_cast<int>(pid);
}

int handoffPID() {
  std::lock_guard<std::mutex> lock(gHandoffMu);
  return gHandoffPID;
}

std::string selfCheckOS() {
  return buildOSName();
}

std::string selfCheckArch() {
  return buildArchName();
}

std::string selfCheckReport() {
  Json r = Json::object();
  r["build"] = std::string(buildCommit());
  r["version"] = std::string(appVersion());
  r["os"] = selfCheckOS();
  r["arch"] = selfCheckArch();
  return encodeJSON(r);
}

void printSelfCheck() {
  std::string line = selfCheckReport() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zv::entry
