#pragma once
// The route-table message (type 1) and the interface-table binding
// message (type 30, legacy): their builders and request handlers.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtb;
struct rtcb;
struct iftlv_type_id_idx_idl;

#define RTS_RTB_VERSION 96
#define RTS_RTB_FIXLEN 168
#define RTS_RTB_NAMELEN 128      // a name with its NUL, at most
#define RTS_RTB_REPSET_IDS 10    // entries of a table's replication index set
#define RTS_IFRTB_LEN 36
#define RTS_IFRTB_VERSION 101
#define RTS_IFRTB_NO_TABLE 0xffff
#define RTS_TLV_COUNT_QUERY 255  // the table TLV operation asked for its count

__BEGIN_DECLS
// Builds one table message and links it behind the last message of
// *chain: 0, or ENOBUFS (nothing is linked then).
[[nodiscard]] int rts_rtbmput(int op, uint32_t seq, struct rtb *rtb, int backup, struct mbuf **chain);
// The table's replication index set (RTS_RTB_REPSET_IDS entries).
int rtb_rep_info(const struct rtb *rtb, struct iftlv_type_id_idx_idl *info);
[[nodiscard]] int rts_rtbmproc(void *body, struct mbuf **answers, struct rtcb *rp);

int rts_ifrtbmlen(int af, uint32_t ifl_index, const struct rtb *rtb);
// Writes the 36-byte binding message into buf; returns its length.
int rts_ifrtbmput(int op, uint32_t seq, int af, uint32_t ifl_index, const struct rtb *rtb, uint8_t *buf);
[[nodiscard]] int rts_ifrtbmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
__END_DECLS
