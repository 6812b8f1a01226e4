/*
 * Holds agents' writes and file operations until a member approves them, and keeps the waiting
 * items in the project's reviews.json. A gate first uses up a matching one-time bypass, then looks
 * at the review level, and either lets the call pass, asks for an approved plan or queues an item
 * through addReview. Adding reads the queue, appends, saves and then emits an event. The queue
 * cache is guarded by reviewFileLock and the bypasses by their own mutex, both held in the run's
 * services object. The gates take these locks themselves, so their caller must not hold
 * reviewFileLock.
 */
#include "writes/review.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/text.h"
#include "platform/errtext.h"
#include "projects/datadir.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "writes/filehash.h"
#include "writes/lease.h"
#include "writes/policy.h"
#include "writes/testing/review.h"

namespace zv::writes {

namespace {

constexpr std::string_view kPause = "\xE2\x8F\xB8 ";   // "⏸ "
constexpr std::string_view kArrow = " \xE2\x86\x92 ";  // " → "
constexpr std::string_view kEmDash = "\xE2\x80\x94";   // "—"

// A seam of the run's services object (projects/services.h).
struct ReviewWriterSeamSlot {
  Seam<ReviewFileWriter> value;
};
Seam<ReviewFileWriter>& reviewWriterSeam() {
  return projects::services().state<ReviewWriterSeamSlot>().value;
}

// The approved writes of one run that may pass the gate once, in its
// services object.
struct Bypasses {
  std::mutex mu;
  std::unordered_map<std::string, std::string> byKey;  // key -> content hash; guarded by mu
};

Bypasses& bypasses() {
  return projects::services().state<Bypasses>();
}

// "none" is not counted as a level here; reviewLevel relies on that to ignore local texts that ask
// for nothing.
bool isLevel(std::string_view v) {
  return v == kReviewPlan || v == kReviewWrite || v == kReviewCommit;
}

// A text member: absent or null gives "", another type fails.
bool readTextMember(const Json& j, std::string_view key, std::string& out) {
  const Json* v = findKeyCI(j, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Strict: a single member of the wrong type fails the item. Absent and null members keep their
// defaults, and the kind is not checked against the known ones.
Result<PendingReview> decodeItem(const Json& j) {
  if (!j.is_object()) return Status::corruption("review item is not an object");
  PendingReview r;
  std::string at;
  if (!readTextMember(j, "id", r.ID) || !readTextMember(j, "kind", r.Kind) ||
      !readTextMember(j, "path", r.Path) || !readTextMember(j, "agent", r.Agent) ||
      !readTextMember(j, "at", at) || !readTextMember(j, "summary", r.Summary) ||
      !readTextMember(j, "content", r.Content) || !readTextMember(j, "base_hash", r.BaseHash) ||
      !readTextMember(j, "message", r.Message) || !readTextMember(j, "plan", r.Plan) ||
      !readTextMember(j, "to", r.To))
    return Status::corruption("review item: a text member of another type");
  // The pointers lead into r, so the loop fills its flags directly.
  const std::pair<const char*, bool*> flags[] = {{"recursive", &r.Recursive},
                                                 {"overwrite", &r.Overwrite}};
  for (const auto& [key, flag] : flags) {
    const Json* v = findKeyCI(j, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_boolean()) return Status::corruption("review item: a flag of another type");
    *flag = v->get<bool>();
  }

  if (const Json* p = findKeyCI(j, "params"); p && !p->is_null()) {
    if (!p->is_object()) return Status::corruption("review item: params is not an object");
    // Kept as encoded text; pendingReviewToJson parses it again when the item is written.
    r.Params = encodeJSON(*p);
  }
  if (const Json* c = findKeyCI(j, "confirm_count"); c && !c->is_null()) {
    // A count such as 2.5 or "2" is an error and is not rounded or converted. Without the member
    // ConfirmCount stays unset, which is not the same as 0.
    if (!c->is_number_integer()) return Status::corruption("review item: confirm_count");
    r.ConfirmCount = c->get<int64_t>();
  }
  if (!at.empty()) {
    auto t = parseRFC3339(at);
    if (!t.isOk()) return Status::corruption("review item: bad time " + quoteQ(at));
    r.At = t.value();
  }
  if (const Json* p = findKeyCI(j, "paths"); p && !p->is_null()) {
    if (!p->is_array()) return Status::corruption("review item: paths is not a list");
    for (const Json& e : *p) {
      if (!e.is_string()) return Status::corruption("review item: a path is not a text");
      r.Paths.push_back(e.get<std::string>());
    }
  }
  return r;
}

// One bad item fails the whole state. queueOf then sets the file aside, so nothing is dropped
// silently from a queue that would be saved again.
Result<ReviewState> decodeState(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed.isOk()) return parsed.status();
  const Json& j = parsed.value();
  if (!j.is_object()) return Status::corruption("not a JSON object");
  ReviewState st;
  if (const Json* p = findKeyCI(j, "pending"); p && !p->is_null()) {
    if (!p->is_array()) return Status::corruption("pending is not a list");
    st.pending.reserve(p->size());
    for (const Json& e : *p) {
      auto item = decodeItem(e);
      if (!item.isOk()) return item.status();
      st.pending.push_back(std::move(item).value());
    }
  }
  if (const Json* p = findKeyCI(j, "plans"); p && !p->is_null()) {
    if (!p->is_object()) return Status::corruption("plans is not an object");
    for (const auto& [k, v] : p->items()) {
      if (!v.is_string()) return Status::corruption("plan time is not a text");
      auto t = parseRFC3339(v.get<std::string>());
      if (!t.isOk()) return Status::corruption("bad plan time for " + quoteQ(k));
      st.plans[k] = t.value();
    }
  }
  return st;
}

// Uses the installed writer if there is one, else the atomic write. The mode 0600 keeps the file
// to its owner, as items hold the full content of pending writes.
Status writeReviewsFile(const std::string& path, std::string_view bytes) {
  ReviewFileWriter w = reviewWriterSeam().get();
  if (w) return w(path, bytes, 0600);
  return writeFileAtomic(path, bytes, 0600);
}

std::string slashedPath(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

// Empty members and false flags are left out, while id, kind, agent, at and summary are written
// even when empty. decodeItem gives absent members the same defaults, so leaving them out loses
// nothing.
Json pendingReviewToJson(const PendingReview& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["kind"] = r.Kind;
  if (!r.Path.empty()) j["path"] = r.Path;
  j["agent"] = r.Agent;
  j["at"] = formatRFC3339UTC(r.At);
  j["summary"] = r.Summary;
  if (!r.Content.empty()) j["content"] = r.Content;
  if (!r.BaseHash.empty()) j["base_hash"] = r.BaseHash;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (!r.Paths.empty()) j["paths"] = r.Paths;
  if (!r.Plan.empty()) j["plan"] = r.Plan;
  if (!r.To.empty()) j["to"] = r.To;
  if (r.Recursive) j["recursive"] = true;
  if (r.Overwrite) j["overwrite"] = true;
  if (r.ConfirmCount) j["confirm_count"] = *r.ConfirmCount;
  if (!r.Params.empty()) {
    // Params that do not parse to an object are left out, since decodeItem would refuse the whole
    // file because of them.
    Result<Json> p = parseJSON(r.Params);
    if (p && p->is_object()) j["params"] = std::move(*p);
  }
  return j;
}

PendingReview pendingReviewFromJson(const Json& j) {
  auto r = decodeItem(j);
  if (r.isOk()) return std::move(r).value();
  // Best effort for a caller holding one item: the texts that can be read.
  PendingReview out;
  if (!j.is_object()) return out;
  out.ID = getStringCI(j, "id");
  out.Kind = getStringCI(j, "kind");
  out.Path = getStringCI(j, "path");
  out.Agent = getStringCI(j, "agent");
  out.Summary = getStringCI(j, "summary");
  return out;
}

// Whatever goes wrong, be it a missing file, one over 16 MiB, bad JSON or another type, gives "",
// the same as a setting that is not there.
std::string readLocalReview(const std::string& root) {
  auto text = readFileCapped(settingsPath(root), 16u << 20);
  if (!text.isOk()) return {};
  auto j = parseJSON(text.value());
  if (!j.isOk() || !j.value().is_object()) return {};
  const Json* v = findKeyCI(j.value(), "review_required");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The team's level wins unless it is empty or "none". With "none" a project may still ask for
// more: team "none" and local "write" give "write", while team "commit" and local "write" give
// "commit". With no team level the local text is returned as it stands, and "none" if it is empty.
std::string reviewLevel(const std::string& root) {
  const std::string team = policyFor(root).ReviewRequired;
  if (team.empty()) {
    std::string local = readLocalReview(root);
    return local.empty() ? std::string(kReviewNone) : local;
  }
  if (team == kReviewNone) {
    std::string local = readLocalReview(root);
    return isLevel(local) ? local : std::string(kReviewNone);
  }
  return team;
}

std::string reviewsPath(const std::string& root) {
  return settingsDir(root) + "/reviews.json";
}

ReviewState loadReviews(const std::string& root) {
  return loadReviews(root, nowTime());
}

namespace {

// The queue as last read or written by this process, with the identity of
// the file it came from: reading a 10 MB queue again on every add would cost
// more than the add itself. Items are kept encoded as they stand in the file
// (indented for their depth), so a save only joins them; a reader decodes
// them. Guarded by reviewFileLock.
struct ReviewStamp {
  // The size of -1 belongs to no real file, so a default stamp never equals one taken from disk.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const ReviewStamp&) const = default;
};

// Not changed once it is in the cache: a change builds a new queue that shares the unchanged
// encoded items. A caller may therefore keep its pointer while another queue replaces this one.
struct CachedQueue {
  ReviewStamp stamp;
  std::vector<std::shared_ptr<const std::string>> items;  // oldest first
  size_t bytes = 0;                                       // of the encoded items
  std::map<std::string, SysTime> plans;
  // Set when the file could be neither read nor set aside: saving would
  // overwrite it, so every save of this queue fails with this text.
  std::string blocked;
};

// At most 16 queues and 256 MiB of encoded items are kept; the queue just
// read or written always stays.
constexpr size_t kCachedQueues = 16;
constexpr size_t kCachedBytes = size_t{256} << 20;
// The review file lock and the queues last read or written, of one run, in
// its services object.
struct ReviewFiles {
  // Not recursive: a thread that holds it must not call addReview or planApproved, which lock it
  // again.
  std::mutex lock;                                                  // reviewFileLock
  std::map<std::string, std::shared_ptr<const CachedQueue>> cache;  // guarded by lock
};
ReviewFiles& reviewFiles() {
  return projects::services().state<ReviewFiles>();
}
std::map<std::string, std::shared_ptr<const CachedQueue>>& queueCache() {
  return reviewFiles().cache;
}

}  // namespace

std::mutex& reviewFileLock() {
  return reviewFiles().lock;
}

namespace {

// Any failure of stat gives nullopt, not only a missing file, so the caller has to tell the two
// apart. The change time is part of the stamp because a modification time can be set back after a
// rewrite.
std::optional<ReviewStamp> reviewStampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ReviewStamp{st.st_dev, st.st_ino, st.st_size,
                     int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The item's JSON at the depth of an element of "pending".
std::shared_ptr<const std::string> encodeItem(const PendingReview& r) {
  std::string one = encodeJSONIndent(pendingReviewToJson(r), 1);
  std::string out = "  ";
  out.reserve(one.size() + one.size() / 16 + 2);
  for (char c : one) {
    out.push_back(c);
    if (c == '\n') out += "  ";  // JSON texts never hold a raw line feed
  }
  return std::make_shared<const std::string>(std::move(out));
}

// The whole file, as encodeJSONIndent(state, 1) writes it.
std::string assemble(const CachedQueue& q) {
  Json plans = Json::object();
  for (const auto& [agent, until] : q.plans)
    plans[agent] = formatRFC3339Nano(until);
  std::string p;
  for (char c : encodeJSONIndent(plans, 1)) {
    p.push_back(c);
    if (c == '\n') p.push_back(' ');
  }
  // Room for the fixed text, plus two bytes per item for the comma and line feed, so that a large
  // queue is built without growing the string.
  size_t total = p.size() + 64;
  for (const auto& it : q.items)
    total += it->size() + 2;
  std::string out;
  out.reserve(total);
  out += "{\n \"pending\": [";
  for (size_t i = 0; i < q.items.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += *q.items[i];
  }
  out += q.items.empty() ? "]" : "\n ]";
  out += ",\n \"plans\": ";
  out += p;
  out += "\n}";
  return out;
}

// Stores the queue under its path, or forgets that path when given null; caller holds
// reviewFileLock. Over a limit, entries go in path order, not by age, and the one just stored is
// skipped. With 17 queues the first other path is dropped; a single queue above 256 MiB stays
// alone.
void remember(const std::string& path, std::shared_ptr<const CachedQueue> q) {
  auto& cache = queueCache();
  if (!q) {
    cache.erase(path);
    return;
  }
  cache[path] = std::move(q);
  size_t total = 0;
  for (const auto& [p, c] : cache)
    total += c->bytes;
  for (auto it = cache.begin();
       it != cache.end() && (cache.size() > kCachedQueues || total > kCachedBytes);) {
    if (it->first == path) {
      ++it;
      continue;
    }
    total -= it->second->bytes;
    it = cache.erase(it);
  }
}

// The queue of the root; caller holds reviewFileLock.
std::shared_ptr<const CachedQueue> queueOf(const std::string& root, SysTime now) {
  const std::string path = reviewsPath(root);
  // Taken before the read: if the file is changed in between, the stamp is the older one, and the
  // next call sees a difference and reads again.
  std::optional<ReviewStamp> stamp = reviewStampOf(path);
  if (!stamp) {
    // A file that exists but gave no stamp is still read below; its queue is then not cached, as
    // there is nothing to compare it with later.
    remember(path, nullptr);
    if (!pathExists(path)) return std::make_shared<const CachedQueue>();
  } else if (auto it = queueCache().find(path);
             it != queueCache().end() && it->second->stamp == *stamp) {
    return it->second;
  }
  Status why;
  auto text = readFile(path);
  if (text.isOk()) {
    auto st = decodeState(text.value());
    if (st.isOk()) {
      auto q = std::make_shared<CachedQueue>();
      q->stamp = stamp.value_or(ReviewStamp{});
      q->items.reserve(st.value().pending.size());
      for (const PendingReview& r : st.value().pending) {
        q->items.push_back(encodeItem(r));
        q->bytes += q->items.back()->size();
      }
      q->plans = std::move(st.value().plans);
      if (stamp) remember(path, q);
      return q;
    }
    why = st.status();
  } else {
    why = text.status();
  }
  remember(path, nullptr);
  // Set the file aside so that the next save cannot make the loss final.
  const std::string aside = path + ".corrupt-" + std::to_string(unixSeconds(now));
  const int renameErr = std::rename(path.c_str(), aside.c_str()) == 0 ? 0 : errno;
  if (renameErr == 0) {
    logLine("reviews: " + path + " could not be read (" + why.message() + "); kept as " + aside +
            ", the queue starts empty");
    return std::make_shared<const CachedQueue>();
  }
  // Not put in the cache, so the next call tries the file again and recovers once it can be read
  // or renamed.
  auto blocked = std::make_shared<CachedQueue>();
  blocked->blocked = "reviews.json could not be read (" + why.message() +
                     ") nor set aside: " + platform::errnoText(renameErr);
  logLine("reviews: " + path + ": " + blocked->blocked);
  return blocked;
}

// Writes the queue and remembers it; caller holds reviewFileLock.
Status saveQueue(const std::string& root, std::shared_ptr<CachedQueue> q) {
  if (Status st = projects::ensureDataDir(root, settingsDir(root)); !st.isOk())
    return st.wrap("reviews: data folder");
  const std::string path = reviewsPath(root);
  Status st = writeReviewsFile(path, assemble(*q));
  if (!st.isOk()) {
    // After a failed write the state of the file is unknown, so the next call has to read it.
    remember(path, nullptr);
    return st.wrap("reviews: write reviews.json");
  }
  // The stamp of the file just written makes the next queueOf a cache hit, with no need to read
  // back what was saved.
  if (std::optional<ReviewStamp> stamp = reviewStampOf(path)) {
    q->stamp = *stamp;
    remember(path, std::move(q));
  } else {
    remember(path, nullptr);
  }
  return Status::ok();
}

}  // namespace

// Decodes the items into a copy for the caller. It takes no lock: reviewFileLock must be held, and
// held on through saveReviews if the state is changed and written back. A blocked queue looks
// empty here.
ReviewState loadReviews(const std::string& root, SysTime now) {
  std::shared_ptr<const CachedQueue> q = queueOf(root, now);
  ReviewState out;
  out.plans = q->plans;
  out.pending.reserve(q->items.size());
  for (const auto& enc : q->items) {
    auto j = parseJSON(*enc);
    if (j.isOk()) out.pending.push_back(pendingReviewFromJson(j.value()));
  }
  return out;
}

// Replaces the whole file with the given items and plans, encoding each item again. Items that
// others added since the state was loaded would be lost, so reviewFileLock has to cover both
// calls.
Status saveReviews(const std::string& root, const ReviewState& state) {
  auto q = std::make_shared<CachedQueue>();
  q->items.reserve(state.pending.size());
  for (const PendingReview& r : state.pending) {
    q->items.push_back(encodeItem(r));
    q->bytes += q->items.back()->size();
  }
  q->plans = state.plans;
  return saveQueue(root, std::move(q));
}

void setReviewFileWriter(ReviewFileWriter w) {
  reviewWriterSeam().set(std::move(w));
}

std::string newReviewID() {
  return "rv_" + randomHex(6);
}

Status addReview(const std::string& root, const PendingReview& review) {
  return addReview(root, review, nowTime());
}

Status addReview(const std::string& root, const PendingReview& review, SysTime now) {
  {
    // Held from the read to the save, so that two adds at once cannot both build on the same old
    // queue.
    std::lock_guard lk(reviewFileLock());
    std::shared_ptr<const CachedQueue> old = queueOf(root, now);
    auto q = std::make_shared<CachedQueue>();
    // Leaves room for the new item. A full queue of kReviewMaxPending items keeps all but its
    // oldest one; a shorter queue keeps everything.
    const size_t keep = std::min(old->items.size(), kReviewMaxPending - 1);
    q->items.reserve(keep + 1);
    // Copies pointers to the encoded texts, not the texts, from the newest end of the list.
    q->items.assign(old->items.end() - static_cast<std::ptrdiff_t>(keep), old->items.end());
    q->items.push_back(encodeItem(review));
    for (const auto& it : q->items)
      q->bytes += it->size();
    q->plans = old->plans;
    // Must come before the save, which would overwrite the file that could not be read.
    if (!old->blocked.empty()) return Status::ioError("reviews: " + old->blocked);
    if (Status st = saveQueue(root, std::move(q)); !st.isOk()) return st;
  }
  // Sent after the lock is released, so a listener may take reviewFileLock itself, and only once
  // the item is on disk.
  projects::Event ev;
  ev.Kind = "review";
  ev.Action = "pending";
  ev.Agent = review.Agent;
  ev.ObjectID = review.ID;
  ev.Summary = "review pending: " + review.Summary;
  projects::emitEvent(root, std::move(ev));
  return Status::ok();
}

bool planApproved(const std::string& root, std::string_view agent) {
  return planApproved(root, agent, nowTime());
}

// An approval ends at its time: with until equal to now it no longer counts. Names are compared
// without regard to case, which is why the plans are searched one by one and not looked up.
// Expired entries are passed over and stay in the file.
bool planApproved(const std::string& root, std::string_view agent, SysTime now) {
  const std::string want = toLower(agent);
  std::lock_guard lk(reviewFileLock());
  std::shared_ptr<const CachedQueue> q = queueOf(root, now);
  for (const auto& [name, until] : q->plans) {
    if ((name == want || equalFold(name, agent)) && until > now) return true;
  }
  return false;
}

// The file lease's key, so a bypass and a lease name the same file in the same way.
std::string reviewBypassKey(std::string_view root, std::string_view path) {
  return fileLeaseKey(root, path);
}

// A second approval for the same key replaces the first, so only the latest content can pass.
void addReviewBypass(const std::string& key, std::string contentHash) {
  Bypasses& b = bypasses();
  std::lock_guard lk(b.mu);
  b.byKey[key] = std::move(contentHash);
}

// Check and removal happen under one lock, so two equal writes cannot both use the entry. Other
// content leaves it in place for the approved write.
bool takeReviewBypass(const std::string& key, std::string_view contentHash) {
  Bypasses& b = bypasses();
  std::lock_guard lk(b.mu);
  auto it = b.byKey.find(key);
  if (it == b.byKey.end() || it->second != contentHash) return false;
  b.byKey.erase(it);
  return true;
}

void dropReviewBypass(const std::string& key) {
  Bypasses& b = bypasses();
  std::lock_guard lk(b.mu);
  b.byKey.erase(key);
}

const std::string& reviewPlanRefusal() {
  static const std::string text =
      std::string(kPause) +
      "[review_required] this project needs a member's approval of your plan before you write: "
      "POST the plan (files you will change and why) to /api/project/<id>/review-plan {plan, "
      "agent}; a member approves it in " +
      std::string(brand::kName) + std::string(kArrow) + "Reviews. Nothing was written.";
  return text;
}

ReviewGate reviewWriteGate(const std::string& root, std::string_view path, std::string_view agent,
                           std::string_view newContent) {
  return reviewWriteGate(root, path, agent, newContent, nowTime());
}

// The bypass comes first, so an approved write passes whatever the level is now. At level "plan"
// the content is not queued: the agent needs an approved plan. At "write" the full content is
// queued, and levels such as "commit" let file writes through.
ReviewGate reviewWriteGate(const std::string& root, std::string_view path, std::string_view agent,
                           std::string_view newContent, SysTime now) {
  if (takeReviewBypass(reviewBypassKey(root, path), hashString(newContent))) return {};
  const std::string level = reviewLevel(root);
  if (level == kReviewPlan) {
    if (planApproved(root, agent, now)) return {};
    return {reviewPlanRefusal(), true};
  }
  if (level != kReviewWrite) return {};
  PendingReview r;
  r.ID = newReviewID();
  r.Kind = std::string(kReviewWrite);
  r.Path = slashedPath(path);
  r.Agent = std::string(agent);
  r.At = now;
  r.Summary = r.Agent + " wants to write " + r.Path;
  r.Content = std::string(newContent);
  // Records what the file held when the review was asked for. It stays empty if the file cannot be
  // hashed, for instance because it does not exist yet.
  if (auto h = fileHashOnDisk(root, path); h.isOk()) r.BaseHash = h.value();
  // If the item cannot be queued the write is still refused, as it would otherwise go ahead
  // without a review.
  if (Status st = addReview(root, r, now); !st.isOk())
    return {std::string(kPause) + "[review_required] write could not be queued for review (" +
                st.message() + ") " + std::string(kEmDash) + " nothing was written; retry.",
            true};
  return {std::string(kPause) + "[review_required] write held for review (" + r.ID +
              "): a member approves it in " + std::string(brand::kName) + std::string(kArrow) +
              "Reviews, then it is applied. Nothing was written yet.",
          true};
}

// The text whose hash ties a bypass to one operation. The id, agent, time and summary are not in
// it, so the approved operation matches although its queue item carries those. An unset confirm
// count is written as null and so differs from a count of 0.
std::string reviewOpDigest(const PendingReview& item) {
  Json j = Json::object();
  j["kind"] = item.Kind;
  j["path"] = item.Path;
  j["to"] = item.To;
  j["recursive"] = item.Recursive;
  j["overwrite"] = item.Overwrite;
  j["confirm_count"] = item.ConfirmCount ? Json(*item.ConfirmCount) : Json();
  j["message"] = item.Message;
  j["paths"] = item.Paths;
  return encodeJSON(j);
}

// The zero byte cannot occur in a file path, so this key never equals that of a plain write. The
// kind keeps operations apart: an approved delete of a.txt does not open a move of a.txt.
std::string reviewOpBypassKey(std::string_view root, const PendingReview& item) {
  std::string key = reviewBypassKey(root, item.Path);
  key.push_back('\0');
  key += item.Kind;
  return key;
}

ReviewGate reviewOpGate(const std::string& root, PendingReview item) {
  return reviewOpGate(root, std::move(item), nowTime());
}

// Same order as reviewWriteGate, for commits, deletes and operations with a target. The item comes
// in with its kind, paths and agent set; the id, time and summary are filled in here.
ReviewGate reviewOpGate(const std::string& root, PendingReview item, SysTime now) {
  if (takeReviewBypass(reviewOpBypassKey(root, item), hashString(reviewOpDigest(item)))) return {};
  const std::string level = reviewLevel(root);
  if (level == kReviewPlan) {
    if (planApproved(root, item.Agent, now)) return {};
    return {reviewPlanRefusal(), true};
  }
  const bool commit = item.Kind == kReviewCommit;
  // Level "write" holds every kind, and level "commit" holds only commits. A delete at level
  // "commit" passes, while a commit is held at both.
  if (level != kReviewWrite && !(commit && level == kReviewCommit)) return {};
  item.ID = newReviewID();
  item.At = now;
  item.Path = slashedPath(item.Path);
  item.To = slashedPath(item.To);
  std::string what;
  if (commit) {
    what = "commit";
    // Three paths read as "ann wants to commit 3 path(s): " and the message cut short; an empty
    // list stands for every change.
    item.Summary = item.Agent + " wants to commit" +
                   (item.Paths.empty() ? std::string(" every change")
                                       : " " + std::to_string(item.Paths.size()) + " path(s)") +
                   ": " + compactText(item.Message, 120);
  } else if (item.Kind == kReviewDelete) {
    what = "delete";
    item.Summary = item.Agent + " wants to delete " + item.Path;
  } else {
    // Any other kind serves as its own verb in the texts and is taken to have a target in To.
    what = std::string(item.Kind);
    item.Summary = item.Agent + " wants to " + what + " " + item.Path + " to " + item.To;
  }
  if (Status st = addReview(root, item, now); !st.isOk())
    return {std::string(kPause) + "[review_required] " + what +
                " could not be queued for review (" + st.message() + ") " + std::string(kEmDash) +
                " nothing was changed; retry.",
            true};
  return {std::string(kPause) + "[review_required] " + what + " held for review (" + item.ID +
              "): a member approves it in " + std::string(brand::kName) + std::string(kArrow) +
              "Reviews, then it is applied. Nothing was changed yet.",
          true};
}

PlanSubmission submitPlan(const std::string& root, std::string_view agent, std::string_view plan) {
  return submitPlan(root, agent, plan, nowTime());
}

// A blank plan is refused before the approval is looked up, so it fails even for an approved
// agent. An agent with a valid approval gets success with no id, and nothing is queued; otherwise
// the id names the new item.
PlanSubmission submitPlan(const std::string& root, std::string_view agent, std::string_view plan,
                          SysTime now) {
  const std::string_view text = trimSpace(plan);
  if (text.empty())
    return {"review-plan: 'plan' is required (the files you will change and why).", false, {}};
  if (planApproved(root, agent, now))
    return {"\xE2\x9C\x85 your plan is already approved for this project: go ahead.", true, {}};
  PendingReview r;
  r.ID = newReviewID();
  r.Kind = std::string(kReviewPlan);
  r.Agent = std::string(agent);
  r.At = now;
  r.Summary = r.Agent + " submitted a plan";
  // A plan over the limit is shortened, not refused; the member then sees only its first part.
  r.Plan = std::string(utf8CutBytes(text, kReviewPlanMaxBytes));
  if (Status st = addReview(root, r, now); !st.isOk())
    return {"review-plan: could not queue the plan for review (" + st.message() + ") " +
                std::string(kEmDash) + " nothing was queued; retry.",
            false,
            {}};
  return {std::string(kPause) + "plan submitted for review (" + r.ID +
              "): wait until a member approves it in " + std::string(brand::kName) +
              std::string(kArrow) + "Reviews, then write.",
          true, r.ID};
}

}  // namespace zv::writes
