// Control messages between routing engines, IPC major type 20. Bodies of
// the version tables, the statistics close and the next-hop index reply
// are in the sender's byte order (both ends are engines of one kind); the
// replication information uses the peer codec, in network order.

#include "netpfe/re_msg.h"

#include "idl/idl_runtime.h"
#include "idl/peer_idl.h"
#include "net/nh_index.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfe_commit.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/livedump.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {

// Builds the bodies of these messages at fixed offsets and sorts the received ones by subtype. A
// sender reserves a message, zeroes it, fills it and passes it to peer_send, or to a forward call
// after which it frees the message itself. On the receiving side re_msg_handler picks the routine,
// and the thresholds below decide whether a peer's panic also stops this engine. The sysctl
// routine at the end drives the same path on purpose: it reports a panic to the master, then
// panics here.
const uint32_t os_rtsock_checksum = 0xffffffffu;
const uint32_t os_ipc_checksum = 0xffffffffu;

// 3 for every major type 1..33, 4 for 3, 10 and 19, 5 for 26; 34..40 are
// not spoken.
const uint8_t ipc_versions[RE_IPC_VERSION_COUNT + 1] = {
    RE_IPC_VERSION_COUNT,
    3, 3, 4, 3, 3, 3, 3, 3, 3, 4,  // 1..10
    3, 3, 3, 3, 3, 3, 3, 3, 4, 3,  // 11..20
    3, 3, 3, 3, 3, 5, 3, 3, 3, 3,  // 21..30
    3, 3, 3, 0, 0, 0, 0, 0, 0, 0,  // 31..40
};

// Bit 0 alone is tested: 1 or 3 makes this engine panic along with the peer, 0 or 2 just logs the
// event.
int re_replication_error_threshold_bkup;
int re_replication_error_threshold_lcc;
// Consulted after the threshold test, so a dump is taken only when this engine keeps running.
int re_replication_err_live_core;

}  // extern "C"

namespace {

// With four checksum bytes and the count byte, 94 entries end at offset 98 of the 100-byte body;
// the last byte stays zero.
constexpr int kRtsVersionEntries = 94;

// What an index handed to another engine holds until it is marked invalid.
char handed_out;

// Whether this engine has already told the master it stops.
bool replication_info_tried;

// Writes in host byte order; memcpy keeps it independent of the alignment of b.
void put32(uint8_t *b, uint32_t v) { memcpy(b, &v, 4); }

// A received body too short for its layout.
bool short_body(const struct ipc_msg_hdr *msg, uint32_t need) { return msg->length < need; }

// Declared early because the SYSCTL_PROC entry names it before its definition.
int re_force_replication_error_panic(SYSCTL_HANDLER_ARGS);

}  // namespace

SYSCTL_DECL(_net_pfe);
SYSCTL_INT(_net_pfe, OID_AUTO, replication_error_threshold_bkup, CTLFLAG_RW, &re_replication_error_threshold_bkup,
           0, "Method to handle replication errors from backup");
SYSCTL_INT(_net_pfe, OID_AUTO, replication_error_threshold_lcc, CTLFLAG_RW, &re_replication_error_threshold_lcc,
           0, "Method to handle replication errors from LCC");
SYSCTL_INT(_net_pfe, OID_AUTO, replication_err_live_core, CTLFLAG_RW, &re_replication_err_live_core, 0,
           "On replication error dump live core");
// No variable is attached, so the handler works on a local value and nothing written here is kept.
SYSCTL_PROC(_net_pfe, OID_AUTO, force_replication_panic, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            re_force_replication_error_panic, "I", "");

extern "C" {

// ---- senders ----

uint32_t re_msg_local_peer_addr(void) {
  const uint32_t a = tnp_local_addr;
  // Within 1..30 the five-bit mask loses nothing. Address 0x01020304 with id 5 becomes 0x3e020504:
  // the id replaces the third byte and 0x3e the top one.
  if (sctl_sd_psd_id >= 1 && sctl_sd_psd_id <= 30)
    return (a & 0x00ff0000u) | static_cast<uint32_t>(sctl_sd_psd_id & 0x1f) << 8 | (a & 0x3fu) | 0x3e000000u;
  // The chassis number takes the top byte, and bits 5-7 of the third byte and 6-7 of the last are
  // dropped: 0x010203c4 on chassis 2 gives 0x02020304.
  return static_cast<uint32_t>(tnp_chassis_id & 0x3f) << 24 | (a & 0x00ff0000u) | (a & 0x1f00u) | (a & 0x3fu);
}

int re_msg_rts_version_info(struct pfe_peer *peer) {
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, RE_MSG_MAJOR, RE_MSG_RTS_VERSION_INFO, RE_MSG_RTS_VERSION_LEN));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, RE_MSG_RTS_VERSION_LEN);
  put32(b, os_rtsock_checksum);
  // The copy skips row 0 and reads rows 1 to 94, so the table needs at least 95 rows.
  static_assert(RTM_N_ROWS >= kRtsVersionEntries + 1);
  b[4] = kRtsVersionEntries;
  memcpy(b + 5, rts_versions + 1, kRtsVersionEntries);
  return peer_send(peer, b);
}

int re_msg_ipc_version_info(struct pfe_peer *peer) {
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, RE_MSG_MAJOR, RE_MSG_IPC_VERSION_INFO, RE_MSG_IPC_VERSION_LEN));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, RE_MSG_IPC_VERSION_LEN);
  put32(b, os_ipc_checksum);
  // The 41 bytes fill offsets 4 to 44; 45 to 47 stay zero from the memset, and the address at 48
  // completes the 52 bytes.
  memcpy(b + 4, ipc_versions, sizeof ipc_versions);
  put32(b + 48, re_msg_local_peer_addr());
  return peer_send(peer, b);
}

int re_msg_pfestat_close(struct pfestat_req *req) {
  auto *b = static_cast<uint8_t *>(peer_build_ipc(nullptr, RE_MSG_MAJOR, RE_MSG_PFESTAT_CLOSE, RE_MSG_PFESTAT_CLOSE_LEN));
  // 0 reports a failed reservation; once the message exists the result is 1, whatever the forward
  // call returns.
  if (b == nullptr) return 0;
  memset(b, 0, RE_MSG_PFESTAT_CLOSE_LEN);
  const uint16_t id = req->relay_id;
  memcpy(b, &id, 2);
  put32(b + 4, req->type);
  (void)if_pfe_message_forward_ipc_data_to_scc(nullptr, b);
  peer_free_ipc(b);
  return 1;
}

int re_msg_replication_info(int code) {
  if (replication_info_tried) return 0;
  // Set before the message is reserved, so a first call that fails with ENOMEM uses up the attempt
  // too and later calls return 0.
  replication_info_tried = true;
  auto *b =
      static_cast<uint8_t *>(peer_build_ipc(nullptr, RE_MSG_MAJOR, RE_MSG_REPLICATION_INFO, RE_MSG_REPLICATION_INFO_LEN));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, RE_MSG_REPLICATION_INFO_LEN);
  const struct re_msg_replication_info rec = {static_cast<uint32_t>(code)};
  (void)tlv_encode_re_msg_replication_info_0(&rec, nullptr, b, RE_MSG_REPLICATION_INFO_LEN);
  const int e = if_pfe_message_forward_to_master(nullptr, peer_ipc_hdr(b));
  peer_free_ipc(b);
  return e;
}

// ---- receivers ----

int re_msg_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->type != RE_MSG_MAJOR) return EOPNOTSUPP;
  // The index is passed on as received; the handlers look it up differently, one among peers and
  // another among listeners.
  switch (msg->subtype) {
    case RE_MSG_SLAVE_ACK: return rts_slave_ack_handler(msg, index);
    case RE_MSG_PFESTAT_CLOSE: return re_msg_pfestat_close_handler(msg, index);
    case RE_MSG_REPLICATION_INFO: return re_msg_replication_info_handler(msg, index);
    case RE_MSG_ALLOC_NH_INDICES: return re_msg_alloc_nh_indices(msg, index);
    default: return EOPNOTSUPP;
  }
}

int re_msg_pfestat_close_handler(struct ipc_msg_hdr *msg, int index) {
  // The full eight bytes are required although just the id is read here, because the whole message
  // goes on to pfestat_req_receive.
  if (short_body(msg, RE_MSG_PFESTAT_CLOSE_LEN)) return EINVAL;
  uint16_t id;
  memcpy(&id, msg + 1, 2);
  struct pfestat_req *req = nullptr;
  if (pfestat_req_get(id, &req) != 0) {
    kern_log(LOG_DEBUG, "%s: Could not get req for id=%d \n", "re_msg_pfestat_close_handler", id);
    return ENOENT;
  }
  (void)pfestat_req_receive(req, 0, msg, static_cast<uint32_t>(index));
  return 0;
}

int re_msg_replication_info_handler(struct ipc_msg_hdr *msg, int index) {
  // A null peer is tolerated until the body is decoded; it selects the fixed layout and is refused
  // afterwards.
  struct pfe_peer *peer = pfe_index_to_peer(index);
  const bool tlv = peer != nullptr && pfe_master_in_issu_window() && peer_is_slave(peer);
  struct re_msg_replication_info rec = {};
  uint8_t mask[8] = {};
  // The TLV record is one field: number, length and the code.
  const uint32_t need = tlv ? 12 : idr_rtti_sizeof_re_msg_replication_info_0;
  // A short body yields -1 without touching the decoder, so it shares the failure path below.
  const int32_t n =
      short_body(msg, need)
          ? -1
          : tlv ? idl_tlv_decode(&idl_desc_re_msg_replication_info, &rec, mask, msg + 1, msg->length, kernel_idl_alloc,
                                 nullptr)
                : idl_idr_decode(&idl_desc_re_msg_replication_info, &rec, msg + 1, msg->length, kernel_idl_alloc,
                                 nullptr);
  if (n < 1) {
    kern_log(LOG_WARNING, "if_pfe_msg: RE_MSG_REPLICATION_INFO decode failed\n");
    return EINVAL;
  }
  if (peer == nullptr || peer->peer_class != PFE_PEER_CLASS_RE) return EINVAL;
  // Other codes are accepted and ignored.
  if (rec.code != RE_REPLICATION_INFO_PANIC) return 0;
  // Peers of any other type keep 0, so their panic is logged and never followed.
  int threshold = 0;
  if (peer->peer_type == PFE_PEER_TYPE_SLAVE)
    threshold = re_replication_error_threshold_bkup;
  else if (peer->peer_type == PFE_PEER_TYPE_LCC_RE)
    threshold = re_replication_error_threshold_lcc;
  if (threshold & 1) panic("replicated peer idx %d addr 0x%x paniced\n", index, peer->peer_tnp_addr);
  kern_log(LOG_ERR, "replicated peer idx %d addr 0x%x paniced\n", index, peer->peer_tnp_addr);
  if (re_replication_err_live_core != 0) (void)kern_do_live_dump(1, "other RE triggered");
  return 0;
}

int re_msg_alloc_nh_indices(struct ipc_msg_hdr *, int index) {
  struct pfe_peer *peer = pfe_listener_index_to_peer(index);
  if (peer == nullptr) return EINVAL;
  // Reserved before any index is taken, so a failure here has nothing to give back.
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, RE_MSG_MAJOR, RE_MSG_NH_INDICES, RE_MSG_NH_INDICES_LEN));
  if (b == nullptr) return ENOMEM;
  nh_idx_t got[RE_MSG_NH_INDEX_COUNT];
  for (int i = 0; i < RE_MSG_NH_INDEX_COUNT; i++) {
    if (int e = nhid_alloc_idx(reinterpret_cast<rnh_t *>(&handed_out), &got[i], NHID_RANGE_REGULAR); e != 0) {
      // A failure at i = 3 gives back got[0] to got[2] and drops the message: the peer gets all 25
      // indexes or none.
      for (int j = 0; j < i; j++) nhid_remove_idx(got[j]);
      peer_free_ipc(b);
      return e;
    }
    // Reserved here for good: only the asking engine uses it.
    nhid_invalidate_idx(got[i]);
    // The 25 words cover all 100 bytes, which is why this body needs no memset.
    put32(b + 4 * i, got[i]);
  }
  return peer_send(peer, b);
}

}  // extern "C"

namespace {

int re_force_replication_error_panic(SYSCTL_HANDLER_ARGS) {
  int value = 0;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  // A plain read ends here, before the privilege check.
  if (error != 0 || req->newptr == nullptr) return 0;
  if ((error = suser(req->td)) != 0) return error;
  if (value == 0 || replication_sock == nullptr) return EIO;
  kern_log(LOG_ERR, "%s:Simulating replication error panic thru sysctl..\n", "re_force_replication_error_panic");
  (void)re_msg_replication_info(RE_REPLICATION_INFO_PANIC);
  // Comes after the message so that the report is handed over first; panic does not return.
  panic("%s: Simulating replication error panic thru sysctl..\n", "re_force_replication_error_panic");
}

}  // namespace
