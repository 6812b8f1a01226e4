// The Agent changes page over the project's audit log: records in the log
// list newest first with their action, detail and approval, the action filter
// narrows the rows, and the CSV link downloads the daemon's CSV with its
// formula-starting cells defused.
import fs from "node:fs";
import { waitBound } from "../../testing/bounds.mjs";

export default async function auditlog(ctx) {
  const { m, page, check, assert, shot, rest, shopDir } = ctx;
  await check("auditlog: the project's agent changes, the action filter and the CSV download", async () => {
    const rec = (id, at, extra) => ({
      id, at, team_id: "", project_id: "", registry_project_id: "", path: "", action: "edit", agent: "e2e",
      actor: "", machine: "0123456789ab", approved_by: "", approval: "none", detail: "", ...extra,
    });
    const records = [
      rec("ac_00000000000000e1", "2026-03-01T10:00:00Z", { path: "cart.go", agent: "=HYPERLINK(1)" }),
      rec("ac_00000000000000e2", "2026-03-01T11:00:00Z", { path: "cart.go", action: "move", agent: "codex", detail: "to basket.go" }),
      rec("ac_00000000000000e3", "2026-03-01T12:00:00Z", { action: "commit", agent: "claude", approval: "commit", approved_by: "ann@example.com", detail: "abc123 totals" }),
    ];
    fs.mkdirSync(`${shopDir}/.zorvane`, { recursive: true });
    fs.appendFileSync(`${shopDir}/.zorvane/agent-audit.jsonl`, records.map((r) => JSON.stringify(r) + "\n").join(""));
    // The route answers only a dashboard session: the browser's.
    const bare = await rest(m, "/api/teams/audit/agent-changes?project=shop");
    assert(bare.status === 401, bare.text);
    const listed = await page.evaluate(async () => (await fetch("/api/teams/audit/agent-changes?project=shop")).json());
    assert(listed.ok === true, JSON.stringify(listed));
    const ids = listed.records.map((r) => r.id);
    for (const r of records) assert(ids.includes(r.id), JSON.stringify(ids));

    await page.evaluate(() => {
      location.hash = "#/p/shop/auditlog";
    });
    await page.waitForSelector('[data-page="auditlog"] [data-section="changes"] [data-change]', { timeout: waitBound(8000) });
    const shown = await page.$$eval("[data-change]", (rs) => rs.map((r) => r.dataset.change));
    const mine = shown.filter((id) => records.some((r) => r.id === id));
    assert(JSON.stringify(mine) === JSON.stringify(records.map((r) => r.id).reverse()), JSON.stringify(shown));
    const commit = await page.$eval('[data-change="ac_00000000000000e3"] [data-field="approval"]', (e) => e.textContent);
    assert(commit.includes("ann@example.com"), commit);
    const move = await page.$eval('[data-change="ac_00000000000000e2"] [data-field="path"]', (e) => e.textContent);
    assert(move.includes("cart.go") && move.includes("to basket.go"), move);
    await shot(page, "en-auditlog");

    await page.select("#zv-al-action", "move");
    await page.waitForFunction(() => !document.querySelector('[data-change="ac_00000000000000e3"]'), { timeout: waitBound(8000) });
    const actions = await page.$$eval("[data-change]", (rs) => rs.map((r) => r.dataset.action));
    assert(actions.length > 0 && actions.every((a) => a === "move"), JSON.stringify(actions));

    const href = await page.$eval('[data-action="csv"]', (a) => a.getAttribute("href"));
    assert(href.includes("format=csv") && href.includes("project=shop"), href);
    const got = await page.evaluate(async (h) => {
      const r = await fetch(h);
      return { status: r.status, type: r.headers.get("content-type"), disp: r.headers.get("content-disposition"), text: await r.text() };
    }, href);
    assert(got.status === 200 && got.type === "text/csv; charset=utf-8", JSON.stringify(got));
    assert(got.disp === 'attachment; filename="agent-changes.csv"', got.disp);
    const lines = got.text.split("\n");
    assert(lines[0] === "id,at,team_id,project_id,registry_project_id,path,action,agent,actor,machine,approved_by,approval,detail", lines[0]);
    assert(lines.some((l) => l.startsWith("ac_00000000000000e1,") && l.includes(",'=HYPERLINK(1),")), got.text);
  });
}
