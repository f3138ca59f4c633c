#pragma once
// Route-class statistics requests (legacy type 29): source-class,
// destination-class and reverse-path counters of a logical unit's family,
// read from or cleared in the forwarding engines.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_ifstate;

#define RTS_RTCSM_VERSION 98
#define RTS_RTCSM_FIXLEN 48
#define RTS_RTCSM_MAXLEN 2048
#define RTS_RTCSM_CLASSNAME_MAX 63  // characters of a class name in a reply
#define RTS_RTCSM_DEVNAME_MAX 60
#define RTS_RTCSM_COUNTERS 24

// Class kinds of a request.
#define RTCS_KIND_SOURCE 1
#define RTCS_KIND_DEST 2
#define RTCS_KIND_RPF 3
// Report kinds of a reply.
#define RTCS_REPORT_SOURCE 4
#define RTCS_REPORT_SOURCE_ALL 5
#define RTCS_REPORT_DEST 6
#define RTCS_REPORT_DEST_ALL 7
#define RTCS_REPORT_RPF 8

// The fixed part of request and reply (host byte order).
struct rts_rtcsm_msg {
  uint32_t rtm_magic;
  uint8_t rtm_version;
  uint8_t rtm_type;
  uint8_t rtm_op;
  uint8_t rtm_flags;
  uint32_t rtm_len;
  uint32_t rtm_seq;
  uint32_t rtm_sender;
  uint16_t rtm_fixlen;
  uint16_t rtm_pad;
  uint32_t rtcs_ifl_index;
  uint16_t rtcs_class;
  uint16_t rtcs_pad30;
  uint32_t rtcs_unit;
  uint8_t rtcs_af;
  uint8_t rtcs_classlen;  // with its NUL
  uint8_t rtcs_unitlen;   // with its NUL
  uint8_t rtcs_kind;
  uint16_t rtcs_len3;
  uint16_t rtcs_qflags;
  uint16_t rtcs_qparam;
  uint16_t rtcs_pad46;
};
static_assert(sizeof(struct rts_rtcsm_msg) == RTS_RTCSM_FIXLEN);
static_assert(offsetof(struct rts_rtcsm_msg, rtcs_kind) == 39);
static_assert(offsetof(struct rts_rtcsm_msg, rtcs_qparam) == 44);

__BEGIN_DECLS
int rts_rtcsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rtcs_request(int op, int kind, uint8_t af, uint16_t *class_index, uint32_t classlen, const char *classname,
                 uint32_t ifl_index, uint32_t unitlen, const char *unitname, uint32_t unit, uint8_t flags,
                 uint32_t *out_ifl_index, struct mbuf **answer);
int rts_rtcsmbuild(int op, int kind, uint32_t seq, uint16_t class_index, uint32_t ifl_index, struct mbuf **reply,
                   struct mbuf *answer);
// Appends an entry per answered class that still has a name; `last`,
// `room` and `pos` are the reply chain's write state, `statlen` the
// statistics-length field.
int rtcs_build_rtclass_stats_block(struct mbuf *answer, struct mbuf **last, int *room, uint8_t **pos,
                                   uint8_t table, uint16_t *statlen);
struct rts_ifstate *rtcs_get_ifs_for_stats_request(int code, uint16_t class_index);
__END_DECLS
