/*
 * Passes requests to an installed hold function and hands out the function that applies a
 * confirmed one. The two sides meet only through the kind text: the kind on a held request has to
 * equal the one given to setPersonApplier, or personApplier finds nothing. No applier is called
 * here; that is left to the caller.
 */
#include "projects/personconfirm.h"

#include <map>
#include <mutex>

#include "base/brand.h"
#include "projects/services.h"

namespace zv::projects {

namespace {

struct PersonTables {
  std::mutex mu;
  PersonHoldFn hold;                           // guarded by mu
  std::map<std::string, PersonApplyFn> apply;  // guarded by mu
};

PersonTables& tables() {
  return services().state<PersonTables>();
}

}  // namespace

bool personSession(const web::Request& r) {
  const bool* v = r.ctxAs<bool>(kCtxPersonSession);
  // A missing mark counts the same as false, so a request that did not get one is not the
  // person's.
  return v != nullptr && *v;
}

void setPersonHold(PersonHoldFn fn) {
  PersonTables& t = tables();
  std::lock_guard lk(t.mu);
  t.hold = std::move(fn);
}

Result<std::string> holdForPerson(const std::string& root, const PersonRequest& req) {
  PersonHoldFn fn;
  {
    PersonTables& t = tables();
    std::lock_guard lk(t.mu);
    fn = t.hold;
  }
  if (!fn) return Status::notSupported("no review queue to hold the request for the person");
  return fn(root, req);
}

std::string personHeldText(const std::string& what, const std::string& id) {
  return "\xE2\x8F\xB8 [person_required] " + what + " is the person's decision: it waits in " +
         std::string(brand::kName) + " \xE2\x86\x92 Reviews (" + id +
         ") until they confirm it there. Nothing was changed yet.";
}

void setPersonApplier(const std::string& kind, PersonApplyFn fn) {
  PersonTables& t = tables();
  std::lock_guard lk(t.mu);
  // An empty function removes the kind, so personApplier answers nullopt and does not hand out a
  // function that cannot be called.
  if (fn)
    t.apply[kind] = std::move(fn);
  else
    t.apply.erase(kind);
}

std::optional<PersonApplyFn> personApplier(const std::string& kind) {
  PersonTables& t = tables();
  std::lock_guard lk(t.mu);
  auto it = t.apply.find(kind);
  if (it == t.apply.end()) return std::nullopt;
  return it->second;
}

}  // namespace zv::projects
