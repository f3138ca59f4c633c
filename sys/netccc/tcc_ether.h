#pragma once
// The translational cross-connect over Ethernet: IPv4 between a circuit
// and one neighbour on an Ethernet unit, whose MAC the family learns with
// ARP (or is given), answering the neighbour's requests for the local
// address and writing the link header of every packet sent to it.

#include "net/if_ethersubr_ext.h"
#include "netccc/ccc.h"

inline constexpr int TCC_ARP_TIMEOUT = 5;  // seconds between ARP requests
inline constexpr int TCC_REWRITE_MAX = 18;

struct tcc_ether_iff {
  struct ccc_iff te_ccc;
  // The address block of the request's record, copied whole.
  uint32_t te_remote;  // host order; 0: no neighbour address configured
  uint32_t te_local;   // host order
  uint8_t te_mac[6];   // configured, or learnt by ARP
  uint8_t te_more[2];
  // The ARP list, in expiry order (each entry is appended with now + 5):
  // the next entry and the address of the previous entry's next pointer.
  struct tcc_ether_iff *te_next;
  struct tcc_ether_iff **te_prevp;
  uint32_t te_expiry;                  // uptime second of the next ARP request
  uint8_t te_resolved;
  uint8_t te_built;
  uint8_t te_rewrite_len;
  uint8_t te_rewrite[TCC_REWRITE_MAX];
};

__BEGIN_DECLS
extern const struct iff_procs tcc_ether_procs;
int tcc_ether_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                        uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                        rnh_t **out);
int tcc_ether_getrewrite(rnh_t *nh, int kind, void **out);
int tcc_ether_output(rnh_t *nh, struct mbuf *m, int flags);

int tcc_ether_arp_send(struct tcc_ether_iff *te);
void tcc_ether_arp_recv(struct tcc_ether_iff *te, const uint8_t *arp);
void tcc_ether_slave_arp_recv(struct tcc_ether_iff *te);
void tcc_ether_arp_set_timeout(struct tcc_ether_iff *te);
void tcc_ether_arp_untimeout(struct tcc_ether_iff *te);
// The ARP timer: sends the requests that are due and arms itself again.
void tcc_ether_arp_do_timeout(void *unused);
// Uptime second at which the armed timer expires, 0 when none is armed.
extern uint32_t tcc_ether_arp_nexttime;
__END_DECLS
