// IP-IP tunnels: ICMP too-big reports for a tunnel's destination lower the
// path MTU of the units on its tunnel route, while path-MTU discovery is on.

#include "net/if_tunnel.h"
#include "sys/sysctl.h"

int ipip_path_mtu_discovery = 1;

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, OID_AUTO, ipip, CTLFLAG_RW, nullptr, "IPIP");
SYSCTL_INT(_net_inet_ipip, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &ipip_path_mtu_discovery, 0,
           "Enable IPIP Path MTU Discovery");

extern "C" void ipip_ctlinput(int cmd, struct sockaddr *sa, void *arg) {
  if_tunnel_ctlinput_pmtu(cmd, sa, arg, ipip_path_mtu_discovery, IPIP_MIN_MTU);
}
