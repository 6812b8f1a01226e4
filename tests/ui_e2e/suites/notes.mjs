// The Notes, Decisions, Traps and Activity pages over the shop's memory: a
// note with a checklist is ticked item by item and marked done on the page,
// as the notes route then answers; an htmlform note's page fills in its
// sandboxed frame and Submit ends a wait that was pending on the route; a
// trap whose anchor names no code shows as missing; a decision shows in
// force; the activity of a topic pages through its journal rows. At a
// phone's width and a laptop's.
import { waitBound } from "../../testing/bounds.mjs";

export default async function notes(ctx) {
  const { m, page, check, assert, shot, rest, shopDir } = ctx;
  const agent = { "X-Zorvane-Agent": "e2e" };
  const widths = [
    [390, 844, "phone"],
    [1280, 800, "laptop"],
  ];
  // A fresh load, so that the list shows what the route answers now.
  const visit = async (id, sel) => {
    await page.evaluate((h) => {
      location.hash = h;
    }, `#/p/shop/${id}`);
    await page.reload({ waitUntil: "load" });
    await page.waitForSelector(`[data-page="${id}"] ${sel}`, { timeout: waitBound(8000) });
  };
  const note = async (body) => {
    const r = await rest(m, "/api/project/shop/note", { method: "POST", body, headers: agent });
    assert(r.status === 200 && r.json.id, r.text);
    return r.json.id;
  };
  const getNote = async (id) => (await rest(m, `/api/project/shop/note?op=get&id=${id}`)).json;

  await check("notes: a checklist ticked and the note marked done, at both widths", async () => {
    try {
      for (const [width, height, label] of widths) {
        await page.setViewport({ width, height });
        const id = await note({ title: `Release steps ${label}`, kind: "todo", checklist: [{ text: "tag" }, { text: "build" }] });
        await visit("notes", '[data-section="notes"]');
        await page.waitForSelector(`[data-note="${id}"] [data-action="open"]`, { timeout: waitBound(8000) });
        await page.click(`[data-note="${id}"] [data-action="open"]`);
        await page.waitForSelector(`[data-note-open="${id}"] [data-item="1"]`, { timeout: waitBound(8000) });
        await page.click(`[data-note-open="${id}"] [data-item="0"]`);
        let n = await getNote(id);
        for (let i = 0; i < 80 && !(n.checklist && n.checklist[0].done); i++) {
          await new Promise((r) => setTimeout(r, 100));
          n = await getNote(id);
        }
        const why = await page.$eval(`[data-note-open="${id}"]`, (e) => e.outerHTML.slice(0, 1500));
        assert(n.checklist[0].done, `${label}: ${JSON.stringify(n)}\n${why}`);
        await page.waitForFunction((nid) => {
          const box = document.querySelector(`[data-note-open="${nid}"] [data-item="0"]`);
          return box && box.checked;
        }, { timeout: waitBound(8000) }, id);
        assert(n.checklist[0].done && !n.checklist[1].done && !n.done, JSON.stringify(n));
        await page.click(`[data-note-open="${id}"] [data-action="done"]`);
        await page.waitForSelector(`[data-note-open="${id}"][data-done="true"]`, { timeout: waitBound(8000) });
        n = await getNote(id);
        assert(n.done === true, JSON.stringify(n));
        const history = (await rest(m, `/api/project/shop/note?op=history&id=${id}`)).json;
        assert(Array.isArray(history), JSON.stringify(history));
        await page.waitForSelector('[data-field="history"], [data-field="history-none"]', { timeout: waitBound(8000) });
        await shot(page, `en-notes-${label}`);
      }
    } finally {
      await page.setViewport({ width: 1280, height: 860 });
    }
  });

  await check("notes: an htmlform page filled in its frame, Submit ends a pending wait", async () => {
    const id = await note({ title: "Ship address", kind: "form", format: "htmlform", content: '<p>City <input name="city"></p>' });
    const waiting = rest(m, `/api/project/shop/note?op=wait&id=${id}`, { headers: agent });
    await visit("notes", '[data-section="notes"]');
    await page.waitForSelector(`[data-note="${id}"] [data-action="open"]`, { timeout: waitBound(8000) });
    await page.click(`[data-note="${id}"] [data-action="open"]`);
    const handle = await page.waitForSelector(`[data-note-open="${id}"] iframe[sandbox="allow-scripts"]`, { timeout: waitBound(8000) });
    const frame = await handle.contentFrame();
    await frame.waitForSelector('input[name="city"]', { timeout: waitBound(8000) });
    await frame.type('input[name="city"]', "Turin");
    await page.click(`[data-note-open="${id}"] [data-action="submit-form"]`);
    const done = await waiting;
    assert(done.status === 200 && done.json.submitted === true, done.text);
    assert(JSON.parse(done.json.content).answers.city === "Turin", done.json.content);
    await page.waitForSelector(`[data-note-open="${id}"] [data-answer="city"]`, { timeout: waitBound(8000) });
    const shown = await page.$eval(`[data-note-open="${id}"] [data-answer="city"]`, (e) => e.textContent);
    assert(shown === "Turin", shown);
    await shot(page, "en-notes-form");
  });

  await check("traps and decisions: a missing anchor marked, a decision in force", async () => {
    const call = await rest(m, "/mcp?profile=full", {
      method: "POST",
      body: {
        jsonrpc: "2.0",
        id: 81,
        method: "tools/call",
        params: {
          name: "memory_set",
          arguments: { root: shopDir, agent: "e2e", topic: "checkout", summary: "ghost hunt", status: "looking", traps: [{ text: "GhostHelperXyz is gone", symbols: ["GhostHelperXyz"] }] },
        },
      },
    });
    assert(call.status === 200 && !call.json.error && !(call.json.result && call.json.result.isError), call.text);
    const decision = await note({ title: "Prices stay in cents", kind: "decision" });
    const view = (await rest(m, "/api/project/shop/level1")).json;
    const trap = view.traps.find((t) => t.text === "GhostHelperXyz is gone");
    assert(trap && trap.mark === "missing", JSON.stringify(view.traps));
    try {
      for (const [width, height, label] of widths) {
        await page.setViewport({ width, height });
        await visit("traps", '[data-section="traps"]');
        await page.waitForSelector(`[data-trap="${trap.id}"][data-mark="missing"] [data-mark="missing"]`, { timeout: waitBound(8000) });
        const colour = await page.$eval(`[data-trap="${trap.id}"] [data-field="mark"]`, (e) => getComputedStyle(e).color);
        const bad = await page.evaluate(() => {
          const probe = document.createElement("span");
          probe.style.color = "var(--bad)";
          document.body.appendChild(probe);
          const c = getComputedStyle(probe).color;
          probe.remove();
          return c;
        });
        assert(colour === bad, `${colour} vs ${bad}`);
        await page.waitForSelector('[data-section="checkpoints"] [data-checkpoint]', { timeout: waitBound(8000) });
        await shot(page, `en-traps-${label}`);
        await visit("decisions", '[data-section="current"]');
        await page.waitForSelector(`[data-section="current"] [data-decision="${decision}"]`, { timeout: waitBound(8000) });
        await shot(page, `en-decisions-${label}`);
      }
    } finally {
      await page.setViewport({ width: 1280, height: 860 });
    }
  });

  await check("activity: a topic's journal rows paged from the newest end", async () => {
    for (let i = 1; i <= 25; i++) {
      const r = await rest(m, "/api/project/shop/set", { method: "POST", body: { topic: "Ledger.Rows", type: "fact", payload: { summary: `ledger row ${i}` } }, headers: agent });
      assert(r.status === 200, r.text);
    }
    const api = (await rest(m, "/api/project/shop/memory?since=24h&topic=Ledger&limit=20&offset=0")).json;
    assert(api.journal_total === 25 && api.journal.length === 20 && api.journal_next_offset === 20, JSON.stringify(api).slice(0, 400));
    try {
      for (const [width, height, label] of widths) {
        await page.setViewport({ width, height });
        await visit("activity", "#zv-act-topic");
        await page.select("#zv-act-window", "24h");
        await page.$eval("#zv-act-topic", (e) => {
          e.value = "";
          e.dispatchEvent(new Event("input", { bubbles: true }));
        });
        await page.type("#zv-act-topic", "Ledger");
        await page.keyboard.press("Enter");
        await page.waitForSelector('[data-section="journal"][data-offset="0"] [data-row="ledger row 25"]', { timeout: waitBound(8000) });
        const first = await page.$$eval('[data-section="journal"] [data-row]', (rs) => rs.length);
        assert(first === 20, String(first));
        await page.click('[data-action="older"]');
        await page.waitForSelector('[data-section="journal"][data-offset="20"] [data-row="ledger row 1"]', { timeout: waitBound(8000) });
        const older = await page.$$eval('[data-section="journal"] [data-row]', (rs) => rs.map((r) => r.dataset.row));
        assert(older.length === 5 && older[4] === "ledger row 5", JSON.stringify(older));
        const disabled = await page.$eval('[data-action="older"]', (b) => b.disabled);
        assert(disabled, "no page older than the first rows");
        await shot(page, `en-activity-${label}`);
        await page.click('[data-action="newer"]');
        await page.waitForSelector('[data-section="journal"][data-offset="0"]', { timeout: waitBound(8000) });
      }
    } finally {
      await page.setViewport({ width: 1280, height: 860 });
    }
  });
}
