// The Claims page: the live claims of the project with their paths and
// holders, the pair of two overlapping claims, and the release button, which
// frees the claim on the daemon.
import { waitBound } from "../../testing/bounds.mjs";

export default async function claims(ctx) {
  const { m, page, check, assert, shot, rest } = ctx;
  await check("claims: live claims, their overlapping pair and the release button", async () => {
    const claim = async (agent, body) => {
      const r = await rest(m, "/api/project/shop/claim", { method: "POST", body, headers: { "X-Zorvane-Agent": agent } });
      assert(r.status === 200, r.text);
      return r.json.claim.id;
    };
    const folder = await claim("otter", { path: "src/", note: "cart rework", ttl: "90m" });
    const file = await claim("heron", { paths: ["src/cart.go"] });

    await page.evaluate(() => {
      location.hash = "#/p/shop/claims";
    });
    await page.waitForSelector(`[data-page="claims"] [data-claim="${file}"]`, { timeout: waitBound(8000) });
    const owner = await page.$eval(`[data-claim="${folder}"] [data-field="owner"]`, (e) => e.textContent);
    assert(owner.includes("otter"), owner);
    const note = await page.$eval(`[data-claim="${folder}"] [data-field="note"]`, (e) => e.textContent);
    assert(note === "cart rework", note);
    const pair = await page.$eval(`[data-pair="${folder}|${file}"]`, (e) => e.textContent);
    assert(pair === "heron claimed src/cart.go, overlapping src/ claimed by otter", pair);
    await shot(page, "en-claims");

    await page.click(`[data-claim="${file}"] [data-action="release"]`);
    await page.waitForFunction((id) => !document.querySelector(`[data-claim="${id}"]`), { timeout: waitBound(8000) }, file);
    const left = await rest(m, "/api/project/shop/claims");
    assert(left.status === 200 && left.json.claims.every((c) => c.id !== file), left.text);
    assert(left.json.overlaps.length === 0, left.text);
    const rel = await rest(m, "/api/project/shop/claim/release", { method: "POST", body: { id: folder }, headers: { "X-Zorvane-Agent": "otter" } });
    assert(rel.status === 200 && rel.json.count === 1, rel.text);
  });
}
