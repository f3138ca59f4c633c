#pragma once
// Running the installed filter programs over IPv6 packets: the lookup key
// of a packet and its forms for each forwarding-engine generation.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct dfw_policer_state;

#define IN6_DFW_BASELEN 56    // the IPv6 lookup key, as the interpreter gets it
#define IN6_DFW_RECORDLEN 8   // the routing-instance record of in6_dfw_match

__BEGIN_DECLS
// The IPv6 lookup key of a packet: the family's filter byte (input only),
// the length, the family's unit (all ones without one), the addresses,
// the next header, the transport bytes, the first header word and the TCP
// flags.
void in6_dfw_base_key(struct mbuf *m, const iff_t *iff, int output, uint8_t key[IN6_DFW_BASELEN]);
// The key of a program's generation; its length, 0 when the generation
// takes none (the packet is then accepted unrun).
uint32_t in6_dfw_key(const uint8_t base[IN6_DFW_BASELEN], unsigned version, uint8_t key[64]);

int in6_dfw_police(const uint8_t *policer, struct dfw_policer_state *state, const void *key, uint32_t rate_lo,
                   uint32_t rate_hi);
void in6_dfw_alert(const void *key, int action);
void in6_dfw_dialer(void *ifl);
// The protocol's name in the filter log, else its number, in buf (at least 4 bytes).
const char *ip6_next_header_to_string(int nxt, char buf[4]);
// The eight groups in hexadecimal, no run of zeros shortened; buf holds 40 bytes.
char *inet6_ntoa(char buf[40], const uint8_t addr[16]);
__END_DECLS
