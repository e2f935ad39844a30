#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes libVmangle's published test vectors, computed with Python's hashlib alone.

Usage: gen_vectors.py KEY_FILE [OUTPUT]

Nothing here calls the library: every value comes from hashlib.md5 and the formats as written out
below, so that the library's test suite checks the library against an independent computation.
"""

import hashlib
import re
import sys

# ---- byte strings in the vector file ----

_ESCAPES = {0x5C: "\\\\", 0x22: '\\"', 0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t"}


def quote(data: bytes) -> str:
    out = []
    for b in data:
        if b in _ESCAPES:
            out.append(_ESCAPES[b])
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return '"' + "".join(out) + '"'


# ---- the key table ----


def read_key_file(path: str) -> bytes:
    digits = []
    with open(path, "rb") as f:
        for line in f.read().decode("ascii").splitlines():
            if line.lstrip().startswith("#"):
                continue
            digits.extend(c for c in line if not c.isspace())
    key = bytes.fromhex("".join(digits))
    if len(key) != 128:
        raise SystemExit("%s: expected 128 bytes, found %d" % (path, len(key)))
    return key


# ---- digests, digest lines, file digests ----


def md5(data: bytes) -> bytes:
    return hashlib.md5(data).digest()


def digest_line(digest: bytes) -> bytes:
    return b"#VMD5_DIGEST=" + " ".join("%02x" % b for b in digest).encode() + b"\n"


_SPACE = b" \t\n\v\f\r"
_HEX = re.compile(rb"[+-]?(0[xX](?=[0-9a-fA-F]))?[0-9a-fA-F]*")


def is_digest_line(piece: bytes) -> bool:
    """The reader's rule: the prefix, then 16 numbers read as strtol reads base 16, each in 0..255 and
    followed by white space."""
    if not piece.startswith(b"#VMD5_DIGEST="):
        return False
    p = 13
    for _ in range(16):
        start = p
        while p < len(piece) and piece[p] in _SPACE:
            p += 1
        m = _HEX.match(piece, p)
        text = m.group(0)
        body = re.sub(rb"^[+-]?(0[xX])?", b"", text)
        if body:
            value = int(body, 16) * (-1 if text.startswith(b"-") else 1)
            end = m.end()
        else:
            value, end = 0, start  # no digit: strtol reads nothing and ends where it started
        if end >= len(piece) or piece[end] == 0:
            return False
        if piece[end] not in _SPACE:
            return False
        if not 0 <= value <= 255:
            return False
        p = end + 1
    return True


def pieces(data: bytes):
    """What the reader sees: each line with its line feed, cut into runs of at most 1023 bytes."""
    for line in re.findall(rb"[^\n]*\n|[^\n]+", data):
        for i in range(0, len(line), 1023):
            yield line[i : i + 1023]


def file_digest(data: bytes, key_b: bytes = b"") -> bytes:
    """Each piece that is not a digest line is hashed up to its first zero byte."""
    text = b"".join(p.split(b"\0", 1)[0] for p in pieces(data) if not is_digest_line(p))
    return md5(text + key_b)


def signed_text(data: bytes) -> bytes:
    """What signing puts ahead of the digest line: the bytes, and a line feed to end an unfinished last line."""
    return data + b"\n" if data and not data.endswith(b"\n") else data


# ---- mangling ----


def mangle(first: bytes, second: bytes, text: bytes, key_b: bytes) -> str:
    block = text[:64].ljust(64, b"\0")
    key = md5(first + second + key_b)
    result = bytearray()
    for b in range(4):
        plain = block[16 * b : 16 * b + 16]
        result += bytes(k ^ t for k, t in zip(key, plain))
        key = md5(key + plain + key_b)
    return result.hex()


# ---- the vectors ----

KEYED_MESSAGES = [
    b"",
    b"a",
    b"abc",
    b"message digest",
    b"abcdefghijklmnopqrstuvwxyz",
    b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
    b"1234567890" * 8,
    b"a" * 55,
    b"a" * 56,
    b"a" * 63,
    b"a" * 64,
    bytes(range(256)),
]

# RFC 1321's test suite, to prove the MD5 used here before anything is built on it.
RFC1321 = {
    b"": "d41d8cd98f00b204e9800998ecf8427e",
    b"a": "0cc175b9c0f1b6a831c399e269772661",
    b"abc": "900150983cd24fb0d6963f7d28e17f72",
    b"message digest": "f96b697d7cb7938d525a2f31aaf161d0",
    b"abcdefghijklmnopqrstuvwxyz": "c3fcd3d76192e4007dfb496cca67e13b",
    b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789": "d174ab98d277d9f5a5611c2c9f419d9f",
    b"1234567890" * 8: "57edf4a22be3c955ac49da2e2107b67a",
}

SAMPLE_FILES = [
    ("empty", b""),
    ("two-lines", b"a=1\nb=2\n"),
    ("crlf", b"host = db1\r\nport = 5432\r\n"),
    ("utf-8", "name=J\u00fcrgen\ncity=K\u00f8benhavn\n".encode("utf-8")),
    (
        "old-digest-lines",
        b"#VMD5_DIGEST=00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
        b"user=alice\n"
        b"#VMD5_DIGEST=0F 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 f0\n"
        b"role=admin\n"
        b"#VMD5_DIGEST=ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff\n",
    ),
    ("fifteen-values", b"#VMD5_DIGEST=00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e\nkey=value\n"),
    (
        "digest-line-after-1023-bytes",
        b"x" * 1023 + b"#VMD5_DIGEST=00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n",
    ),
    ("zero-byte", b"user=alice\0role=user\nx=1\n"),
    ("unfinished-last-line", b"a=1\nb=2"),
]

TEXT_16 = b"0123456789abcdef"
TEXT_63 = b"The quick brown fox jumps over the lazy dog, again and again..."
TEXT_64 = TEXT_63 + b"!"
TEXT_70 = TEXT_64 + b"ZYXWVU"
TEXTS = [
    b"",
    b"a",
    b"hunter2",
    "p\u00e4ssw\u00f6rd\u20ac".encode("utf-8"),
    TEXT_16[:15],
    TEXT_16,
    TEXT_16 + b"g",
    TEXT_63,
    TEXT_64,
    TEXT_70,
]
KEY_STRINGS = [
    (b"server", b"db"),
    (b"", b""),
    (b"serv", b"erdb"),
    (b"", b"serverdb"),
    ("z\u00fcrich".encode("utf-8"), "\u65e5\u672c".encode("utf-8")),
    (b"k" * 100, b"second"),
]
MANGLE_TABLE = [(f, s, t) for t in TEXTS for f, s in KEY_STRINGS[:1]] + [
    (f, s, t) for f, s in KEY_STRINGS[1:] for t in (b"", b"hunter2", TEXT_64)
]


def main(argv):
    if len(argv) not in (2, 3):
        raise SystemExit(__doc__.strip().splitlines()[2])
    for message, want in RFC1321.items():
        assert md5(message).hex() == want, message
    key = read_key_file(argv[1])
    key_a, key_b = key[:64], key[64:]
    assert file_digest(b"a\0b\nc\n") == md5(b"ac\n"), "a zero byte ends what is hashed of its piece"

    out = []
    w = out.append
    w("# libVmangle test vectors, written by gen_vectors.py from hashlib.md5 alone.")
    w("#")
    w("# One record per line: a kind, then its fields separated by single blanks. Byte strings are")
    w('# in double quotes; printable ASCII stands for itself except \\ and ", written \\\\ and \\";')
    w("# \\n, \\r and \\t are line feed, carriage return and tab; every other byte is \\xHH, always two")
    w("# hex digits. Digests are 32 lower-case hex digits. Lines starting with # are comments.")
    w("")
    w("# The key table: tests/data/test.keyblocks, KEY_BLOCK_A then KEY_BLOCK_B, as 128 hex digits each.")
    w("key-block-a " + key_a.hex())
    w("key-block-b " + key_b.hex())
    w("")
    w("# keyed MESSAGE MD5(MESSAGE) MD5(MESSAGE KEY_BLOCK_A) MD5(MESSAGE KEY_BLOCK_B)")
    for m in KEYED_MESSAGES:
        w("keyed %s %s %s %s" % (quote(m), md5(m).hex(), md5(m + key_a).hex(), md5(m + key_b).hex()))
    w("")
    w("# file NAME BYTES PLAIN-LINE KEYED-LINE")
    w("# The digest line that signing BYTES appends, plain and keyed (under KEY_BLOCK_B). The digest")
    w("# covers every piece that is not a digest line, each up to its first zero byte; a piece is a")
    w("# line with its line feed, or a run of 1023 bytes of a longer line. The signed file is BYTES,")
    w("# then a line feed where BYTES is not empty and does not end with one (signing ends an")
    w("# unfinished last line, and the digest covers that line feed), then the line.")
    for name, data in SAMPLE_FILES:
        text = signed_text(data)
        w(
            "file %s %s %s %s"
            % (quote(name.encode()), quote(data), quote(digest_line(file_digest(text))),
               quote(digest_line(file_digest(text, key_b))))
        )
    w("")
    w("# mangle FIRST SECOND TEXT MANGLED")
    w("# MANGLED unmangles to the first 64 bytes of TEXT; longer texts are cut when mangled.")
    for f, s, t in MANGLE_TABLE:
        w("mangle %s %s %s %s" % (quote(f), quote(s), quote(t), mangle(f, s, t, key_b)))
    text = "\n".join(out) + "\n"

    if len(argv) == 3:
        with open(argv[2], "w", encoding="ascii", newline="\n") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main(sys.argv)
