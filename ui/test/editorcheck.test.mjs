import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, webcrypto } from "node:crypto";
import { contentHash, editRefusal, eolKind, eolOf } from "../src/core/editorcheck.ts";

const subtle = webcrypto.subtle;
const daemonHash = (bytes) => createHash("sha256").update(bytes).digest("hex").slice(0, 16);

test("line ends", () => {
  assert.equal(eolKind("a\nb\n"), "lf");
  assert.equal(eolKind("a\r\nb\r\n"), "crlf");
  assert.equal(eolKind("a\r\nb\n"), "mixed");
  assert.equal(eolKind("a\rb"), "mixed"); // a lone CR
  assert.equal(eolKind("one line"), "none");
  assert.equal(eolOf("a\r\nb"), "\r\n");
  assert.equal(eolOf("a\nb"), "\n");
  assert.equal(eolOf("x"), "\n");
});

test("the hash is the daemon's over the UTF-8 bytes", async () => {
  for (const text of ["", "héllo wörld\n", "日本語\r\n", "\uFEFFbom"]) {
    assert.equal(await contentHash(text, subtle), daemonHash(Buffer.from(text, "utf8")), text);
  }
});

test("which files open writable", async () => {
  const lf = "package main\n\nfunc A() {}\n";
  const crlf = "x = 1\r\ny = 2\r\n";
  const mixed = "a\r\nb\n";
  // Invalid UTF-8 arrives with U+FFFD in place of the bad byte: the hash of
  // the text no longer matches the one of the bytes on disk.
  const bad = Buffer.from([0x61, 0xff, 0x62, 0x0a]);
  const received = bad.toString("utf8");
  const bom = "\uFEFFhello\n";
  const cases = [
    [lf, daemonHash(Buffer.from(lf)), lf, ""],
    [crlf, daemonHash(Buffer.from(crlf)), crlf, ""],
    [mixed, daemonHash(Buffer.from(mixed)), mixed.replace(/\r\n/g, "\n"), "mixed"],
    [received, daemonHash(bad), received, "hash"],
    [bom, daemonHash(Buffer.from(bom)), bom.slice(1), "model"], // an editor that drops the mark
    [bom, daemonHash(Buffer.from(bom)), bom, ""], // one that keeps it
    [lf, daemonHash(Buffer.from(lf)), lf.replace(/\n/g, "\r\n"), "model"],
  ];
  for (const [text, hash, model, want] of cases) {
    assert.equal(await editRefusal(text, hash, model, subtle), want, JSON.stringify(text));
  }
});
