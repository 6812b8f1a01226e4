/*
 * Collects puts and follow-up functions in two lists, which the caller runs in turn: putAll inside
 * its transaction, then committed once that has succeeded. putAll stops at the first error and
 * returns it, so the caller can abandon the transaction.
 */
#include "memory/staged.h"

#include "projects/registry.h"

namespace zv::memory {

void StagedWrites::put(std::string step, std::function<Status(kv::Tx&)> write) {
  puts.push_back(Put{std::move(step), std::move(write)});
}

void StagedWrites::after(std::function<void()> fn) {
  afterCommit.push_back(std::move(fn));
}

Status StagedWrites::putAll(kv::Tx& tx,
                            const std::function<Status(std::string_view step)>& between) const {
  for (const Put& p : puts) {
    ZV_RETURN_IF_ERROR(p.write(tx));
    if (between) ZV_RETURN_IF_ERROR(between(p.step));
  }
  return Status::ok();
}

void StagedWrites::committed() const {
  for (const std::function<void()>& fn : afterCommit)
    fn();
}

void stageEvent(StagedWrites& w, const std::string& step, const projects::SessionsDBPtr& sdb,
                const std::string& root, projects::Event ev) {
  if (root.empty() || ev.Kind.empty()) return;
  if (!sdb || projects::sdbOpenFor(root) != sdb) {
    w.after([root, ev = std::move(ev)]() mutable { projects::emitEvent(root, std::move(ev)); });
    return;
  }
  // Copied before the event is moved into preparedEvent, because eventWritten also takes the agent
  // as it was given.
  std::string rawAgent = ev.Agent;
  // Shared, so the put and the later notice work on the same prepared event.
  auto prepared = std::make_shared<const projects::Event>(projects::preparedEvent(std::move(ev)));
  w.put(step, [prepared](kv::Tx& tx) { return projects::putEventRawTx(tx, *prepared).status(); });
  w.after([root, prepared, rawAgent = std::move(rawAgent)] {
    projects::eventWritten(root, *prepared, rawAgent);
  });
}

}  // namespace zv::memory
