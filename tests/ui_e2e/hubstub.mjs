// The company hub stand-in for the browser suites: a test authority made
// with openssl (a CA and a localhost server certificate) and
// src/teamrt/testing/hub_stub.py over HTTPS with it, its files in one folder.
import fs from "node:fs";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { sleep } from "./machine.mjs";
import { waitBound } from "../testing/bounds.mjs";

const source = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

// The authority and the server's certificate in dir: {ca, cert, key}.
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

// The stand-in with its files in dir, signing with the Ed25519 seed (hex):
// {child, web} once it listens.
export async function startHub(dir, ca, seed) {
  const child = spawn("python3", [path.join(source, "src", "teamrt", "testing", "hub_stub.py"), dir, ca.cert, ca.key, seed], { stdio: "ignore" });
  for (const end = Date.now() + waitBound(40000); Date.now() < end; ) {
    try {
      const port = fs.readFileSync(path.join(dir, "port"), "utf8").trim();
      if (port) return { child, web: `https://localhost:${port}` };
    } catch {
      // not up yet
    }
    await sleep(50);
  }
  child.kill();
  throw new Error("the hub stand-in did not start");
}
