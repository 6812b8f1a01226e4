/*
 * Stores memory writes that could not reach the daemon as JSON files in outbox folders and replays
 * them over loopback HTTP. A write enters through outboxWrite, or as a raw hook file that
 * outboxHookToItem turns into an MCP call. Each flush takes the process mutex, then the folder's
 * lock file, and passes the items in name order through decoding, the age limit and the refusal
 * checks before sending. An item then leaves by deletion when accepted, moves to failed/ with a
 * reason, or stays for the next round. The background loop repeats this for all known folders, and
 * outboxListing reads the same folders without sending.
 */
#include "agents/outbox.h"

#include "agents/outboxrest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/gosafe.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/loopbackhttp.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/version.h"
#include "mcp/types.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/secure.h"
#include "platform/tasks.h"
#include "projects/movedroots.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "web/guards.h"

namespace zv::agents {
namespace {

// 64 MiB, or 67108864 bytes. The checks use "greater than", so a file of exactly this size is
// still read.
constexpr size_t kItemMaxBytes = size_t{64} << 20;
constexpr size_t kAnswerMaxBytes = size_t{1} << 20;
// The whole exchange of one replay, connect to last byte.
constexpr int kSendTimeoutSeconds = 20;
// 336 hours are 14 days. The age counts from the item's queued time; for a hook file that is the
// file's modification time.
constexpr auto kExpireAfter = std::chrono::hours(336);
// A lock file at least this old is taken as left behind by a flush that ended without removing it;
// see outboxLock.
constexpr auto kStaleLock = std::chrono::seconds(120);

// The flusher of one run, in its services object: the port it was given and
// whether its loop started (a loop of the run, Services::startLoop, so the
// daemon's stop ends it).
struct FlusherRun {
  std::mutex mu;
  std::string port;  // guarded by mu
  std::once_flag started;
};
// Looks the state up in the current services object on each call, so a run with its own services
// object gets its own port and its own once flag.
FlusherRun& flusherRun() {
  return projects::services().state<FlusherRun>();
}

// Serialises flushes inside this process, while the lock file in each folder keeps other processes
// out. outboxFlushDir holds it across its HTTP exchanges, so a second flush can wait for several
// send timeouts.
std::mutex& flushMutex() {
  // Process-wide and never destroyed: it orders the writes of the outbox files
  // on disk, and late tasks may flush after a run's object is gone.
  static auto* mu = new std::mutex();
  return *mu;
}

// An open descriptor, closed when it goes.
struct FD {
  int fd = -1;
  FD() = default;
  explicit FD(int f) : fd(f) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  // The source is set to -1 so that its destructor does not close the descriptor the new object
  // now owns.
  FD(FD&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

std::string baseName(const std::string& path) {
  size_t at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// A bare name gives ".", "/x" gives "/" and "/a/b" gives "/a", so the result can be opened as a
// folder in each case.
std::string parentDir(const std::string& path) {
  size_t at = path.rfind('/');
  if (at == std::string::npos) return ".";
  return at == 0 ? "/" : path.substr(0, at);
}

// More than 5 characters are required because ".json" alone is 5 long and names nothing. The
// suffix test also leaves out "x.json.tmp", a write still under way, and "x.json.why.txt", the
// reason beside a failed item.
bool isItemName(std::string_view name) {
  return name.size() > 5 && hasSuffix(name, ".json") && name.find('/') == std::string_view::npos;
}

// The real path of a folder, "" when it cannot be had.
std::string realDir(const std::string& p) {
  // With a null buffer realpath allocates the result itself, so it has to be copied and freed
  // here.
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

// Opens an outbox folder for a flush or a listing: a real folder (never a
// link) and, for a project outbox, one whose real path lies inside the
// project's real root.
FD openOutboxDir(const std::string& folder, const std::string& root) {
  // O_NOFOLLOW guards only the last part of the path. A link higher up is still followed, which is
  // why the real path is compared below for project outboxes.
  FD d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.ok()) return d;
  // The user outbox comes with an empty root and skips this check, as does a folder that is not
  // the root's own outbox.
  if (!root.empty() && platform::pathKey(folder) == platform::pathKey(outboxProjectDir(root))) {
    std::string realRoot = realDir(root);
    // Resolves the descriptor already open rather than the path, so the check is about the folder
    // that will be used even if the path is swapped in between.
    std::string realBox = realDir("/proc/self/fd/" + std::to_string(d.fd));
    if (realRoot.empty() || realBox.empty() || !platform::pathIsUnder(realBox, realRoot))
      return FD();
  }
  return d;
}

// The item names of an open folder: regular files (not followed) whose name
// ends in ".json", sorted.
std::vector<std::string> itemNames(int dirFD) {
  std::vector<std::string> out;
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller keeps dirFD. The two share one read position: a second listing through the same dirFD
  // would continue at the end, so open the folder anew for each listing.
  int dup = ::fcntl(dirFD, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return out;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return out;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (!isItemName(name)) continue;
    // The type comes from fstatat without following links, so a link or a folder named "x.json" is
    // left out of the list.
    struct stat st {};
    if (::fstatat(dirFD, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    out.emplace_back(name);
  }
  ::closedir(dir);
  // Names from outboxName start with a zero-padded time, so sorting by name puts the oldest of
  // them first and replays writes in the order they were queued.
  std::sort(out.begin(), out.end());
  return out;
}

// Reads an item relative to the folder: regular file only, never blocking.
// nullopt when it cannot be read; *tooBig for a file over the item limit.
std::optional<std::string> readItem(int dirFD, const std::string& name, SysTime* mtime,
                                    bool* tooBig) {
  *tooBig = false;
  // O_NONBLOCK keeps the open from hanging on a named pipe. The file type is then checked on the
  // open descriptor, so a file replaced after the listing is judged by what was really opened.
  FD f(::openat(dirFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  *mtime = fromUnixNano(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  if (static_cast<uint64_t>(st.st_size) > kItemMaxBytes) {
    *tooBig = true;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size is checked again while reading because the file can grow after fstat. Memory use
    // stays within the limit plus one 64 KiB buffer.
    if (out.size() > kItemMaxBytes) {
      *tooBig = true;
      return std::nullopt;
    }
  }
  return out;
}

// Moves one item of an open folder into failed/ with its reason; the item
// stays where it is when failed/ cannot be made or is not a real folder.
void failAt(int dirFD, const std::string& name, const std::string& reason) {
  // The order is folder, move, reason. If writing the reason fails, the item is already in failed/
  // and is not replayed again; it only lacks its text. Working relative to open descriptors keeps
  // the move inside the folder that was checked.
  const std::string failed(kOutboxFailedDir);
  // EEXIST is the normal case after the first failure. Whether the existing entry is a real folder
  // is settled by the open that follows.
  if (::mkdirat(dirFD, failed.c_str(), 0700) != 0 && errno != EEXIST) return;
  FD fd(::openat(dirFD, failed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return;
  // A rename replaces an entry of the same name in failed/, and the reason file is truncated to
  // match, so the two stay a pair.
  if (::renameat(dirFD, name.c_str(), fd.fd, name.c_str()) != 0) return;
  const std::string why = name + ".why.txt";
  FD w(::openat(fd.fd, why.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!w.ok()) return;
  const std::string text = reason + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(w.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Percent-decoding of one path segment; nullopt for a broken escape.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 is a broken escape, while "%41"
    // has size 3 and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The endings that count as memory writes. outboxQueueable matches them at the end of a path and
// outboxItemRefusal as everything after the project segment, so an ending added here is both
// queued and replayed.
const char* const kQueueSuffixes[] = {"set", "note", "fact", "tool/memory_set", "tool/notes_set"};
// The only headers a stored item may carry into a replay, compared without regard to case; one
// other header makes outboxItemRefusal reject the whole item.
const char* const kReplayHeaders[] = {"X-Zorvane-Agent", "X-Zorvane-Session", "X-Zorvane-Provider",
                                      "X-Zorvane-Subagent"};

// The root key a hook root leads to: the registered project that contains
// it, else the folder itself.
std::string projectKeyOf(const std::string& folder) {
  // Two folders inside one registered project give the same key, which lets a hook started in a
  // subfolder match the project's outbox.
  std::string reg = projects::registeredProjectRoot(folder);
  return projects::agentRootKey(reg.empty() ? folder : reg);
}

struct Sent {
  int status = 0;  // 0: no HTTP answer
  std::string body;
  std::string refusalCode;  // the answer's mcp::kRefusalHeader
};

Sent sendItem(const std::string& port, const OutboxItem& it) {
  Sent out;
  std::map<std::string, std::string> hdr = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"User-Agent", "zorvane-outbox/" + appVersion()},
      {std::string(kOutboxReplayHeader), "outbox"},
  };
  // An item's header replaces a default of the same name in any letter case. The map itself is
  // case-sensitive, so without the erase "content-type" and "Content-Type" would both be sent.
  for (const auto& [k, v] : it.headers) {
    for (auto i = hdr.begin(); i != hdr.end();) {
      if (equalFold(i->first, k))
        i = hdr.erase(i);
      else
        ++i;
    }
    hdr[k] = v;
  }
  LoopbackRequest req;
  req.port = std::atoi(port.c_str());
  req.method = it.method;
  req.target = it.path;
  req.hosts = {"127.0.0.1"};
  req.headers.emplace_back("Host", "127.0.0.1:" + port);
  for (const auto& [k, v] : hdr)
    req.headers.emplace_back(k, v);
  req.body = it.body ? encodeJSON(*it.body) : std::string();
  req.timeoutSeconds = kSendTimeoutSeconds;
  req.maxBodyBytes = kAnswerMaxBytes;
  LoopbackAnswer a = loopbackExchange(req);
  out.status = a.status;
  out.body = std::move(a.body);
  out.refusalCode = a.header(mcp::kRefusalHeader);
  return out;
}

// The item of a file: a hook file converted, anything else decoded.
Result<OutboxItem> itemOf(const std::string& name, const std::string& content,
                          const std::string& root, SysTime mtime) {
  // The hook suffix has to be tested first because "x.hook.json" also ends in ".json". Hook input
  // is not an envelope, so its queued time is taken from the file.
  if (hasSuffix(name, ".hook.json")) return outboxHookToItem(content, root, mtime);
  Result<OutboxItem> it = outboxItemDecode(content);
  if (!it) return it;
  // The decoder accepts an envelope without these fields; here they become mandatory, since
  // nothing could be sent without them.
  if (it->method.empty() || it->path.empty())
    return Status::invalidArgument("envelope without method/path");
  return it;
}

// What the folder serves: a project outbox serves the project of its root.
struct Serves {
  bool project = false;
  std::string id;
};
// With an empty root, or a folder that is not the root's own outbox, project stays false and an
// item may name whichever project it likes. Otherwise outboxItemRefusal holds the items to this
// one id.
Serves servesOf(const std::string& folder, const std::string& root) {
  Serves s;
  if (root.empty()) return s;
  if (platform::pathKey(folder) != platform::pathKey(outboxProjectDir(root))) return s;
  s.project = true;
  s.id = projects::projectIDForRoot(root);
  return s;
}

// The refusal of a hook item for its folder: its tool input's root.
std::string hookRefusal(const OutboxItem& it, const std::string& root) {
  // Follows the body built by outboxHookToItem down to params.arguments and leaves the decision to
  // outboxHookRootRefusal. A missing step on the way means there is no root to compare, so nothing
  // is refused.
  if (root.empty() || !it.body) return {};
  const Json* params = findKey(*it.body, "params");
  const Json* args = params && params->is_object() ? findKey(*params, "arguments") : nullptr;
  if (args == nullptr) return {};
  return outboxHookRootRefusal(*args, root);
}

}  // namespace

// The three counts are written each time; errors and pending appear only when they hold something.
Json outboxResultJSON(const OutboxResult& r) {
  Json o = Json::object();
  o["sent"] = r.sent;
  o["kept"] = r.kept;
  o["failed"] = r.failed;
  if (!r.errors.empty()) o["errors"] = r.errors;
  if (!r.pending.empty()) o["pending"] = r.pending;
  return o;
}

// Empty when there is no user config folder. outboxAllDirs then leaves it out, and outboxWrite
// rejects an empty folder.
std::string outboxUserDir() {
  std::string cfg = platform::userConfigRoot();
  if (cfg.empty()) return {};
  return platform::joinPath(platform::joinPath(cfg, brand::kSlug), "outbox");
}

std::string outboxProjectDir(const std::string& root) {
  return platform::joinPath(platform::joinPath(root, ".zorvane"), "outbox");
}

OutboxFolderMap outboxAllDirs() {
  OutboxFolderMap m;
  for (const AppProject& p : projectsSnapshot()) {
    // A blank path would otherwise yield an outbox relative to the working directory.
    if (trimSpace(p.Path).empty()) continue;
    m[outboxProjectDir(p.Path)] = p.Path;
  }
  // emplace does not overwrite, so if a project's outbox is the same path as the user's, the entry
  // keeps its project root and with it the project checks.
  if (std::string u = outboxUserDir(); !u.empty()) m.emplace(u, "");
  return m;
}

bool outboxQueueable(std::string_view method, std::string_view path) {
  if (method != "POST" && method != "PUT") return false;
  // Drops the query. Without a "?" find returns npos and substr keeps the whole path.
  path = path.substr(0, path.find('?'));
  // The slash in front makes the last segment match as a whole: "/api/project/p1/set" passes but
  // "/api/project/p1/offset" does not. This test looks only at the ending; the full route is
  // checked before replay by outboxItemRefusal.
  for (const char* s : kQueueSuffixes)
    if (hasSuffix(path, std::string("/") + s)) return true;
  return false;
}

// Covers no answer at all and the gateway statuses, where the same request may succeed later.
// Other non-2xx statuses, 500 included, send the item to failed/. The answer's text plays no part.
bool outboxRetryable(int status, std::string_view) {
  return status == 0 || status == 502 || status == 503 || status == 504;
}

// Nineteen digits with leading zeros make text order equal to time order, and the random part
// separates names made in the same nanosecond.
std::string outboxName(std::string_view suffix) {
  return fmt::format("{:019d}-{}{}", unixNano(nowTime()), randomHex(4), suffix);
}

std::string outboxItemEncode(const OutboxItem& it) {
  Json o = Json::object();
  o["v"] = it.v;
  o["method"] = it.method;
  o["path"] = it.path;
  if (!it.headers.empty()) o["headers"] = it.headers;
  if (it.body && !it.body->is_null()) o["body"] = *it.body;
  o["queued"] = formatRFC3339Nano(it.queued);
  if (!it.reason.empty()) o["reason"] = it.reason;
  return encodeJSONIndent(o, 2);
}

// Checks the types of the fields, not whether the request makes sense. A missing or null field
// keeps its default, while a wrong type is an error that makes the flush move the file to failed/.
// A "v" that is not an integer is ignored.
Result<OutboxItem> outboxItemDecode(std::string_view text) {
  Result<Json> j = parseJSON(text);
  if (!j) return Status::invalidArgument("item is not JSON: " + j.message());
  if (!j->is_object()) return Status::invalidArgument("item is not a JSON object");
  OutboxItem it;
  auto str = [&](const char* k, std::string* out) -> Status {
    const Json* v = findKey(*j, k);
    if (v == nullptr || v->is_null()) return Status::ok();
    if (!v->is_string())
      return Status::invalidArgument(std::string("item: \"") + k + "\" is not a text");
    *out = v->get<std::string>();
    return Status::ok();
  };
  ZV_RETURN_IF_ERROR(str("method", &it.method));
  ZV_RETURN_IF_ERROR(str("path", &it.path));
  ZV_RETURN_IF_ERROR(str("reason", &it.reason));
  if (const Json* v = findKey(*j, "v"); v && v->is_number_integer()) it.v = v->get<int>();
  if (const Json* h = findKey(*j, "headers"); h && !h->is_null()) {
    if (!h->is_object()) return Status::invalidArgument("item: \"headers\" is not an object");
    for (auto i = h->begin(); i != h->end(); ++i) {
      if (!i.value().is_string())
        return Status::invalidArgument("item: header " + quoteQ(i.key()) + " is not a text");
      it.headers[i.key()] = i.value().get<std::string>();
    }
  }
  if (const Json* b = findKey(*j, "body"); b && !b->is_null()) it.body = *b;
  std::string queued;
  ZV_RETURN_IF_ERROR(str("queued", &queued));
  if (!queued.empty()) {
    Result<SysTime> t = parseRFC3339(queued);
    if (!t) return Status::invalidArgument("item: \"queued\" is not a time: " + t.message());
    it.queued = *t;
  }
  return it;
}

// Writes to a temporary name and renames it within the same folder, so a concurrent flush sees
// either no item or a complete one. Returns the full path of the item.
Result<std::string> outboxWrite(const std::string& folder, OutboxItem item) {
  if (folder.empty()) return Status::invalidArgument("no outbox folder");
  std::string failedAt;
  if (int e = platform::makeFolderChain(folder, 0700, &failedAt); e != 0)
    return Status::ioError("create " + failedAt + ": " + std::strerror(e));
  item.v = 1;
  // Only an unset time is filled in, so an item that is queued again keeps its original age for
  // the expiry check.
  if (item.queued == SysTime{}) item.queued = nowTime();
  const std::string text = outboxItemEncode(item);
  const std::string name = platform::joinPath(folder, outboxName(".json"));
  const std::string tmp = name + ".tmp";
  {
    // O_EXCL refuses a name that already exists instead of overwriting another writer's file.
    FD f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f.ok()) return Status::ioError("create " + tmp + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The message is taken before unlink, which may change errno.
        const std::string err = std::strerror(errno);
        ::unlink(tmp.c_str());
        return Status::ioError("write " + tmp + ": " + err);
      }
      done += static_cast<size_t>(n);
    }
    ::fchmod(f.fd, 0600);
    ::fsync(f.fd);
  }
  // By now the data has been synced and the descriptor closed, so the final name is not given to
  // content still waiting to be written.
  if (::rename(tmp.c_str(), name.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Status::ioError("rename " + tmp + ": " + err);
  }
  return name;
}

// Lists names without the project location check of openOutboxDir, so outboxFlushDir can also
// count the items of a folder it declines to flush.
std::vector<std::string> outboxFiles(const std::string& folder) {
  std::vector<std::string> out;
  FD d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.ok()) return out;
  for (const std::string& n : itemNames(d.fd))
    out.push_back(platform::joinPath(folder, n));
  return out;
}

Result<OutboxItem> outboxHookToItem(std::string_view content, const std::string& root,
                                    SysTime queued) {
  Result<Json> j = parseJSON(content);
  if (!j) return Status::invalidArgument("hook input is not JSON: " + j.message());
  if (!j->is_object()) return Status::invalidArgument("hook input is not JSON: not an object");
  auto text = [&](const char* k) {
    const Json* v = findKey(*j, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  const std::string full = text("tool_name");
  // Keeps what follows the last "__": "mcp__srv__memory_set" becomes "memory_set". A name without
  // "__" is compared as it stands.
  size_t cut = full.rfind("__");
  const std::string tool = cut == std::string::npos ? full : full.substr(cut + 2);
  if (tool != "memory_set" && tool != "notes_set")
    return Status::invalidArgument("tool " + quoteQ(full) + " is not queued");
  Json input = Json::object();
  if (const Json* ti = findKey(*j, "tool_input"); ti && ti->is_object()) input = *ti;
  // A root named by the call itself wins. Only a missing one is filled from the outbox's project,
  // with forward slashes, so that the replayed call still knows its project.
  if (!input.contains("root") && !root.empty()) {
    std::string r = root;
    std::replace(r.begin(), r.end(), '\\', '/');
    input["root"] = r;
  }
  // The session that made the call, so that the replay is bound to it.
  const std::pair<const char*, const char*> binding[] = {{"session_id", "zv_session"},
                                                         {"agent_id", "zv_subagent"},
                                                         {"agent_type", "zv_subagent_type"}};
  // A binding already present in the tool input is kept; blank values are not added.
  for (const auto& [from, to] : binding) {
    std::string v(trimSpace(text(from)));
    if (!v.empty() && !input.contains(to)) input[to] = v;
  }
  OutboxItem it;
  it.method = "POST";
  it.path = "/mcp";
  it.body = Json{{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", Json{{"name", tool}, {"arguments", std::move(input)}}}};
  it.queued = queued;
  it.reason = "MCP " + tool + " failed: daemon not reachable (plugin hook)";
  return it;
}

// Returns "" when the item may be sent, else the reason that goes into failed/. The order matters:
// characters are checked on the raw path, then the route is split, and only then is the project
// segment decoded and compared.
std::string outboxItemRefusal(const OutboxItem& it, bool servesProject,
                              const std::string& projectID) {
  if (it.method != "POST" && it.method != "PUT")
    return "refused: method " + quoteQ(it.method) + " is not replayed (only POST and PUT)";
  for (unsigned char c : it.path) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '\\' || c == '#')
      return "refused: path " + quoteQ(it.path) + " holds a character that is not replayed";
  }
  const std::string_view path = std::string_view(it.path).substr(0, it.path.find('?'));
  constexpr std::string_view kPrefix = "/api/project/";
  auto wrongRoute = [&] {
    return "refused: path " + quoteQ(it.path) + " is not a memory write of a project";
  };
  // For "/api/project/p1/tool/memory_set" the rest is "p1/tool/memory_set", the segment "p1" and
  // the suffix "tool/memory_set". The suffix must equal a listed ending exactly, so additional
  // segments in between are refused.
  if (!hasPrefix(path, kPrefix)) return wrongRoute();
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return wrongRoute();
  std::string_view seg = rest.substr(0, slash), suffix = rest.substr(slash + 1);
  bool known = false;
  for (const char* s : kQueueSuffixes)
    known = known || suffix == s;
  if (!known) return wrongRoute();
  // Decoding comes before the checks so that an escaped form cannot slip past them: "%2e%2e"
  // becomes ".." and "a%2Fb" holds a slash, and both are refused.
  std::optional<std::string> id = percentDecode(seg);
  if (!id || id->empty() || *id == "." || *id == ".." ||
      id->find_first_of("/\\") != std::string::npos)
    return "refused: path " + quoteQ(it.path) + " names no project";
  // If the project's id is empty, each item is refused here, because an empty id in the path was
  // already turned away above.
  if (servesProject && *id != projectID)
    return "refused: the item names project " + quoteQ(*id) +
           ", this outbox serves only its own project" +
           (projectID.empty() ? std::string() : " " + quoteQ(projectID));
  for (const auto& [k, v] : it.headers) {
    bool allowed = false;
    for (const char* h : kReplayHeaders)
      allowed = allowed || equalFold(k, h);
    if (!allowed) return "refused: header " + quoteQ(k) + " is not replayed";
    // The explicit length 3 is needed for the NUL to be part of the searched set; a plain C string
    // would end before it.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return "refused: header " + quoteQ(k) + " holds a line break";
  }
  return {};
}

// A missing or blank root is accepted. Otherwise both roots are reduced to their project key, so
// different folders of one registered project agree.
std::string outboxHookRootRefusal(const Json& toolInput, const std::string& root) {
  if (root.empty() || !toolInput.is_object()) return {};
  const Json* r = findKey(toolInput, "root");
  if (r == nullptr) return {};
  if (!r->is_string()) return "refused: the hook's root is not a text";
  std::string named(trimSpace(r->get<std::string>()));
  if (named.empty() || projectKeyOf(named) == projectKeyOf(root)) return {};
  return "refused: the hook names root " + quoteQ(named) + ", this outbox serves only " +
         quoteQ(root);
}

// An MCP call can fail inside an HTTP 200, so the body decides. Failures become 400, which
// outboxRetryable does not list, and the item therefore goes to failed/ instead of being sent each
// round.
OutboxOutcome outboxMCPOutcome(std::string_view body, std::string_view refusalCode) {
  Result<Json> j = parseJSON(body);
  if (!j || !j->is_object()) return {400, std::string(body)};
  if (const Json* e = findKey(*j, "error"); e && !e->is_null()) {
    const Json* m = e->is_object() ? findKey(*e, "message") : nullptr;
    return {400, m && m->is_string() ? m->get<std::string>() : e->dump()};
  }
  const Json* res = findKey(*j, "result");
  if (res == nullptr || !res->is_object()) return {400, std::string(body)};
  std::string text;
  // Only the first content entry is read; without a text there the outcome carries an empty one.
  if (const Json* c = findKey(*res, "content"); c && c->is_array() && !c->empty()) {
    const Json& first = (*c)[0];
    if (const Json* t = first.is_object() ? findKey(first, "text") : nullptr; t && t->is_string())
      text = t->get<std::string>();
  }
  const Json* isErr = findKey(*res, "isError");
  if (isErr && isErr->is_boolean() && isErr->get<bool>()) return {400, text};
  // A refusal code counts as a failure even when the result is not marked as an error, so a
  // refused write is not deleted as sent.
  if (!refusalCode.empty()) return {400, text};
  return {200, text};
}

// The existence of the file is the lock, and O_EXCL lets just one creator succeed. The caller
// removes it when done. The folder must be open already, and false means the folder is to be left
// alone for now.
bool outboxLock(int dirFD, SysTime now) {
  const std::string name(kOutboxLockFile);
  // The second round exists for a stale lock: one 130 seconds old is removed and creation is tried
  // once more, one 60 seconds old returns false at once. If another process creates the file in
  // between, the second try sees a fresh lock and gives up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    FD f(::openat(dirFD, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.ok()) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      // The process id is only information for a reader of the file; the lock holds even when this
      // write fails.
      ssize_t n = ::write(f.fd, pid.data(), pid.size());
      (void)n;
      return true;
    }
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::fstatat(dirFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const SysTime mt = fromUnixNano(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
    if (now - mt < kStaleLock) return false;
    ::unlinkat(dirFD, name.c_str(), 0);
  }
  return false;
}

void outboxFail(const std::string& itemPath, const std::string& reason) {
  FD d(::open(parentDir(itemPath).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.ok()) return;
  const std::string name = baseName(itemPath);
  struct stat st {};
  // A link or folder at this name is left in place; only a regular file is moved.
  if (::fstatat(d.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  failAt(d.fd, name, reason);
}

void outboxFlushDir(const std::string& port, const std::string& folder, const std::string& root,
                    OutboxResult& res, SysTime now) {
  // Taken before the lock file, so threads of this process queue up here instead of finding each
  // other's lock file and skipping the folder.
  std::lock_guard<std::mutex> lock(flushMutex());
  FD d = openOutboxDir(folder, root);
  if (!d.ok()) {
    // A folder that is a link, or lies outside its project: its items stay.
    res.kept += static_cast<int>(outboxFiles(folder).size());
    return;
  }
  if (!outboxLock(d.fd, now)) {
    res.kept += static_cast<int>(itemNames(d.fd).size());
    return;
  }
  // Resolved once for the flush, so all items of the folder are held to the same project id.
  const Serves serves = servesOf(folder, root);
  std::vector<std::string> names = itemNames(d.fd);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    SysTime mtime = now;
    bool tooBig = false;
    std::optional<std::string> content = readItem(d.fd, name, &mtime, &tooBig);
    if (tooBig) {
      failAt(d.fd, name, "item larger than 64 MiB");
      res.failed++;
      res.errors.push_back(name + ": item larger than 64 MiB");
      continue;
    }
    if (!content) continue;  // unreadable: skipped, counted nowhere
    Result<OutboxItem> parsed = itemOf(name, *content, root, mtime);
    if (!parsed) {
      failAt(d.fd, name, parsed.message());
      res.failed++;
      res.errors.push_back(name + ": " + parsed.message());
      continue;
    }
    OutboxItem it = std::move(*parsed);
    // An item without a queued time does not expire. An expired one counts as failed but adds no
    // line to errors; its reason is in failed/.
    if (it.queued != SysTime{} && now - it.queued > kExpireAfter) {
      failAt(d.fd, name, "expired: queued " + formatRFC3339(it.queued));
      res.failed++;
      continue;
    }
    const bool hook = hasSuffix(name, ".hook.json");
    // Hook items go to "/mcp", a route outboxItemRefusal would reject, so they are checked by
    // their root instead. An envelope that names "/mcp" itself is refused.
    std::string refusal =
        hook ? hookRefusal(it, root) : outboxItemRefusal(it, serves.project, serves.id);
    if (!refusal.empty()) {
      failAt(d.fd, name, refusal);
      res.failed++;
      res.errors.push_back(name + ": " + refusal);
      continue;
    }
    Sent s = sendItem(port, it);
    // No answer means the daemon is not reachable, so the remaining items are not tried. With 5
    // names and i = 2, 5 - 2 = 3 are kept: this one and the two after it. The break still reaches
    // the removal of the lock file below.
    if (s.status == 0) {
      res.kept += static_cast<int>(names.size() - i);
      break;
    }
    int status = s.status;
    std::string text = s.body;
    // Only a successful HTTP status needs the look inside; an HTTP error already says how the item
    // fared.
    if (status >= 200 && status < 300 && it.path == "/mcp") {
      OutboxOutcome o = outboxMCPOutcome(text, s.refusalCode);
      status = o.status;
      text = o.text;
    }
    if (status >= 200 && status < 300) {
      ::unlinkat(d.fd, name.c_str(), 0);
      res.sent++;
    } else if (outboxRetryable(status, text)) {
      // Unlike a missing answer, a gateway status keeps only this item and the loop goes on with
      // the next.
      res.kept++;
      res.pending.push_back(name + ": " + compactText(text, 160));
    } else {
      failAt(d.fd, name, fmt::format("HTTP {}: {}", status, compactText(text, 2000)));
      res.failed++;
      res.errors.push_back(fmt::format("{}: HTTP {} {}", name, status, compactText(text, 200)));
    }
  }
  ::unlinkat(d.fd, std::string(kOutboxLockFile).c_str(), 0);
}

OutboxResult outboxFlushAll(const std::string& port, const OutboxFolderMap& dirs, SysTime now) {
  OutboxResult res;
  for (const auto& [folder, root] : dirs) {
    // Skips empty or missing folders before flushing, so no lock file is created where there is
    // nothing to send.
    if (outboxFiles(folder).empty()) continue;
    outboxFlushDir(port, folder, root, res, now);
  }
  return res;
}

// Takes neither the mutex nor the lock file, so a flush running at the same time may move items
// between the two lists. A folder that fails the check of openOutboxDir is left out.
Json outboxListing(const OutboxFolderMap& dirs) {
  Json queued = Json::array();
  Json failedItems = Json::array();
  int failed = 0;
  for (const auto& [folder, root] : dirs) {
    FD d = openOutboxDir(folder, root);
    if (!d.ok()) continue;
    for (const std::string& name : itemNames(d.fd)) {
      Json e = Json::object();
      e["file"] = platform::toSlash(platform::joinPath(folder, name));
      SysTime mtime = nowTime();
      bool tooBig = false;
      std::optional<std::string> content = readItem(d.fd, name, &mtime, &tooBig);
      // An item that cannot be read or decoded is still listed, with an empty path and the zero
      // time, so it does not vanish from view.
      Result<OutboxItem> it = content ? itemOf(name, *content, root, mtime)
                                      : Result<OutboxItem>(Status::ioError("unreadable"));
      e["path"] = it ? it->path : std::string();
      e["queued"] = formatRFC3339Nano(it ? it->queued : SysTime{});
      if (it && !it->reason.empty()) e["reason"] = it->reason;
      queued.push_back(std::move(e));
    }
    FD f(::openat(d.fd, std::string(kOutboxFailedDir).c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.ok()) continue;
    for (const std::string& name : itemNames(f.fd)) {
      failed++;
      Json e = Json::object();
      e["file"] = platform::toSlash(
          platform::joinPath(platform::joinPath(folder, std::string(kOutboxFailedDir)), name));
      SysTime mtime = nowTime();
      bool tooBig = false;
      std::optional<std::string> content = readItem(f.fd, name, &mtime, &tooBig);
      Result<OutboxItem> it = content ? itemOf(name, *content, root, mtime)
                                      : Result<OutboxItem>(Status::ioError("unreadable"));
      e["path"] = it ? it->path : std::string();
      e["queued"] = formatRFC3339Nano(it ? it->queued : SysTime{});
      // Reuses the item reader for its file checks. A missing reason gives an empty "why".
      std::optional<std::string> why = readItem(f.fd, name + ".why.txt", &mtime, &tooBig);
      e["why"] = why ? compactText(std::string(trimSpace(*why)), 2000) : std::string();
      failedItems.push_back(std::move(e));
    }
  }
  auto byFile = [](const Json& a, const Json& b) {
    return a["file"].get<std::string>() < b["file"].get<std::string>();
  };
  std::sort(queued.begin(), queued.end(), byFile);
  std::sort(failedItems.begin(), failedItems.end(), byFile);
  Json o = Json::object();
  // The size has to be read before the array is moved on the next line.
  o["count"] = queued.size();
  o["queued"] = std::move(queued);
  o["failed"] = failed;
  o["failed_items"] = std::move(failedItems);
  return o;
}

// Prefers the port the dashboard reports and falls back to the one given to outboxStartFlusher.
std::string outboxDaemonPort() {
  std::string bound = web::dashboardPort();
  if (!bound.empty()) return bound;
  FlusherRun& run = flusherRun();
  std::lock_guard<std::mutex> lock(run.mu);
  return run.port;
}

// May be called repeatedly: each call stores its port, but only the first starts the loop. The
// loop asks for the port anew each round, so a later value takes effect with the next flush.
void outboxStartFlusher(const std::string& port) {
  projects::Services& svc = projects::services();
  FlusherRun& run = svc.state<FlusherRun>();
  {
    std::lock_guard<std::mutex> lock(run.mu);
    run.port = port;
  }
  std::call_once(run.started, [&svc] {
    svc.startLoop("outbox-flush", [](std::stop_token tok) {
      // The first flush comes 5 seconds after the start and each later one 60 seconds after the
      // previous has finished. A stop request ends either wait, and with it the loop.
      if (platform::waitForStop(tok, std::chrono::seconds(5))) return;
      for (;;) {
        OutboxResult r = outboxFlushAll(outboxDaemonPort(), outboxAllDirs());
        if (r.sent > 0 || r.failed > 0)
          logLine(fmt::format("outbox: {} sent, {} kept, {} failed", r.sent, r.kept, r.failed));
        if (platform::waitForStop(tok, std::chrono::seconds(60))) return;
      }
    });
  });
}

}  // namespace zv::agents
