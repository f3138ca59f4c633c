#pragma once
// The CLNP header as this layer reads it, its counters, and the entry
// points of segmentation, reassembly and error reports.

#include <stdint.h>

#include "netiso/iso.h"
#include "sys/cdefs.h"

struct clnp_ctlrec;
struct iff;
struct ifqueue;
struct mbuf;
struct rnh;
struct rtb;
struct socket;
struct sockopt;

// The fixed part of the header; offsets from the start of the PDU.
inline constexpr uint8_t ISO8473_CLNP = 0x81;
inline constexpr int CLNP_FIXLEN = 9;   // up to the destination address length
inline constexpr int CLNP_LI = 1;       // header length
inline constexpr int CLNP_VERS = 2;
inline constexpr int CLNP_TTL = 3;      // units of 500 ms
inline constexpr int CLNP_TYPE = 4;     // flags and type
inline constexpr int CLNP_SEGLEN = 5;   // big-endian
inline constexpr int CLNP_CKSUM = 7;
inline constexpr int CLNP_DST = 9;      // destination length, then its octets

inline constexpr uint8_t CNF_SEG_OK = 0x80;
inline constexpr uint8_t CNF_MORE_SEGS = 0x40;
inline constexpr uint8_t CNF_ERR_OK = 0x20;
inline constexpr uint8_t CNF_TYPE = 0x1f;
inline constexpr uint8_t CLNP_ER = 0x01;
inline constexpr uint8_t CLNP_DT = 0x1c;
inline constexpr uint8_t CLNP_RAW = 0x1d;
inline constexpr uint8_t CLNP_EC = 0x1e;
inline constexpr uint8_t CLNP_ECR = 0x1f;

// Output flags.
inline constexpr int CLNP_NO_SEG = 0x0010;     // clear SP, no segmentation part
inline constexpr int CLNP_NO_ER = 0x0020;      // clear E/R
inline constexpr int CLNP_SEND_RAW = 0x0080;   // type 29
inline constexpr int CLNP_NO_CKSUM = 0x0100;   // write checksum 0 instead of generating one
inline constexpr int CLNP_ECHO = 0x0200;       // type 30
inline constexpr int CLNP_NOCACHE = 0x0400;    // accepted; raw sends set it
inline constexpr int CLNP_ECHOR = 0x0800;      // type 31
inline constexpr int CLNP_ERRORS = 0x1000;     // accepted; raw sockets receive reports with it
inline constexpr int CLNP_VFLAGS = 0x1fb0;     // the flags an output accepts

// The route key of a PDU: what the route layer reads, then both addresses
// zero-padded to 20 octets.
inline constexpr int CLNP_KEY_LEN = 52;
inline constexpr int CLNP_KEY_DST = 12;
inline constexpr int CLNP_KEY_SRC = 32;

// The segmentation part, host order.
struct clnp_segment {
  uint16_t cng_id;   // data unit identifier
  uint16_t cng_off;  // offset of the segment's data in the PDU's data
  uint16_t cng_tot_len;
};
inline constexpr int CLNP_SEGPART_LEN = 6;

// Counters of clnp_stat.
enum clnp_stat_index : int {
  cns_total = 0,
  cns_toosmall = 1,
  cns_badhlen = 2,
  cns_badcsum = 3,
  cns_badaddr = 4,
  cns_badvers = 5,
  cns_noseg = 6,
  cns_noproto = 7,
  cns_delivered = 8,
  cns_ttl_expired = 9,
  cns_forward = 10,
  cns_sent = 11,
  cns_odropped = 12,
  cns_fragmented = 14,
  cns_fragments = 15,
  cns_fragdropped = 16,
  cns_fragtimeout = 17,
  cns_cantfrag = 18,
  cns_reassembled = 19,
  cns_er_inhist = 20,   // 23 slots, one per reason
  cns_er_outhist = 43,  // 23 slots
  cns_raw_senderr = 67,
  cns_raw_rcvfull = 68,
  cns_raw_appendfail = 69,
  cns_raw_copyfail = 70,
  cns_nh_unusable = 71,
  cns_noroute = 72,
  cns_er_ratelimited = 73,
  cns_er_notsent = 74,
  CLNP_STAT_COUNT = 75,
};
extern uint32_t clnp_stat[CLNP_STAT_COUNT];

// Reasons for discard.
inline constexpr uint8_t GEN_NOREAS = 0x00;
inline constexpr uint8_t GEN_BADCSUM = 0x02;
inline constexpr uint8_t GEN_CONGEST = 0x03;
inline constexpr uint8_t GEN_HDRSYNTAX = 0x04;
inline constexpr uint8_t GEN_SEGNEEDED = 0x05;
inline constexpr uint8_t GEN_INCOMPLETE = 0x06;
inline constexpr uint8_t GEN_DUPOPT = 0x07;
inline constexpr uint8_t SRCRT_SYNTAX = 0x91;
inline constexpr uint8_t ADDR_DESTUNREACH = 0x80;
inline constexpr uint8_t ADDR_DESTUNKNOWN = 0x81;
inline constexpr uint8_t TTL_EXPTRANSIT = 0xa0;
inline constexpr uint8_t TTL_EXPREASS = 0xa1;
inline constexpr uint8_t DISC_UNSUPPOPT = 0xb0;
inline constexpr uint8_t DISC_UNSUPPVERS = 0xb1;
inline constexpr uint8_t DISC_UNSUPPSECURE = 0xb2;
inline constexpr uint8_t DISC_UNSUPPSRCRT = 0xb3;
inline constexpr uint8_t DISC_UNSUPPRECRT = 0xb4;
inline constexpr int CLNP_ER_CODES = 22;
extern const uint8_t clnp_er_codes[CLNP_ER_CODES];

// Trace switches, all off: each octet turns on one group of trace lines.
inline constexpr int ISO_DEBUG_OCTETS = 128;
inline constexpr int D_OUTPUT = 2;
inline constexpr int D_ERROR_IN = 4;
inline constexpr int D_OPTIONS = 6;
inline constexpr int D_DUMPOUT = 13;
inline constexpr int D_REASS_PDU = 14;
inline constexpr int D_DISCARD = 15;
inline constexpr int D_REASS = 17;
extern uint8_t iso_debug[ISO_DEBUG_OCTETS];

// Error-report rate limit: tokens per second and bucket size in seconds.
extern int erpdutokenrate;
extern int erpdubucketsize;

// Where clnp_opt_sanity found each option: offsets of option values from
// the start of the header buffer, 0 when absent.
struct clnp_optidx {
  uint16_t secure_off;
  uint8_t secure_len;
  uint16_t srcrt_off;
  uint8_t srcrt_len;
  uint16_t recrt_off;
  uint8_t recrt_len;
  uint16_t qos_off;
  uint8_t qos_len;
  uint8_t prior_off;
  uint8_t er_reason;  // 255 when the header carries none
};

// Option codes.
inline constexpr uint8_t CLNPOVAL_ERREAS = 0xc1;
inline constexpr uint8_t CLNPOVAL_QOS = 0xc3;
inline constexpr uint8_t CLNPOVAL_SECURE = 0xc5;
inline constexpr uint8_t CLNPOVAL_SRCRT = 0xc8;
inline constexpr uint8_t CLNPOVAL_RECRT = 0xcb;
inline constexpr uint8_t CLNPOVAL_PAD = 0xcc;
inline constexpr uint8_t CLNPOVAL_PRIOR = 0xcd;
inline constexpr uint8_t SRCRT_PARTIAL = 0;
inline constexpr uint8_t SRCRT_COMPLETE = 1;

__BEGIN_DECLS
[[nodiscard]] int clnp_opt_sanity(struct mbuf *m, const uint8_t *opts, int len, struct clnp_optidx *oidx);
void clnp_update_srcrt(struct mbuf *m, const struct clnp_optidx *oidx);
int clnp_ours(const struct iso_addr *dst);
int clnp_ctloutput(struct socket *so, struct sockopt *sopt);
void clnp_discard(struct mbuf *m, uint8_t reason);
void clnp_emit_er(struct mbuf *m, uint8_t reason);
struct mbuf *clnp_er_build(struct mbuf *m, uint8_t reason, const struct iso_addr *primary);
int clnp_er_index(uint8_t reason);
int clnp_erpdu_overrate(void);

[[nodiscard]] int clnp_fragment(struct mbuf *m, int flags, int mtu, int linkhdr_len, const uint8_t *linkhdr,
                                struct mbuf **out);
int clnp_flush(struct mbuf *list, int strip, int (*output)(void *dev, struct mbuf *m), void *dev);
struct mbuf *clnp_reass(struct mbuf *m, const struct iso_addr *src, const struct iso_addr *dst,
                        const struct clnp_segment *seg);
void clnp_slowtimo(void);
void clnp_drain(void);

// Input: the two queues, their software interrupts and the steps between.
typedef int clnl_input_t(struct mbuf *m, const void *sdl);
extern struct ifqueue esisintrq;
extern struct ifqueue clnlintr_Q;
extern const uint32_t clnpqmaxlen;
extern int iso_max_intr_pkts;
extern clnl_input_t *clnl_protox[256];
extern uint8_t clnp_protox[256];
extern uint32_t clnp_id;
void clnp_init(void);
void esisintr(struct mbuf *unused);
void clnlintr(struct mbuf *unused);
void esis_queue_input(struct mbuf *m);
struct mbuf *clnp_data_ck(struct mbuf *m, int seglen);
void clnp_key_extract(uint8_t *key, const struct iff *iff, const uint8_t *hdr);
int clnp_calculate_route(struct mbuf *m, struct rnh **out);
int clnp_forward(struct rnh *nh, struct mbuf *m);
int clnp_local_input(struct mbuf *m, struct rnh *nh);
int clnp_echoreply(struct mbuf *m, int len, const struct iso_addr *src, const struct iso_addr *dst,
                   const struct clnp_optidx *oidx);
void clnp_er_input(struct mbuf *m, const struct iso_addr *src, uint8_t reason);

// Output of a PDU the system originates: data is the packet without its
// header, len its length; rtb may be NULL. 0 or an errno; m is consumed.
int clnp_output(struct mbuf *m, const struct clnp_ctlrec *ctl, int len, int flags, struct rtb *rtb);
__END_DECLS
