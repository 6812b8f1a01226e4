// Every page fits the screen, on a phone (390x844) and on a laptop
// (1280x800): the document never scrolls sideways, neither does the content
// area, and nothing sticks out past the viewport unless a box of its own
// scrolls it (wide tables, the git graph, code). On the phone the sidebar is
// folded behind the menu button, which opens it over the content and closes
// again on a choice. The first-installation box wraps its text and, in a
// build without an account service, says so. A screenshot of every page at
// both widths is kept (layout-<width>-<page>.png).
import { waitBound } from "../../testing/bounds.mjs";

// What sticks out: the document's and the content area's sideways scroll,
// and the elements whose box passes the viewport's edge while no scrolling
// (or clipping) box holds them.
function overflowReport() {
  const vw = document.documentElement.clientWidth;
  const main = document.querySelector(".zv-main");
  const out = { vw, doc: document.scrollingElement.scrollWidth - vw, main: main ? main.scrollWidth - main.clientWidth : 0, offenders: [] };
  const clipped = (el) => {
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      const ox = getComputedStyle(p).overflowX;
      if (ox !== "visible") {
        const r = p.getBoundingClientRect();
        if (r.left >= -1 && r.right <= vw + 1) return true;
      }
    }
    return false;
  };
  for (const el of document.body.querySelectorAll("*")) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    if (r.right <= vw + 1 && r.left >= -1) continue;
    // Wholly left of the page: the editor's screen-reader regions, parked
    // off screen on purpose; nothing there scrolls or shows.
    if (r.right <= 0) continue;
    if (clipped(el)) continue;
    const name = el.tagName.toLowerCase() + (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : "");
    out.offenders.push(`${name} [${Math.round(r.left)}, ${Math.round(r.right)}]`);
    if (out.offenders.length >= 8) break;
  }
  return out;
}

export default async function layout(ctx) {
  const { m, page, check, assert, shot } = ctx;
  const widths = [
    { label: "phone", width: 390, height: 844 },
    { label: "laptop", width: 1280, height: 800 },
  ];
  // A page is drawn when its element is there and nothing is still loading.
  const drawn = async (id) => {
    await page.waitForSelector(`[data-page="${id}"]`, { timeout: waitBound(8000) });
    await page
      .waitForFunction(() => !document.querySelector(".zv-loading"), { timeout: waitBound(6000) })
      .catch(() => {});
    await new Promise((r) => setTimeout(r, 150));
  };

  // Every check leaves the width the other suites use, whatever happened.
  const laptop = () => page.setViewport({ width: 1280, height: 860 });
  const at = (name, fn) =>
    check(name, async () => {
      try {
        await fn();
      } finally {
        await laptop();
      }
    });

  await at("layout: every page fits a phone and a laptop, no sideways scroll", async () => {
    await page.goto(m.base + "/#/p/shop/", { waitUntil: "load" });
    await page.waitForSelector('.zv-sidebar [data-project="shop"]', { timeout: waitBound(8000) });
    await page.waitForFunction(() => document.querySelectorAll(".zv-sidebar a[data-nav]").length > 2, { timeout: waitBound(8000) });
    const links = await page.$$eval(".zv-sidebar a[data-nav]", (as) => [...new Set(as.map((a) => a.getAttribute("href")))]);
    assert(links.some((h) => h.endsWith("/timeline")) && links.some((h) => h.endsWith("/journal")), links.join(" "));
    const bad = [];
    for (const w of widths) {
      await page.setViewport({ width: w.width, height: w.height });
      for (const href of links) {
        const id = href.split("/").filter(Boolean).pop();
        await page.evaluate((h) => {
          location.hash = h;
        }, href);
        await drawn(id);
        const rep = await page.evaluate(overflowReport);
        if (rep.doc > 1 || rep.main > 1 || rep.offenders.length)
          bad.push(`${w.label} ${id}: document +${rep.doc}px, content +${rep.main}px; ${rep.offenders.join("; ")}`);
        await shot(page, `layout-${w.label}-${id}`);
      }
    }
    assert(bad.length === 0, bad.join("\n"));
    console.log(`     ${links.length} pages at ${widths.length} widths`);
  });

  await at("layout: on a phone the sidebar folds behind the menu button", async () => {
    await page.setViewport({ width: 390, height: 844 });
    await page.goto(m.base + "/#/p/shop/claims", { waitUntil: "load" });
    await drawn("claims");
    const state = () =>
      page.evaluate(() => {
        const side = document.querySelector(".zv-sidebar").getBoundingClientRect();
        const main = document.querySelector(".zv-main").getBoundingClientRect();
        const menu = document.querySelector('[data-action="menu"]');
        return { side: side.width, mainLeft: main.left, mainWidth: main.width, menu: menu ? menu.getBoundingClientRect().width : 0, expanded: menu && menu.getAttribute("aria-expanded") };
      });
    const closed = await state();
    assert(closed.side === 0 && closed.menu > 0, JSON.stringify(closed));
    assert(closed.mainLeft === 0 && closed.mainWidth >= 389, `the content does not take the width: ${JSON.stringify(closed)}`);
    await page.click('[data-action="menu"]');
    await page.waitForFunction(() => document.querySelector(".zv-sidebar").getBoundingClientRect().width > 0, { timeout: waitBound(4000) });
    const open = await state();
    assert(open.expanded === "true" && open.side <= 390, JSON.stringify(open));
    await shot(page, "layout-phone-menu");
    const rep = await page.evaluate(overflowReport);
    assert(rep.doc <= 1 && rep.offenders.length === 0, JSON.stringify(rep));
    // A choice in the menu goes there and folds the menu again.
    await page.click('.zv-sidebar a[data-nav="appearance"]');
    await drawn("appearance");
    await page.waitForFunction(() => document.querySelector(".zv-sidebar").getBoundingClientRect().width === 0, { timeout: waitBound(4000) });
    // On a laptop there is no menu button: the sidebar stands beside the content.
    await page.setViewport({ width: 1280, height: 800 });
    const wide = await state();
    assert(wide.menu === 0 && wide.side > 200 && wide.mainLeft >= wide.side - 1, JSON.stringify(wide));
  });

  await at("layout: the first-installation box wraps and says this build has no account service", async () => {
    const guide = await ctx.rest(m, "/first-installation");
    assert(guide.status === 200 && guide.json && guide.json.account_service === "none", guide.text);
    // An empty project list brings the box up: the lists are answered empty.
    const onRequest = (req) => {
      const u = new URL(req.url());
      if (u.pathname === "/api/projects/manage") req.respond({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, projects: [] }) });
      else if (u.pathname === "/api/projects") req.respond({ status: 200, contentType: "application/json", body: "[]" });
      else req.continue();
    };
    await page.setRequestInterception(true);
    page.on("request", onRequest);
    try {
      for (const w of widths) {
        await page.setViewport({ width: w.width, height: w.height });
        await page.goto(m.base + "/#/projects", { waitUntil: "load" });
        await page.reload({ waitUntil: "load" }); // a new load, which asks the list again
        await page.waitForSelector('[data-page="projects"] [data-field="no-service"]', { timeout: waitBound(8000) });
        const text = await page.$eval('[data-field="no-service"]', (e) => e.textContent);
        assert(text.includes("no account service configured") && !/network/i.test(text), text);
        const mcp = await page.$eval('[data-field="no-service"] [data-field="mcp"]', (e) => e.textContent);
        assert(mcp === `http://127.0.0.1:${m.port}/mcp`, mcp);
        const rep = await page.evaluate(overflowReport);
        assert(rep.doc <= 1 && rep.main <= 1 && rep.offenders.length === 0, `${w.label}: ${JSON.stringify(rep)}`);
        await shot(page, `layout-${w.label}-first-installation`);
      }
    } finally {
      page.off("request", onRequest);
      await page.setRequestInterception(false);
    }
    await page.goto(m.base + "/#/p/shop/", { waitUntil: "load" });
    await page.reload({ waitUntil: "load" });
    await page.waitForSelector(".zv-shell");
  });
}
