// The waiting page in headless Chromium, against a stub that serves the page
// bytes and a scripted /api/ui-status.
//   node waitpage.mjs <chromium> <page file>
// Prints one line per check and exits 1 when one fails.
import { execFile } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { waitBound } from "../testing/bounds.mjs";

const [chromium, pageFile] = process.argv.slice(2);
const page = fs.readFileSync(pageFile);

// Serves the page at "/" and answers the status polls from `answers` (the
// last one repeats); counts page loads.
function stub(answers) {
  const st = { pageLoads: 0, polls: 0 };
  const server = http.createServer((req, res) => {
    if (req.url === "/") {
      st.pageLoads++;
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(page);
    } else if (req.url === "/api/ui-status") {
      const a = answers[Math.min(st.polls, answers.length - 1)];
      st.polls++;
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(a));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, st, port: server.address().port })),
  );
}

function browse(url, budgetMs) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zvchrome-"));
  const args = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--user-data-dir=${profile}`, `--virtual-time-budget=${budgetMs}`, "--dump-dom", url,
  ];
  return new Promise((resolve) => {
    execFile(chromium, args, { timeout: waitBound(60000), maxBuffer: 8 << 20 }, (err, stdout, stderr) => {
      fs.rmSync(profile, { recursive: true, force: true });
      resolve({ err, dom: stdout, stderr });
    });
  });
}

let failed = false;
function check(name, ok, detail) {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok ? "" : "\n" + detail}`);
  if (!ok) failed = true;
}

{
  const markup = '<img src=x onerror="document.title=1"><b id="injected">bold</b>';
  const { server, port } = await stub([{ loaded: false, error: markup, version: "", display: "" }]);
  const { err, dom, stderr } = await browse(`http://127.0.0.1:${port}/`, 3000);
  server.close();
  check("chromium ran", !err, String(err) + stderr);
  check("the error text shows as text", dom.includes("&lt;b id=\"injected\"&gt;bold&lt;/b&gt;"), dom);
  check("no element is made from it", !dom.includes('<b id="injected">') && !dom.includes("<img"), dom);
}
{
  const { server, st, port } = await stub([
    { loaded: true, error: "", version: "0", display: "4.17.0" },
    { loaded: false, error: "", version: "0", display: "4.17.0" },
  ]);
  const { err, stderr } = await browse(`http://127.0.0.1:${port}/`, 4000);
  server.close();
  check("chromium ran", !err, String(err) + stderr);
  check("loaded reloads the page once", st.pageLoads === 2, `page loads: ${st.pageLoads}`);
}
process.exit(failed ? 1 : 0);
