// interim: ICMPv6 is not built; a redirect is recorded for the tests and its
// quote freed. ICMPv6 output replaces it.

#include "netinet6/icmp6_redirect_interim.h"

#include "sys/cdefs.h"
#include "sys/mbuf.h"

struct icmp6_redirect_record icmp6_redirect_last;

extern "C" __weak void icmp6_redirect_output(struct mbuf *m, struct rtentry *rt, iff_t *iff) {
  icmp6_redirect_last.count++;
  icmp6_redirect_last.rt = rt;
  icmp6_redirect_last.iff = iff;
  m_freem(m);
}
