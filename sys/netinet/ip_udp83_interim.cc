// interim: IP socket options, receive and send control data and user tag
// records are not built here; UDP and raw IP call these least forms: no
// option is known, no receive record is built, send control data names
// nothing, and no tag is made.

#include "netinet/ip_udp83_interim.h"

#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {
__weak int ip_ctloutput(struct socket *, struct sockopt *) { return ENOPROTOOPT; }
__weak void ip_savecontrol(struct inpcb *, struct mbuf **mp, struct ip *, struct mbuf *) { *mp = nullptr; }
__weak void parse_mtag_to_cmsg(struct mbuf **, struct mbuf *) {}
__weak int ip_parsecontrol(struct mbuf *, int *rtb_index, uint32_t *, uint32_t *, int, int *src_given,
                           struct in_addr *, int *addr_given, struct in_addr *, const struct ip_optrec **,
                           const uint8_t **, struct inpcb *, uint8_t *, int *vpls_oam, struct vpls_oam_req *) {
  if (src_given != nullptr) *src_given = 0;
  if (addr_given != nullptr) *addr_given = 0;
  if (vpls_oam != nullptr) *vpls_oam = 0;
  (void)rtb_index;
  return 0;
}
__weak int parse_cmsg_to_mtag(struct mbuf *, struct mbuf *, const uint8_t *, uint32_t) { return 0; }
}
