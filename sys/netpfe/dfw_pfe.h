#pragma once
// Filter programs towards the forwarding engines and service cards: the
// firewall slot, the chunked program transfer with its per-peer resume
// context, the delete message, the apply lists of the interface messages,
// and the receive handler of the firewall replies.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct pfe_peer;
struct rts_ifstate;

#define DFW_PFE_MSG_TYPE 11
#define DFW_PFE_ADD 1
#define DFW_PFE_DELETE 2
#define DFW_PFE_CHANGE 3
#define DFW_PFE_APPLY 18
#define DFW_PFE_CHUNK_MAX 1000     // program bytes in one chunk message
#define DFW_PFE_CHUNK_FIXED 20     // a chunk message besides its bytes
#define DFW_PFE_BUDGET_USEC 300000 // time one call may spend sending

// A peer's progress through one filter program sent in several chunks.
struct dfwpc {
  uint8_t valid;  // a transfer was interrupted and may be resumed
  uint8_t family;
  uint32_t index;
  uint32_t generation;
  uint32_t next_chunk;  // sequence number of the next chunk
  uint32_t offset;      // image bytes already sent
};

__BEGIN_DECLS
int dfw_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
// 0 done, EINVAL, ENOMEM, EAGAIN (resume later) or the socket's or send's error.
int dfw_pfe_program_send(struct pfe_peer *peer, int subtype, uint8_t family, uint32_t index, const uint8_t *image,
                         uint32_t generation);
int dfw_pfe_delete(struct pfe_peer *peer, uint8_t family, uint32_t index, uint8_t targets);

struct dfwpc *dfwpc_get(struct pfe_peer *peer);
void dfwpc_invalidate(struct dfwpc *ctx);
int dfwpc_match(const struct dfwpc *ctx, uint8_t family, uint32_t index, uint32_t generation);
void dfwpc_write(struct dfwpc *ctx, uint8_t family, uint32_t index, uint32_t generation, uint32_t next_chunk,
                 uint32_t offset);

// Measures (buf NULL or too small) or writes the apply list of a device's
// or unit's applied filters: the bytes it needs.
int dfw_pfe_build_apply_info(uint8_t *buf, int len, const void *bindings);

int dfw_pfe_msg_handler(struct ipc_msg_hdr *msg, int index);
__END_DECLS

__BEGIN_DECLS
// The statistics side of the firewall replies (dfw_pfestat.cc): an error
// reply it takes (true when handled), and a reply of any other subtype,
// relayed and then assembled (EOPNOTSUPP for a subtype it does not know).
int dfw_pfe_stats_error(struct ipc_msg_hdr *msg, int index);
int dfw_pfe_stats_reply(struct ipc_msg_hdr *msg, int index);
__END_DECLS
