// A Response that records what a handler answered, for tests that call
// handlers without a socket. It keeps the same commit rule as the server's
// answer: headers set after the status or the first write are ignored. A
// streamed answer runs at once into the recorded body.
//
// Thread-safety: one TestResponse per test request, used by one thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/httpreq.h"

namespace zv::web {

class TestResponse : public Response {
 public:
  void setHeader(std::string_view key, std::string_view value) override;
  void setStatus(int status) override;
  void write(std::string_view body) override;
  void writeOwned(std::string body) override;
  void addHeader(std::string_view key, std::string_view value) override;
  void delHeader(std::string_view key) override;
  std::string header(std::string_view key) const override;
  int status() const override { return status_; }
  bool committed() const override { return committed_; }
  void stream(StreamFn fn) override;
  void abortConnection() override { aborted = true; }

  // Every value of a header, in the order set.
  std::vector<std::string> headerValues(std::string_view key) const;

  HeaderMap headers;
  std::string body;
  bool aborted = false;
  bool streamed = false;
  bool streamAborted = false;  // the stream ended with abort()

 private:
  int status_ = 200;
  bool committed_ = false;
};

}  // namespace zv::web
