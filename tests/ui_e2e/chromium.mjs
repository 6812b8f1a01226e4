// Debian's chromium driven by puppeteer-core (tests/npm), shared by the
// browser tests. Its headless shell (the same engine without the windowed
// browser around it: the browser's processes take about a third less
// processor time) comes first when installed; CHROMIUM names another.
// findChromium() loads the driver and finds the browser, or ends the run:
// skipped (exit 77) when either is missing, a failure (exit 1) under
// ZV_TEST_REQUIRE=all (tests/testing/require.mjs). launchChromium() starts it
// headless on a profile folder of its own, which the caller removes when done.
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { missing } from "../testing/require.mjs";

export { missing };

const here = path.dirname(fileURLToPath(import.meta.url));

// { puppeteer, chromium }: the driver module and the browser's path.
export function findChromium() {
  let puppeteer;
  try {
    puppeteer = createRequire(path.join(here, "..", "npm", "package.json"))("puppeteer-core");
  } catch (e) {
    missing(`puppeteer-core in tests/npm: ${e.message}`);
  }
  const chromium = [
    process.env.CHROMIUM,
    "/usr/bin/chromium-headless-shell",
    "/usr/bin/chromium",
    "/usr/bin/chromium-browser",
  ].find((p) => p && fs.existsSync(p));
  if (!chromium) missing("chromium (none on this machine)");
  return { puppeteer, chromium };
}

// { browser, profile }. sandbox: "root" drops the sandbox only when running
// as root, false always. hideAutomation leaves out --enable-automation.
export async function launchChromium({ puppeteer, chromium }, { sandbox = "root", hideAutomation = false } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zv-chrome-"));
  const noSandbox = sandbox === false || (process.getuid && process.getuid() === 0);
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: path.basename(chromium).includes("headless-shell") ? "shell" : true,
    userDataDir: profile,
    ...(hideAutomation ? { ignoreDefaultArgs: ["--enable-automation"] } : {}),
    args: [
      ...(noSandbox ? ["--no-sandbox"] : []),
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-gpu",
    ],
  });
  return { browser, profile };
}
