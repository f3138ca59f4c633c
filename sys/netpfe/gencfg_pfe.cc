// Generic configuration blobs towards the forwarding engines and PICs
// (major 27, the blob's major type as subtype), their replies, and the
// blob statistics a daemon reads (get) or resets its baseline to (clear).
// Engines get a blob in one message; PICs get it in pieces of at most
// GENCFG_PIC_PIECE bytes, each with its offset and a more-data byte.

#include "netpfe/gencfg_pfe.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_gencfg.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

namespace {

constexpr int kPeerClassPfe = 1;  // class-mask bits
constexpr int kPeerClassPic = 4;
constexpr uint8_t kTargetPfe = 0x10;  // target-entry flags
constexpr uint8_t kTargetPic = 0x01;

void wr16(uint8_t *p, uint16_t v) { unaligned::wr16(p, htons(v)); }
void wr32(uint8_t *p, uint32_t v) { unaligned::wr32(p, htonl(v)); }
uint16_t rd16(const uint8_t *p) { return ntohs(unaligned::rd16(p)); }
uint32_t rd32(const uint8_t *p) { return ntohl(unaligned::rd32(p)); }

const char *op_name(int op) {
  static const char *const names[] = {"none", "add", "change", "delete", "get", "getnext", "clear"};
  return op >= 0 && op <= 6 ? names[op] : "unknown";
}

gencfg_t *live_blob(void *owner) {
  if (owner == nullptr) return nullptr;
  return reinterpret_cast<gencfg_t *>(static_cast<char *>(owner) - offsetof(gencfg_t, gencfg_ifs));
}

// The subtype a blob travels under: its major type, or 24 for a negative one.
int subtype_of(const gencfg_t *b) {
  const auto major = static_cast<int16_t>(b->gencfg_major_type);
  return major < 0 ? GENCFG_NEGATIVE_SUBTYPE : major;
}

// Whether this peer is a target of the blob: without a target list, every
// peer that takes the subtype; with one, the first entry with the class's
// flag whose slot the peer serves.
bool is_target(struct pfe_peer *peer, const gencfg_t *b, int subtype, uint8_t flag, int class_mask) {
  if (b->gencfg_nifs == 0 || b->gencfg_ifl == nullptr)
    return peer_need_send(peer, GENCFG_IPC_MAJOR, subtype, 255, 0, 0) != 0;
  for (uint8_t i = 0; i < b->gencfg_nifs; i++) {
    uint8_t e[4];
    memcpy(e, &b->gencfg_ifl[i], sizeof e);
    if ((e[2] & flag) && peer_need_send(peer, GENCFG_IPC_MAJOR, subtype, e[0], 1, class_mask)) return true;
  }
  return false;
}

// Writes one configuration message: the header and `len` data bytes from
// `off` of the blob.
void fill_msg(uint8_t *m, const gencfg_t *b, int op, uint32_t len, uint32_t off, uint8_t more) {
  wr16(m + 0, static_cast<uint16_t>(subtype_of(b)));
  wr16(m + 2, b->gencfg_minor_type);
  wr32(m + 4, static_cast<uint32_t>(op));
  wr32(m + 8, b->gencfg_id);
  wr32(m + 12, len);
  wr32(m + 16, b->gencfg_blob_len);
  wr32(m + 20, off);
  wr32(m + 24, b->gencfg_flags);
  wr16(m + 28, b->gencfg_attr);
  m[30] = more;
  if ((b->gencfg_flags & GENCFG_F_KEY) && b->gencfg_key != nullptr) {
    const uint16_t n = b->gencfg_keylen < GENCFG_NAME_ROOM ? b->gencfg_keylen : GENCFG_NAME_ROOM;
    wr16(m + 32, n);
    memcpy(m + 34, b->gencfg_key + 4, n);
  }
  if (len != 0 && b->gencfg_blob != nullptr) {
    memcpy(m + GENCFG_MSG_HDR_LEN, b->gencfg_blob + off, len);
    if (b->gencfg_major_type == GENCFG_MAJOR_L2TOKEN && off == 0 && len >= 4) {
      uint32_t w;
      memcpy(&w, m + GENCFG_MSG_HDR_LEN, 4);
      wr32(m + GENCFG_MSG_HDR_LEN, w);
    }
  }
}

// ---- statistics requests ----

// The tracker of a statistics request: the blob it asks about and the
// parts of the reply received so far.
struct gencfg_stats_req {
  struct pfestat_req head;
  uint16_t major, minor;
  uint32_t flags, id;
  uint8_t keylen;
  uint8_t key[256];
  uint32_t got;        // bytes of the current reply stored so far
  uint32_t got_peer;   // the peer that sent its first part
  uint8_t any;         // some statistics bytes arrived
};

struct gencfg_stats_req *stats_req(struct pfestat_req *r) { return reinterpret_cast<struct gencfg_stats_req *>(r); }

gencfg_t *find_blob(const struct gencfg_stats_req *q, int *error) {
  // Major types of 0x8000 and above share the last entry; 24-32767 have none.
  const int slot = gencfg_slot(q->major);
  const struct gencfg_procs_t *ops = slot >= 0 ? gencfg_procs[slot] : nullptr;
  if (ops == nullptr || ops->get == nullptr) {
    *error = EOPNOTSUPP;
    return nullptr;
  }
  struct gencfg_req req = {};
  req.gr_major = q->major;
  req.gr_minor = q->minor;
  req.gr_flags = q->flags;
  req.gr_id = q->id;
  if (q->flags & GENCFG_F_KEY) {
    req.gr_key = q->key;
    req.gr_key_len = q->keylen;
  }
  gencfg_t *b = ops->get(&req);
  *error = b == nullptr ? ENOENT : 0;
  return b;
}

void release_stats(gencfg_t *b) {
  if (struct gencfg_stats_rec *s = b->gencfg_stats) {
    free(s->gs_data1, M_GENCFG);
    free(s->gs_data2, M_GENCFG);
    free(s, M_GENCFG);
    b->gencfg_stats = nullptr;
  }
}

// The statistics record's bytes count in the blob's major-type total.
void account(const gencfg_t *b, uint32_t before) {
  const int slot = gencfg_slot(b->gencfg_major_type);
  gencfg_blob_stats[slot < 0 ? 0 : slot].total_size += gencfg_blob_stats_total_size(b) - before;
}

// Ends this peer's part of the request.
void end_part(struct pfestat_req *r, struct ipc_msg_hdr *msg, int index) {
  (void)pfestat_req_receive(r, 1, msg, static_cast<uint32_t>(index));
}

}  // namespace

extern "C" {

const char *gencfg_ipc_get_majortype_string(int major) {
  static const char *const names[] = {nullptr,
                                      "Proxy blob",
                                      "Generic Blob",
                                      "DULVO Confg Blob",
                                      "Generic Blob2",
                                      "L2 forwarding blob",
                                      "Tallisk IPSEC SA blob",
                                      "L2TP CoS info",
                                      "Class of Service blob",
                                      "RPM Cfg Blog",
                                      "IFLSET Cfg Blog",
                                      "L2TP Policer",
                                      nullptr,
                                      "L2 Token",
                                      "OnDrel-V9 Cfg Blob",
                                      "Firewall blob",
                                      "Gencfg ISSU",
                                      "Gencfg stats"};
  if (major < 0 || major >= static_cast<int>(sizeof names / sizeof names[0]) || names[major] == nullptr)
    return "Unknown";
  return names[major];
}

int gencfg_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static const char kFn[] = "gencfg_pfe_update";
  if (op != IFS_MSG_ADD && op != IFS_MSG_CHG && op != IFS_MSG_DEL) {
    kern_log(LOG_ERR, "%s(): op (%s) is not supported\n", kFn, op_name(op));
    return EOPNOTSUPP;
  }
  gencfg_t *copy = nullptr, *b;
  if (op == IFS_MSG_DEL) {
    const struct gencfg_snapshot *snap = rts_gencfg_snapshot(ifs);
    if (snap == nullptr) return 1;
    b = copy = rts_gencfg_ident_cp(snap);
  } else {
    b = live_blob(owner);
    if (b == nullptr) return 0;
  }
  const int subtype = subtype_of(b);
  int result = 1;
  if (is_target(peer, b, subtype, kTargetPfe, kPeerClassPfe)) {
    const uint32_t len = op == IFS_MSG_DEL && b->gencfg_blob == nullptr ? 0 : b->gencfg_blob_len;
    int error = 0;
    auto *m = len + GENCFG_MSG_HDR_LEN <= 0xffff
                  ? static_cast<uint8_t *>(peer_build_ipc(peer, GENCFG_IPC_MAJOR, subtype,
                                                          static_cast<int>(len + GENCFG_MSG_HDR_LEN)))
                  : nullptr;
    if (m == nullptr) {
      error = ENOMEM;
    } else {
      memset(m, 0, len + GENCFG_MSG_HDR_LEN);
      fill_msg(m, b, op, len, 0, 0);
      error = peer_send(peer, m);
    }
    if (error != 0) {
      kern_log(LOG_ERR, "%s:(0x%p,0x%x,0x%p) return %d\n", kFn, static_cast<void *>(peer), op,
               static_cast<void *>(ifs), error);
      result = 0;
    }
  }
  rts_gencfg_ident_release(copy);
  return result;
}

int gencfg_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  if (peer->peer_class != PFE_PEER_CLASS_PIC)
    panic("Unsupported peer (class %d, type %d) for dulvo cfg\n", static_cast<int>(peer->peer_class),
          static_cast<int>(peer->peer_type));
  gencfg_t *copy = nullptr, *b;
  if (op == IFS_MSG_DEL) {
    const struct gencfg_snapshot *snap = rts_gencfg_snapshot(ifs);
    if (snap == nullptr) return 1;
    b = copy = rts_gencfg_ident_cp(snap);
  } else {
    b = live_blob(owner);
    if (b == nullptr) return 1;
  }
  const int subtype = subtype_of(b);
  const char *why = nullptr;
  if (!is_target(peer, b, subtype, kTargetPic, kPeerClassPic)) {
    why = "not a target";
  } else {
    const uint32_t total = b->gencfg_blob == nullptr ? 0 : b->gencfg_blob_len;
    uint32_t off = 0;
    do {
      const uint32_t left = total - off;
      const uint32_t len = left > GENCFG_PIC_PIECE ? GENCFG_PIC_PIECE : left;
      auto *m = static_cast<uint8_t *>(
          peer_build_ipc(peer, GENCFG_IPC_MAJOR, subtype, static_cast<int>(len + GENCFG_MSG_HDR_LEN)));
      if (m == nullptr) {
        if (off == 0) why = "no memory";
        break;
      }
      memset(m, 0, len + GENCFG_MSG_HDR_LEN);
      fill_msg(m, b, op, len, off, left > GENCFG_PIC_PIECE ? 1 : 0);
      if (peer_send(peer, m) != 0) break;
      off += len;
    } while (off < total);
  }
  if (why != nullptr)
    kern_log(LOG_DEBUG, "\r\n %s %d %d %d Peer Type %d\r\n", why, static_cast<int>(b->gencfg_major_type),
             static_cast<int>(b->gencfg_minor_type), op, static_cast<int>(peer->peer_type));
  rts_gencfg_ident_release(copy);
  return 1;
}

int gencfg_pfe_msg_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->error != 0) {
    kern_log(LOG_ALERT, "GENCFG: op %u (%s) failed; err %u (%s)\n", msg->subtype,
             gencfg_ipc_get_majortype_string(msg->subtype), msg->error, pfe_ipc_get_error_string(msg->error));
    return 0;
  }
  if (msg->type != GENCFG_IPC_MAJOR) {
    kern_log(LOG_ALERT, "GENCFG: Got unexpected message type %u\n", msg->type);
    return 0;
  }
  switch (msg->subtype) {
    case 2:
    case 4:
    case 6:
    case 10:
      kern_log(LOG_DEBUG, "Gencfg: %s(): got reply for reply subtype %d idx %d\n", "gencfg_pfe_msg_handler",
               msg->subtype, index);
      return 0;
    case GENCFG_STATS_SUBTYPE:
      return gencfg_pfe_stats_reply_msg_handler(msg, index);
    default:
      return EOPNOTSUPP;
  }
}

int gencfg_pfe_stats_reply_msg_handler(struct ipc_msg_hdr *msg, int index) {
  static const char kFn[] = "gencfg_pfe_stats_reply_msg_handler";
  if (msg->error != 0) {
    kern_log(LOG_ALERT, "%s: msg type %u subtype %u opcode %u failed (err %u)\n", kFn, msg->type, msg->subtype,
             msg->flags, msg->error);
    return 0;
  }
  // The reply must hold its fixed part, and its statistics part must lie
  // within the message.
  uint8_t *p = reinterpret_cast<uint8_t *>(msg + 1);
  if (msg->length < GENCFG_STATS_REPLY_FIXED) {
    kern_log(LOG_ERR, "%s: short reply (%u bytes)\n", kFn, msg->length);
    return EINVAL;
  }
  (void)pfestat_msg_relay(reinterpret_cast<uint16_t *>(p + 14), reinterpret_cast<uint16_t *>(p + 16),
                          static_cast<uint32_t>(index), msg);
  const uint16_t id = rd16(p + 14);
  const uint32_t total = rd16(p + 22), off = rd16(p + 24), len = rd16(p + 26);
  if (GENCFG_STATS_REPLY_FIXED + len > msg->length) {
    kern_log(LOG_ERR, "%s: short reply (%u bytes, part of %u)\n", kFn, msg->length, len);
    return EINVAL;
  }
  struct pfestat_req *r = pfestat_req_lookup(id);
  if (r == nullptr || r->cb.postprocess != gencfg_pfestat_postprocess) return ENOENT;
  if ((r->flags & PFESTAT_STATE_MASK) != PFESTAT_STATE_INPROGRESS) return 0;
  struct gencfg_stats_req *q = stats_req(r);
  int error = 0;
  gencfg_t *b = find_blob(q, &error);
  if (b == nullptr) {
    end_part(r, msg, index);
    return error;
  }
  if (total == 0) {
    end_part(r, msg, index);
    return 0;
  }
  const uint32_t before = gencfg_blob_stats_total_size(b);
  struct gencfg_stats_rec *s = b->gencfg_stats;
  if (s == nullptr) {
    s = b->gencfg_stats = static_cast<struct gencfg_stats_rec *>(malloc(sizeof *s, M_GENCFG, M_NOWAIT | M_ZERO));
    if (s == nullptr) {
      end_part(r, msg, index);
      return ENOMEM;
    }
  }
  if (s->gs_data1 == nullptr || s->gs_len1 != total) {
    free(s->gs_data1, M_GENCFG);
    s->gs_data1 = static_cast<uint8_t *>(malloc(total, M_GENCFG, M_NOWAIT | M_ZERO));
    s->gs_len1 = s->gs_data1 != nullptr ? total : 0;
    if (s->gs_data1 == nullptr) {
      account(b, before);
      end_part(r, msg, index);
      return ENOMEM;
    }
  }
  if (off + len > total) {
    kern_log(LOG_ALERT, "%s: major type (%d) minor type (%d) stats mismatch recvd len (%d) expected (%d)\n", kFn,
             b->gencfg_major_type, b->gencfg_minor_type, static_cast<int>(off + len), static_cast<int>(total));
    account(b, before);
    end_part(r, msg, index);
    return EINVAL;
  }
  if (off == 0) {
    q->got = 0;
    q->got_peer = static_cast<uint32_t>(index);
  } else if (q->got_peer != static_cast<uint32_t>(index) || off != q->got) {
    kern_log(LOG_ALERT,
             "%s: major type (%d) minor type (%d) stats reply peer mismatch stored peer (%d) recvd peer (%d), "
             "expected off (%d) rcvd off (%d)\n",
             kFn, b->gencfg_major_type, b->gencfg_minor_type, static_cast<int>(q->got_peer), index,
             static_cast<int>(q->got), static_cast<int>(off));
    account(b, before);
    end_part(r, msg, index);
    return EINVAL;
  }
  memcpy(s->gs_data1 + off, p + GENCFG_STATS_REPLY_FIXED, len);
  q->got += len;
  q->any = 1;
  account(b, before);
  if (off + len == total) end_part(r, msg, index);
  return 0;
}

void gencfg_pfestat_postprocess(struct pfestat_req *, void *) {}

int gencfg_stats_send_msg(int op, int flag, struct pfestat_req *req, gencfg_t *b) {
  static const char kFn[] = "gencfg_stats_send_msg";
  if (op != 4 && op != 6) {
    kern_log(LOG_ERR, "%s(): op (%s) is not supported\n", kFn, op_name(op));
    return EOPNOTSUPP;
  }
  uint64_t mask = 0;
  if (int e = peer_get_multi_stats_ifs_mask(GENCFG_IPC_MAJOR, GENCFG_STATS_SUBTYPE, 255, 0, &mask, b->gencfg_ifs);
      e != 0)
    return e;
  if (mask == 0) return 0;
  auto *m = static_cast<uint8_t *>(peer_build_ipc_stats_msg(GENCFG_IPC_MAJOR, GENCFG_STATS_SUBTYPE,
                                                             GENCFG_STATS_QUERY_LEN, 255, static_cast<int>(mask)));
  if (m == nullptr) return ENOMEM;
  memset(m, 0, GENCFG_STATS_QUERY_LEN);
  wr16(m + 0, b->gencfg_major_type);
  wr16(m + 2, b->gencfg_minor_type);
  wr32(m + 4, b->gencfg_flags);
  wr32(m + 8, b->gencfg_id);
  wr16(m + 12, b->gencfg_attr);
  wr16(m + 14, static_cast<uint16_t>(pfestat_req_id(req)));
  m[18] = static_cast<uint8_t>(flag);
  if ((b->gencfg_flags & GENCFG_F_KEY) && b->gencfg_key != nullptr) {
    const uint16_t n = b->gencfg_keylen < GENCFG_STATS_NAME_ROOM ? b->gencfg_keylen : GENCFG_STATS_NAME_ROOM;
    wr16(m + 20, n);
    memcpy(m + 22, b->gencfg_key + 4, n);
  }
  int error = peer_send_multi(static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32), m);
  (void)peer_flush_multi(static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32));
  if (error != 0) return error;
  return pfestat_req_expect(req, GENCFG_IPC_MAJOR, GENCFG_STATS_SUBTYPE, 1, static_cast<uint32_t>(mask),
                            static_cast<uint32_t>(mask >> 32));
}

struct pfestat_req *gencfg_stats_req_alloc(const struct pfestat_info *info, gencfg_t *b) {
  const struct pfestat_callbacks cb = {nullptr, gencfg_pfestat_postprocess, nullptr, nullptr};
  struct pfestat_req *r = pfestat_req_create(sizeof(struct gencfg_stats_req), info, &cb);
  if (r == nullptr) return nullptr;
  struct gencfg_stats_req *q = stats_req(r);
  q->major = b->gencfg_major_type;
  q->minor = b->gencfg_minor_type;
  q->flags = b->gencfg_flags;
  q->id = b->gencfg_id;
  if ((b->gencfg_flags & GENCFG_F_KEY) && b->gencfg_key != nullptr) {
    q->keylen = b->gencfg_keylen;
    memcpy(q->key, b->gencfg_key + 4, b->gencfg_keylen);
  }
  return r;
}

int gencfg_stats_request(int op, int flag, const struct rts_gencfg_stats_msg *msg, gencfg_t **out) {
  static const char kFn[] = "gencfg_stats_request";
  if (msg == nullptr || out == nullptr) return EINVAL;
  gencfg_t *b = gencfg_stats_get_node(msg);
  if (b == nullptr) return ENOENT;
  if (op == 3) {
    const uint32_t before = gencfg_blob_stats_total_size(b);
    release_stats(b);
    account(b, before);
    *out = b;
    return 0;
  }
  struct pfestat_info info;
  if (current_rtcb == nullptr || pfestat_info_current(&info) != 0) return EINVAL;
  struct pfestat_req *r = gencfg_stats_req_alloc(&info, b);
  if (r == nullptr) {
    kern_log(LOG_INFO, "%s: no memory\n", kFn);
    return ENOMEM;
  }
  if (current_rtcb->rtcb_socket != nullptr) pfestat_req_track_socket(r, current_rtcb->rtcb_socket);
  if (b->gencfg_major_type != GENCFG_MAJOR_IFLSET) {
    pfestat_req_destroy(r);
    return EOPNOTSUPP;
  }
  struct gencfg_stats_req *q = stats_req(r);
  if (int e = gencfg_stats_send_msg(op, flag, r, b); e != 0) {
    pfestat_req_destroy(r);
    kern_log(LOG_ERR, "%s: msg to PFE failed for profile, error (%d)\n", kFn, e);
    return e;
  }
  *out = b;
  const int e = pfestat_req_wait(r);
  if (e == EAGAIN) return e;
  if (e != 0) {
    kern_log(LOG_ERR, "%s: after wait error 0x%x, major_type %d, minor_type %d\n", kFn, e, q->major, q->minor);
    pfestat_req_destroy(r);
    return e;
  }
  int lookup = 0;
  b = find_blob(q, &lookup);
  if (b == nullptr) {
    *out = nullptr;
    pfestat_req_destroy(r);
    return ENOENT;
  }
  *out = b;
  const uint32_t before = gencfg_blob_stats_total_size(b);
  int result = 0;
  struct gencfg_stats_rec *s = b->gencfg_stats;
  if (!q->any && s != nullptr) {
    free(s->gs_data1, M_GENCFG);
    free(s->gs_data2, M_GENCFG);
    s->gs_data1 = s->gs_data2 = nullptr;
    s->gs_len1 = s->gs_len2 = 0;
  }
  if (op == 6 && s != nullptr) {
    if (s->gs_len2 != s->gs_len1 || (s->gs_data2 == nullptr && s->gs_len1 != 0)) {
      free(s->gs_data2, M_GENCFG);
      s->gs_data2 = nullptr;
      s->gs_len2 = 0;
      if (s->gs_len1 != 0) s->gs_data2 = static_cast<uint8_t *>(malloc(s->gs_len1, M_GENCFG, M_NOWAIT));
    }
    if (s->gs_len1 != 0 && s->gs_data2 == nullptr) {
      kern_log(LOG_ERR, "%s: no memory\n", kFn);
      result = ENOMEM;
    } else {
      if (s->gs_len1 != 0) memcpy(s->gs_data2, s->gs_data1, s->gs_len1);
      s->gs_len2 = s->gs_len1;
    }
  }
  account(b, before);
  pfestat_req_destroy(r);
  return result;
}

}  // extern "C"
