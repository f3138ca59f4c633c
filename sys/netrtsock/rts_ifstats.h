#pragma once
// Interface statistics, alarm and device-type requests of the routing
// socket (legacy types 15, 16, 17, 20 and 70): handlers, reply builders and
// exact reply lengths, and the header and query checks that the MAC
// requests share with them.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifallstats;
struct ifd;
struct ifl;
struct iff;
struct ifd_add_entry;
struct mbuf;
struct rtcb;
struct rts_hdr_legacy;

#define RTS_IFDS_FIXLEN 52
#define RTS_IFLS_FIXLEN 68
#define RTS_IFFS_FIXLEN 48
#define RTS_IFDALM_FIXLEN 48
#define RTS_IFDA_FIXLEN 24
#define RTS_IFFS_BLOCK 68  // the family statistics block of a reply

// The statistics-query state a request leaves in rtcb_pfestati while the
// interface layer runs it.
struct rts_pfe_query {
  uint16_t pq_options;
  uint16_t pq_selector;
  uint16_t pq_msgtype;
};

__BEGIN_DECLS
// Length checks of a legacy request of `version` with fixed part `fixed`
// and `body` bytes of padded variable parts: 0, EMSGSIZE or EINVAL.
int rts_legacy_len_check(const struct rts_hdr_legacy *h, int version, uint32_t fixed, uint32_t body);
// Statistics options: bit 0 needs bit 1 and a selector with a nonzero low
// 10 bits, bit 1 alone is refused; 0 or EINVAL.
int rts_stats_option_check(uint32_t options, uint16_t selector);

int rts_ifdsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_iflsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_iffsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_ifdalmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_ifdamproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);

int rts_ifdsmlen(const struct ifd *ifd, const struct ifallstats *st);
int rts_iflsmlen(const struct ifl *ifl, const struct ifallstats *st);
int rts_iffsmlen(const struct iff *iff, const uint8_t *st);
int rts_ifdalmlen(const struct ifd *ifd);
int rts_ifdamlen(const struct ifd_add_entry *e);

// Builders into a contiguous buffer: the length written (also rtm_len).
int rts_ifdsmput(int op, uint32_t seq, uint8_t reqbyte, const struct ifd *ifd, uint32_t reserved,
                 const struct ifallstats *st, uint8_t *buf);
int rts_iflsmput(int op, uint32_t seq, uint8_t reqbyte, const struct ifl *ifl, uint32_t reserved,
                 const struct ifallstats *st, uint8_t *buf);
int rts_iffsmput(int op, int type, uint32_t seq, uint8_t reqbyte, const struct iff *iff, uint32_t reserved,
                 const uint8_t *st, uint8_t *buf);
int rts_ifdalmput(int op, uint32_t seq, const struct ifd *ifd, uint32_t kind, uint32_t bits, uint32_t changed,
                  uint8_t *buf);
int rts_ifdamput(int op, uint32_t seq, const struct ifd_add_entry *e, uint8_t *buf);
// The same replies across a chain of `len` bytes from rts_getbuf (reusing
// *mp when set): 0 with the chain in *mp, or ENOBUFS.
int rts_ifdsmput_chain(int op, uint32_t seq, uint8_t reqbyte, const struct ifd *ifd, uint32_t reserved,
                       const struct ifallstats *st, int len, struct mbuf **mp);
int rts_iflsmput_chain(int op, uint32_t seq, uint8_t reqbyte, const struct ifl *ifl, uint32_t reserved,
                       const struct ifallstats *st, int len, struct mbuf **mp);
int rts_iffsmput_chain(int op, int type, uint32_t seq, uint8_t reqbyte, const struct iff *iff,
                       uint32_t reserved, const uint8_t *st, int len, struct mbuf **mp);
// A unit statistics reply of whatever length: one buffer up to 2048 bytes,
// a chain above.
int rts_iflsmputgeneric(int op, uint32_t seq, uint8_t reqbyte, const struct ifl *ifl, uint32_t reserved,
                        const struct ifallstats *st, struct mbuf **mp);
__END_DECLS
