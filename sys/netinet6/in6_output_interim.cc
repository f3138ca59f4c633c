// interim: IPv6 output is not built; what ICMPv6 and neighbour discovery
// hand to it is recorded (table, unit, bytes) and freed, answering 0.

#include "netinet6/in6_output_interim.h"

#include "netinet6/icmp6.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

struct ip6_output_record ip6_output_last;
void (*ip6_output_hook)(struct mbuf *m);

extern "C" __weak int ip6_output(struct mbuf *m, void *, struct rtb *rtb, void *, int, void *) {
  ip6_output_record &r = ip6_output_last;
  r.count++;
  r.rtb = rtb;
  r.rcvif = m->m_pkthdr.rcvif;
  r.len = m->m_pkthdr.len;
  int n = r.len < int(sizeof r.data) ? r.len : int(sizeof r.data);
  m_copydata(m, 0, n, r.data);
  if (ip6_output_hook != nullptr) ip6_output_hook(m);
  m_freem(m);
  return 0;
}
