// A machine of its own for tests that run the real program: a temporary
// folder with the state folder, home and XDG folders, a free port (held for
// the machine's life, PortHold) in the machine-local configuration (Machine),
// and a running `zorvane start` whose output is collected while it runs
// (Daemon), and a GET with curl (curlGet).
// ZV_PROGRAM names the program.
//
// Thread-safety: test-only. A Machine is used from the test's thread; a
// Daemon's output and exit state may be read from any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/poll.h"
#include "platform/process.h"

namespace zv::entry::daemontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port promised to one daemon of the test run. The test programs that run
// side by side pick their daemons' ports from one range, and a daemon binds
// its port only when it starts, seconds after the pick: a port free at the
// pick may be picked again meanwhile, by another machine of the same test or
// by another test program, and the second daemon to start finds the first
// answering there and stops as "already running". So a pick also takes an
// exclusive lock (flock) on "<tmp>/zvtest-ports-<uid>/<port>", held until the
// PortHold is destroyed; a port whose lock another holder has is passed over.
class PortHold {
 public:
  PortHold() = default;
  PortHold(PortHold&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PortHold& operator=(PortHold&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  ~PortHold() { release(); }

  // The lock file of a port (its folder created).
  static std::string lockFile(int port) {
    const fs::path dir = fs::temp_directory_path() / ("zvtest-ports-" + std::to_string(::getuid()));
    ::mkdir(dir.c_str(), 0700);
    return (dir / std::to_string(port)).string();
  }
  // The port's lock, or an empty hold when another holder has it.
  static PortHold take(int port) {
    PortHold h;
    int fd = ::open(lockFile(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return h;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return h;
    }
    h.fd_ = fd;
    return h;
  }
  bool held() const { return fd_ >= 0; }

 private:
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// The port when a loopback socket can bind it now, else -1; for 0, the port
// the kernel picks.
inline int bindablePort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  socklen_t len = sizeof a;
  if (ok && port == 0) ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? static_cast<int>(ntohs(a.sin_port)) : -1;
}

// A loopback port in [low, high] that nothing binds now and no other holder
// has, its lock in `hold`; when there is none, one the kernel picks (not held:
// it comes from the kernel's ephemeral range, which the picks here avoid).
inline std::string freePortIn(PortHold& hold, int low, int high) {
  static thread_local std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> in(low, high);
  const int tries = std::min(64, high - low + 1);
  for (int t = 0; t < tries; ++t) {
    const int port = tries == high - low + 1 ? low + t : in(pick);
    PortHold h = PortHold::take(port);
    if (!h.held() || bindablePort(port) != port) continue;
    hold = std::move(h);
    return std::to_string(port);
  }
  return std::to_string(bindablePort(0));
}

// A port for a daemon that binds it a moment later, held in `hold`. It is
// taken below the kernel's ephemeral range where that leaves room, so the
// outgoing connections and kernel-picked ports of the tests that run beside
// this one cannot take it in between; else the kernel picks.
inline std::string freePort(PortHold& hold) {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low > 12000) return freePortIn(hold, 10000, low - 1);
  return std::to_string(bindablePort(0));
}

// The same, held for the rest of the test program's life.
inline std::string freePort() {
  static std::mutex mu;
  static std::vector<PortHold> holds;
  PortHold hold;
  std::string port = freePort(hold);
  std::lock_guard lk(mu);
  holds.push_back(std::move(hold));
  return port;
}

// The conditions here mostly start a process (curl, a tool client) or ask
// the daemon, so the looks grow apart, from 10 ms by half again each time to
// at most 50 ms: a quick answer is still seen at once, and a long wait does
// not keep a processor starting clients.
inline bool pollUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + zv::testing::waitBound(limit);
  std::chrono::milliseconds every = 10ms;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(every);
    every = std::min<std::chrono::milliseconds>(every + every / 2, 50ms);
  }
  return ok();
}

struct CurlAnswer {
  int status = 0;
  std::string body;
  std::string headers;  // the answer's header block
};

// One request with curl: the method, extra headers, and a JSON body when not
// empty; the status comes from curl's own report, the headers from -D.
inline CurlAnswer curlRequest(const std::string& method, const std::string& url,
                              const std::string& body = "",
                              const std::vector<std::string>& headers = {}) {
  platform::ProcessSpec s;
  s.argv = {"curl",           "-s", "-m",  "30", "-D", "/dev/stderr", "-o", "-", "-w",
            "\n%{http_code}", "-X", method};
  for (const auto& h : headers) {
    s.argv.push_back("-H");
    s.argv.push_back(h);
  }
  if (!body.empty()) {
    s.argv.push_back("-H");
    s.argv.push_back("Content-Type: application/json");
    s.argv.push_back("--data-binary");
    s.argv.push_back(body);
  }
  s.argv.push_back(url);
  s.timeout = std::chrono::seconds(40);
  auto r = platform::runProcess(s);
  CurlAnswer a;
  if (!r.isOk()) return a;
  const std::string& out = r.value().out;
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = out.substr(0, nl);
  a.status = std::atoi(out.c_str() + nl + 1);
  a.headers = r.value().err;
  return a;
}

// One GET with curl; the status comes from curl's own report.
inline CurlAnswer curlGet(const std::string& url, const std::vector<std::string>& headers = {}) {
  return curlRequest("GET", url, "", headers);
}

// Keys and values of one bucket of an LMDB file, as `mdb_dump -p` prints them
// (printable form); nothing when the tool fails or the bucket is missing.
inline std::vector<std::pair<std::string, std::string>> mdbBucket(const std::string& dbFile,
                                                                  const std::string& bucket) {
  platform::ProcessSpec s;
  s.argv = {"mdb_dump", "-n", "-p", "-s", bucket, dbFile};
  auto r = platform::runProcess(s);
  std::vector<std::pair<std::string, std::string>> out;
  if (!r.isOk() || r.value().exitCode != 0) return out;
  std::istringstream in(r.value().out);
  bool data = false, haveKey = false;
  std::string key;
  for (std::string l; std::getline(in, l);) {
    if (l == "HEADER=END") {
      data = true;
      continue;
    }
    if (!data || l == "DATA=END" || l.empty() || l[0] != ' ') continue;
    if (!haveKey) {
      key = l.substr(1);
    } else {
      out.emplace_back(std::move(key), l.substr(1));
    }
    haveKey = !haveKey;
  }
  return out;
}

// The "Cookie: _zvs_…" header of the dashboard session that the one-time
// sign-in link in the state folder opens; "" when none was set.
inline std::string signInCookie(const std::string& stateDir, const std::string& base) {
  std::string link;
  pollUntil(
      [&] {
        std::ifstream f(stateDir + "/zorvane.signin");
        std::getline(f, link);
        return link.find("token=") != std::string::npos;
      },
      std::chrono::seconds(5));
  std::string token = link.substr(link.find("token=") + 6);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
    token.pop_back();
  CurlAnswer r = curlRequest("GET", base + "/signin?token=" + token);
  size_t at = r.headers.find("_zvs_");
  if (at == std::string::npos) return "";
  return "Cookie: " + r.headers.substr(at, r.headers.find(';', at) - at);
}

// One MCP session through the npm MCP SDK client (tests/mcp_e2e/calltool.mjs)
// against the daemon on `port`: the calls (tool, arguments as JSON text) in
// order; the client's exit code, its answer texts and its error output.
struct McpAnswer {
  int exitCode = -1;
  std::string out, err;
};
inline McpAnswer mcpCall(const std::string& port,
                         const std::vector<std::pair<std::string, std::string>>& calls) {
  platform::ProcessSpec s;
  s.argv = {platform::findExecutable("node"),
            std::string(ZV_SOURCE_DIR) + "/tests/mcp_e2e/calltool.mjs",
            std::string(ZV_SOURCE_DIR) + "/tests/npm", "http://127.0.0.1:" + port + "/mcp"};
  for (const auto& [tool, args] : calls) {
    s.argv.push_back(tool);
    s.argv.push_back(args);
  }
  s.timeout = std::chrono::seconds(60);
  auto r = platform::runProcess(s);
  if (!r.isOk()) return {-1, "", r.message()};
  return {r->exitCode, r->out, r->err};
}

// A machine of its own: state folder, home and XDG folders under one
// temporary folder, the port in the machine-local configuration, and
// optionally one small registered project.
class Machine {
 public:
  Machine() {
    std::string tmpl = (fs::temp_directory_path() / "zvdaemon-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    for (const char* sub :
         {"programdata", "home", "home/.local/state", "home/.config", "home/.local/share"})
      fs::create_directories(dir_ + "/" + sub);
    port_ = freePort(portHold_);
    auto where = runSync({"where"});
    stateDir_ = where.out.substr(0, where.out.find('\n'));
    EXPECT_FALSE(stateDir_.empty());
    std::ofstream(stateDir_ + "/zorvane.cfg") << "{\"port\": \"" << port_ << "\"}";
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> e = {
        {"ProgramData", dir_ + "/programdata"},
        {"HOME", dir_ + "/home"},
        {"XDG_STATE_HOME", dir_ + "/home/.local/state"},
        {"XDG_CONFIG_HOME", dir_ + "/home/.config"},
        {"XDG_DATA_HOME", dir_ + "/home/.local/share"}};
    e.insert(e.end(), extraEnv_.begin(), extraEnv_.end());
    return e;
  }
  // Runs another build of the program (the test-only one) from now on.
  void setProgram(std::string path) { program_ = std::move(path); }
  // One more variable in the environment of every run.
  void addEnv(std::string name, std::string value) {
    extraEnv_.emplace_back(std::move(name), std::move(value));
  }

  platform::ProcessSpec spec(const std::vector<std::string>& args) const {
    platform::ProcessSpec s;
    s.argv = {program_};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.workDir = dir_;
    s.env = env();
    s.unsetEnv = {"INVOCATION_ID", "NOTIFY_SOCKET", "ZVX_HANDOFF_PID"};
    s.timeout = 30s;
    return s;
  }

  platform::ProcessResult runSync(const std::vector<std::string>& args) const {
    auto r = platform::runProcess(spec(args));
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r.value() : platform::ProcessResult{};
  }

  // Registers one small project and returns its folder.
  std::string addProject() {
    std::string root = dir_ + "/proj";
    fs::create_directories(root + "/src");
    std::ofstream(root + "/src/main.go")
        << "package main\n\nfunc main() { helper() }\n\nfunc helper() {}\n";
    std::ofstream(root + "/src/util.py") << "def util(x):\n    return x + 1\n";
    registerRoot(root);
    return root;
  }
  // Registers the folder as the one project "p1".
  void registerRoot(const std::string& root) const {
    std::ofstream(stateDir_ + "/zorvane.projects.json")
        << "{\"projects\":[{\"id\":\"p1\",\"name\":\"proj\",\"path\":\"" << root << "\"}]}";
  }
  // The temporary folder holding everything of this machine.
  const std::string& dir() const { return dir_; }

  const std::string& port() const { return port_; }
  const std::string& stateDir() const { return stateDir_; }
  std::string lockPath() const { return stateDir_ + "/zorvane.lock"; }
  std::string infoPath() const { return lockPath() + ".info"; }
  std::string selfDir() const { return dir_ + "/home/.config/zorvane"; }

 private:
  std::string dir_;
  PortHold portHold_;
  std::string port_;
  std::string stateDir_;
  std::string program_ = ZV_PROGRAM;
  std::vector<std::pair<std::string, std::string>> extraEnv_;
};

// A running `zorvane start`, its output collected while it runs.
class Daemon {
 public:
  explicit Daemon(const Machine& m, std::vector<std::string> args = {"start"})
      : st_(std::make_shared<State>()) {
    platform::ProcessSpec s = m.spec(args);
    s.timeout = 0ms;
    auto st = st_;
    s.onStdout = [st](std::string_view d) { st->append(st->out, d); };
    s.onStderr = [st](std::string_view d) { st->append(st->err, d); };
    auto p = platform::Process::start(s);
    EXPECT_TRUE(p.isOk()) << p.message();
    if (!p.isOk()) return;
    proc_ = std::move(p.value());
    pid_ = proc_->pid();
    waiter_ = std::thread([this] {
      auto r = proc_->wait();
      std::lock_guard lk(st_->mu);
      st_->exited = true;
      st_->exitCode = r.isOk() ? r->exitCode : -2;
      st_->signal = r.isOk() ? r->signal : 0;
      st_->endedAt = Clock::now();
      st_->cv.notify_all();
    });
  }
  ~Daemon() {
    if (proc_ && !exited()) proc_->kill();
    if (waiter_.joinable()) waiter_.join();
  }

  int pid() const { return pid_; }
  std::string out() const {
    std::lock_guard lk(st_->mu);
    return st_->out;
  }
  std::string err() const {
    std::lock_guard lk(st_->mu);
    return st_->err;
  }
  bool exited() const {
    std::lock_guard lk(st_->mu);
    return st_->exited;
  }
  // Waits for the start notice on standard output.
  bool waitReady(std::chrono::milliseconds limit = 15s) {
    return pollUntil(
               [&] {
                 return out().find("running \xE2\x80\x94 dashboard:") != std::string::npos ||
                        exited();
               },
               limit) &&
           !exited();
  }
  // Waits for the exit; the time from `since` to the exit.
  std::optional<std::chrono::milliseconds> waitExit(Clock::time_point since,
                                                    std::chrono::milliseconds limit) {
    std::unique_lock lk(st_->mu);
    if (!st_->cv.wait_for(lk, limit, [&] { return st_->exited; })) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(st_->endedAt - since);
  }
  int exitCode() const {
    std::lock_guard lk(st_->mu);
    return st_->exitCode;
  }
  int endSignal() const {
    std::lock_guard lk(st_->mu);
    return st_->signal;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string out, err;
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    Clock::time_point endedAt;
    void append(std::string& s, std::string_view d) {
      std::lock_guard lk(mu);
      s.append(d);
    }
  };
  std::shared_ptr<State> st_;
  std::unique_ptr<platform::Process> proc_;
  std::thread waiter_;
  int pid_ = -1;
};

}  // namespace zv::entry::daemontest
