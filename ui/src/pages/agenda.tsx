// Global: the person's agenda. Today and the next seven days as a list of
// occurrences marked "[ ]" (open), "[!]" (due) and "[x]" (done), with done,
// undo, snooze, edit and delete on each; a month grid whose days show how
// many occurrences they hold and select the day below it; the form that adds
// or edits an item (when, all day, repeat, reminder, notes, project); and the
// diary of the selected day. Refusals show the daemon's own text.
import { useState } from "preact/hooks";
import { api, post } from "../core/api";
import { currentLang, t } from "../core/lang";
import { useProjects } from "../core/projects";
import { registerPage } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, useApi } from "../core/ui";

interface Item {
  id: string;
  title: string;
  when: string;
  all_day?: boolean;
  repeat: string;
  remind_before: number;
  notes?: string;
  project?: string;
  done?: boolean;
  due: boolean;
  due_occ?: string;
  next_occ?: string;
  snoozed?: boolean;
}

interface Occ {
  id: string;
  title: string;
  occ: string;
  all_day?: boolean;
  repeat: string;
  remind_before: number;
  notes?: string;
  project?: string;
  done: boolean;
  due: boolean;
}

interface ListView {
  now: string;
  items: Item[];
  occurrences?: Occ[] | null;
}

interface DiaryView {
  date: string;
  text: string;
  updated: string;
}

const css = `
.zv-ag-day { margin: 0.6rem 0 0.2rem; font-weight: 600; }
.zv-ag-list { list-style: none; margin: 0; padding: 0; }
.zv-ag-row { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0.3rem 0.6rem; padding: 0.3rem 0; border-bottom: 1px solid var(--line); }
.zv-ag-row[data-state="done"] [data-field="title"] { text-decoration: line-through; color: var(--muted); }
.zv-ag-row[data-state="due"] [data-field="mark"] { color: var(--warn); font-weight: 700; }
.zv-ag-main { flex: 1 1 12rem; min-width: 0; overflow-wrap: anywhere; }
.zv-ag-acts { display: flex; flex-wrap: wrap; gap: 0.3rem; }
.zv-ag-acts select { width: auto; flex: none; }
.zv-ag-grid { display: grid; grid-template-columns: repeat(7, minmax(0, 1fr)); gap: 2px; max-width: 36rem; }
.zv-ag-grid > * { text-align: center; padding: 0.3rem 0; min-width: 0; }
.zv-ag-cell { border: 1px solid var(--line); background: none; color: var(--fg); cursor: pointer; border-radius: 4px; }
.zv-ag-cell[data-selected="true"] { border-color: var(--accent, var(--fg)); font-weight: 700; }
.zv-ag-cell[data-today="true"] { background: var(--panel-2); }
.zv-ag-n { display: block; font-size: 0.75em; color: var(--muted); min-height: 1em; }
.zv-ag-monthbar { display: flex; gap: 0.5rem; align-items: center; margin-bottom: 0.4rem; flex-wrap: wrap; }
.zv-ag-form .zv-ag-inline { display: flex; gap: 0.4rem; align-items: center; }
`;
if (typeof document !== "undefined" && !document.getElementById("zv-agenda-style")) {
  const el = document.createElement("style");
  el.id = "zv-agenda-style";
  el.textContent = css;
  document.head.appendChild(el);
}

function pad(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

// A local date as "YYYY-MM-DD".
function ymd(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function dateOf(day: string): Date {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y, m - 1, d);
}

function plusDays(day: string, n: number): string {
  const d = dateOf(day);
  d.setDate(d.getDate() + n);
  return ymd(d);
}

function itemPath(id: string, sub = ""): string {
  return `/api/agenda/${encodeURIComponent(id)}${sub ? "/" + sub : ""}`;
}

function mark(o: Occ): string {
  return o.done ? "[x]" : o.due ? "[!]" : "[ ]";
}

function dayTitle(day: string): string {
  return new Intl.DateTimeFormat(currentLang(), { weekday: "long", day: "numeric", month: "long" }).format(dateOf(day));
}

interface FormState {
  title: string;
  when: string;
  all_day: boolean;
  repeat: string;
  remind: string;
  notes: string;
  project: string;
}

function formOf(it: Item | null, day: string): FormState {
  if (!it) return { title: "", when: day, all_day: false, repeat: "none", remind: "0", notes: "", project: "" };
  return {
    title: it.title,
    when: it.when.replace("T", " "),
    all_day: !!it.all_day,
    repeat: it.repeat || "none",
    remind: String(it.remind_before ?? 0),
    notes: it.notes ?? "",
    project: it.project ?? "",
  };
}

function ItemForm({ item, day, done, cancel }: { item: Item | null; day: string; done: () => void; cancel: () => void }) {
  const [f, setF] = useState<FormState>(formOf(item, day));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const projects = useProjects();
  const list = projects.list && projects.list.kind === "ok" ? projects.list.data : [];
  const set = (k: keyof FormState) => (e: Event) => {
    const el = e.target as HTMLInputElement;
    setF({ ...f, [k]: el.type === "checkbox" ? el.checked : el.value });
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    const remind = Number(f.remind.trim() || "0");
    const body = {
      title: f.title,
      when: f.when,
      all_day: f.all_day,
      repeat: f.repeat,
      remind_before: Number.isFinite(remind) ? Math.trunc(remind) : -1,
      notes: f.notes,
      project: f.project,
    };
    const r = await post(item ? itemPath(item.id) : "/api/agenda", body);
    setBusy(false);
    if (r.kind === "ok") done();
    else setError(r.kind === "absent" ? t("api.absent") : r.message);
  };
  return (
    <Section title={item ? t("agenda.edit") : t("agenda.new")}>
      <form class="zv-form zv-ag-form" data-form="item" data-item={item?.id ?? ""} onSubmit={submit}>
        <label for="zv-ag-title">{t("agenda.f_title")}</label>
        <input id="zv-ag-title" name="title" type="text" value={f.title} onInput={set("title")} />
        <label for="zv-ag-when">{t("agenda.f_when")}</label>
        <input id="zv-ag-when" name="when" type="text" value={f.when} placeholder={t("agenda.when_hint")} onInput={set("when")} />
        <label class="zv-ag-inline">
          <input name="all_day" type="checkbox" checked={f.all_day} onChange={set("all_day")} />
          {t("agenda.f_all_day")}
        </label>
        <label for="zv-ag-repeat">{t("agenda.f_repeat")}</label>
        <select id="zv-ag-repeat" name="repeat" value={f.repeat} onChange={set("repeat")}>
          {["none", "daily", "weekly", "monthly"].map((r) => (
            <option key={r} value={r}>
              {t(`agenda.repeat_${r}`)}
            </option>
          ))}
        </select>
        <label for="zv-ag-remind">{t("agenda.f_remind")}</label>
        <input id="zv-ag-remind" name="remind" type="text" inputMode="numeric" value={f.remind} onInput={set("remind")} />
        <label for="zv-ag-notes">{t("agenda.f_notes")}</label>
        <textarea id="zv-ag-notes" name="notes" rows={3} value={f.notes} onInput={set("notes")} />
        <label for="zv-ag-project">{t("agenda.f_project")}</label>
        <select id="zv-ag-project" name="project" value={f.project} onChange={set("project")}>
          <option value="">{t("agenda.no_project")}</option>
          {list.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name || p.id}
            </option>
          ))}
        </select>
        <p class="zv-ag-acts">
          <button type="submit" class="zv-primary" data-action="save" disabled={busy}>
            {t("agenda.save")}
          </button>
          <button type="button" data-action="cancel" onClick={cancel}>
            {t("agenda.cancel")}
          </button>
        </p>
        {error ? (
          <div data-field="form-error">
            <ErrorBox message={error} />
          </div>
        ) : null}
      </form>
    </Section>
  );
}

function Rows({ rows, act, edit }: { rows: Occ[]; act: (path: string, body: unknown, method?: string) => void; edit: (id: string) => void }) {
  const [confirm, setConfirm] = useState("");
  return (
    <ul class="zv-ag-list">
      {rows.map((o) => {
        const state = o.done ? "done" : o.due ? "due" : "open";
        const key = `${o.id}@${o.occ}`;
        return (
          <li key={key} class="zv-ag-row" data-occ={key} data-state={state}>
            <span class="zv-mono" data-field="mark">
              {mark(o)}
            </span>
            <span class="zv-mono" data-field="time">
              {o.all_day ? t("agenda.all_day") : o.occ.slice(11)}
            </span>
            <span class="zv-ag-main">
              <span data-field="title">{o.title}</span>
              {o.repeat && o.repeat !== "none" ? <span class="zv-tag"> {t(`agenda.repeat_${o.repeat}`)}</span> : null}
              {o.project ? <span class="zv-muted zv-mono"> @{o.project}</span> : null}
              {o.notes ? <span class="zv-muted"> · {o.notes}</span> : null}
            </span>
            <span class="zv-ag-acts">
              {o.done ? (
                <button type="button" data-action="undo" onClick={() => act(itemPath(o.id, "undo"), { occ: o.occ })}>
                  {t("agenda.undo")}
                </button>
              ) : (
                <button type="button" data-action="done" onClick={() => act(itemPath(o.id, "done"), { occ: o.occ })}>
                  {t("agenda.done")}
                </button>
              )}
              {o.due ? (
                <select
                  name="snooze"
                  data-action="snooze"
                  value=""
                  aria-label={t("agenda.snooze")}
                  onChange={(e) => {
                    const v = (e.target as HTMLSelectElement).value;
                    if (v) act(itemPath(o.id, "snooze"), v === "tomorrow" ? { until: "tomorrow" } : { minutes: Number(v) });
                  }}
                >
                  <option value="">{t("agenda.snooze")}</option>
                  <option value="10">{t("agenda.snooze10")}</option>
                  <option value="60">{t("agenda.snooze60")}</option>
                  <option value="tomorrow">{t("agenda.snooze_tomorrow")}</option>
                </select>
              ) : null}
              <button type="button" data-action="edit" onClick={() => edit(o.id)}>
                {t("agenda.edit")}
              </button>
              {confirm === key ? (
                <button type="button" class="zv-danger" data-action="delete-confirm" onClick={() => act(itemPath(o.id), undefined, "DELETE")}>
                  {t("agenda.delete_confirm")}
                </button>
              ) : (
                <button type="button" data-action="delete" onClick={() => setConfirm(key)}>
                  {t("agenda.delete")}
                </button>
              )}
            </span>
          </li>
        );
      })}
    </ul>
  );
}

function Diary({ day }: { day: string }) {
  const loaded = useApi<DiaryView>("/api/agenda/diary", { query: { date: day } }, [day]);
  return (
    <Section title={t("agenda.diary", { day: dayTitle(day) })}>
      <ApiView loaded={loaded}>{(v) => <DiaryForm key={day + v.updated} day={day} view={v} saved={loaded.reload} />}</ApiView>
    </Section>
  );
}

function DiaryForm({ day, view, saved }: { day: string; view: DiaryView; saved: () => void }) {
  const [text, setText] = useState(view.text);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    const r = await post("/api/agenda/diary", { date: day, text });
    setBusy(false);
    if (r.kind === "ok") saved();
    else setError(r.kind === "absent" ? t("api.absent") : r.message);
  };
  return (
    <form class="zv-form" data-section="diary" data-day={day} onSubmit={save}>
      <textarea name="diary" rows={5} aria-label={t("agenda.diary_text")} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      <p class="zv-ag-acts">
        <button type="submit" class="zv-primary" data-action="diary-save" disabled={busy}>
          {t("agenda.diary_save")}
        </button>
        {view.updated ? (
          <span class="zv-muted" data-field="updated">
            {t("agenda.diary_saved")}
          </span>
        ) : null}
      </p>
      {error ? <ErrorBox message={error} /> : null}
    </form>
  );
}

function Month({ month, setMonth, day, setDay, today, rows }: { month: string; setMonth: (m: string) => void; day: string; setDay: (d: string) => void; today: string; rows: Occ[] }) {
  const first = dateOf(month + "-01");
  const lead = (first.getDay() + 6) % 7;
  const days = new Date(first.getFullYear(), first.getMonth() + 1, 0).getDate();
  const counts = new Map<string, number>();
  for (const o of rows) counts.set(o.occ.slice(0, 10), (counts.get(o.occ.slice(0, 10)) ?? 0) + 1);
  const weekday = new Intl.DateTimeFormat(currentLang(), { weekday: "short" });
  const label = new Intl.DateTimeFormat(currentLang(), { month: "long", year: "numeric" }).format(first);
  const shift = (n: number) => setMonth(ymd(new Date(first.getFullYear(), first.getMonth() + n, 1)).slice(0, 7));
  return (
    <div data-section="month" data-month={month}>
      <div class="zv-ag-monthbar">
        <button type="button" data-action="prev-month" aria-label={t("agenda.prev")} onClick={() => shift(-1)}>
          ‹
        </button>
        <strong data-field="month">{label}</strong>
        <button type="button" data-action="next-month" aria-label={t("agenda.next")} onClick={() => shift(1)}>
          ›
        </button>
      </div>
      <div class="zv-ag-grid">
        {[0, 1, 2, 3, 4, 5, 6].map((i) => (
          <span key={`w${i}`} class="zv-muted">
            {weekday.format(new Date(2024, 0, 1 + i))}
          </span>
        ))}
        {Array.from({ length: lead }, (_, i) => (
          <span key={`b${i}`} />
        ))}
        {Array.from({ length: days }, (_, i) => {
          const d = `${month}-${pad(i + 1)}`;
          const n = counts.get(d) ?? 0;
          return (
            <button
              type="button"
              key={d}
              class="zv-ag-cell"
              data-day={d}
              data-count={n}
              data-selected={d === day ? "true" : "false"}
              data-today={d === today ? "true" : "false"}
              aria-label={t("agenda.day_count", { day: dayTitle(d), n })}
              onClick={() => setDay(d)}
            >
              {i + 1}
              <span class="zv-ag-n">{n > 0 ? n : ""}</span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

function AgendaPage() {
  const today = ymd(new Date());
  const [day, setDay] = useState(today);
  const [month, setMonth] = useState(today.slice(0, 7));
  const [editing, setEditing] = useState<Item | null | undefined>(undefined);
  const [error, setError] = useState("");
  const upcoming = useApi<ListView>("/api/agenda", { query: { from: "today", to: plusDays(today, 7) } }, [], 60000);
  const monthEnd = ymd(new Date(Number(month.slice(0, 4)), Number(month.slice(5, 7)), 0));
  const monthView = useApi<ListView>("/api/agenda", { query: { from: month + "-01", to: monthEnd } }, [month]);
  const reload = () => {
    upcoming.reload();
    monthView.reload();
  };
  const act = async (path: string, body: unknown, method?: string) => {
    setError("");
    const r = await api(path, { method: method || "POST", body });
    if (r.kind !== "ok") setError(r.kind === "absent" ? t("api.absent") : r.message);
    reload();
  };
  const items = (v: ListView | undefined) => v?.items ?? [];
  const findItem = (id: string) => {
    for (const l of [upcoming.result, monthView.result]) {
      if (l && l.kind === "ok") {
        const it = items(l.data).find((x) => x.id === id);
        if (it) return it;
      }
    }
    return null;
  };
  const pick = (d: string) => {
    setDay(d);
    setMonth(d.slice(0, 7));
  };
  return (
    <div class="zv-agenda">
      <PageHead title={t("agenda.title")}>
        <button type="button" data-action="new" onClick={() => setEditing(null)}>
          {t("agenda.new")}
        </button>
      </PageHead>
      {error ? (
        <div data-field="error">
          <ErrorBox message={error} />
        </div>
      ) : null}
      {editing !== undefined ? (
        <ItemForm
          key={editing?.id ?? "new"}
          item={editing}
          day={day}
          done={() => {
            setEditing(undefined);
            reload();
          }}
          cancel={() => setEditing(undefined)}
        />
      ) : null}
      <Section title={t("agenda.upcoming")}>
        <ApiView loaded={upcoming}>
          {(v) => {
            const rows = v.occurrences ?? [];
            if (rows.length === 0)
              return (
                <p class="zv-muted" data-section="upcoming" data-field="none">
                  {t("agenda.nothing")}
                </p>
              );
            const byDay = new Map<string, Occ[]>();
            for (const o of rows) byDay.set(o.occ.slice(0, 10), [...(byDay.get(o.occ.slice(0, 10)) ?? []), o]);
            return (
              <div data-section="upcoming">
                {[...byDay.entries()].map(([d, list]) => (
                  <div key={d} data-day={d}>
                    <p class="zv-ag-day">
                      {d === today ? t("agenda.today") + " · " : ""}
                      {dayTitle(d)}
                    </p>
                    <Rows rows={list} act={act} edit={(id) => setEditing(findItem(id))} />
                  </div>
                ))}
              </div>
            );
          }}
        </ApiView>
      </Section>
      <Section title={t("agenda.month")}>
        <ApiView loaded={monthView}>
          {(v) => {
            const rows = v.occurrences ?? [];
            const ofDay = rows.filter((o) => o.occ.slice(0, 10) === day);
            return (
              <>
                <Month month={month} setMonth={setMonth} day={day} setDay={pick} today={today} rows={rows} />
                <div data-section="day" data-day={day}>
                  <p class="zv-ag-day">{dayTitle(day)}</p>
                  {ofDay.length === 0 ? (
                    <p class="zv-muted" data-field="none">
                      {t("agenda.day_empty")}
                    </p>
                  ) : (
                    <Rows rows={ofDay} act={act} edit={(id) => setEditing(findItem(id))} />
                  )}
                </div>
              </>
            );
          }}
        </ApiView>
      </Section>
      <Diary day={day} />
    </div>
  );
}

registerPage("agenda", AgendaPage);
