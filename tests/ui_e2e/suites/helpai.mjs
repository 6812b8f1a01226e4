// "Ask the AI" in the header and its provider choice on Settings ›
// Application, with a stand-in for Claude Code installed where the program
// lookup finds it (~/.local/bin of the daemon's person): a question asked
// from the search page shows the stand-in's answer and its sources as links,
// switching the provider off shows the "no_provider" message with its link to
// the choice, and the panel is drawn in each of the six languages, at a
// phone's and a laptop's width.
import fs from "node:fs";
import path from "node:path";
import { waitBound } from "../../testing/bounds.mjs";

const standIn = (record) => `#!/usr/bin/env python3
import json, os, sys
prompt = sys.stdin.read()
with open(${JSON.stringify(record)}, "a") as f:
    f.write(json.dumps({"args": sys.argv[1:], "cwd": os.getcwd(), "home": os.environ.get("HOME"), "prompt": prompt}) + "\\n")
print("To search the code, open Code > Search and type a symbol name.")
`;

export default async function helpai(ctx) {
  const { m, page, check, assert, settle, shot, rest } = ctx;
  const binDir = path.join(m.env.HOME, ".local", "bin");
  const record = path.join(m.work, "helpai-calls.jsonl");
  fs.mkdirSync(binDir, { recursive: true });
  fs.writeFileSync(path.join(binDir, "claude"), standIn(record), { mode: 0o755 });
  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  const openPanel = async () => {
    if (!(await page.$('[data-panel="help"]'))) await page.click('[data-action="help"]');
    await page.waitForSelector('[data-panel="help"] #zv-help-q', { timeout: waitBound(8000) });
  };
  const askQuestion = async (q) => {
    await openPanel();
    await page.$eval("#zv-help-q", (e) => {
      e.value = "";
    });
    await page.type("#zv-help-q", q);
    await page.click('[data-action="help-ask"]');
    await page.waitForSelector('[data-field="help-result"], [data-field="help-error"]', { timeout: waitBound(20000) });
  };

  try {
    await check("ask the AI: from the search page, the answer and its sources", async () => {
      await page.setViewport({ width: 1280, height: 800 });
      await page.goto(m.base + "/#/application", { waitUntil: "load" });
      await page.waitForSelector('[data-field="helpai"] [data-provider="claude"]', { timeout: waitBound(8000) });
      const installed = await page.$eval('[data-provider="claude"] [data-installed]', (e) => e.dataset.installed);
      assert(installed === "yes", "the stand-in counts as installed");
      const codex = await page.$eval('[data-provider="codex"] [data-installed]', (e) => e.dataset.installed);
      assert(codex === "no", "codex is not installed");
      await page.click('[data-provider="claude"] input');
      await page.waitForSelector('[data-field="helpai-saved"]', { timeout: waitBound(8000) });
      assert((await rest(m, "/api/help/ai")).json.provider === "claude", "stored");
      await shot(page, "en-application-helpai");

      await page.goto(m.base + "/#/p/shop/search", { waitUntil: "load" });
      await page.waitForSelector('[data-page="search"]', { timeout: waitBound(8000) });
      await settle(page);
      await askQuestion("How do I search for a symbol?");
      const answer = await text('[data-field="help-answer"]');
      assert(answer === "To search the code, open Code > Search and type a symbol name.", answer);
      const links = await page.$$eval('[data-field="help-sources"] li', (els) =>
        els.map((e) => ({ id: e.dataset.source, href: e.querySelector("a")?.getAttribute("href") || "" })),
      );
      assert(links.length >= 1 && links.length <= 3, JSON.stringify(links));
      assert(links.some((l) => l.id === "app-search-0" && l.href === "#/p/shop/search"), JSON.stringify(links));
      const calls = fs.readFileSync(record, "utf8").trim().split("\n").map((l) => JSON.parse(l));
      const last = calls[calls.length - 1];
      assert(last.prompt.includes("The user is on the app page: search\n"), "the page goes with the question");
      assert(last.prompt.includes("Answer in English, "), "the dashboard's language");
      assert(last.prompt.endsWith("=== QUESTION ===\nHow do I search for a symbol?\n"), last.prompt.slice(-80));
      assert(last.home === m.env.HOME, last.home);
      await shot(page, "en-helpai-answer");
      // A source opens its page.
      await page.click('[data-source="app-search-0"] a');
      await page.waitForFunction(() => location.hash === "#/p/shop/search", { timeout: waitBound(8000) });
    });

    await check("ask the AI: switched off, the no_provider message links to the choice", async () => {
      const off = await rest(m, "/api/help/ai", { method: "POST", body: { provider: "" } });
      assert(off.status === 200 && off.json.provider === "", off.text);
      await askQuestion("How do I search for a symbol?");
      const code = await page.$eval('[data-field="help-error"]', (e) => e.dataset.code);
      assert(code === "no_provider", code);
      const msg = await text('[data-field="help-error"]');
      assert(msg.startsWith("No AI tool is chosen to answer questions."), msg);
      await page.click('[data-action="help-choose"]');
      await page.waitForSelector('[data-page="application"] [data-field="helpai"]', { timeout: waitBound(8000) });
      const checked = await page.$eval('[data-provider="off"] input', (e) => e.checked);
      assert(checked, "off is the choice shown");
    });

    await check("ask the AI: the panel in each language, at a phone's and a laptop's width", async () => {
      const words = { en: "Ask the AI", de: "KI fragen", es: "Preguntar a la IA", fr: "Demander à l'IA", it: "Chiedi all'AI", pt: "Perguntar à IA" };
      const sizes = [
        { width: 390, height: 844 },
        { width: 1280, height: 800 },
      ];
      for (const [lang, title] of Object.entries(words)) {
        const r = await rest(m, "/api/ui-lang", { method: "POST", body: { lang } });
        assert(r.status === 200, r.text);
        await page.goto(m.base + "/#/p/shop/search", { waitUntil: "load" });
        await page.reload({ waitUntil: "load" });
        await page.waitForFunction((l) => document.documentElement.lang === l, { timeout: waitBound(8000) }, lang);
        await page.waitForSelector('[data-action="help"]', { timeout: waitBound(8000) });
        for (const size of sizes) {
          await page.setViewport(size);
          await askQuestion("x?");
          const head = await text('[data-panel="help"] h2');
          assert(head === title, `${lang}: ${head}`);
          const msg = await text('[data-field="help-error"]');
          assert(msg.length > 10 && !msg.includes("help.no_provider"), `${lang}: ${msg}`);
          const box = await page.$eval('[data-panel="help"]', (e) => {
            const b = e.getBoundingClientRect();
            return { left: b.left, right: b.right, width: document.documentElement.clientWidth, scroll: document.documentElement.scrollWidth };
          });
          assert(box.left >= 0 && box.right <= box.width && box.scroll <= box.width, `${lang} ${size.width}: ${JSON.stringify(box)}`);
          await shot(page, `${lang}-helpai-${size.width}`);
        }
        await page.click('[data-action="help-close"]');
      }
    });
  } finally {
    await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
    await rest(m, "/api/help/ai", { method: "POST", body: { provider: "" } });
    fs.rmSync(path.join(binDir, "claude"), { force: true });
    await page.setViewport({ width: 1280, height: 860 });
  }
}
