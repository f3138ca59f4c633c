#pragma once
// Labelled next hops on frame-relay, multilink frame-relay and multilink
// PPP families.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct rnh;
struct mbuf;

// The MPLS frame-relay rewrite a labelled next hop keeps: the header
// bytes, their count at byte 14.
#define TAG_FR_RW_LEN 16
#define TAG_FR_RW_LENAT 14

__BEGIN_DECLS
int tag_frame_nhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                        const uint8_t *tag);
int tag_frame_nhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
void tag_frame_nhfree(struct rnh *nh);
int tag_mfr_nhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                      const uint8_t *tag);
int tag_mfr_nhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
void tag_mfr_nhfree(struct rnh *nh);
void tag_mlppp_nhfree(struct rnh *nh);
// The frame-relay header of a labelled next hop over an unlabelled base
// (into buf, TAG_FR_RW_LEN bytes, its length at byte 14): -1 without a
// record.
int tag_frame_get_rewr_info(struct rnh *base, const uint8_t *tag, uint8_t *buf);
int tag_frame_send(struct rnh *rnh, struct mbuf *m, int flags, const uint8_t *list);
extern const struct iff_procs tag_frameprocs;
int tag_pppnhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                     const uint8_t *tag);
int tag_pppnhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
__END_DECLS
