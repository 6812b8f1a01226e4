#include "parsers/budget.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "parsers/parseheap.h"
#include "platform/tasks.h"

// In the runtime's library (cmake/tsscanner.c).
extern "C" bool zv_ts_language_has_external_scanner(const TSLanguage* self);

namespace zv::parsers {
namespace {

// Process-wide: the parse tasks of the whole process share one budget.
std::atomic<size_t> gLiveTasks{0};
thread_local int tParseHere = 0;  // ParseOnThisThread scopes alive on this thread

enum class Cancel : int { None = 0, Deadline = 1, Memory = 2 };

// Shared by the caller and the parse task; the last owner frees it.
struct ParseTask {
  std::string content;  // the task's own copy
  const TSLanguage* lang = nullptr;
  ClockPtr clock;  // never null
  Clock::Time deadline;
  std::function<void()> beforeParse;
  std::atomic<int> cancel{0};  // the cancellation word: 0 runs, anything else stops

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  TSTree* tree = nullptr;  // guarded by mu; owned here until taken

  ~ParseTask() {
    if (tree) ts_tree_delete(tree);
  }
};

const char* readContent(void* payload, uint32_t byte, TSPoint, uint32_t* bytesRead) {
  auto* t = static_cast<ParseTask*>(payload);
  if (byte >= t->content.size()) {
    *bytesRead = 0;
    return "";
  }
  *bytesRead = static_cast<uint32_t>(t->content.size() - byte);
  return t->content.data() + byte;
}

// Polled by the runtime during the parse: true stops it.
bool progress(TSParseState* state) {
  auto* t = static_cast<ParseTask*>(state->payload);
  return t->cancel.load(std::memory_order_relaxed) != 0 || t->clock->now() >= t->deadline;
}

// The parser of the calling thread, kept for its next parse (a parser
// allocates its stacks and lexer afresh when made); freed when the thread ends.
struct ThreadParser {
  TSParser* p = nullptr;
  ~ThreadParser() {
    if (p) ts_parser_delete(p);
  }
};

TSParser* threadParser(const TSLanguage* lang) {
  // Under a heap scope the parser is the scope's: one made here would keep
  // blocks of the scope past its end.
  if (inParseHeapScope()) return scopeParser(lang);
  thread_local ThreadParser tp;
  if (!tp.p) tp.p = ts_parser_new();
  if (!tp.p) return nullptr;
  if (ts_parser_language(tp.p) != lang && !ts_parser_set_language(tp.p, lang)) return nullptr;
  return tp.p;
}

void runTask(const std::shared_ptr<ParseTask>& t) {
  if (t->beforeParse) t->beforeParse();
  TSTree* tree = nullptr;
  if (TSParser* p = threadParser(t->lang)) {
    TSInput input{};
    input.payload = t.get();
    input.read = readContent;
    input.encoding = TSInputEncodingUTF8;
    TSParseOptions opts{};
    opts.payload = t.get();
    opts.progress_callback = progress;
    tree = ts_parser_parse_with_options(p, nullptr, input, opts);
    // A parse stopped half way would resume with the next input: start afresh.
    if (!tree) ts_parser_reset(p);
  }
  std::lock_guard<std::mutex> lk(t->mu);
  t->tree = tree;
  t->done = true;
  gLiveTasks--;
  t->cv.notify_all();
}

// Runs parse tasks on reusable threads (a fresh thread per parse made the
// parse of the Go standard library about a fifth slower). A task never waits
// behind another: it goes to an idle worker or to a new one, so a parse that
// is still running after its caller gave up holds only its own worker.
// Workers idle for 30 s end; each is a service task of the current group, so
// the daemon's stop ends the idle ones at once and joins the busy ones after
// their parse (bounded by its budget). A parse whose caller gave up waiting
// (past the grace after a cancel) is abandoned by that caller on purpose: it
// holds only its own task (content copy, parser, tree) and its worker.
// Never destroyed: a worker abandoned at a group's join may still run while
// the process exits.
class ParsePool {
 public:
  static ParsePool& get() {
    // Process-wide and never destroyed: the process's one pool of parse
    // threads; parse tasks may outlive the exit.
    static ParsePool* p = new ParsePool();
    return *p;
  }

  // Throws std::system_error when no thread can be started.
  void submit(std::shared_ptr<ParseTask> t) {
    std::lock_guard<std::mutex> lk(mu_);
    platform::TaskGroup* group = &platform::currentTasks();
    if (group != home_ && !group->stopRequested()) {
      // Another group is current now (a daemon started its run): the idle
      // workers of the old one end, new ones start in this group.
      home_ = group;
      gen_++;
      idle_ = 0;
      cv_.notify_all();
    }
    queue_.push_back(std::move(t));
    if (queue_.size() > idle_) {
      const uint64_t gen = gen_;
      Status st = group->start(
          "parse", [this, gen](std::stop_token tok) { work(tok, gen); },
          platform::TaskKind::Service);
      if (!st) {
        queue_.pop_back();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                st.message());
      }
    } else {
      cv_.notify_all();  // a worker of a past generation must not take the wake-up
    }
  }

 private:
  // Ends when idle for 30 s or, once nothing is queued, at the group's stop.
  // A worker of a past generation (another group's) ends once idle.
  void work(std::stop_token tok, uint64_t gen) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      while (queue_.empty() || gen != gen_) {
        if (gen != gen_) return;
        idle_++;
        const bool got = cv_.wait_for(lk, tok, std::chrono::seconds(30),
                                      [&] { return !queue_.empty() || gen != gen_; });
        if (gen != gen_) return;  // the new generation starts its count afresh
        idle_--;
        if (!got) return;
      }
      std::shared_ptr<ParseTask> t = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      runTask(t);
      t.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<ParseTask>> queue_;
  size_t idle_ = 0;  // idle workers of the current generation
  uint64_t gen_ = 0;
  platform::TaskGroup* home_ = nullptr;  // the group of this generation (compared, never used)
};

// Takes the finished task's outcome; mu must be held.
ParseOutcome takeOutcome(ParseTask& t, Cancel why) {
  ParseOutcome out;
  if (t.tree) {
    out.tree.reset(t.tree);
    t.tree = nullptr;
    return out;
  }
  if (why == Cancel::Memory) {
    out.error = kParseMemoryError;
  } else if (why == Cancel::Deadline || t.clock->now() >= t.deadline) {
    out.error = kParseTimeoutError;
  } else {
    out.error = kParseFailedError;
  }
  return out;
}

// A parse on the caller's thread: the progress check keeps the budget and
// reads the heap once per tick, as the waiting caller of a task does.
struct HereParse {
  std::string_view content;
  const Clock* clock = nullptr;
  Clock::Time deadline;
  Clock::Time nextTick;
  std::chrono::milliseconds tick{200};
  uint64_t heapLimit = kHeapGuardBytes;
  const std::function<uint64_t()>* probe = nullptr;  // empty: sampledHeapInUse(tick)
  Cancel why = Cancel::None;
};

const char* readHere(void* payload, uint32_t byte, TSPoint, uint32_t* bytesRead) {
  auto* h = static_cast<HereParse*>(payload);
  if (byte >= h->content.size()) {
    *bytesRead = 0;
    return "";
  }
  *bytesRead = static_cast<uint32_t>(h->content.size() - byte);
  return h->content.data() + byte;
}

bool progressHere(TSParseState* state) {
  auto* h = static_cast<HereParse*>(state->payload);
  const auto now = h->clock->now();
  if (now >= h->deadline) {
    h->why = Cancel::Deadline;
    return true;
  }
  if (now >= h->nextTick) {
    const uint64_t heap = *h->probe ? (*h->probe)() : sampledHeapInUse(h->tick);
    if (heap > h->heapLimit) {
      h->why = Cancel::Memory;
      return true;
    }
    while (h->nextTick <= now)
      h->nextTick += h->tick;
  }
  return false;
}

ParseOutcome parseHere(const TSLanguage* lang, std::string_view content,
                       const ParseLimits& limits) {
  const Clock& clock = limits.clock ? *limits.clock : systemClock();
  HereParse h;
  h.content = content;
  h.clock = &clock;
  const auto start = clock.now();
  h.deadline = start + limits.budget.value_or(parseBudget(content.size()));
  h.tick = limits.tick.count() > 0 ? limits.tick : std::chrono::milliseconds(200);
  h.nextTick = start + h.tick;
  h.heapLimit = limits.heapLimit;
  h.probe = &limits.heapProbe;
  if (limits.beforeParse) limits.beforeParse();
  TSTree* tree = nullptr;
  if (TSParser* p = threadParser(lang)) {
    TSInput input{};
    input.payload = &h;
    input.read = readHere;
    input.encoding = TSInputEncodingUTF8;
    TSParseOptions opts{};
    opts.payload = &h;
    opts.progress_callback = progressHere;
    tree = ts_parser_parse_with_options(p, nullptr, input, opts);
    if (!tree) ts_parser_reset(p);
  }
  ParseOutcome out;
  if (tree) {
    out.tree.reset(tree);
  } else if (h.why == Cancel::Memory) {
    out.error = kParseMemoryError;
  } else if (h.why == Cancel::Deadline || clock.now() >= h.deadline) {
    out.error = kParseTimeoutError;
  } else {
    out.error = kParseFailedError;
  }
  return out;
}

}  // namespace

ParseOnThisThread::ParseOnThisThread() {
  ++tParseHere;
}

ParseOnThisThread::~ParseOnThisThread() {
  --tParseHere;
}

std::chrono::milliseconds parseBudget(size_t contentLength) {
  using std::chrono::milliseconds;
  const uint64_t steps = contentLength / 65536;
  if (steps >= 13) return milliseconds(30000);  // 5 s + 13 * 2 s already passes 30 s
  return milliseconds(5000 + steps * 2000);
}

uint64_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd) +
         parseHeapMappedBytes();
}

namespace {

// The last heap figure read for the guard and when it was read.
struct HeapSample {
  std::mutex mu;
  bool valid = false;
  std::chrono::steady_clock::time_point at;
  uint64_t bytes = 0;
};

}  // namespace

uint64_t sampledHeapInUse(std::chrono::milliseconds maxAge) {
  // Process-wide and never destroyed: the heap sampled is the process's, and
  // parse tasks may outlive exit.
  static auto* s = new HeapSample();
  std::lock_guard<std::mutex> lk(s->mu);
  const auto now = std::chrono::steady_clock::now();
  if (!s->valid || now - s->at >= maxAge) {
    s->bytes = heapInUse();
    s->at = std::chrono::steady_clock::now();
    s->valid = true;
  }
  return s->bytes;
}

size_t liveParseTasks() {
  return gLiveTasks.load();
}

ParseOutcome parseWithTimeout(const TSLanguage* lang, std::string_view content) {
  return parseWithTimeout(lang, content, ParseLimits{});
}

ParseOutcome parseWithTimeout(const TSLanguage* lang, std::string_view content,
                              const ParseLimits& limits) {
  if (!lang) return ParseOutcome{nullptr, std::string(kParseFailedError)};
  // A grammar with an external scanner still parses in a task: its scanner's
  // code is not interrupted by the progress check, so a scanner that never
  // returns must leave the caller free after the grace.
  if (tParseHere > 0 && !zv_ts_language_has_external_scanner(lang))
    return parseHere(lang, content, limits);
  auto task = std::make_shared<ParseTask>();
  task->clock = limits.clock ? limits.clock : ClockPtr(ClockPtr(), &systemClock());
  const Clock& clock = *task->clock;
  const auto start = clock.now();
  try {
    task->content.assign(content.data(), content.size());
  } catch (const std::bad_alloc&) {
    return ParseOutcome{nullptr, std::string(kParseMemoryError)};
  }
  task->lang = lang;
  task->deadline = start + limits.budget.value_or(parseBudget(content.size()));
  task->beforeParse = limits.beforeParse;

  gLiveTasks++;
  try {
    ParsePool::get().submit(task);
  } catch (const std::system_error&) {
    // No thread to be had: parse here; the progress check still keeps the budget.
    runTask(task);
  }

  const auto tick = limits.tick.count() > 0 ? limits.tick : std::chrono::milliseconds(200);
  const auto probe = limits.heapProbe
                         ? limits.heapProbe
                         : std::function<uint64_t()>([tick] { return sampledHeapInUse(tick); });
  auto nextTick = start + tick;
  Cancel why = Cancel::None;

  std::unique_lock<std::mutex> lk(task->mu);
  for (;;) {
    if (task->done) return takeOutcome(*task, Cancel::None);
    const auto now = clock.now();
    if (now >= task->deadline) {
      why = Cancel::Deadline;
      break;
    }
    if (now >= nextTick) {
      lk.unlock();
      const uint64_t heap = probe();
      lk.lock();
      if (heap > limits.heapLimit) {
        why = Cancel::Memory;
        break;
      }
      while (nextTick <= now)
        nextTick += tick;
      continue;
    }
    const auto due = std::min(task->deadline, nextTick);
    clock.idleUntil(due);
    task->cv.wait_for(lk, clock.realWait(due));
  }
  task->cancel.exchange(static_cast<int>(why));
  const auto graceEnd = clock.now() + limits.grace;
  for (;;) {
    if (task->done) return takeOutcome(*task, why);
    if (clock.now() >= graceEnd) break;
    clock.idleUntil(graceEnd);
    task->cv.wait_for(lk, clock.realWait(graceEnd));
  }
  return ParseOutcome{nullptr,
                      std::string(why == Cancel::Memory ? kParseMemoryError : kParseTimeoutError)};
}

}  // namespace zv::parsers
