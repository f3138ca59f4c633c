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
struct ifnet;
struct mbuf;
struct protosw;
struct socket;
struct thread;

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
// Address entry flags: set by the daemon, the table's primary, the family's.
inline constexpr uint16_t IFA_ISO_PREFERRED = 0x01;
inline constexpr uint16_t IFA_ISO_RTB_PRIMARY = 0x20;
inline constexpr uint16_t IFA_ISO_PRIMARY = 0x80;
// The entry's slot of its local next hop.
inline constexpr int ISO_IFA_NH_LOCAL = 1;
// The group addresses of end and intermediate systems, and those every
// 802-type ISO family joins.
inline constexpr int ISO_NMCADDRS = 4;
// The two address ioctls: a 60-byte unit name, then the iso_sockaddr.
inline constexpr int ISO_IFREQ_NAMELEN = 60;
inline constexpr unsigned long SIOCGIFADDR_ISO = 0xc05c6921;
inline constexpr unsigned long SIOCGIFDSTADDR_ISO = 0xc05c6922;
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

extern const uint8_t all_es_snpa[6];
extern const uint8_t all_is_snpa[6];
extern const uint8_t iso_mcaddrlist[ISO_NMCADDRS][6];

// Addresses of logical units and their local next hops.
int iso_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t addrlen, void *addr, uint16_t bcastlen,
                   void *bcast, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                   ifa_t **out);
int iso_loop_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t addrlen, void *addr,
                        uint16_t bcastlen, void *bcast, uint16_t len4, void *p4, uint16_t len5, void *p5,
                        uint16_t plen, uint16_t flags, ifa_t **out);
int iso_ifalrequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t addrlen, void *addr, uint16_t bcastlen,
                    void *bcast, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                    ifa_t **out);
ifa_t *iso_ifaget(iff_t *iff, uint16_t plen, const uint8_t *addr);
ifa_t *iso_ifagetnext(iff_t *iff, uint16_t plen, const uint8_t *addr);
void iso_ifaadd(iff_t *iff, ifa_t *ifa);
int iso_ifadelete(iff_t *iff, ifa_t *ifa);
// The address an entry stands for (held by its local next hop).
const struct iso_addr *iso_ifa_addr(const ifa_t *ifa);
rnh_t *iso_nhlocal(struct rtb *rtb, const uint8_t *addr, uint16_t plen, iff_t *iff);
void iso_nhfree(rnh_t *nh);
uint32_t iso_nhlocal_uses(const rnh_t *nh);
const struct iso_sockaddr *iso_nhlocal_siso(const rnh_t *nh);
int iso_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                  nh_idx_t index, uint32_t id, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out);
int iso_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type, uint32_t ifl_index,
                  uint8_t nh_type, uint8_t nh_flags, const void *lladdr, struct rtentry **out);
int iso_mfilter(iff_t *iff, int op, uint16_t plen, const void *group);
int iso_control(struct socket *so, unsigned long cmd, void *data, struct ifnet *ifp, struct thread *td);
[[nodiscard]] int iso_i802_filter_add(ifl_t *ifl);
void iso_i802_filter_remove(ifl_t *ifl);
int iso_iffchange(iff_t *iff, uint32_t mtu, uint32_t flags, uint32_t flags2);
void iso_ifaddrchange(iff_t *iff);

// Local delivery: the output routine of every local next hop.
int clnp_input(rnh_t *nh, struct mbuf *m, int flags);
__END_DECLS
