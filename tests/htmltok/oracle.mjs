// The HTML tokenizer against parse5-sax-parser: for every case of a hand-made
// corpus and a few thousand random mixes of fragments, the stream of start tags
// (name, attributes, self-closing flag), end tags and text must be the same.
//
// Usage: node oracle.mjs HTMLTOK_DUMP TESTS_NPM_DIR
//
// Left out of the corpus, because our tokenizer differs there on purpose: svg
// and math content (parse5 follows the foreign-content rules of tree
// building), NUL characters, script content holding "<!--" (read as plain raw
// text here), self-closing raw-text start tags (they do not switch state here)
// and <image> (which parse5 renames). Two tree-building habits of parse5 are
// undone before comparing: a line feed right after <pre>, <textarea> or
// <listing> is dropped by parse5, and adjacent text events are joined.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { missing } from '../testing/require.mjs';

const [dump, npmDir] = process.argv.slice(2);
if (!dump || !npmDir) {
  console.error('usage: node oracle.mjs HTMLTOK_DUMP TESTS_NPM_DIR');
  process.exit(2);
}

let SAXParser;
try {
  ({ SAXParser } = await import(
    pathToFileURL(join(npmDir, 'node_modules/parse5-sax-parser/dist/index.js')).href
  ));
} catch (e) {
  missing('parse5-sax-parser in ' + npmDir + ' (run scripts/setup)');
}

const hand = [
  // plain markup, case and attributes
  '<div class="a">x</div>',
  '<DIV CLASS="A" Id=B>Y</DIV>',
  '<p>a<br/>b<br>c</p>',
  '<div/>',
  '</div>',
  '<a <b>',
  '</>',
  '<a href="#x" href="#y" HREF=z>dup</a>',
  '<x a=1 b=2 a=3 B=4 c>',
  '<input name=a value=\'v\' checked disabled=>',
  '<input value="a"b=c>',
  '<img src=x/>',
  '<img src="x"/>',
  '<a href=x?y=1&z=2>',
  '<p =x>',
  '<p a="1"b>',
  '<p a\'b"c<d=e>',
  '<p a=`x`>',
  '<p/x>',
  '<p / >',
  '<p\tclass=a\nid=b\fx=y>',
  '<3>',
  '< p>',
  '</3>',
  '</ p>',
  '</p class=x>',
  '</p/>',
  '<?xml version="1.0"?>after',
  'a < b > c',
  'a <= b',
  '<<p>>',
  // raw text
  '<style>p{color:red}</style>',
  '<style>a</p>b</style>',
  '<STYLE>x</STYLE >y',
  '<style>x</styles>y</style>',
  '<style>x</style',
  '<style>x</sty',
  '<style>&amp;</style>',
  '<title>a &amp; <b>b</b></title>',
  '<textarea><b>x</b>&lt;</textarea>',
  '<textarea>x</TEXTAREA>',
  '<script>if (a < b) x = "</p>";</script>',
  '<script>x</script >',
  '<xmp><p>x</p></xmp>',
  '<iframe><p></iframe>',
  '<noembed><b></noembed>',
  '<noframes><b></noframes>',
  '<noscript><b></noscript>',
  '<plaintext><p>x</plaintext></p>',
  '<textarea>\nfirst</textarea>',
  '<pre>\n\nx</pre>',
  // references in text
  '&amp; &lt; &gt; &quot; &apos;',
  '&amp &lt &gt &copy',
  '&ampx &notit; &notin; &not',
  '&AMP; &Amp; &amp;amp;',
  '&CounterClockwiseContourIntegral; &CounterClockwiseContourIntegralX',
  '&unknown; &;; & x &#; &#x; &#xg; &#a',
  '&#65; &#x41; &#X41 &#065 &#x0041;',
  '&#0; &#x0; &#1114111; &#1114112; &#xD800; &#xDFFF; &#99999999999999999999;',
  '&#128; &#x80; &#x81; &#x8D; &#x9F; &#150;',
  '&#13; &#x0D; &#10; &#9;',
  '&#xFFFE; &#x1F600; &#128512;',
  '&lt;script&gt;',
  '&NotNestedGreaterGreater; &nGt; &acE;',
  // references in attributes
  '<a title="&amp;" b=\'&lt;\' c=&gt;>',
  '<a href="?a=1&amp=2&ampx=3&amp;y=4">',
  '<a t="&not=1" u="&notx" v="&not;x" w="&not x" x="&not">',
  '<a t=&amp=1 u=&ampx v=&amp;x>',
  '<a t="&#65;&#x42;&#67&#x44">',
  '<a t="&#0;&#x110000;&#xD800;&#128;">',
  '<a t="&copy2" u="&copy;2" v="&copy">',
  // comments and declarations
  '<!-- c -->x',
  '<!---->x',
  '<!--->x',
  '<!-->x',
  '<!-- a -- b -->x',
  '<!-- a --!>x',
  '<!-- <!-- nested --> -->',
  '<!--x--!y-->z',
  '<!-- <!-->x',
  '<!--a<!--b-->c',
  '<!--<!--->x',
  '<!DOCTYPE html>x',
  '<!doctype html PUBLIC "a>b" "c">x',
  '<!DOCTYPE>x',
  '<!DOCTYPEhtml>x',
  '<![CDATA[a<b>c]]>d',
  '<!x>y',
  '<!>y',
  '<!- x>y',
  'a<!--',
  'a<!-- x',
  'a<!-- x -',
  'a<!-- x --',
  'a<!-- x --!',
  // input ending inside things
  'a<',
  'a</',
  'a<d',
  'a<div',
  'a<div ',
  'a<div cl',
  'a<div class',
  'a<div class=',
  'a<div class="x',
  "a<div class='x",
  'a<div class=x',
  'a<div class="x"',
  'a<div/',
  'a</div',
  'a</div x="',
  'a<!DOCTYPE html',
  'a&',
  'a&am',
  'a&#',
  'a&#x',
  'a&#12',
  '<textarea>a</textar',
  '<title>a<',
  // line ends and text
  'a\r\nb\rc\n\rd',
  '<p\r\nclass="a\rb">x\r</p>',
  'é ü € 😀',
  '<p title="é😀">ñ</p>',
];

// Random mixes of fragments.
const fragments = [
  '<div>', '</div>', '<p class="a">', '<P CLASS=B>', '</P>', '<span id=x>', '</span>',
  'text', ' ', '\n', '\r\n', 'é', '<', '>', '</', '</>', '"', "'", '=', '&',
  '&amp;', '&amp', '&ampx', '&notin;', '&notit;', '&lt', '&#65;', '&#x41', '&#0;', '&#128;',
  '&#xD800;', '&#1114112;', '&#', '&#x', '&bogus;',
  '<!-- c -->', '<!--', '-->', '--', '<!DOCTYPE html>', '<![CDATA[x]]>', '<?pi?>',
  '<br/>', '<br>', '<hr />', '<a href="#x&amp;y">', '</a>', "<input name=a value='&lt;'>",
  '<input type=checkbox checked>', '<img src=x alt="a&b">', '<x y z=1 y=2 Z=3>',
  '<b>', '</b>', '<a <b>', '<a title=&not=1 b=&notx>',
  '<style>', '</style>', '<title>', '</title>', '<textarea>', '</textarea>', '<script>',
  '</script>', '<xmp>', '</xmp>', '<noscript>', '</noscript>', '<iframe>', '</iframe>',
  '<select><option value=1 selected>One</option></select>', '<pre>', '</pre>',
  'p{color:red}', 'a<b', '</sty', '</styl', '</style x', '</title/>', '</ x>',
];
const tails = [
  '', '', '', '<div', '<div class="x', "<p a='", '<a b=', '<!-- open', '</d', '<!DOCTYPE',
  '&am', '&#x4', '<textarea>', '<plaintext>x<p>',
];

let seed = 0x2545f491;
function rnd(n) {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) % n;
}
const mixes = [];
while (mixes.length < 3000) {
  let s = '';
  const k = 1 + rnd(12);
  for (let j = 0; j < k; j++) s += fragments[rnd(fragments.length)];
  s += tails[rnd(tails.length)];
  const at = s.search(/<script/i);
  if (at >= 0 && s.indexOf('<!-', at) >= 0) continue;
  mixes.push(s);
}
const cases = hand.concat(mixes);

// Ours.
const dir = mkdtempSync(join(tmpdir(), 'htmltok-'));
let ours;
try {
  const file = join(dir, 'cases.json');
  writeFileSync(file, JSON.stringify(cases));
  const r = spawnSync(dump, [file], { encoding: 'utf8', maxBuffer: 1 << 28 });
  if (r.status !== 0) {
    console.error('htmltok_dump failed: ' + r.status + ' ' + r.signal + ' ' + r.error + ' ' + r.stderr);
    process.exit(1);
  }
  ours = r.stdout.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
} finally {
  rmSync(dir, { recursive: true, force: true });
}
if (ours.length !== cases.length) {
  console.error(`htmltok_dump gave ${ours.length} streams for ${cases.length} cases`);
  process.exit(1);
}

function parse5Tokens(html) {
  return new Promise((resolve, reject) => {
    const out = [];
    const p = new SAXParser();
    p.on('startTag', (t) =>
      out.push(['s', t.tagName, t.attrs.map((a) => [a.name, a.value]), !!t.selfClosing]),
    );
    p.on('endTag', (t) => out.push(['e', t.tagName]));
    p.on('text', (t) => out.push(['t', t.text]));
    p.on('finish', () => resolve(out));
    p.on('error', reject);
    p.end(html);
  });
}

function joinText(tokens) {
  const out = [];
  for (const t of tokens) {
    const last = out[out.length - 1];
    if (t[0] === 't' && last && last[0] === 't') last[1] += t[1];
    else out.push(t[0] === 't' ? ['t', t[1]] : t);
  }
  return out;
}

// parse5's tree builder drops a line feed right after these start tags.
function dropLeadingNewline(tokens) {
  const out = [];
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    const prev = out[out.length - 1];
    if (t[0] === 't' && prev && prev[0] === 's' && ['pre', 'textarea', 'listing'].includes(prev[1])) {
      if (t[1].startsWith('\n')) {
        const rest = t[1].slice(1);
        if (rest !== '') out.push(['t', rest]);
        continue;
      }
    }
    out.push(t);
  }
  return out;
}

let failures = 0;
for (let i = 0; i < cases.length; i++) {
  const want = joinText(await parse5Tokens(cases[i]));
  const got = joinText(dropLeadingNewline(ours[i]));
  const a = JSON.stringify(want);
  const b = JSON.stringify(got);
  if (a !== b) {
    failures++;
    if (failures <= 20) {
      console.error(`case ${i}: ${JSON.stringify(cases[i])}\n  parse5: ${a}\n  ours:   ${b}`);
    }
  }
}
if (failures > 0) {
  console.error(`${failures} of ${cases.length} cases differ`);
  process.exit(1);
}
console.log(`ok: ${cases.length} cases give the same tokens as parse5-sax-parser`);
