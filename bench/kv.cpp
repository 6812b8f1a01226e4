// Costs of the key/value store's basic operations: a read transaction with one
// lookup, a one-record write transaction (without fsync), and a cursor walk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kv/kv.h"

namespace {

// Holds a store in its own temporary folder with one bucket, "t", filled in a single transaction.
// Benchmarks construct it before their timed loop, so the filling isn't measured.
struct Fixture {
  std::string dir;
  std::unique_ptr<zv::kv::DB> db;
  explicit Fixture(int records) {
    std::string tmpl = "/tmp/zv-kvbench-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer.
    dir = mkdtemp(tmpl.data());
    zv::kv::Options o;
    o.noSync = true;
    db = std::move(zv::kv::DB::open(dir + "/b.db", o)).value();
    (void)db->update([&](zv::kv::Tx& tx) -> zv::Status {
      zv::kv::Bucket* b = *tx.createBucket("t");
      // Starting at 100000 keeps numbers at six digits, so byte order matches numeric order.
      for (int i = 0; i < records; ++i)
        ZV_RETURN_IF_ERROR(b->put("key" + std::to_string(100000 + i), std::string(100, 'v')));
      return zv::Status::ok();
    });
  }
  ~Fixture() {
    // Members are destroyed after this body, so without the reset the folder would be deleted
    // under an open store.
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_ViewGet(benchmark::State& st) {
  Fixture f(1000);
  for (auto _ : st) {
    (void)f.db->view([](zv::kv::Tx& tx) {
      // With 1000 records the keys run from key100000 to key100999, so this lookup hits.
      benchmark::DoNotOptimize(tx.bucket("t")->get("key100500"));
      return zv::Status::ok();
    });
  }
}
BENCHMARK(BM_ViewGet);

void BM_UpdatePut(benchmark::State& st) {
  Fixture f(0);
  // Counts across iterations, so each put adds a new key and the bucket grows during the run.
  int i = 0;
  for (auto _ : st) {
    (void)f.db->update(
        [&](zv::kv::Tx& tx) { return tx.bucket("t")->put("k" + std::to_string(i++), "v"); });
  }
}
BENCHMARK(BM_UpdatePut);

void BM_CursorWalk(benchmark::State& st) {
  Fixture f(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    (void)f.db->view([](zv::kv::Tx& tx) {
      auto c = tx.bucket("t")->cursor();
      size_t n = 0;
      for (bool ok = c->first(); ok; ok = c->next())
        n += c->value().size();
      benchmark::DoNotOptimize(n);
      return zv::Status::ok();
    });
  }
  // Reports records per second, not walks.
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_CursorWalk)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
