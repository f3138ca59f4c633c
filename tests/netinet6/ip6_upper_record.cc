#include "netinet6/ip6_upper_record.h"

#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"

struct ip6_upper_record ip6_upper_last;
struct ip6_nd_input_record ip6_nd_input_last;

extern "C" int ip6_upper_record_input(struct mbuf **mp, int *offp, int proto) {
  struct mbuf *m = *mp;
  ip6_upper_record &r = ip6_upper_last;
  r.count++;
  r.proto = proto;
  r.off = *offp;
  r.len = m->m_pkthdr.len - *offp;
  r.rcvif = m->m_pkthdr.rcvif;
  r.mflags = static_cast<uint32_t>(m->m_flags);
  r.nh_idx = m->m_pkthdr.nh_idx;
  int n = r.len < int(sizeof r.data) ? r.len : int(sizeof r.data);
  if (n > 0) m_copydata(m, *offp, n, r.data);
  m_freem(m);
  *mp = nullptr;
  return IP6_PROTO_DONE;
}
