#pragma once
// The ISO family inside the kernel: the protocol domain, the glue that
// gives every ISO route table its permanent next hops, default route and
// primary address, the procedure tables of the table-local and loopback
// families, and the choice of a route table for a packet or a socket.

#include <stdint.h>

#include "net/if_var.h"
#include "net/route.h"
#include "netiso/iso.h"
#include "sys/cdefs.h"

struct domain;
struct mbuf;
struct protosw;
struct socket;

// What a sender hands clnp_output with a PDU and what picks its table: the
// raw socket's control record, or a zero-filled one.
struct clnp_ctlrec {
  const struct iso_sockaddr *co_dst;
  const struct iso_sockaddr *co_src;  // NULL: the table's primary address
  uint8_t co_ttl;                     // 0: the template's lifetime
  uint16_t co_rtb_id;                 // 0: none
  struct socket *co_so;               // NULL for the kernel's own PDUs
};

// Kinds of ISO route tables (the table's type byte).
inline constexpr uint8_t ISO_RTB_KINDS[] = {0, 4, 0xfe};
// Route types the ISO glue and the address layer enter.
inline constexpr uint8_t ISO_RTT_LOCAL = 7;
inline constexpr uint8_t ISO_RTT_DEFAULT = 5;
inline constexpr uint8_t ISO_RTT_IF = 9;
// Route flag: the route carries only packets of its own unit.
inline constexpr uint16_t ISO_RTF_IFBOUND = 0x04;
// Output and next-hop call flags.
inline constexpr int ISO_NH_FORWARDED = 0x1;
inline constexpr int ISO_NH_LOCAL = 0x2;

__BEGIN_DECLS
extern struct domain isodomain;
extern struct protosw isosw[];
extern const struct iff_procs isonull_procs;
extern const struct iff_procs iso_loop_procs;
extern const struct route_procs iso_route_procs;
extern struct rt_table_req iso_rtb;

void iso_init(void);
[[nodiscard]] int iso_rttable_op(struct rtb *rtb, int op, uint32_t flags, uint32_t nhtype);
[[nodiscard]] int iso_add_all_perm_nh(struct rtb *rtb, iff_t *iff);
[[nodiscard]] int iso_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t table_id, rnh_t **out);
int clnp_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                   nh_idx_t index, uint32_t id, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out);
void clnp_nhfree(rnh_t *nh);
int iso_null_output(rnh_t *nh, struct mbuf *m, int flags);
int iso_null_sdl(iff_t *iff, struct mbuf *m, void *sdl);
int iso_recv_output(rnh_t *nh, struct mbuf *m, int flags);
int iso_reject_output(rnh_t *nh, struct mbuf *m, int flags);

// The ISO family of a unit (by its index), or NULL.
iff_t *iso_iff_of(uint32_t ifl_index);
// The live ISO table of an id, or NULL.
struct rtb *iso_rtb_get(uint16_t id);
// The table's local ISO family: the family on its .local. unit.
iff_t *iso_local_iff(const struct rtb *rtb);
struct rtb *iso_rtb_lookup(const struct clnp_ctlrec *pcb, uint32_t ifl_index, uint16_t table_id);
const struct iso_addr *iso_primary(const struct rtb *rtb);
// The table's primary-address record (length 32, family 7), NULL when the
// table has none.
struct iso_sockaddr *iso_primary_record(const struct rtb *rtb);
int iso_addrmatch1(const struct iso_addr *a, const struct iso_addr *b);
int iso_addrmatch(const struct iso_sockaddr *sa, const struct iso_addr *b);
__END_DECLS
