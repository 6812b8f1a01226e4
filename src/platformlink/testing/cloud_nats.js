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
const { connect, StringCodec } = require("nats");
const fs = require("fs");
const crypto = require("crypto");
const [server, prefix, answersFile, logFile, pushFile, caFile] = process.argv.slice(2);
const sc = StringCodec();
let challenge = "";

function answerFor(op, data) {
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
  return table[op] || { ok: false, error: "unknown_op" };
}

(async () => {
  const opts = { servers: server, user: "cloud", pass: "cloud-pw", maxReconnectAttempts: -1 };
  if (server.startsWith("tls://")) opts.tls = { caFile };
  const nc = await connect(opts);
  const handle = (op) => (err, m) => {
    if (err) return;
    const data = sc.decode(m.data);
    fs.appendFileSync(logFile, JSON.stringify({ subject: m.subject, data }) + "\n");
    const reply = Object.assign({}, answerFor(op(m.subject), data));
    const delay = reply._delay_ms || 0;
    delete reply._delay_ms;
    const raw = typeof reply._raw === "string" ? reply._raw : JSON.stringify(reply);
    setTimeout(() => m.respond(sc.encode(raw)), delay);
  };
  nc.subscribe(prefix + ".hb", { callback: handle(() => "hb") });
  nc.subscribe(prefix + ".req.*", {
    callback: handle((s) => s.substring(prefix.length + 5)),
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
