// The Journal page over the shop's journal: a parent topic lists its
// sub-topics; a sub-topic reads as its dossier (the checkpoint's summary, the
// entries the get route answers); the text form is the route's text; the
// form writes an entry and an entry is deleted after its confirmation, both
// seen back through the REST routes. At a phone's width and a laptop's.
import { waitBound } from "../../testing/bounds.mjs";

export default async function journal(ctx) {
  const { m, page, check, assert, shot, rest } = ctx;
  const agent = { "X-Zorvane-Agent": "otter" };
  const get = async (q) => (await rest(m, `/api/project/shop/get?${q}`)).json;
  await check("journal: sub-topics, a topic's dossier and text, writing and deleting an entry", async () => {
    const write = async (type, summary) => {
      const r = await rest(m, "/api/project/shop/set", { method: "POST", body: { topic: "Cart.Totals", type, payload: { summary } }, headers: agent });
      assert(r.status === 200 && r.json.id, r.text);
      return r.json.id;
    };
    await write("checkpoint", "line totals settled; tax next");
    await write("fact", "prices are in cents");
    const dossier = await get("topic=Cart.Totals");
    const wantIds = dossier.timeline.map((it) => it.id).filter(Boolean);
    assert(wantIds.length >= 2, JSON.stringify(dossier));

    for (const [width, height, label] of [[390, 844, "phone"], [1280, 800, "laptop"]]) {
      await page.setViewport({ width, height });
      await page.goto(m.base + "/#/p/shop/journal", { waitUntil: "load" });
      await page.waitForSelector('[data-page="journal"] [data-form="topic"] input[name="topic"]');
      await page.$eval('[data-form="topic"] input[name="topic"]', (e) => {
        e.value = "";
        e.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await page.type('[data-form="topic"] input[name="topic"]', "Cart");
      await page.click('[data-form="topic"] button[type="submit"]');
      await page.waitForSelector('[data-section="topics"] [data-subtopic="Cart.Totals"]', { timeout: 8000 });
      await page.click('[data-subtopic="Cart.Totals"]');
      // Read where it is found: the dossier may draw again in between.
      const summary = await page
        .waitForFunction(
          () => document.querySelector('.zv-jr-dossier[data-topic="Cart.Totals"] [data-section="checkpoint"] [data-field="summary"]')?.textContent,
          { timeout: waitBound(8000) },
        )
        .then((h) => h.jsonValue());
      assert(summary === "line totals settled; tax next", summary);
      const shown = await page.$$eval('[data-section="entries"] [data-entry]', (rs) => rs.map((r) => r.dataset.entry));
      assert(JSON.stringify(shown) === JSON.stringify(wantIds), `${label}: ${shown} vs ${wantIds}`);
      await shot(page, `en-journal-${label}`);
    }

    // The text an agent reads.
    await page.click('[data-form="topic"] input[name="text"]');
    await page.waitForSelector('[data-page="journal"] [data-field="text"]', { timeout: 8000 });
    const text = await page.$eval('[data-field="text"]', (e) => e.textContent);
    const want = await get("topic=Cart.Totals&format=text");
    assert(text === want.text, `${text}\n---\n${want.text}`);
    await page.click('[data-form="topic"] input[name="text"]');
    await page.waitForSelector('.zv-jr-dossier[data-topic="Cart.Totals"]', { timeout: 8000 });

    // Writing through the form.
    await page.select('[data-form="write"] select[name="type"]', "todo");
    await page.type('[data-form="write"] textarea[name="text"]', "round the tax per order");
    await page.click('[data-form="write"] button[type="submit"]');
    await page.waitForSelector('[data-form="write"] [data-field="written"]', { timeout: 8000 });
    const after = await get("topic=Cart.Totals");
    const added = after.timeline.find((it) => it.type === "todo");
    assert(added && added.title.includes("round the tax per order"), JSON.stringify(after.timeline));
    await page.waitForSelector(`[data-entry="${added.id}"]`, { timeout: 8000 });

    // Deleting that entry after the confirmation.
    await page.click(`[data-entry="${added.id}"] [data-action="delete"]`);
    await page.click(`[data-entry="${added.id}"] [data-action="delete-confirm"]`);
    await page.waitForFunction((id) => !document.querySelector(`[data-entry="${id}"]`), { timeout: 8000 }, added.id);
    const left = await get("topic=Cart.Totals");
    assert(!left.timeline.some((it) => it.id === added.id), JSON.stringify(left.timeline));
    await shot(page, "en-journal-after");
  }).finally(() => page.setViewport({ width: 1280, height: 860 }));
}
