#pragma once
// Asynchronous opaque messages (type 79): payloads the routing socket
// does not interpret, from daemons to forwarding-engine queries or kernel
// drivers and from them to subscribed sockets; the statistics listeners
// (kind 41); and the platform-event message family (type 80), which does
// nothing here.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_list;

#define RTM_ASYNC_OPAQUE 79
#define RTM_PLEV 80
#define RTS_ASYNC_OPAQUE_VERSION 96
#define RTS_ASYNC_OPAQUE_FIXLEN 32
#define RTS_ASYNC_OPAQUE_KIND 35
#define RTS_STATS_KIND 41
#define RTS_ASYNC_OPAQUE_NTYPES 12
#define ASYNC_OPAQUE_MSG_NONBLOCK 0x0001
#define ASYNC_OPAQUE_MSG_ACK_REQD 0x0010
#define RTS_OPAQUE_REPLY_SUMMARY 12

// One forwarding engine's answer to a query.
struct async_opaque_reply {
  struct async_opaque_reply *next;
  void *buf;  // the buffer the reply lives in
  uint8_t status;
  uint32_t len;
  uint8_t data[];
};

struct async_opaque_query {
  struct async_opaque_reply *replies;
  uint32_t total;  // replies' lengths, each raised to a multiple of 4
};

typedef void (*async_opaque_handler_t)(const uint8_t *payload, uint32_t len);
typedef void (*rts_async_opaque_reporter_t)(void *arg, int op, int subtype, const void *payload, uint32_t len);
typedef int (*rts_stats_reporter_t)(void *arg, int op, int what, void *ifl, int extra);

__BEGIN_DECLS
extern int rts_async_opaque_listeners;
extern int rts_stats_listeners;

void rts_async_opaque_init(void *);
int rts_async_opaqueproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_async_opaque_kernel_handler_register(unsigned subtype, async_opaque_handler_t fn);
void rts_async_opaque_kernel_handler(unsigned subtype, const uint8_t *payload, uint32_t len);
void rts_async_opaque_report(int op, int subtype, const void *payload, uint32_t len);
void rts_async_opaque_reporter(void *list, int op, int subtype, const void *payload, uint32_t len);
int rts_async_opaque_register(int flag, rts_async_opaque_reporter_t fn, void *arg);
uint32_t rts_async_opaque_mlen(int op, uint32_t len);
uint32_t rts_async_opaque_mput(int op, uint32_t seq, int subtype, const void *payload, uint32_t len, void *buf);
uint32_t rts_async_opaque_reply_list_mput(int op, uint32_t seq, int subtype, const struct async_opaque_query *q,
                                          void *buf);
uint32_t rts_async_opaque_reply_list_mlen(const struct async_opaque_query *q);
void rts_async_opaque_pfe_msg_reply(struct async_opaque_query *q, const uint8_t *msg, uint32_t len);
void rts_async_opaque_query_free(struct async_opaque_query *q);

int rts_stats_register(int flag, rts_stats_reporter_t fn, void *arg);
int rts_stats_report(int op, int what, void *ifl, int extra);

int rts_plevmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_plevregister(int flag, void *fn, void *arg);
void rts_plevreporter(void *list, int op, void *event);
void rts_plevreport(int op, void *event);
int rts_plevsetevents(struct rtcb *rp);
__END_DECLS
