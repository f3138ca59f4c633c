#!/usr/bin/python3
"""Asks a server's mount daemon (version 3, UDP) for the root handle of an
export, as a mount program does; prints the handle in hex.

usage: mount_root_handle.py <address> <port> <export path>
"""
import os
import socket
import struct
import sys


def xdr_string(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b + b"\0" * (-len(b) % 4)


def main():
    addr, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    xid = struct.unpack(">I", os.urandom(4))[0]
    # AUTH_UNIX as root, with no supplementary groups.
    cred = struct.pack(">I", 0) + xdr_string("halvern") + struct.pack(">III", 0, 0, 0)
    call = struct.pack(">IIIIII", xid, 0, 2, 100005, 3, 1)
    call += struct.pack(">II", 1, len(cred)) + cred + struct.pack(">II", 0, 0)
    call += xdr_string(path)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    for _ in range(5):
        s.sendto(call, (addr, port))
        try:
            reply = s.recv(65536)
        except socket.timeout:
            continue
        rxid, mtype, stat = struct.unpack(">III", reply[:12])
        if rxid != xid or mtype != 1 or stat != 0:
            continue
        vlen = struct.unpack(">I", reply[16:20])[0]
        at = 20 + vlen + (-vlen % 4)
        accept, mstat = struct.unpack(">II", reply[at:at + 8])
        if accept != 0 or mstat != 0:
            print("mount refused: %d %d" % (accept, mstat), file=sys.stderr)
            return 1
        n = struct.unpack(">I", reply[at + 8:at + 12])[0]
        print(reply[at + 12:at + 12 + n].hex())
        return 0
    print("no answer from the mount daemon", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
