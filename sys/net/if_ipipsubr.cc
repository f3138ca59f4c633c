// IP-IP tunnels: ICMP too-big reports for a tunnel's destination lower the
// path MTU of the units on its tunnel route, while path-MTU discovery is on.

#include "net/if_tunnel.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"

int ipip_path_mtu_discovery = 1;

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, OID_AUTO, ipip, CTLFLAG_RW, nullptr, "IPIP");
SYSCTL_INT(_net_inet_ipip, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &ipip_path_mtu_discovery, 0,
           "Enable IPIP Path MTU Discovery");

extern "C" void ipip_ctlinput(int cmd, struct sockaddr *sa, void *arg) {
  if_tunnel_ctlinput_pmtu(cmd, sa, arg, ipip_path_mtu_discovery, IPIP_MIN_MTU);
}

extern "C" int ipip_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct tunnel_lladdr *out) {
  if (int e = tunnel_lladdr_parse(rec, avail, 4, out)) return e;
  if (out->tl_selector_len != 0) return EINVAL;
  uint8_t *t = out->tl_template;
  if (pic_resident) t[6] |= 0x40;  // the engines send with DF
  uint32_t sum = 0;
  for (unsigned i = 0; i < TUN_IP_HDRLEN; i += 2) sum += uint32_t{t[i]} << 8 | t[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  t[10] = static_cast<uint8_t>(~sum >> 8);
  t[11] = static_cast<uint8_t>(~sum);
  return 0;
}
