#!/usr/bin/env python3
"""Writes and checks mirror metadata records in the last sector of a disk
image, from the record's published layout alone (versions 0-4, each closed
by an MD5 hash of the bytes before it).

  mirror_label.py write IMAGE [--sectorsize N] [--version V] [--FIELD VALUE ...]
  mirror_label.py check IMAGE [--sectorsize N]

check prints the record as FIELD=VALUE lines and exits 1 when the magic,
the version or the hash is wrong; write keeps the image's size.
"""
import argparse
import hashlib
import struct
import sys

MAGIC = b"GEOM::MIRROR"

# (name, struct code) in order; None marks the hash.
V4 = [("magic", "16s"), ("version", "I"), ("name", "16s"), ("mid", "I"), ("did", "I"), ("all", "B"),
      ("genid", "I"), ("syncid", "I"), ("priority", "B"), ("slice", "I"), ("balance", "B"),
      ("mediasize", "q"), ("sectorsize", "I"), ("sync_offset", "Q"), ("mflags", "Q"), ("dflags", "Q"),
      ("provider", "16s"), ("provsize", "Q"), ("start_off", "Q")]


def layout(version):
    if version in (0, 1):
        return [f for f in V4 if f[0] not in ("genid", "provsize", "start_off")]
    if version == 2:
        return [f for f in V4 if f[0] not in ("provsize", "start_off")]
    if version == 3:
        return [f for f in V4 if f[0] != "start_off"]
    return V4


def fmt(version):
    return "<" + "".join(code for _, code in layout(version))


def encode(version, fields):
    values = []
    for name, code in layout(version):
        v = fields.get(name, b"" if code == "16s" else 0)
        if code == "16s":
            v = v if isinstance(v, bytes) else str(v).encode()
        values.append(v)
    body = struct.pack(fmt(version), *values)
    return body + hashlib.md5(body).digest()


def decode(sector):
    if sector[:16].rstrip(b"\0") != MAGIC:
        return None, "no magic"
    version = struct.unpack_from("<I", sector, 16)[0]
    if version > 4:
        return None, "version %d" % version
    f = fmt(version)
    size = struct.calcsize(f)
    body = sector[:size]
    if hashlib.md5(body).digest() != sector[size:size + 16]:
        return None, "hash mismatch"
    values = struct.unpack(f, body)
    rec = dict(zip([n for n, _ in layout(version)], values))
    rec["length"] = size + 16
    rec["zero_tail"] = int(all(b == 0 for b in sector[size + 16:]))
    return rec, None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("op", choices=["write", "check"])
    p.add_argument("image")
    p.add_argument("--sectorsize", type=int, default=512)
    p.add_argument("--version", type=int, default=4)
    for name, code in V4:
        if name in ("magic", "version", "sectorsize"):
            continue
        p.add_argument("--" + name.replace("_", "-"), dest=name, default=None,
                       type=str if code == "16s" else lambda s: int(s, 0))
    p.add_argument("--md-sectorsize", type=int, default=None, help="the record's sector size field")
    a = p.parse_args()
    with open(a.image, "r+b" if a.op == "write" else "rb") as img:
        img.seek(0, 2)
        size = img.tell()
        last = size - a.sectorsize
        if a.op == "write":
            fields = {n: getattr(a, n) for n, _ in V4 if hasattr(a, n) and getattr(a, n) is not None}
            fields["magic"] = MAGIC
            fields["version"] = a.version
            fields["sectorsize"] = a.md_sectorsize if a.md_sectorsize is not None else a.sectorsize
            rec = encode(a.version, fields)
            img.seek(last)
            img.write(rec + bytes(a.sectorsize - len(rec)))
            return 0
        img.seek(last)
        rec, why = decode(img.read(a.sectorsize))
    if rec is None:
        print("bad: " + why)
        return 1
    for k, v in rec.items():
        if isinstance(v, bytes):
            v = v.rstrip(b"\0").decode(errors="replace")
        print("%s=%s" % (k, v))
    return 0


if __name__ == "__main__":
    sys.exit(main())
