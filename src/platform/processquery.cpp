/*
 * Answers questions about executables, accounts and processes from the file system, the user
 * database and /proc. No state is kept between calls, so an answer describes the moment of the
 * call and may be out of date when it is used. Apart from ownerAccountOf, which returns a status,
 * lookups that fail give an empty string, zero or false.
 */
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
    // An empty entry means the current folder: with the list "a::b", the name x is tried as a/x,
    // ./x and b/x.
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + n;
    if (isExecFile(cand)) return cand;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return {};
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // One execute bit is enough, whoever it is for; isExecFile instead asks whether this process may
  // execute the file.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & 0111) != 0;
}

Result<RunAs> ownerAccountOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Status::ioError("stat " + path + ": " + errnoText(errno));
  RunAs as;
  as.uid = st.st_uid;
  as.gid = st.st_gid;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    // The account's primary group replaces the file's group, which stays only when the uid's entry
    // is not found.
    as.gid = pw.pw_gid;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // With more than 64 groups, getgrouplist returns -1 and leaves the needed count in n, so the
    // second call has room; if that fails too, the list ends up empty.
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0 && n > 0) {
      groups.resize(static_cast<size_t>(n));
      if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(static_cast<size_t>(std::max(n, 0)));
    as.groups = std::move(groups);
  } else {
    as.groups = {as.gid};
  }
  return as;
}

bool runningAsRoot() {
  return ::geteuid() == 0;
}

std::string signalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

uint64_t groupResidentBytes(int pgid) {
  if (pgid <= 0) return 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uint64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // Fields after the command in parentheses: state ppid pgrp ... rss (24th).
    size_t k = line.rfind(')');
    if (k == std::string::npos) continue;
    // The command may itself hold spaces and parentheses, so splitting starts after the last one.
    // That leaves out pid and command: the 5th field, pgrp, lands at [2] and the 24th, rss, at
    // [21].
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    rest.remove_prefix(k + 1);
    size_t i = 0;
    while (i < rest.size() && fields.size() < 24) {
      while (i < rest.size() && rest[i] == ' ')
        ++i;
      size_t j = rest.find(' ', i);
      if (j == std::string_view::npos) j = rest.size();
      if (j > i) fields.push_back(rest.substr(i, j - i));
      i = j;
    }
    // fields[0] state, [2] pgrp, [21] rss in pages.
    if (fields.size() < 22) continue;
    if (std::atoll(std::string(fields[2]).c_str()) != pgid) continue;
    total += static_cast<uint64_t>(std::atoll(std::string(fields[21]).c_str())) * page;
  }
  ::closedir(d);
  return total;
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  // Signal 0 only checks: EPERM means that the process exists but may not be signalled by this
  // one.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie answers kill(0) but is no longer running.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;  // no /proc: trust kill()
  size_t k = line.rfind(')');
  if (k == std::string::npos || k + 2 >= line.size()) return true;
  // In "7 (sh) Z 1" k is 5, so the state letter is at 7, past the space.
  char state = line[k + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

std::string processExecutable(int pid) {
  if (pid <= 0) return {};
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no null byte, so the length must come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace zv::platform
