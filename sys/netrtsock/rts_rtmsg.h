#pragma once
// The route message (types 2 and 3): the one builder of every route
// message the kernel sends, the size and content of its next-hop detail,
// and the info records of the form sent to the backup engine.

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtentry;
struct rt_msg;
struct sockaddr;

#define RTS_RTM_VERSION 101
#define RTS_RTM_FIXLEN 188       // the fixed record as a sender lays it out
#define RTS_RNHLIST_INFO_LEN 108  // one unicast-list member of the detail
#define RTS_RNHIDXD_INFO_LEN 124  // one leaf of an indexed next hop
#define RTS_RTR_INFO_LEN 4        // the resolve parameters, inline
#define RTS_TAGP_HEAD_LEN 28      // label bytes a detail entry keeps of 76

// Detail kinds of the route message's next-hop union.
#define RTS_NHINFO_NONE 0
#define RTS_NHINFO_RESOLVE 2
#define RTS_NHINFO_UNILIST 3
#define RTS_NHINFO_INDEXED 4
#define RTS_NHINFO_IFL 8
#define RTS_NHINFO_OPAQUE16 12

// Info records of the backup engine's form.
#define RTS_INFO_AF_FIXUP 0x5000001u
#define RTS_INFO_IFL_IDX 0x5000002u
#define RTS_INFO_IFADDR 0x5000003u
#define RTS_INFO_ARP_VRRP 0x5000004u
#define RTS_INFO_REPSET 104u
#define RTS_RT_REPSET_IDS 42  // entries of a route's replication index set
#define RTS_REPSET_ENTRY_LEN 12

struct rts_hdr;

__BEGIN_DECLS
// Builds one route message of `rt` and links it behind the last message of
// *chain. src, when given, is a record whose first byte is its length; it
// makes the message a type 3. 0, or ENOBUFS (nothing is linked then).
[[nodiscard]] int rts_rtmput(int op, uint32_t seq, uint8_t af, uint16_t table_id, struct rtentry *rt,
                             const uint8_t *src, int backup, struct mbuf **chain);
// The same for callers that cannot recover: a failure stops the system.
int rts_rtmputgeneric(int op, uint32_t seq, uint8_t af, uint16_t table_id, struct rtentry *rt,
                      const uint8_t *src, int backup, struct mbuf **chain);
// Fills the next-hop detail and its length (fields 23 and 24) of a next
// hop that is present and not detached.
void rts_rtinfo_fillin_nexthops(struct rt_msg *msg, rnh_t *nh, struct mbuf **mem, int backup);
// Bytes of the detail of nh as a sender lays it out.
uint32_t rts_rtmsglen(const rnh_t *nh, int backup);
// The address a message gives a next hop: its own, or with `want` a
// two-byte address of its family's family; NULL for none. scratch holds
// at least two bytes.
const struct sockaddr *rts_rnh_good_addr(const rnh_t *nh, uint8_t *scratch, int want);
// Attaches the backup form's info records; the number attached.
int rts_rt_put_tlv_info(int op, struct rtentry *rt, rnh_t *nh, struct rt_msg *msg, struct mbuf **mem, int backup);
// Attaches the replication index set of a route's next hop: 0, or ENOBUFS
// after freeing the whole message memory.
[[nodiscard]] int rts_rt_rnh_rep_info_idl(rnh_t *nh, struct mbuf **mem, uint8_t *spare, struct rtentry *rt,
                                          struct rts_hdr *hdr);
__END_DECLS
