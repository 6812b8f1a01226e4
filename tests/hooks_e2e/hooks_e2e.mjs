// End-to-end test of the hook scripts, hook configurations, skills and the
// MCP stdio proxy of connect_assets/: every script is run by bash with a host
// input of tests/fixtures/hooks on standard input and --port, against the real
// daemon binary (read back over its own REST routes and MCP tools); a python3
// loopback stub stands in only for the faults a daemon cannot be made to show
// (a stall, an HTML 500, a recorded request body). The proxy is driven by the
// npm MCP SDK client over its standard input and output.
//
// Usage: node hooks_e2e.mjs <zorvane binary> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checker } from '../mcp_e2e/daemon.mjs';
import { rest } from '../ui_e2e/machine.mjs';
import { fixture, here, machine, repo, run, scripts, sleep, stub, waitFor } from './machine.mjs';
import { proxyCases } from './proxy_cases.mjs';
import { libCases } from './lib_cases.mjs';

const bin = process.argv[2] && path.resolve(process.argv[2]);
const npmDir = process.argv[3] || path.join(repo, 'tests', 'npm');
if (!bin || !fs.existsSync(bin)) {
  console.error(`hooks_e2e: no daemon binary: ${bin}`);
  process.exit(1);
}
const counts = checker();
const check = counts.check;
const assets = path.join(repo, 'connect_assets');

// --- The files themselves -------------------------------------------------
{
  const list = fs.readdirSync(scripts).filter((f) => f.endsWith('.sh'));
  check(list.length === 10, 'ten scripts', list.join(' '));
  const sc = spawnSync('shellcheck', ['-s', 'bash', '-x', ...list], { cwd: scripts, encoding: 'utf8' });
  check(sc.status === 0 && sc.stdout === '', 'shellcheck -s bash reports nothing', sc.error || sc.stdout);
  const cfg = spawnSync('python3', [path.join(here, 'check_configs.py'), assets, path.join(here, 'expected')], {
    encoding: 'utf8',
  });
  check(cfg.status === 0, 'hook configurations: the table and the expected bytes', cfg.stdout + cfg.stderr);
  check(fs.readFileSync(path.join(assets, '.gitattributes'), 'utf8') === '* text eol=lf\n', '.gitattributes');

  const skills = {
    checkpoint: {
      heading: '# /zorvane:checkpoint',
      keys: { 'argument-hint': '"[topic, e.g. Auth.Login]"', 'disable-model-invocation': 'true' },
    },
    memory: {
      heading: '# /zorvane:memory',
      keys: { 'argument-hint': '"[since: 30m|1h|2h|3h|today] [topic or search words]"', 'disable-model-invocation': 'true' },
    },
    status: {
      heading: '# /zorvane:status',
      keys: { 'disable-model-invocation': 'true', 'allowed-tools': '"Bash(curl:*)"' },
    },
    'zorvane-setup': { heading: '# Zorvane setup', keys: {} },
    'zorvane-usage': { heading: '# Working with Zorvane', keys: {} },
  };
  for (const [dir, want] of Object.entries(skills)) {
    const text = fs.readFileSync(path.join(assets, 'skills', dir, 'SKILL.md'), 'utf8');
    const m = /^---\n([\s\S]*?)\n---\n\n([\s\S]*)$/.exec(text);
    const front = {};
    for (const line of (m ? m[1] : '').split('\n')) {
      const i = line.indexOf(': ');
      if (i > 0) front[line.slice(0, i)] = line.slice(i + 2);
    }
    const keys = { name: dir, ...want.keys };
    const extra = Object.keys(front).filter((k) => k !== 'description' && !(k in keys));
    check(
      m && Object.entries(keys).every(([k, v]) => front[k] === v) && front.description && extra.length === 0,
      `skill ${dir}: front matter`,
      JSON.stringify(front),
    );
    check(m && m[2].startsWith(want.heading + '\n'), `skill ${dir}: starts with its heading`);
    check(text.includes('/api/health'), `skill ${dir}: names the status probe`);
  }
}

// --- _lib.sh ----------------------------------------------------------------
await libCases(check);

// --- The daemon ------------------------------------------------------------
const go = (name) => `package main\n\n// ${name} is one of the functions.\nfunc ${name}() int { return 1 }\n`;
const m = await machine(bin, [
  { id: 'proj', files: { 'src/main.go': 'package main\n\nfunc main() {}\n', 'src/util.go': go('Util') } },
  { id: 'other', files: { 'lib/a.go': go('Alpha') } },
  { id: 'quote', dir: 'we"ird', files: { 'x.go': go('Quoted') } },
]);
const st = await stub();
const home = m.env.HOME;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-hooks-tmp-'));
const root = m.root('proj');
const envFor = (r, extra = {}) => ({ HOME: home, TMPDIR: tmp, CLAUDE_PROJECT_DIR: r, ...extra });
const cc = (f, r = root, edit) => fixture(`claude-code/${f}`, r, edit);
const sessions = async (r = root) => (await m.get(`/api/agents/sessions?root=${encodeURIComponent(r)}`)).sessions || [];

try {
  // Daemon stopped: every script ends at once, silently, but for the three
  // notes a person must see.
  {
    const p = m.port;
    const env = envFor(root);
    const rows = [
      ['session-start.sh', [], cc('session-start-startup.json')],
      ['session-track.sh', ['start'], cc('conversation/01.start.json')],
      ['session-track.sh', ['pre'], cc('pre-read.json')],
      ['session-track.sh', ['post'], cc('post-read.json')],
      ['session-track.sh', ['end'], cc('session-end-logout.json')],
      ['prompt-memory.sh', [], cc('prompt.json')],
      ['edit-lock.sh', ['acquire'], cc('pre-edit.json')],
      ['edit-lock.sh', ['release'], cc('pre-edit.json')],
      ['outbox.sh', ['flush'], ''],
      ['subagent-start.sh', ['start'], cc('subagent-pre-read.json')],
      ['agent-brief.sh', [], cc('subagent-pre-read.json')],
      ['agents-md.sh', [], ''],
    ];
    for (const [s, args, input] of rows) {
      const r = run(s, args, { input, env, port: p });
      check(r.code === 0 && r.out === '' && r.err === '', `daemon stopped: ${s} ${args.join(' ')} exits 0 silently`, JSON.stringify(r));
    }
    // The plugin whose folder is gone.
    const plugins = path.join(home, '.claude', 'plugins');
    fs.mkdirSync(plugins, { recursive: true });
    const gone = path.join(tmp, 'gone-plugin');
    fs.writeFileSync(
      path.join(plugins, 'installed_plugins.json'),
      JSON.stringify({ version: 2, plugins: { 'zorvane@zorvane': [{ scope: 'user', installPath: gone, version: '4.1.0' }] } }),
    );
    const r = run('session-start.sh', [], { input: cc('session-start-startup.json'), env, port: p });
    check(
      r.code === 0 &&
        r.out ===
          `⚠ Zorvane plugin: the local plugin zorvane@zorvane is installed but its folder is gone (${gone}): run \`claude plugin install zorvane@zorvane\`, then /reload-plugins.\n`,
      'daemon stopped: the doubled-plugin header alone',
      r.out,
    );
    // A marketplace read in place keeps it quiet.
    fs.writeFileSync(
      path.join(plugins, 'known_marketplaces.json'),
      JSON.stringify({ zorvane: { source: { source: 'directory', path: tmp }, installLocation: tmp } }),
    );
    const q = run('session-start.sh', [], { input: cc('session-start-startup.json'), env, port: p });
    check(q.out === '', 'a marketplace read in place: no header', q.out);
    fs.rmSync(path.join(home, '.claude'), { recursive: true, force: true });

    fs.mkdirSync(path.join(root, '.zorvane'), { recursive: true });
    fs.writeFileSync(path.join(root, '.zorvane', 'settings.json'), '{"share_mode":"team"}');
    const w = run('edit-lock.sh', ['acquire'], { input: cc('pre-edit.json'), env, port: p });
    const j = JSON.parse(w.out || '{}');
    check(
      w.code === 0 &&
        j.hookSpecificOutput?.hookEventName === 'PreToolUse' &&
        j.hookSpecificOutput.additionalContext ===
          'Zorvane lock: NO LOCK was taken on this file - Zorvane is not running, and this folder is shared with a team. A teammate may be editing it: check before overwriting, and prefer to retry the edit in a moment.',
      'daemon stopped, shared folder: the absent reason',
      w.out,
    );
    fs.rmSync(path.join(root, '.zorvane', 'settings.json'));

    // A failed memory_set is queued for later.
    const failed = cc('post-fail-bash.json', root, (x) => {
      x.hook_event_name = 'PostToolUseFailure';
      x.tool_name = 'mcp__plugin_zorvane_zorvane__memory_set';
      x.tool_input = { root, agent: 'tester', topic: 'Queue.Later', summary: 'Queued while the daemon was down' };
    });
    const o = run('outbox.sh', ['queue'], { input: failed, env, port: p });
    const box = path.join(root, '.zorvane', 'outbox');
    const files = fs.existsSync(box) ? fs.readdirSync(box) : [];
    const oj = JSON.parse(o.out || '{}');
    check(
      o.code === 0 && files.length === 1 && /^\d+-\d+\.hook\.json$/.test(files[0]) &&
        fs.readFileSync(path.join(box, files[0]), 'utf8') === failed,
      'daemon stopped: the failed write is queued as <ns>-<pid>.hook.json',
      JSON.stringify({ files, o }),
    );
    check(
      oj.hookSpecificOutput?.hookEventName === 'PostToolUseFailure' &&
        oj.hookSpecificOutput.additionalContext ===
          `Zorvane: the daemon is not reachable on 127.0.0.1:${p}, so this write was QUEUED in .zorvane/outbox/${files[0]} — it is not lost and is sent by itself when the daemon is back. Do not repeat it; carry on (the CLI also queues: zorvane outbox).`,
      'the queued note',
      o.out,
    );
    const other = run('outbox.sh', ['queue'], { input: cc('post-fail-bash.json'), env, port: p });
    check(other.out === '' && fs.readdirSync(box).length === 1, 'another tool failing queues nothing');
  }

  check(await m.start(), 'the daemon starts', m.output());
  const env = envFor(root);

  // The outbox is sent by the daemon's own flusher.
  {
    const r = run('outbox.sh', ['flush'], { env, port: m.port });
    const box = path.join(root, '.zorvane', 'outbox');
    const sent = await waitFor(async () => {
      const t = await m.tool('memory_get', { root, agent: 'tester', topic: 'Queue.Later' });
      return t.includes('Queued while the daemon was down') ? t : '';
    });
    check(r.code === 0 && r.out === '' && sent, 'outbox.sh flush: the queued write becomes a memory', sent);
    check(
      (fs.existsSync(box) ? fs.readdirSync(box) : []).filter((f) => f.endsWith('.json')).length === 0,
      'the outbox is empty after the flush',
    );
    const q = run('outbox.sh', ['queue'], {
      input: cc('post-fail-bash.json', root, (x) => (x.tool_name = 'mcp__zorvane__notes_set')),
      env,
      port: m.port,
    });
    check(q.out === '' && (fs.existsSync(box) ? fs.readdirSync(box) : []).filter((f) => f.endsWith('.json')).length === 0, 'GET /mcp answers 2xx: nothing queued');
  }

  // A whole Claude Code conversation, in order.
  {
    const dir = path.join(repo, 'tests/fixtures/hooks/claude-code/conversation');
    for (const f of fs.readdirSync(dir).sort()) {
      const event = f.split('.')[1];
      const r = run('session-track.sh', [event], { input: cc(`conversation/${f}`), env, port: m.port });
      check(r.code === 0 && r.err === '', `conversation ${f}: exit 0`, JSON.stringify(r));
    }
    const list = await waitFor(async () => {
      const s = await sessions();
      return s.length === 2 && s.every((x) => x.status === 'ended') ? s : null;
    }, 10000);
    const top = (list || []).find((s) => !s.parent);
    const child = (list || []).find((s) => s.parent);
    check(
      top && child && child.parent === top.id && top.agent_type === 'claude-code' && top.end_reason === 'logout' &&
        child.subagent_type === 'Explore',
      'one session, the sub-agent its child, both ended',
      JSON.stringify(await m.get(`/api/agents/sessions?root=${encodeURIComponent(root)}`)),
    );
  }

  // Gemini CLI and Codex sessions of their own type.
  for (const [host, start, stop] of [
    ['gemini', 'gemini/session-start.json', 'gemini/session-end.json'],
    ['codex', 'codex/session-start.json', 'codex/stop.json'],
  ]) {
    const r = run('session-track.sh', ['start', `--agent=${host}`], { input: fixture(start, root), env, port: m.port });
    const s = await waitFor(async () => (await sessions()).find((x) => x.agent_type === host));
    check(r.code === 0 && s, `${host}: a session of its own type`, JSON.stringify(await sessions()));
    run('session-track.sh', [stop.includes('end') ? 'end' : 'stop', `--agent=${host}`], { input: fixture(stop, root), env, port: m.port });
  }

  // The pre hint, in each host's form.
  for (const [host, args, event] of [
    ['claude-code', [], 'PreToolUse'],
    ['gemini', ['--agent=gemini', '--json'], 'BeforeTool'],
    ['codex', ['--agent=codex'], null],
  ]) {
    const input = cc('pre-grep.json', root, (x) => {
      x.session_id = `hint-${host}`;
      x.tool_input.pattern = 'Util';
    });
    const r = run('session-track.sh', ['pre', ...args], { input, env, port: m.port });
    if (event) {
      const j = JSON.parse(r.out || '{}');
      check(
        r.code === 0 && j.hookSpecificOutput?.hookEventName === event && /Util/.test(j.hookSpecificOutput.additionalContext),
        `pre hint for ${host} as ${event}`,
        r.out,
      );
    } else {
      check(r.code === 0 && r.out === '', 'no pre hint for codex', r.out);
    }
  }

  // session-start.sh against the daemon.
  {
    const envFile = path.join(tmp, 'claude.env');
    fs.writeFileSync(envFile, '');
    fs.rmSync(path.join(root, 'AGENTS.md'), { force: true });
    const r = run('session-start.sh', [], { input: cc('session-start-startup.json'), env: { ...env, CLAUDE_ENV_FILE: envFile }, port: m.port });
    check(r.code === 0 && r.out.startsWith('Zorvane: ') && !r.out.includes('where the code is NOW comes from the index'), 'session start: the daemon\'s own first line', r.out.slice(0, 300));
    const sid = JSON.parse(cc('session-start-startup.json')).session_id;
    check(
      fs.readFileSync(envFile, 'utf8') === `export ZORVANE_SESSION=${sid}\nexport ZORVANE_PROVIDER=claude-code\n`,
      'CLAUDE_ENV_FILE gets the two export lines',
      fs.readFileSync(envFile, 'utf8'),
    );
    const agents = await waitFor(() => fs.existsSync(path.join(root, 'AGENTS.md')));
    check(agents, 'session start runs agents-md.sh');
    fs.writeFileSync(envFile, '');
    run('session-start.sh', [], {
      input: cc('session-start-startup.json', root, (x) => (x.session_id = 'bad id$(x)')),
      env: { ...env, CLAUDE_ENV_FILE: envFile },
      port: m.port,
    });
    check(fs.readFileSync(envFile, 'utf8') === '', 'an unclean session id writes no export line');

    const lone = path.join(m.work, 'unregistered');
    fs.mkdirSync(lone, { recursive: true });
    const u = run('session-start.sh', [], { input: cc('session-start-startup.json', lone), env: envFor(lone), port: m.port });
    check(
      u.out ===
        `Zorvane is running on port ${m.port}, but this folder (${lone}) is not a registered Zorvane project. If the user wants Zorvane here, use the zorvane-setup skill to register it.\n`,
      'an unregistered folder: the one line',
      u.out,
    );
    const qroot = m.root('quote');
    const q = run('session-start.sh', [], { input: cc('session-start-startup.json', qroot), env: envFor(qroot), port: m.port });
    check(q.out.startsWith('Zorvane: '), 'a root holding a double quote reaches the daemon and resolves', q.out.slice(0, 200));
  }

  // prompt-memory.sh
  {
    const saved = await m.tool('memory_set', { root, agent: 'tester', topic: 'Billing.Invoices', summary: 'Invoices are rounded half-even in the billing module' });
    check(saved.startsWith('memory saved'), 'memory_set over MCP', saved);
    const ask = (prompt) =>
      run('prompt-memory.sh', [], { input: cc('prompt.json', root, (x) => (x.prompt = prompt)), env, port: m.port });
    const hit = ask('How are Billing Invoices rounded?');
    check(
      hit.out.startsWith('Zorvane: relevant project memory for this request (verified against the current code):\n') &&
        hit.out.includes('rounded half-even'),
      'a prompt naming the topic gets the header and the entry',
      hit.out,
    );
    const blank = ask('   ');
    check(blank.code === 0 && blank.out === '', 'a blank prompt prints nothing', blank.out);
    const miss = ask('qwxz vbnm plok');
    check(miss.code === 0 && miss.out === '', 'a miss prints nothing', miss.out);
    // Each prompt of the host session is a user request of the overview; the
    // next one ends it, a blank one records nothing.
    const ov = await m.get('/api/project/proj/overview');
    const asked = ((ov && ov.requests) || []).filter((r) => r.text === 'How are Billing Invoices rounded?' || r.text === 'qwxz vbnm plok');
    check(
      asked.length === 2 && asked[0].state === 'closed' && asked[0].to === asked[1].from && asked[1].state === 'open' && /-/.test(asked[1].session),
      'prompts are recorded as user requests, the second ending the first',
      JSON.stringify(ov && ov.requests),
    );

    // Once a day the AGENTS.md block is refreshed.
    const oroot = m.root('other');
    const marker = path.join(home, '.zorvane', 'agents-md-day', oroot.replace(/[^A-Za-z0-9]/g, '_'));
    run('prompt-memory.sh', [], { input: cc('prompt.json', oroot), env: envFor(oroot), port: m.port });
    const day = new Date();
    const today = `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
    const made = await waitFor(() => fs.existsSync(path.join(oroot, 'AGENTS.md')));
    check(made && fs.readFileSync(marker, 'utf8') === `${today}\n`, 'the day marker starts agents-md.sh', marker);
    fs.rmSync(path.join(oroot, 'AGENTS.md'));
    run('prompt-memory.sh', [], { input: cc('prompt.json', oroot), env: envFor(oroot), port: m.port });
    await sleep(1500);
    check(!fs.existsSync(path.join(oroot, 'AGENTS.md')), 'the same day does not start it again');
  }

  // edit-lock.sh against the daemon.
  {
    const file = (sid, extra = {}) =>
      cc('pre-edit.json', root, (x) => {
        x.session_id = sid;
        Object.assign(x, extra);
      });
    const a = 'aaaaaaaa-1111-2222-3333-444444444444';
    const b = 'bbbbbbbb-1111-2222-3333-444444444444';
    const lock = (op, input) => run('edit-lock.sh', [op], { input, env, port: m.port });
    const first = lock('acquire', file(a));
    check(first.code === 0 && first.err === '', 'the first session takes the lock', JSON.stringify(first));
    const second = lock('acquire', file(b));
    check(second.code === 2 && second.err.startsWith('Zorvane lock: ') && second.out === '', 'the second session is refused: exit 2', JSON.stringify(second));
    for (const op of ['release', 'release-failed']) {
      const r = lock(op, file(b));
      check(r.code === 0 && r.out === '' && r.err === '', `${op} never blocks`, JSON.stringify(r));
    }
    const sub = lock('acquire', file(a, { agent_id: 'sub42', agent_type: 'Explore' }));
    check(sub.code === 2, 'a sub-agent locks apart from its parent', JSON.stringify(sub));
    check(lock('release', file(a)).code === 0, 'the first session releases');
    const again = lock('acquire', file(b));
    check(again.code === 0 && again.err === '', 'after the release the second session gets it', JSON.stringify(again));
    lock('release', file(b));

    // Another agent's claim on the file: the edit goes on with the claim line.
    const cl = await rest({ base: m.base }, '/api/project/proj/claim', {
      method: 'POST',
      body: { paths: ['src/util.go'], note: 'util rework' },
      headers: { 'X-Zorvane-Agent': 'heron' },
    });
    const claimed = lock('acquire', cc('pre-edit.json', root, (x) => {
      x.session_id = a;
      x.tool_input.file_path = path.join(root, 'src/util.go');
    }));
    const cj = JSON.parse(claimed.out || '{}').hookSpecificOutput || {};
    check(
      cl.status === 200 && claimed.code === 0 && cj.hookEventName === 'PreToolUse' &&
        cj.additionalContext?.startsWith('Zorvane claim: ') && cj.additionalContext.includes('heron'),
      "another agent's claim: the claim line as context",
      claimed.out,
    );
  }

  // subagent-start.sh against the daemon.
  {
    const sid = 'cafe0000-1111-2222-3333-444444444444';
    const queue = path.join(tmp, `zorvane-subagent-${sid}.q`);
    const remember = (type, prompt) =>
      run('subagent-start.sh', ['remember'], {
        input: cc('pre-task.json', root, (x) => {
          x.session_id = sid;
          x.tool_input = { description: 'd', prompt, subagent_type: type };
        }),
        env,
        port: m.port,
      });
    const start = (type) =>
      run('subagent-start.sh', ['start'], {
        input: JSON.stringify({ session_id: sid, hook_event_name: 'SubagentStart', agent_id: `id-${type}`, agent_type: type, cwd: root }),
        env,
        port: m.port,
      });
    remember('Explore', 'Find the callers of Util in src');
    remember('Plan', 'Plan the "rename" of main\nstep by step');
    check((fs.statSync(queue).mode & 0o777) === 0o600, 'the queue is private (0600)');
    const plan = start('Plan');
    const pj = JSON.parse(plan.out || '{}').hookSpecificOutput || {};
    check(
      pj.hookEventName === 'SubagentStart' && pj.additionalContext.startsWith('=== AGENT BRIEF'),
      'the brief comes from the daemon',
      plan.out.slice(0, 300),
    );
    check(fs.readFileSync(queue, 'utf8') === 'Explore\tFind the callers of Util in src\n', 'exactly the Plan line was taken', fs.readFileSync(queue, 'utf8'));
    start('Explore');
    check(fs.existsSync(queue) && fs.readFileSync(queue, 'utf8') === '', 'an emptied queue stays an empty file');

    // A queue that is a link, or another account's file, is never used.
    fs.rmSync(queue);
    const elsewhere = path.join(tmp, 'elsewhere');
    fs.writeFileSync(elsewhere, '');
    fs.symlinkSync(elsewhere, queue);
    remember('Explore', 'secret task');
    check(fs.readFileSync(elsewhere, 'utf8') === '', 'a linked queue is not written');
    fs.rmSync(queue);
    if (process.getuid && process.getuid() === 0) {
      fs.writeFileSync(queue, 'Explore\tplanted task\n', { mode: 0o600 });
      fs.chownSync(queue, 65534, 65534);
      remember('Explore', 'secret task');
      start('Explore');
      check(fs.readFileSync(queue, 'utf8') === 'Explore\tplanted task\n', "another account's queue is neither read nor written");
      fs.rmSync(queue);
    }
  }

  // agents-md.sh against the daemon.
  {
    const oroot = m.root('other');
    const A = path.join(oroot, 'AGENTS.md');
    const C = path.join(oroot, 'CLAUDE.md');
    const md = () => run('agents-md.sh', [], { env: envFor(oroot), port: m.port });
    for (const f of [A, C]) fs.rmSync(f, { force: true });
    fs.writeFileSync(A, '# Notes\n\nmine\n<!-- zorvane:start -->\nold block\n<!-- zorvane:end -->\n\ntail text\n');
    md();
    const text = fs.readFileSync(A, 'utf8');
    const block = (await m.tool('memory_get', { root: oroot, agent: 'tester', brief_block: true })).trim();
    const inner = text.split('<!-- zorvane:start -->\n')[1]?.split('<!-- zorvane:end -->')[0] || '';
    const want = block.replace(/^[\s\S]*?<!-- zorvane:start -->\n?/, '').replace(/\n?<!-- zorvane:end -->[\s\S]*$/, '').replace(/^\n|\n$/g, '');
    check(
      text.startsWith('# Notes\n\nmine\n<!-- zorvane:start -->\n') && text.endsWith('<!-- zorvane:end -->\n\ntail text\n') &&
        inner === want + '\n' && inner.includes('## Zorvane project memory'),
      'only the lines between the markers change, to the daemon\'s block',
      text.slice(0, 400),
    );
    check(fs.readFileSync(C, 'utf8') === '@AGENTS.md\n', 'a missing CLAUDE.md is created with the import line');
    const before = fs.statSync(A).mtimeMs;
    await sleep(30);
    md();
    check(fs.readFileSync(A, 'utf8') === text && fs.statSync(A).mtimeMs === before, 'a second run keeps bytes and mtime');
    fs.writeFileSync(C, '# Claude\n  @./AGENTS.md \r\n');
    md();
    check(fs.readFileSync(C, 'utf8') === '# Claude\n  @./AGENTS.md \r\n', 'a CLAUDE.md that imports AGENTS.md is untouched');
    fs.writeFileSync(C, '# Claude only');
    md();
    check(fs.readFileSync(C, 'utf8').startsWith('# Claude only\n\n<!-- zorvane:start -->\n'), 'a CLAUDE.md without the import gets the block');
    fs.rmSync(C);
    fs.symlinkSync('AGENTS.md', C);
    fs.writeFileSync(A, 'plain\n');
    md();
    check(fs.lstatSync(C).isSymbolicLink() && fs.readFileSync(A, 'utf8').split('<!-- zorvane:start -->').length === 2, 'CLAUDE.md linked to AGENTS.md stays a link, the block written once');
    fs.rmSync(C);
    const outside = path.join(tmp, 'outside.md');
    fs.writeFileSync(outside, 'outside\n');
    fs.rmSync(A);
    fs.symlinkSync(outside, A);
    md();
    check(fs.readFileSync(outside, 'utf8') === 'outside\n' && fs.lstatSync(A).isSymbolicLink(), 'a link out of the root is not written');
    fs.rmSync(A);
    const lone = path.join(m.work, 'unregistered');
    md.call(null);
    const u = run('agents-md.sh', [], { env: envFor(lone), port: m.port });
    check(u.out === '' && !fs.existsSync(path.join(lone, 'AGENTS.md')), 'an unregistered folder: nothing written');
  }

  // The faults only the stub can show.
  {
    const sp = st.port;
    const senv = envFor(root);
    // A stall: post and post-fail return before it; the lock warns.
    st.set({ '/hook': { delay: 3 }, '/mcp': { delay: 3 }, '/api/health': { status: 200, body: '{}' } });
    for (const ev of ['post', 'post-fail']) {
      const r = run('session-track.sh', [ev], { input: cc('post-read.json'), env: senv, port: sp });
      check(r.code === 0 && r.out === '' && r.ms < 2500, `${ev} returns before a 3 s stall`, JSON.stringify(r));
    }
    const lockr = run('edit-lock.sh', ['acquire'], { input: cc('pre-edit.json'), env: senv, port: sp });
    const lj = JSON.parse(lockr.out || '{}').hookSpecificOutput || {};
    check(
      lockr.code === 0 && lockr.ms < 2900 &&
        lj.additionalContext ===
          'Zorvane lock: NO LOCK was taken on this file - Zorvane did not answer the lock request within 1.5 s (in a Team project the realtime link may be down). A teammate may be editing it: check before overwriting, and prefer to retry the edit in a moment.',
      'a stalled lock: NO LOCK with the slow reason, exit 0',
      JSON.stringify(lockr),
    );

    // Recorded bodies.
    st.set({ '*': { body: st.toolText('ok') } });
    st.clear();
    const sid = JSON.parse(cc('pre-edit.json')).session_id;
    const paths = [
      [{ file_path: '/p/a.go' }, '/p/a.go'],
      [{ notebook_path: '/p/b.ipynb', path: '/p/x' }, '/p/b.ipynb'],
      [{ path: '/p/c.go' }, '/p/c.go'],
    ];
    for (const [ti, want] of paths) {
      st.clear();
      run('edit-lock.sh', ['acquire'], { input: cc('pre-edit.json', root, (x) => (x.tool_input = ti)), env: senv, port: sp });
      const a = JSON.parse(st.requests()[0]?.body || '{}').params?.arguments || {};
      check(a.path === want && a.op === 'acquire' && a.agent === `session-${sid.slice(0, 12)}` && a.zv_session === sid, `lock path from ${Object.keys(ti)[0]}`, JSON.stringify(a));
    }
    st.clear();
    run('edit-lock.sh', ['release-failed'], { input: cc('pre-edit.json'), env: senv, port: sp });
    const rf = JSON.parse(st.requests()[0]?.body || '{}').params?.arguments || {};
    check(rf.op === 'release' && rf.failed === true, 'release-failed is a release with failed', JSON.stringify(rf));

    // Start fields and the API flag.
    st.clear();
    run('session-start.sh', [], {
      input: cc('session-start-resume.json', root, (x) => {
        x.model = 'claude-opus-4-1@2025/x:1m]';
        x.seconds_since_last_response = 420;
        x.prompt_cache_likely_expired = true;
      }),
      env: { ...senv, ANTHROPIC_API_KEY: 'x' },
      port: sp,
    });
    const sa = JSON.parse(st.requests().find((q) => q.path === '/mcp')?.body || '{}').params?.arguments || {};
    check(
      sa.start_source === 'resume' && sa.start_model === 'claude-opus-4-1@2025/x:1m]' && sa.start_seconds_since === 420 &&
        sa.start_cache_expired === true && sa.start_api === true && sa.zv_budget_ms === 8000 && sa.zv_session,
      'the start fields and start_api reach the daemon',
      JSON.stringify(sa),
    );

    // The session-start cap, to the character.
    const note = '[truncated - call memory_get with the topic for the whole memory]';
    for (const [len, cut] of [
      [9300, false],
      [9301, true],
    ]) {
      const text = 'Zorvane: ' + 'x'.repeat(len - 9);
      st.set({ '/mcp': { body: st.toolText(text) } });
      const r = run('session-start.sh', [], { input: cc('session-start-startup.json'), env: senv, port: sp });
      const printed = r.out.slice(0, -1);
      check(
        cut ? printed.length <= 9300 && printed.endsWith('\n' + note) && printed.startsWith('Zorvane: x') : printed === text,
        `a memory of ${len} characters is ${cut ? 'cut with the note' : 'printed whole'}`,
        `${printed.length}`,
      );
    }
    // The sub-agent brief cap.
    const brief = '=== AGENT BRIEF: x ===\n' + 'y'.repeat(9500);
    st.set({ '/mcp': { body: st.toolText(brief) } });
    const b = run('subagent-start.sh', ['start'], { input: cc('subagent-pre-read.json'), env: senv, port: sp });
    const bt = JSON.parse(b.out || '{}').hookSpecificOutput?.additionalContext || '';
    check(bt.length <= 9300 && bt.endsWith('\n[truncated - memory_get{kind:"brief"} for the whole brief]'), 'the brief is cut at 9300 with the note', `${bt.length}`);

    // A daemon without briefs: the fallback memory, cut at 6000 with its note.
    st.set({ '/mcp': { body: st.toolText('newest memory: ' + 'z'.repeat(7000)) } });
    const fbq = path.join(tmp, `zorvane-subagent-${JSON.parse(cc('subagent-pre-read.json')).session_id}.q`);
    fs.writeFileSync(fbq, 'Explore\tFind the callers\n', { mode: 0o600 });
    const fb = run('subagent-start.sh', ['start'], { input: cc('subagent-pre-read.json'), env: senv, port: sp });
    const ft = JSON.parse(fb.out || '{}').hookSpecificOutput?.additionalContext || '';
    check(
      ft.startsWith('This is the project memory the main session received.') && ft.includes('\nRelevant to your task:\nnewest memory: ') &&
        ft.length <= 6000 && ft.endsWith('\n[truncated - call memory_get with the topic for the whole memory]'),
      'a daemon without briefs: the introduction, the relevant and the newest memory, cut at 6000',
      `${ft.length} ${ft.slice(0, 120)}`,
    );
    fs.rmSync(fbq, { force: true });

    // agents-md.sh writes nothing for a refusal or a block of an older daemon.
    for (const text of ['⛔ refused: not for you\n## Zorvane project memory', '## Zorvane project memory\nLast update 2026-01-01']) {
      st.set({ '/mcp': { body: st.toolText(text) } });
      const d = fs.mkdtempSync(path.join(tmp, 'md-'));
      run('agents-md.sh', [], { env: envFor(d), port: sp });
      check(fs.readdirSync(d).length === 0, `agents-md.sh writes nothing for ${JSON.stringify(text.slice(0, 14))}`);
    }

    // Inputs that are never sent.
    st.set({ '*': { body: st.toolText('ok') } });
    for (const [what, input] of [
      ['not one object', '[1,2]'],
      ['too big', JSON.stringify({ session_id: 's', x: 'a'.repeat(262144) })],
    ]) {
      st.clear();
      run('session-track.sh', ['stop'], { input, env: senv, port: sp });
      check(st.requests().length === 0, `an input ${what} is never sent`);
    }
    // The end is handed to a detached copy; a longer one is dropped.
    for (const [size, sent] of [
      [16000, true],
      [17000, false],
    ]) {
      st.clear();
      const input = JSON.stringify({ session_id: 'end-size', hook_event_name: 'SessionEnd', reason: 'other', pad: 'p'.repeat(size) });
      const r = run('session-track.sh', ['end'], { input, env: senv, port: sp });
      const got = await waitFor(() => st.requests().length > 0, sent ? 10000 : 1500);
      const args = JSON.parse(st.requests()[0]?.body || '{}').params?.arguments || {};
      check(r.code === 0 && r.ms < 2500 && (sent ? got && args.event === 'end' && args.hook?.pad?.length === size : !got), `an end of ${size} characters is ${sent ? 'sent by a detached copy' : 'dropped'}`);
    }
    // A root with a blank and & arrives URL-encoded; nothing to flush, nothing sent.
    const odd = path.join(tmp, 'a b&c');
    fs.mkdirSync(path.join(odd, '.zorvane', 'outbox'), { recursive: true });
    st.clear();
    run('outbox.sh', ['flush'], { env: envFor(odd), port: sp });
    check(st.requests().length === 0, 'flush with no .json file sends nothing');
    fs.writeFileSync(path.join(odd, '.zorvane', 'outbox', '1-2.hook.json'), '{}');
    run('outbox.sh', ['flush'], { env: envFor(odd), port: sp });
    const fl = st.requests()[0] || {};
    check(fl.method === 'POST' && fl.path === `/api/outbox/flush?root=${odd.replaceAll(' ', '%20').replaceAll('&', '%26')}`, 'the root arrives URL-encoded', fl.path);
    // GET /mcp answering 4xx: the failure is the agent's to read.
    st.set({ '/mcp': { status: 405, body: '{}' } });
    const q = run('outbox.sh', ['queue'], {
      input: cc('post-fail-bash.json', odd, (x) => (x.tool_name = 'mcp__zorvane__memory_set')),
      env: envFor(odd),
      port: sp,
    });
    check(q.out === '' && fs.readdirSync(path.join(odd, '.zorvane', 'outbox')).length === 1, 'GET /mcp answers 4xx: nothing queued');
    // A root holding a backslash and a quote still makes valid JSON.
    st.set({ '*': { body: st.toolText('Zorvane: fine') } });
    st.clear();
    const weird = path.join(tmp, 'q"uo\\te');
    fs.mkdirSync(weird);
    run('session-start.sh', [], { input: cc('session-start-startup.json', '/x'), env: envFor(weird), port: sp });
    let parsed = null;
    try {
      parsed = JSON.parse(st.requests().find((x) => x.path === '/mcp')?.body || '');
    } catch {
      parsed = null;
    }
    check(parsed && parsed.params.arguments.root === weird.replaceAll('\\', '/'), 'a root with " and \\ is sent as valid JSON', JSON.stringify(parsed?.params?.arguments?.root));
  }

  // The proxy, driven by the npm MCP client.
  await proxyCases({ check, m, st, npmDir });
} finally {
  st.stop();
  await m.dispose();
  fs.rmSync(tmp, { recursive: true, force: true });
}

console.log(counts.failures ? `hooks_e2e: ${counts.failures} failure(s)` : 'hooks_e2e: all passed');
process.exit(counts.failures ? 1 : 0);
