// The shared definitions of _lib.sh, each called in a bash that sources it.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { scripts } from './machine.mjs';

// bash(code, env): the output of CODE after sourcing _lib.sh.
function bash(code, env = {}, args = []) {
  const r = spawnSync('bash', ['-c', `. "${path.join(scripts, '_lib.sh')}"\n${code}`, 'lib', ...args], {
    env: { PATH: process.env.PATH, LANG: 'C.UTF-8', HOME: '/nonexistent', ...env },
    encoding: 'utf8',
  });
  return r.stdout;
}

export async function libCases(check) {
  const port = 'zv_init "$@"; printf %s "$ZV_PORT"';
  for (const [env, args, want] of [
    [{}, [], '8766'],
    [{ ZORVANE_PORT: '9001' }, [], '9001'],
    [{ ZORVANE_PORT: '9001', CLAUDE_PLUGIN_OPTION_PORT: '9002' }, [], '9002'],
    [{ CLAUDE_PLUGIN_OPTION_PORT: '9002' }, ['--port=9003', '--port=9004'], '9004'],
    [{}, ['--port='], '8766'],
    [{ ZORVANE_PORT: '90x1' }, [], '8766'],
    [{}, ['--port=12ab'], '8766'],
  ]) {
    const got = bash(port, env, args);
    check(got === want, `port ${JSON.stringify(env)} ${args.join(' ')} -> ${want}`, got);
  }
  const fake = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-hooks-bin-'));
  fs.writeFileSync(path.join(fake, 'cygpath'), '#!/bin/sh\n[ "$1" = -m ] && printf "C:/cyg%s\\n" "$2"\n', { mode: 0o755 });
  const rootOf = 'zv_init; printf %s "$ZV_ROOT"';
  for (const [env, want] of [
    [{ CLAUDE_PROJECT_DIR: '/a', CODEX_PROJECT_DIR: '/b', GEMINI_PROJECT_DIR: '/c' }, '/a'],
    [{ CODEX_PROJECT_DIR: '/b', GEMINI_PROJECT_DIR: '/c' }, '/b'],
    [{ GEMINI_PROJECT_DIR: '/c' }, '/c'],
    [{ CLAUDE_PROJECT_DIR: 'E:\\src\\app' }, 'E:/src/app'],
    [{ CLAUDE_PROJECT_DIR: 'E:' }, 'E:'],
    [{ CLAUDE_PROJECT_DIR: '/e/src/app' }, '/e/src/app'],
    [{ CLAUDE_PROJECT_DIR: '/e/src/app', MSYSTEM: 'MINGW64' }, 'E:/src/app'],
    [{ CLAUDE_PROJECT_DIR: '/e', MSYSTEM: 'MINGW64' }, 'E:/'],
    [{ CLAUDE_PROJECT_DIR: '/home/u/app', PATH: `${fake}:${process.env.PATH}` }, 'C:/cyg/home/u/app'],
  ]) {
    const got = bash(rootOf, env);
    check(got === want, `root ${JSON.stringify(env).slice(0, 80)} -> ${want}`, got);
  }
  fs.rmSync(fake, { recursive: true, force: true });
  check(bash('zv_init; echo reached', { CLAUDE_PROJECT_DIR: '/a\nb' }) === '', 'a root holding a line feed ends the script');
  check(bash(`zv_init; printf %s "$PWD=$ZV_ROOT"`, {}).split('=').every((x, _, a) => x === a[0]), 'the current folder when the host names none');

  // zv_cut_json at broken escapes.
  for (const [text, max, want] of [
    ['abcdef', 4, 'abcd'],
    ['ab\\u00e9', 6, 'ab'],
    ['ab\\u00e9', 8, 'ab\\u00e9'],
    ['ab\\\\u00e9', 6, 'ab\\\\u0'],
    ['ab\\"c', 3, 'ab'],
    ['ab\\\\c', 4, 'ab\\\\'],
    ['ab\\\\\\nc', 5, 'ab\\\\'],
  ]) {
    const got = bash('zv_cut_json "$1" "$2"; printf %s "$REPLY"', {}, [text, String(max)]);
    check(got === want, `zv_cut_json ${JSON.stringify(text)} ${max}`, got);
  }
  // zv_text_v and its escapes.
  for (const [resp, want] of [
    ['{"result":{"content":[{"type":"text","text":"a\\\\b \\"q\\" l1\\nl2\\tt\\r \\/ \\u003ctag\\u003e \\u0026"}]}}', 'a\\b "q" l1\nl2\tt / <tag> &'],
    ['{"result":{"content":[{"type":"text","text":"no"}],"isError": true}}', 'FAIL'],
    ['{"error":{"text":"x"}}', 'FAIL'],
  ]) {
    const got = bash('zv_text_v "$1" && printf %s "$REPLY" || printf FAIL', {}, [resp]);
    check(got === want, `zv_text_v ${resp.slice(0, 50)}`, JSON.stringify(got));
  }
  // zv_jraw skips a key not followed by a string.
  for (const [input, key, want] of [
    ['{"prompt":{"x":1},"a":"prompt","prompt" : "it\\"s"}', 'prompt', 'it\\"s'],
    ['{"n":"path","path":12,"file_path":"/a","path":"/b"}', 'path', '/b'],
    ['{"x":1}', 'path', 'FAIL'],
    ['{"p":"abcdef"}', 'p', 'abc'],
  ]) {
    const got = bash('zv_jraw "$1" "$2" "${3:-4000}" && printf %s "$REPLY" || printf FAIL', {}, [input, key, key === 'p' ? '3' : '']);
    check(got === want, `zv_jraw ${input.slice(0, 40)} ${key}`, got);
  }
  check(bash('zv_jstr \'{"id":"a\\\\b"}\' id && printf %s "$REPLY" || printf FAIL') === 'FAIL', 'zv_jstr: a value with a backslash is absent');
  // The fragments.
  for (const [input, want] of [
    ['{"session_id":"s-1","agent_id":"a.1","agent_type":"Explore:x"}', ',"zv_session":"s-1","zv_agent":"gemini","zv_subagent":"a.1","zv_subagent_type":"Explore:x"'],
    ['{"session_id":"s-1","agent_id":"a 1","agent_type":"Explore"}', ',"zv_session":"s-1","zv_agent":"gemini"'],
    ['{"session_id":"s-1","agent_id":"a1","agent_type":"Ex plore"}', ',"zv_session":"s-1","zv_agent":"gemini","zv_subagent":"a1","zv_subagent_type":""'],
    ['{"session_id":"s-1","agent_type":"Explore"}', ',"zv_session":"s-1","zv_agent":"gemini"'],
    ['{"session_id":"s 1"}', ''],
  ]) {
    const got = bash('zv_sf_build "$1" gemini; printf %s "$REPLY"', {}, [input]);
    check(got === want, `zv_sf_build ${input}`, got);
  }
  check(
    bash('ZV_JSON=1; zv_emit PreToolUse "$1"', {}, ['a "b"\n\tc\\']) ===
      '{"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a \\"b\\"\\n\\tc\\\\"}}\n',
    'zv_emit in JSON mode',
  );
  check(bash('zv_init --agent=Bad!; printf %s "$ZV_AGENT"') === 'other', 'an agent name with other characters becomes "other"');
}
