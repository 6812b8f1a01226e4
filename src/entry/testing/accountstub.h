// The local stand-in for the account service (tests/account/stub.py, python3
#include "base/testing/poll.h"
// with python3-cryptography) for the tests of the entry area: started on a
// free loopback port, answers set per "<METHOD> <path>" through its routes
// file, every request it received readable from its log.
//
// kTestServiceSeed is the private half of the key compiled into the test-only
// program (ZV_TEST_SERVER_PUBLIC_KEY in src/CMakeLists.txt); a stub started
// without it signs with a fresh key of its own.
//
// Thread-safety: test-only; use from the test's main thread.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zv::entry::accounttest {

inline constexpr const char* kTestServiceSeed =
    "25bb62df1a071924cf43ea7f81ea5352cb581723f00b413f7823e1a30e2fa5cc";
inline constexpr const char* kTestServicePublicKey =
    "10f30259569eeea26558d37cbcad29a9334315dbd17cf01463309fb207fc1f5a";

class AccountStub {
 public:
  explicit AccountStub(bool testProgramKey = false) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zvstub-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::string cmd = "python3 " + std::string(ZV_SOURCE_DIR) + "/tests/account/stub.py " + dir_ +
                      (testProgramKey ? std::string(" ") + kTestServiceSeed : std::string()) +
                      " >" + dir_ + "/stub.out 2>&1 &";
    if (std::system(cmd.c_str()) != 0) return;
    zv::testing::pollUntil(  // python3 starts slowly under load
        [this] {
          std::ifstream in(dir_ + "/stub.json");
          if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            info_ = nlohmann::json::parse(ss.str(), nullptr, false);
          }
          return info_.is_object();
        },
        std::chrono::seconds(40), std::chrono::milliseconds(25));
  }
  ~AccountStub() {
    if (running()) ::kill(info_["pid"].get<int>(), SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AccountStub(const AccountStub&) = delete;
  AccountStub& operator=(const AccountStub&) = delete;

  bool running() const { return info_.is_object() && info_.contains("port"); }
  std::string url() const {
    return running() ? "http://127.0.0.1:" + std::to_string(info_["port"].get<int>()) : "";
  }
  // The folder the stub reads its routes and team log ("events.json") from.
  const std::string& dir() const { return dir_; }
  std::string publicKey() const { return running() ? info_["pub"].get<std::string>() : ""; }

  // Sets the answer of "<METHOD> <path>" or of "<METHOD> <path>?<query>"
  // ({"payload": …}, {"status", "raw"}, {"badsig"}).
  void route(const std::string& key, nlohmann::json spec) {
    routes_[key] = std::move(spec);
    std::string tmp = dir_ + "/routes.json.tmp";
    std::ofstream(tmp) << routes_.dump();
    std::filesystem::rename(tmp, dir_ + "/routes.json");
  }
  // The requests received so far, oldest first.
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/log.jsonl");
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  // The requests of one method and path.
  std::vector<nlohmann::json> received(const std::string& method, const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : received())
      if (r.is_object() && r["method"] == method && r["path"] == path) out.push_back(r);
    return out;
  }

 private:
  std::string dir_;
  nlohmann::json info_;
  nlohmann::json routes_ = nlohmann::json::object();
};

}  // namespace zv::entry::accounttest
