/*
 * Sets up a temporary folder with the fake p4 and exchanges data with it through files. answer()
 * writes numbered files for the fake to reply from, and calls() parses the log of its runs. Both
 * sides use tab-separated fields with backslash escapes. The constructor remembers PATH and the
 * destructor restores it, so fakes that overlap must end in reverse order.
 */
#include "vcs/testing/fakep4.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace zv::vcs::testing {

namespace {

// Escapes tabs and line ends so that an argument holding one cannot be taken for a field separator
// or a new record.
std::string esc(const std::string& v) {
  std::string o;
  for (char c : v) {
    switch (c) {
      case '\\':
        o += "\\\\";
        break;
      case '\t':
        o += "\\t";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      default:
        o += c;
    }
  }
  return o;
}

std::optional<std::string> unesc(const std::string& f) {
  if (f == "\\u") return std::nullopt;
  std::string o;
  for (size_t i = 0; i < f.size(); ++i) {
    // A lone backslash at the very end is kept as it is.
    if (f[i] != '\\' || i + 1 == f.size()) {
      o += f[i];
      continue;
    }
    char n = f[++i];
    // Any other escaped character stands for itself, which is how a doubled backslash becomes one.
    o += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return o;
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

std::string FakeP4Call::line() const {
  std::string s;
  for (const std::string& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

FakeP4::FakeP4() {
  std::filesystem::create_directories(tmp_.sub("bin"));
  std::filesystem::create_directories(tmp_.sub("answers"));
  std::filesystem::create_directories(tmp_.sub("empty"));
  const std::string p4 = tmp_.sub("bin/p4");
  std::filesystem::copy_file(std::string(ZV_SOURCE_DIR) + "/src/vcs/testing/fakep4.sh", p4);
  ::chmod(p4.c_str(), 0755);
  put(tmp_.sub("calls.log"), "");
  if (const char* p = ::getenv("PATH")) {
    oldPath_ = p;
    hadPath_ = true;
  }
  show();
}

FakeP4::~FakeP4() {
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void FakeP4::show() {
  // With no old PATH the colon is left out, since an empty PATH entry means the current folder.
  const std::string path = tmp_.sub("bin") + (oldPath_.empty() ? "" : ":" + oldPath_);
  ::setenv("PATH", path.c_str(), 1);
}

void FakeP4::hide() {
  ::setenv("PATH", tmp_.sub("empty").c_str(), 1);
}

void FakeP4::answer(const std::vector<std::string>& args, const std::string& out,
                    const std::string& err, int rc) {
  std::string key;
  for (size_t i = 0; i < args.size(); ++i)
    key += (i ? "\t" : "") + esc(args[i]);
  // Known arguments reuse their number, so their files are overwritten; new ones take the next,
  // starting at 00000.
  auto it = keys_.find(key);
  const int n = it != keys_.end() ? it->second : static_cast<int>(keys_.size());
  keys_[key] = n;
  char name[16];
  std::snprintf(name, sizeof name, "%05d", n);
  const std::string base = tmp_.sub("answers/") + name;
  put(base + ".out", out);
  put(base + ".err", err);
  put(base + ".rc", std::to_string(rc));
  put(base + ".key", key);
}

std::vector<FakeP4Call> FakeP4::calls() const {
  std::vector<FakeP4Call> calls;
  std::ifstream in(tmp_.sub("calls.log"), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t pos = 0;
    // Empty fields are kept: two tabs in a row yield an empty argument.
    for (;;) {
      size_t tab = line.find('\t', pos);
      f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    // Seven fields precede the arguments, so a call without arguments has exactly seven; shorter
    // lines are skipped.
    if (f.size() < 7) continue;
    FakeP4Call c;
    c.cwd = unesc(f[0]).value_or("");
    c.p4config = unesc(f[1]);
    c.pwd = unesc(f[2]);
    c.p4port = unesc(f[3]);
    c.p4client = unesc(f[4]);
    c.p4user = unesc(f[5]);
    c.stdinText = unesc(f[6]).value_or("");
    for (size_t i = 7; i < f.size(); ++i)
      c.args.push_back(unesc(f[i]).value_or(""));
    calls.push_back(std::move(c));
  }
  return calls;
}

void FakeP4::clearCalls() {
  put(tmp_.sub("calls.log"), "");
}

}  // namespace zv::vcs::testing
