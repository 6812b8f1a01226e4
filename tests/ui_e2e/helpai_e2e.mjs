// The help assistant's routes, asked with curl, against the test-only program
// (a shorter deadline through ZVTEST_HELP_DEADLINE_MS) with the stand-in agent
// program (src/orch/testing/fakeagent.py) linked as claude, codex and gemini
// in a folder on the daemon's PATH. The stand-in records its arguments,
// working folder, HOME and the prompt it read.
//   node helpai_e2e.mjs <zorvane_testbuild program> <help.json of the build> <fakeagent.py>
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { sleep, startMachine } from "./machine.mjs";
import { checks, curlWith } from "./restcheck.mjs";
import { waitBound } from "../testing/bounds.mjs";

const [prog, corpusFile, fakeAgent] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-helpai-e2e-"));
const bin = path.join(tmp, "bin");
const agent = path.join(tmp, "agent");
const tmpdir = path.join(tmp, "tmp");
for (const d of [bin, agent, tmpdir]) fs.mkdirSync(d);
fs.copyFileSync(fakeAgent, path.join(bin, "fakeagent.py"));
fs.chmodSync(path.join(bin, "fakeagent.py"), 0o755);
const link = (name) => {
  fs.rmSync(path.join(bin, name), { force: true });
  fs.symlinkSync(path.join(bin, "fakeagent.py"), path.join(bin, name));
};
for (const n of ["claude", "codex", "gemini"]) link(n);
const scriptFile = path.join(agent, "script.json");
const callsFile = path.join(agent, "calls.jsonl");

const DEADLINE = waitBound(4000);
const env = {
  PATH: `${bin}:${process.env.PATH}`,
  FAKE_AGENT_DIR: agent,
  FAKE_AGENT_SCRIPT: scriptFile,
  TMPDIR: tmpdir,
  ZVTEST_HELP_DEADLINE_MS: String(DEADLINE),
};

const curl = curlWith(tmp);
const { check, finish } = checks();

// The stand-in's actions for its next runs, and what it recorded.
function play(...actions) {
  fs.writeFileSync(scriptFile, JSON.stringify({ turns: [actions] }));
  fs.rmSync(callsFile, { force: true });
  fs.writeFileSync(callsFile, "");
}
function calls(kind) {
  return fs
    .readFileSync(callsFile, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((c) => c.kind === kind);
}
const say = (text) => ({ do: "raw", text });
const choose = (m, provider) => {
  const r = curl(m, "/api/help/ai", { method: "POST", body: { provider } });
  assert.equal(r.status, 200, r.text);
  return r;
};
const ask = (m, body) => curl(m, "/api/help/ask", { method: "POST", body });

// The prompt as the daemon builds it from the corpus, when the whole corpus
// fits the budget (every section, in corpus order).
const corpus = JSON.parse(fs.readFileSync(corpusFile, "utf8"));
function localize(p, lang) {
  const t = p.k && lang && lang !== "en" && corpus.tr[p.k] && corpus.tr[p.k][lang];
  return t || p.t;
}
function sections(lang) {
  return corpus.chunks.map((c) => ({
    id: c.id,
    title: localize(c.title, lang),
    text: c.parts.map((p) => localize(p, lang)).filter(Boolean).join("\n"),
  }));
}
function expectedPrompt(lang, question, page) {
  const name = { en: "English", it: "Italian", de: "German", fr: "French", es: "Spanish", pt: "Portuguese" }[lang];
  let p = "You are the help assistant of Zorvane, a local app that gives AI coding agents a project memory.\n";
  p += "Answer the user's question using ONLY the help sections below. If they do not contain the answer, say so in one sentence and name the closest section.\n";
  p += `Answer in ${name}, in at most 200 words, with short steps when there is something to do. Quote menu and button names exactly as the sections write them. Do not use tools.\n`;
  if (page) p += `The user is on the app page: ${page}\n`;
  p += "\n";
  for (const s of sections(lang)) p += `=== SECTION ${s.id}: ${s.title} ===\n${s.text}\n\n`;
  p += `=== QUESTION ===\n${question}\n`;
  return p;
}
const bytes = (s) => Buffer.byteLength(s, "utf8");
const corpusBytes = (lang) => sections(lang).reduce((n, s) => n + bytes(s.title) + bytes(s.text), 0);
// The prompt the program was given: the whole expected prompt while the
// corpus fits the budget; else its best sections that fit: the same head and
// question, `selected` sections of this language's corpus (best first), each
// once, within the budget.
function checkPrompt(prompt, lang, question, page, selected) {
  const want = expectedPrompt(lang, question, page);
  if (corpusBytes(lang) <= 24000) {
    assert.equal(prompt, want, lang);
    return;
  }
  const head = want.slice(0, want.indexOf("\n\n") + 2);
  assert.ok(prompt.startsWith(head), lang);
  assert.ok(prompt.endsWith(`=== QUESTION ===\n${question}\n`), lang);
  const order = sections(lang);
  const index = new Map(order.map((s, i) => [`=== SECTION ${s.id}: ${s.title} ===`, i]));
  const used = prompt.split("\n").filter((l) => l.startsWith("=== SECTION "));
  assert.equal(used.length, selected, lang);
  assert.ok(used.length > 0, lang);
  assert.equal(new Set(used).size, used.length, `${lang}: a section twice`);
  let size = 0;
  for (const l of used) {
    assert.ok(index.has(l), `${lang}: ${l}`);
    const i = index.get(l);
    size += bytes(order[i].title) + bytes(order[i].text);
  }
  assert.ok(size <= 24000, `${lang}: ${size} bytes of sections`);
}

const m = await startMachine(prog, { prefix: "zv-helpai-", env });
try {
  await check("the provider choice: read, store, refuse, switch off", async () => {
    const stateFile = path.join(m.stateDir, "zorvane.helpai.json");
    let r = curl(m, "/api/help/ai");
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json, {
      ok: true,
      provider: "",
      providers: [
        { id: "claude", label: "Claude Code", installed: true },
        { id: "codex", label: "Codex", installed: true },
        { id: "gemini", label: "Gemini CLI", installed: true },
      ],
    });
    r = choose(m, " codex ");
    assert.deepEqual(r.json, { ok: true, provider: "codex" });
    assert.equal(fs.readFileSync(stateFile, "utf8"), '{"provider":"codex"}');
    assert.equal(fs.statSync(stateFile).mode & 0o777, 0o600);
    // A trailing "/" names the same route.
    assert.equal(curl(m, "/api/help/ai/").json.provider, "codex");
    r = curl(m, "/api/help/ai", { method: "POST", body: { provider: "cursor" } });
    assert.equal(r.status, 400, r.text);
    assert.equal(r.json.error, 'provider: claude | codex | gemini | "" (off)');
    assert.equal(curl(m, "/api/help/ai").json.provider, "codex", "a refusal changes nothing");
    for (const body of ['{"provider":', '{"provider":1}', "[]", JSON.stringify({ provider: "x".repeat(1100) })]) {
      r = curl(m, "/api/help/ai", { method: "POST", body });
      assert.equal(r.status, 400, body);
      assert.equal(r.json.error, "body: {provider}", body);
    }
    const cases = [
      ['{"provider":"cursor"}', ""],
      ['\uFEFF{"provider":"gemini"}', "gemini"],
      ["not json", ""],
      ['{"provider":"claude"}', "claude"],
    ];
    for (const [content, want] of cases) {
      fs.writeFileSync(stateFile, content);
      assert.equal(curl(m, "/api/help/ai").json.provider, want, content);
    }
    r = choose(m, "");
    assert.deepEqual(r.json, { ok: true, provider: "" });
    assert.equal(fs.readFileSync(stateFile, "utf8"), '{"provider":""}');
  });

  await check("other methods and paths answer 405", async () => {
    for (const [method, target] of [["GET", "/api/help/ask"], ["PUT", "/api/help/ai"], ["GET", "/api/help/other"], ["POST", "/api/help/"]]) {
      const r = curl(m, target, { method, body: method === "GET" ? undefined : {} });
      assert.equal(r.status, 405, `${method} ${target}: ${r.text}`);
      assert.equal(r.json.error, "GET/POST /api/help/ai, POST /api/help/ask {question, page}");
    }
  });

  await check("no provider: no_provider, and the program is not run", async () => {
    choose(m, "");
    play(say("never"));
    const r = ask(m, { question: "How do I add a project?" });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json, { ok: false, code: "no_provider", error: "no AI provider chosen for the help" });
    assert.equal(calls("start").length, 0);
  });

  await check("each program: its arguments, the whole prompt, the answer and its sources", async () => {
    const argv = {
      claude: ["-p", "--output-format", "text", "--tools", "", "--strict-mcp-config"],
      codex: ["exec", "--skip-git-repo-check", "--sandbox", "read-only", "-"],
      gemini: ["-p", "Answer the request given on standard input."],
    };
    const labels = { claude: "Claude Code", codex: "Codex", gemini: "Gemini CLI" };
    for (const id of Object.keys(argv)) {
      choose(m, id);
      play(say("  Open the Projects page and add a folder.\n\n"));
      const q = "How do I add a project folder?";
      const r = ask(m, { question: `  ${q} `, page: " projects ", lang: "en" });
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json.ok, true, r.text);
      assert.equal(r.json.answer, "Open the Projects page and add a folder.");
      assert.equal(r.json.provider, id);
      assert.equal(r.json.provider_label, labels[id]);
      assert.equal(r.json.corpus_chars, corpusBytes("en"));
      if (corpusBytes("en") <= 24000) assert.equal(r.json.selected, corpus.chunks.length);
      assert.equal(r.json.sections.length, 3);
      assert.ok(r.json.sections.some((s) => s.route === "projects" && s.src === "app"), JSON.stringify(r.json.sections));
      for (const s of r.json.sections) for (const k of ["id", "title", "url", "route", "src"]) assert.equal(typeof s[k], "string", k);
      const [start] = calls("start");
      assert.deepEqual(start.args, argv[id]);
      assert.equal(start.prog, id);
      assert.equal(start.home, m.env.HOME);
      assert.equal(start.userprofile, m.env.HOME);
      assert.match(start.cwd, new RegExp(`^${tmpdir}/zorvane-helpai-[A-Za-z0-9]{6}$`));
      assert.ok(!fs.existsSync(start.cwd), "the temporary folder is gone");
      checkPrompt(calls("prompt")[0].text, "en", q, "projects", r.json.selected);
    }
    assert.deepEqual(fs.readdirSync(tmpdir), []);
  });

  await check("question and page limits", async () => {
    choose(m, "gemini");
    play(say("ok"));
    const cases = [
      ["a".repeat(2000), 200],
      ["a".repeat(2001), 400, "question: 2000 characters at most"],
      ["é".repeat(1000), 200],
      ["é".repeat(1000) + "a", 400, "question: 2000 characters at most"],
      ["   ", 400, "question is required"],
    ];
    for (const [question, status, error] of cases) {
      const r = ask(m, { question });
      assert.equal(r.status, status, `${question.length}: ${r.text}`);
      if (error) assert.equal(r.json.error, error);
      else assert.equal(r.json.ok, true, r.text);
    }
    for (const body of ["{", '{"question":5}', JSON.stringify({ question: "x", page: "p".repeat(17000) })]) {
      const r = ask(m, body);
      assert.equal(r.status, 400, r.text);
      assert.equal(r.json.error, "body: {question, page}");
    }
    // A page name of 201 bytes reaches the prompt as its first 200 and "…",
    // a cut inside a two-byte character moved back to a whole one.
    for (const [page, shown] of [["p".repeat(201), "p".repeat(200) + "…"], ["p".repeat(200), "p".repeat(200)], ["x" + "ü".repeat(100), "x" + "ü".repeat(99) + "…"]]) {
      play(say("ok"));
      const r = ask(m, { question: "where is the index", page });
      assert.equal(r.json.ok, true, r.text);
      const prompt = calls("prompt")[0].text;
      assert.ok(prompt.includes(`\nThe user is on the app page: ${shown}\n`), page);
    }
  });

  await check("the answer's language: the request's, else English", async () => {
    choose(m, "codex");
    for (const [lang, name, code] of [[" IT ", "Italian", "it"], ["pt-BR", "English", "en"], ["de", "German", "de"], ["", "English", "en"]]) {
      play(say("ok"));
      const r = ask(m, { question: "Come aggiungo un progetto?", lang });
      assert.equal(r.json.ok, true, r.text);
      assert.equal(r.json.corpus_chars, corpusBytes(code), lang);
      checkPrompt(calls("prompt")[0].text, code, "Come aggiungo un progetto?", "", r.json.selected);
      assert.ok(calls("prompt")[0].text.includes(`Answer in ${name}, `), lang);
    }
  });

  await check("the program's failures, its output cap and an empty answer", async () => {
    choose(m, "codex");
    const cases = [
      [[say("x".repeat(100000))], { ok: true, answerLength: 65536 }],
      [[say("  only stdout  "), { do: "exit", code: 3 }], { code: "provider_error", error: "codex: only stdout" }],
      [[{ do: "stderr", text: "denied: Bearer abcdefghijklmnop0123456789", n: 0 }, { do: "exit", code: 1 }], { code: "provider_error", error: "codex: denied: [redacted]" }],
      [[{ do: "stderr", text: "", n: 500 }, { do: "exit", code: 1 }], { code: "provider_error", error: "codex: " + "e".repeat(300) + "…" }],
      [[say(" \n\t ")], { code: "provider_error", error: "the AI gave an empty answer" }],
    ];
    for (const [actions, want] of cases) {
      play(...actions);
      const r = ask(m, { question: "what does the index page show" });
      assert.equal(r.status, 200, r.text);
      if (want.ok) {
        assert.equal(r.json.ok, true, r.text.slice(0, 300));
        assert.equal(r.json.answer.length, want.answerLength);
      } else {
        assert.deepEqual(r.json, { ok: false, code: want.code, error: want.error });
      }
    }
  });

  await check("a program that cannot start, and one that is not installed", async () => {
    fs.rmSync(path.join(bin, "gemini"));
    fs.writeFileSync(path.join(bin, "gemini"), "#!/nonexistent/interpreter\n", { mode: 0o755 });
    choose(m, "gemini");
    let r = ask(m, { question: "what is a claim" });
    assert.deepEqual(r.json, { ok: false, code: "provider_error", error: "gemini: " });
    link("gemini");
    fs.rmSync(path.join(bin, "claude"));
    choose(m, "claude");
    const view = curl(m, "/api/help/ai").json;
    assert.equal(view.provider, "claude");
    assert.deepEqual(view.providers[0], { id: "claude", label: "Claude Code", installed: false });
    r = ask(m, { question: "what is a claim" });
    assert.deepEqual(r.json, { ok: false, code: "provider_missing", error: "the chosen AI tool is not installed on this computer" });
    link("claude");
  });

  await check("no section scores: exactly one source, the first section", async () => {
    choose(m, "claude");
    play(say("Nothing in the help says that."));
    const r = ask(m, { question: "how does it work?" });
    assert.equal(r.json.ok, true, r.text);
    assert.equal(r.json.sections.length, 1);
    assert.equal(r.json.sections[0].id, corpus.chunks[0].id);
  });

  await check("one question at a time: busy at once, then the deadline", async () => {
    choose(m, "codex");
    play({ do: "hang" });
    let firstDone = false;
    const first = new Promise((resolve) => {
      const out = path.join(tmp, "first");
      const c = spawn("curl", ["-s", "-o", out, "--noproxy", "*", "-H", "Content-Type: application/json", "--data-binary", JSON.stringify({ question: "hang" }), m.base + "/api/help/ask"]);
      c.on("exit", () => {
        firstDone = true;
        resolve(JSON.parse(fs.readFileSync(out, "utf8")));
      });
    });
    for (const end = Date.now() + DEADLINE; Date.now() < end && calls("start").length === 0; ) await sleep(20);
    assert.equal(calls("start").length, 1, "the first question runs");
    const r = ask(m, { question: "second" });
    assert.deepEqual(r.json, { ok: false, code: "busy", error: "another question is being answered" });
    await sleep(0);
    assert.ok(!firstDone, "busy comes while the first question still waits");
    const pid = calls("start")[0].pid;
    assert.deepEqual(await first, { ok: false, code: "provider_error", error: "the AI did not answer in time" });
    assert.throws(() => process.kill(pid, 0), "the program is ended");
    assert.deepEqual(fs.readdirSync(tmpdir), []);
  });

} finally {
  await m.stop();
}

// A second daemon with the configured language "DE" and the program's own
// 150 s deadline.
const { ZVTEST_HELP_DEADLINE_MS, ...ownDeadline } = env;
const d = await startMachine(prog, { prefix: "zv-helpai-de-", env: ownDeadline, config: { ui_lang: "DE" } });
try {
  await check("the configured dashboard language when the request names none", async () => {
    choose(d, "gemini");
    play(say("ok"));
    const r = ask(d, { question: "Wie füge ich ein Projekt hinzu?", lang: "pt-BR" });
    assert.equal(r.json.ok, true, r.text);
    assert.ok(calls("prompt")[0].text.includes("Answer in German, "));
  });

  await check("a caller that goes away ends the program", async () => {
    choose(d, "codex");
    play({ do: "hang" });
    const c = spawn("curl", ["-s", "-o", "/dev/null", "--noproxy", "*", "-H", "Content-Type: application/json", "--data-binary", JSON.stringify({ question: "hang" }), d.base + "/api/help/ask"]);
    for (const end = Date.now() + waitBound(10000); Date.now() < end && calls("start").length === 0; ) await sleep(20);
    assert.equal(calls("start").length, 1);
    const pid = calls("start")[0].pid;
    c.kill("SIGKILL");
    let alive = true;
    for (const end = Date.now() + waitBound(20000); Date.now() < end && alive; ) {
      try {
        process.kill(pid, 0);
        await sleep(20);
      } catch {
        alive = false;
      }
    }
    assert.ok(!alive, "ended long before the 150 s deadline");
    // The lock is free again.
    play(say("back"));
    for (const end = Date.now() + waitBound(10000); Date.now() < end; ) {
      const r = ask(d, { question: "again" });
      if (r.json.code !== "busy") {
        assert.equal(r.json.answer, "back", r.text);
        break;
      }
      await sleep(50);
    }
  });
} finally {
  await d.stop();
}

fs.rmSync(tmp, { recursive: true, force: true });
finish();
