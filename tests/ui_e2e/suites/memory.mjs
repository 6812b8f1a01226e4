// The Checkpoints and Facts pages over the project's own memory: records
// written through the MCP memory_set tool list with their topics, the topic
// filter narrows the list to one topic, a record opens with its lookup
// answer and an unknown id shows the daemon's refusal; a fact stored
// through the REST route lists with its symbols, and the page's own form
// adds another one.
import { waitBound } from "../../testing/bounds.mjs";

export default async function memory(ctx) {
  const { m, page, check, assert, shot, rest, shopDir } = ctx;
  const visit = async (id, sel) => {
    await page.evaluate((h) => {
      location.hash = h;
    }, `#/p/shop/${id}`);
    await page.waitForSelector(`[data-page="${id}"] ${sel}`, { timeout: waitBound(8000) });
  };
  const save = async (n, args) => {
    const call = await rest(m, "/mcp?profile=full", {
      method: "POST",
      body: { jsonrpc: "2.0", id: n, method: "tools/call", params: { name: "memory_set", arguments: { root: shopDir, agent: "e2e", ...args } } },
    });
    assert(call.status === 200 && !call.json.error && !(call.json.result && call.json.result.isError), call.text);
  };

  await check("checkpoints: the project's memories, the topic filter and one record opened", async () => {
    await save(11, { summary: "checkout totals audited", topic: "checkout", status: "totals are right" });
    await save(12, { summary: "discount rules written down", topic: "pricing", status: "rules noted" });
    const listed = (await rest(m, "/api/project/shop/memories")).json;
    const mine = (listed.memories || []).filter((r) => r.agent === "e2e" || r.author === "e2e" || /audited|written down/.test(r.summary));
    assert(mine.length >= 2, JSON.stringify(listed));
    const checkout = listed.memories.find((r) => r.summary === "checkout totals audited");
    const pricing = listed.memories.find((r) => r.summary === "discount rules written down");
    assert(checkout && pricing && checkout.topic === "checkout" && pricing.topic === "pricing", JSON.stringify(listed));

    await visit("checkpoints", '[data-section="memories"]');
    await page.waitForSelector(`[data-memory="${checkout.id}"]`, { timeout: waitBound(8000) });
    await page.waitForSelector(`[data-memory="${pricing.id}"]`, { timeout: waitBound(8000) });
    const shown = await page.$eval(`[data-memory="${pricing.id}"] [data-field="summary"]`, (e) => e.textContent);
    assert(shown.includes("discount rules written down"), shown);

    await page.waitForSelector('#zv-cp-topic option[data-topic="pricing"]', { timeout: waitBound(8000) });
    await page.select("#zv-cp-topic", "pricing");
    await page.waitForFunction((id) => !document.querySelector(`[data-memory="${id}"]`), { timeout: waitBound(8000) }, checkout.id);
    await page.waitForSelector(`[data-memory="${pricing.id}"]`, { timeout: waitBound(8000) });
    const topics = await page.$$eval("[data-memory]", (rs) => rs.map((r) => r.dataset.topic));
    assert(topics.length > 0 && topics.every((tp) => tp === "pricing"), JSON.stringify(topics));

    await page.click(`[data-memory="${pricing.id}"] [data-action="open"]`);
    await page.waitForSelector(`[data-field="record"][data-record="${pricing.id}"] [data-field="r-summary"]`, { timeout: waitBound(8000) });
    const one = (await rest(m, `/api/project/shop/memory/${pricing.id}`)).json;
    const sum = await page.$eval('[data-field="r-summary"]', (e) => e.textContent);
    assert(sum === one.summary, `${sum} vs ${JSON.stringify(one)}`);
    await shot(page, "en-checkpoints");

    const missing = await rest(m, "/api/project/shop/memory/m_nothing_here");
    assert(missing.status === 404 && missing.json.error, missing.text);
    await page.type("#zv-cp-id", "m_nothing_here");
    await page.click('[data-action="open-id"]');
    await page.waitForSelector('[data-field="record-error"][data-record="m_nothing_here"]', { timeout: waitBound(8000) });
    const refusal = await page.$eval('[data-field="record-error"]', (e) => e.textContent);
    assert(refusal === missing.json.error, `${refusal} vs ${missing.json.error}`);
  });

  await check("facts: a stored fact lists with its symbols, and the page's form adds one", async () => {
    const made = await rest(m, "/api/project/shop/fact", {
      method: "POST",
      headers: { "X-Zorvane-Agent": "e2e" },
      body: { text: "Total never returns a negative sum", symbols: ["Total"], keywords: ["cart"] },
    });
    assert(made.status === 200 && made.json.kind === "fact", made.text);
    await visit("facts", '[data-section="facts"]');
    await page.waitForSelector(`[data-fact="${made.json.id}"]`, { timeout: waitBound(8000) });
    const row = await page.$eval(`[data-fact="${made.json.id}"]`, (r) => ({
      text: r.querySelector('[data-field="text"]').textContent,
      symbols: r.querySelector('[data-field="symbols"]').textContent,
    }));
    assert(row.text.includes("Total never returns a negative sum") && row.symbols.includes("Total"), JSON.stringify(row));

    await page.type("#zv-fact-text", "ApplyDiscount keeps prices whole");
    await page.type("#zv-fact-symbols", "ApplyDiscount");
    await page.click('[data-section="add-fact"] [data-action="add"]');
    await page.waitForFunction(
      () => [...document.querySelectorAll("[data-fact] [data-field=text]")].some((e) => e.textContent.includes("ApplyDiscount keeps prices whole")),
      { timeout: waitBound(8000) },
    );
    const facts = (await rest(m, "/api/project/shop/facts")).json;
    const added = (facts.facts || []).find((f) => f.content === "ApplyDiscount keeps prices whole");
    assert(added && (added.symbols || []).includes("ApplyDiscount"), JSON.stringify(facts));
    // The stale mark is the daemon's: each row carries its fact's.
    const marks = await page.$$eval("[data-fact]", (rs) => Object.fromEntries(rs.map((r) => [r.dataset.fact, r.dataset.stale])));
    for (const f of facts.facts) assert(marks[f.id] === String(f.stale), `${f.id}: ${marks[f.id]} vs ${f.stale}`);
    await shot(page, "en-facts");
  });
}
