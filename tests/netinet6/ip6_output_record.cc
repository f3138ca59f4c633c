// The tests' IPv6 output: records what it is handed (ip6_output_record.h).

#include "ip6_output_record.h"

#include "netinet6/ip6_output.h"
#include "sys/mbuf.h"

struct ip6_output_record ip6_output_last;
void (*ip6_output_hook)(struct mbuf *m);

extern "C" int __wrap_ip6_output(struct mbuf *m, struct ip6_pktopts *, struct rtb *rtb, struct rtentry *, int,
                                 struct inpcb *) {
  ip6_output_record &r = ip6_output_last;
  r.count++;
  r.rtb = rtb;
  r.rcvif = m->m_pkthdr.rcvif;
  r.len = m->m_pkthdr.len;
  // A packet longer than data is cut to 1600 bytes, while len keeps its full length. After a
  // shorter packet the bytes beyond n are still those of an earlier one.
  int n = r.len < int(sizeof r.data) ? r.len : int(sizeof r.data);
  m_copydata(m, 0, n, r.data);
  if (ip6_output_hook != nullptr) ip6_output_hook(m);
  m_freem(m);
  return 0;
}
