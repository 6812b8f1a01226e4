// The stand-ins of the suites that talk to services on loopback: the account
// and team service (tests/account/stub.py, signing with the test-only
// program's key), a test certificate authority (openssl) and a company hub
// over HTTPS from that authority (src/teamrt/testing/hub_stub.py). Each
// start returns { child, … }; the caller kills the child.
import fs from "node:fs";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { sleep } from "./machine.mjs";
import { waitBound } from "../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.join(here, "..", "..");
// The private half of the service key compiled into the test-only program.
export const serviceSeed = "25bb62df1a071924cf43ea7f81ea5352cb581723f00b413f7823e1a30e2fa5cc";
// The hub stand-in's Ed25519 key (seed, public half).
export const hubSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
export const hubKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

async function waitFor(read, what, child) {
  for (const end = Date.now() + waitBound(40000); Date.now() < end; ) {
    try {
      const got = read();
      if (got) return got;
    } catch {
      // not up yet
    }
    await sleep(50);
  }
  child.kill();
  throw new Error(`${what} did not start`);
}

// The account service stand-in in `dir`: { child, url }.
export async function startAccountStub(dir) {
  const child = spawn("python3", [path.join(source, "tests", "account", "stub.py"), dir, serviceSeed], { stdio: "ignore" });
  const port = await waitFor(() => JSON.parse(fs.readFileSync(path.join(dir, "stub.json"), "utf8")).port, "the team service stand-in", child);
  return { child, url: `http://127.0.0.1:${port}` };
}

// A certificate authority and a server certificate for localhost in `dir`.
export function makeCA(dir) {
  const q = { stdio: "ignore" };
  fs.writeFileSync(path.join(dir, "ext.cnf"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  const run = (args) => {
    const r = spawnSync("openssl", args, q);
    if (r.status !== 0) throw new Error(`openssl ${args[0]} failed`);
  };
  const f = (n) => path.join(dir, n);
  run(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=zv-test-ca", "-keyout", f("ca.key"), "-out", f("ca.pem")]);
  run(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost", "-keyout", f("server.key"), "-out", f("server.csr")]);
  run(["x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", f("ext.cnf"), "-out", f("server.pem")]);
  return { ca: f("ca.pem"), cert: f("server.pem"), key: f("server.key") };
}

// The hub stand-in in `dir` with the authority's certificate: { child, web }.
export async function startHub(dir, ca) {
  const child = spawn("python3", [path.join(source, "src", "teamrt", "testing", "hub_stub.py"), dir, ca.cert, ca.key, hubSeed], { stdio: "ignore" });
  const port = await waitFor(() => fs.readFileSync(path.join(dir, "port"), "utf8").trim(), "the hub stand-in", child);
  return { child, web: `https://localhost:${port}` };
}

// The requests below "/api/" the hub stand-in received, oldest first.
export function hubAsked(dir) {
  let text = "";
  try {
    text = fs.readFileSync(path.join(dir, "api.jsonl"), "utf8");
  } catch {
    return [];
  }
  return text
    .split("\n")
    .filter((l) => l)
    .map((l) => JSON.parse(l));
}

// The requests of one path the account service stand-in received, oldest first.
export function serviceAsked(dir, pathName) {
  let text = "";
  try {
    text = fs.readFileSync(path.join(dir, "log.jsonl"), "utf8");
  } catch {
    return [];
  }
  return text
    .trim()
    .split("\n")
    .filter((l) => l)
    .map((l) => JSON.parse(l))
    .filter((r) => r.path === pathName);
}
