#!/usr/bin/env python3
# The labelled side of a booted router, in the network namespace behind its
# port: it sends ICMP echo requests under MPLS label stacks to the router's
# MAC, then listens for the labelled frames the router sends back and prints
# each one:
#   got <label> <exp> <bottom> <ttl> <ip src> <ip dst> <icmp type> <icmp code> <id> <seq>
# (id and seq those of the echo, or of the echo quoted in an error; ICMPv6
# types for IPv6 payloads), then "done".
#
#   tag_scapy_peer.py <router MAC> <interface> <probes as JSON> <seconds>
# Each probe: label, exp, ttl (of the label entry), src, dst (IPv4, or IPv6
# when v6 is true), id, seq.

import json
import sys
import time

from scapy.all import (ICMP, IP, AsyncSniffer, Ether, ICMPerror, ICMPv6EchoReply, ICMPv6EchoRequest, IPv6, conf,
                       sendp)
from scapy.contrib.mpls import MPLS

conf.verb = 0
router, iface, probes, seconds = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), float(sys.argv[4])


def labelled(p):
    return Ether in p and p[Ether].src.lower() == router.lower() and p[Ether].type == 0x8847


def show(p):
    m = p[MPLS]
    raw = bytes(m.payload)
    if raw[:1] and raw[0] >> 4 == 6:
        ip = IPv6(raw)
        line = ["got", m.label, m.cos, m.s, m.ttl, ip.src, ip.dst]
        for kind in (ICMPv6EchoRequest, ICMPv6EchoReply):
            if kind in ip:
                line += [ip[kind].type, ip[kind].code, ip[kind].id, ip[kind].seq]
        print(" ".join(str(x) for x in line), flush=True)
        return
    ip = m.payload if isinstance(m.payload, IP) else IP(raw)
    line = ["got", m.label, m.cos, m.s, m.ttl, ip.src, ip.dst]
    if ICMP in ip:
        icmp = ip[ICMP]
        ident, seq = icmp.id, icmp.seq
        if icmp.type in (3, 11) and ICMPerror in icmp:  # the quoted echo
            ident, seq = icmp[ICMPerror].id, icmp[ICMPerror].seq
        line += [icmp.type, icmp.code, ident, seq]
    print(" ".join(str(x) for x in line), flush=True)


sniffer = AsyncSniffer(iface=iface, store=False, lfilter=labelled, prn=show)
sniffer.start()
time.sleep(0.3)
print("ready", flush=True)
for p in probes:
    if p.get("v6"):
        payload = IPv6(src=p["src"], dst=p["dst"], hlim=64) / ICMPv6EchoRequest(id=p["id"], seq=p["seq"])
    else:
        payload = IP(src=p["src"], dst=p["dst"], ttl=64) / ICMP(type=8, id=p["id"], seq=p["seq"])
    frame = (Ether(dst=router) / MPLS(label=p["label"], cos=p["exp"], s=1, ttl=p["ttl"]) / payload /
             (b"halvern" * 8))
    sendp(frame, iface=iface)
    time.sleep(0.05)
time.sleep(seconds)
sniffer.stop()
print("done", flush=True)
