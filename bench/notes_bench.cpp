// The notes tools over a large notes bucket, as a timed command:
//   bench_notes_bench [notes] [runs]   (default 10,000 notes, 20 runs)
// Fills the bucket with notes of a few hundred bytes each, then times
// notes_get op=get (of the oldest note), op=list and one op=wait poll (a
// deadline of zero: one lookup, then the pending answer) through the tool
// layer, printing the median and 90th percentile in milliseconds. Each of
// these reads the whole bucket. Runs in a temporary state folder.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/timing.h"
#include "kv/kv.h"
#include "mcp/memtools.h"
#include "memory/note.h"
#include "projects/registry.h"

using namespace zv;
using zvbench::SteadyClock;

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string dir = zvbench::isolateState("zvnotes", {"proj"}).string();
  if (dir.empty()) return 1;
  const std::string root = dir + "/proj";
  auto h = projects::sdbRegistryGet(root);
  if (!h) {
    std::fprintf(stderr, "open: %s\n", h.message().c_str());
    return 1;
  }
  projects::SessionsDBPtr sdb = h.value();
  const std::string body(400, 'x');
  Status st = sdb->knowledge()->update([&](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(memory::kNotesBucket);
    if (!b) return b.status();
    for (long i = 0; i < n; ++i) {
      memory::Note note;
      note.CreatedAt = localOffsetTime(fromUnixNano(1700000000000000000 + i * 1000000));
      note.ID = "n_" + std::to_string(1700000000000000000 + i * 1000000);
      note.Title = "note number " + std::to_string(i);
      note.Desc = "about the build";
      note.Content = body;
      note.Format = "md";
      note.Kind = i % 3 == 0 ? "decision" : "note";
      note.Src = "bench";
      note.Checklist = {{"one", false}, {"two", true}};
      note.UpdatedAt = note.CreatedAt;
      Status put = (*b)->put(memory::noteKey(note), memory::encodeNote(note));
      if (!put.isOk()) return put;
    }
    return Status::ok();
  });
  if (!st.isOk()) {
    std::fprintf(stderr, "fill: %s\n", st.message().c_str());
    return 1;
  }
  const std::string oldest = "n_1700000000000000000";
  mcp::setNotesWaitTiming({std::chrono::milliseconds(0), std::chrono::milliseconds(1)});

  auto time = [&](const char* what, const Json& args) {
    std::vector<double> t;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
      mcp::ToolCall call{1, "notes_get", encodeJSON(args), root, nullptr, sdb, "bench", {}};
      auto start = SteadyClock::now();
      mcp::McpResp r = mcp::notesTool(call);
      t.push_back(zvbench::ms(SteadyClock::now() - start));
      bytes = mcp::firstText(r).value_or("").size();
    }
    std::printf("%-10s %6ld notes  median %8.2f ms  p90 %8.2f ms  (answer %zu bytes)\n", what, n,
                zvbench::percentile(t, 0.5), zvbench::percentile(t, 0.9), bytes);
  };
  time("get", {{"op", "get"}, {"id", oldest}});
  time("list", {{"op", "list"}});
  time("wait poll", {{"op", "wait"}, {"id", oldest}});
  return 0;
}
