#pragma once
// Bulk-statistics messages (type 92): requests for the statistics of many
// logical units, answered at once or acknowledged and reported later to
// the sockets subscribed to bulk statistics.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct bulkstats_job;

#define RTM_BULKSTATS 92
#define RTS_BULKSTATS_VERSION 96
#define RTS_BULKSTATS_FIXLEN 60  // the i386 record, header included
#define RTS_BULKSTATS_ENTRY_LEN 20
#define RTS_KIND_BULKSTATS 47

typedef int (*rts_bulkstats_reporter_t)(void *list, int op, struct bulkstats_job *job);

__BEGIN_DECLS
int rts_bulkstats_mproc(void *body, struct mbuf **answers, struct rtcb *rp);
uint32_t rts_bulkstats_mlen(const struct bulkstats_job *job);
int rts_bulkstats_mput(int op, uint32_t seq, const struct bulkstats_job *job, struct mbuf **list);

int rts_bulkstats_register(int flag, rts_bulkstats_reporter_t fn, void *arg);
int rts_bulkstats_report(int op, struct bulkstats_job *job);
int rts_bulkstats_reporter(void *list, int op, struct bulkstats_job *job);
void rts_bulkstats_msg_init(void *);
__END_DECLS
