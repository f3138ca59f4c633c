#!/usr/bin/env python3
# A hostile host on the link of a booted kernel, in the network namespace
# behind its port: it sends the frames that would fill the kernel's caches
# and queues, all at once (and again, for at least SECONDS when the
# environment gives HOSTILE_SECONDS), and prints "sent <frames>" (or, for
# "reass", "held <connections>") when done.
#
#   hostile_scapy_peer.py ns <iface> <kernel mac> <kernel6> <prefix6> <count>
#       neighbour solicitations for the kernel's address, each from a new
#       source of the prefix (prefix::1:0 + i) with its own link-layer
#       address option
#   hostile_scapy_peer.py echo6 <iface> <kernel mac> <kernel6> <count> <bytes>
#       echo requests of that many bytes to the kernel, each from a new
#       link-local source (fe80::1:0 + i) that never answers a solicitation
#   hostile_scapy_peer.py ra <iface> <kernel mac> <kernel6> <own link-local> <retrans ms>
#       one router advertisement with that Retrans Timer (and no router
#       lifetime)
#   hostile_scapy_peer.py arp <iface> <kernel4> <first4> <count>
#       ARP requests for the kernel's address from count senders counted up
#       from first4 (a wide prefix), each with its own hardware address
#   hostile_scapy_peer.py reass <iface> <kernel mac> <kernel4> <own4> <port> <conns> <segs>
#       conns TCP connections from own4 (an address the namespace's stack
#       does not hold, so it never resets them; the kernel learns it from
#       this script's ARP answers) to the kernel's listener, each left idle
#       with segs one-byte segments beyond a hole; with HOSTILE_SECONDS,
#       every 3 s each fills its hole and what waited behind it and sends
#       segs new segments beyond a new hole, so that none it queued is ever
#       older than that
#   hostile_scapy_peer.py frag4 <iface> <kernel mac> <kernel4> <src4> <datagrams> <frags> <bytes>
#       datagrams UDP datagrams, each as frags contiguous fragments of that
#       many bytes (a multiple of 8) with More Fragments always set, so that
#       none ever completes; a new set of identifiers each round
#   hostile_scapy_peer.py echo4 <iface> <kernel mac> <kernel4> <first4> <count> <pings> <bytes>
#       pings echo requests with that many bytes of data from each of count
#       sources counted up from first4, none of which answers ARP

import ipaddress
import os
import sys
import time

from scapy.all import (ARP, ICMP, IP, TCP, AsyncSniffer, Ether, ICMPv6EchoRequest, ICMPv6ND_NS, ICMPv6ND_RA,
                       ICMPv6NDOptSrcLLAddr, IPv6, Raw, conf, get_if_hwaddr, sendp)

conf.verb = 0
mode, iface = sys.argv[1], sys.argv[2]
own_mac = get_if_hwaddr(iface)


def mac_of(i):
    return "02:5a:%02x:%02x:%02x:%02x" % ((i >> 24) & 0xff, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff)


def send_all(frames):
    until = time.time() + float(os.environ.get("HOSTILE_SECONDS", "0"))
    sent = 0
    while True:
        sendp(frames, iface=iface)
        sent += len(frames)
        if time.time() >= until:
            break
    print("sent %d" % sent, flush=True)


if mode == "ns":
    kmac, kernel, prefix, count = sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
    base = int(ipaddress.IPv6Address(prefix)) + 0x10000
    send_all([Ether(src=mac_of(i), dst=kmac) /
              IPv6(src=str(ipaddress.IPv6Address(base + i)), dst=kernel, hlim=255) /
              ICMPv6ND_NS(tgt=kernel) / ICMPv6NDOptSrcLLAddr(lladdr=mac_of(i)) for i in range(count)])
elif mode == "echo6":
    kmac, kernel, count, size = sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
    base = int(ipaddress.IPv6Address("fe80::")) + 0x10000
    send_all([Ether(src=mac_of(i), dst=kmac) /
              IPv6(src=str(ipaddress.IPv6Address(base + i)), dst=kernel) /
              ICMPv6EchoRequest(id=0x5a5a, seq=i & 0xffff, data=b"h" * size) for i in range(count)])
elif mode == "ra":
    kmac, kernel, ll, retrans = sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
    send_all([Ether(src=own_mac, dst=kmac) / IPv6(src=ll, dst=kernel, hlim=255) /
              ICMPv6ND_RA(routerlifetime=0, retranstimer=retrans) / ICMPv6NDOptSrcLLAddr(lladdr=own_mac)])
elif mode == "arp":
    kernel, first, count = sys.argv[3], sys.argv[4], int(sys.argv[5])
    base = int(ipaddress.IPv4Address(first))
    send_all([Ether(src=mac_of(i), dst="ff:ff:ff:ff:ff:ff") /
              ARP(op=1, hwsrc=mac_of(i), psrc=str(ipaddress.IPv4Address(base + i)), pdst=kernel)
              for i in range(count)])
elif mode == "frag4":
    kmac, kernel, src, dgs, frags, size = (sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]), int(sys.argv[7]),
                                          int(sys.argv[8]))
    until = time.time() + float(os.environ.get("HOSTILE_SECONDS", "0"))
    sent, ident = 0, 0x4000
    while True:
        frames = []
        for _ in range(dgs):
            ident = (ident + 1) & 0xffff
            frames += [Ether(src=own_mac, dst=kmac) /
                       IP(src=src, dst=kernel, id=ident, flags="MF", frag=j * size // 8, proto=17) /
                       Raw(b"f" * size) for j in range(frags)]
        sendp(frames, iface=iface)
        sent += len(frames)
        if time.time() >= until:
            break
    print("sent %d" % sent, flush=True)
elif mode == "echo4":
    kmac, kernel, first, count, pings, size = (sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]),
                                               int(sys.argv[7]), int(sys.argv[8]))
    base = int(ipaddress.IPv4Address(first))
    send_all([Ether(src=mac_of(i), dst=kmac) / IP(src=str(ipaddress.IPv4Address(base + i)), dst=kernel) /
              ICMP(type=8, id=0x5a5a, seq=p) / Raw(b"e" * size) for p in range(pings) for i in range(count)])
elif mode == "reass":
    kmac, kernel, me, port, conns, segs = (sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]), int(sys.argv[7]),
                                           int(sys.argv[8]))
    synacks = {}

    def seen(p):
        if ARP in p and p[ARP].op == 1 and p[ARP].pdst == me:
            sendp(Ether(src=own_mac, dst=p[ARP].hwsrc) /
                  ARP(op=2, hwsrc=own_mac, psrc=me, hwdst=p[ARP].hwsrc, pdst=p[ARP].psrc), iface=iface)
        elif TCP in p and IP in p and p[IP].src == kernel and p[IP].dst == me and p[TCP].flags & 0x12 == 0x12:
            synacks[p[TCP].dport] = p[TCP].seq

    sniffer = AsyncSniffer(iface=iface, store=False, prn=seen)
    sniffer.start()
    time.sleep(0.3)
    held = 0
    opened = []
    for c in range(conns):
        sport = 40000 + c
        isn = 1000000 * (c + 1)
        head = Ether(src=own_mac, dst=kmac) / IP(src=me, dst=kernel)
        for _ in range(3):
            sendp(head / TCP(sport=sport, dport=port, flags="S", seq=isn, window=65535), iface=iface)
            deadline = time.time() + 2
            while sport not in synacks and time.time() < deadline:
                time.sleep(0.01)
            if sport in synacks:
                break
        if sport not in synacks:
            continue
        ack = synacks[sport] + 1
        sendp(head / TCP(sport=sport, dport=port, flags="A", seq=isn + 1, ack=ack, window=65535), iface=iface)
        # Byte isn + 1 never comes: every segment after it waits.
        sendp([head / TCP(sport=sport, dport=port, flags="A", seq=isn + 2 + 2 * i, ack=ack, window=65535) / Raw(b"x")
               for i in range(segs)], iface=iface)
        opened.append((head, sport, isn + 1, ack))
        held += 1
    until = time.time() + float(os.environ.get("HOSTILE_SECONDS", "0"))
    sent = 0
    while time.time() + 3 <= until:
        time.sleep(3)
        for k, (head, sport, hole, ack) in enumerate(opened):
            # The hole and all that waited behind it, then new pieces
            # beyond a new hole.
            frames = [head / TCP(sport=sport, dport=port, flags="A", seq=hole, ack=ack, window=65535) /
                      Raw(b"y" * (2 * segs))]
            hole += 2 * segs
            frames += [head / TCP(sport=sport, dport=port, flags="A", seq=hole + 1 + 2 * i, ack=ack, window=65535) /
                       Raw(b"x") for i in range(segs)]
            sendp(frames, iface=iface)
            sent += len(frames)
            opened[k] = (head, sport, hole, ack)
    time.sleep(0.3)
    sniffer.stop()
    print("held %d sent %d" % (held, sent), flush=True)
else:
    sys.exit("unknown mode " + mode)
