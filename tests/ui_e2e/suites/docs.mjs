// The Code maps and Docs pages over the shop project, at a phone's width and
// a laptop's: a code map created from a label alone shows its status moving
// from new or resolving to done (or error) as the daemon resolves it; the
// project map heads the Docs page; an import of journal decisions runs as a
// dry run first, listing the rows it would write and writing nothing, and
// writes them only after its confirmation.
import { waitBound } from "../../testing/bounds.mjs";

export default async function docs(ctx) {
  const { m, page, check, assert, shot, rest } = ctx;
  const agent = { "X-Zorvane-Agent": "heron" };
  const visit = async (id, sel) => {
    await page.goto(m.base + `/#/p/shop/${id}`, { waitUntil: "load" });
    await page.waitForSelector(`[data-page="${id}"] ${sel}`, { timeout: waitBound(8000) });
  };
  const sizes = [
    [390, 844, "phone"],
    [1280, 800, "laptop"],
  ];

  await check("code maps: one made from a label resolves on the page (phone and laptop)", async () => {
    try {
      for (const [width, height, label] of sizes) {
        await page.setViewport({ width, height });
        await visit("codemaps", '[data-section="create-codemap"]');
        const name = `greet ${label}`;
        await page.type("#zv-cm-label", name);
        await page.click('[data-section="create-codemap"] [data-action="create"]');
        const listed = await (async () => {
          for (let i = 0; i < 50; i++) {
            const all = (await rest(m, "/api/project/shop/codemap")).json || [];
            const mine = all.find((c) => c.label === name);
            if (mine) return mine;
            await new Promise((r) => setTimeout(r, 100));
          }
          return null;
        })();
        assert(listed, `no map labelled ${name}`);
        await page.waitForFunction(
          (id) => {
            const s = document.querySelector(`[data-codemap="${id}"] [data-field="status"]`);
            return s && (s.dataset.status === "done" || s.dataset.status === "error");
          },
          { timeout: waitBound(15000) },
          listed.id,
        );
        const now = (await rest(m, "/api/project/shop/codemap")).json.find((c) => c.id === listed.id);
        const shown = await page.$eval(`[data-codemap="${listed.id}"] [data-field="status"]`, (e) => e.dataset.status);
        assert(shown === now.status, `${shown} vs ${now.status}`);
        await shot(page, `en-codemaps-${label}`);

        // Delete asks first, then the row goes.
        await page.click(`[data-codemap="${listed.id}"] [data-action="delete"]`);
        await page.click(`[data-codemap="${listed.id}"] [data-action="confirm-delete"]`);
        await page.waitForFunction((id) => !document.querySelector(`[data-codemap="${id}"]`), { timeout: waitBound(8000) }, listed.id);
        const after = (await rest(m, "/api/project/shop/codemap")).json;
        assert(!after.some((c) => c.id === listed.id), JSON.stringify(after));
      }
    } finally {
      await page.setViewport({ width: 1280, height: 860 });
    }
  });

  await check("docs: the project map heads the page, an import runs dry first and writes after its confirmation", async () => {
    try {
      const topic = "Flow.Basket";
      const set = await rest(m, "/api/project/shop/set", {
        method: "POST",
        headers: agent,
        body: { topic, type: "decision", payload: { summary: "the basket keeps its lines", rules: ["one line per product"] } },
      });
      assert(set.status === 200, set.text);
      for (const [width, height, label] of sizes) {
        await page.setViewport({ width, height });
        await visit("docs", '[data-section="map"]');
        const map = await page.$eval('[data-section="map"]', (e) => e.textContent);
        assert(map.startsWith("ZORVANE MAP") && map.includes(topic), map);

        await page.click('[data-section="import"] [data-action="dry-run"]');
        await page.waitForSelector(`[data-field="report"][data-dry-run="true"] [data-import-row="${topic}"]`, { timeout: waitBound(8000) });
        const status = await page.$eval(`[data-import-row="${topic}"]`, (e) => e.dataset.status);
        assert(status === (label === "phone" ? "create" : "unchanged"), status);
        if (label === "phone") {
          const none = await rest(m, `/api/project/shop/doc?topic=${topic}`);
          assert(none.status === 404, "the dry run wrote nothing: " + none.text);
        }
        await page.click('[data-section="import"] [data-action="apply"]');
        await page.click('[data-section="import"] [data-action="confirm-apply"]');
        await page.waitForSelector(`[data-field="report"][data-dry-run="false"] [data-import-row="${topic}"]`, { timeout: waitBound(8000) });
        const doc = await rest(m, `/api/project/shop/doc?topic=${topic}`);
        assert(doc.status === 200 && doc.json.doc.sections.some((s) => s.name === "rules"), doc.text);
        await page.waitForSelector(`[data-section="docs"] [data-doc="${topic}"]`, { timeout: waitBound(8000) });
        await page.click(`[data-doc="${topic}"] [data-action="open"]`);
        await page.waitForSelector(`[data-section="doc"][data-topic="${topic}"] [data-doc-section="summary"]`, { timeout: waitBound(8000) });
        await shot(page, `en-docs-${label}`);
      }
    } finally {
      await page.setViewport({ width: 1280, height: 860 });
    }
  });
}
