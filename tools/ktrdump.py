#!/usr/bin/env python3
"""Prints the records of a kernel trace file, one line each.

A trace file is a run of records, little-endian, with no file header: a
44-byte header (length of what follows, type with the drop bit 0x8000,
padding, process id, 20-byte command name, seconds, microseconds, thread
id) and then `length` bytes: the type's fixed data and its variable data.
A record cut short is an error (exit status 1), reported after the records
before it.

Line format: PID COMMAND TID [DROP] KIND LENGTH DETAILS
"""

import struct
import sys

HEADER = struct.Struct("<ihHi20siii")
assert HEADER.size == 44

DROP = 0x8000
KINDS = {1: "CALL", 2: "RET", 3: "NAMI", 4: "GIO", 5: "PSIG", 6: "CSW", 7: "USER"}
FIXED = {1: 4, 2: 12, 3: 0, 4: 8, 5: 28, 6: 8, 7: 0}


def details(kind, body):
    fixed = body[:FIXED[kind]]
    rest = body[FIXED[kind]:]
    if kind == 1:
        code, narg = struct.unpack("<hh", fixed)
        args = struct.unpack("<%dI" % (len(rest) // 4), rest[: len(rest) // 4 * 4])
        return "code %d narg %d args %s" % (code, narg, ",".join("0x%x" % a for a in args))
    if kind == 2:
        code, _, error, retval = struct.unpack("<hhii", fixed)
        return "code %d error %d retval %d" % (code, error, retval)
    if kind == 3:
        return '"%s"' % rest.decode("latin-1")
    if kind == 4:
        fd, rw = struct.unpack("<ii", fixed)
        return "fd %d %s %d bytes" % (fd, "write" if rw else "read", len(rest))
    if kind == 5:
        sig, action, code, *mask = struct.unpack("<iIi4I", fixed)
        return "sig %d action 0x%x code %d mask %s" % (sig, action, code, ",".join("0x%x" % m for m in mask))
    if kind == 6:
        out, user = struct.unpack("<ii", fixed)
        return "%s %s" % ("out" if out else "in", "user" if user else "kernel")
    return "%d bytes" % len(rest)


def dump(data, out):
    at = 0
    while at < len(data):
        if len(data) - at < HEADER.size:
            return "truncated header at offset %d" % at
        length, rtype, _, pid, comm, _, _, tid = HEADER.unpack_from(data, at)
        body_at = at + HEADER.size
        if length < 0 or len(data) - body_at < length:
            return "truncated record at offset %d" % at
        kind = rtype & 0x7FFF
        if kind not in KINDS or length < FIXED[kind]:
            return "bad record type %d at offset %d" % (rtype, at)
        body = data[body_at: body_at + length]
        name = comm.split(b"\0", 1)[0].decode("latin-1")
        drop = " DROP" if rtype & DROP else ""
        out.write("%d %s %d%s %s %d %s\n" % (pid, name, tid, drop, KINDS[kind], length, details(kind, body)))
        at = body_at + length
    return None


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: ktrdump.py TRACEFILE\n")
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    error = dump(data, sys.stdout)
    if error is not None:
        sys.stderr.write("ktrdump: %s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
