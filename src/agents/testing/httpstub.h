// A small HTTP stub on a loopback address for the outbox tests: answers each
// request with what the test's function gives, records every request (line,
// headers, body), and can be told to close its listener after n requests so
// that later requests find nobody. Connection: close on every answer.
//
// Thread-safety: test-only; the recorded requests are guarded by a mutex.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::agents::testing {

struct StubRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;
};

struct StubAnswer {
  int status = 200;
  std::string body = "{}";
};

class HttpStub {
 public:
  using Handler = std::function<StubAnswer(const StubRequest&)>;
  // Listens on addr (127.0.0.1, 127.0.0.2) at a free port.
  explicit HttpStub(std::string addr = "127.0.0.1", Handler h = {});
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::string port() const { return std::to_string(port_); }
  bool listening() const { return listenFD_.load() >= 0; }
  // After this many requests the listener closes (before the last answer).
  void closeAfter(int n) { closeAfter_ = n; }
  std::vector<StubRequest> received() const;

 private:
  void loop();
  std::string addr_;
  Handler handler_;
  std::atomic<int> listenFD_{-1};
  int port_ = 0;
  std::atomic<int> closeAfter_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<StubRequest> got_;
  std::thread th_;
};

}  // namespace zv::agents::testing
