// Test peers of the device link: a certificate authority made per run with
// the openssl program, nats-server started with a configuration the test
// writes, and python3 stubs of the cloud. Each peer is a child process ended
// (by its own id) when its object goes.
//
// Thread-safety: test-only; use from the test's main thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.h"

extern char** environ;

namespace zv::peerwire::testing {

inline std::string readAll(const std::string& p) {
  return zv::testing::slurp(p);
}

inline void writeText(const std::string& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A child process with its output in a log file.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& log) { start(argv, log); }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool start(const std::vector<std::string>& argv, const std::string& log) {
    log_ = log;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return readAll(log_); }
  // Polls the log for a pattern (first group) for at most `limit`.
  std::string waitFor(const std::string& pattern,
                      std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::regex re(pattern);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::smatch m;
      std::string l = log();
      if (std::regex_search(l, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

inline bool haveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A certificate authority and one server certificate for localhost and
// 127.0.0.1, made in `dir` with the openssl program.
struct TestCA {
  std::string dir, caCert, cert, key;
  bool make(const std::string& d) {
    dir = d;
    caCert = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    writeText(dir + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    std::string q = " >/dev/null 2>&1";
    std::string cmds[] = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=zv-test-ca -keyout " +
            dir + "/ca.key -out " + caCert + q,
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
        "-keyout " +
            key + " -out " + dir + "/server.csr" + q,
        "openssl x509 -req -in " + dir + "/server.csr -CA " + caCert + " -CAkey " + dir +
            "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/ext.cnf -out " + cert + q,
    };
    for (const std::string& c : cmds)
      if (std::system(c.c_str()) != 0) return false;
    return true;
  }
};

// nats-server with a configuration written by the test; the client port is
// chosen by the server ("-1") and read back from its log, and kept when the
// server is started again.
class NatsServer {
 public:
  std::string dir;
  std::string extra;  // more configuration (tls, websocket, authorization)
  int port = -1;
  bool start() {
    writeText(dir + "/nats.conf",
              "listen: \"127.0.0.1:" + std::to_string(port) + "\"\n" + extra + "\n");
    if (!child_.start({"nats-server", "-c", dir + "/nats.conf"}, dir + "/nats.log")) return false;
    std::string p = child_.waitFor("Listening for client connections on [^:]+:([0-9]+)");
    if (p.empty()) return false;
    port = std::stoi(p);
    if (extra.find("websocket") != std::string::npos &&
        child_.waitFor("Listening for websocket clients").empty())
      return false;
    return true;
  }
  void stop() { child_.stop(); }
  std::string log() const { return child_.log(); }
  // Writes the configuration again (with `extra` as it is now) and has the
  // running server reload it; waits for the server's word that it did.
  bool reload() {
    size_t before = countOf(log(), "Reloaded server configuration");
    writeText(dir + "/nats.conf",
              "listen: \"127.0.0.1:" + std::to_string(port) + "\"\n" + extra + "\n");
    if (child_.pid() <= 0 || ::kill(child_.pid(), SIGHUP) != 0) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (countOf(log(), "Reloaded server configuration") > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static size_t countOf(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
      ++n;
    return n;
  }
  Child child_;
};

}  // namespace zv::peerwire::testing

namespace zv::peerwire::testing {

// The cloud stand-in (testing/cloud_stub.py): base address, and the
// requests it received, one JSON text per line.
class CloudStub {
 public:
  std::string dir, base;
  // cert/key: serve HTTPS with them (the address then names localhost).
  bool start(const std::string& d, const std::string& cert = {}, const std::string& key = {}) {
    dir = d;
    std::vector<std::string> argv = {
        "python3", std::string(ZV_SOURCE_DIR) + "/src/peerwire/testing/cloud_stub.py",
        dir + "/stub.port", dir + "/stub.log"};
    if (!cert.empty()) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    if (!child_.start(argv, dir + "/stub.out")) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < end) {
      std::string p = readAll(dir + "/stub.port");
      if (!p.empty()) {
        base = (cert.empty() ? "http://127.0.0.1:" : "https://localhost:") + p;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::stringstream ss(readAll(dir + "/stub.log"));
    for (std::string line; std::getline(ss, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // The answer to the next pairings (a JSON object; "_code" sets the status).
  void setPairReply(const std::string& json) { writeText(dir + "/stub.log.pair", json); }
  // The answer to the next key rotations (a JSON object).
  void setRotateReply(const std::string& json) { writeText(dir + "/stub.log.rotate", json); }

 private:
  Child child_;
};

}  // namespace zv::peerwire::testing
