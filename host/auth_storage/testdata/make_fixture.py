#!/usr/bin/env python3
"""Writes the session file fixtures with an implementation independent of ours (Python's
`cryptography`), so the byte-for-byte test compares against the format itself rather than
against our own output.

session-input.json    a file as another build may have left it: both entry forms, members out of
                      order, an extra member, white space.
session-expected.json what the store must write after, with the key below and the nonces handed
                      out in this order, it sets KEY_SESSION, sets KEY_VERIFIER and removes
                      "sb-array".
"""
import base64
import json
import pathlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY = bytes(range(1, 33))
NONCES = [bytes(range(0xA0, 0xAC)), bytes(range(0xB0, 0xBC))]
KEY_SESSION = "sb-127-auth-token"
SESSION = json.dumps(
    {
        "access_token": "eyJhbGciOiJIUzI1NiJ9.e30.sig",
        "refresh_token": "r3fr3sh",
        "expires_at": 1767225600,
        "user": {"email": "rezi@example.test", "name": "セルカ"},
    },
    ensure_ascii=False,
    separators=(",", ":"),
)
KEY_VERIFIER = 'sb-127-auth-token-code-verifier"\u00e9'
VERIFIER = "dGhpcy1pcy1hLXZlcmlmaWVy\n"


def seal(nonce, text):
    return base64.b64encode(nonce + AESGCM(KEY).encrypt(nonce, text.encode(), None)).decode()


here = pathlib.Path(__file__).parent
(here / "session-input.json").write_text(
    '{ "sb-legacy": {"value": "plain \\"text\\" \u2713", "other": 1, "encrypted": false},\n'
    '  "sb-array": [false, "array form"] }\n',
    encoding="utf-8",
)
expected = {
    "sb-legacy": {"encrypted": False, "value": 'plain "text" \u2713'},
    KEY_SESSION: {"encrypted": True, "value": seal(NONCES[0], SESSION)},
    KEY_VERIFIER: {"encrypted": True, "value": seal(NONCES[1], VERIFIER)},
}
text = json.dumps(dict(sorted(expected.items())), ensure_ascii=False, separators=(",", ":"))
(here / "session-expected.json").write_bytes(text.encode())
(here / "session-plaintexts.json").write_text(
    json.dumps({KEY_SESSION: SESSION, KEY_VERIFIER: VERIFIER}, ensure_ascii=False) + "\n",
    encoding="utf-8",
)
print("key (base64):", base64.b64encode(KEY).decode())
