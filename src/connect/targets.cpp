/*
 * Describes which files a tool's connection lives in and edits their text. connectTargets builds
 * targets that carry both a path and the wanted content; transformFile reads a target's file and
 * transform returns the new text, while present answers whether the wanted content is already
 * there. Writing is left to the caller. JSON files are parsed, merged and marshalled again,
 * whereas TOML is edited as plain text between two marker lines. Two targets can name the same
 * file, so each edit has to start from the written result of the one before.
 */
#include "connect/targets.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "connect/assets.h"
#include "platform/paths.h"

namespace zv::connect {

namespace {

// The markers are searched for literally. If either text changes, blocks already written to users'
// files are no longer found, neither for removal nor for replacement.
constexpr std::string_view kBegin =
    "# >>> zorvane connect (managed block: `zorvane connect codex --remove` takes it out)";
constexpr std::string_view kEnd = "# <<< zorvane connect";
constexpr std::string_view kHooksWhat = "hooks (session start, prompt memory, edit lock, trace)";

std::string quoteText(std::string_view s) {
  std::string q;
  jWriteString(q, s);
  return q;
}

// Expects text with bare LF line ends; "a\r\n" would come out as "a\r\r\n". The extra sixteenth in
// the reserve is only an estimate, and the string grows if there are more lines.
std::string crlfAll(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  // The cast is required: std::isspace has undefined behaviour for negative char values, which
  // UTF-8 bytes can be.
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return std::string(s.substr(b, e - b));
}

Status leftUntouched(const connectTarget& t, const Status& s) {
  return Status::error(s.code(), t.Path + ": " + s.message() + " — left untouched");
}

// The tools expect the address under different keys. mcpPresent compares the whole entry as text,
// so a change here makes every existing entry of that tool count as not present.
jObjRef mcpEntry(const std::string& provider, const std::string& url) {
  auto o = newJObj();
  if (provider == "claude-code") {
    o->Set("type", "http");
    o->Set("url", url);
  } else if (provider == "gemini") {
    o->Set("httpUrl", url);
  } else {
    o->Set("url", url);
  }
  return o;
}

connectTarget mcpTarget(const std::string& path, const std::string& provider,
                        const connectEnv& env) {
  connectTarget t;
  t.Path = path;
  t.Kind = "mcp-json";
  t.What = "MCP server zorvane (" + connectMCPURL(env) + ")";
  t.mcpKey = "mcpServers";
  t.mcpVal = mcpEntry(provider, connectMCPURL(env));
  return t;
}

Result<connectTarget> hooksTarget(const std::string& path, const std::string& asset,
                                  const std::string& ph, const connectEnv& env,
                                  const connectBash& bash) {
  auto h = connectHookTemplate(asset, ph, env, bash);
  if (!h.isOk()) return h.status();
  connectTarget t;
  t.Path = path;
  t.Kind = "hooks-json";
  t.What = std::string(kHooksWhat);
  t.hooks = *h;
  return t;
}

// Visits every entry object of every group of a hooks object.
template <class F>
void eachEntry(const jObjRef& hooks, F&& f) {
  // Users' files can hold other shapes, so an event that is no list, a group that is no object and
  // a group without a hooks list are passed over. The callback gets the entry by reference and may
  // edit it in place.
  if (!hooks) return;
  for (const auto& ev : hooks->keys) {
    auto* groups = hooks->vals.at(ev).list();
    if (!groups) continue;
    for (auto& g : *groups) {
      auto go = g.obj();
      if (!go) continue;
      auto* entries = go->Get("hooks");
      if (!entries || !entries->list()) continue;
      for (auto& e : *entries->list())
        f(ev, e);
    }
  }
}

}  // namespace

// connectIsOurMCP recognises entries by the start of this address, so the two have to change
// together.
std::string connectMCPURL(const connectEnv& env) {
  return "http://127.0.0.1:" + env.port + "/mcp";
}

// Uses bare LF and ends with a line end. tomlPresent looks for exactly this text, so a block
// written for another port does not match.
std::string connectTomlBlock(const connectEnv& env) {
  return std::string(kBegin) + "\n[mcp_servers.zorvane]\nurl = \"" + connectMCPURL(env) + "\"\n" +
         std::string(kEnd) + "\n";
}

// The path is quoted because it may contain spaces, as under "C:/Program Files". The bare word
// leaves the lookup to the PATH.
std::string connectBashCmd(const connectBash& bash) {
  if (bash.Path.empty() || bash.Path == "bash") return "bash";
  return "\"" + bash.Path + "\"";
}

Result<std::vector<connectTarget>> connectTargets(const std::string& provider,
                                                  const std::string& scope, const std::string& root,
                                                  const connectEnv& env, const connectBash& bash) {
  std::string base = scope == "project" ? root : env.home;
  std::vector<connectTarget> out;
  auto addHooks = [&](const std::string& path, const char* asset, const char* ph) -> Status {
    auto t = hooksTarget(path, asset, ph, env, bash);
    if (!t.isOk()) return t.status();
    out.push_back(std::move(*t));
    return Status::ok();
  };
  if (provider == "claude-code") {
    if (scope == "project") {
      out.push_back(mcpTarget(connectJoin(root, ".mcp.json"), provider, env));
      if (auto s = addHooks(connectJoin(root, ".claude/settings.local.json"), "hooks/hooks.json",
                            "${CLAUDE_PLUGIN_ROOT}");
          !s.isOk())
        return s;
    } else {
      out.push_back(mcpTarget(connectJoin(env.home, ".claude.json"), provider, env));
      if (auto s = addHooks(connectJoin(env.home, ".claude/settings.json"), "hooks/hooks.json",
                            "${CLAUDE_PLUGIN_ROOT}");
          !s.isOk())
        return s;
    }
  } else if (provider == "codex") {
    connectTarget t;
    t.Path = connectJoin(base, ".codex/config.toml");
    t.Kind = "mcp-toml";
    t.What = "MCP server zorvane (" + connectMCPURL(env) + ")";
    t.tomlBlock = connectTomlBlock(env);
    out.push_back(std::move(t));
    if (auto s = addHooks(connectJoin(base, ".codex/hooks.json"), "hooks/codex.hooks.json",
                          "ZORVANE_PLUGIN");
        !s.isOk())
      return s;
  } else if (provider == "gemini") {
    auto path = connectJoin(base, ".gemini/settings.json");
    // Both Gemini targets are the same file. The hooks edit must read it after the MCP edit has
    // been written, or the MCP entry would be lost.
    out.push_back(mcpTarget(path, provider, env));
    if (auto s = addHooks(path, "hooks/gemini.settings.json", "ZORVANE_PLUGIN"); !s.isOk())
      return s;
  } else if (provider == "cursor") {
    // Cursor gets no hooks target, so its MCP entry is its only one.
    out.push_back(mcpTarget(connectJoin(base, ".cursor/mcp.json"), provider, env));
  } else {
    return Status::invalidArgument("unknown provider " + quoteText(provider));
  }
  return out;
}

std::string connectSkillsDir(const std::string& scope, const std::string& root,
                             const connectEnv& env) {
  return connectJoin(scope == "project" ? root : env.home, ".claude/skills");
}

// Parses the asset afresh on each call, so the commands can be rewritten in place without
// affecting another target.
Result<jObjRef> connectHookTemplate(const std::string& asset, const std::string& placeholder,
                                    const connectEnv& env, const connectBash& bash) {
  auto text = connectAssetRead(asset);
  if (!text.isOk())
    return Status::error(text.status().code(), asset + ": " + text.status().message());
  auto doc = jParse(*text);
  if (!doc.isOk()) return Status::error(doc.status().code(), asset + ": " + doc.status().message());
  auto* hv = (*doc)->Get("hooks");
  auto hooks = hv ? hv->obj() : nullptr;
  if (!hooks) return Status::invalidArgument(asset + ": no hooks object");
  // The scripts folder is the one in the home for project scope too. Forward slashes keep the path
  // usable in a bash command on Windows.
  std::string scripts = platform::toSlash(connectJoin(env.home, ".zorvane/hooks"));
  std::string bashCmd = connectBashCmd(bash);
  eachEntry(hooks, [&](const std::string&, jValue& e) {
    auto eo = e.obj();
    if (!eo) return;
    std::string cmd = jStr(eo->Get("command"));
    // Only the first occurrence in a command is replaced. The emptiness test matters because an
    // empty placeholder is found at position 0 and would put the folder in front of the command.
    if (auto at = cmd.find(placeholder); at != std::string::npos && !placeholder.empty())
      cmd.replace(at, placeholder.size(), scripts);
    // substr(4) keeps the space: with bash at /opt/bash, "bash /h/a.sh" becomes "\"/opt/bash\"
    // /h/a.sh". A command that does not start with the word bash keeps its own program.
    if (cmd.size() >= 5 && cmd.rfind("bash ", 0) == 0) cmd = bashCmd + cmd.substr(4);
    // With the port in the command text, a new port makes the installed hooks compare as
    // different, and so they get rewritten.
    cmd += " --port=" + env.port;
    eo->Set("command", cmd);
  });
  return hooks;
}

// Accepts any port, so an entry written for an earlier port is still recognised. The first
// non-empty address decides; httpUrl is read only when url is empty.
bool connectIsOurMCP(const jValue& v) {
  auto o = v.obj();
  if (!o) return false;
  for (const char* k : {"url", "httpUrl"}) {
    std::string u = jStr(o->Get(k));
    if (u.empty()) continue;
    return u.rfind("http://127.0.0.1:", 0) == 0 || u.rfind("http://localhost:", 0) == 0;
  }
  return false;
}

// Goes by the scripts folder rather than the full command, so hooks written with another port or
// bash path are found as well. The slashes are unified first so that Windows paths match.
bool connectIsOurHook(const jValue& v) {
  auto o = v.obj();
  if (!o) return false;
  return platform::toSlash(jStr(o->Get("command"))).find("/.zorvane/hooks/scripts/") !=
         std::string::npos;
}

std::string connectJVal(const jValue& v) {
  std::string out;
  jWrite(out, v, "");
  return out;
}

Status mcpApply(const connectTarget& t, const jObjRef& doc, std::string& prev, bool first) {
  auto servers = doc->Obj(t.mcpKey);
  if (!servers.isOk()) return servers.status();
  std::string ours = connectJVal(jValue(t.mcpVal));
  // The user's own entry is saved only on the first run, because later the entry found may be one
  // that an earlier run wrote. An entry equal to the new one is not saved, and prev then keeps its
  // value.
  if (auto* cur = (*servers)->Get("zorvane"); cur && first) {
    std::string theirs = connectJVal(*cur);
    if (theirs != ours) prev = theirs;
  }
  // A copy of the daemon's entry: the document must not share it with the target.
  auto entry = jParse(jMarshal(t.mcpVal));
  (*servers)->Set("zorvane", entry.isOk() ? *entry : t.mcpVal);
  return Status::ok();
}

// A saved entry that still parses is put back. Otherwise the present entry is deleted only if it
// points to this machine, so one the user has redirected elsewhere stays. A server list left empty
// is dropped with its key.
void mcpRemove(const connectTarget& t, const jObjRef& doc, const std::string& prev) {
  auto* sv = doc->Get(t.mcpKey);
  auto servers = sv ? sv->obj() : nullptr;
  if (!servers) return;
  if (!prev.empty()) {
    if (auto v = jFromRaw(prev); v.isOk()) {
      servers->Set("zorvane", std::move(*v));
      return;
    }
  }
  if (auto* cur = servers->Get("zorvane"); cur && connectIsOurMCP(*cur)) servers->Delete("zorvane");
  if (servers->Len() == 0) doc->Delete(t.mcpKey);
}

// Compares the complete entry, so an extra or changed member counts as not present and leads to a
// rewrite.
bool mcpPresent(const connectTarget& t, const jObjRef& doc) {
  auto* sv = jGet(doc, t.mcpKey);
  auto servers = sv ? sv->obj() : nullptr;
  if (!servers) return false;
  auto* cur = servers->Get("zorvane");
  return cur && connectJVal(*cur) == connectJVal(jValue(t.mcpVal));
}

void connectHooksStrip(const jObjRef& doc) {
  auto* hv = doc->Get("hooks");
  auto hooks = hv ? hv->obj() : nullptr;
  if (!hooks) return;
  // A copy, because deleting an event below changes the key list being walked.
  auto events = hooks->keys;
  for (const auto& ev : events) {
    auto* groups = hooks->Get(ev)->list();
    if (!groups) continue;
    bool dropped = false;
    jList kept;
    for (auto& g : *groups) {
      auto go = g.obj();
      auto* entries = go ? go->Get("hooks") : nullptr;
      // A group that is malformed or already empty is not this program's work and is kept as it
      // was.
      if (!entries || !entries->list() || entries->list()->empty()) {
        kept.push_back(g);
        continue;
      }
      jList left;
      for (auto& e : *entries->list()) {
        // A group holding ours and theirs keeps theirs, and a group holding only ours disappears.
        // If that was the event's last group the event goes too, and after the last event the
        // hooks object itself.
        if (connectIsOurHook(e))
          dropped = true;
        else
          left.push_back(e);
      }
      if (left.empty()) continue;
      if (left.size() != entries->list()->size()) go->Set("hooks", std::move(left));
      kept.push_back(g);
    }
    // Events without one of our hooks are not written back at all.
    if (!dropped) continue;
    if (kept.empty())
      hooks->Delete(ev);
    else
      hooks->Set(ev, std::move(kept));
  }
  if (hooks->Len() == 0) doc->Delete("hooks");
}

Status hooksApply(const connectTarget& t, const jObjRef& doc) {
  // Stripping first makes a repeated run replace the hooks instead of doubling them, and clears
  // out commands with an old port.
  connectHooksStrip(doc);
  auto hooks = doc->Obj("hooks");
  if (!hooks.isOk()) return hooks.status();
  // Rendered groups are copied so that the target's tree stays its own.
  auto rendered = jParse(jMarshal(t.hooks));
  if (!rendered.isOk()) return rendered.status();
  for (const auto& ev : (*rendered)->keys) {
    const auto& add = (*rendered)->vals.at(ev);
    const auto* addList = add.list();
    if (auto* cur = (*hooks)->Get(ev)) {
      auto* l = cur->list();
      // The document may already be partly changed at this point; transform discards it on an
      // error, so none of that reaches the file.
      if (!l) return Status::invalidArgument("hooks." + ev + " is not a list");
      // Ours go after the user's groups, which keep their place.
      if (addList) l->insert(l->end(), addList->begin(), addList->end());
    } else {
      (*hooks)->Set(ev, add);
    }
  }
  return Status::ok();
}

// Compares pairs of event and command. The user's additional hooks do not matter, and other
// members of a group or entry are not looked at. A template without entries counts as present.
bool hooksPresent(const connectTarget& t, const jObjRef& doc) {
  auto* hv = jGet(doc, "hooks");
  auto hooks = hv ? hv->obj() : nullptr;
  if (!hooks) return false;
  std::set<std::pair<std::string, std::string>> have;
  eachEntry(hooks, [&](const std::string& ev, jValue& e) {
    if (auto eo = e.obj()) have.emplace(ev, jStr(eo->Get("command")));
  });
  bool all = true;
  eachEntry(t.hooks, [&](const std::string& ev, jValue& e) {
    auto eo = e.obj();
    if (!have.count({ev, eo ? jStr(eo->Get("command")) : std::string()})) all = false;
  });
  return all;
}

std::string connectTomlStrip(std::string text) {
  size_t from = 0;
  while (true) {
    auto b = text.find(kBegin, from);
    if (b == std::string::npos) break;
    auto e = text.find(kEnd, b);
    // Without an end marker there is no telling where the block stops, so the text from there on
    // is left alone.
    if (e == std::string::npos) break;
    size_t end = e + kEnd.size();
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    size_t start = b;
    // An empty line before the marker: drop the one line end before it.
    auto endsLine = [&](size_t at, size_t* len) {
      if (at >= 1 && text[at - 1] == '\n') {
        *len = (at >= 2 && text[at - 2] == '\r') ? 2 : 1;
        return true;
      }
      return false;
    };
    size_t l1 = 0, l2 = 0;
    // Undoes the empty line that tomlApply puts before the block. In "a = 1\n\n" plus block the
    // marker is at 7, both line ends are found, start becomes 6 and "a = 1\n" remains. With just
    // one line end before the marker, nothing more is removed.
    if (endsLine(start, &l1) && endsLine(start - l1, &l2)) start -= l1;
    text.erase(start, end - start);
    // Searches again from the front in case the file holds several blocks. Each round shortens the
    // text, so the loop ends.
    from = 0;
  }
  return text;
}

// A line scan, not a TOML parser. Call it on stripped text, since the managed block holds the same
// table header and would be taken for the user's own.
bool connectTomlHasOwn(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    auto line =
        trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // One past the end finishes the loop after a last line without a line end.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // TOML allows spaces inside headers and around dots and "=", so "[ mcp_servers . zorvane ]"
    // has to match as well.
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    if (line.rfind("[mcp_servers.zorvane]", 0) == 0 ||
        line.rfind("[mcp_servers.\"zorvane\"]", 0) == 0 ||
        line.rfind("mcp_servers.zorvane", 0) == 0)
      return true;
    // Covers an inline table written on one line, such as mcp_servers = { zorvane = { ... } }.
    if (line.rfind("mcp_servers=", 0) == 0 && line.find("zorvane") != std::string::npos)
      return true;
  }
  return false;
}

TomlEdit tomlApply(const connectTarget& t, const std::string& text) {
  std::string s = connectTomlStrip(text);
  // A second table of the same name would make the file invalid TOML, so the user's own wins and
  // the caller gets a note instead. A managed block that stood beside it is already gone from the
  // returned text.
  if (connectTomlHasOwn(s))
    return {s, "an MCP server zorvane written by hand is already in " + t.Path + ": left as it is"};
  // One CRLF anywhere makes the added lines CRLF; the user's existing lines are not converted.
  std::string eol = s.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  // "a = 1" becomes "a = 1\n\n" plus block, and an empty file gets the block alone. The block goes
  // last because keys following its table header would belong to that table.
  if (!s.empty() && s.back() != '\n') s += eol;
  if (!s.empty()) s += eol;
  s += eol == "\n" ? t.tomlBlock : crlfAll(t.tomlBlock);
  return {s, ""};
}

bool tomlPresent(const connectTarget& t, const std::string& text) {
  if (connectLF(text).find(t.tomlBlock) != std::string::npos) return true;
  // An entry written by hand counts as present, in line with tomlApply, which leaves it alone. The
  // strip keeps an outdated managed block from passing as one.
  return connectTomlHasOwn(connectTomlStrip(text));
}

// Works on text alone and touches no file. prev goes both ways: mcpApply may fill it and mcpRemove
// reads it, while the hooks and TOML kinds ignore it.
Result<TransformResult> transform(const connectTarget& t, const std::string& bytes, bool remove,
                                  std::string& prev, bool first) {
  if (t.Kind == "mcp-toml") {
    if (remove) return TransformResult{connectTomlStrip(bytes), ""};
    auto e = tomlApply(t, bytes);
    return TransformResult{std::move(e.text), std::move(e.note)};
  }
  if (t.Kind != "mcp-json" && t.Kind != "hooks-json")
    return Status::invalidArgument("unknown target kind " + quoteText(t.Kind));
  auto doc = jParse(bytes);
  if (!doc.isOk()) return leftUntouched(t, doc.status());
  if (remove) {
    if (t.Kind == "hooks-json")
      connectHooksStrip(*doc);
    else
      mcpRemove(t, *doc, prev);
  } else {
    Status s = t.Kind == "hooks-json" ? hooksApply(t, *doc) : mcpApply(t, *doc, prev, first);
    if (!s.isOk()) return leftUntouched(t, s);
  }
  // Removing from a missing or empty file must not produce a file with an empty object in it.
  if (remove && bytes.empty()) return TransformResult{bytes, ""};
  std::string out = jMarshal(*doc);
  if (bytes.find("\r\n") != std::string::npos) out = crlfAll(out);
  if (!bytes.empty()) {
    // The document was edited in place, so the original is parsed again for comparison. If the
    // content is the same, the original bytes are returned, which keeps the user's own formatting
    // and shows the caller that nothing changed.
    auto again = jParse(bytes);
    if (again.isOk() && jMarshal(*again) == jMarshal(*doc)) return TransformResult{bytes, ""};
  }
  return TransformResult{std::move(out), ""};
}

// A file that is missing, too large or not parseable counts as not present, so this answer does
// not reveal an error; transformFile reports those.
bool present(const connectTarget& t) {
  auto r = readFileCapped(t.Path, kConnectFileMax);
  if (!r.isOk()) return false;
  if (t.Kind == "mcp-toml") return tomlPresent(t, *r);
  if (t.Kind != "mcp-json" && t.Kind != "hooks-json") return false;
  auto doc = jParse(*r);
  if (!doc.isOk()) return false;
  return t.Kind == "mcp-json" ? mcpPresent(t, *doc) : hooksPresent(t, *doc);
}

}  // namespace zv::connect

namespace zv::connect {

Result<TransformResult> transformFile(const connectTarget& t, bool remove, std::string& prev,
                                      bool first) {
  std::string bytes;
  // A missing file is treated as empty text, but a file that exists and cannot be read is an
  // error. Taking it as empty would let the caller overwrite the user's content.
  if (pathExists(t.Path)) {
    auto r = readFileCapped(t.Path, kConnectFileMax);
    if (!r.isOk()) return leftUntouched(t, r.status());
    bytes = std::move(*r);
  }
  return transform(t, bytes, remove, prev, first);
}

}  // namespace zv::connect
