// What the REST end-to-end scripts share: a request through curl (the answer's
// status, text and JSON, a string body sent as it is) and named checks that
// count what passed and failed, so a script ends with `finish()`.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

// `tmp` is the script's temporary folder; the answer's body lands there.
export function curlWith(tmp) {
  return function curl(m, target, { method = "GET", body } = {}) {
    const out = path.join(tmp, "body");
    const args = ["-s", "-q", "-o", out, "-w", "%{http_code}", "-X", method, "--noproxy", "*"];
    if (body !== undefined) args.push("-H", "Content-Type: application/json", "--data-binary", typeof body === "string" ? body : JSON.stringify(body));
    args.push(m.base + target);
    const status = Number(execFileSync("curl", args, { encoding: "utf8" }));
    const text = fs.readFileSync(out, "utf8");
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status, text, json };
  };
}

export function checks() {
  let passed = 0;
  let failed = 0;
  return {
    async check(name, fn) {
      try {
        await fn();
        passed++;
        console.log(`ok   ${name}`);
      } catch (err) {
        failed++;
        console.log(`FAIL ${name}\n     ${String(err && err.stack ? err.stack : err).split("\n").slice(0, 8).join("\n     ")}`);
      }
    },
    finish() {
      console.log(`${passed} passed, ${failed} failed`);
      process.exit(failed ? 1 : 0);
    },
  };
}
