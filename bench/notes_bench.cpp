// The notes tools over a large notes bucket, as a timed command:
//   bench_notes_bench [notes] [runs]   (default 10,000 notes, 20 runs)
// Fills the bucket with notes of a few hundred bytes each, then times
// notes_get op=get (of the oldest note), op=list and one op=wait poll (a
// deadline of zero: one lookup, then the pending answer) through the tool
// layer, printing the median and 90th percentile in milliseconds. Each of
// these reads the whole bucket.
//
// Then the memory REST routes as the daemon runs them (handlers without the
// HTTP layer) with 50,000 journal events over the last day, memory records
// and 500 code maps beside the notes: GET note?op=list, GET notes, GET memory
// over a day, GET level1 (no index open: anchors are not resolved) and one
// op=wait poll, against their targets (250, 250, 250, 500 and 25 ms).
// Runs in a temporary state folder.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/settings.h"
#include "briefs/memoryroute.h"
#include "common/projectdb.h"
#include "common/timing.h"
#include "knowledge/codemap.h"
#include "knowledge/level1rest.h"
#include "knowledge/memlists.h"
#include "knowledge/notesrest.h"
#include "kv/kv.h"
#include "mcp/memtools.h"
#include "memory/journal.h"
#include "memory/note.h"
#include "memory/records.h"
#include "memory/testing/notewait.h"
#include "projects/registry.h"
#include "web/recorder.h"

using namespace zv;
using zvbench::SteadyClock;

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  std::optional<zvbench::BenchProject> bp = zvbench::openBenchProject("zvnotes");
  if (!bp) return 1;
  const std::string root = bp->root;
  projects::SessionsDBPtr sdb = bp->sdb;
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
  memory::setNotesWaitTiming({std::chrono::milliseconds(0), std::chrono::milliseconds(1)});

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

  // The REST routes over a full memory.
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "proj", root, false}};
  });
  const OffsetTime now = offsetNow();
  memory::JournalStore journal(sdb);
  const char* types[] = {"decision", "checkpoint", "fact", "todo"};
  for (int i = 0; i < 50000; ++i) {
    memory::JournalEvent e;
    e.TS = localOffsetTime(now.time - std::chrono::milliseconds(int64_t(i) * 1700));
    e.ID = "ev_" + std::to_string(unixNano(e.TS.time));
    e.Topic = "Area" + std::to_string(i % 300) + ".Part" + std::to_string(i % 7);
    e.Type = types[i % 4];
    e.Payload = R"({"status":"working on step )" + std::to_string(i) + R"(","next":"more"})";
    if (!journal.PutRaw(e).isOk()) return 1;
  }
  for (int i = 0; i < 600; ++i) {
    memory::Memory m;
    m.TS = localOffsetTime(now.time - std::chrono::seconds(i * 60));
    m.UpdatedAt = m.TS;
    m.ID = "m_" + std::to_string(unixNano(m.TS.time));
    m.Agent = "agent" + std::to_string(i % 5);
    m.Topic = "Area" + std::to_string(i % 40);
    m.Summary = "checkpoint " + std::to_string(i);
    m.Payload = R"({"status":"s","next":"n","traps":["trap )" + std::to_string(i % 90) +
                R"(",{"text":"anchored )" + std::to_string(i % 70) + R"(","symbols":["Thing)" +
                std::to_string(i % 70) + R"("]}]})";
    if (!memory::putMemory(sdb, m).isOk()) return 1;
  }
  std::optional<knowledge::CodeMapStore> cmap = knowledge::CodeMapStore::of(sdb);
  for (int i = 0; i < 500 && cmap; ++i) {
    knowledge::CodeMapEntry m;
    m.ID = "cm_" + std::to_string(1000 + i);
    m.Key = "$map.n" + std::to_string(i);
    m.Label = "map n" + std::to_string(i);
    m.Status = "done";
    m.Symbols = {"Alpha" + std::to_string(i), "Beta" + std::to_string(i)};
    m.CreatedAt = now;
    m.UpdatedAt = now;
    if (!cmap->PutAs("", m).isOk()) return 1;
  }
  using Handler = void (*)(HttpResponse&, web::Request&, const std::string&);
  auto route = [&](const char* what, Handler fn, const std::string& target, double goal) {
    std::vector<double> t;
    size_t bytes = 0;
    int status = 0;
    for (int i = 0; i < runs; ++i) {
      web::Request r = web::Request::make("GET", target);
      web::TestResponse w;
      auto start = SteadyClock::now();
      fn(w, r, "p1");
      t.push_back(zvbench::ms(SteadyClock::now() - start));
      bytes = w.body.size();
      status = w.status();
    }
    std::printf("GET %-16s median %8.2f ms  p90 %8.2f ms  (target %.0f ms, status %d, %zu bytes)\n",
                what, zvbench::percentile(t, 0.5), zvbench::percentile(t, 0.9), goal, status,
                bytes);
  };
  std::printf("memory routes: %ld notes, 50000 journal events, 600 memories, 500 code maps\n", n);
  route("note list", knowledge::apiNoteList, "/api/project/p1/note", 250);
  route("notes", knowledge::apiNotesList, "/api/project/p1/notes", 250);
  route("memory day", briefs::apiMemory, "/api/project/p1/memory?since=24h", 250);
  route("level1", knowledge::apiLevel1, "/api/project/p1/level1", 500);
  route("note wait poll", knowledge::apiNoteList, "/api/project/p1/note?op=wait&id=" + oldest, 25);
  return 0;
}
