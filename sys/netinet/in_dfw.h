#pragma once
// Running the installed filter programs over IPv4 packets.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct dfw_policer_state;
struct dfw_routing_instance;
struct dfw_ifcontext;

#define IN_DFW_RECLEN 35
#define IN_DFW_TAG_CALLER 35   // packet tag added on chip-2 matches with the caller flag

// `family` is the IPv4 family record (iff_t) the packet belongs to, or
// NULL. in_dfw_match's result: the verdict in the low 16 bits; the type of a
// packet tag it added, if any, in the high 16 bits.
#define IN_DFW_VERDICT(r) ((r) & 0xffffu)
#define IN_DFW_TAG(r) ((r) >> 16)

__BEGIN_DECLS
uint32_t in_dfw_match(uint32_t index, struct mbuf *m, const uint8_t *family,
                      const struct dfw_routing_instance **ri, int no_short_cut);
// The packet record and the key of a chip version (exposed for tests and
// the benchmark); in_dfw_key returns the key length, 0 for no key.
void in_dfw_record(struct mbuf *m, const uint8_t *family, int no_short_cut,
                   uint8_t rec[IN_DFW_RECLEN]);
uint32_t in_dfw_key(const uint8_t rec[IN_DFW_RECLEN], unsigned chip, uint8_t key[64]);

// The program installed under a filter index and its chip version (the
// high nibble of its version byte), or none.
const uint8_t *in_dfw_program(uint32_t index, unsigned *chip);
// The interpreter's context of the unit the packet arrived on, in *ctx, or
// none when it arrived on none.
const struct dfw_ifcontext *in_dfw_arrival(const struct mbuf *m, struct dfw_ifcontext *ctx);
// The len bytes of the chain from off; bytes past the packet's end read as 0.
void in_dfw_copy_bytes(const struct mbuf *m, uint32_t off, uint32_t len, uint8_t *out);

int in_dfw_police(const uint8_t *policer, struct dfw_policer_state *state, const void *rec,
                  uint32_t rate_lo, uint32_t rate_hi);
void in_dfw_alert(const void *rec, int action);
void in_dfw_dialer(void *ifl);
const char *ip_proto_to_string(int proto);

// Neighbours: TCP's reset, and interims until their subsystems exist.
void tcp_sendreset(struct mbuf *m, int hlen);
void dflt_process_interesting_pkt_trigger(void *ifl, int family);
bool in_dfw_ifl_name(uint32_t ifl, char *buf, size_t size);
void in_dfw_local_tap(struct mbuf *m);
__END_DECLS
