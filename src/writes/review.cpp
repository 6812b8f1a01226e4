#include "writes/review.h"

#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "platform/errtext.h"
#include "projects/datadir.h"
#include "projects/timeline.h"
#include "writes/filehash.h"
#include "writes/lease.h"
#include "writes/policy.h"

namespace zv::writes {

namespace {

constexpr std::string_view kPause = "\xE2\x8F\xB8 ";   // "⏸ "
constexpr std::string_view kArrow = " \xE2\x86\x92 ";  // " → "
constexpr std::string_view kDash = "\xE2\x80\x94";     // "—"

std::mutex gWriterMu;
ReviewFileWriter gWriter;  // guarded by gWriterMu

std::mutex gBypassMu;
std::unordered_map<std::string, std::string> gBypass;  // key -> content hash; guarded by gBypassMu

bool isLevel(std::string_view v) {
  return v == kReviewPlan || v == kReviewWrite || v == kReviewCommit;
}

// A text member: absent or null gives "", another type fails.
bool readText(const Json& j, std::string_view key, std::string& out) {
  const Json* v = findKeyCI(j, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

Result<PendingReview> decodeItem(const Json& j) {
  if (!j.is_object()) return Status::corruption("review item is not an object");
  PendingReview r;
  std::string at;
  if (!readText(j, "id", r.ID) || !readText(j, "kind", r.Kind) || !readText(j, "path", r.Path) ||
      !readText(j, "agent", r.Agent) || !readText(j, "at", at) ||
      !readText(j, "summary", r.Summary) || !readText(j, "content", r.Content) ||
      !readText(j, "base_hash", r.BaseHash) || !readText(j, "message", r.Message) ||
      !readText(j, "plan", r.Plan))
    return Status::corruption("review item: a text member of another type");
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

Status writeReviewsFile(const std::string& path, std::string_view bytes) {
  ReviewFileWriter w;
  {
    std::lock_guard lk(gWriterMu);
    w = gWriter;
  }
  if (w) return w(path, bytes, 0600);
  return writeFileAtomic(path, bytes, 0600);
}

std::string slashPath(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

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

std::string readLocalReview(const std::string& root) {
  auto text = readFileCapped(settingsPath(root), 16u << 20);
  if (!text.isOk()) return {};
  auto j = parseJSON(text.value());
  if (!j.isOk() || !j.value().is_object()) return {};
  const Json* v = findKeyCI(j.value(), "review_required");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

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

std::mutex& reviewFileLock() {
  static std::mutex* mu = new std::mutex();  // lives for the whole program
  return *mu;
}

ReviewState loadReviews(const std::string& root) {
  return loadReviews(root, nowTime());
}

ReviewState loadReviews(const std::string& root, SysTime now) {
  const std::string path = reviewsPath(root);
  if (!pathExists(path)) return {};
  Status why;
  auto text = readFile(path);
  if (text.isOk()) {
    auto st = decodeState(text.value());
    if (st.isOk()) return std::move(st).value();
    why = st.status();
  } else {
    why = text.status();
  }
  // Set the file aside so that the next save cannot make the loss final.
  const std::string aside = path + ".corrupt-" + std::to_string(unixSeconds(now));
  if (std::rename(path.c_str(), aside.c_str()) == 0) {
    logLine("reviews: " + path + " could not be read (" + why.message() + "); kept as " + aside +
            ", the queue starts empty");
  } else {
    logLine("reviews: " + path + " could not be read (" + why.message() +
            ") nor set aside: " + platform::errnoText(errno));
  }
  return {};
}

Status saveReviews(const std::string& root, const ReviewState& state) {
  if (Status st = projects::ensureDataDir(root, settingsDir(root)); !st.isOk())
    return st.wrap("reviews: data folder");
  Json j = Json::object();
  Json pending = Json::array();
  for (const PendingReview& r : state.pending)
    pending.push_back(pendingReviewToJson(r));
  j["pending"] = std::move(pending);
  Json plans = Json::object();
  for (const auto& [agent, until] : state.plans)
    plans[agent] = formatRFC3339Nano(until);
  j["plans"] = std::move(plans);
  Status st = writeReviewsFile(reviewsPath(root), encodeJSONIndent(j, 1));
  if (!st.isOk()) return st.wrap("reviews: write reviews.json");
  return Status::ok();
}

void setReviewFileWriter(ReviewFileWriter w) {
  std::lock_guard lk(gWriterMu);
  gWriter = std::move(w);
}

std::string newReviewID() {
  return "rv_" + randomHex(6);
}

Status addReview(const std::string& root, const PendingReview& review) {
  return addReview(root, review, nowTime());
}

Status addReview(const std::string& root, const PendingReview& review, SysTime now) {
  {
    std::lock_guard lk(reviewFileLock());
    ReviewState state = loadReviews(root, now);
    state.pending.push_back(review);
    if (state.pending.size() > kReviewMaxPending)
      state.pending.erase(state.pending.begin(),
                          state.pending.begin() + (state.pending.size() - kReviewMaxPending));
    if (Status st = saveReviews(root, state); !st.isOk()) return st;
  }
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

bool planApproved(const std::string& root, std::string_view agent, SysTime now) {
  const std::string want = toLower(agent);
  std::lock_guard lk(reviewFileLock());
  ReviewState state = loadReviews(root, now);
  for (const auto& [name, until] : state.plans) {
    if ((name == want || equalFold(name, agent)) && until > now) return true;
  }
  return false;
}

std::string reviewBypassKey(std::string_view root, std::string_view path) {
  return fileLeaseKey(root, path);
}

void addReviewBypass(const std::string& key, std::string contentHash) {
  std::lock_guard lk(gBypassMu);
  gBypass[key] = std::move(contentHash);
}

bool takeReviewBypass(const std::string& key, std::string_view contentHash) {
  std::lock_guard lk(gBypassMu);
  auto it = gBypass.find(key);
  if (it == gBypass.end() || it->second != contentHash) return false;
  gBypass.erase(it);
  return true;
}

void dropReviewBypass(const std::string& key) {
  std::lock_guard lk(gBypassMu);
  gBypass.erase(key);
}

void resetReviewBypassForTest() {
  std::lock_guard lk(gBypassMu);
  gBypass.clear();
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
  r.Path = slashPath(path);
  r.Agent = std::string(agent);
  r.At = now;
  r.Summary = r.Agent + " wants to write " + r.Path;
  r.Content = std::string(newContent);
  if (auto h = fileHashOnDisk(root, path); h.isOk()) r.BaseHash = h.value();
  if (Status st = addReview(root, r, now); !st.isOk())
    return {std::string(kPause) + "[review_required] write could not be queued for review (" +
                st.message() + ") " + std::string(kDash) + " nothing was written; retry.",
            true};
  return {std::string(kPause) + "[review_required] write held for review (" + r.ID +
              "): a member approves it in " + std::string(brand::kName) + std::string(kArrow) +
              "Reviews, then it is applied. Nothing was written yet.",
          true};
}

PlanSubmission submitPlan(const std::string& root, std::string_view agent, std::string_view plan) {
  return submitPlan(root, agent, plan, nowTime());
}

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
  r.Plan = std::string(utf8CutBytes(text, kReviewPlanMaxBytes));
  if (Status st = addReview(root, r, now); !st.isOk())
    return {"review-plan: could not queue the plan for review (" + st.message() + ") " +
                std::string(kDash) + " nothing was queued; retry.",
            false,
            {}};
  return {std::string(kPause) + "plan submitted for review (" + r.ID +
              "): wait until a member approves it in " + std::string(brand::kName) +
              std::string(kArrow) + "Reviews, then write.",
          true, r.ID};
}

}  // namespace zv::writes
