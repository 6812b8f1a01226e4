/*
 * Decides whether a prompt may become a proposed task, derives its title, and retracts stored
 * proposals whose title is a question. plannerLiveMayProposeFor chains the checks: the setting,
 * then plannerLiveMayCreate, then, for a session without a parent, plannerPromptIsOrder, which
 * relies on the question test and the word lists. The retraction applies the same question test to
 * stored titles, deletes under tasksMu, and then clears links, writes history and reports events.
 * plannerQuestionCleanupOnce guards that run with a set in memory and a marker in the store.
 */
#include "planner/propose.h"

#include <mutex>

#include "base/settings.h"
#include "base/text.h"
#include "briefs/promptmem.h"
#include "kv/kv.h"
#include "projects/dbserial.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "tasks/eventdiff.h"
#include "tasks/mytasks.h"
#include "tasks/store.h"

namespace zv::planner {

namespace {

bool letterOrDigit(char32_t r) {
  return isLetterRune(r) || isDigitRune(r);
}

std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    out.push_back(d.rune);
    // A decoded size of 0 still advances by one byte, or the loop would not end.
    i += d.size ? d.size : 1;
  }
  return out;
}

std::string textOf(const std::vector<char32_t>& rs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i)
    appendRune(out, rs[i]);
  return out;
}

bool hasLetterOrDigit(std::string_view s) {
  for (char32_t r : runesOf(s))
    if (letterOrDigit(r)) return true;
  return false;
}

// Serials of the session stores already handled, shared through projects::services(). mu is held
// only for the insert, not while a cleanup runs.
struct CleanupSeen {
  std::mutex mu;
  std::set<uint64_t> serials;  // guarded by mu
};

}  // namespace

const std::set<std::string>& plQuestionWords() {
  // Entries are compared with the output of plFirstWords, so they must be lower case with a
  // straight apostrophe. Contractions such as isn't match only because that function leaves them
  // uncut.
  static const std::set<std::string> s = {
      "chi",    "cosa",    "che",    "come",  "quando",   "perché", "perche", "perchè", "hai",
      "è",      "e'",      "sei",    "puoi",  "potresti", "dove",   "quale",  "quali",  "quanto",
      "quanta", "quanti",  "quante", "ha",    "hanno",    "c'è",    "who",    "whom",   "whose",
      "what",   "when",    "where",  "why",   "how",      "which",  "is",     "are",    "was",
      "were",   "do",      "does",   "did",   "can",      "could",  "would",  "should", "will",
      "shall",  "have",    "has",    "had",   "am",       "may",    "might",  "isn't",  "aren't",
      "don't",  "doesn't", "didn't", "can't", "won't",    "wasn't"};
  return s;
}

const std::set<std::string>& plChatWords() {
  static const std::set<std::string> s = {
      "ok",       "okay",   "sì",      "si",        "no",       "certo",      "grazie",
      "perfetto", "bene",   "ottimo",  "benissimo", "ciao",     "buongiorno", "buonasera",
      "va",       "vai",    "procedi", "continua",  "avanti",   "esatto",     "giusto",
      "capito",   "chiaro", "ah",      "ehi",       "mah",      "boh",        "yes",
      "yeah",     "yep",    "nope",    "thanks",    "thank",    "sure",       "great",
      "nice",     "good",   "fine",    "right",     "continue", "proceed",    "go",
      "hello",    "hi",     "hey",     "cool",      "exactly",  "agreed",     "alright"};
  return s;
}

const std::set<std::string>& plFunctionWords() {
  static const std::set<std::string> s = {
      "io",     "tu",      "lui",     "lei",        "noi",     "voi",       "loro",  "il",
      "lo",     "la",      "i",       "gli",        "le",      "l",         "un",    "uno",
      "una",    "ho",      "sono",    "mi",         "ti",      "ci",        "vi",    "ma",
      "però",   "quindi",  "allora",  "anche",      "se",      "nel",       "nella", "nei",
      "sul",    "sulla",   "questo",  "questa",     "quel",    "quella",    "e",     "o",
      "ed",     "né",      "invece",  "forse",      "magari",  "purtroppo", "non",   "niente",
      "nulla",  "tutto",   "my",      "we",         "you",     "he",        "she",   "it",
      "they",   "the",     "a",       "an",         "this",    "that",      "these", "those",
      "there",  "but",     "so",      "and",        "because", "if",        "also",  "just",
      "maybe",  "perhaps", "i've",    "i'm",        "i'd",     "it's",      "we're", "there's",
      "that's", "not",     "nothing", "everything", "our",     "your",      "his",   "her",
      "its",    "their",   "one",     "some",       "all"};
  return s;
}

const std::set<std::string>& plLeadWords() {
  static const std::set<std::string> s = {"ora",    "adesso",  "poi",      "dopo", "per",
                                          "favore", "piacere", "cortesia", "now",  "please",
                                          "then",   "next",    "also"};
  return s;
}

// The project's setting wins over the machine's, and with neither set the answer is on. An empty
// root skips the project's settings.
bool plannerAutoProposeOn(const std::string& root) {
  const std::optional<bool> machine = globalConfigSnapshot().PlannerAutoPropose;
  if (!root.empty())
    if (std::optional<Settings> s = readSettingsFile(root, true); s && s->PlannerAutoPropose)
      return *s->PlannerAutoPropose;
  return machine.value_or(true);
}

// Gives at most the first four words, in lower case and without outer punctuation. A piece with no
// letter, digit or apostrophe is dropped and does not count towards the four.
std::vector<std::string> plFirstWords(std::string_view text) {
  std::vector<std::string> out;
  const std::string lower = toLower(text);
  for (std::string_view piece : splitFields(lower)) {
    std::vector<char32_t> rs = runesOf(piece);
    auto keep = [](char32_t r) { return letterOrDigit(r) || r == '\'' || r == 0x2019; };
    size_t b = 0, e = rs.size();
    while (b < e && !keep(rs[b]))
      ++b;
    while (e > b && !keep(rs[e - 1]))
      --e;
    if (b == e) continue;
    for (size_t i = b; i < e; ++i)
      if (rs[i] == 0x2019) rs[i] = '\'';
    std::string w = textOf(rs, b, e);
    const size_t q = w.find('\'');
    // Cuts an elided word at its apostrophe: l'errore becomes l, which the function words contain.
    // English contractions, e' and c'è stay whole because the lists hold such forms, and q > 0
    // keeps a word with a leading apostrophe from becoming empty.
    if (q != std::string::npos && q > 0 && w != "e'" && w != "c'è" && !hasSuffix(w, "'t") &&
        !hasSuffix(w, "'s") && !hasSuffix(w, "'m") && !hasSuffix(w, "'ve") &&
        !hasSuffix(w, "'re") && !hasSuffix(w, "'d"))
      w.resize(q);
    out.push_back(std::move(w));
    if (out.size() == 4) break;
  }
  return out;
}

bool plannerPromptIsQuestion(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.empty()) return false;
  if (t.back() == '?') return true;
  // A question on the first line counts even when details follow, as in "Could this be cached?"
  // above a pasted log.
  if (size_t nl = t.find('\n'); nl != std::string_view::npos) {
    const std::string_view first = trimSpace(t.substr(0, nl));
    if (!first.empty() && first.back() == '?') return true;
  }
  const std::vector<std::string> w = plFirstWords(t);
  return !w.empty() && plQuestionWords().count(w[0]);
}

// An order has at least eight fields with a letter or digit, is not a question, and opens, after
// any lead words, with a word found in none of the chat, function and question lists.
bool plannerPromptIsOrder(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.empty() || t[0] == '/' || t[0] == '<') return false;
  size_t words = 0;
  for (std::string_view p : splitFields(t))
    if (hasLetterOrDigit(p)) ++words;
  if (words < 8) return false;
  if (plannerPromptIsQuestion(t)) return false;
  std::vector<std::string> w = plFirstWords(t);
  size_t i = 0;
  // "Now please fix the parser" steps over now and please and judges fix. The > 1 leaves one word
  // to judge even when all of them are lead words.
  while (w.size() - i > 1 && plLeadWords().count(w[i]))
    ++i;
  if (i >= w.size()) return false;
  const std::string& first = w[i];
  return !plChatWords().count(first) && !plFunctionWords().count(first) &&
         !plQuestionWords().count(first);
}

bool plannerLiveRealText(std::string_view text) {
  const std::string_view t = trimSpace(text);
  return !t.empty() && t[0] != '/' && t[0] != '<';
}

bool plannerLiveMayCreate(std::string_view text, const AgentSession& s) {
  if (!plannerLiveRealText(text)) return false;
  // These kinds of subagent never give rise to a task, however long their prompt is; other
  // subagents still need the three tokens below.
  if (!s.Parent.empty()) {
    const std::string type = toLower(s.SubagentType);
    if (type == "explore" || type == "plan" || type == "claude-code-guide" ||
        type == "statusline-setup")
      return false;
  }
  return briefs::promptTokens(trimSpace(text)).size() >= 3;
}

// The first line with anything left after its marks are stripped becomes the title: "## Fix the
// parser ##" gives "Fix the parser". Text made only of marks and blanks gives an empty string.
std::string plannerLiveTitle(std::string_view text) {
  constexpr std::string_view kMarks = "#*>-` ";
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trimSpace(line);
    while (!line.empty() && kMarks.find(line.front()) != std::string_view::npos)
      line.remove_prefix(1);
    while (!line.empty() && kMarks.find(line.back()) != std::string_view::npos)
      line.remove_suffix(1);
    line = trimSpace(line);
    if (line.empty()) continue;
    if (runeCount(line) <= 80) return std::string(line);
    std::string cut(utf8CutRunes(line, 80));
    // Backs up to the last space so that no word is split, unless that space lies within the first
    // 41 bytes, as before one very long word; then the cut stays at 80 runes.
    if (size_t b = cut.rfind(' '); b != std::string::npos && b > 40) cut.resize(b);
    while (!cut.empty() && std::string_view(" ,.;:").find(cut.back()) != std::string_view::npos)
      cut.pop_back();
    return cut + "…";
  }
  return "";
}

bool plannerLiveMayProposeFor(const std::string& root, std::string_view text, bool brief,
                              const AgentSession& s) {
  if (!plannerAutoProposeOn(root) || !plannerLiveMayCreate(text, s)) return false;
  // A subagent's prompt needs neither the brief test nor the order test; the checks above are
  // enough for it.
  if (!s.Parent.empty()) return true;
  if (brief) return false;
  return plannerPromptIsOrder(text);
}

// Reduces a title to lower-case runs of letters and digits joined by single spaces: "Fix: the
// Parser!" becomes "fix the parser". Titles that differ only in case or punctuation then compare
// equal.
std::string plNormTitle(std::string_view title) {
  std::string out, cur;
  for (char32_t r : runesOf(toLower(title))) {
    if (letterOrDigit(r)) {
      appendRune(cur, r);
      continue;
    }
    if (!cur.empty()) {
      if (!out.empty()) out += ' ';
      out += cur;
      cur.clear();
    }
  }
  if (!cur.empty()) {
    if (!out.empty()) out += ' ';
    out += cur;
  }
  return out;
}

std::optional<Task> plannerLiveSameTitle(const std::vector<Task>& tasks, std::string_view prompt) {
  // The prompt becomes the title it would be given before both sides are normalized, so a long
  // prompt still finds its shortened task; the ellipsis drops out. An empty result matches
  // nothing.
  const std::string want = plNormTitle(plannerLiveTitle(prompt));
  if (want.empty()) return std::nullopt;
  for (const Task& t : tasks)
    if (plNormTitle(t.Title) == want) return t;
  return std::nullopt;
}

// Picks auto-created, unfinished tasks titled with a question that have no updates, variations,
// links or agent progress. With dryRun it returns them and writes nothing; otherwise it returns
// just those it deleted.
std::vector<Task> plannerRetractQuestionProposals(const PlannerStore& store, bool dryRun,
                                                  SysTime now) {
  std::vector<Task> all = tasks::listMyTasks(store.sdb);
  if (store.team) {
    std::vector<Task> team = tasks::listTasks(store.sdb);
    all.insert(all.end(), team.begin(), team.end());
  }
  std::vector<Task> cands;
  for (const Task& t : all) {
    if (!t.AutoCreated || t.Status == "done" || t.ProgressAgent >= 1 || !t.Updates.empty() ||
        !t.Variations.empty() || !t.Links.empty() || !plannerPromptIsQuestion(t.Title))
      continue;
    // In team mode another member's task is left alone, while personal tasks pass without an
    // assignee check.
    if (store.team && t.Source != "personal" && !equalFold(t.AssigneeEmail, store.identity))
      continue;
    cands.push_back(t);
  }
  if (dryRun || cands.empty()) return cands;
  const OffsetTime at = localOffsetTime(now);
  std::vector<Task> out;
  for (const Task& c : cands) {
    const bool personal = !store.team || c.Source == "personal";
    {
      // The list was read before this lock was taken, so the task is looked up again: one that was
      // confirmed or removed meanwhile is skipped. A failed deletion also skips the links, history
      // and events below.
      std::lock_guard lk(tasks::tasksMu());
      std::optional<Task> t = store.find(c.ID);
      if (!t || !t->AutoCreated) continue;
      Status del = personal ? tasks::deleteMyTaskRaw(store.sdb, c.ID)
                            : tasks::deleteTaskRaw(store.sdb, c.ID);
      if (!del.isOk()) continue;
    }
    // Sessions bound to the deleted task are unbound, or their links would keep an ID that no
    // longer resolves.
    for (plannerLiveLink l : plannerLiveLinks(store.sdb)) {
      if (l.taskID != c.ID) continue;
      l.taskID.clear();
      l.taskKey.clear();
      l.judged = true;
      plannerLivePut(store.sdb, l);
    }
    tasks::TaskHistoryEntry h;
    h.TaskID = c.ID;
    h.TS = at;
    h.Actor = "zorvane";
    h.Field = "deleted";
    h.Old = c.Key + " " + c.Title;
    h.New = std::string(kQuestionRetractReason);
    tasks::putTaskHistory(store.sdb, std::move(h));
    // Only a team task's deletion is published. The result is ignored, since the local deletion
    // has already happened.
    if (!personal) {
      Json payload = {
          {"id", c.ID}, {"key", c.Key}, {"deleted_at", formatOffsetTime(at)}, {"by", "zorvane"}};
      (void)projects::publishTeamEvent(store.root, "task_delete", payload);
    }
    projects::Event ev;
    ev.Agent = "zorvane";
    ev.Kind = "task";
    ev.Action = "updated";
    ev.ObjectID = c.ID;
    ev.Summary = std::string(kQuestionRetractReason) + ": " + c.Key + " " + c.Title + " retracted";
    tasks::PlannerEventDiff d;
    d.Task = c.Key;
    d.Title = c.Title;
    d.Reason = std::string(kQuestionRetractReason);
    d.Sub = "update";
    ev.DiffJSON = tasks::plannerEventDiff(d);
    store.event(std::move(ev), c);
    out.push_back(c);
  }
  return out;
}

void plannerQuestionCleanupOnce(const PlannerStore& store, SysTime now) {
  if (!store.sdb || !store.sdb->sessions()) return;
  CleanupSeen& seen = projects::services().state<CleanupSeen>();
  {
    // insert reports false for a serial already present, so of several callers just the first goes
    // on.
    std::lock_guard lk(seen.mu);
    if (!seen.serials.insert(projects::sessionsDBSerial(store.sdb.get())).second) return;
  }
  bool marked = false;
  (void)store.sdb->sessions()->view([&](kv::Tx& tx) {
    if (kv::Bucket* b = tx.bucket(kPlannerLiveBucket)) marked = b->has(kQuestionCleanupMarker);
    return Status::ok();
  });
  if (marked) return;
  // Runs before the marker is written: a stop in between leaves no marker, and a later process
  // starts again with whatever proposals remain.
  plannerRetractQuestionProposals(store, false, now);
  const std::string value = Json{
      {"done", formatOffsetTime(localOffsetTime(std::chrono::floor<std::chrono::seconds>(
                   now)))}}.dump();
  (void)store.sdb->sessions()->update([&](kv::Tx& tx) {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kPlannerLiveBucket);
    if (!b) return b.status();
    return (*b)->put(kQuestionCleanupMarker, value);
  });
}

}  // namespace zv::planner
