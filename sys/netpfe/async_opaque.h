#pragma once
// Asynchronous opaque queries to the forwarding engines: the query table,
// the send path and the reply path.

#include "netrtsock/rtsock_opaque.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"

struct mbuf;
struct ipc_msg_hdr;
struct pfestat_req;

#define ASYNC_OPAQUE_QUERIES 32
#define ASYNC_OPAQUE_TRACKER_TYPE 80

MALLOC_DECLARE(M_ASYNC_OPAQUE_QUERY);

// One query slot.
struct async_opaque_pfe_query {
  uint8_t aq_inuse;
  uint64_t aq_gen;
  struct mbuf *aq_req;  // the daemon's request chain
  struct pfestat_req *aq_tracker;
  int aq_index;
  uint8_t aq_byte;                      // byte 10 of the payload record, echoed in the answer
  struct async_opaque_query aq_parts;  // the replies gathered so far
};

__BEGIN_DECLS
extern struct async_opaque_pfe_query *async_opaque_queries;  // allocated on first use
extern uint64_t async_opaque_query_gen;

struct async_opaque_pfe_query *async_opaque_query_alloc(void);
struct async_opaque_pfe_query *async_opaque_query_lookup(int slot, uint32_t gen);
void async_opaque_query_free(struct async_opaque_pfe_query *q);
int query_pfestat_req_alloc(struct pfestat_req **out, int type, struct async_opaque_pfe_query *q);
int query_pfestat_req_wait(struct async_opaque_pfe_query *q, struct pfestat_req *r, struct pfestat_req **place);
void query_pfestat_postprocess(struct pfestat_req *r, void *arg);
void query_pfestat_complete(struct pfestat_req *r, void *arg);
// Sends a request's payload record (`reclen` bytes, host order) to the
// engines of the device's slot; with a tracker, expects their replies.
int send_pfe_async_opaque_pfe_query_msg(struct mbuf *req, int subtype, void *ifd, struct pfestat_req *tracker,
                                        const uint8_t *record, uint32_t reclen);
int async_opaque_pfe_msg_reply_handler(struct ipc_msg_hdr *msg, int index);
__END_DECLS
