/*
 * Keeps one table per installed services object that maps a project and codename to the session
 * using it. A call to useCodename either writes the binding, with a new last use, or returns the
 * current holder as a refusal. The table's mutex is never held while the session registry is
 * asked.
 */
#include "writes/codenamebind.h"

#include <map>
#include <mutex>

#include "base/text.h"
#include "projects/services.h"
#include "writes/claims.h"

namespace zv::writes {

namespace {

struct Binding {
  std::string session;
  SysTime lastUse{};
  std::string conn;
};

struct BindTable {
  std::mutex mu;
  std::map<std::string, Binding> byKey;  // root, zero byte, lower-cased codename
};

BindTable& table() {
  return projects::services().state<BindTable>();
}

}  // namespace

CodenameUse useCodename(const std::string& root, std::string_view codename,
                        std::string_view session, std::string_view conn) {
  return useCodename(root, codename, session, nowTime(), conn);
}

CodenameUse useCodename(const std::string& root, std::string_view codename,
                        std::string_view session, SysTime now, std::string_view conn) {
  // Both are trimmed but only the codename is lower-cased. If either ends up empty, the default
  // result (ok, no holder) is returned and nothing is stored.
  const std::string name = toLower(trimSpace(codename));
  const std::string sess(trimSpace(session));
  if (name.empty() || sess.empty()) return {};
  std::string key = root;
  key.push_back('\0');
  key += name;
  std::string holder;
  {
    BindTable& t = table();
    std::lock_guard lk(t.mu);
    auto it = t.byKey.find(key);
    // Free, own and lapsed bindings share one write. The comparison is strict, so a binding idle
    // for exactly 30 minutes still holds.
    if (it == t.byKey.end() || it->second.session == sess ||
        now - it->second.lastUse > kCodenameBindIdle) {
      t.byKey[key] = Binding{sess, now, std::string(conn)};
      return {};
    }
    holder = it->second.session;
  }
  // The registry is asked outside the table's lock: an ended session gives
  // the codename up at once.
  if (claimSessionEnded(holder, now)) {
    BindTable& t = table();
    std::lock_guard lk(t.mu);
    t.byKey[key] = Binding{sess, now, std::string(conn)};
    return {};
  }
  return CodenameUse{false, holder};
}

void releaseCodenameSession(std::string_view session) {
  const std::string sess(trimSpace(session));
  if (sess.empty()) return;
  BindTable& t = table();
  std::lock_guard lk(t.mu);
  // Matches the session or the connection, since callers may pass either identity.
  std::erase_if(
      t.byKey, [&](const auto& kv) { return kv.second.session == sess || kv.second.conn == sess; });
}

std::string codenameRefusal(std::string_view op, std::string_view codename) {
  return "refused: the codename '" + std::string(trimSpace(codename)) +
         "' is in use by another session in this project \xE2\x80\x94 " + std::string(op) +
         " acts only for the session that uses it. Nothing was read or changed. Pick a codename "
         "of your own and use it for the whole session.";
}

}  // namespace zv::writes
