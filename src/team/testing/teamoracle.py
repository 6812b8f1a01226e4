#!/usr/bin/python3
"""An independent implementation of the team key byte formats, for the team
tests: reads one JSON request on standard input and writes one JSON answer.
Built on python3-cryptography and python3-crcmod only."""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

import crcmod
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

ENVELOPE_LABEL = b"tramsiv-hoquanet/1"


def hkdf32(secret, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(secret)


def machine_key(req, salt):
    with open(req["kek_path"], "rb") as f:
        secret = f.read()
    password = req["fingerprint_text"].encode() + b"|kek=" + secret.hex().encode()
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt.encode(),
                      iterations=50000).derive(password)


def open_machine_file(req, salt):
    with open(req["path"], "rb") as f:
        sealed = f.read()
    return AESGCM(machine_key(req, salt)).decrypt(sealed[:12], sealed[12:], None)


class Reader:
    def __init__(self, b):
        self.b, self.p = b, 0

    def take(self, n):
        if self.p + n > len(self.b):
            raise ValueError("truncated")
        out = self.b[self.p:self.p + n]
        self.p += n
        return out

    def u(self, n):
        return int.from_bytes(self.take(n), "big")

    def s64(self):
        return struct.unpack(">q", self.take(8))[0]

    def text(self):
        return self.take(self.u(2)).decode()


def parse_store(b):
    r = Reader(b)
    if r.take(4) != b"QMVK":
        raise ValueError("magic")
    out = {"format": r.u(1), "account": r.text()}
    if r.u(1) == 1:
        out["master_hex"] = r.take(32).hex()
        out["master_at"] = r.s64()
    teams = []
    for _ in range(r.u(2)):
        t = {"id": r.text(), "name": r.text(), "current": r.u(4), "keys": []}
        for _ in range(r.u(2)):
            t["keys"].append({"v": r.u(4), "key_hex": r.take(32).hex(), "at": r.s64()})
        teams.append(t)
    out["teams"] = teams
    orgs = []
    for _ in range(r.u(2)):
        orgs.append({"id": r.text(), "member_ref": r.text(), "gen": r.u(4),
                     "key_hex": r.take(32).hex(), "env_seq": r.s64(), "at": r.s64()})
    out["orgs"] = orgs
    out["rest"] = len(b) - r.p
    return out


def main():
    req = json.load(sys.stdin)
    op = req["op"]
    if op == "seal":
        key = bytes.fromhex(req["key_hex"])
        nonce = os.urandom(12)
        ct = AESGCM(key).encrypt(nonce, req["plain"].encode(), req["aad"].encode())
        ans = {"blob_hex": (nonce + ct).hex()}
    elif op == "open":
        key = bytes.fromhex(req["key_hex"])
        blob = bytes.fromhex(req["blob_hex"])
        try:
            ans = {"plain": AESGCM(key).decrypt(blob[:12], blob[12:], req["aad"].encode()).decode()}
        except Exception:
            ans = {"error": "did not open"}
    elif op == "seal_envelope":
        key = hkdf32(bytes.fromhex(req["personal_hex"]), ENVELOPE_LABEL, b"enc")
        nonce = os.urandom(12)
        ct = AESGCM(key).encrypt(nonce, req["plain"].encode(), req["aad"].encode())
        ans = {"blob_hex": (nonce + ct).hex()}
    elif op == "open_envelope":
        key = hkdf32(bytes.fromhex(req["personal_hex"]), ENVELOPE_LABEL, b"enc")
        blob = bytes.fromhex(req["blob_hex"])
        ans = {"plain": AESGCM(key).decrypt(blob[:12], blob[12:], req["aad"].encode()).decode()}
    elif op == "hkdf":
        ans = {"hex": hkdf32(bytes.fromhex(req["secret_hex"]), req["salt"].encode(),
                             req["info"].encode()).hex()}
    elif op == "verifier":
        mac = hmac.new(bytes.fromhex(req["key_hex"]), req["label"].encode(), hashlib.sha256)
        ans = {"hex": mac.digest()[:16].hex()}
    elif op == "keystore":
        ans = parse_store(open_machine_file(req, "glon-ure-pishdova-v2"))
    elif op == "devicekp":
        kp = json.loads(open_machine_file(req, "brem-odo-walfunrx-v1"))
        priv = X25519PrivateKey.from_private_bytes(base64.b64decode(kp["priv_x25519_b64"]))
        pub = priv.public_key().public_bytes(serialization.Encoding.Raw,
                                             serialization.PublicFormat.Raw)
        ans = {"pub_hex": base64.b64decode(kp["pub_x25519_b64"]).hex(),
               "computed_pub_hex": pub.hex(), "created_at": kp["created_at"]}
    elif op == "recipient":
        # A report recipient derived from a key of the hierarchy: the HKDF
        # output is the private key; the public key is X25519 of it; the
        # hardware id hashes the public key (master) or the label and the
        # organisation (member).
        label = req["label"].encode()
        priv = hkdf32(bytes.fromhex(req["secret_hex"]), label, b"x25519")
        pub = X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        if "org" in req:
            hw = "member-" + hashlib.sha256(label + b"|" + req["org"].encode()).digest()[:8].hex()
        else:
            hw = "master-" + hashlib.sha256(pub).digest()[:8].hex()
        ans = {"priv_hex": priv.hex(), "pub_hex": pub.hex(), "hardware_id": hw,
               "pub_b64": base64.b64encode(pub).decode()}
    elif op == "crc10":
        # crcmod makes CRCs of 8, 16, 24, 32 or 64 bits: the 10-bit CRC over
        # the polynomial 0x633 is the top ten bits of the 16-bit CRC over the
        # same polynomial times x^6 (initial value 0, not reflected).
        crc = crcmod.mkCrcFun(0x633 << 6, initCrc=0, rev=False, xorOut=0)
        ans = {"values": [crc(bytes.fromhex(h)) >> 6 for h in req["hex"]]}
    elif op == "open_keys":
        # A passphrase-sealed keys export: PBKDF2-SHA256, AES-256-GCM, the
        # additional data label|account|created_at.
        f = json.loads(req["text"])
        key = PBKDF2HMAC(hashes.SHA256(), 32, base64.b64decode(f["kdf"]["salt"]),
                         f["kdf"]["iterations"]).derive(req["passphrase"].encode())
        aad = (req["label"] + "|" + f["account"] + "|" + f["created_at"]).encode()
        plain = AESGCM(key).decrypt(base64.b64decode(f["nonce"]), base64.b64decode(f["sealed"]),
                                    aad)
        ans = {"plain": plain.decode()}
    elif op == "seal_keys":
        salt, nonce = os.urandom(16), os.urandom(12)
        it = req.get("iterations", 600000)
        key = PBKDF2HMAC(hashes.SHA256(), 32, salt, it).derive(req["passphrase"].encode())
        aad = (req["label"] + "|" + req["account"] + "|" + req["created_at"]).encode()
        ct = AESGCM(key).encrypt(nonce, req["plain"].encode(), aad)
        ans = {"text": json.dumps({
            "format": "zorvane-keys-sealed", "v": 1, "account": req["account"],
            "created_at": req["created_at"],
            "kdf": {"alg": "pbkdf2-sha256", "iterations": it,
                    "salt": base64.b64encode(salt).decode()},
            "nonce": base64.b64encode(nonce).decode(),
            "sealed": base64.b64encode(ct).decode()}, indent=2)}
    else:
        ans = {"error": "unknown op " + op}
    json.dump(ans, sys.stdout)


if __name__ == "__main__":
    main()
