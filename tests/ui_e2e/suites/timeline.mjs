// The Timeline page over the shop's events: the rows are the list route's,
// newest first; the kind filter narrows them; an event opens with its object
// (a journal entry with its topic); the export links download the view and
// everything, as CSV and JSON, with the daemon's headers and columns. At a
// phone's width and a laptop's.
import { waitBound } from "../../testing/bounds.mjs";
export default async function timeline(ctx) {
  const { m, page, check, assert, shot, rest } = ctx;
  const agent = { "X-Zorvane-Agent": "heron" };
  await check("timeline: events newest first, the kind filter, an event's object and the four exports", async () => {
    for (const [topic, summary] of [["Checkout.Totals", "totals are rounded per line"], ["Checkout.Tax", "tax comes after the discount"]]) {
      const r = await rest(m, "/api/project/shop/set", { method: "POST", body: { topic, type: "decision", payload: { summary } }, headers: agent });
      assert(r.status === 200 && r.json.id, r.text);
    }
    const list = (await rest(m, "/api/project/shop/events?limit=200")).json;
    assert(list && list.count >= 2 && list.kinds.includes("journal"), JSON.stringify(list));
    const journal = list.events.filter((e) => e.kind === "journal");
    assert(journal.length >= 2, JSON.stringify(list.kinds));

    for (const [width, height, label] of [[390, 844, "phone"], [1280, 800, "laptop"]]) {
      await page.setViewport({ width, height });
      await page.goto(m.base + "/#/p/shop/timeline", { waitUntil: "load" });
      await page.waitForSelector('[data-page="timeline"] [data-section="events"] [data-event]', { timeout: waitBound(8000) });
      const shown = await page.$$eval('[data-section="events"] [data-event]', (rs) => rs.map((r) => r.dataset.event));
      const want = list.events.map((e) => e.id);
      // Events written since the list was read come first.
      assert(JSON.stringify(shown.slice(shown.length - want.length)) === JSON.stringify(want), `${label}: ${shown.join(",")} vs ${want.join(",")}`);
      await shot(page, `en-timeline-${label}`);
    }

    await page.waitForFunction(() => [...document.querySelectorAll('select[name="kind"] option')].some((o) => o.value === "journal"), { timeout: waitBound(8000) });
    await page.select('[data-page="timeline"] select[name="kind"]', "journal");
    await page.click('[data-form="filters"] button[type="submit"]');
    await page.waitForFunction(
      () => {
        const rows = [...document.querySelectorAll('[data-section="events"] [data-event]')];
        return rows.length > 0 && rows.every((r) => r.dataset.kind === "journal");
      },
      { timeout: waitBound(8000) },
    );
    const first = journal[0];
    await page.click(`[data-event="${first.id}"] .zv-tl-line`);
    await page.waitForSelector(`[data-field="object"][data-event="${first.id}"] [data-field="object-json"]`, { timeout: waitBound(8000) });
    const obj = await page.$eval(`[data-field="object"][data-event="${first.id}"] [data-field="object-json"]`, (e) => e.textContent);
    const answer = (await rest(m, `/api/project/shop/event/${first.id}`)).json;
    assert(answer && answer.object && obj.includes(answer.object.entry.topic), obj);
    await shot(page, "en-timeline-event");

    const fetchIn = (sel) =>
      page.$eval(sel, async (a) => {
        const r = await fetch(a.getAttribute("href"));
        return { href: a.getAttribute("href"), status: r.status, type: r.headers.get("content-type"), disp: r.headers.get("content-disposition"), text: await r.text() };
      });
    const csv = await fetchIn('[data-export="view-csv"]');
    assert(csv.status === 200 && csv.type === "text/csv; charset=utf-8" && /^attachment; filename="zorvane-timeline-shop-view-\d{8}-\d{6}\.csv"$/.test(csv.disp), JSON.stringify(csv));
    const lines = csv.text.trim().split("\r\n");
    assert(lines[0] === "ts,author,agent,kind,action,object_id,summary", lines[0]);
    assert(lines.length - 1 === journal.length && lines.slice(1).every((l) => l.split(",")[3] === "journal"), csv.text);
    const view = JSON.parse((await fetchIn('[data-export="view-json"]')).text);
    assert(view.export === "timeline" && view.scope === "view" && view.filters.kind === "journal", JSON.stringify(view).slice(0, 300));
    assert(view.count === journal.length && view.events.every((e) => e.kind === "journal"), JSON.stringify(view.events).slice(0, 300));
    // Each row carries its object; an entry deleted since is marked missing.
    for (const e of view.events) assert(e.object || e.missing, JSON.stringify(e));
    assert(view.events.filter((e) => e.object && e.object.entry.topic.startsWith("Checkout.")).length === 2, JSON.stringify(view.events).slice(0, 300));
    const all = JSON.parse((await fetchIn('[data-export="all-json"]')).text);
    assert(all.scope === "all" && JSON.stringify(all.filters) === "{}" && all.count >= list.count, `${all.count} < ${list.count}`);
    const allCsv = await fetchIn('[data-export="all-csv"]');
    assert(allCsv.status === 200 && allCsv.text.trim().split("\r\n").length - 1 >= list.count, allCsv.text.slice(0, 200));
    // Every export recorded itself on the timeline.
    const audits = (await rest(m, "/api/project/shop/events?kind=audit")).json;
    assert(audits.events.filter((e) => e.action === "exported").length >= 4, JSON.stringify(audits));
  }).finally(() => page.setViewport({ width: 1280, height: 860 }));
}
