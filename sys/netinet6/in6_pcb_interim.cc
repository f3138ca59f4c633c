// What the IPv4 control blocks and their route cache take from IPv6.

#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "sys/errno.h"
#include "sys/cdefs.h"

// interim: IPv6 multicast options are not built; no control block has a
// multicast hop limit or unit set, so both read as they are stored before
// the options set them: 0.
extern "C" {
__weak int in6_pcb_mcast_hlim(const struct inpcb *) { return 0; }
__weak uint32_t in6_pcb_mcast_ifindex(const struct inpcb *) { return 0; }
}

// interim: IPv6 multicast options and MLD are not built: no socket joins a
// group, so a PCB has no memberships to free.
extern "C" {
__weak int ip6_setmoptions(struct sockopt *, struct inpcb *, struct mbuf **) { return EOPNOTSUPP; }
__weak void ip6_freemoptions(struct mbuf *) {}
}
