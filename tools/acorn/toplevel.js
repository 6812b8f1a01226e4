#!/usr/bin/env node
// Test tool: reads JavaScript files with acorn and prints, per file, one JSON
// line with the declarations the JavaScript reader records at the top level:
// functions, classes with their methods, exported declarations, variables
// and function assignments, and the import statements.
//
//   node tools/acorn/toplevel.js < file-list      (one path per line)
//
// acorn is found through ZV_ACORN_DIR (a node_modules folder), else the
// tests/npm/node_modules folder of this checkout.
'use strict';

const fs = require('fs');
const path = require('path');

const modules = process.env.ZV_ACORN_DIR ||
    path.join(__dirname, '..', '..', 'tests', 'npm', 'node_modules');
const acorn = require(require.resolve('acorn', {paths: [modules]}));

// Names the reader never records as calls.
const CALL_KEYWORDS = new Set([
  'if', 'for', 'console', 'JSON', 'Math', 'Object', 'Array', 'while', 'switch', 'catch', 'return',
  'typeof', 'instanceof', 'do', 'else', 'await', 'case', 'delete', 'void', 'in', 'of', 'function',
  'with',
]);

// 1-based line of a byte offset: acorn reports lines of its own, but counts
// U+2028/U+2029 and lone CR as line breaks, while the reader splits at "\n".
function lineIndex(buf) {
  const starts = [0];
  for (let i = 0; i < buf.length; i++) {
    if (buf[i] === 0x0a) starts.push(i + 1);
  }
  return (offset) => {
    let lo = 0, hi = starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (starts[mid] <= offset) lo = mid; else hi = mid - 1;
    }
    return lo + 1;
  };
}

// acorn's offsets count UTF-16 code units; the reader's count bytes.
function byteOffsets(text) {
  const map = new Uint32Array(text.length + 1);
  let b = 0;
  for (let i = 0; i < text.length; i++) {
    map[i] = b;
    const c = text.charCodeAt(i);
    if (c < 0x80) b += 1;
    else if (c < 0x800) b += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      map[i + 1] = b;
      b += 4;
      i++;
    } else b += 3;
  }
  map[text.length] = b;
  return map;
}

function parse(text) {
  const opts = {
    ecmaVersion: 'latest',
    allowHashBang: true,
    allowReturnOutsideFunction: true,
    allowAwaitOutsideFunction: true,
    allowImportExportEverywhere: true,
  };
  try {
    return acorn.parse(text, Object.assign({sourceType: 'module'}, opts));
  } catch (e) {
    return acorn.parse(text, Object.assign({sourceType: 'script'}, opts));
  }
}

function describe(file) {
  const buf = fs.readFileSync(file);
  const text = buf.toString('utf8');
  let ast;
  try {
    ast = parse(text);
  } catch (e) {
    return {file, ok: false, error: String(e.message)};
  }
  const bytes = byteOffsets(text);
  const lineOf = lineIndex(buf);
  const slice = (n) => buf.subarray(bytes[n.start], bytes[n.end]).toString('utf8');
  const span = (n) => ({line: lineOf(bytes[n.start]), end_line: lineOf(Math.max(bytes[n.end] - 1, bytes[n.start]))});
  const isFn = (n) => n && (n.type === 'ArrowFunctionExpression' ||
                            (n.type === 'FunctionExpression' && !n.generator));

  // The names called inside a subtree, each once, in source order, as the
  // reader records them (a tagged template is a call in the reader's grammar).
  const callsOf = (root) => {
    const out = [];
    const seen = new Set();
    const stack = [root];
    while (stack.length) {
      const n = stack.pop();
      let callee = null;
      if (n.type === 'CallExpression') callee = n.callee;
      else if (n.type === 'TaggedTemplateExpression') callee = n.tag;
      if (callee) {
        let name = '';
        if (callee.type === 'Identifier') name = callee.name;
        else if (callee.type === 'MemberExpression' && !callee.computed) name = slice(callee.property);
        if (name && !CALL_KEYWORDS.has(name) && !seen.has(name)) {
          seen.add(name);
          out.push(name);
        }
      }
      const kids = [];
      for (const key of Object.keys(n)) {
        const v = n[key];
        if (Array.isArray(v)) {
          for (const c of v) if (c && typeof c.type === 'string') kids.push(c);
        } else if (v && typeof v.type === 'string' && key !== 'loc') {
          kids.push(v);
        }
      }
      kids.sort((a, b) => a.start - b.start);
      for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]);
    }
    return out;
  };

  const fnDecl = (n) =>
    Object.assign({name: n.id ? n.id.name : '', kind: 'function'}, span(n), {calls: callsOf(n)});
  const classDecl = (n) => {
    const methods = [];
    for (const m of n.body.body) {
      if (m.type !== 'MethodDefinition') continue;
      const key = m.computed ? '[' + slice(m.key) + ']' : slice(m.key);
      methods.push(Object.assign({name: key}, span(m), {calls: callsOf(m)}));
    }
    return Object.assign({name: n.id ? n.id.name : '', kind: 'class'}, span(n), {methods});
  };
  const varDecl = (n) => {
    const out = [];
    for (const d of n.declarations) {
      if (!d.init) continue;
      if (isFn(d.init)) {
        out.push(Object.assign({name: slice(d.id), kind: 'function'}, span(d),
                               {calls: callsOf(d.init)}));
      } else {
        out.push({name: slice(d.id), kind: 'variable', line: span(d).line});
      }
    }
    return out;
  };

  const symbols = [];
  const imports = [];
  for (const st of ast.body) {
    switch (st.type) {
      case 'ImportDeclaration':
        imports.push(slice(st).trim());
        break;
      case 'FunctionDeclaration':
        symbols.push(fnDecl(st));
        break;
      case 'ClassDeclaration':
        symbols.push(classDecl(st));
        break;
      case 'VariableDeclaration':
        symbols.push(...varDecl(st));
        break;
      case 'ExportNamedDeclaration':
      case 'ExportDefaultDeclaration': {
        const d = st.declaration;
        if (!d) break;
        if (d.type === 'FunctionDeclaration' && !d.generator && d.id) symbols.push(fnDecl(d));
        else if (d.type === 'ClassDeclaration' && d.id) symbols.push(classDecl(d));
        else if (d.type === 'VariableDeclaration') {
          const vs = varDecl(d);
          if (vs.length) symbols.push(vs[0]);
        }
        break;
      }
      case 'ExpressionStatement': {
        const e = st.expression;
        if (e.type !== 'AssignmentExpression' || e.operator !== '=' || !isFn(e.right)) break;
        let name = '';
        if (e.left.type === 'Identifier') name = e.left.name;
        else if (e.left.type === 'MemberExpression' && !e.left.computed) name = slice(e.left.property);
        if (name) {
          symbols.push(Object.assign({name, kind: 'function'}, span(st), {calls: callsOf(e.right)}));
        }
        break;
      }
    }
  }
  return {file, ok: true, imports, symbols};
}

const input = fs.readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
const out = [];
for (const file of input) {
  let rec;
  try {
    rec = describe(file);
  } catch (e) {
    rec = {file, ok: false, error: String(e && e.message)};
  }
  out.push(JSON.stringify(rec));
}
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
