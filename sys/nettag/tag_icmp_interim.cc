// interim: label switching is not built; no label stack leads anywhere, so
// an error about a labelled packet leaves by its ordinary route.

#include "nettag/tag_icmp.h"

#include "netinet/in.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

void tag_icmp_route(int, struct in_addr, uint32_t, const uint8_t *, int, uint32_t *out_ifl,
                    struct rtentry **out_rt, struct rtentry **out_lsp) {
  *out_ifl = 0;
  *out_rt = nullptr;
  *out_lsp = nullptr;
}

int tag_icmp_send(struct mbuf *m, struct rtentry *, const uint8_t *, int) {
  m_freem(m);
  return ENETUNREACH;
}

// interim: ICMP errors for labelled packets are not built; a packet whose
// label TTL expired is counted and dropped.
#include "nettag/tag_var.h"

__weak void tag_icmp_error(struct mbuf *m) {
  tagstat.tgs_dropped++;
  m_freem(m);
}
