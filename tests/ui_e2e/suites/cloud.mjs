// The Organisation cloud settings page and the platform link's local pages on
// a PC that is not paired: the link's state, the pair command with nothing
// signed in, no browser pairing without a package next to the program, the
// German texts; and the local "/login" page under its own CSP, which reloads
// itself and names the pair command. At a phone's width and a laptop's.
import { waitBound } from "../../testing/bounds.mjs";

export default async function cloud(ctx) {
  const { m, page, check, assert, shot, rest, visit } = ctx;
  const text = (sel) => page.$eval(sel, (e) => e.textContent);

  await check("cloud: the not-paired link, the ways to pair, German texts, the local sign-in page", async () => {
    try {
      const status = await rest(m, "/api/pf/status");
      assert(status.status === 200 && status.json.state === "unpaired", status.text);
      assert(status.json.package === false && Array.isArray(status.json.persons), status.text);
      const login = await rest(m, "/api/pf/login", { method: "POST", body: {} });
      assert(login.status === 502 && login.json.error === "nats not connected", login.text);
      for (const [width, height, label] of [[1280, 800, "laptop"], [390, 844, "phone"]]) {
        await page.setViewport({ width, height });
        await page.goto(m.base + "/#/cloud", { waitUntil: "load" });
        await visit(page, "#/cloud", "cloud");
        await page.waitForSelector('[data-page="cloud"] [data-field="state"]', { timeout: waitBound(8000) });
        assert((await page.$eval('[data-field="state"]', (e) => e.dataset.state)) === "unpaired");
        assert((await text('[data-field="state"]')) === "Not paired", await text('[data-field="state"]'));
        const key = await text('[data-field="key"]');
        assert(key === status.json.key && key.includes("\u2026"), key);
        assert((await text('[data-field="pair-command"] code')).startsWith("zorvane pair <code> --base"));
        assert((await page.$('[data-section="pair-browser"]')) === null, "no package, no browser pairing");
        assert((await page.$('[data-action="signin"]')) === null, "no sign-in while unpaired");
        const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(wide, `${label}: the page scrolls sideways`);
        await shot(page, `en-cloud-${label}`);
      }

      // German.
      const de = await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "de" } });
      assert(de.status === 200, de.text);
      try {
        await page.reload({ waitUntil: "load" });
        await page.waitForFunction(() => document.documentElement.lang === "de", { timeout: waitBound(8000) });
        await visit(page, "#/cloud", "cloud");
        await page.waitForFunction(() => document.querySelector('[data-field="state"]')?.textContent === "Nicht gekoppelt", { timeout: waitBound(8000) });
        await shot(page, "de-cloud");
    } finally {
      await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
    }

    // The local sign-in page, as a browser without a session gets it: its
    // own document under its own CSP, reloading itself.
    const local = await rest(m, "/login");
    assert(local.status === 200, String(local.status));
    assert(local.headers["content-security-policy"] === "default-src 'none'; form-action 'self'", JSON.stringify(local.headers));
    assert(local.headers["cache-control"] === "no-store", JSON.stringify(local.headers));
    assert(local.text.includes("This PC is not paired with an organisation yet."), local.text);
    assert(local.text.includes("<code>zorvane pair &lt;code&gt;</code>"), local.text);
    assert(!local.text.includes("Pair this PC"), local.text);
    assert(local.text.includes('<meta http-equiv="refresh" content="5">'), local.text);
    // With the session the dashboard's browser holds, "/login" goes home.
    await page.goto(m.base + "/login", { waitUntil: "load" });
    assert(new URL(page.url()).pathname === "/", page.url());
    } finally {
      await page.setViewport({ width: 1280, height: 860 });
    }
  });
}
