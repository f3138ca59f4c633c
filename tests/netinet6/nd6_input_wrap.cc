// The four neighbour-discovery inputs of a test program that wraps them:
// counted in ip6_nd_input_last (with those marked as from the secure-ND
// daemon and the unit of the last) and freed. nd6_input_take makes them
// answer that secure mode took the message.

#include "netinet6/ip6_upper_record.h"
#include "netinet6/nd6_snd.h"
#include "sys/mbuf.h"

int nd6_input_take;

namespace {
int record(int which, struct mbuf *m) {
  ip6_nd_input_last.input[which]++;
  if (m->m_flags & M_ND6_FROM_SENDD) ip6_nd_input_last.from_daemon++;
  ip6_nd_input_last.last_rcvif = m->m_pkthdr.rcvif;
  m_freem(m);
  return nd6_input_take;
}
}  // namespace

extern "C" {
int __wrap_nd6_rs_input(struct mbuf *m, int, int, struct iff *) { return record(0, m); }
int __wrap_nd6_ra_input(struct mbuf *m, int, int, struct iff *) { return record(1, m); }
int __wrap_nd6_ns_input(struct mbuf *m, int, int, struct iff *) { return record(2, m); }
int __wrap_nd6_na_input(struct mbuf *m, int, int, struct iff *) { return record(3, m); }
// Raw ICMPv6 delivery, where a program wraps it too, only counts.
void __wrap_icmp6_rip6_input(struct mbuf *m, int) {
  ip6_nd_input_last.rip6++;
  m_freem(m);
}
}
