#pragma once
// Firewall counters, logs and route-class statistics from the forwarding
// engines: the request record that tracks a query and reassembles each
// engine's reply blocks, and the steps of the reply handling.

#include "netpfe/pfestat.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct dfw_pfe_asm;
struct dfw_t;
struct iff;
struct ipc_msg_hdr;
struct mbuf;
struct socket;

// Route-class flags of a request.
#define DFW_RC_SET_BASELINE 0x1  // keep the counts as the baseline (a clear)
#define DFW_RC_SUB_BASELINE 0x2  // report the counts less the baseline

struct dfw_pfe_req {
  struct pfestat_req dq_head;
  struct mbuf *dq_result;  // the combined answer
  uint16_t dq_count;       // log entries in it
  uint32_t dq_ifl_index;
  uint8_t dq_family;
  uint8_t dq_rc_flags;
  struct iff *dq_iff;
  // An asynchronous request's socket, as it was when asked, and what its
  // answer carries.
  struct socket *dq_so;
  uint64_t dq_so_gen;
  uint32_t dq_seq;
  uint8_t dq_msgtype;
  uint8_t dq_targets;
  uint32_t dq_filter_index;
  struct dfw_pfe_asm *dq_assembly;  // per replying peer
};

__BEGIN_DECLS
struct dfw_pfe_req *dfw_pfe_request_alloc(uint16_t subtype);
struct dfw_pfe_req *dfw_pfe_async_request_alloc(uint16_t subtype, struct socket *so, uint32_t seq, uint8_t msgtype,
                                                uint8_t targets, uint32_t index);
struct dfw_pfe_req *dfw_pfe_request_lookup(uint16_t id);
// 0, the tracker's errno, EAGAIN for a request that answers later, or
// ENOENT when the filter was replaced while its engines were asked.
int dfw_pfe_request_wait(struct dfw_t *filter, struct dfw_pfe_req *q);
void dfw_pfe_request_postprocess(struct pfestat_req *req, void *arg);
void dfw_pfe_request_destroy(struct pfestat_req *req, void *arg);
void dfw_sm_reply(struct socket *so, uint32_t seq, struct mbuf *m);

int dfw_pfe_rt_stats_get_internal(int subtype, uint16_t class_index, uint32_t ifl_index, uint8_t af, uint8_t flags,
                                  struct mbuf **answer, struct iff *iff);

int dfw_pfe_msg_relay(struct ipc_msg_hdr *msg, int index);
int dfw_pfe_common_handler(struct ipc_msg_hdr *msg, int index);
int dfw_pfe_rt_class_stats_error_handler(struct ipc_msg_hdr *msg, int index);
// A block of `avail` bytes after its head: -1 the reply is incomplete, 0
// complete, EINVAL or ENOMEM refused (the peer's assembly is dropped).
int dfw_pfe_block_handler(struct dfw_pfe_req *q, const uint8_t *block, uint32_t avail, uint16_t key);
__END_DECLS
