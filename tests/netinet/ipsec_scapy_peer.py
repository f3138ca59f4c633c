#!/usr/bin/env python3
# The far end of ESP and AH SAs shared with a booted kernel, in the network
# namespace behind its port: for each row it sends two protected UDP
# datagrams under the kernel's inbound SA and two under an SA of another
# authentication key, then waits for the kernel's two protected datagrams
# under its outbound SA and prints what they carried:
#   reply <row> <spi> <payload hex>
# and "timeout <row>" when they did not come within ten seconds.
#
#   ipsec_scapy_peer.py <kernel> <own address> <interface> <rows as JSON>
# Each row: name, proto ("esp" or "ah"), ekey (3DES, hex), aalg (scapy's
# name), akey, bad_akey (hex), in_spi, bad_spi, out_spi, port.

import json
import sys
import time

from scapy.all import IP, UDP, Raw, AsyncSniffer, conf, send
from scapy.layers.ipsec import AH, ESP, SecurityAssociation

conf.verb = 0
kernel, me, iface = sys.argv[1:4]
rows = json.loads(sys.argv[4])


def sa(row, spi, akey):
    kw = dict(spi=spi, auth_algo=row["aalg"], auth_key=bytes.fromhex(akey))
    if row["proto"] == "esp":
        kw.update(crypt_algo="3DES", crypt_key=bytes.fromhex(row["ekey"]))
        return SecurityAssociation(ESP, **kw)
    return SecurityAssociation(AH, **kw)


def from_kernel(p):
    return IP in p and p[IP].src == kernel and p[IP].proto in (50, 51)


print("ready", flush=True)
for row in rows:
    got = []
    sniffer = AsyncSniffer(iface=iface, store=False, lfilter=from_kernel, prn=got.append)
    sniffer.start()
    time.sleep(0.2)
    for spi, akey in ((row["in_spi"], row["akey"]), (row["bad_spi"], row["bad_akey"])):
        out = sa(row, spi, akey)  # one SA: its sequence numbers go on
        for i in range(2):
            text = ("scapy %d %s" % (i, row["name"])).encode()
            p = IP(src=me, dst=kernel) / UDP(sport=row["port"], dport=row["port"]) / Raw(text)
            send(out.encrypt(p))
    deadline = time.time() + 10
    while time.time() < deadline and len(got) < 2:
        time.sleep(0.05)
    sniffer.stop()
    if len(got) < 2:
        print("timeout", row["name"], flush=True)
        continue
    back = sa(row, row["out_spi"], row["akey"])
    for p in got[:2]:
        spi = p[ESP].spi if ESP in p else p[AH].spi
        raw = bytes(p[IP])
        try:
            # Re-read: AH's answer keeps what follows it undecoded.
            d = IP(bytes(back.decrypt(IP(raw))))
            print("reply", row["name"], hex(spi), bytes(d[UDP].payload).hex(), flush=True)
        except Exception as e:  # a reply that does not verify
            print("refused", row["name"], hex(spi), type(e).__name__, e, raw.hex(), flush=True)
print("done", flush=True)
