// interim: IPv6 input, ICMPv6, MLD and the input of neighbour-discovery
// messages are not built.
// Local delivery hands packets to a test protocol hook (none by default:
// the packet is freed), the input queue's handler and the option and
// mismatch threads only free what reaches them, and an ICMPv6 error is
// recorded (type, code and parameter of the last one) before the packet
// is freed; raw ICMPv6 delivery and neighbour-discovery input count what
// reaches them and free it. The receive path and the output path replace these.

#include "netinet6/ip6_var.h"
#include "netinet6/ip6_input_interim.h"
#include "netinet6/in6_mcast.h"

#include "sys/cdefs.h"
#include "sys/mbuf.h"


int (*ip6_test_deliver)(struct mbuf *m, rnh_t *nh, int flags);
struct ip6_icmp6_record ip6_icmp6_last;
struct ip6_nd_input_record ip6_nd_input_last;

namespace {
void nd_input_record(int which, struct mbuf *m) {
  ip6_nd_input_last.input[which]++;
  if (m->m_flags & M_PROTO1) ip6_nd_input_last.from_daemon++;
  ip6_nd_input_last.last_rcvif = m->m_pkthdr.rcvif;
  m_freem(m);
}
}  // namespace

extern "C" {

__weak int ip6_input(rnh_t *nh, struct mbuf *m, int flags) {
  if (ip6_test_deliver != nullptr) return ip6_test_deliver(m, nh, flags);
  m_freem(m);
  return 0;
}

__weak int ip6_local_input(struct mbuf *m, rnh_t *nh) { return ip6_input(nh, m, 0); }

__weak void ip6intr(struct mbuf *m) {
  if (m != nullptr) m_freem(m);
}

__weak void swi_ip6opt(void *) {}
__weak void swi_ip6mismatch(void *) {}
__weak void mld6_ifchange(iff_t *) {}
__weak void mld6_start_listening(struct in6_ifmulti *, struct in_grentry *) {}
__weak void mld6_stop_listening(struct in6_ifmulti *, struct in_grentry *) {}

__weak void icmp6_error(struct mbuf *m, int type, int code, uint32_t param) {
  ip6_icmp6_last.type = type;
  ip6_icmp6_last.code = code;
  ip6_icmp6_last.param = param;
  ip6_icmp6_last.count++;
  m_freem(m);
}

__weak void in6_proto_input(struct mbuf *m, int) { m_freem(m); }

__weak void icmp6_rip6_input(struct mbuf *m, int) {
  ip6_nd_input_last.rip6++;
  m_freem(m);
}
__weak void nd6_rs_input(struct mbuf *m, int, int, iff_t *) { nd_input_record(0, m); }
__weak void nd6_ra_input(struct mbuf *m, int, int, iff_t *) { nd_input_record(1, m); }
__weak void nd6_ns_input(struct mbuf *m, int, int, iff_t *) { nd_input_record(2, m); }
__weak void nd6_na_input(struct mbuf *m, int, int, iff_t *) { nd_input_record(3, m); }

}  // extern "C"
