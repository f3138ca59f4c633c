#pragma once
// Replication of class-of-service tables, filter programs and the system,
// service and bridging objects to the other routing engines: their slots
// of the routing-engine update vector and the legacy message form the
// class-of-service and flow-monitoring slots share.

#include "sys/libkern.h"

#include "netpfe/pfe_peer.h"
#include "netpfe/re_update.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"
#include "sys/types.h"

struct rts_ifstate;

// IPC majors of these objects.
#define RE_IPC_FW 11       // filter programs
#define RE_IPC_SAMPLE 13   // sampling instances
#define RE_IPC_COS 15      // class of service
#define RE_IPC_MON 19      // flow monitoring
#define RE_IPC_RE 20       // routing-engine messages
#define RE_IPC_PIC 26      // PIC state
#define RE_IPC_GENCFG 27   // generic configuration blobs
#define RE_IPC_STP 31      // STP forwarding state
#define RE_IPC_BD 36       // bridge domains
#define RE_IPC_KSDB 37     // switching-database sessions

#define RE_DFW_SUBTYPE 14
#define RE_SAMPLE_SUBTYPE 5
#define RE_MON_SUBTYPE 7
#define RE_SYSCONF_SUBTYPE 1
#define RE_COMMIT_PROPOSAL_SUBTYPE 2
#define RE_KSYNC_SUBTYPE 8
#define RE_PIC_SUBTYPE 1
#define RE_GENCFG_NEGATIVE_SUBTYPE 24  // blobs of a negative major type
#define RE_STP_SUBTYPE 1
#define RE_BD_SUBTYPE 1
#define RE_IFBD_SUBTYPE 2
#define RE_KSDB_SUBTYPE 0

// The program bytes one filter message carries when the rest does not fit.
#define RE_DFW_CHUNK 16300

// How a legacy message came out of its put routine.
enum re_legacy_result { RE_LEGACY_OK, RE_LEGACY_NO_SPACE, RE_LEGACY_MISMATCH };

// Reserves an IPC message of exactly `len` body bytes, zeroes it and lets
// `put` write the routing-socket message; the put must answer `len`. On
// success *body holds the message with the record's handle at offset 24,
// ready for peer_send; a mismatching message is released.
template <typename Put>
re_legacy_result re_legacy_build(struct pfe_peer *peer, int major, int subtype, uint32_t len,
                                 const struct rts_ifstate *ifs, Put put, uint8_t **body) {
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, major, subtype, static_cast<int>(len)));
  *body = nullptr;
  if (b == nullptr) return RE_LEGACY_NO_SPACE;
  memset(b, 0, len);
  if (put(b) != len) {
    peer_free_ipc(b);
    return RE_LEGACY_MISMATCH;
  }
  const uint32_t handle = re_update_handle(ifs);
  memcpy(b + RE_LEGACY_HANDLE_OFFSET, &handle, sizeof handle);
  *body = b;
  return RE_LEGACY_OK;
}

// Writes the handle into the message type's own handle field of a built
// routing-socket message.
template <typename M>
void re_update_set_handle_field(struct mbuf *m, uint32_t M::*field, const struct rts_ifstate *ifs) {
  if (m != nullptr) mtod(m, M *)->*field = re_update_handle(ifs);
}

__BEGIN_DECLS
peer_update_fn cos_fabric_re_update, cos_policy_re_update, cos_red_re_update, cos_rewrt_table_re_update,
    cos_rewrt_iflmap_re_update, cos_class_table_re_update, cos_class_iflmap_re_update, cos_policer_re_update,
    cos_shaper_re_update, cos_global_re_update, cos_fragmap_table_re_update, cos_fragmap_iflmap_re_update;
peer_update_fn dfw_re_update;
int dfw_re_delete(struct pfe_peer *peer, int op, struct rts_ifstate *ifs);

peer_update_fn sample_re_update, monitor_re_update, sysconf_re_update, commit_proposal_re_update,
    pic_state_re_update, ksync_re_update, gencfg_re_update, stp_re_update, bd_re_update, ifbd_re_update,
    ksdb_re_update;
int ksdb_re_delete(struct pfe_peer *peer, int op, struct rts_ifstate *ifs);
__END_DECLS
