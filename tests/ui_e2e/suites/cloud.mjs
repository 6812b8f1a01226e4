// The Organisation cloud settings page and the platform link's local pages on
// a PC that is not paired: the link's state, the pair command with nothing
// signed in, no browser pairing without a package next to the program, the
// German texts; and the local "/login" page under its own CSP, which reloads
// itself and names the pair command. At a phone's width and a laptop's.
import { waitBound } from "../../testing/bounds.mjs";
import { sleep } from "../machine.mjs";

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

// The same page against a daemon paired with the stand-in cloud. The
// platform link test that owns the cloud's peers sets up each state and runs
// one step through ../cloudlink.mjs; ctx is that runner's (m, stubBase,
// assert, settle, shot, signIn, visit, freshPage, rest).
const sizes = [[1280, 800, "laptop"], [390, 844, "phone"]];

// The cloud page at both widths once its state reads `want`; fn checks more
// at each width.
async function atBothWidths(ctx, page, want, label, fn = async () => {}) {
  const { assert, visit, shot } = ctx;
  for (const [width, height, size] of sizes) {
    await page.setViewport({ width, height });
    await visit(page, "#/cloud", "cloud");
    await page.waitForFunction(
      (w) => document.querySelector('[data-page="cloud"] [data-field="state"]')?.dataset.state === w,
      { timeout: waitBound(15000) },
      want,
    );
    await fn(size);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
    assert(wide, `${size}: the page scrolls sideways`);
    await shot(page, `en-cloud-${label}-${size}`);
  }
}

const textOf = (page, sel) => page.$eval(sel, (e) => e.textContent);

// Submits a form to /pair/start and follows where it leads: the form's answer
// (a 303 back to this origin, since the pages' policy allows forms to send
// only here) and the page at the end, the cloud's.
async function submitAndFollow(page, button, stubBase) {
  let answer = null;
  const seen = (r) => {
    if (r.request().method() === "POST" && new URL(r.url()).pathname === "/pair/start") answer = r;
  };
  page.on("response", seen);
  await page.click(button);
  for (const end = Date.now() + waitBound(10000); Date.now() < end && !page.url().startsWith(stubBase); )
    await sleep(50);
  page.off("response", seen);
  return answer;
}

export const cloudLinkSteps = {
  // Not paired, with a pairing package beside the program (its pairing at
  // start was refused): the page offers "Pair this PC", whose form posts to
  // /pair/start, follows its 303 and lands on the cloud's page for new
  // devices; so does the local /login page's form under its own CSP. Then the cloud's
  // answer, /pair/done with a code, pairs the PC.
  async package(ctx, page) {
    const { m, assert, signIn, stubBase, freshPage, rest } = ctx;
    const status = await rest("/api/pf/status");
    assert(status.json.state === "unpaired" && status.json.package === true, status.text);
    await signIn(page);
    await atBothWidths(ctx, page, "unpaired", "package", async () => {
      assert((await page.$('[data-section="pair-browser"] [data-action="pair"]')) !== null, "no Pair this PC");
      assert((await textOf(page, '[data-section="pair-browser"] [data-action="pair"]')) === "Pair this PC");
    });
    const wantTo = (url) =>
      url.startsWith(stubBase + "/devices/new?nkey=") && url.endsWith("&port=" + m.port) && url.includes("&name=");
    const fromPage = await submitAndFollow(page, '[data-section="pair-browser"] [data-action="pair"]', stubBase);
    assert(fromPage && fromPage.status() === 303, `the form's answer: ${fromPage && fromPage.status()}`);
    assert(fromPage.headers().location === "/pair/start", fromPage.headers().location);
    assert(wantTo(page.url()), page.url());

    // The local sign-in page of a browser without a session.
    const local = await freshPage();
    await local.goto(m.base + "/login", { waitUntil: "load" });
    assert((await local.content()).includes("confirm this PC in the browser"), await local.content());
    const fromLogin = await submitAndFollow(local, 'form[action="/pair/start"] button[type="submit"]', stubBase);
    assert(fromLogin && fromLogin.status() === 303, `the login form's answer: ${fromLogin && fromLogin.status()}`);
    assert(wantTo(local.url()), local.url());

    // The cloud sends the browser back with the code.
    const done = await local.goto(m.base + "/pair/done?code=PC-7", { waitUntil: "load" });
    assert(done.status() === 200, String(done.status()));
    const paired = await local.evaluate(() => document.body.innerText);
    assert(/paired/i.test(paired) && !/failed/i.test(paired), paired);
  },

  // Online: the organisation, device and cloud address, nobody signed in, and
  // "Sign in" opening the cloud's sign-in address in a new tab; then the
  // cloud's return to /login/done signs the person in, its refresh lands on
  // "/" with the session, and the page lists the person.
  async online(ctx, page) {
    const { m, browser, assert, signIn, stubBase, freshPage, settle } = ctx;
    await signIn(page);
    await atBothWidths(ctx, page, "online", "online", async () => {
      assert((await textOf(page, '[data-field="state"]')) === "Online");
      assert((await textOf(page, '[data-field="org"]')) === "42");
      assert((await textOf(page, '[data-field="device"]')) === "d-123");
      assert((await textOf(page, '[data-field="base"]')) === stubBase);
      assert((await page.$('[data-section="persons"][data-field="none"]')) !== null, "persons listed");
      assert(!(await page.$eval('[data-action="signin"]', (b) => b.disabled)), "sign-in disabled");
    });
    const tab = browser.waitForTarget((t) => t.url().startsWith(stubBase + "/signin?r=9"), {
      timeout: waitBound(10000),
    });
    await page.click('[data-action="signin"]');
    const opened = await tab;
    assert(opened.url().includes("&port=" + m.port), opened.url());

    // The cloud's return, in a browser without a session: the page that
    // says who signed in refreshes to "/", which opens with the session.
    const back = await freshPage();
    const r = await back.goto(m.base + "/login/done?code=c-9", { waitUntil: "load" });
    assert(r.status() === 200, String(r.status()));
    for (const end = Date.now() + waitBound(10000); Date.now() < end && new URL(back.url()).pathname !== "/"; )
      await sleep(50);
    assert(new URL(back.url()).pathname === "/", back.url());
    await back.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
    await settle(back);
    await back.setViewport({ width: 1280, height: 800 });
    const cookies = await back.cookies();
    assert(cookies.some((c) => c.name === "_zvs_" + m.port), JSON.stringify(cookies));
    await ctx.visit(back, "#/cloud", "cloud");
    await back.waitForSelector('[data-person="11"]', { timeout: waitBound(10000) });
    assert((await textOf(back, '[data-person="11"]')).startsWith("D<b>ee"), await textOf(back, '[data-person="11"]'));
    await ctx.shot(back, "en-cloud-signed-in");
  },

  // The cloud stopped: the link reads offline (shown as connecting), its
  // last error is shown, and signing in waits for the link.
  async offline(ctx, page) {
    const { assert, signIn } = ctx;
    await signIn(page);
    await atBothWidths(ctx, page, "offline", "offline", async () => {
      assert((await textOf(page, '[data-field="state"]')) === "Connecting\u2026");
      assert(await page.$eval('[data-action="signin"]', (b) => b.disabled), "sign-in enabled while offline");
      assert((await page.$('[data-person="11"]')) !== null, "the signed-in person is kept");
    });
  },

  // The device key refused three times: removed from the organisation.
  async revoked(ctx, page) {
    const { assert, signIn, rest } = ctx;
    await signIn(page);
    await atBothWidths(ctx, page, "revoked", "revoked", async () => {
      assert((await textOf(page, '[data-field="state"]')) === "Removed from the organisation: pair it again");
      assert(await page.$eval('[data-action="signin"]', (b) => b.disabled), "sign-in enabled while revoked");
    });
    const local = await rest("/login");
    assert(local.text.includes("This PC was removed from its organisation: pair it again."), local.text);
  },
};
