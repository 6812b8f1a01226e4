#include "tasks/mytasks.h"

namespace zv::tasks {

Status putMyTaskRaw(const SessionsDBPtr& db, const Task& t) {
  return detail::putIn(db, kMyTasksBucket, t);
}

std::optional<Task> getMyTask(const SessionsDBPtr& db, std::string_view id) {
  return detail::getIn(db, kMyTasksBucket, id);
}

std::vector<Task> listMyTasks(const SessionsDBPtr& db) {
  return detail::listIn(db, kMyTasksBucket);
}

std::optional<Task> myTaskByKey(const SessionsDBPtr& db, std::string_view key) {
  return detail::byKeyIn(listMyTasks(db), key);
}

std::vector<Task> openMyTasks(const SessionsDBPtr& db) {
  std::vector<Task> out;
  for (Task& t : listMyTasks(db))
    if (t.Status != "done") out.push_back(std::move(t));
  return out;
}

Status deleteMyTaskRaw(const SessionsDBPtr& db, std::string_view id) {
  return detail::deleteIn(db, kMyTasksBucket, id);
}

}  // namespace zv::tasks
