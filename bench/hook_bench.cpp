// The hook door under load, served by the daemon's own router and server on
// a free loopback port, with one registered project in a temporary state
// folder:
// - a post of a Read whose response carries a 10 MiB file: time and the
//   growth of the process's peak RSS (the body is decoded once);
// - a Read pre of a 32 MiB file: the read is measured synchronously (its
//   answer depends on it);
// - pre latency (p50, p99) with 200 sessions posting at once, each through a
//   keep-alive libcurl connection of its own, 20 pre events each (a mix of
//   Bash, Grep, Read of a small file and an MCP tool announcement).
//
// Usage: bench_hook_bench [sessions] [pre per session]
// The figures are wall-clock times on a shared machine: compare runs on one
// machine only.
#include <curl/curl.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "common/timing.h"
#include "entry/wiring.h"
#include "projects/registry.h"
#include "web/server.h"

using namespace zv;

namespace {

struct Poster {
  CURL* h = nullptr;
  std::string url, root, reply;
  curl_slist* base = nullptr;

  Poster(const std::string& u, const std::string& r) : url(u), root(r) {
    h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
          static_cast<std::string*>(ud)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  }
  ~Poster() { curl_easy_cleanup(h); }
  // One hook event; the reply's first line, or "curl: …".
  std::string post(const std::string& event, const std::string& body) {
    curl_slist* hs = nullptr;
    hs = curl_slist_append(hs, "Content-Type: application/json");
    hs = curl_slist_append(hs, ("X-Zorvane-Root: " + root).c_str());
    hs = curl_slist_append(hs, ("X-Zorvane-Event: " + event).c_str());
    hs = curl_slist_append(hs, "X-Zorvane-Agent-Type: claude-code");
    hs = curl_slist_append(hs, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    reply.clear();
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(hs);
    if (rc != CURLE_OK) return std::string("curl: ") + curl_easy_strerror(rc);
    return reply.substr(0, reply.find('\n'));
  }
};

long peakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 200;
  const int perSession = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string dir = zvbench::isolateState("zvhook", {"proj/src"}).string();
  if (dir.empty()) return 1;
  const std::string root = dir + "/proj";
  {
    std::ofstream(root + "/src/a.go") << "package main\n\nfunc a() {}\n";
    std::ofstream big(root + "/big.txt");
    std::string line(63, 'x');
    line += '\n';
    for (size_t n = 0; n < (size_t{32} << 20) / 64; ++n)
      big << line;
  }
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "proj", root, false}};
  });
  if (Status st = entry::wireServices(); !st.isOk()) {
    std::fprintf(stderr, "wire: %s\n", st.message().c_str());
    return 1;
  }
  if (!projects::sdbRegistryGet(root).isOk()) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  web::WebConfig cfg;
  cfg.port = "0";
  cfg.asService = true;
  cfg.signinFile = "";
  web::WebServer server(cfg);
  web::WebStart s = server.start();
  if (s.outcome != web::WebStartOutcome::Bound) {
    std::fprintf(stderr, "cannot serve: %s\n", s.error.c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + s.port + "/hook";

  auto hook = [&](const std::string& session, const std::string& tool, const std::string& input,
                  const std::string& extra) {
    return "{\"session_id\":" + quoted(session) + ",\"cwd\":" + quoted(root) +
           ",\"hook_event_name\":\"PreToolUse\",\"tool_name\":" + quoted(tool) +
           ",\"tool_input\":" + input + extra + "}";
  };
  Poster one(url, root);
  std::printf("warm-up pre: %s\n",
              one.post("pre", hook("warm", "Bash", "{\"command\":\"ls\"}", "")).c_str());

  // A post with a 10 MiB Read response.
  {
    std::string content;
    content.reserve(size_t{10} << 20);
    while (content.size() < (size_t{10} << 20))
      content += "line of a large file read by the agent, with some text in it\\n";
    const std::string file = root + "/src/a.go";
    std::string body = hook("big-post", "Read", "{\"file_path\":" + quoted(file) + "}",
                            ",\"tool_use_id\":\"toolu_big\",\"tool_response\":{\"type\":\"text\","
                            "\"file\":{\"filePath\":" +
                                quoted(file) + ",\"content\":\"" + content +
                                "\",\"numLines\":163840,\"startLine\":1,\"totalLines\":163840}}");
    one.post("pre", hook("big-post", "Read", "{\"file_path\":" + quoted(file) + "}",
                         ",\"tool_use_id\":\"toolu_big\""));
    const long before = peakRSSKiB();
    auto t0 = zvbench::SteadyClock::now();
    std::string r = one.post("post", body);
    auto t1 = zvbench::SteadyClock::now();
    std::printf("post of a %.1f MiB Read response: %.1f ms, peak RSS +%.1f MiB (%s)\n",
                body.size() / 1048576.0, zvbench::ms(t1 - t0), (peakRSSKiB() - before) / 1024.0,
                r.c_str());
  }
  // A Read pre of a 32 MiB file.
  {
    std::vector<double> t;
    std::string r;
    for (int i = 0; i < 5; ++i) {
      auto t0 = zvbench::SteadyClock::now();
      r = one.post("pre", hook("big-read-" + std::to_string(i), "Read",
                               "{\"file_path\":" + quoted(root + "/big.txt") + "}", ""));
      t.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
    }
    std::printf("Read pre of a 32 MiB file: p50 %.1f ms, max %.1f ms (%s)\n",
                zvbench::percentile(t, 0.5), zvbench::percentile(t, 1.0), r.c_str());
  }
  // pre latency with many sessions at once.
  {
    // Per session: [0..3] the later events by tool (Bash, Grep, Read, MCP
    // announcement), [4] the first event (it also creates the session and
    // task records).
    std::vector<std::array<std::vector<double>, 5>> lat(sessions);
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
      threads.emplace_back([&, i] {
        Poster p(url, root);
        const std::string sess = "bench-session-" + std::to_string(i);
        const std::string inputs[][2] = {
            {"Bash", "{\"command\":\"go test ./...\",\"description\":\"Run the tests\"}"},
            {"Grep", "{\"pattern\":\"func a\",\"path\":" + quoted(root) + "}"},
            {"Read", "{\"file_path\":" + quoted(root + "/src/a.go") + "}"},
            {"mcp__zorvane__code_query", "{\"root\":" + quoted(root) + ",\"q\":\"a\"}"}};
        ++ready;
        while (!go.load())
          std::this_thread::yield();
        for (int n = 0; n < perSession; ++n) {
          const auto& in = inputs[n % 4];
          std::string body =
              hook(sess, in[0], in[1], ",\"tool_use_id\":\"toolu_" + std::to_string(n) + "\"");
          auto t0 = zvbench::SteadyClock::now();
          std::string r = p.post("pre", body);
          lat[i][n == 0 ? 4 : n % 4].push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
          if (r.rfind("ok", 0) != 0) ++failures;
        }
      });
    }
    while (ready.load() < sessions)
      std::this_thread::yield();
    auto t0 = zvbench::SteadyClock::now();
    go = true;
    for (auto& t : threads)
      t.join();
    const double wall = zvbench::ms(zvbench::SteadyClock::now() - t0);
    std::vector<double> all, by[5];
    for (auto& per : lat) {
      for (int k = 0; k < 5; ++k) {
        by[k].insert(by[k].end(), per[k].begin(), per[k].end());
        if (k < 4) all.insert(all.end(), per[k].begin(), per[k].end());
      }
    }
    std::printf("pre with %d concurrent sessions, %d requests in %.0f ms, %d not ok\n", sessions,
                sessions * perSession, wall, failures.load());
    std::printf("  after the first: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                zvbench::percentile(all, 0.5), zvbench::percentile(all, 0.99),
                zvbench::percentile(all, 1.0));
    const char* names[] = {"Bash", "Grep", "Read (records the read)", "MCP announcement",
                           "first event (new session and task records)"};
    for (int k = 0; k < 5; ++k)
      std::printf("  %s: p50 %.2f ms, p99 %.2f ms\n", names[k], zvbench::percentile(by[k], 0.5),
                  zvbench::percentile(by[k], 0.99));
  }
  server.stop();
  curl_global_cleanup();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
