// interim: label switching is not built yet, so no packet is sent along a
// chain of labelled next hops: the packets handed over are counted (the
// last next hop kept for tests) and freed.

#include "net/nh_composite.h"
#include "sys/mbuf.h"

extern "C" {
unsigned tag_send_nh_chain_calls;
rnh_t *tag_send_nh_chain_last;
}

__weak int tag_send_nh_chain(rnh_t *rnh, struct mbuf *m, int) {
  tag_send_nh_chain_calls++;
  tag_send_nh_chain_last = rnh;
  m_freem(m);
  return 0;
}
