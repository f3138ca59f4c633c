// The control messages of forwarding engines and services PICs. A peer
// identifies itself, asks for resynchronisation, acknowledges commit
// proposals, answers statistics queries and reports link events in the PFE
// class; a services PIC uses its own class and also reports IPsec, L2TP
// and asynchronous query results. The receive handlers dispatch by subtype
// after checking that a fixed-layout payload holds what its handler reads;
// the senders build the small PFE-class and PIC-class control messages;
// the update-vector entries turn commit proposals into acknowledgement
// requests and consume kernel-synchronisation records.

#include "netpfe/pfe_handlers.h"

#include "idl/peer_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dialer.h"
#include "net/if_pppoe_var.h"
#include "net/if_modem.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfe_commit.h"
#include "netpfe/pfe_info.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/async_opaque.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_dulvo_msg.h"
#include "netrtsock/rtsock_l2tp_msg.h"
#include "netrtsock/rtsock_opaque.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Received messages pass through constant tables that map a subtype to a handler: a class's entry
// point checks the major type, a shared lookup checks the length, and small adapters fit the
// handlers to one signature. Outgoing word messages start as arrays of host-order values, which
// one builder converts and sends. The commit-proposal entries join the update vector to these
// senders. Receive handlers and senders return 0 or an errno, but the update-vector entries return
// 1 for done and 0 for retry, so the two conventions must not be mixed.
uint8_t pfe_new_ack_method = 1;

SYSCTL_DECL(_net_pfe);
SYSCTL_PROC(_net_pfe, OID_AUTO, new_ack_method, CTLTYPE_INT | CTLFLAG_RW, &pfe_new_ack_method, 0,
            sysctl_handle_char, "CU", "turn on-off new peer ack method");

namespace {

// The payload starts right behind the header, so stepping the header pointer by one lands on it.
// The length is not looked at here; callers compare msg->length first.
uint8_t *payload_of(struct ipc_msg_hdr *msg) { return reinterpret_cast<uint8_t *>(msg + 1); }

// A row of a class's subtype table: the payload bytes the handler reads
// (0 for forms that carry their own length) and the handler.
struct subtype_row {
  uint16_t subtype;
  uint16_t min_len;
  int (*handler)(struct ipc_msg_hdr *msg, int index);
};

// The first row with the message's subtype decides. An acknowledgement of subtype 13 with 8
// payload bytes is under its row's 12, so it ends in EINVAL and ack_fixed never runs; a subtype
// without a row gives EOPNOTSUPP.
int dispatch(const subtype_row *rows, size_t n, const char *who, struct ipc_msg_hdr *msg, int index) {
  for (size_t i = 0; i < n; i++) {
    if (rows[i].subtype != msg->subtype) continue;
    // This is the length check that fixed-layout handlers such as link_event rely on, as they read
    // their words without one of their own. A handler that starts reading further needs a larger
    // min_len in its row.
    if (msg->length < rows[i].min_len) {
      kern_log(LOG_ERR, "%s: short message subtype %d length %d\n", who, msg->subtype, msg->length);
      return EINVAL;
    }
    return rows[i].handler(msg, index);
  }
  return EOPNOTSUPP;
}

// Link events: the event code in the header's flags byte, the interface
// index in the payload's first word.
int link_event(struct ipc_msg_hdr *msg, int) {
  const int event = msg->flags;
  // The word is converted before the event code is examined, so the payload is left in host order
  // even when the event turns out to be unsupported.
  const uint32_t ifindex = pfe_msg_word_to_host(msg, 0);
  switch (event) {
    case 1:
    case 2:
      return dflt_link_state_handler(event, 1, ifindex);
    case 3:
    case 4:
      return pppoe_link_state_handler(event, 1, ifindex);
    case 16:
    case 32:
    case 48:
    case 64:
      return modem_call_state_handler(event, 1, ifindex);
    default:
      return EOPNOTSUPP;
  }
}

// These adapters drop the index where the real handler takes none, and pin the last argument that
// tells a shared handler which form the payload has: 0 for the fixed layout, 1 for the IDL
// encoding.
int resync_fixed(struct ipc_msg_hdr *msg, int) { return pfe_resync_msg_handler(msg, 0); }
int resync_idl(struct ipc_msg_hdr *msg, int) { return pfe_resync_msg_handler(msg, 1); }
int ack_fixed(struct ipc_msg_hdr *msg, int index) { return rts_pfe_ack_handler(msg, index, 0); }
int ack_idl(struct ipc_msg_hdr *msg, int index) { return rts_pfe_ack_handler(msg, index, 1); }
int nh_ack(struct ipc_msg_hdr *msg, int) { return rts_pfe_nh_ack_handler(msg); }
int pic_noop(struct ipc_msg_hdr *, int) {
  kern_log(LOG_DEBUG, "Received noop cmd from PIC\n");
  return 0;
}
int pic_ipsec(struct ipc_msg_hdr *msg, int) { return pic_ipsec_msg_handler(msg); }

// A row with length 0 lets even an empty payload through, which leaves the length check to the
// handler, as pfe_stats_msg_handler does. The bare numbers 4, 6, 8, 16 and 36 are the reply
// subtypes of kKinds in pfe_info.cc; a new statistics kind needs a row in both tables.
constexpr subtype_row kPfeRows[] = {
    {PFE_MSG_PEER_INFO, 0, pfe_msg_peer_info},
    {4, 0, pfe_stats_msg_handler},
    {6, 0, pfe_stats_msg_handler},
    {8, 0, pfe_stats_msg_handler},
    {16, 0, pfe_stats_msg_handler},
    {36, 0, pfe_stats_msg_handler},
    {PFE_MSG_RESYNC, PFE_MSG_RESYNC_LEN, resync_fixed},
    {PFE_MSG_PEER_ACK, PFE_MSG_PEER_ACK_LEN, ack_fixed},
    {PFE_MSG_LINK_EVENT, PFE_MSG_LINK_EVENT_LEN, link_event},
    {PFE_MSG_PEER_RECEIVE_INFO, PFE_PEER_RCV_TABLE_LEN, pfe_msg_peer_receive_info},
    {PFE_MSG_RESYNC_IDL, 0, resync_idl},
    {PFE_MSG_PEER_ACK_IDL, 0, ack_idl},
    {PFE_MSG_NH_ACK, PFE_MSG_NH_ACK_LEN, nh_ack},
    {PFE_MSG_PEER_INFO_CMD_IDL, 0, pfe_msg_peer_info_idl},
};

constexpr subtype_row kPicRows[] = {
    {PIC_MSG_NOOP, 0, pic_noop},
    {PFE_MSG_PEER_INFO, 0, pfe_msg_peer_info},
    {PFE_MSG_RESYNC, PFE_MSG_RESYNC_LEN, resync_fixed},
    {PIC_MSG_IPSEC, 0, pic_ipsec},
};

// A small control message of 32-bit words; a peer that does not take the
// message is not sent it (unless forced).
int send_words(struct pfe_peer *peer, int type, int subtype, const uint32_t *words, int n, bool force) {
  // A peer that does not take the message yields 0, the same as a message sent, so callers cannot
  // tell the two apart.
  if (!force && !peer_need_send(peer, type, subtype, 255, 0, 0)) return 0;
  void *payload = peer_build_ipc(peer, type, subtype, n * 4);
  if (payload == nullptr) return ENOMEM;
  for (int i = 0; i < n; i++) {
    // Words are passed in host order and converted here, so callers must not convert them first.
    // Three words make a 12-byte payload, with word i at byte 4 * i.
    const uint32_t v = htonl(words[i]);
    memcpy(static_cast<uint8_t *>(payload) + 4 * i, &v, sizeof v);
  }
  return peer_send(peer, payload);
}

// The commit-proposal entry of either class: the proposal's owner is sent
// an acknowledgement request for it.
int commit_proposal_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, const char *who,
                           int (*request)(struct pfe_peer *, uint32_t, uint32_t, uint32_t)) {
  uint32_t type, index;
  rts_commit_proposal_peer(ifs, &type, &index);
  // A deletion, or a proposal owned by another peer, needs no request from this peer and counts as
  // done. Type and index must both match, since an index is unique only within its type.
  if (op == PEER_UPDATE_DELETE || type != peer->peer_type || index != peer->peer_index) return 1;
  const int error = request(peer, pfe_peer_cp_cookie(peer, ifs), rts_commit_proposal_seq(ifs), 0);
  rts_ifstate_log_consumer(peer->peer_listener_index, &ifs->rts_ifs_ident, "%s: op %d", who, op);
  // A failed send, such as ENOMEM from the builder, returns 0 and the record is tried again. A
  // peer that does not take the message counts as done, because the sender reports 0 for it.
  return error == 0;
}

}  // namespace

// ---- receiving ----

uint32_t pfe_msg_word_to_host(struct ipc_msg_hdr *msg, int at) {
  // The offset is in bytes, not words, and is not checked against the message length. As the
  // result is also written back, a second call for the same offset on a little-endian host would
  // swap the word back to network order.
  uint32_t v;
  memcpy(&v, payload_of(msg) + at, sizeof v);
  v = ntohl(v);
  memcpy(payload_of(msg) + at, &v, sizeof v);
  return v;
}

int pfe_msg_handler(struct ipc_msg_hdr *msg, int index) {
  // Subtype numbers repeat between classes, as with the resynchronisation subtype found in both
  // tables, so the major type has to be settled before the lookup.
  if (msg->type != PFE_MSG_TYPE) return EOPNOTSUPP;
  return dispatch(kPfeRows, sizeof kPfeRows / sizeof kPfeRows[0], "pfe_msg_handler", msg, index);
}

int pic_msg_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->type != PIC_MSG_TYPE) return EOPNOTSUPP;
  // A PIC that reports an error gets its message dropped here, before any handler reads the
  // payload.
  if (msg->error != 0) {
    kern_log(LOG_ALERT, "PIC returns err %u\n", msg->error);
    return EINVAL;
  }
  return dispatch(kPicRows, sizeof kPicRows / sizeof kPicRows[0], "pic_msg_handler", msg, index);
}

// The report's result is discarded, so the sender's message counts as handled either way. The
// table sets no minimum, so the length passed on can be 0.
int pic_ipsec_msg_handler(struct ipc_msg_hdr *msg) {
  (void)rts_dulvo_ipsecreport(1, payload_of(msg), msg->length);
  return 0;
}

int l2tp_pic_msg_handler(struct ipc_msg_hdr *msg, int) {
  if (msg->type != L2TP_PIC_MSG_TYPE || msg->subtype != L2TP_PIC_MSG_REPORT) return EOPNOTSUPP;
  uint8_t *p = payload_of(msg);
  // The four header bytes are two version bytes and a 16-bit report length; they must be present
  // before any of them is read.
  if (msg->length < L2TP_PIC_MSG_HDR_LEN) {
    kern_log(LOG_ERR, "Invalid length in the async message from l2tp DULVO\n");
    return EINVAL;
  }
  uint16_t n;
  memcpy(&n, p + 2, sizeof n);
  n = ntohs(n);
  // The length is stored back in host order, so from here on the header in the buffer no longer
  // has its wire form.
  memcpy(p + 2, &n, sizeof n);
  if (p[0] != 0 || p[1] != 1) {
    kern_log(LOG_ERR, "Version mismatch in the for async message fron DULVO expected: %d:%d, received %d:%d", 0, 1,
             p[0], p[1]);
    return EINVAL;
  }
  // The report kind is the report's byte 6; a report too short to hold it
  // has no kind to check.
  const uint8_t *report = p + L2TP_PIC_MSG_HDR_LEN;
  // Byte 6 exists only if the report has at least 7 bytes, both by its announced length and by the
  // message's: with the 4-byte header that means a message of 11 bytes or more.
  if (n < 7 || msg->length < L2TP_PIC_MSG_HDR_LEN + 7) {
    kern_log(LOG_ERR, "Invalid length in the async message from l2tp DULVO\n");
    return EINVAL;
  }
  if (report[6] == 9) {
    if (msg->length != L2TP_REPORT_KIND9_LEN) {
      kern_log(LOG_ERR, "Invalid length in the async message from l2tp DULVO");
      return EINVAL;
    }
  } else if (msg->length != n + L2TP_PIC_MSG_HDR_LEN) {
    // For kinds other than 9 the report must fill the message exactly: an announced length of 20
    // requires a message length of 24.
    kern_log(LOG_ERR, "Invalid length in the async message from l2tp DULVO\n");
    return EINVAL;
  }
  (void)rts_l2tp_report(1, report, n);
  return 0;
}

int async_opaque_msg_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg == nullptr) {
    kern_log(LOG_ERR, "async_opaque_msg_handler: msg is NULL\n");
    return EINVAL;
  }
  if (msg->type != ASYNC_OPAQUE_MSG_TYPE) {
    kern_log(LOG_ERR, "async_opaque_msg_handler: bad msg type %d\n", msg->type);
    return EOPNOTSUPP;
  }
  const int subtype = msg->subtype;
  // Replies of these two subtypes go to their own handler before the multi-chassis choice below,
  // so that choice never applies to them.
  if (subtype == 5 || subtype == 11) return async_opaque_pfe_msg_reply_handler(msg, index);
  // Subtypes 2, 3 and 6 to 9 are reported on this system even when it is a line-card chassis
  // master. Subtype 4, for example, is forwarded there and not reported locally, while elsewhere
  // it is reported like the rest.
  const bool local = subtype == 2 || subtype == 3 || (subtype >= 6 && subtype <= 9);
  if (qrv_cap_p->lcc_master_mc && !local) {
    (void)if_pfe_message_forward_to_scc(pfe_index_to_peer(index), msg, index);
    return 0;
  }
  rts_async_opaque_report(1, subtype, payload_of(msg), msg->length);
  return 0;
}

// ---- sending ----

int pfe_msg_resync_ack(struct pfe_peer *peer, int flag) {
  // The flag sits in the top byte so that it becomes the first byte of the third word on the wire:
  // flag 1 gives 01 00 00 00. The send is forced, so the peer is not asked whether it takes the
  // message.
  const uint32_t words[3] = {peer->peer_type, peer->peer_index, static_cast<uint32_t>(flag & 0xff) << 24};
  return send_words(peer, PFE_MSG_TYPE, PFE_MSG_RESYNC_ACK, words, 3, true);
}

int pfe_msg_set_knob(struct pfe_peer *peer, uint32_t knob, uint32_t value) {
  const uint32_t words[2] = {knob, value};
  return send_words(peer, PFE_MSG_TYPE, PFE_MSG_SET_KNOB, words, 2, false);
}

int pfe_msg_ifstate_record(struct pfe_peer *peer, uint32_t mark, uint32_t arg) {
  // Recording is best effort: a null peer, a peer without session support and a failed send all
  // give 0.
  if (peer == nullptr || !peer->peer_session_capable) return 0;
  const uint32_t words[2] = {mark, arg};
  (void)send_words(peer, PFE_MSG_TYPE, PFE_MSG_IFSTATE_RECORD, words, 2, false);
  return 0;
}

int pfe_msg_peer_ack(struct pfe_peer *peer, uint32_t cookie, uint32_t seq, uint32_t flags) {
  // The payload order is cookie, flags, sequence, which differs from the order of the arguments.
  const uint32_t words[3] = {cookie, flags, seq};
  return send_words(peer, PFE_MSG_TYPE, PFE_MSG_PEER_ACK, words, 3, false);
}

int pic_msg_peer_ack(struct pfe_peer *peer, uint32_t cookie, uint32_t seq, uint32_t flags) {
  // Same layout and subtype as the PFE-class request; only the major type differs.
  const uint32_t words[3] = {cookie, flags, seq};
  return send_words(peer, PIC_MSG_TYPE, PFE_MSG_PEER_ACK, words, 3, false);
}

int pfe_msg_switchover_state(struct pfe_peer *peer, uint32_t state, uint32_t arg) {
  const uint32_t words[2] = {state, arg};
  return send_words(peer, PFE_MSG_TYPE, PFE_MSG_SWITCHOVER_STATE, words, 2, false);
}

int pfe_msg_peer_ack_idl(struct pfe_peer *peer, uint32_t cookie, uint32_t seq, uint32_t flags) {
  struct pfe_msg_peer_ack_idl rec = {cookie, flags, seq};
  // The encoding is chosen once and kept, so that the sizing pass, the writing pass and the header
  // flag agree even if the upgrade window changes in between.
  const bool tlv = pfe_master_in_issu_window() != 0;
  const idl_record *r = &idl_desc_pfe_msg_peer_ack_idl;
  // The first pass has no buffer and only yields the length, which then sizes the message for the
  // second pass.
  const uint32_t len = tlv ? idl_tlv_encode(r, &rec, nullptr, nullptr, 0) : idl_idr_encode(r, &rec, nullptr, 0);
  if (len == 0) {
    kern_log(LOG_WARNING, "%s: Incorrect PFE_MSG_PEER_ACK_IDL encode length\n", "pfe_msg_peer_ack_idl");
    return EINVAL;
  }
  if (!peer_need_send(peer, PFE_MSG_TYPE, PFE_MSG_PEER_ACK_IDL, 255, 0, 0)) return 0;
  void *payload = peer_build_ipc(peer, PFE_MSG_TYPE, PFE_MSG_PEER_ACK_IDL, static_cast<int>(len));
  if (payload == nullptr) return ENOMEM;
  const uint32_t n = tlv ? idl_tlv_encode(r, &rec, nullptr, payload, len) : idl_idr_encode(r, &rec, payload, len);
  if (n != len) {
    kern_log(LOG_WARNING, "%s: PFE_MSG_PEER_ACK_IDL encode failed\n", "pfe_msg_peer_ack_idl");
    // The message has not been handed to peer_send yet, so it has to be released here.
    peer_free_ipc(payload);
    return EINVAL;
  }
  // The flag marks the payload as TLV encoded and must be set before the message leaves.
  if (tlv) peer_ipc_hdr(payload)->flags |= IPC_MSG_FLAG_TLV;
  return peer_send(peer, payload);
}

// ---- update-vector entries ----

int commit_proposal_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *) {
  return commit_proposal_update(peer, op, ifs, "commit_proposal_pfe_update", pfe_msg_peer_ack);
}

int commit_proposal_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *) {
  return commit_proposal_update(peer, op, ifs, "commit_proposal_pic_update", pic_msg_peer_ack);
}

int ksync_pfe_update(struct pfe_peer *peer, int, struct rts_ifstate *ifs, void *) {
  (void)peer_ifs_substruct_update(peer, ifs, KSYNC_SUBS_KIND, ksync_substruct_update);
  // The walk's result is ignored and the record counts as done, so it is never offered again on
  // account of a failed walk.
  return 1;
}

int ksync_substruct_update(void *peer, struct rts_ifs_subs *, int) {
  // Reached through the walk in ksync_pfe_update, which passes the peer as an untyped pointer; the
  // cast depends on that.
  peer_set_ack_required(static_cast<struct pfe_peer *>(peer));
  return 0;
}
