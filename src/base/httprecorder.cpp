/*
 * Keeps an answer in memory under a commit rule: the first status, write or stream sets one flag,
 * after which header and status calls do nothing while body bytes are still appended. A streamed
 * answer runs inside the stream call and fills the same body.
 */
#include "base/httprecorder.h"

namespace zv::web {

void TestResponse::setHeader(std::string_view key, std::string_view value) {
  if (committed_) return;
  // The map allows equal keys, so without this removal the old value would stay and header() would
  // still find it first.
  delHeader(key);
  headers.emplace(std::string(key), std::string(value));
}

void TestResponse::addHeader(std::string_view key, std::string_view value) {
  if (committed_) return;
  headers.emplace(std::string(key), std::string(value));
}

void TestResponse::delHeader(std::string_view key) {
  if (committed_) return;
  auto [b, e] = headers.equal_range(key);
  headers.erase(b, e);
}

std::string TestResponse::header(std::string_view key) const {
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> TestResponse::headerValues(std::string_view key) const {
  std::vector<std::string> out;
  auto [b, e] = headers.equal_range(key);
  for (auto it = b; it != e; ++it)
    out.push_back(it->second);
  return out;
}

void TestResponse::setStatus(int status) {
  if (committed_) return;
  status_ = status;
  committed_ = true;
}

void TestResponse::write(std::string_view b) {
  // The status is not touched: after a write it stays 200, and a later setStatus(404) is ignored.
  committed_ = true;
  body.append(b);
}

void TestResponse::writeOwned(std::string b) {
  committed_ = true;
  if (body.empty())
    body = std::move(b);
  else
    body.append(b);
}

namespace {
struct BodySink : StreamSink {
  std::string* out;
  bool* aborted;
  BodySink(std::string* o, bool* a) : out(o), aborted(a) {}
  void abort() override { *aborted = true; }
  bool write(std::string_view piece) override {
    out->append(piece);
    return true;
  }
  bool alive() override { return true; }
};
}  // namespace

void TestResponse::stream(StreamFn fn) {
  committed_ = true;
  streamed = true;
  // The sink lives on this stack frame, so fn must not keep a reference to it.
  BodySink sink(&body, &streamAborted);
  if (fn) fn(sink);
}

}  // namespace zv::web
