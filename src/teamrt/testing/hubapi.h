// The company hub's API side for tests: testing/hub_stub.py over HTTPS from
// a test authority, its scripted answers ("answers.json") and the requests
// it logged ("api.jsonl"), and the team servers file naming it.
//
// Thread-safety: test-only; used from the test's main thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/statedir.h"
#include "base/testing/poll.h"
#include "base/testing/state_env.h"
#include "peerwire/testing/peers.h"

namespace zv::teamrt::testing {

class HubAPIStub {
 public:
  // Starts the stub with its files in dir; false when it did not come up.
  bool start(const std::string& dir) {
    namespace pt = peerwire::testing;
    using namespace std::chrono_literals;
    dir_ = dir + "/hub";
    std::filesystem::create_directories(dir + "/ca");
    std::filesystem::create_directories(dir_);
    if (!ca_.make(dir + "/ca")) return false;
    trust_.emplace("SSL_CERT_FILE", ca_.caCert);
    if (!hub_.start({"python3", std::string(ZV_SOURCE_DIR) + "/src/teamrt/testing/hub_stub.py",
                     dir_, ca_.cert, ca_.key, std::string(64, '1')},
                    dir_ + "/stub.out"))
      return false;
    return zv::testing::pollUntil(
        [&] {
          std::string p = pt::readAll(dir_ + "/port");
          if (p.empty()) return false;
          web_ = "https://localhost:" + p;
          return true;
        },
        40s, 20ms);
  }
  const std::string& web() const { return web_; }
  // The team servers file with these records (JSON objects).
  static void servers(const nlohmann::json& records) {
    peerwire::testing::writeText(stateDir() + "/team_servers.json", records.dump());
  }
  // The next answers, one per request (the last one stays); the log emptied.
  void answers(const nlohmann::json& list) {
    peerwire::testing::writeText(dir_ + "/answers.json", list.dump());
    std::filesystem::remove(dir_ + "/api.jsonl");
  }
  // The requests since the last answers().
  std::vector<nlohmann::json> asked() const {
    std::vector<nlohmann::json> out;
    std::string all = peerwire::testing::readAll(dir_ + "/api.jsonl");
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      out.push_back(nlohmann::json::parse(all.substr(at, nl - at)));
      at = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
  }

 private:
  peerwire::testing::TestCA ca_;
  peerwire::testing::Child hub_;
  std::optional<zv::testing::ScopedEnv> trust_;
  std::string dir_, web_;
};

}  // namespace zv::teamrt::testing
