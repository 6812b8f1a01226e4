/*
 * Stores tasks as JSON records in named buckets, finds and orders them, and appends history rows
 * that come back in time order. The functions for project tasks are thin calls into the detail
 * functions, which take the bucket name so that another store can share them. Reads treat an
 * absent store, an absent bucket and a record that does not decode as "not there" and report no
 * error. A write replaces the whole record, so a caller that changes a task must hold tasksMu()
 * from its read to its write, or it overwrites a change made in between.
 */
#include "tasks/store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/idtext.h"
#include "base/text.h"
#include "kv/kv.h"

namespace zv::tasks {

OwnedMutex& tasksMu() {
  static OwnedMutex mu;
  return mu;
}

// Walks back from the end to where the digits begin, then reads them forward.
std::pair<std::string, int64_t> splitTaskKey(std::string_view key) {
  size_t i = key.size();
  while (i > 0 && key[i - 1] >= '0' && key[i - 1] <= '9')
    --i;
  if (i == key.size()) return {std::string(key), 0};
  int64_t n = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (size_t k = i; k < key.size(); ++k) {
    const int d = key[k] - '0';
    // Tests before multiplying, since signed overflow is undefined. With n = 922337203685477580 a
    // next digit 7 gives exactly the maximum and passes; with 8 the bound drops to
    // 922337203685477579 and the key counts as having no number.
    if (n > (kMax - d) / 10) return {std::string(key), 0};
    n = n * 10 + d;
  }
  return {std::string(key.substr(0, i)), n};
}

// Numbers compare as numbers, so "T-9" comes before "T-12". The last comparison separates keys
// such as "T-01" and "T-1", which split alike.
bool taskKeyLess(std::string_view a, std::string_view b) {
  auto [pa, na] = splitTaskKey(a);
  auto [pb, nb] = splitTaskKey(b);
  if (pa != pb) return pa < pb;
  if (na != nb) return na < nb;
  return a < b;
}

void sortTasks(std::vector<Task>& tasks) {
  // Sorted by index over keys split once: a task is a large record, moved
  // only once into its place.
  struct Entry {
    // These views point into the tasks and into splits, so neither may change until the sort is
    // done.
    std::string_view start, key, prefix;
    int64_t number;
    size_t index;
  };
  std::vector<std::pair<std::string, int64_t>> splits;
  splits.reserve(tasks.size());
  std::vector<Entry> order;
  order.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i)
    splits.push_back(splitTaskKey(tasks[i].Key));
  // A second loop, so that splits is complete before views into its strings are taken.
  for (size_t i = 0; i < tasks.size(); ++i)
    order.push_back({tasks[i].StartDate, tasks[i].Key, splits[i].first, splits[i].second, i});
  std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.start == b.start) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      if (a.number != b.number) return a.number < b.number;
      return a.key < b.key;
    }
    // Equal starts, two empty ones included, were handled above, so at most one side is empty here
    // and it goes last.
    if (a.start.empty()) return false;
    if (b.start.empty()) return true;
    return a.start < b.start;
  });
  std::vector<Task> sorted;
  sorted.reserve(tasks.size());
  // Once tasks are moved out the views may no longer hold, so only the index is used from here on.
  for (const Entry& e : order)
    sorted.push_back(std::move(tasks[e.index]));
  tasks = std::move(sorted);
}

std::string timeID(std::string_view prefix, const OffsetTime& t) {
  return std::string(prefix) + formatBase36(unixNano(t.time));
}

namespace detail {

// Inserts or replaces under t.ID without validating; the caller runs validTask first if it needs
// those rules.
Status putIn(const SessionsDBPtr& db, std::string_view bucket, const Task& t) {
  if (!db || t.ID.empty()) return Status::invalidArgument("task without store or id");
  const std::string value = encodeTask(t);
  return db->update(bucket, [&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(bucket);
    if (!b.isOk()) return b.status();
    return b.value()->put(t.ID, value);
  });
}

// The empty optional covers no store, a blank id, no bucket, no record and a record that does not
// decode; callers cannot tell them apart.
std::optional<Task> getIn(const SessionsDBPtr& db, std::string_view bucket, std::string_view id) {
  id = trimSpace(id);
  if (!db || id.empty()) return std::nullopt;
  std::optional<Task> out;
  (void)db->view(bucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(bucket);
    if (b == nullptr) return Status::ok();
    std::optional<std::string> v = b->get(id);
    if (!v) return Status::ok();
    if (Result<Task> t = decodeTask(*v); t.isOk()) out = std::move(t.value());
    return Status::ok();
  });
  return out;
}

namespace {

// Decodes the bucket's tasks, or with a key only those the key may name
// (the key read alone first), in bucket order.
std::vector<Task> readBucket(const SessionsDBPtr& db, std::string_view bucket,
                             std::optional<std::string_view> key) {
  std::vector<Task> out;
  if (!db) return out;
  (void)db->view(bucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(bucket);
    if (b == nullptr) return Status::ok();
    if (!key) out.reserve(b->entries());
    return b->forEachView([&](std::string_view, std::string_view v) -> Status {
      if (key) {
        // A cheap test that skips the full decode for other keys. When no key can be read this
        // way, the task is decoded and the check below decides.
        std::optional<std::string> k = storedTaskKey(v);
        if (k && !equalFold(*k, *key)) return Status::ok();
      }
      // Decoded in place: a task is a large record.
      Task& t = out.emplace_back();
      if (!decodeTaskInto(v, t).isOk() || t.ID.empty() || (key && !equalFold(t.Key, *key)))
        out.pop_back();
      return Status::ok();
    });
  });
  sortTasks(out);
  return out;
}

}  // namespace

std::vector<Task> listIn(const SessionsDBPtr& db, std::string_view bucket) {
  return readBucket(db, bucket, std::nullopt);
}

std::optional<Task> byKeyInBucket(const SessionsDBPtr& db, std::string_view bucket,
                                  std::string_view key) {
  key = trimSpace(key);
  if (key.empty()) return std::nullopt;
  std::vector<Task> found = readBucket(db, bucket, key);
  if (found.empty()) return std::nullopt;
  // The matches are already in task order, so if several keys differ only in case the first in
  // that order is returned, just as byKeyIn would do over the full list.
  return std::move(found.front());
}

std::optional<Task> byKeyIn(const std::vector<Task>& tasks, std::string_view key) {
  key = trimSpace(key);
  if (key.empty()) return std::nullopt;
  for (const Task& t : tasks)
    if (equalFold(t.Key, key)) return t;
  return std::nullopt;
}

// Having no store or no bucket counts as success, since there is nothing to delete. The id is used
// as given, without the trimming getIn does.
Status deleteIn(const SessionsDBPtr& db, std::string_view bucket, std::string_view id) {
  if (!db) return Status::ok();
  return db->update(bucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(bucket);
    if (b == nullptr) return Status::ok();
    return b->del(id);
  });
}

// Takes the highest number under exactly this prefix and adds one; gaps are not filled. "T-3",
// "T-7" and "X-9" with prefix "T-" give "T-8".
std::string nextKeyOf(const std::vector<Task>& tasks, std::string_view prefix) {
  int64_t top = 0;
  for (const Task& t : tasks) {
    auto [p, n] = splitTaskKey(t.Key);
    if (p == prefix && n > top) top = n;
  }
  // The largest number a key can carry is never followed: the key would not
  // read back as a number.
  if (top == std::numeric_limits<int64_t>::max()) --top;
  return std::string(prefix) + std::to_string(top + 1);
}

}  // namespace detail

Status putTaskRaw(const SessionsDBPtr& db, const Task& t) {
  return detail::putIn(db, kTasksBucket, t);
}

std::optional<Task> getTask(const SessionsDBPtr& db, std::string_view id) {
  return detail::getIn(db, kTasksBucket, id);
}

std::vector<Task> listTasks(const SessionsDBPtr& db) {
  return detail::listIn(db, kTasksBucket);
}

std::optional<Task> taskByKey(const SessionsDBPtr& db, std::string_view key) {
  return detail::byKeyInBucket(db, kTasksBucket, key);
}

// Nothing is reserved: the key stays free only while the caller holds tasksMu() until the new task
// is stored.
std::string nextTaskKey(const SessionsDBPtr& db) {
  return detail::nextKeyOf(listTasks(db), "T-");
}

Status deleteTaskRaw(const SessionsDBPtr& db, std::string_view id) {
  return detail::deleteIn(db, kTasksBucket, id);
}

namespace {

std::string historyKey(std::string_view taskID, int64_t ns) {
  char buf[32];
  // Padding to 19 digits, the width of the largest signed 64-bit number, makes text order equal
  // time order; unpadded, 10 would sort before 9.
  std::snprintf(buf, sizeof buf, ":%019lld", static_cast<long long>(ns));
  return std::string(taskID) + buf;
}

}  // namespace

void putTaskHistory(const SessionsDBPtr& db, TaskHistoryEntry h) {
  if (!db || h.TaskID.empty()) return;
  if (h.TS.isZero()) h.TS = offsetNow();
  // Set before the loop below can move TS, so a generated id keeps the instant first given.
  if (h.ID.empty()) h.ID = "th_" + std::to_string(unixNano(h.TS.time));
  (void)db->update(kTaskHistoryBucket, [&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kTaskHistoryBucket);
    if (!b.isOk()) return b.status();
    std::string key = historyKey(h.TaskID, unixNano(h.TS.time));
    // The check and the put share one update transaction. The moved TS is also what gets encoded,
    // so the key and the row agree on the time.
    while (b.value()->has(key)) {
      h.TS.time += std::chrono::nanoseconds(1);
      key = historyKey(h.TaskID, unixNano(h.TS.time));
    }
    return b.value()->put(key, encodeJSON(historyToJson(h)));
  });
}

std::vector<TaskHistoryEntry> listTaskHistory(const SessionsDBPtr& db, std::string_view taskID) {
  std::vector<TaskHistoryEntry> out;
  if (!db || taskID.empty()) return out;
  // The colon ends the id, so the rows of "a1" do not take in those of "a10".
  const std::string prefix = std::string(taskID) + ":";
  (void)db->view(kTaskHistoryBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kTaskHistoryBucket);
    if (b == nullptr) return Status::ok();
    std::unique_ptr<kv::Cursor> c = b->cursor();
    // Relies on keys lying in order: it starts at the first row of the task and stops at the first
    // key with another prefix, which yields the oldest row first.
    for (bool at = c->seek(prefix); at && c->key().starts_with(prefix); at = c->next()) {
      if (Result<TaskHistoryEntry> e = decodeHistory(c->value()); e.isOk())
        out.push_back(std::move(e.value()));
    }
    return Status::ok();
  });
  return out;
}

}  // namespace zv::tasks
