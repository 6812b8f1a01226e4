// The Agenda page: a daily item added through the form shows today's due
// occurrence as "[!]" and the next days as "[ ]"; marking today's
// occurrence done turns it "[x]" and undo opens it again; a snooze takes it
// out of "[!]"; a refused "when" shows the daemon's own text; the month grid
// counts the day's occurrences and selects a day; the day's diary is written
// and read back through the REST routes; and the German texts. At a phone's
// width and a laptop's.
import { waitBound } from "../../testing/bounds.mjs";

function ymd(d) {
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export default async function agenda(ctx) {
  const { m, page, check, assert, shot, rest, visit } = ctx;
  const now = new Date();
  const today = ymd(now);
  const yesterday = ymd(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
  const tomorrow = ymd(new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1));
  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  const state = (sel) => page.$eval(sel, (e) => e.dataset.state);
  const ids = [];

  await check("agenda: add a repeating item, done and undo, snooze, a refusal, the month grid, the diary, German texts", async () => {
    try {
      for (const [width, height, label] of [[1280, 800, "laptop"], [390, 844, "phone"]]) {
        await page.setViewport({ width, height });
        await page.goto(m.base + "/#/agenda", { waitUntil: "load" });
        await visit(page, "#/agenda", "agenda");
        const title = `Standup ${label}`;

        // A daily item that began yesterday at 00:00: today's occurrence is due.
        await page.click('[data-action="new"]');
        await page.waitForSelector('[data-form="item"] input[name="title"]');
        await page.type('[data-form="item"] input[name="title"]', title);
        await page.$eval('[data-form="item"] input[name="when"]', (e) => {
          e.value = "";
          e.dispatchEvent(new Event("input", { bubbles: true }));
        });
        await page.type('[data-form="item"] input[name="when"]', `${yesterday} 00:00`);
        await page.select('[data-form="item"] select[name="repeat"]', "daily");
        await page.click('[data-form="item"] [data-action="save"]');
        await page.waitForFunction(() => !document.querySelector('[data-form="item"]'), { timeout: waitBound(8000) });
        const list = await rest(m, "/api/agenda");
        const item = list.json.items.find((it) => it.title === title);
        assert(item && item.repeat === "daily" && item.when === `${yesterday}T00:00`, list.text);
        ids.push(item.id);
        const todayRow = `[data-section="upcoming"] [data-occ="${item.id}@${today}T00:00"]`;
        const nextRow = `[data-section="upcoming"] [data-occ="${item.id}@${tomorrow}T00:00"]`;
        await page.waitForSelector(todayRow, { timeout: waitBound(8000) });
        assert((await text(`${todayRow} [data-field="mark"]`)) === "[!]", await text(todayRow));
        assert((await text(`${nextRow} [data-field="mark"]`)) === "[ ]", await text(nextRow));
        const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(wide, `${label}: the page scrolls sideways`);
        await shot(page, `en-agenda-${label}`);

        // Done, then undo, on today's occurrence.
        await page.click(`${todayRow} [data-action="done"]`);
        await page.waitForFunction((s) => document.querySelector(s)?.dataset.state === "done", { timeout: waitBound(8000) }, todayRow);
        assert((await text(`${todayRow} [data-field="mark"]`)) === "[x]", await text(todayRow));
        assert((await state(nextRow)) === "open", "the next day stays open");
        await page.click(`${todayRow} [data-action="undo"]`);
        await page.waitForFunction((s) => document.querySelector(s)?.dataset.state === "due", { timeout: waitBound(8000) }, todayRow);

        // Snooze for 10 minutes: no longer due.
        await page.select(`${todayRow} select[data-action="snooze"]`, "10");
        await page.waitForFunction((s) => document.querySelector(s)?.dataset.state === "open", { timeout: waitBound(8000) }, todayRow);
        const snoozed = await rest(m, `/api/agenda/${item.id}`);
        assert(snoozed.json.item.snoozed === true && snoozed.json.item.snooze_occ === `${today}T00:00`, snoozed.text);

        // The month grid counts today's occurrences; a day is selected below it.
        const cell = `[data-section="month"] [data-day="${today}"]`;
        await page.waitForSelector(cell);
        assert(Number(await page.$eval(cell, (e) => e.dataset.count)) >= 1, "today's count");
        await page.click(cell);
        await page.waitForSelector(`[data-section="day"][data-day="${today}"] [data-occ="${item.id}@${today}T00:00"]`, { timeout: waitBound(8000) });
      }

      // A refused "when" shows the daemon's text.
      await page.click('[data-action="new"]');
      await page.type('[data-form="item"] input[name="title"]', "Never");
      await page.$eval('[data-form="item"] input[name="when"]', (e) => {
        e.value = "";
        e.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await page.type('[data-form="item"] input[name="when"]', "someday");
      await page.click('[data-form="item"] [data-action="save"]');
      await page.waitForSelector('[data-field="form-error"]', { timeout: waitBound(8000) });
      const refusal = (await text('[data-field="form-error"]')).trim();
      assert(refusal === 'when: "someday" is not a date (YYYY-MM-DD, YYYY-MM-DD HH:MM, today, tomorrow)', refusal);
      await page.click('[data-form="item"] [data-action="cancel"]');

      // The diary of the selected day.
      await page.type('[data-section="diary"] textarea[name="diary"]', "Met the team about the launch");
      await page.click('[data-action="diary-save"]');
      await page.waitForSelector('[data-section="diary"] [data-field="updated"]', { timeout: waitBound(8000) });
      const diary = await rest(m, `/api/agenda/diary?date=${today}`);
      assert(diary.json.text === "Met the team about the launch", diary.text);

      // German.
      await page.setViewport({ width: 1280, height: 800 });
      const de = await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "de" } });
      assert(de.status === 200, de.text);
      await page.reload({ waitUntil: "load" });
      await page.waitForFunction(() => document.documentElement.lang === "de", { timeout: waitBound(8000) });
      await visit(page, "#/agenda", "agenda");
      await page.waitForSelector('[data-action="new"]');
      const newText = await text('[data-action="new"]');
      assert(newText === "Neuer Eintrag", newText);
      await page.waitForSelector('[data-section="upcoming"] [data-action="done"]', { timeout: waitBound(8000) });
      const doneText = await text('[data-section="upcoming"] [data-action="done"]');
      assert(doneText === "Erledigt", doneText);
      await shot(page, "de-agenda");
    } finally {
      await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
      for (const id of ids) await rest(m, `/api/agenda/${id}`, { method: "DELETE" });
      await rest(m, "/api/agenda/diary", { method: "POST", body: { date: today, text: "" } });
      await page.setViewport({ width: 1280, height: 860 });
      await page.reload({ waitUntil: "load" });
    }
  });
}
