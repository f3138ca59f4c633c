// Reading what a peer sends: whole packets off its socket, one read per
// record on the internal network, framed by the outer header on a TCP
// stream, each handed to the receive demultiplexer; what a broken
// connection means for the peer; and the listener's look at the first
// packet of a new connection, which must identify the peer.

#include "netpfe/pfe_peer.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

constexpr int kHdr = sizeof(struct ipc_msg_hdr);
constexpr int kRecordRead = 100000000;  // one read returns one record

bool cant_receive(const struct socket *so) {
  return so->so_error != 0 || (so->so_rcv.sb_state & SS_CANTRCVMORE);
}

bool so_readable(const struct socket *so) {
  return so->so_rcv.sb_cc >= static_cast<u_int>(so->so_rcv.sb_lowat) || cant_receive(so);
}

// Copies up to n bytes from the front of the receive buffer without
// consuming them; the bytes obtained in *got.
int peek(struct socket *so, void *buf, int n, int *got) {
  struct iovec iov = {buf, static_cast<uint32_t>(n)};
  struct uio uio = {&iov, 1, 0, n, SEG_SYS, DIR_READ, curthread};
  int flags = MSG_PEEK | MSG_DONTWAIT;
  int error = soreceive(so, nullptr, &uio, nullptr, nullptr, &flags);
  *got = n - uio.remaining;
  return error;
}

struct ipc_msg_hdr hdr_host(const uint8_t *p) {
  struct ipc_msg_hdr h;
  memcpy(&h, p, sizeof(h));
  h.type = ntohs(h.type);
  h.subtype = ntohs(h.subtype);
  h.length = ntohs(h.length);
  return h;
}

uint64_t be64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return __builtin_bswap64(v);
}

uint32_t be32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return ntohl(v);
}

// What a broken connection means for the peer.
void peer_input_broken(struct pfe_peer *peer) {
  if (peer->peer_type == 0) {
    pfe_listener_disconnect(peer);
    return;
  }
  if (peer->peer_rx_msgs == 0 &&
      (peer->peer_state == PFE_MGMT_STATE_REOPENING || peer->peer_state == PFE_MGMT_STATE_VALID)) {
    kern_log(LOG_INFO, "%s Socket closing... peer type %d index %d\n", "peer_inputs", peer->peer_type,
             peer->peer_index);
    peer_socket_close(peer);
    return;
  }
  if (peer->peer_state == PFE_MGMT_STATE_ONLINE && peer->peer_cm != nullptr && peer->peer_cp != nullptr) {
    peer_socket_close(peer);
    pfe_peer_reconnect_timeout(peer);
    // What came after the last commit point is learnt again on reconnection.
    if (peer->peer_ifs_client != nullptr)
      (void)rts_ifstate_retrospective(peer->peer_cm, nullptr, peer->peer_ifs_client, 1);
    return;
  }
  pfe_peer_close(peer, PFE_CLOSE_SOCKET_ERROR);
}

}  // namespace

void pfe_peer_msg_type_rcv_to_host(uint8_t *table) {
  const uint64_t interests = be64(table + PFE_RCV_IFSTATE_MASK);
  const uint32_t slots = be32(table + PFE_RCV_SLOT_MASK);
  memcpy(table + PFE_RCV_IFSTATE_MASK, &interests, sizeof(interests));
  memcpy(table + PFE_RCV_SLOT_MASK, &slots, sizeof(slots));
}

void pfe_msg_peer_info_to_host(const uint8_t *w, struct pfe_msg_peer_info_rec *out) {
  out->pi_uptime_ms = be64(w);
  uint32_t *words[] = {&out->pi_ident1, &out->pi_ident2, &out->pi_type,    &out->pi_index,   &out->pi_slot,
                       &out->pi_class,  &out->pi_session, &out->pi_commit_seq, &out->pi_reserved};
  for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); i++) *words[i] = be32(w + 8 + 4 * i);
  out->pi_compressed_ack = w[44];
  out->pi_pic_attached = w[45];
  out->pi_reserved2 = static_cast<uint16_t>(w[46] << 8 | w[47]);
  memcpy(out->pi_rcv_table, w + 48, PFE_PEER_RCV_TABLE_LEN);
  pfe_peer_msg_type_rcv_to_host(out->pi_rcv_table);
}

// ---- reading a peer's packets ----

int peer_input_pending(struct pfe_peer *peer) {
  struct socket *so = peer->peer_so;
  if (peer->peer_record_conn) return so != nullptr && so_readable(so);
  peer->peer_read_size = 0;
  if (so == nullptr || !so_readable(so)) return 0;
  if (cant_receive(so)) return 1;
  if (so->so_rcv.sb_cc < static_cast<u_int>(kHdr)) return 0;
  uint8_t raw[kHdr];
  int got = 0;
  if (int error = peek(so, raw, kHdr, &got)) {
    kern_log(LOG_ERR, "%s: error %d from soreceive()\n", "peer_input_pending", error);
    return 1;
  }
  if (got < kHdr) {
    kern_log(LOG_ERR, "%s: couldn't read IPC header %d\n", "peer_input_pending", kHdr - got);
    return 1;
  }
  const struct ipc_msg_hdr h = hdr_host(raw);
  if (h.type != IPC_MSG_TYPE_HEADER) {
    kern_log(LOG_ERR, "%s: invalid IPC type %d\n", "peer_input_pending", h.type);
    return 1;
  }
  const u_int want = kHdr + h.length;
  if (want > so->so_rcv.sb_hiwat) {
    kern_log(LOG_ERR, "%s: invalid IPC length %d\n", "peer_input_pending", h.length);
    return 1;
  }
  if (want > so->so_rcv.sb_cc) return 0;
  peer->peer_read_size = want;
  return 1;
}

void peer_inputs(struct pfe_peer *peer) {
  while (peer_input_pending(peer)) {
    const int size = peer->peer_record_conn ? kRecordRead : static_cast<int>(peer->peer_read_size);
    struct mbuf *m = nullptr;
    int error = EIO;
    if (size != 0) {
      struct uio uio = {nullptr, 0, 0, size, SEG_SYS, DIR_READ, curthread};
      int flags = 0;
      error = soreceive(peer->peer_so, nullptr, &uio, &m, nullptr, &flags);
    }
    if (error == 0 && m != nullptr) {
      peer->peer_rx_msgs++;
      (void)if_pfe_msg_handler(m, peer->peer_listener_index);
      continue;
    }
    if (m != nullptr) m_freem(m);
    kern_log(LOG_INFO, "%s: soreceive() error %d\n", "peer_inputs", error);
    peer_input_broken(peer);
    return;
  }
}

// ---- the first packet of a new connection ----

// The first sub-message of a first packet must identify the peer, and must
// hold what is read of it: 0 with the information in host order, EAGAIN for
// the obsolete form, EINVAL for anything else, EBADMSG for an IDL form that
// does not decode.
int if_pfe_peer_info_parse(const uint8_t *pkt, int len, struct pfe_msg_peer_info_rec *info) {
  if (len < 2 * kHdr) return EINVAL;
  const struct ipc_msg_hdr outer = hdr_host(pkt);
  if (outer.type != IPC_MSG_TYPE_HEADER || outer.length < kHdr) return EINVAL;
  const struct ipc_msg_hdr sub = hdr_host(pkt + kHdr);
  if (sub.type != PFE_MSG_TYPE) return EINVAL;
  const uint8_t *payload = pkt + 2 * kHdr;
  const int avail = imin(sub.length, imin(len, kHdr + outer.length) - 2 * kHdr);
  switch (sub.subtype) {
    case PFE_MSG_PEER_INFO:
      if (avail < static_cast<int>(sizeof(*info))) return EINVAL;
      pfe_msg_peer_info_to_host(payload, info);
      return 0;
    case PFE_MSG_PEER_INFO_CMD_IDL: {
      const int tlv = (sub.flags & IPC_MSG_FLAG_TLV) || pfe_master_in_issu_window();
      if (avail < 0 || pfe_msg_peer_info_idl_decode(payload, avail, tlv, info) < 0) {
        kern_log(LOG_ERR, tlv ? "%s: PFE_MSG_PEER_INFO_CMD_IDL TLV decode failed\n"
                              : "%s: PFE_MSG_PEER_INFO_CMD_IDL IDR decode failed\n",
                 "if_pfe_peek_peer_info");
        return EBADMSG;
      }
      return 0;
    }
    case PFE_MSG_PEER_INFO_CMD_IDL_V1:
      return EAGAIN;
    default:
      return EINVAL;
  }
}

int if_pfe_peek_peer_info(struct pfe_pending_conn *pc, int record_conn, struct pfe_listener_stats *stats,
                          struct pfe_peer **peer_out) {
  static const char kFn[] = "if_pfe_peek_peer_info";
  struct socket *so = pc->ppc_so;
  *peer_out = nullptr;
  pc->ppc_waiting = 0;
  if (cant_receive(so)) {
    stats->pls_errors++;
    return EIO;
  }
  if (!so_readable(so) || so->so_rcv.sb_cc < static_cast<u_int>(kHdr)) return 0;
  uint8_t raw[kHdr];
  int got = 0;
  if (int error = peek(so, raw, kHdr, &got)) {
    stats->pls_errors++;
    return error;
  }
  if (got < kHdr) return 0;
  const struct ipc_msg_hdr outer = hdr_host(raw);
  if (outer.type != IPC_MSG_TYPE_HEADER) {
    stats->pls_rejects++;
    return EINVAL;
  }
  const int total = kHdr + outer.length;
  auto *pkt = static_cast<uint8_t *>(malloc(total, M_TEMP, M_NOWAIT | M_ZERO));
  if (pkt == nullptr) {
    kern_log(LOG_ERR, "%s: Cannot allocate memory\n", kFn);
    return ENOMEM;
  }
  if (so->so_rcv.sb_cc < static_cast<u_int>(total)) {
    free(pkt, M_TEMP);
    return 0;
  }
  if (int error = peek(so, pkt, total, &got)) {
    stats->pls_errors++;
    free(pkt, M_TEMP);
    return error;
  }

  struct pfe_msg_peer_info_rec info = {};
  int error = if_pfe_peer_info_parse(pkt, got, &info);
  if (error == EAGAIN) {
    free(pkt, M_TEMP);
    struct mbuf *m = nullptr;
    struct uio uio = {nullptr, 0, 0, total, SEG_SYS, DIR_READ, curthread};
    int flags = MSG_DONTWAIT;
    if (int rerr = soreceive(so, nullptr, &uio, &m, nullptr, &flags)) {
      stats->pls_errors++;
      return rerr;
    }
    m_freem(m);
    kern_log(LOG_INFO, "%s: PFE_MSG_PEER_INFO_CMD_IDL_v1 read and dropped\n", kFn);
    return EAGAIN;
  }
  if (error != 0) {
    if (error != EBADMSG) stats->pls_rejects++;
    free(pkt, M_TEMP);
    return EINVAL;
  }

  kern_log(LOG_INFO, "%s: peer_type %u, peer_index %d\n", kFn, info.pi_type, info.pi_index);
  error = pfe_listener_expand(so, &info, pc->ppc_addr, record_conn, pc->ppc_remote, peer_out);
  if (error == EINPROGRESS) {
    // An older connection in the peer's name is being asked whether it is
    // still there; the connection waits for the answer.
    pc->ppc_waiting = 1;
    free(pkt, M_TEMP);
    return 0;
  }
  if (error != 0) stats->pls_rejects++;
  free(pkt, M_TEMP);
  return error;
}
