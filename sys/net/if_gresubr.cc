// GRE tunnels: ICMP too-big reports for a tunnel's destination lower the
// path MTU of the units on its tunnel route, while path-MTU discovery is on.

#include "net/if_tunnel.h"
#include "sys/sysctl.h"

int gre_path_mtu_discovery = 1;

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, OID_AUTO, gre, CTLFLAG_RW, nullptr, "GRE");
SYSCTL_INT(_net_inet_gre, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &gre_path_mtu_discovery, 0,
           "Enable GRE Path MTU Discovery");

extern "C" void gre_ctlinput(int cmd, struct sockaddr *sa, void *arg) {
  if_tunnel_ctlinput_pmtu(cmd, sa, arg, gre_path_mtu_discovery, GRE_MIN_MTU);
}
