#!/usr/bin/env python3
"""An independent implementation of the encrypted item format, for cross-checks.

  crosscheck.py seal SECRET VERSION   < item.json   -> item with every member but id wrapped
  crosscheck.py open SECRET           < item.json   -> item with every wrapper opened
"""
import base64
import hashlib
import hmac
import json
import os
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def wrap_lines(text, width=60):
    return "\n".join(text[i:i + width] for i in range(0, len(text), width)) + "\n"


def seal(value, secret, version):
    key = hashlib.sha256(secret).digest()
    plain = json.dumps({"json_wrapper": value}, separators=(",", ":")).encode()
    if version == 3:
        nonce = os.urandom(12)
        out = AESGCM(key).encrypt(nonce, plain, None)
        return {"encrypted_data": base64.b64encode(out[:-16]).decode(), "iv": base64.b64encode(nonce).decode(),
                "auth_tag": base64.b64encode(out[-16:]).decode(), "version": 3, "cipher": "aes-256-gcm"}
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    ct = enc.update(data) + enc.finalize()
    # line-wrapped, as older writers produced it
    text = wrap_lines(base64.b64encode(ct).decode())
    w = {"encrypted_data": text, "iv": wrap_lines(base64.b64encode(iv).decode()), "version": version,
         "cipher": "aes-256-cbc"}
    if version == 2:
        w["hmac"] = base64.b64encode(hmac.new(secret, text.encode(), hashlib.sha256).digest()).decode()
    return w


def open_wrapper(w, secret):
    key = hashlib.sha256(secret).digest()
    assert w["version"] == 3 and w["cipher"] == "aes-256-gcm"
    ct = base64.b64decode(w["encrypted_data"])
    tag = base64.b64decode(w["auth_tag"])
    nonce = base64.b64decode(w["iv"])
    assert len(nonce) == 12 and len(tag) == 16
    return json.loads(AESGCM(key).decrypt(nonce, ct + tag, None))["json_wrapper"]


def main():
    mode, secret = sys.argv[1], sys.argv[2].encode()
    item = json.load(sys.stdin)
    out = {}
    for k, v in item.items():
        if k == "id":
            out[k] = v
        elif mode == "seal":
            out[k] = seal(v, secret, int(sys.argv[3]))
        else:
            out[k] = open_wrapper(v, secret)
    json.dump(out, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main()
