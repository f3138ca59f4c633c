#pragma once
// Next-hop messages (type 10): building one for a next hop, in the form for
// daemons or for the backup engine, and the next-hop request handler.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rnh;
struct rnh_msg;
struct rtcb;
struct iff;
struct iflist;
struct mnh_req;
struct ifd_devinfo_buf;

#define RTS_RNH_VERSION 104
#define RTS_RNH_FIXLEN 288  // the fixed record as daemons size it (i386 layout)
#define RTM_NEXTHOP 10

// Info types a next-hop message carries.
#define RNHTLV_OPAQUE 0x2000001u
#define RNHTLV_NHEXPIRY 0x2000002u
#define RNHTLV_AF_FIXUP 0x2000003u
#define RNHTLV_IFL_IDX 0x2000004u
#define RNHTLV_ADDERS 0x2000005u
#define RNHTLV_CONT_CNH_INDICES 0x2000008u   // a container next hop's child per member position
#define RNHTLV_CONT_CIFL_INDICES 0x2000009u  // the member units of those positions
#define RNHTLV_OPAQUE2 0x2000006u

__BEGIN_DECLS
// Builds one message for next hop N and links it behind the last message of
// *chain: 0, or ENOBUFS with nothing linked.
[[nodiscard]] int rts_rnhmput(int op, uint32_t seq, struct rnh *rnh, int backup_form, struct mbuf **chain);
// The same, logging a failure.
[[nodiscard]] int rts_rnhmputgeneric(int op, uint32_t seq, struct rnh *rnh, int backup_form, struct mbuf **chain);
// The detail of P (fields info and info_len) and its size in 32-bit words.
void rts_rnhinfo_fillin_nexthops(struct rnh_msg *msg, struct rnh *p, struct mbuf **mem, int backup_form);
uint32_t rts_rnhinfo_scan_nexthops(struct rnh *p, int backup_form);
// The next-hop infos of N: 0, ENOMEM, EINVAL (a flood opaque record of an
// unknown type) or the container layer's error.
[[nodiscard]] int rts_rnh_put_tlv_info(int op, struct rnh *rnh, struct rnh_msg *msg, struct mbuf **mem,
                                       int backup_form);

// The request handler of row 10.
int rts_rnhmproc(void *body, struct mbuf **answers, struct rtcb *rp);
// The interface list of a multicast-form request: from the decoded detail
// array, and from `count` indexes in a buffer chain with an info block of
// the older TLV form (the IRB expansion's).
[[nodiscard]] int rts_rnhmproc_iflist_idl(unsigned list_kind, struct mnh_req *out, const struct rnh_msg *msg);
[[nodiscard]] int rts_rnhmproc_iflist(struct iff *iff, unsigned count, struct mbuf *indexes, unsigned list_kind,
                                      struct mnh_req *out, struct ifd_devinfo_buf *info);
__END_DECLS
