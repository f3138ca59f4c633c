// Messages to forwarding-engine, service-card and routing-engine peers:
// building them, packing several into one packet per peer, flushing the
// packet when it is full, at fragment boundaries or 20 ms after the first
// message, splitting large routing-engine messages into fragments, and the
// receive tables that decide which peer takes which message.

#include "netpfe/pfe_peer.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "idl/rts_idl.h"
#include "netrtsock/rtsm.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"


int pfe_flush_msecs = 20;
int debug_use_tlv_encoding;
SYSCTL_DECL(_net_pfe);
SYSCTL_INT(_debug, OID_AUTO, use_tlv_encoding, CTLFLAG_RW, &debug_use_tlv_encoding, 0,
           "send routing-socket messages to peers in the TLV form");
// The flush timer does not read it: packets leave hz / 50 ticks after their first message.
SYSCTL_INT(_net_pfe, OID_AUTO, pfe_flush_msecs, CTLFLAG_RW, &pfe_flush_msecs, 0, "milliseconds between sends to PFE");

namespace {

constexpr int kHdr = sizeof(struct ipc_msg_hdr);
constexpr int kReHdr = PFE_IPC_RE_HDR_LEN;
constexpr int kCluster = MCLSIZE;
constexpr int kReserve = 584;                       // kept free in every packet
constexpr int kPacketRoom = kCluster - kReserve;    // 1464
constexpr int kWideMessage = kPacketRoom - kHdr;    // larger messages get the whole cluster

// A built message: a private prefix that says which form it has, then the
// header (and shim) right before the payload the caller fills.
struct ipc_block {
  uint32_t hdr_len;  // 8, or 24 for the routing-engine form
  uint32_t pad;
  uint8_t area[kReHdr];
};
static_assert(sizeof(struct ipc_block) == 32);

uint32_t roundup4(uint32_t n) { return (n + 3) & ~3u; }

struct ipc_block *block_of(void *payload) {
  return reinterpret_cast<struct ipc_block *>(static_cast<uint8_t *>(payload) - sizeof(struct ipc_block));
}

void *block_alloc(uint32_t hdr_len, uint32_t payload_len) {
  auto *b = static_cast<struct ipc_block *>(
      malloc(sizeof(struct ipc_block) + payload_len, M_PFEIPC, M_NOWAIT | M_ZERO));
  if (b == nullptr) return nullptr;
  b->hdr_len = hdr_len;
  return b + 1;
}

struct ipc_re_shim *shim_of(struct ipc_msg_hdr *h) { return reinterpret_cast<struct ipc_re_shim *>(h + 1); }

void shim_to_net(struct ipc_re_shim *s) {
  s->version = htons(s->version);
  s->more_frags = htons(s->more_frags);
  s->total_len = htonl(s->total_len);
  s->frag_len = htonl(s->frag_len);
  s->offset = htonl(s->offset);
}

void peer_send_fill_shim(struct ipc_msg_hdr *h, const struct ipc_msg_hdr &orig, uint32_t msg_left, bool more,
                         uint32_t total, uint32_t offset) {
  *h = orig;
  h->length = htons(static_cast<uint16_t>(msg_left - kHdr));
  struct ipc_re_shim *s = shim_of(h);
  s->version = 1;
  s->more_frags = more ? 1 : 0;
  s->total_len = total;
  s->frag_len = msg_left - kReHdr;
  s->offset = offset;
  shim_to_net(s);
}

uint64_t listener_bit(const struct pfe_peer *p) { return 1ull << p->peer_listener_index; }

uint64_t mask_of(uint32_t low, uint32_t high) { return static_cast<uint64_t>(high) << 32 | low; }

// The packet being built: the head's data pointer is the write cursor.
uint8_t *cursor(const struct pfe_peer *p) { return p->peer_sbuf->m_data; }

void buffer_clear(struct pfe_peer *p) {
  p->peer_sbuf = nullptr;
  p->peer_sbuf_start = p->peer_sbuf_limit = nullptr;
}

void buffer_lost(struct pfe_peer *p) {
  p->peer_sbuf->m_data = p->peer_sbuf_start;
  m_freem(p->peer_sbuf);
  buffer_clear(p);
  kern_log(LOG_ERR, "%s: failed to get buffers!\n", "peer_send_ipc");
}

// A packet-header mbuf with a cluster and the outer header at its start.
int peer_alloc_buffer(struct pfe_peer *p, int n) {
  struct mbuf *m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR | (p->peer_sbuf_wipe ? M_WIPE : 0));
  if (m == nullptr) return ENOMEM;
  uint8_t *start = m->m_data;
  struct ipc_msg_hdr outer = {IPC_MSG_TYPE_HEADER, 0, 0, 0, 0};
  memcpy(start, &outer, kHdr);
  m->m_data = start + kHdr;
  m->m_len = 0;
  p->peer_sbuf = m;
  p->peer_sbuf_start = start;
  p->peer_sbuf_limit = start + (n > kWideMessage ? kCluster : kPacketRoom);
  return 0;
}

// Copies len bytes into the packet; when the head cluster is full the copy
// goes on in chained clusters. *tail is the mbuf written last (the head's
// bytes are counted by its cursor, a chained one's by its length).
int buffer_put(struct pfe_peer *p, struct mbuf **tail, const uint8_t *src, int len) {
  while (len > 0) {
    struct mbuf *t = *tail;
    int chunk;
    if (t == p->peer_sbuf) {
      chunk = imin(len, static_cast<int>(p->peer_sbuf_limit - cursor(p)));
      memcpy(cursor(p), src, chunk);
      t->m_data += chunk;
      t->m_len = chunk;
    } else {
      chunk = imin(len, kCluster - t->m_len);
      memcpy(mtod(t, uint8_t *) + t->m_len, src, chunk);
      t->m_len += chunk;
    }
    src += chunk;
    len -= chunk;
    if (len == 0) break;
    struct mbuf *n = m_getclust(M_NOWAIT, MT_DATA, p->peer_sbuf_wipe ? M_WIPE : 0);
    if (n == nullptr) {
      buffer_lost(p);
      return ENOMEM;
    }
    n->m_len = 0;
    t->m_next = n;
    *tail = n;
  }
  return 0;
}

const struct peertype_t *ptype(const struct pfe_peer *p) { return p != nullptr ? p->peer_ptype : nullptr; }

uint8_t rcv_code(const struct pfe_peer *p, int type, int subtype) {
  if (type < 0 || subtype < 0) return PFE_RCV_NO;
  if (type == 3)
    return subtype <= PFE_RCV_IFM_MAX_SUBTYPE ? p->peer_rcv_table[PFE_RCV_IFM_CODES + subtype] : uint8_t{PFE_RCV_NO};
  if (type > PFE_RCV_MAX_TYPE || subtype > PFE_RCV_MAX_SUBTYPE) return PFE_RCV_NO;
  return p->peer_rcv_table[PFE_RCV_CODES + 41 * type + subtype];
}

uint32_t rcv_slot_mask(const struct pfe_peer *p) {
  uint32_t m;
  memcpy(&m, p->peer_rcv_table + PFE_RCV_SLOT_MASK, sizeof(m));
  return m;
}

bool class_named(const struct pfe_peer *p, const struct peer_send_filter *f) {
  return p->peer_class < 8 && (f->class_mask & (1u << p->peer_class));
}

// The slot a filter compares: a PIC peer is named by its index.
uint32_t filter_slot_of(const struct pfe_peer *p) {
  return p->peer_class == PFE_PEER_CLASS_PIC ? p->peer_index : p->peer_slot;
}

template <class F>
void for_each_listener(F f) {
  for (int i = 0; i < max_peer_listeners && i < PFE_MAX_PEERS; i++)
    if (pfe_listeners[i] != nullptr) f(pfe_listeners[i]);
}

bool accepts(int type, int subtype, struct pfe_peer *p, const struct peer_send_filter *f) {
  return peer_send_mask(type, subtype, p, f) != 0;
}

uint64_t active_accepting(int type, int subtype, const struct peer_send_filter *f, bool skip_resync) {
  uint64_t mask = 0;
  for_each_listener([&](struct pfe_peer *p) {
    if (!if_pfe_state_active(p) || !accepts(type, subtype, p, f)) return;
    if (skip_resync && p->peer_state == PFE_MGMT_STATE_RESYNC) return;
    mask |= listener_bit(p);
  });
  return mask;
}

// The mask functions that fill a mask from a filter, then drop the peers
// that have not yet learnt the object.
int object_filtered(uint64_t mask, struct rts_ifstate *object, uint64_t *mask_out) {
  if (object == nullptr) {
    *mask_out = mask;
    return 0;
  }
  return peer_clients_seen_add_skip_resync(static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32), object,
                                           mask_out);
}

struct peer_send_filter slot_filter(int slot, int slot_valid, int class_mask) {
  return {nullptr, nullptr, static_cast<uint16_t>(slot), static_cast<uint8_t>(slot_valid),
          static_cast<uint8_t>(class_mask)};
}

}  // namespace

// ---- limits and names ----

uint32_t MAX_IPC_SEND(const struct pfe_peer *peer) {
  if (peer == nullptr) return PFE_MAX_IPC_SEND;
  const struct peertype_t *t = ptype(peer);
  return t != nullptr ? t->pt_max_ipc_send : PFE_MAX_IPC_SEND;
}

int if_pfe_state_active(const struct pfe_peer *peer) {
  return peer != nullptr && peer->peer_so != nullptr &&
         (peer->peer_state == PFE_MGMT_STATE_RESYNC || peer->peer_state == PFE_MGMT_STATE_ONLINE);
}

int pfe_ipc_sz_ok_to_send(int n) { return n >= 0 && roundup4(n) + 12 <= PFE_MAX_IPC_SEND; }
int pfe_ipc_max_size(void) { return PFE_IPC_MAX_SIZE; }
int pfe_ipc_unfrag_max_size(void) { return PFE_IPC_UNFRAG_MAX_SIZE; }

const char *pfe_ipc_get_type_string(int type) {
  switch (type) {
    case 0: return "Unknown";
    case 1: return "Header";
    case 2: return "Test";
    case 3: return "IF Management";
    case 4: return "Chassis Management";
    case 5: return "Boot";
    case 6: return "NHDB";
    case 7: return "PALDRIN";
    case 8: return "Tessquill";
    case 15: return "Class of Service";
    case 27: return "Gencfg";
    case 30: return "Async Opaque";
    case 31: return "STP";
    case 32: return "Periodic Packet Management";
    case 36: return "Bridge Domain";
    default: return "Undefined";
  }
}

const char *pfe_ipc_get_error_string(int code) {
  static constexpr const char *kNames[] = {"OK",      "Unknown",   "Subtype Unknown", "Message Corrupt", "Exists Already",
                                           "Invalid", "No Memory", "Doesn't Exist",   "No IFD",          "No IFL"};
  return code >= 0 && code < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])) ? kNames[code] : "Undefined";
}

// ---- counters ----

void pfe_ipc_stats_tx_increment(struct pfe_peer *peer, int type, int subtype) {
  if (peer != nullptr && type >= 0 && type < PFE_IPC_STAT_TYPES && subtype >= 0 && subtype < PFE_IPC_STAT_SUBTYPES)
    peer->peer_ipc_sent[type][subtype]++;
}

void pfe_ipc_stats_rx_increment(struct pfe_peer *peer, int type, int subtype) {
  if (peer != nullptr && type >= 0 && type < PFE_IPC_STAT_TYPES && subtype >= 0 && subtype < PFE_IPC_STAT_SUBTYPES)
    peer->peer_ipc_rcvd[type][subtype]++;
}

void pfe_ipc_stats_clear(struct pfe_peer *peer) {
  if (peer == nullptr) return;
  memset(peer->peer_ipc_sent, 0, sizeof(peer->peer_ipc_sent));
  memset(peer->peer_ipc_rcvd, 0, sizeof(peer->peer_ipc_rcvd));
  memset(peer->peer_count_blocks, 0, sizeof(peer->peer_count_blocks));
}

// ---- building ----

void *peer_build_ipc(struct pfe_peer *peer, int type, int subtype, int size) {
  if (peer != nullptr && peer->peer_class == PFE_PEER_CLASS_RE) return peer_re_build_ipc(peer, type, subtype, size);
  if (size < 0) return nullptr;
  const uint32_t limit = MAX_IPC_SEND(peer);
  const uint32_t len = roundup4(size);
  if (kHdr + len > limit) {
    kern_log(LOG_ERR, "%s: Can't allocate %d bytes (max %zu)\n", "peer_build_ipc", size,
             static_cast<size_t>(limit - kHdr));
    return nullptr;
  }
  void *payload = block_alloc(kHdr, len);
  if (payload == nullptr) return nullptr;
  struct ipc_msg_hdr *h = peer_ipc_hdr(payload);
  *h = {static_cast<uint16_t>(type), static_cast<uint16_t>(subtype), static_cast<uint16_t>(len), IPC_MSG_FLAGS, 0};
  return payload;
}

void *peer_re_build_ipc(struct pfe_peer *, int type, int subtype, int size) {
  if (size < 0) return nullptr;
  const uint32_t len = roundup4(size);
  if (kReHdr + len > PEER_RE_IPC_MAX) return nullptr;
  void *payload = block_alloc(kReHdr, len);
  if (payload == nullptr) return nullptr;
  struct ipc_msg_hdr *h = peer_ipc_hdr(payload);
  // The 16-bit length cannot count what the shim's total length does; the
  // larger messages leave as fragments, each with its own length.
  *h = {static_cast<uint16_t>(type), static_cast<uint16_t>(subtype), static_cast<uint16_t>(len + 16),
        IPC_MSG_FLAGS, 0};
  *shim_of(h) = {1, 0, static_cast<uint32_t>(size), 0, 0};
  return payload;
}

void *peer_build_ipc_stats_msg(int type, int subtype, int size, int, int) {
  return peer_build_ipc(nullptr, type, subtype, size);
}

void *peer_build_ipc_slot_multi_msg(int type, int subtype, int size, int, int) {
  return peer_build_ipc(nullptr, type, subtype, size);
}

struct ipc_msg_hdr *peer_ipc_hdr(void *payload) {
  return reinterpret_cast<struct ipc_msg_hdr *>(static_cast<uint8_t *>(payload) - block_of(payload)->hdr_len);
}

void peer_free_ipc(void *payload) {
  if (payload != nullptr) free(reinterpret_cast<uint8_t *>(payload) - sizeof(struct ipc_block), M_PFEIPC);
}

// ---- sending ----

int peer_send(struct pfe_peer *peer, void *payload) {
  struct ipc_msg_hdr *h = peer_ipc_hdr(payload);
  const bool re = block_of(payload)->hdr_len == kReHdr;
  const uint32_t len = h->length;
  const uint16_t type = h->type, subtype = h->subtype;
  // A routing engine takes only the form built for it, and only it does.
  const bool form_ok = peer == nullptr || re == (peer->peer_class == PFE_PEER_CLASS_RE);
  if (len == 0 || !form_ok || (!re && kHdr + len > MAX_IPC_SEND(peer))) {
    peer_free_ipc(payload);
    return EINVAL;
  }
  h->type = htons(type);
  h->subtype = htons(subtype);
  h->length = htons(static_cast<uint16_t>(len));
  int error = 0;
  if (if_pfe_state_active(peer)) {
    // A routing-engine message queues its header, shim and the payload
    // rounded to four bytes, so the frame is as long as its header says.
    const uint32_t n = re ? kReHdr + roundup4(shim_of(h)->total_len) : kHdr + len;
    error = peer_send_ipc(peer, h, static_cast<int>(n));
    if (error == 0) pfe_ipc_stats_tx_increment(peer, type, subtype);
  }
  peer_free_ipc(payload);
  return error;
}

int peer_send_multi(uint32_t mask_low, uint32_t mask_high, void *payload) {
  struct ipc_msg_hdr *h = peer_ipc_hdr(payload);
  const uint32_t len = h->length;
  uint64_t mask = mask_of(mask_low, mask_high);
  if (mask == 0 || len == 0 || kHdr + len > PFE_MAX_IPC_SEND) {
    peer_free_ipc(payload);
    return mask == 0 ? 0 : EINVAL;
  }
  const struct ipc_msg_hdr host = *h;
  h->type = htons(host.type);
  h->subtype = htons(host.subtype);
  h->length = htons(static_cast<uint16_t>(len));
  int error = 0;
  for (int i = 0; i < PFE_MAX_PEERS && error == 0; i++) {
    struct pfe_peer *p = pfe_listeners[i];
    if (!(mask & (1ull << i)) || !if_pfe_state_active(p)) continue;
    if (p->peer_class != PFE_PEER_CLASS_RE) {
      error = peer_send_ipc(p, h, static_cast<int>(kHdr + len));
      continue;
    }
    auto *copy = static_cast<uint8_t *>(malloc(kReHdr + len, M_PFEIPC, M_NOWAIT | M_ZERO));
    if (copy == nullptr) {
      error = ENOMEM;
      break;
    }
    auto *ch = reinterpret_cast<struct ipc_msg_hdr *>(copy);
    *ch = *h;
    ch->length = htons(static_cast<uint16_t>(len + 16));
    *shim_of(ch) = {1, 0, len, 0, 0};
    memcpy(copy + kReHdr, payload, len);
    error = peer_send_ipc(p, copy, static_cast<int>(kReHdr + len));
    free(copy, M_PFEIPC);
  }
  peer_free_ipc(payload);
  return error;
}

int peer_send_ipc(struct pfe_peer *peer, void *msg_in, int n) {
  const uint32_t max = MAX_IPC_SEND(peer);
  const bool re = peer->peer_class == PFE_PEER_CLASS_RE;
  auto *msg = static_cast<const uint8_t *>(msg_in);
  if (n < (re ? kReHdr : kHdr) || (static_cast<uint32_t>(n) > max && !re)) return EINVAL;

  if (peer->peer_sbuf != nullptr &&
      (peer->peer_sbuf->m_next != nullptr || cursor(peer) + n > peer->peer_sbuf_limit))
    peer_flush(peer);
  int msg_left = imin(n, static_cast<int>(max));
  if (peer->peer_sbuf == nullptr && peer_alloc_buffer(peer, msg_left) != 0) return ENOMEM;

  // The first fragment's header and shim; the caller's message stays as is.
  const struct ipc_msg_hdr orig = *reinterpret_cast<const struct ipc_msg_hdr *>(msg);
  uint8_t head[kReHdr];
  const int head_len = re ? kReHdr : kHdr;
  memcpy(head, msg, head_len);
  auto *hh = reinterpret_cast<struct ipc_msg_hdr *>(head);
  const uint32_t total = re ? shim_of(hh)->total_len : 0;
  if (static_cast<uint32_t>(n) > max) {
    hh->length = htons(static_cast<uint16_t>(max - kHdr));
    shim_of(hh)->more_frags = 1;
    shim_of(hh)->frag_len = max - kReHdr;
  }
  if (re) shim_to_net(shim_of(hh));

  struct mbuf *tail = peer->peer_sbuf;
  int off = 0;  // bytes of the caller's message consumed
  if (buffer_put(peer, &tail, head, head_len) != 0) return ENOMEM;
  if (buffer_put(peer, &tail, msg + head_len, msg_left - head_len) != 0) return ENOMEM;
  off = msg_left;
  n -= msg_left;
  // Further fragments, one packet each, each with its own header and shim.
  while (n > 0) {
    peer_flush(peer);
    msg_left = imin(n + kReHdr, static_cast<int>(max));
    if (peer_alloc_buffer(peer, msg_left) != 0) return ENOMEM;
    const uint32_t sent = off - kReHdr;
    peer_send_fill_shim(hh, orig, msg_left, static_cast<uint32_t>(n) > max - kReHdr, total, sent);
    tail = peer->peer_sbuf;
    if (buffer_put(peer, &tail, head, kReHdr) != 0) return ENOMEM;
    if (buffer_put(peer, &tail, msg + off, msg_left - kReHdr) != 0) return ENOMEM;
    off += msg_left - kReHdr;
    n -= msg_left - kReHdr;
  }
  if (!peer->peer_flush_armed) {
    peer->peer_flush_handle = timeout(peer_flusher, peer, hz / 50);
    peer->peer_flush_armed = 1;
  }
  return 0;
}

int peer_send_ipc_wiped(struct pfe_peer *peer, void *msg, int n) {
  if (peer->peer_sbuf != nullptr) m_wipe_mark(peer->peer_sbuf);
  peer->peer_sbuf_wipe = 1;
  const int error = peer_send_ipc(peer, msg, n);
  peer->peer_sbuf_wipe = 0;
  return error;
}

// ---- routing-socket messages ----

namespace {

bool issu_tlv() { return issu_state >= 64 && issu_state <= 191; }

// The encoded size of a routing-socket message, 0 when it does not encode.
uint32_t idl_measure(struct rts_msg *msg, bool tlv) {
  uint8_t probe[4];
  return tlv ? tlv_encode_rts_msg_0(msg, nullptr, probe, 0) : idr_encode_rts_msg_0(msg, probe, 0);
}

// Encodes into a built message's payload; whether it came out at the
// measured size.
bool idl_encode(struct rts_msg *msg, bool tlv, void *payload, uint32_t len) {
  const uint32_t n = tlv ? tlv_encode_rts_msg_0(msg, nullptr, payload, len) : idr_encode_rts_msg_0(msg, payload, len);
  return n == len;
}

}  // namespace

int peer_send_idl(struct pfe_peer *peer, int type, int subtype, struct mbuf *m) {
  struct rts_msg msg;
  rtsm_msg(m, &msg);
  const bool tlv = issu_tlv() || debug_use_tlv_encoding != 0;
  const uint32_t len = idl_measure(&msg, tlv);
  void *payload = len != 0 ? peer_build_ipc(peer, type, subtype, static_cast<int>(len)) : nullptr;
  int sent = 0;
  if (len == 0) {
    kern_log(LOG_ERR, "%s: Message encoding Failed\n", "peer_send_idl");
  } else if (payload == nullptr) {
    kern_log(LOG_ERR, "%s: message allocation failed\n", "peer_send_idl");
  } else if (!idl_encode(&msg, tlv, payload, len)) {
    kern_log(LOG_ERR, "%s: Message encoding Failed\n", "peer_send_idl");
    peer_free_ipc(payload);
  } else {
    sent = peer_send(peer, payload) == 0 && if_pfe_state_active(peer);
  }
  rtsm_mbuf_free(m);
  return sent;
}

int peer_send_multi_stats_idl(struct mbuf *m, int type, int subtype, int slot, int class_mask, uint64_t *mask_out,
                              struct rts_ifstate *object) {
  struct rts_msg msg;
  rtsm_msg(m, &msg);
  const bool tlv = issu_tlv();
  const uint32_t len = idl_measure(&msg, tlv);
  if (int error = peer_get_multi_stats_ifs_mask(type, subtype, slot, class_mask, mask_out, object)) return error;
  void *payload = len != 0 ? peer_build_ipc(nullptr, type, subtype, static_cast<int>(len)) : nullptr;
  if (payload == nullptr) {
    kern_log(LOG_ERR, len == 0 ? "%s: Message encoding Failed\n" : "%s: Message allocation Failed\n",
             "peer_send_multi_stats_idl");
    return ENOMEM;
  }
  if (!idl_encode(&msg, tlv, payload, len)) {
    kern_log(LOG_ERR, "%s: Message encoding Failed\n", "peer_send_multi_stats_idl");
    peer_free_ipc(payload);
    return ENOMEM;
  }
  const uint32_t low = static_cast<uint32_t>(*mask_out), high = static_cast<uint32_t>(*mask_out >> 32);
  int error = peer_send_multi(low, high, payload);
  if (error == 0) error = peer_flush_multi(low, high);
  return error;
}

// ---- flushing ----

void peer_real_flush(struct pfe_peer *peer) {
  struct mbuf *m = peer->peer_sbuf;
  if (m == nullptr) return;
  m->m_len = static_cast<int>(cursor(peer) - peer->peer_sbuf_start);
  m->m_data = peer->peer_sbuf_start;
  int total = 0;
  for (struct mbuf *n = m; n != nullptr; n = n->m_next) total += n->m_len;
  m->m_pkthdr.len = total;
  struct ipc_msg_hdr outer = {htons(IPC_MSG_TYPE_HEADER), 0, htons(static_cast<uint16_t>(total - kHdr)), 0, 0};
  memcpy(m->m_data, &outer, kHdr);
  buffer_clear(peer);
  peer->peer_flushes++;
  if (peer->peer_so == nullptr) {
    m_freem(m);
    peer->peer_send_errors++;
    return;
  }
  int error = sosend(peer->peer_so, peer->peer_remote, nullptr, m, nullptr, MSG_DONTWAIT, curthread);
  if (error != 0) {
    kern_log(LOG_ERR, "pfe_send_failed(index %d, type %d), err=%d\n", peer->peer_index, peer->peer_type, error);
    peer->peer_send_errors++;
  }
}

void peer_flusher(void *arg) {
  auto *peer = static_cast<struct pfe_peer *>(arg);
  // The callout has run: the next append arms it again.
  peer->peer_flush_armed = 0;
  if (peer->peer_sbuf == nullptr || !if_pfe_state_active(peer)) return;
  if (cursor(peer) == peer->peer_sbuf_start + kHdr && peer->peer_sbuf->m_next == nullptr) {
    peer->peer_empty_expiries++;
    return;
  }
  peer->peer_timer_flushes++;
  peer_real_flush(peer);
}

void peer_flusher_untimeout(struct pfe_peer *peer) {
  if (!peer->peer_flush_armed) return;
  untimeout(peer_flusher, peer, peer->peer_flush_handle);
  peer->peer_flush_armed = 0;
}

void peer_mark_flush(struct pfe_peer *peer) { peer->peer_flush_mark = 1; }

int peer_flush(struct pfe_peer *peer) {
  peer_flusher_untimeout(peer);
  peer_real_flush(peer);
  peer->peer_flush_mark = 0;
  return 0;
}

int peer_flush_multi(uint32_t mask_low, uint32_t mask_high) {
  const uint64_t mask = mask_of(mask_low, mask_high);
  for (int i = 0; i < PFE_MAX_PEERS; i++)
    if ((mask & (1ull << i)) && if_pfe_state_active(pfe_listeners[i])) peer_flush(pfe_listeners[i]);
  return 0;
}

void peer_drop_buffer(struct pfe_peer *peer) {
  peer_flusher_untimeout(peer);
  if (peer->peer_sbuf == nullptr) return;
  peer->peer_sbuf->m_data = peer->peer_sbuf_start;
  m_freem(peer->peer_sbuf);
  buffer_clear(peer);
}

// ---- which peer takes which message ----

int peer_send_mask(int type, int subtype, struct pfe_peer *peer, const struct peer_send_filter *filter) {
  switch (type) {
    case 0: case 1: case 2: case 4: case 5: case 7: case 8: case 32: return 0;
    default: return peer_send_mask_common(type, subtype, peer, filter);
  }
}

int peer_send_mask_common(int type, int subtype, struct pfe_peer *peer, const struct peer_send_filter *f) {
  if (peer == f->excluded || peer == nullptr) return 0;
  switch (rcv_code(peer, type, subtype)) {
    case PFE_RCV_ALWAYS:
      return 1;
    case PFE_RCV_EXACT_SLOT:
      return class_named(peer, f) && f->slot == filter_slot_of(peer);
    case PFE_RCV_SLOT_OR_ALL: {
      if (f->slot_valid != 1) return 1;
      if (!class_named(peer, f)) return 0;
      const uint32_t s = filter_slot_of(peer);
      return s == 255 || s == f->slot;
    }
    case PFE_RCV_SLOT_MASK_CODE: {
      if (f->slot_valid != 1) return 1;
      if (!class_named(peer, f)) return 0;
      const struct peertype_t *t = ptype(peer);
      const uint32_t m = t != nullptr && t->pt_slot_mask != nullptr ? t->pt_slot_mask(type, subtype, peer)
                                                                     : rcv_slot_mask(peer);
      return f->slot < 32 && (m & (1u << f->slot)) != 0;
    }
    default:
      return 0;
  }
}

int peer_need_send(struct pfe_peer *peer, int type, int subtype, int slot, int slot_valid, int class_mask) {
  struct peer_send_filter f = slot_filter(slot, slot_valid, class_mask);
  f.target = peer;
  return accepts(type, subtype, peer, &f);
}

uint8_t num_peers_interested_in_msg(int type, int subtype, struct pfe_peer **out_list, int max) {
  const struct peer_send_filter f = slot_filter(255, 0, 0);
  int count = 0;
  for_each_listener([&](struct pfe_peer *p) {
    if (!if_pfe_state_active(p) || !accepts(type, subtype, p, &f)) return;
    if (out_list != nullptr && count < max) out_list[count] = p;
    count++;
  });
  return static_cast<uint8_t>(count);
}

uint64_t peer_get_send_mask(int type, int subtype, const struct peer_send_filter *f) {
  struct pfe_peer *t = f->target;
  if (t != nullptr && if_pfe_state_active(t) && accepts(type, subtype, t, f)) return listener_bit(t);
  return active_accepting(type, subtype, f, false);
}

uint64_t peer_get_resynced_peer_send_mask(int type, int subtype, const struct peer_send_filter *f) {
  struct pfe_peer *t = f->target;
  if (t != nullptr && if_pfe_state_active(t) && accepts(type, subtype, t, f) &&
      t->peer_state == PFE_MGMT_STATE_ONLINE)
    return listener_bit(t);
  return active_accepting(type, subtype, f, true);
}

int peer_get_lcc_agg_resynced_peer_send_mask(int type, int subtype, const struct peer_send_filter *f,
                                             uint64_t *mask_out) {
  KASSERT(mask_out != nullptr, ("peer_get_lcc_agg_resynced_peer_send_mask: no mask"));
  bool reconnecting = false;
  for_each_listener([&](struct pfe_peer *p) {
    if (p->peer_state == PFE_MGMT_STATE_VALID && accepts(type, subtype, p, f)) reconnecting = true;
  });
  if (reconnecting) return ENOMEM;
  *mask_out = peer_get_resynced_peer_send_mask(type, subtype, f);
  return 0;
}

int peer_clients_seen_add_skip_resync(uint32_t mask_low, uint32_t mask_high, struct rts_ifstate *object,
                                      uint64_t *mask_out) {
  KASSERT(mask_out != nullptr, ("peer_clients_seen_add_skip_resync: no mask"));
  uint64_t mask = mask_of(mask_low, mask_high);
  for (int i = 0; i < PFE_MAX_PEERS; i++) {
    struct pfe_peer *p = pfe_listeners[i];
    if (!(mask & (1ull << i)) || p == nullptr || p->peer_ifs_client == nullptr) continue;
    if (rts_ifstate_client_seen_add(object, p->peer_ifs_client)) continue;
    if (p->peer_state != PFE_MGMT_STATE_RESYNC) return ENOMEM;
    mask &= ~(1ull << i);
  }
  *mask_out = mask;
  return 0;
}

int peer_get_multi_stats_ifs_mask(int type, int subtype, int slot, int class_mask, uint64_t *mask_out,
                                  struct rts_ifstate *object) {
  KASSERT(mask_out != nullptr, ("peer_get_multi_stats_ifs_mask: no mask"));
  const struct peer_send_filter f = slot_filter(slot, slot != 255, class_mask);
  return object_filtered(peer_get_resynced_peer_send_mask(type, subtype, &f), object, mask_out);
}

int peer_get_multi_stats_lcc_agg_ifs_mask(int type, int subtype, int slot, int class_mask, uint64_t *mask_out,
                                          struct rts_ifstate *object) {
  KASSERT(mask_out != nullptr, ("peer_get_multi_stats_lcc_agg_ifs_mask: no mask"));
  const struct peer_send_filter f = slot_filter(slot, slot != 255, class_mask);
  uint64_t mask;
  if (int error = peer_get_lcc_agg_resynced_peer_send_mask(type, subtype, &f, &mask)) return error;
  return object_filtered(mask, object, mask_out);
}

int peer_get_slot_sync_send_ifs_mask(int type, int subtype, int slot, int class_mask, uint64_t *mask_out,
                                     struct rts_ifstate *object) {
  KASSERT(mask_out != nullptr, ("peer_get_slot_sync_send_ifs_mask: no mask"));
  const struct peer_send_filter f = slot_filter(slot, 1, class_mask);
  return object_filtered(peer_get_send_mask(type, subtype, &f), object, mask_out);
}

int peer_get_multi_slot_ifs_mask(int type, int subtype, int slot, int class_mask, uint64_t *mask_out,
                                 struct rts_ifstate *object) {
  KASSERT(mask_out != nullptr, ("peer_get_multi_slot_ifs_mask: no mask"));
  const struct peer_send_filter f = slot_filter(slot, 0, class_mask);
  return object_filtered(peer_get_send_mask(type, subtype, &f), object, mask_out);
}

void peer_update_mask_need_send_ifd_ipc(uint64_t *mask, void *ifd) {
  for (int i = 0; i < PFE_MAX_PEERS; i++) {
    struct pfe_peer *p = pfe_listeners[i];
    if (!(*mask & (1ull << i)) || p == nullptr) continue;
    const struct peertype_t *t = ptype(p);
    if (t != nullptr && t->pt_stats_send_ok != nullptr && !t->pt_stats_send_ok(p, ifd)) *mask &= ~(1ull << i);
  }
}
