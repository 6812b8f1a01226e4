// The organisation's cloud on the NATS side, for the platform link's tests.
// argv: server URL, device prefix, answers file, log file, push file, CA file.
// - answers every request on <prefix>.hb and <prefix>.req.* from the answers
//   file (a JSON object: operation name ("hb" for the heartbeat) -> reply;
//   "_delay_ms" in a reply delays it), read afresh for every request;
// - "person_finish" is refused with "bad_verifier" unless the SHA-256 of its
//   verifier (unpadded URL-safe base64) is the last "person_start" challenge;
// - appends every request it got to the log file: {subject, data} per line;
// - publishes each line {subject, data} appended to the push file, in order,
//   and prints "sent <n>" after the n-th;
// - prints "ready" once its subscriptions stand.
// The device prefix may list several devices, separated by commas (the
// device id is the prefix's last element). An answer keyed "op:<account_id>"
// wins over "op" for a request of that account. A team operation the answers
// file does not name is answered by a small team log kept in memory: events
// with their sequence numbers and replays, acknowledgements, locks with
// their time to live, presence, device public keys, key requests and
// deliveries; what concerns another device is pushed to its ".ev" subject.
// "_lock_ttl_ms" in the answers file shortens the locks' time to live, so
// that a lock whose holder went quiet lapses within a test.
const { connect, StringCodec } = require("nats");
const fs = require("fs");
const crypto = require("crypto");
const [server, prefixList, answersFile, logFile, pushFile, caFile] = process.argv.slice(2);
const prefixes = prefixList.split(",");
const deviceOf = (p) => p.substring(p.lastIndexOf(".") + 1);
const sc = StringCodec();
let challenge = "";

const log = { events: {}, locks: {}, pubkeys: {}, requests: {}, deliveries: {} };
let nc = null;
const sc2 = StringCodec();
function pushTo(prefix, body) {
  nc.publish(prefix + ".ev", sc2.encode(JSON.stringify(body)));
}
function others(prefix) {
  return prefixes.filter((p) => p !== prefix);
}
function teamLog(op, req, prefix, table) {
  const ok = { ok: true, error: "" };
  const team = req.team_id || "";
  const now = Date.now();
  const iso = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, "Z");
  switch (op) {
    case "team_event": {
      const list = (log.events[team] = log.events[team] || []);
      const dup = list.find((e) => e.event_id === req.event_id);
      if (dup) return Object.assign({ seq: dup.seq, dup: true }, ok);
      const e = {
        team_id: team, project_id: req.project_id, seq: list.length + 1, event_id: req.event_id,
        author: req.account_id, key_version: req.key_version,
        size: Buffer.from(req.blob || "", "base64").length, at: iso(now), blob: req.blob,
      };
      list.push(e);
      for (const p of others(prefix)) pushTo(p, Object.assign({ t: "team_event" }, e));
      return Object.assign({ seq: e.seq, dup: false }, ok);
    }
    case "team_replay": {
      const list = (log.events[team] || []).filter((e) => e.seq > (req.after_seq || 0));
      const limit = req.limit || 200;
      return Object.assign({ events: list.slice(0, limit), more: list.length > limit }, ok);
    }
    case "lock": {
      const key = team + "\0" + req.path;
      let l = log.locks[key];
      if (l && l.expires <= now) l = log.locks[key] = undefined;
      const ttl = table._lock_ttl_ms || (req.ttl_s || 120) * 1000;
      if (req.op === "release") {
        if (l && l.account === req.account_id) delete log.locks[key];
        return Object.assign({ held: false, expires_at: "", by_account: 0 }, ok);
      }
      if (l && l.account !== req.account_id)
        return Object.assign({ held: false, expires_at: iso(l.expires), by_account: l.account }, ok);
      if (!l && req.op === "renew")
        return Object.assign({ held: false, expires_at: "", by_account: 0 }, ok);
      l = log.locks[key] = { account: req.account_id, since: l ? l.since : iso(now), expires: now + ttl };
      return Object.assign({ held: true, expires_at: iso(l.expires), by_account: l.account }, ok);
    }
    case "lock_list": {
      const locks = [];
      for (const [key, l] of Object.entries(log.locks)) {
        const [t, path] = key.split("\0");
        if (t === team && l.expires > now)
          locks.push({ path, account_id: l.account, since: l.since, expires_at: iso(l.expires) });
      }
      return Object.assign({ locks }, ok);
    }
    case "presence":
      for (const p of others(prefix))
        pushTo(p, { t: "presence", team_id: team, account_id: req.account_id, status: req.status });
      return ok;
    case "pubkey_put":
      log.pubkeys[deviceOf(prefix)] = req.pubkey;
      return ok;
    case "key_request": {
      const device = deviceOf(prefix);
      const d = log.deliveries[device + "\0" + team];
      if (d) return Object.assign({ from_account: d.from_account, key_version: d.key_version, envelope: d.envelope }, ok);
      const r = { team_id: team, account_id: req.account_id, device_id: device, key_version: req.key_version, pubkey: log.pubkeys[device] || "" };
      const list = (log.requests[team] = (log.requests[team] || []).filter((x) => x.device_id !== device));
      list.push(r);
      for (const p of others(prefix)) pushTo(p, Object.assign({ t: "key_request" }, r));
      return Object.assign({ envelope: "" }, ok);
    }
    case "key_pending":
      // The requests of the other devices.
      return Object.assign(
        { requests: (log.requests[team] || []).filter((x) => x.device_id !== deviceOf(prefix)) },
        ok
      );
    case "key_deliver": {
      const list = log.requests[team] || [];
      const asked = list.find((x) => x.device_id === req.device_id);
      const v = asked ? asked.key_version : 0;
      log.requests[team] = list.filter((x) => x.device_id !== req.device_id);
      log.deliveries[req.device_id + "\0" + team] = { from_account: req.account_id, key_version: v, envelope: req.envelope };
      for (const p of prefixes.filter((x) => deviceOf(x) === req.device_id))
        pushTo(p, { t: "key_deliver", team_id: team, from_account: req.account_id, key_version: v, envelope: req.envelope });
      return ok;
    }
    case "team_ack":
    case "project_path":
    case "key_version":
      return ok;
  }
  return null;
}

function answerFor(op, data, prefix) {
  let table = {};
  try {
    table = JSON.parse(fs.readFileSync(answersFile, "utf8"));
  } catch (e) {}
  if (op === "person_start") {
    try {
      challenge = JSON.parse(data).challenge || "";
    } catch (e) {}
  }
  if (op === "person_finish") {
    let v = "";
    try {
      v = JSON.parse(data).verifier || "";
    } catch (e) {}
    const want = crypto.createHash("sha256").update(v).digest("base64url");
    if (want !== challenge) return { ok: false, error: "bad_verifier" };
  }
  let req = {};
  try {
    req = JSON.parse(data) || {};
  } catch (e) {}
  const own = table[op + ":" + req.account_id];
  if (own) return own;
  if (table[op]) return table[op];
  return teamLog(op, req, prefix, table) || { ok: false, error: "unknown_op" };
}

(async () => {
  const opts = { servers: server, user: "cloud", pass: "cloud-pw", maxReconnectAttempts: -1 };
  if (server.startsWith("tls://")) opts.tls = { caFile };
  nc = await connect(opts);
  const handle = (prefix, op) => (err, m) => {
    if (err) return;
    const data = sc.decode(m.data);
    fs.appendFileSync(logFile, JSON.stringify({ subject: m.subject, data }) + "\n");
    const reply = Object.assign({}, answerFor(op(m.subject), data, prefix));
    const delay = reply._delay_ms || 0;
    delete reply._delay_ms;
    const raw = typeof reply._raw === "string" ? reply._raw : JSON.stringify(reply);
    setTimeout(() => m.respond(sc.encode(raw)), delay);
  };
  for (const prefix of prefixes) {
    nc.subscribe(prefix + ".hb", { callback: handle(prefix, () => "hb") });
    nc.subscribe(prefix + ".req.*", {
      callback: handle(prefix, (s) => s.substring(prefix.length + 5)),
    });
  }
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
    // Only whole lines (the writer ends each with a line feed).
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
