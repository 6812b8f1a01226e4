// Answers requests on one subject on every server given: prints "ready"
// once all subscriptions stand. argv: subject, CA file, servers...
const { connect } = require("nats");
const [subject, caFile, ...servers] = process.argv.slice(2);
(async () => {
  for (const s of servers) {
    const opts = { servers: s, user: "responder", pass: "responder-pw" };
    if (s.startsWith("tls://")) opts.tls = { caFile };
    const nc = await connect(opts);
    nc.subscribe(subject, {
      callback: (err, m) => {
        if (!err) m.respond(new TextEncoder().encode("echo:" + new TextDecoder().decode(m.data)));
      },
    });
    await nc.flush();
  }
  process.stdout.write("ready\n");
})().catch((e) => {
  process.stdout.write("failed: " + e + "\n");
  process.exit(1);
});
