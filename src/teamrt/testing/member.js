// Another team member and the realtime service's replay, on the NATS side,
// for the realtime link's tests.
// argv: server URL, CA file, answers file, log file, push file.
// - logs every message it sees on ">" (except reply inboxes) as
//   {subject, data} per line to the log file;
// - answers replay requests ("team.<t>.proj.<p>.events.replay.<user>") from
//   the answers file, read afresh each time: {"<t>/<p>": {"events": [...],
//   "omit_ok": bool, "ok": bool, "error": text, "raw": text, "no_move": bool,
//   "delay_ms": n}}: the page is the events after since_seq, at most limit
//   (with no_move: always the first page); without an entry no answer at all;
// - publishes each line {subject, data} appended to the push file, in order,
//   and prints "sent <n>" after the n-th;
// - prints "ready" once its subscription stands.
const { connect, StringCodec } = require("nats");
const fs = require("fs");
const [server, caFile, answersFile, logFile, pushFile] = process.argv.slice(2);
const sc = StringCodec();

function answers() {
  try {
    return JSON.parse(fs.readFileSync(answersFile, "utf8"));
  } catch (e) {
    return {};
  }
}

(async () => {
  const nc = await connect({
    servers: server,
    user: "peer",
    pass: "peer-pw",
    tls: { caFile },
    maxReconnectAttempts: -1,
  });
  nc.subscribe(">", {
    callback: (err, m) => {
      if (err || m.subject.startsWith("_INBOX.")) return;
      const data = sc.decode(m.data);
      fs.appendFileSync(logFile, JSON.stringify({ subject: m.subject, data }) + "\n");
      const r = m.subject.match(/^team\.([^.]+)\.proj\.([^.]+)\.events\.replay\.[^.]+$/);
      if (!r || !m.reply) return;
      const a = answers()[r[1] + "/" + r[2]];
      if (!a) return;
      let req = {};
      try {
        req = JSON.parse(data);
      } catch (e) {}
      let body;
      if (typeof a.raw === "string") {
        body = a.raw;
      } else {
        const since = req.since_seq || 0;
        const limit = req.limit || 200;
        const all = (a.events || []).slice().sort((x, y) => x.seq - y.seq);
        const page = (a.no_move ? all : all.filter((e) => e.seq > since)).slice(0, limit);
        const out = {};
        if (!a.omit_ok) out.ok = a.ok === undefined ? true : a.ok;
        if (a.error) out.error = a.error;
        out.events = page;
        out.next_seq = page.length ? page[page.length - 1].seq : since;
        body = JSON.stringify(out);
      }
      setTimeout(() => m.respond(sc.encode(body)), a.delay_ms || 0);
    },
  });
  await nc.flush();
  let done = 0;
  let busy = false;
  setInterval(async () => {
    if (busy) return;
    busy = true;
    let lines = [];
    try {
      lines = fs.readFileSync(pushFile, "utf8").split("\n").filter((l) => l.length > 0);
    } catch (e) {}
    try {
      while (done < lines.length) {
        const m = JSON.parse(lines[done]);
        nc.publish(m.subject, sc.encode(m.data));
        await nc.flush();
        done++;
        process.stdout.write("sent " + done + "\n");
      }
    } catch (e) {
      // The server went away: the line is sent again once it is back.
    } finally {
      busy = false;
    }
  }, 20);
  process.stdout.write("ready\n");
})().catch((e) => {
  process.stdout.write("failed: " + e + "\n");
  process.exit(1);
});
