#!/usr/bin/env python3
"""Opens a sealed report envelope with a reader's X25519 private key, written
apart from the daemon's code from the envelope's description, with Python's
cryptography package.

Usage: openseal.py TEAM_ID PRIV_HEX PUB_B64 ENVELOPE_JSON_FILE
Prints the payload; exits 1 with the reason on stderr when it does not open.
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CONTENT_LABEL = "zv-report-body-v1"
WRAP_LABEL = "zorvane-report-wrap-v1"
KEY_WRAP_LABEL = "zorvane-report-key-wrap-v1"


def b64(s):
    return base64.b64decode(s, validate=True)


def main():
    team, priv_hex, pub_b64, path = sys.argv[1:5]
    env = json.load(open(path))
    if env["v"] != 1:
        sys.exit("version")
    mine = [r for r in env["recipients"] if r["pub_b64"] == pub_b64]
    if not mine:
        sys.exit("not a recipient")
    r = mine[0]
    priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(priv_hex))
    shared = priv.exchange(X25519PublicKey.from_public_bytes(b64(env["eph_pub_b64"])))
    wrap_aad = "|".join([WRAP_LABEL, team, env["id"], pub_b64, env["eph_pub_b64"]]).encode()
    wk = HKDF(algorithm=hashes.SHA256(), length=32, salt=wrap_aad,
              info=KEY_WRAP_LABEL.encode()).derive(shared)
    ck = AESGCM(wk).decrypt(b64(r["nonce_b64"]), b64(r["wrapped_b64"]), wrap_aad)
    aad = "|".join([CONTENT_LABEL, team, env["project_id"], env["id"]]).encode()
    sys.stdout.write(AESGCM(ck).decrypt(b64(env["nonce_b64"]), b64(env["ct_b64"]), aad).decode())


if __name__ == "__main__":
    main()
