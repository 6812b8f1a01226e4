// Compares the device keys with @nats-io/nkeys: reads one JSON object
// {seed, pub, sig, header, path} (sig: base64 of our signature of "hello"),
// answers one JSON object.
const nk = require("@nats-io/nkeys");
const crypto = require("crypto");
const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
const enc = new TextEncoder();
const out = {};
const ours = nk.fromSeed(enc.encode(input.seed));
out.pubFromOurSeed = ours.getPublicKey();
out.ourSigVerifies = nk.fromPublic(input.pub).verify(enc.encode("hello"), Buffer.from(input.sig, "base64"));
const theirs = nk.createUser();
out.theirSeed = new TextDecoder().decode(theirs.getSeed());
out.theirPub = theirs.getPublicKey();
out.theirSig = Buffer.from(theirs.sign(enc.encode("hello"))).toString("base64");
out.accountSeed = new TextDecoder().decode(nk.createAccount().getSeed());
// The request signature: "PF-Sig key=…,ts=…,nonce=…,sig=…".
const m = /^PF-Sig key=([^,]+),ts=([0-9]+),nonce=([^,]+),sig=(.+)$/.exec(input.header);
out.headerParsed = !!m;
if (m) {
  const digest = crypto.createHash("sha256").update("").digest("hex");
  const msg = "PFSIG1\n" + "POST\n" + input.path + "\n" + m[2] + "\n" + m[3] + "\n" + digest;
  out.headerVerifies = nk.fromPublic(m[1]).verify(enc.encode(msg), Buffer.from(m[4], "base64url"));
  out.nonceLen = m[3].length;
  out.sigLen = m[4].length;
  out.clean = !/[+/=]/.test(m[3] + m[4]);
  out.keyIsOurs = m[1] === input.pub;
}
process.stdout.write(JSON.stringify(out));
