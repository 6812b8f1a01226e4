#include "platform/tasks.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace zv::platform {

struct TaskGroup::State {
  struct Task {
    uint64_t id = 0;
    std::string name;
    TaskKind kind = TaskKind::Work;
    std::thread thread;
    bool abandoned = false;  // left running by a join past its deadline
  };

  std::string group;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::stop_source stop;
  bool closed = false;  // requestStop() ran: no new tasks
  uint64_t nextId = 1;
  std::list<Task> live;            // started, not ended
  std::vector<std::thread> ended;  // ended, not joined yet
  int work = 0;                    // Work tasks in live

  // Joins the threads of ended tasks; mu must not be held.
  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      done.swap(ended);
    }
    for (auto& t : done)
      if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id())
          t.detach();
        else
          t.join();
      }
  }
};

namespace {

thread_local std::stop_token tlsStop;

std::atomic<TaskGroup*> gInstalled{nullptr};

// Linux limits thread names to 15 bytes; a cut never splits a UTF-8 sequence.
std::string threadName(const std::string& name) {
  if (name.size() <= 15) return name;
  size_t n = 15;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
    --n;
  return name.substr(0, n);
}

}  // namespace

TaskGroup::TaskGroup(std::string name) : name_(std::move(name)), st_(std::make_shared<State>()) {
  st_->group = name_;
}

TaskGroup::~TaskGroup() {
  requestStop();
  join(kDestroyDeadline);
}

Status TaskGroup::start(std::string name, TaskFn fn, TaskKind kind) {
  st_->reap();
  std::lock_guard lk(st_->mu);
  if (st_->closed) return Status::error("task " + name + ": the group is stopping");
  auto it = st_->live.insert(st_->live.end(), State::Task{st_->nextId++, name, kind, {}});
  const uint64_t id = it->id;
  try {
    it->thread = std::thread([st = st_, id, kind, name, fn = std::move(fn)]() mutable {
      pthread_setname_np(pthread_self(), threadName(name).c_str());
      tlsStop = st->stop.get_token();
      if (fn) fn(tlsStop);
      fn = nullptr;  // release captured state before the task counts as ended
      tlsStop = std::stop_token();
      std::lock_guard lk(st->mu);
      for (auto t = st->live.begin(); t != st->live.end(); ++t) {
        if (t->id != id) continue;
        if (t->thread.joinable()) st->ended.push_back(std::move(t->thread));
        st->live.erase(t);
        break;
      }
      if (kind == TaskKind::Work) st->work--;
      st->cv.notify_all();
    });
  } catch (const std::exception& e) {
    st_->live.erase(it);
    return Status::error(e.what());
  }
  if (kind == TaskKind::Work) st_->work++;
  return Status::ok();
}

void TaskGroup::requestStop() {
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
  }
  // Stop callbacks run here, outside the group's lock: they may start nothing
  // (the group is closed) but may take their own locks.
  st_->stop.request_stop();
}

bool TaskGroup::stopRequested() const {
  return st_->stop.stop_requested();
}

std::stop_token TaskGroup::stopToken() const {
  return st_->stop.get_token();
}

std::vector<std::string> TaskGroup::join(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  return joinWithin([until] {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(until - now);
  });
}

std::vector<std::string> TaskGroup::joinWithin(const DeadlineFn& left) {
  const auto self = std::this_thread::get_id();
  std::vector<std::string> abandoned;
  {
    std::unique_lock lk(st_->mu);
    // The caller's own task (a task joining its group) is not waited for.
    auto othersLive = [&] {
      for (const auto& t : st_->live)
        if (!t.abandoned && t.thread.get_id() != self) return true;
      return false;
    };
    while (othersLive()) {
      lk.unlock();
      const std::chrono::milliseconds wait = left();
      lk.lock();
      if (wait <= std::chrono::milliseconds(0)) break;
      st_->cv.wait_for(lk, wait, [&] { return !othersLive(); });
    }
    for (auto& t : st_->live) {
      if (t.abandoned || t.thread.get_id() == self || !t.thread.joinable()) continue;
      abandoned.push_back(t.name);
      t.abandoned = true;
      t.thread.detach();  // abandoned: it ends on its own, holding only the shared state
    }
  }
  st_->reap();
  return abandoned;
}

bool TaskGroup::waitIdle(std::chrono::milliseconds deadline) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, deadline, [&] { return st_->work == 0; });
}

int TaskGroup::running() const {
  std::lock_guard lk(st_->mu);
  return st_->work;
}

std::vector<std::string> TaskGroup::runningNames() const {
  std::lock_guard lk(st_->mu);
  std::vector<std::string> out;
  for (const auto& t : st_->live)
    out.push_back(t.name);
  return out;
}

TaskGroup::Install::Install(TaskGroup& g) : prev_(gInstalled.exchange(&g)) {}

TaskGroup::Install::~Install() {
  gInstalled.store(prev_);
}

TaskGroup& currentTasks() {
  if (TaskGroup* g = gInstalled.load()) return *g;
  // Process-wide, never stopped and never destroyed: outside a daemon nothing
  // owns the program's background tasks, which end on their own.
  static TaskGroup* own = new TaskGroup("process");
  return *own;
}

std::stop_token thisTaskStopToken() {
  return tlsStop;
}

bool waitForStop(const std::stop_token& tok, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return cv.wait_for(lk, tok, d, [] { return false; }) || tok.stop_requested();
}

}  // namespace zv::platform
