#include "platform/process.h"

#include "platform/processchild.h"

namespace zv::platform {

using namespace procimpl;

std::string findExecutable(std::string_view name, std::string_view pathList) {
  if (name.empty()) return {};
  std::string n(name);
  if (n.find('/') != std::string::npos) return isExecFile(n) ? n : std::string();
  std::string list;
  if (!pathList.empty()) {
    list = std::string(pathList);
  } else {
    const char* own = std::getenv("PATH");
    list = own ? own : "/usr/local/bin:/usr/bin:/bin";
  }
  size_t i = 0;
  for (;;) {
    size_t j = list.find(':', i);
    std::string dir = list.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + n;
    if (isExecFile(cand)) return cand;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return {};
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie answers kill(0) but is no longer running.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;  // no /proc: trust kill()
  size_t k = line.rfind(')');
  if (k == std::string::npos || k + 2 >= line.size()) return true;
  char state = line[k + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

std::string processExecutable(int pid) {
  if (pid <= 0) return {};
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace zv::platform
