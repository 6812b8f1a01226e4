// The Files page over the "shop" fixture: the tree against the filetree
// answer and its scopes (ignored, excluded, all); a Go file opened with its
// content and symbols, a symbol selecting its lines; a save from the editor
// that writes the file and then shows as the file's recorded change with its
// patch; the line-end and encoding cases that must open read-only (a file
// that is not valid UTF-8 is never sent to file-save); a file changed on disk
// after it was opened is not overwritten without asking; and a folder of
// more than 12,000 files, added as a project of its own, answers capped and
// shows the notice with a windowed list.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { waitBound } from "../../testing/bounds.mjs";

export default async function files(ctx) {
  const { m, page, check, assert, shot, rest, shopDir, fixtureRoot } = ctx;
  // As the dashboard asks (some read routes want an agent from other callers).
  const pageApi = (sub, id = "shop") =>
    page.evaluate(async (u) => {
      const r = await fetch(u);
      return { status: r.status, json: await r.json() };
    }, `/api/project/${id}/${sub}`);
  const api = async (sub, id = "shop") => {
    const r = await rest(m, `/api/project/${id}/${sub}`);
    assert(r.status === 200, `${sub}: ${r.status} ${r.text}`);
    return r.json;
  };
  const visit = async (id, file = "") => {
    await page.evaluate((h) => {
      location.hash = h;
    }, `#/p/${id}/files${file ? "/" + encodeURIComponent(file) : ""}`);
    await page.waitForSelector('[data-page="files"] [data-section="tree"] [data-field="tree"]', { timeout: waitBound(15000) });
  };
  const scope = async (value) => {
    await page.select('[data-page="files"] select[name="scope"]', value);
    await page.waitForSelector(`[data-section="tree"][data-scope="${value}"] [data-field="tree"]`, { timeout: waitBound(15000) });
  };
  // Clicked inside the page: the tree may redraw its toolbar between a lookup
  // from here and the click, which would leave the handle detached.
  const openAll = async () => {
    await page.waitForFunction(
      () => {
        const b = document.querySelector('[data-action="open-all"]');
        if (b) b.click();
        return !!b;
      },
      { timeout: waitBound(8000) },
    );
  };
  const drawn = () =>
    page.$$eval('[data-field="tree"] [data-path]', (rs) => rs.map((r) => ({ path: r.dataset.path, dir: !!r.dataset.dir, ex: !!r.dataset.ex, ig: !!r.dataset.ig })));
  const key = (r) => `${r.path}${r.dir ? "/" : ""}${r.ex ? " ex" : ""}${r.ig ? " ig" : ""}`;
  // The open file's editor once it is ready, and its state.
  const openFile = async (file) => {
    await visit("shop", file);
    await page.waitForFunction((f) => {
      const e = document.querySelector('[data-field="editor"]');
      return e && e.dataset.file === f && e.dataset.writable && e.querySelector(".monaco-editor .view-lines");
    }, { timeout: waitBound(20000) }, file);
  };
  const editor = () =>
    page.evaluate(() => {
      const box = document.querySelector('[data-field="editor"]');
      const ed = window.monaco.editor.getEditors().find((e) => box.contains(e.getDomNode()));
      const sel = ed.getSelection();
      return {
        value: ed.getModel().getValue(),
        readOnly: ed.getOption(window.monaco.editor.EditorOption.readOnly),
        writable: box.dataset.writable,
        sel: [sel.startLineNumber, sel.endLineNumber],
      };
    });
  // Types a text at the end of the open file through the editor.
  const typeAtEnd = (text) =>
    page.evaluate((t) => {
      const box = document.querySelector('[data-field="editor"]');
      const ed = window.monaco.editor.getEditors().find((e) => box.contains(e.getDomNode()));
      const m = ed.getModel();
      const line = m.getLineCount();
      ed.setPosition({ lineNumber: line, column: m.getLineMaxColumn(line) });
      ed.focus();
      ed.trigger("keyboard", "type", { text: t });
    }, text);
  // Clicks a save button and waits for its own answer.
  const save = async (sel = '[data-action="save"]') => {
    const before = await page.evaluate(() => document.querySelector('[data-field="save-answer"]')?.dataset.run || "0");
    await page.waitForSelector(`${sel}:not([disabled])`, { timeout: waitBound(8000) });
    await page.click(sel);
    await page.waitForFunction((b) => (document.querySelector('[data-field="save-answer"]')?.dataset.run || "0") !== b, { timeout: waitBound(15000) }, before);
    return page.$eval('[data-field="save-answer"]', (e) => ({ kind: e.dataset.kind, text: e.textContent }));
  };

  await check("files: the tree shows the listable files; the scopes mark the ignored and the excluded entries", async () => {
    await visit("shop");
    const plain = await api("filetree");
    await page.waitForFunction((n) => document.querySelector('[data-field="tree"]')?.dataset.count === String(n), { timeout: waitBound(8000) }, plain.count);
    await openAll();
    const rows = await drawn();
    assert(rows.map(key).sort().join(",") === plain.files.map(key).sort().join(","), `${JSON.stringify(rows)} vs ${JSON.stringify(plain.files)}`);
    for (const want of ["lib/greet.go", "tools/report.py", "text/latin1.txt"]) assert(rows.some((r) => r.path === want), `no row ${want}`);
    for (const gone of ["node_modules/dep/index.js", "build/out.log"]) assert(!rows.some((r) => r.path === gone), `${gone} listed`);
    assert(!rows.some((r) => r.path.startsWith(".git/") || r.path.startsWith(".zorvane")), "the git or data folder is listed");
    assert(await page.$('[data-folder="lib"][data-open="true"]'), "lib is not an open folder");
    await shot(page, "en-files-tree");

    await scope("ignored");
    const ig = await api("filetree?scope=ignored");
    assert(ig.git === true, JSON.stringify(ig));
    await openAll();
    const igRows = await drawn();
    assert(igRows.map(key).sort().join(",") === ig.files.map(key).sort().join(","), `${JSON.stringify(igRows)} vs ${JSON.stringify(ig.files)}`);
    assert(igRows.some((r) => r.path === "build" && r.dir && r.ig), JSON.stringify(igRows));

    await scope("excluded");
    await openAll();
    const exRows = await drawn();
    assert(exRows.some((r) => r.path === "node_modules" && r.dir && r.ex), JSON.stringify(exRows));
    assert(exRows.every((r) => r.ex), JSON.stringify(exRows));

    await scope("all");
    await openAll();
    const allRows = await drawn();
    const all = await api("filetree?scope=all");
    assert(allRows.length === all.count && allRows.some((r) => r.path === "lib/greet.go" && !r.ex && !r.ig), JSON.stringify(allRows));
    assert(allRows.some((r) => r.path === "node_modules" && r.ex) && allRows.some((r) => r.path === "build" && r.ig), JSON.stringify(allRows));
    await shot(page, "en-files-scope-all");

    // The filter narrows the rows to the matching paths.
    await page.type('[data-field="tree"] input[name="filter"]', "greet");
    await page.waitForFunction(() => document.querySelectorAll('[data-field="tree"] [data-path]').length === 1, { timeout: waitBound(8000) });
    await page.$eval('[data-field="tree"] input[name="filter"]', (e) => {
      e.value = "";
      e.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await scope("");
  });

  await check("files: a file opens with its content and its symbols; a symbol selects its lines", async () => {
    const file = "lib/greet.go";
    await openFile(file);
    const st = await editor();
    assert(st.writable === "true" && st.readOnly === false, JSON.stringify(st));
    assert(st.value === fs.readFileSync(path.join(shopDir, file), "utf8"), "the editor does not hold the file");
    const o = await pageApi(`outline?file=${encodeURIComponent(file)}&limit=0`);
    assert(o.status === 200, JSON.stringify(o));
    const outline = o.json;
    const greet = outline.symbols.find((s) => s.name === "Greet");
    assert(greet, JSON.stringify(outline));
    await page.waitForSelector('[data-section="outline"] [data-symbol="Greet"]', { timeout: waitBound(8000) });
    const names = await page.$$eval('[data-section="outline"] [data-symbol]', (b) => b.map((x) => x.dataset.symbol));
    assert(names.join(",") === outline.symbols.map((s) => s.name).join(","), `${names} vs ${JSON.stringify(outline.symbols)}`);
    await page.click('[data-section="outline"] [data-symbol="Greet"]');
    await page.waitForFunction((l) => document.querySelector('[data-field="editor"]')?.dataset.line === String(l), { timeout: waitBound(8000) }, greet.line);
    const picked = await editor();
    assert(picked.sel[0] === greet.line && picked.sel[1] === (greet.end_line || greet.line), JSON.stringify([picked.sel, greet]));
    assert(await page.$(`[data-path="${file}"].zv-files-picked`), "the open file is not marked in the tree");
    await shot(page, "en-files-open");
  });

  await check("files: a save from the editor writes the file, and its change shows in the file's history with the patch", async () => {
    const file = "lib/greet.go";
    const disk = path.join(shopDir, file);
    const before = fs.readFileSync(disk, "utf8");
    const mode = fs.statSync(disk).mode;
    await typeAtEnd("\n// Saved from the page.\n");
    await page.waitForSelector('[data-field="editor"][data-dirty="true"]', { timeout: waitBound(8000) });
    const answer = await save();
    assert(answer.kind === "saved", answer.text);
    const after = fs.readFileSync(disk, "utf8");
    assert(after === before + "\n// Saved from the page.\n", JSON.stringify(after));
    assert(fs.statSync(disk).mode === mode, "the mode changed");
    assert(answer.text.includes(String(Buffer.byteLength(after))), answer.text);
    assert((await page.$eval('[data-field="size"]', (e) => e.textContent)).includes(String(Buffer.byteLength(after))), "the size shown is the old one");
    await page.waitForSelector('[data-field="editor"][data-dirty="false"]', { timeout: waitBound(8000) });
    // The file watcher records the change; the page asks again after a save.
    await page.waitForSelector('[data-section="history"] [data-entry]', { timeout: waitBound(30000) });
    const hist = (await api("history")).filter((e) => (e.files || []).includes(file));
    const shown = await page.$$eval('[data-section="history"] [data-entry]', (l) => l.map((x) => x.dataset.entry));
    assert(hist.length >= 1 && shown.join(",") === hist.map((e) => e.id).join(","), `${shown} vs ${hist.map((e) => e.id)}`);
    await page.click(`[data-entry="${hist[0].id}"] [data-action="patch"]`);
    const patch = await page.$eval(`[data-entry="${hist[0].id}"] [data-field="patch"]`, (p) => [...p.querySelectorAll(".zv-patch-add")].map((l) => l.textContent));
    assert(patch.includes("+// Saved from the page."), JSON.stringify(patch));
    await shot(page, "en-files-history");
  });

  await check("files: edits through MCP and through the command line are credited to their agent, in the history and on the page", async () => {
    const file = "lib/salutation.go";
    const disk = path.join(shopDir, file);
    const before = (await api("history")).length;
    const call = await rest(m, "/mcp?profile=full", {
      method: "POST",
      body: {
        jsonrpc: "2.0",
        id: 3,
        method: "tools/call",
        params: { name: "code_edit", arguments: { root: shopDir, agent: "otter_nu", file, edits: [{ old: '"dear "', new: '"dear friend "' }] } },
      },
    });
    assert(call.status === 200 && !JSON.stringify(call.json).includes('"isError":true'), call.text);
    const edits = path.join(m.work, "edits.json");
    fs.writeFileSync(edits, JSON.stringify([{ old: "friend", new: "reader" }]));
    const cli = spawnSync(m.program, ["file", "shop", "edit", file, `@${edits}`, "--agent=nu"], { env: m.env, encoding: "utf8" });
    assert(cli.status === 0, `${cli.status} ${cli.stdout} ${cli.stderr}`);
    assert(fs.readFileSync(disk, "utf8").includes('"dear reader "'), fs.readFileSync(disk, "utf8"));
    // Give the watcher its quiet time: it must not add the same changes as made outside an agent.
    await new Promise((r) => setTimeout(r, 2500));
    const hist = (await api("history")).filter((e) => (e.files || []).includes(file));
    assert((await api("history")).length === before + 2, JSON.stringify(hist));
    assert(hist.map((e) => `${e.agent}/${e.source || ""}`).join(",") === "nu/,otter_nu/", JSON.stringify(hist));
    await visit("shop", file);
    await page.waitForFunction(() => document.querySelector('[data-field="history"]')?.dataset.count === "2", { timeout: waitBound(15000) });
    const who = await page.$$eval('[data-section="history"] [data-entry] .zv-files-change', (l) => l.map((x) => x.children[1].textContent));
    assert(who.join(",") === "nu,otter_nu", JSON.stringify(who));
    await shot(page, "en-files-credit");
  });

  await check("files: what the editor cannot keep byte for byte opens read-only; invalid UTF-8 is never sent to file-save", async () => {
    const saves = [];
    const onRequest = (r) => {
      if (r.url().includes("/file-save") || (r.url().includes("/file-raw") && r.url().includes("latin1"))) saves.push(r.url());
    };
    page.on("request", onRequest);
    try {
      for (const [file, writable, reason] of [
        ["text/lf.txt", "true", ""],
        ["text/crlf.txt", "true", ""],
        ["text/mixed.txt", "false", "mixed"],
        ["text/bom.txt", "false", "model"],
        ["text/latin1.txt", "false", "hash"],
      ]) {
        await openFile(file);
        const st = await editor();
        assert(st.writable === writable && st.readOnly === (writable === "false"), `${file}: ${JSON.stringify(st)}`);
        const shownReason = await page.evaluate(() => document.querySelector('[data-field="readonly"]')?.dataset.reason || "");
        assert(shownReason === reason, `${file}: reason ${shownReason}`);
        if (file === "text/crlf.txt") assert(st.value === "alpha\r\nbeta\r\ngamma\r\n", JSON.stringify(st.value));
      }
      // The Latin-1 file: typing changes nothing, Ctrl+S and the button send nothing.
      // A save would ask file-raw first, from inside the key's handler.
      const disk = path.join(shopDir, "text/latin1.txt");
      const bytes = fs.readFileSync(disk);
      const raws = saves.length;
      await typeAtEnd("x");
      await page.keyboard.down("Control");
      await page.keyboard.press("s");
      await page.keyboard.up("Control");
      assert(await page.$('[data-action="save"][disabled]'), "the save button is enabled");
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert(saves.length === raws, `asked after Ctrl+S: ${saves.slice(raws)}`);
      assert((await editor()).value === "caf\uFFFD\n", "the read-only text changed");
      assert(!saves.some((u) => u.includes("/file-save")), `file-save was asked: ${saves}`);
      assert(fs.readFileSync(disk).equals(bytes), "the file changed");
      await shot(page, "en-files-readonly");
    } finally {
      page.off("request", onRequest);
    }
  });

  await check("files: a file changed on disk since it was opened is not overwritten without asking; a click away from unsaved changes asks first", async () => {
    const file = "text/lf.txt";
    const disk = path.join(shopDir, file);
    await openFile(file);
    fs.writeFileSync(disk, "changed elsewhere\n");
    await typeAtEnd("delta\n");
    const first = await save();
    assert(first.kind === "conflict", first.text);
    assert(fs.readFileSync(disk, "utf8") === "changed elsewhere\n", "the file was overwritten");
    const forced = await save('[data-action="overwrite"]');
    assert(forced.kind === "saved", forced.text);
    assert(fs.readFileSync(disk, "utf8") === "alpha\nbeta\ngamma\ndelta\n", fs.readFileSync(disk, "utf8"));
    // Unsaved changes stay until a click in the tree is confirmed.
    await typeAtEnd("epsilon\n");
    await page.waitForSelector('[data-field="editor"][data-dirty="true"]', { timeout: waitBound(8000) });
    await page.click('[data-path="text/crlf.txt"] button');
    await page.waitForSelector('[data-field="leave"]', { timeout: waitBound(8000) });
    await page.click('[data-action="stay"]');
    assert(!(await page.$('[data-field="leave"]')) && (await page.$('[data-field="editor"][data-file="text/lf.txt"][data-dirty="true"]')), "the edit was not kept");
    // A link of the dashboard waits the same way.
    const hash = await page.evaluate(() => location.hash);
    await page.click('.zv-sidebar a[data-nav][href$="/git"]');
    await page.waitForSelector('[data-field="leave"]', { timeout: waitBound(8000) });
    assert((await page.evaluate(() => location.hash)) === hash, "the link left the page");
    await page.click('[data-action="stay"]');
    await page.click('[data-path="text/crlf.txt"] button');
    await page.click('[data-field="leave"] [data-action="discard"]');
    await page.waitForSelector('[data-field="editor"][data-file="text/crlf.txt"][data-writable]', { timeout: waitBound(15000) });
    assert(fs.readFileSync(disk, "utf8") === "alpha\nbeta\ngamma\ndelta\n", "a discarded edit was written");
  });

  await check("files: a folder of more than 12,000 files answers capped; the page says so and draws a window of rows", async () => {
    const dir = path.join(fixtureRoot, "many");
    for (let d = 0; d < 13; d++) {
      fs.mkdirSync(path.join(dir, `d${String(d).padStart(2, "0")}`), { recursive: true });
      for (let i = 0; i < 924; i++) fs.writeFileSync(path.join(dir, `d${String(d).padStart(2, "0")}`, `f${String(i).padStart(4, "0")}.dat`), "");
    }
    // 13 × 924 = 12,012 files. Added as a project from the dashboard.
    const added = await page.evaluate(async (p) => {
      const r = await fetch("/api/project/add", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ name: "many", path: p }) });
      return { status: r.status, body: await r.json() };
    }, dir);
    assert(added.status === 200, JSON.stringify(added));
    const id = (added.body.project && added.body.project.id) || added.body.id || "many";
    try {
      const tree = await api("filetree", id);
      assert(tree.capped === true && tree.count === 12000 && tree.files.length === 12000, `${tree.count} ${tree.capped}`);
      await visit(id);
      await page.waitForSelector('[data-field="tree"][data-capped="true"] [data-field="capped"]', { timeout: waitBound(15000) });
      const notice = await page.$eval('[data-field="capped"]', (e) => e.textContent);
      assert(notice.includes("12,000"), notice);
      await openAll();
      await page.waitForSelector('[data-field="tree"] .zv-windowed [data-path]', { timeout: waitBound(8000) });
      const inDoc = await page.$$eval('[data-field="tree"] [data-path], [data-field="tree"] [data-folder]', (r) => r.length);
      assert(inDoc > 0 && inDoc < 200, `${inDoc} rows in the document`);
      // The window follows the scroll to the last row.
      await page.$eval('[data-field="tree"] .zv-windowed', (b) => {
        b.scrollTop = b.scrollHeight;
      });
      const last = tree.files[tree.files.length - 1].path;
      await page.waitForSelector(`[data-path="${last}"]`, { timeout: waitBound(8000) });
      await shot(page, "en-files-capped");
    } finally {
      await page.evaluate(async (i) => {
        await fetch(`/api/project/${encodeURIComponent(i)}/remove`, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
      }, id);
      // The daemon may still be writing the project's data folder.
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
    }
  });
}
