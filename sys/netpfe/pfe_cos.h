#pragma once
// Class-of-service questions to the forwarding engines and the
// line-card-chassis engines: scheduler data of a device, a RED drop
// profile, the capabilities, and the clearing of a device's state.

#include <cstdint>

#include "netpfe/pfestat.h"
#include "sys/cdefs.h"

struct pfestat_req;
struct cos_policy_table;
struct cos_tbl;
struct socket;
struct mbuf;
struct rts_pfe_query;

__BEGIN_DECLS
struct pfestat_req *cos_policy_pfestat_req_create(void);
int cos_msg_policy_req_to_pfe(struct pfestat_req *req, uint32_t ifd_index);
int cos_msg_policy_req_to_lcc(struct pfestat_req *req, uint32_t ifd_index);
// The engines' scheduler data of the device, in the store's shape.
const struct cos_policy_table *cos_policy_get_msg_from_pfestat(struct pfestat_req *req);
void cos_policy_pfestat_req_destroy(struct pfestat_req *req);

struct pfestat_req *cos_red_drop_pfestat_req_create(void);
int cos_msg_red_drop_req_to_pfe(struct pfestat_req *req, uint16_t profile, int op);
int cos_msg_red_drop_req_to_lcc(struct pfestat_req *req);
const struct cos_tbl *cos_red_drop_get_msg_from_pfestat(struct pfestat_req *req);
void cos_red_drop_pfestat_req_destroy(struct pfestat_req *req);


// Forwarding-queue statistics: one request for the engines of a slot
// pair and engine number; their answers are written to the table of
// rts_cos_get_fqstats.
int cos_fqstats_pfes_alloc(struct pfestat_req **out, uint32_t seq, uint8_t slot1, uint8_t slot2, uint8_t pfe);
int cos_msg_fqstats_get(struct pfestat_req *req);
int cos_re_msg_fqstats_get(struct pfestat_req *req);
int fqstats_pfes_wait(struct pfestat_req *req);
// Called when a forwarding-queue request completes.
void cos_fqstats_post_process(struct pfestat_req *req);

// The request handlers' side (class-of-service message unit).
int rts_cos_policy_get_from_remote(uint32_t ifd_index, uint32_t seq, int op, struct mbuf *req, struct mbuf **reply);
int rts_cos_red_drop_get_from_remote(uint16_t profile, uint32_t seq, int op, struct mbuf *req, struct mbuf **reply);
// The reply to a question that did not wait, once the engines answered
// it, built from the question's statistics control; NULL without memory.
struct mbuf *rts_cos_policy_later_reply(const struct rts_pfe_query *q, const struct cos_policy_table *answer);
struct mbuf *rts_cos_red_drop_later_reply(const struct rts_pfe_query *q, int op, const struct cos_tbl *answer);

__END_DECLS
