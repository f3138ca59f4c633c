// The packet-options blocks of IPv6 sockets: a block owns the copies of
// the extension headers it carries.

#include <initializer_list>

#include "netinet6/in6_ifa.h"
#include "netinet6/in6_pcb.h"
#include "sys/malloc.h"

void ip6_freepcbopts(struct ip6_pktopts *opts) {
  if (opts == nullptr) return;
  for (const uint8_t *h : {opts->ip6po_hbh, opts->ip6po_dest1, opts->ip6po_rthdr, opts->ip6po_dest2})
    if (h != nullptr) free(const_cast<uint8_t *>(h), M_IP6OPT);
  opts->~ip6_pktopts();
  free(opts, M_IP6OPT);
}
