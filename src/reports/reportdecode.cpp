/*
 * Decodes a stored report text in two stages. decodeAgentReport first runs decodeFast, one forward
 * pass that puts each member straight into its field by name and throws at the first thing it does
 * not take. After such a throw decodeAgentReportTree decodes the same text again from its start.
 * The fast pass may therefore refuse a text freely, but it must not accept one that the tree
 * decoder would read differently; a change to either side has to keep that rule.
 */
#include "reports/reportdecode.h"

#include <simdjson.h>

#include <cmath>

#include "base/ondemand.h"
#include "base/timefmt.h"

namespace zv::reports {

namespace {

using namespace zv::ondemand;

// A string member; null reads as empty, as the tree decoder reads it.
void readText(od::value v, std::string& out) {
  if (isNull(v)) {
    out.clear();
    return;
  }
  std::string_view s;
  // The view points into memory tied to the parser, which the next text reuses, so the characters
  // are copied into out.
  must(v.get_string().get(s));
  out.assign(s);
}

// A whole-number member that fits int64; null reads as 0. A fraction or a
// number past int64 goes to the tree decoder (it truncates or wraps).
void readInt(od::value v, int64_t& out) {
  if (isNull(v)) {
    out = 0;
    return;
  }
  must(v.get_int64().get(out));
}

void readFloat(od::value v, double& out) {
  if (isNull(v)) {
    out = 0;
    return;
  }
  must(v.get_double().get(out));
  // A value that is not finite is left to the tree decoder to judge.
  if (!std::isfinite(out)) throw UseTree{};
}

void readBool(od::value v, bool& out) {
  if (isNull(v)) {
    out = false;
    return;
  }
  must(v.get_bool().get(out));
}

void readTime(od::value v, SysTime& out) {
  std::string s;
  readText(v, s);
  // A text that does not parse as a time gives the default SysTime and does not end the fast pass,
  // unlike a value of the wrong JSON type.
  Result<SysTime> t = parseStoreTime(s);
  out = t ? *t : SysTime{};
}

void readTexts(od::value v, std::vector<std::string>& out) {
  // Cleared first so that a repeated member replaces the earlier list and does not add to it. A
  // null list reads as empty, but a null element is no string and sends the whole text to the tree
  // decoder.
  out.clear();
  if (isNull(v)) return;
  od::array a;
  must(v.get_array().get(a));
  for (auto el : a) {
    od::value e;
    must(el.get(e));
    std::string_view s;
    must(e.get_string().get(s));
    out.emplace_back(s);
  }
}

void readCounts(od::value v, std::map<std::string, int64_t>& out) {
  out.clear();
  if (isNull(v)) return;
  od::object o;
  must(v.get_object().get(o));
  for (auto field : o) {
    std::string_view key;
    must(field.unescaped_key().get(key));
    od::value e;
    must(field.value().get(e));
    int64_t n = 0;
    must(e.get_int64().get(n));
    // Plain assignment lets the last of two equal keys win: {"read":1,"read":7} leaves read at 7.
    out[std::string(key)] = n;
  }
}

// Walks an object and offers each member to fn, which returns false for a name it does not know.
// That ends the fast pass, so an unknown member is never skipped silently. Null is not accepted
// here as it is in the single-value readers, because get_object fails on it.
template <class Fn>
void eachMember(od::value v, const Fn& fn) {
  od::object o;
  must(v.get_object().get(o));
  for (auto field : o) {
    std::string_view key;
    must(field.unescaped_key().get(key));
    od::value e;
    must(field.value().get(e));
    if (!fn(key, e)) throw UseTree{};
  }
}

// Names may come in any order, and an absent one leaves its field at the default. They match
// exactly, so "File" is as unknown as a made-up name.
WorkFile readWorkFile(od::value v) {
  WorkFile f;
  eachMember(v, [&](std::string_view k, od::value e) {
    if (k == "file")
      readText(e, f.File);
    else if (k == "reads")
      readInt(e, f.Reads);
    else if (k == "rereads")
      readInt(e, f.Rereads);
    else if (k == "lines")
      readInt(e, f.Lines);
    else
      return false;
    return true;
  });
  return f;
}

WorkTokens readWorkTokens(od::value v) {
  WorkTokens t;
  eachMember(v, [&](std::string_view k, od::value e) {
    if (k == "provider")
      readText(e, t.Provider);
    else if (k == "models")
      readTexts(e, t.Models);
    else if (k == "turns")
      readInt(e, t.Turns);
    else if (k == "input")
      readInt(e, t.Input);
    else if (k == "cache_write")
      readInt(e, t.CacheWrite);
    else if (k == "cache_read")
      readInt(e, t.CacheRead);
    else if (k == "output")
      readInt(e, t.Output);
    else if (k == "total")
      readInt(e, t.Total);
    else if (k == "cost_usd")
      readFloat(e, t.CostUSD);
    else if (k == "cost_known")
      readBool(e, t.CostKnown);
    else
      return false;
    return true;
  });
  return t;
}

// A null list is empty, but a null element is refused, since the readers passed as one go through
// eachMember.
template <class T, class ReadOne>
void readObjects(od::value v, std::vector<T>& out, const ReadOne& one) {
  out.clear();
  if (isNull(v)) return;
  od::array a;
  must(v.get_array().get(a));
  for (auto el : a) {
    od::value e;
    must(el.get(e));
    out.push_back(one(e));
  }
}

SessionWork readWork(od::value v) {
  SessionWork w;
  eachMember(v, [&](std::string_view k, od::value e) {
    // Sorting by first letter keeps the comparisons few: "tokens" is compared with task, tools and
    // tokens only. An empty key maps to 0 because k[0] must not be read on an empty view. In each
    // return the comma runs the read first and then reports the name as known; a name that matches
    // nothing in its group falls out to return false. A member not listed here makes the text go
    // through the tree decoder.
    switch (k.empty() ? 0 : k[0]) {
      case 'a':
        if (k == "agent_type") return readText(e, w.AgentType), true;
        break;
      case 'c':
        if (k == "commands") return readInt(e, w.Commands), true;
        if (k == "claims") return readInt(e, w.Claims), true;
        if (k == "conflicts") return readInt(e, w.Conflicts), true;
        if (k == "children") return readTexts(e, w.Children), true;
        break;
      case 'd':
        if (k == "direct") return readInt(e, w.Direct), true;
        if (k == "duration_min") return readFloat(e, w.DurationMin), true;
        break;
      case 'e':
        if (k == "end") return readTime(e, w.End), true;
        if (k == "ended") return readBool(e, w.Ended), true;
        if (k == "edits") return readInt(e, w.Edits), true;
        if (k == "errors") return readInt(e, w.Errors), true;
        break;
      case 'f':
        // Several fields are named differently from their members: files_read fills Files,
        // files_edited fills Edited, shell_reads fills Shell and reread_files fills Reread.
        if (k == "files_read") return readInt(e, w.Files), true;
        if (k == "files_edited") return readInt(e, w.Edited), true;
        break;
      case 'h':
        if (k == "hook_rows") return readInt(e, w.HookRows), true;
        break;
      case 'k':
        if (k == "kind") return readText(e, w.Kind), true;
        break;
      case 'p':
        if (k == "parent") return readText(e, w.Parent), true;
        break;
      case 'r':
        if (k == "reads") return readInt(e, w.Reads), true;
        if (k == "rereads") return readInt(e, w.Rereads), true;
        if (k == "reread_lines") return readInt(e, w.RereadLn), true;
        if (k == "reread_files") return readObjects(e, w.Reread, readWorkFile), true;
        break;
      case 's':
        if (k == "session") return readText(e, w.Session), true;
        if (k == "sub_type") return readText(e, w.SubType), true;
        if (k == "start") return readTime(e, w.Start), true;
        if (k == "steps") return readInt(e, w.Steps), true;
        if (k == "shell_reads") return readInt(e, w.Shell), true;
        if (k == "searches") return readInt(e, w.Searches), true;
        break;
      case 't':
        if (k == "task") return readText(e, w.Task), true;
        if (k == "tools") return readCounts(e, w.Tools), true;
        if (k == "tokens") return readObjects(e, w.Tokens, readWorkTokens), true;
        if (k == "tasks") return readTexts(e, w.Tasks), true;
        break;
      case 'w':
        if (k == "who") return readText(e, w.Who), true;
        break;
      case 'z':
        if (k == "zorvane") return readInt(e, w.Zorvane), true;
        break;
    }
    return false;
  });
  return w;
}

// The on-demand reader of the form agentReportToJson writes; anything it
// does not take throws UseTree.
void decodeFast(std::string_view json, AgentReport& r) {
  // The tree decoder and this one may differ on escaped surrogates (lone
  // halves); such texts go to the tree decoder.
  if (hasEscapedSurrogate(json)) throw UseTree{};
  // One parser per thread lets its buffers be reused from text to text without a lock. The
  // document and its values are views tied to this parser, so none of them may be kept past this
  // call; the readers copy out what they need.
  thread_local PaddedParser parser;
  od::document doc;
  must(parser.iterate(json, doc));
  od::object obj;
  must(doc.get_object().get(obj));
  for (auto field : obj) {
    std::string_view k;
    must(field.unescaped_key().get(k));
    od::value e;
    must(field.value().get(e));
    if (k == "id")
      readText(e, r.ID);
    else if (k == "ts")
      readTime(e, r.TS);
    else if (k == "day")
      readText(e, r.Day);
    else if (k == "agent")
      readText(e, r.Agent);
    else if (k == "session")
      readText(e, r.Session);
    else if (k == "topic")
      readText(e, r.Topic);
    else if (k == "memory")
      readText(e, r.Memory);
    else if (k == "vote")
      readInt(e, r.Vote);
    else if (k == "notes")
      readText(e, r.Notes);
    else if (k == "useful")
      readTexts(e, r.Useful);
    else if (k == "bugs")
      readTexts(e, r.Bugs);
    else if (k == "saved")
      readText(e, r.Saved);
    else if (k == "note")
      readText(e, r.Note);
    else if (k == "calls")
      readCounts(e, r.Calls);
    else if (k == "calls_total")
      readInt(e, r.CallsTotal);
    else if (k == "source")
      readText(e, r.Source);
    else if (k == "updated")
      readTime(e, r.Updated);
    else if (k == "work") {
      // A null work removes one read earlier in the same text, and a second work object replaces
      // the first entirely because readWork starts from an empty SessionWork. An empty object
      // gives a present but empty summary, which is not the same as no work.
      if (isNull(e))
        r.Work.reset();
      else
        r.Work = readWork(e);
    } else {
      throw UseTree{};
    }
  }
  // Bytes after the object: the tree decoder decides.
  mustEnd(doc);
}

}  // namespace

// Gives no record both when the text is not JSON and when agentReportFromJson refuses the parsed
// value.
std::optional<AgentReport> decodeAgentReportTree(std::string_view value) {
  Result<Json> j = parseJSON(value);
  if (!j) return std::nullopt;
  Result<AgentReport> r = agentReportFromJson(*j);
  if (!r) return std::nullopt;
  return std::move(r.value());
}

std::optional<AgentReport> decodeAgentReport(std::string_view value) {
  // UseTree comes from the readers' own refusals and simdjson_error is the library's exception
  // type; both mean a second try with the tree decoder. Other exceptions, such as a failed
  // allocation, pass through to the caller. The record is local to the try block, so fields filled
  // before a throw cannot leak into the second result.
  try {
    AgentReport r;
    decodeFast(value, r);
    return r;
  } catch (const UseTree&) {
  } catch (const simdjson::simdjson_error&) {
  }
  return decodeAgentReportTree(value);
}

}  // namespace zv::reports
