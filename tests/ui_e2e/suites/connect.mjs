// The AI tools page on a machine of its own with a fake `claude` program on
// the search path, at 390x844 and 1280x800: Claude Code shows "not
// connected"; Connect previews the files, then writes the same bytes as
// `zorvane connect claude`; Remove gives the person's file back; the
// automatic-connect question is answered from the page.
import fs from "node:fs";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { rest, startMachine } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

export default async function connect(ctx) {
  const { m, browser, check, assert, watch, settle, shot } = ctx;
  await check("connect: preview, connect and remove Claude Code from the page; the automatic-connect choice", async () => {
    const work = fs.mkdtempSync(path.join(m.work, "connect-"));
    const bin = path.join(work, "bin");
    fs.mkdirSync(bin, { recursive: true });
    fs.writeFileSync(path.join(bin, "claude"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
    const root = path.join(work, "proj");
    fs.mkdirSync(root, { recursive: true });
    const machine = await startMachine(m.program, {
      projects: [{ id: "tools", name: "Tools", path: root }],
      env: { PATH: `${bin}:${process.env.PATH}` },
      prefix: "zv-connect-",
    });
    const home = machine.env.HOME;
    const claudeJson = path.join(home, ".claude.json");
    const mine = '{\n  "theme": "dark"\n}\n';
    fs.writeFileSync(claudeJson, mine);
    const page = await watch(await browser.newPage(), "connect");
    const tool = '[data-page="connect"] [data-provider="claude-code"]';
    const open = async () => {
      const r = await page.goto(await machine.signinLink(), { waitUntil: "load" });
      assert(r && r.status() === 200, `sign-in answered ${r && r.status()}`);
      await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      await page.evaluate(() => {
        location.hash = "#/connect";
      });
      await page.waitForSelector(tool, { timeout: waitBound(15000) });
      await settle(page);
    };
    const statusOf = () => page.$eval(tool, (e) => e.dataset.status);
    const waitStatus = (want) =>
      page.waitForFunction((sel, w) => document.querySelector(sel)?.dataset.status === w, { timeout: waitBound(15000) }, tool, want);
    try {
      for (const [width, height, label] of [
        [390, 844, "390"],
        [1280, 800, "1280"],
      ]) {
        await page.setViewport({ width, height });
        await open();
        assert((await statusOf()) === "to_connect", await statusOf());
        const state = await page.$eval(`${tool} [data-field="state"]`, (e) => e.textContent);
        assert(state === "not connected", state);
        await page.waitForSelector('[data-section="auto-ask"]', { timeout: waitBound(8000) });
        const fits = await page.$eval('[data-section="tools"]', (e) => e.scrollWidth <= e.clientWidth + 1);
        assert(fits, "the tool list scrolls sideways");
        await shot(page, `en-connect-${label}`);
      }

      // Connect: the preview names the file, nothing is written before Apply.
      await page.click(`${tool} [data-action="connect"]`);
      await page.waitForSelector(`${tool} [data-section="preview"] [data-field="files"]`, { timeout: waitBound(15000) });
      const files = await page.$eval(`${tool} [data-field="files"]`, (e) => e.textContent);
      assert(files.includes(claudeJson), files);
      assert(fs.readFileSync(claudeJson, "utf8") === mine, "the preview wrote the file");
      await shot(page, "en-connect-preview-1280");
      await page.click(`${tool} [data-action="apply"]`);
      await waitStatus("connected");
      const badge = await page.$eval(tool, (e) => e.dataset.badge);
      assert(badge === "waiting", badge);
      const fromPage = fs.readFileSync(claudeJson, "utf8");
      assert(fromPage.includes('"zorvane"') && fromPage.includes('"theme"'), fromPage);
      await page.waitForSelector('[data-section="history"] [data-action="connected"]', { timeout: waitBound(8000) });

      // Remove gives the file back as it was.
      await page.click(`${tool} [data-action="remove"]`);
      await page.waitForSelector(`${tool} [data-action="apply"]`, { timeout: waitBound(15000) });
      await page.click(`${tool} [data-action="apply"]`);
      await waitStatus("to_connect");
      assert(fs.readFileSync(claudeJson, "utf8") === mine, fs.readFileSync(claudeJson, "utf8"));

      // The command writes the same bytes as the page.
      const cli = spawnSync(machine.program, ["connect", "claude"], { env: machine.env, encoding: "utf8" });
      assert(cli.status === 0, cli.stdout + cli.stderr);
      assert(fs.readFileSync(claudeJson, "utf8") === fromPage, fs.readFileSync(claudeJson, "utf8"));

      // The automatic-connect question: "no" records "off".
      await open();
      await page.click('[data-action="auto-no"]');
      await page.waitForSelector('[data-field="auto"][data-auto="off"]', { timeout: waitBound(8000) });
      const mode = JSON.parse(fs.readFileSync(path.join(machine.stateDir, "zorvane.connect.json"), "utf8"));
      assert(mode.connect_auto === false, JSON.stringify(mode));
      const st = await rest(machine, "/api/connect");
      assert(st.status === 200 && st.json.auto === "off", st.text);
    } finally {
      await page.close();
      await machine.stop();
      fs.rmSync(work, { recursive: true, force: true });
      fs.rmSync(machine.work, { recursive: true, force: true });
    }
  });
}
