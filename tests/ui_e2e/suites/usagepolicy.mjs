// The usage policy on the Usage page and the members against the caps on
// the Manager page: the test-only program with a team installed from
// ZVTEST_TEAM_FIXTURE (with its usage policy; this person is its owner) and
// an account policy fed at start from ZVTEST_ACCOUNT_USAGE_POLICY. A Claude
// Code log of today in the team folder is read by a refresh; the Usage page
// draws today's tokens against the account's caps, the Manager page the
// team's policy and this member's row (over the warning), and the reshare
// button shows this build's failure to read the team's device keys. At a
// phone's width and a laptop's.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { rest, startMachine } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

function line(cwd, n, input, output) {
  return (
    JSON.stringify({
      type: "assistant",
      sessionId: "pol-s1",
      cwd,
      timestamp: new Date(Date.now() - 60_000).toISOString(),
      requestId: `pol-r${n}`,
      message: { id: `pol-m${n}`, model: "claude-sonnet-4-5", usage: { input_tokens: input, output_tokens: output } },
    }) + "\n"
  );
}

export default async function usagepolicy(ctx) {
  const { m, browser, check, assert, shot, watch, settle, problems } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-usagepolicy-"));
  const dir = path.join(tmp, "team");
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, "main.py"), "print(1)\n");
  const fixture = path.join(tmp, "team.json");
  fs.writeFileSync(
    fixture,
    JSON.stringify({
      team: {
        id: "team1",
        name: "Team",
        organization: "Acme",
        usage_policy: {
          caps: [{ tool: "claude_code", warn_tokens: 1000, max_tokens: 100000 }],
          plans: [{ id: "p1", tool: "claude_code", plan: "pro", monthly_usd: 20 }],
          updated_by: "own@x.io",
        },
      },
      members: [
        { user_id: "u-own", email: "own@x.io", role: "owner", name: "Olga" },
        { user_id: "u-ann", email: "ann@x.io", role: "member" },
      ],
      folders: { [dir]: "tp1" },
      me: "own@x.io",
    }),
  );
  const account = path.join(tmp, "account.json");
  fs.writeFileSync(account, JSON.stringify({ caps: [{ tool: "claude_code", warn_tokens: 500, max_tokens: 2000 }], updated_by: "boss@x.io" }));

  await check("usage policy: today's tokens against the caps, the members view and the reshare", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const m2 = await startMachine(program, {
      prefix: "zv-ui-usagepolicy-m-",
      projects: [{ id: "team", name: "team", path: dir }],
      env: { ZVTEST_TEAM_FIXTURE: fixture, ZVTEST_ACCOUNT_USAGE_POLICY: account },
    });
    const bctx = await browser.createBrowserContext();
    const before = problems.length;
    try {
      const log = path.join(m2.env.HOME, ".claude", "projects", "pol", "s.jsonl");
      fs.mkdirSync(path.dirname(log), { recursive: true });
      fs.writeFileSync(log, line(dir, 1, 1200, 300));
      const refresh = await rest(m2, "/api/usage/refresh", { method: "POST", body: {} });
      assert(refresh.status === 200 && refresh.json.run.records === 1, refresh.text);
      const own = await rest(m2, "/api/usage?days=1");
      assert(own.json.policy && own.json.policy.scope === "account", own.text);
      assert(own.json.policy.today_tokens.claude_code === 1500, own.text);
      const members = await rest(m2, "/api/usage/members?project=team&tool=claude_code");
      assert(members.status === 200, members.text);
      const me = members.json.members.find((r) => r.email === "own@x.io");
      assert(me && me.today === 1500 && me.over_warn === 1 && me.over_max === 0 && me.max_tokens === 100000, members.text);

      const page = await watch(await bctx.newPage(), "usagepolicy");
      await page.setViewport({ width: 1280, height: 800 });
      await page.goto(await m2.signinLink(), { waitUntil: "load" });
      await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      for (const [width, height, label] of [
        [390, 844, "phone"],
        [1280, 800, "laptop"],
      ]) {
        await page.setViewport({ width, height });
        // The Usage page of all projects: the account's policy.
        await page.goto(`${m2.base}/?load=${Date.now()}#/p/team/usage`, { waitUntil: "load" });
        const bar = '[data-section="policy"] [data-tool="claude_code"]';
        await page.waitForSelector(bar, { timeout: waitBound(8000) });
        await settle(page);
        const scope = await page.$eval('[data-section="policy"]', (e) => e.dataset.scope);
        assert(scope === "account", scope);
        const state = await page.$eval(bar, (e) => e.dataset.state);
        assert(state === "warn", state);
        const used = await page.$eval(`${bar} [data-field="used"]`, (e) => Number(e.dataset.value));
        const max = await page.$eval(`${bar} [data-field="max"]`, (e) => e.textContent);
        assert(used === 1500 && max === "2.0k", `${used} ${max}`);
        // This project: the team's policy.
        await page.select('select[name="scope"]', "project");
        await page.waitForFunction(() => document.querySelector('[data-section="policy"]')?.dataset.scope === "team", { timeout: waitBound(8000) });
        const who = await page.$eval('[data-field="policy-scope"]', (e) => e.textContent);
        assert(who === "Team policy of Acme · changed by own@x.io", who);
        const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(wide, `${label}: the Usage page scrolls sideways`);
        await shot(page, `en-usage-policy-${label}`);

        // The Manager page: the members against the caps and the reshare.
        await page.goto(`${m2.base}/?load=${Date.now()}#/p/team/manager`, { waitUntil: "load" });
        const row = '[data-section="usage-members-table"] tr[data-usage-member="own@x.io"]';
        await page.waitForSelector(row, { timeout: waitBound(8000) });
        await settle(page);
        const rowState = await page.$eval(row, (e) => e.dataset.state);
        const today = await page.$eval(`${row} [data-field="today"]`, (e) => Number(e.dataset.value));
        assert(rowState === "warn" && today === 1500, `${rowState} ${today}`);
        const ann = await page.$eval('[data-section="usage-members-table"] tr[data-usage-member="ann@x.io"] [data-field="period"]', (e) => Number(e.dataset.value));
        assert(ann === 0, String(ann));
        if (label === "phone") {
          await page.click('[data-action="reshare-usage"]');
          await page.waitForSelector('[data-section="usage-members"] .zv-error', { timeout: waitBound(15000) });
          const err = await page.$eval('[data-section="usage-members"] .zv-error', (e) => e.textContent.trim());
          assert(err.startsWith("Shared 0 record(s), some could not be shared: recipients: "), err);
        }
        await shot(page, `en-manager-usage-members-${label}`);
      }
      const got = problems.slice(before);
      assert(got.length === 0, got.join("\n"));
    } finally {
      await bctx.close();
      await m2.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
