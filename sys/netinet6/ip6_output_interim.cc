// interim: the IPv6 output path is not built. The output
// features pass every packet, the path MTU is the family's, and a packet
// longer than it is dropped with EMSGSIZE (no fragmentation yet). A list
// of packets goes to the device one by one. No neighbour solicitation or
// advertisement is sent: each is recorded (target, destination, next hop,
// flags, link-layer address) for the tests. The node does not forward.

#include "net/if_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/ip6_output_interim.h"
#include "sys/libkern.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

struct ip6_ns_record ip6_ns_last;
struct ip6_na_record ip6_na_last;
int ip6_forwarding;

extern "C" {

__weak void nd6_ns_output(iff_t *, rnh_t *nh, const uint8_t *dst, const uint8_t *target, int, const uint8_t *) {
  ip6_ns_last.count++;
  ip6_ns_last.unicast = dst != nullptr;
  ip6_ns_last.nh = nh;
  if (target != nullptr) memcpy(ip6_ns_last.target, target, 16);
}

__weak void nd6_na_output(iff_t *, const uint8_t *dst, const uint8_t *target, int flags, const uint8_t *tlladdr) {
  ip6_na_last.count++;
  ip6_na_last.flags = flags;
  if (dst != nullptr) memcpy(ip6_na_last.dst, dst, 16);
  if (target != nullptr) memcpy(ip6_na_last.target, target, 16);
  ip6_na_last.has_lladdr = tlladdr != nullptr;
  if (tlladdr != nullptr) memcpy(ip6_na_last.lladdr, tlladdr, 6);
}

__weak int ip6_output_features(iff_t *, struct mbuf **, rnh_t *, bool *consumed) {
  *consumed = false;
  return 0;
}

__weak uint32_t ip6_getpmtu(iff_t *iff, struct mbuf *, bool *fragment) {
  *fragment = false;
  return iff->iff_mtu;
}

__weak int ip6_fragment(struct mbuf *m, int, uint32_t, const uint8_t *, int, struct mbuf **chain) {
  *chain = nullptr;
  m_freem(m);
  return EMSGSIZE;
}

__weak int ip6_flush(struct mbuf *chain, int, struct ifd *ifd) {
  int first = 0;
  while (chain != nullptr) {
    struct mbuf *m = chain;
    chain = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    int e = ifd != nullptr && ifd->ifd_ops.output != nullptr ? ifd->ifd_ops.output(ifd, m) : (m_freem(m), ENETDOWN);
    if (first == 0) first = e;
  }
  return first;
}

}  // extern "C"
