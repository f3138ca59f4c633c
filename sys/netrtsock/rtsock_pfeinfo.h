/*
 * Gives the message numbers, versions and lengths of three routing-socket requests and the
 * functions that serve them. An information or statistics request gets its answer through *reply,
 * and rts_pfesmput also builds a statistics answer from a saved context. A down-map request only
 * starts a probe, and rts_pfe_dwn_map_send_rsp later sends the answer under the request's id.
 */
#pragma once
// Forwarding-engine information (type 24), statistics (type 25) and
// next-hop database probes (the down map, type 81).

#include "netpfe/pfe_info.h"
#include "netrtsock/rtsock.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define RTM_PFEINFO 24
#define RTM_PFESTATS 25
#define RTM_PFE_DWN_MAP 81
#define PFEINFO_VERSION 97
#define PFESTATS_VERSION 98
#define PFE_DWN_MAP_VERSION 96
#define PFEINFO_FIXLEN 28
#define PFEINFO_REPLY_LEN (PFEINFO_FIXLEN + PFEINFO_RECORD_LEN)
#define PFESTATS_FIXLEN 32
#define PFE_DWN_MAP_FIXLEN 40
#define PFE_DWN_MAP_ENTRY_LEN 52
#define RTS_KIND_PFE_DWN_MAP 37

typedef int (*rts_pfe_dwn_map_reporter_t)(void *list);

__BEGIN_DECLS
int rts_pfeimproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
uint32_t rts_pfeimput(int op, uint32_t seq, const uint8_t *record, uint8_t *buf);
int rts_pfeimputgeneric(int op, uint32_t seq, const uint8_t *record, struct mbuf *req, struct mbuf **reply);
int rts_pfesmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
// Takes over ctx: a non-null context is freed whether or not a reply could be built, so the caller
// must not touch it afterwards.
int rts_pfesmput(struct mbuf **reply, struct pfe_stats_ctx *ctx);
int rts_pfe_dwn_map_proc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
void rts_pfe_dwn_map_send_rsp(uint32_t id, struct rtcb *rp, uint8_t status, const struct pfe_dwn_map_answer *ans);
uint32_t rts_pfe_dwn_map_rsp_len(const struct pfe_dwn_map_answer *ans);
int rts_pfe_dwn_mapmput(uint32_t id, uint8_t status, const struct pfe_dwn_map_answer *ans, struct mbuf *m,
                        uint32_t len);
int rts_pfe_dwn_map_register(int flag, rts_pfe_dwn_map_reporter_t fn, void *arg);
void rts_pfe_dwn_map_delete_listener(struct rtcb *rp);
int rts_pfe_dwn_map_listener_count(void);
void rts_pfeinfo_msg_init(void *);
__END_DECLS
