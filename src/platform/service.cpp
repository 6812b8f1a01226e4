#include "platform/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/process.h"

namespace zv::platform {

namespace {

std::string trimText(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return std::string(s.substr(b, e - b));
}

bool validUnitName(std::string_view n) {
  if (n.empty() || n.size() > 200 || n == "." || n == "..") return false;
  for (char c : n) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
          c == '@'))
      return false;
  }
  return true;
}

bool validEnvKey(std::string_view k) {
  if (k.empty() || std::isdigit(static_cast<unsigned char>(k[0]))) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// One word of a systemd command line: quoted when it holds anything the
// unit parser would read specially; "%" specifiers and "$" variables are
// doubled so that the word reaches the program unchanged.
std::string execWord(std::string_view w) {
  bool plain = !w.empty();
  for (char c : w) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+=:,@", c))) {
      plain = false;
      break;
    }
  }
  std::string out;
  if (!plain) out += '"';
  for (char c : w) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else {
      out += c;
    }
  }
  if (!plain) out += '"';
  return out;
}

// A quoted "KEY=value" assignment for Environment=.
std::string envAssignment(const std::string& k, const std::string& v) {
  std::string out = "\"";
  for (char c : k + "=" + v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

zv::Status writeFileReplace(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return zv::Status::error("write " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return zv::Status::error("write " + path + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(w);
  }
  ::fchmod(fd, 0644);
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return zv::Status::error("write " + path + ": " + std::strerror(e));
  }
  return zv::Status::ok();
}

Result<std::string> environmentText(const std::vector<std::pair<std::string, std::string>>& env) {
  std::string out = "[Service]\n";
  for (const auto& [k, v] : env) {
    if (!validEnvKey(k)) return zv::Status::error("bad environment name: " + k);
    if (hasLineBreak(v))
      return zv::Status::error("environment value of " + k + " holds a line break");
    out += "Environment=" + envAssignment(k, v) + "\n";
  }
  return out;
}

std::string unitFileName(const std::string& name) {
  return name + ".service";
}

}  // namespace

ServiceManager::ServiceManager(std::string unitDir, std::string systemctl)
    : unitDir_(pathKey(unitDir)), systemctl_(std::move(systemctl)) {}

std::string ServiceManager::unitPath(const std::string& name) const {
  return unitDir_ + "/" + unitFileName(name);
}

bool ServiceManager::exists(const std::string& name) const {
  if (!validUnitName(name)) return false;
  struct stat st {};
  return ::stat(unitPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> ServiceManager::unitText(const ServiceSpec& spec) {
  if (!validUnitName(spec.name)) return zv::Status::error("bad service name: " + spec.name);
  if (!isAbsPath(spec.executable) || spec.executable[0] != '/')
    return zv::Status::error("service executable must be an absolute path: " + spec.executable);
  if (hasLineBreak(spec.description) || hasLineBreak(spec.executable))
    return zv::Status::error("service description or path holds a line break");
  std::string exec = execWord(spec.executable);
  for (const auto& a : spec.args) {
    if (hasLineBreak(a)) return zv::Status::error("service argument holds a line break");
    exec += " " + execWord(a);
  }
  std::string desc;
  for (char c : spec.description)
    desc += c == '%' ? std::string("%%") : std::string(1, c);
  std::ostringstream u;
  u << "[Unit]\n"
    << "Description=" << desc << "\n"
    << "After=network.target\n\n"
    << "[Service]\n"
    << "Type=simple\n"
    << "ExecStart=" << exec << "\n";
  if (spec.restartOnFailure) u << "Restart=on-failure\nRestartSec=5\n";
  u << "KillMode=mixed\n"
    << "TimeoutStopSec=30\n\n"
    << "[Install]\n"
    << "WantedBy=multi-user.target\n";
  return u.str();
}

Result<std::string> ServiceManager::systemctl(const std::vector<std::string>& args) const {
  ProcessSpec ps;
  ps.argv.push_back(systemctl_);
  ps.argv.insert(ps.argv.end(), args.begin(), args.end());
  ps.mergeStderr = true;
  ps.maxCapture = 64 << 10;
  ps.timeout = std::chrono::seconds(30);
  auto r = runProcess(ps);
  std::string verb = args.empty() ? std::string() : args[0];
  if (!r) return zv::Status::error("systemctl " + verb + ": " + r.message());
  std::string out = trimText(r->out);
  if (r->timedOut) return zv::Status::error("systemctl " + verb + ": timed out");
  if (r->exitCode != 0) {
    std::string why = out.empty() ? "exit status " + std::to_string(r->exitCode) : out;
    return zv::Status::error("systemctl " + verb + ": " + why);
  }
  return out;
}

zv::Status ServiceManager::install(const ServiceSpec& spec) const {
  auto text = unitText(spec);
  if (!text) return text.status().wrap("install service");
  std::string envText;
  if (!spec.env.empty()) {
    auto e = environmentText(spec.env);
    if (!e) return e.status().wrap("install service");
    envText = *e;
  }
  if (exists(spec.name)) {
    // Replace the old registration: its answers do not matter.
    ignoreError(systemctl({"stop", unitFileName(spec.name)}),
                "the old unit may be stopped or disabled already; the new one replaces it");
    ignoreError(systemctl({"disable", unitFileName(spec.name)}),
                "the old unit may be stopped or disabled already; the new one replaces it");
    ::unlink(unitPath(spec.name).c_str());
    std::string dropDir = unitPath(spec.name) + ".d";
    ::unlink((dropDir + "/environment.conf").c_str());
    ::rmdir(dropDir.c_str());
  }
  ::mkdir(unitDir_.c_str(), 0755);
  ZV_RETURN_IF_ERROR(writeFileReplace(unitPath(spec.name), *text).wrap("install service"));
  if (!envText.empty()) {
    std::string dropDir = unitPath(spec.name) + ".d";
    ::mkdir(dropDir.c_str(), 0755);
    ZV_RETURN_IF_ERROR(
        writeFileReplace(dropDir + "/environment.conf", envText).wrap("install service"));
  }
  ZV_RETURN_IF_ERROR(systemctl({"daemon-reload"}));
  ZV_RETURN_IF_ERROR(systemctl({"enable", unitFileName(spec.name)}));
  return zv::Status::ok();
}

zv::Status ServiceManager::setEnvironment(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& env) const {
  if (!exists(name)) return zv::Status::notFound("service not installed");
  auto e = environmentText(env);
  if (!e) return e.status();
  std::string dropDir = unitPath(name) + ".d";
  if (::mkdir(dropDir.c_str(), 0755) != 0 && errno != EEXIST)
    return zv::Status::error("create " + dropDir + ": " + std::strerror(errno));
  ZV_RETURN_IF_ERROR(writeFileReplace(dropDir + "/environment.conf", *e));
  ZV_RETURN_IF_ERROR(systemctl({"daemon-reload"}));
  return zv::Status::ok();
}

zv::Status ServiceManager::start(const std::string& name) const {
  if (!exists(name)) return zv::Status::notFound("service not installed");
  ZV_RETURN_IF_ERROR(systemctl({"start", unitFileName(name)}));
  return zv::Status::ok();
}

zv::Status ServiceManager::stop(const std::string& name) const {
  if (!exists(name)) return zv::Status::notFound("service not installed");
  ZV_RETURN_IF_ERROR(systemctl({"stop", unitFileName(name)}));
  return zv::Status::ok();
}

zv::Status ServiceManager::remove(const std::string& name) const {
  if (!exists(name)) return zv::Status::notFound("service not installed");
  ignoreError(systemctl({"stop", unitFileName(name)}),
              "the unit may be stopped or disabled already; removing its file decides");
  ignoreError(systemctl({"disable", unitFileName(name)}),
              "the unit may be stopped or disabled already; removing its file decides");
  std::string path = unitPath(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return zv::Status::error("remove " + path + ": " + std::strerror(errno));
  std::string dropDir = path + ".d";
  ::unlink((dropDir + "/environment.conf").c_str());
  ::rmdir(dropDir.c_str());
  ZV_RETURN_IF_ERROR(systemctl({"daemon-reload"}));
  return zv::Status::ok();
}

Result<bool> ServiceManager::isActive(const std::string& name) const {
  if (!validUnitName(name)) return zv::Status::error("bad service name: " + name);
  ProcessSpec ps;
  ps.argv = {systemctl_, "is-active", unitFileName(name)};
  ps.mergeStderr = true;
  ps.maxCapture = 4096;
  ps.timeout = std::chrono::seconds(30);
  auto r = runProcess(ps);
  if (!r) return zv::Status::error("systemctl is-active: " + r.message());
  return r->exitCode == 0 && trimText(r->out) == "active";
}

bool startedByServiceManagerFrom(std::string_view invocationId, std::string_view cgroupText,
                                 std::string_view unitName) {
  if (trimText(invocationId).empty()) return false;
  std::string path;
  std::istringstream in{std::string(cgroupText)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      break;
    }
    size_t k = line.find(":name=systemd:");
    if (k != std::string::npos && path.empty()) path = line.substr(k + 14);
  }
  path = trimText(path);
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (unitName.empty()) {
    return last.size() > 8 && last.compare(last.size() - 8, 8, ".service") == 0;
  }
  return last == std::string(unitName) + ".service";
}

bool startedByServiceManager(std::string_view unitName) {
  const char* inv = std::getenv("INVOCATION_ID");
  if (!inv || !*inv) return false;
  std::ifstream f("/proc/self/cgroup");
  std::stringstream ss;
  ss << f.rdbuf();
  return startedByServiceManagerFrom(inv, ss.str(), unitName);
}

bool isElevated() {
  return ::geteuid() == 0;
}

zv::Status elevate(const std::string& executable, const std::vector<std::string>& args) {
  std::string sudo = findExecutable("sudo");
  if (sudo.empty()) return zv::Status::error("sudo not found");
  auto inherit = [](ProcessSpec& ps) {
    ps.ownGroup = false;  // stays in the terminal's foreground group
    ps.stdinMode = StreamMode::Inherit;
    ps.stdoutMode = StreamMode::Inherit;
    ps.stderrMode = StreamMode::Inherit;
  };
  // Ask for the credentials first, so that a refusal is told apart from the
  // elevated program's own exit code.
  ProcessSpec check;
  check.argv = {sudo, "-v"};
  inherit(check);
  auto c = runProcess(check);
  if (!c) return c.status();
  if (c->exitCode != 0) return zv::Status::error("elevation refused");
  ProcessSpec run;
  run.argv = {sudo, "--", executable};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  inherit(run);
  auto r = runProcess(run);
  if (!r) return r.status();
  return zv::Status::ok();
}

}  // namespace zv::platform
