"""Checks the three hook configurations row by row against the table of what
each host runs, and byte for byte against the committed expected files.

Usage: check_configs.py <connect_assets folder> <expected folder>
Prints one line per failure; exit 1 on any.
"""

import json
import os
import sys

assets, expected = sys.argv[1], sys.argv[2]
ED = "Edit|Write|MultiEdit|NotebookEdit"
CX = "Edit|Write|MultiEdit|apply_patch"
SS = "startup|resume|clear|compact"
GE = "write_file|replace|edit"

# (event, matcher or None, [(script and arguments, timeout)], extra members)
CLAUDE = [
    ("SessionStart", SS + "|fork", [("session-start.sh", 10)]),
    ("SessionStart", None, [("session-track.sh start", 5)]),
    ("SessionStart", None, [("outbox.sh flush", 10)]),
    ("UserPromptSubmit", None, [("prompt-memory.sh", 5), ("session-track.sh prompt", 5)]),
    ("PreToolUse", ED, [("edit-lock.sh acquire", 10)]),
    ("PreToolUse", ".*", [("session-track.sh pre", 10)]),
    ("PreToolUse", "Agent|Task", [("subagent-start.sh remember", 10)]),
    ("PostToolUse", ED, [("edit-lock.sh release", 10)]),
    ("PostToolUse", ".*", [("session-track.sh post", 5)]),
    ("Stop", None, [("session-track.sh stop", 5)]),
    ("PostToolUseFailure", ED, [("edit-lock.sh release-failed", 10)]),
    ("PostToolUseFailure", ".*", [("session-track.sh post-fail", 5)]),
    ("PostToolUseFailure", "mcp__.*zorvane.*__(memory_set|notes_set)", [("outbox.sh queue", 5)]),
    ("SubagentStop", None, [("session-track.sh subagent-stop", 5)]),
    ("Notification", None, [("session-track.sh notify", 5)]),
    ("SessionEnd", None, [("session-track.sh end", 10)]),
    ("SubagentStart", None, [("subagent-start.sh start", 15)]),
]
CODEX = [
    ("SessionStart", SS, [("session-start.sh", 10)]),
    ("SessionStart", SS, [("session-track.sh start", 5)]),
    ("UserPromptSubmit", None, [("prompt-memory.sh", 5), ("session-track.sh prompt", 5)]),
    ("PreToolUse", CX, [("edit-lock.sh acquire", 10)]),
    ("PreToolUse", ".*", [("session-track.sh pre", 5)]),
    ("PostToolUse", CX, [("edit-lock.sh release", 10)]),
    ("PostToolUse", ".*", [("session-track.sh post", 5)]),
    ("Stop", None, [("session-track.sh stop", 5)]),
]
# (event, matcher, script and arguments, name, timeout in ms)
GEMINI = [
    ("SessionStart", None, "session-start.sh --json", "zorvane-memory", 10000),
    ("SessionStart", None, "session-track.sh start", "zorvane-session", 5000),
    ("BeforeAgent", None, "prompt-memory.sh --json", "zorvane-prompt-memory", 5000),
    ("BeforeAgent", None, "session-track.sh prompt --json", "zorvane-session-prompt", 5000),
    ("BeforeTool", GE, "edit-lock.sh acquire", "zorvane-lock-acquire", 10000),
    ("BeforeTool", ".*", "session-track.sh pre --json", "zorvane-session-pre", 5000),
    ("AfterTool", GE, "edit-lock.sh release", "zorvane-lock-release", 10000),
    ("AfterTool", ".*", "session-track.sh post", "zorvane-session-post", 5000),
    ("AfterAgent", None, "session-track.sh stop", "zorvane-session-stop", 5000),
    ("SessionEnd", None, "session-track.sh end", "zorvane-session-end", 10000),
]

failures = []


def command(placeholder, words, agent):
    script, _, args = words.partition(" ")
    c = 'bash "%s/scripts/%s"' % (placeholder, script)
    if args:
        c += " " + args
    if agent:
        c += " --agent=" + agent
    return c


def groups(doc):
    out = []
    for event, list_ in doc["hooks"].items():
        for g in list_:
            out.append((event, g.get("matcher"), g["hooks"]))
    return out


def check_rows(name, doc, rows, placeholder, agent, gemini=False):
    got = groups(doc)
    if len(got) != len(rows):
        failures.append("%s: %d groups, want %d" % (name, len(got), len(rows)))
        return
    for i, (row, (event, matcher, hooks)) in enumerate(zip(rows, got)):
        where = "%s row %d (%s)" % (name, i + 1, row[0])
        if event != row[0] or matcher != row[1]:
            failures.append("%s: event/matcher %r %r" % (where, event, matcher))
        want = [(row[2], row[4])] if gemini else row[2]
        if len(hooks) != len(want):
            failures.append("%s: %d hooks, want %d" % (where, len(hooks), len(want)))
            continue
        for h, (words, timeout) in zip(hooks, want):
            if h.get("type") != "command":
                failures.append("%s: type %r" % (where, h.get("type")))
            if h.get("command") != command(placeholder, words, agent):
                failures.append("%s: command %r" % (where, h.get("command")))
            if h.get("timeout") != timeout:
                failures.append("%s: timeout %r" % (where, h.get("timeout")))
            if gemini:
                if h.get("name") != row[3]:
                    failures.append("%s: name %r" % (where, h.get("name")))
                if not str(h.get("description", "")).startswith("Zorvane: "):
                    failures.append("%s: description %r" % (where, h.get("description")))


files = {
    "hooks.json": (CLAUDE, "${CLAUDE_PLUGIN_ROOT}", None, False),
    "codex.hooks.json": (CODEX, "ZORVANE_PLUGIN", "codex", False),
    "gemini.settings.json": (GEMINI, "ZORVANE_PLUGIN", "gemini", True),
}
for name, (rows, placeholder, agent, gemini) in files.items():
    path = os.path.join(assets, "hooks", name)
    with open(path, "rb") as f:
        raw = f.read()
    with open(os.path.join(expected, name), "rb") as f:
        if f.read() != raw:
            failures.append("%s: bytes differ from the expected file" % name)
    doc = json.loads(raw)
    check_rows(name, doc, rows, placeholder, agent, gemini)
    if not gemini and not str(doc.get("description", "")).startswith("Zorvane"):
        failures.append("%s: no top-level description" % name)
    if gemini and "description" in doc:
        failures.append("%s: a top-level description" % name)

# The one Codex entry with a context limit, beside its timeout.
codex = json.load(open(os.path.join(assets, "hooks", "codex.hooks.json")))
limits = [(e, h) for e, _, hs in groups(codex) for h in hs if "additionalContextLimit" in h]
if len(limits) != 1 or limits[0][1]["additionalContextLimit"] != 12500 or "session-start.sh" not in limits[0][1]["command"]:
    failures.append("codex.hooks.json: additionalContextLimit 12500 on the session-start entry alone")

for line in failures:
    print("FAIL " + line)
print("configs: %d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
