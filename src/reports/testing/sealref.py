#!/usr/bin/env python3
"""The sealed report envelope written apart from the daemon's code, from the
format's description, with Python's cryptography package (X25519, HKDF-SHA256,
AES-256-GCM): an independent sealer and opener for the tests.

Usage:
  sealref.py open TEAM_ID PRIV_HEX PUB_B64 ENVELOPE_JSON_FILE
      prints the payload; exits 1 with the reason on stderr when it does not
      open
  SEALREF_LABELS=usage in the environment selects the labels of shared usage
  figures instead of those of shared reports; SEALREF_LABELS=teamkey those of
  the team keys delivered from one device to another.

  sealref.py seal INPUT_JSON_FILE
      input {"team", "id", "project", "payload_b64", "keys": [{"user_id",
      "hardware_id", "pubkey"}], "random_hex" (optional: the random bytes to
      draw, in order; fresh randomness when absent)}; prints the envelope as
      compact JSON, keys in the format's order
"""
import base64
import binascii
import json
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

CONTENT_LABEL = "zorvane-report-v1"
WRAP_LABEL = "zorvane-report-wrap-v1"
KEY_WRAP_LABEL = "zorvane-report-key-wrap-v1"
if os.environ.get("SEALREF_LABELS") == "usage":
    CONTENT_LABEL = "zorvane-usage-v1"
    WRAP_LABEL = "zorvane-usage-wrap-v1"
    KEY_WRAP_LABEL = "zorvane-usage-key-wrap-v1"
if os.environ.get("SEALREF_LABELS") == "teamkey":
    CONTENT_LABEL = "marfoqi-blen-sut-wacrope/1"
    WRAP_LABEL = "sindrap-kolu-vem-tosh/1"
    KEY_WRAP_LABEL = "vorpal mist crag glimmer"


def b64(s):
    """Strict standard base64: only the canonical padded spelling."""
    raw = base64.b64decode(s, validate=True)
    if base64.b64encode(raw).decode() != s:
        raise ValueError("not canonical base64")
    return raw


def enc(b):
    return base64.b64encode(b).decode()


def wrap_key(shared, wrap_aad):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=wrap_aad,
                info=KEY_WRAP_LABEL.encode()).derive(shared)


def open_envelope(team, priv_hex, pub_b64, path):
    env = json.load(open(path))
    if env["v"] != 1:
        sys.exit("sealed report version %d is not supported" % env["v"])
    mine = [r for r in env["recipients"] if r["pub_b64"] == pub_b64]
    if not mine:
        sys.exit("this device is not a recipient of the report")
    r = mine[0]
    priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(priv_hex))
    shared = priv.exchange(X25519PublicKey.from_public_bytes(b64(env["eph_pub_b64"])))
    wrap_aad = "|".join([WRAP_LABEL, team, env["id"], pub_b64, env["eph_pub_b64"]]).encode()
    ck = AESGCM(wrap_key(shared, wrap_aad)).decrypt(b64(r["nonce_b64"]), b64(r["wrapped_b64"]),
                                                    wrap_aad)
    aad = "|".join([CONTENT_LABEL, team, env["project_id"], env["id"]]).encode()
    sys.stdout.write(AESGCM(ck).decrypt(b64(env["nonce_b64"]), b64(env["ct_b64"]), aad).decode())


def seal(path):
    spec = json.load(open(path))
    pool = bytes.fromhex(spec["random_hex"]) if "random_hex" in spec else None

    def draw(n):
        nonlocal pool
        if pool is None:
            return os.urandom(n)
        if len(pool) < n:
            sys.exit("random pool exhausted")
        out, pool = pool[:n], pool[n:]
        return out

    team, rid, project = spec["team"], spec["id"], spec["project"]
    content_key, nonce, eph_raw = draw(32), draw(12), draw(32)
    eph = X25519PrivateKey.from_private_bytes(eph_raw)
    eph_pub = enc(eph.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
    aad = "|".join([CONTENT_LABEL, team, project, rid]).encode()
    ct = AESGCM(content_key).encrypt(nonce, base64.b64decode(spec["payload_b64"]), aad)
    recipients = []
    for k in spec["keys"]:
        try:
            pub = b64(k["pubkey"])
        except (ValueError, binascii.Error):
            continue
        if len(pub) != 32:
            continue
        try:
            shared = eph.exchange(X25519PublicKey.from_public_bytes(pub))
        except ValueError:  # a low-order point: the all-zero secret
            continue
        wrap_aad = "|".join([WRAP_LABEL, team, rid, k["pubkey"], eph_pub]).encode()
        wn = draw(12)
        wrapped = AESGCM(wrap_key(shared, wrap_aad)).encrypt(wn, content_key, wrap_aad)
        entry = {"user_id": k.get("user_id", "")}
        if k.get("hardware_id"):
            entry["hardware_id"] = k["hardware_id"]
        entry.update({"pub_b64": k["pubkey"], "nonce_b64": enc(wn), "wrapped_b64": enc(wrapped)})
        recipients.append(entry)
    if not recipients:
        sys.exit("no usable recipient key")
    env = {"v": 1, "id": rid, "project_id": project, "eph_pub_b64": eph_pub,
           "nonce_b64": enc(nonce), "ct_b64": enc(ct), "recipients": recipients}
    sys.stdout.write(json.dumps(env, separators=(",", ":")))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "seal":
        seal(sys.argv[2])
    elif len(sys.argv) >= 6 and sys.argv[1] == "open":
        open_envelope(*sys.argv[2:6])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
