#pragma once
// Labelled next hops on ATM families.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct rnh;
struct mbuf;

// The ATM header a labelled next hop keeps: the bytes, their count at 40.
#define TAG_ATM_RW_LEN 41
#define TAG_ATM_RW_LENAT 40

__BEGIN_DECLS
int tag_atmnhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                     const uint8_t *tag);
int tag_atmnhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
void tag_atm_nhfree(struct rnh *nh);
// The ATM header of a labelled next hop over an unlabelled base (into buf,
// TAG_ATM_RW_LEN bytes): -1 without a record.
int tag_atm_get_rewr_info(struct rnh *base, const uint8_t *tag, uint8_t *buf);
int tag_atm_send(struct rnh *rnh, struct mbuf *m, int flags, const uint8_t *list);
__END_DECLS
