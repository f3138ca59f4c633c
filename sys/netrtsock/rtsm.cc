// Encoded routing-socket messages: the memory their in-memory records are
// carved from, the request path that decodes them and dispatches through
// the encoded rows, and the append of an encoded message to a socket.
//
// The scratch encode buffers and the spare cache are shared by every
// caller and rely on Giant's serialisation.

#include "netrtsock/rtsm.h"


#include "idl/rts_idl.h"
#include "netpfe/peer_sync.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_dispatch.h"
#include "netrtsock/rts_secrets.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_var.h"
#include "netrtsock/rtsock_dfw_msg.h"
#include "sys/libkern.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr uint32_t kSmall = MCLSIZE;
constexpr int kSpareMax = 5;
constexpr uint32_t kInfoArray = RTSM_MAX_INFO * sizeof(void *);  // 128 bytes on i386

struct mbuf *spares;  // linked by m_next
int nspares;

void large_free(void *buf, void *) { rts_m_free(buf); }
bool is_large(const struct mbuf *m) { return (m->m_flags & M_EXT) && m->m_ext.ext_free == large_free; }

uint32_t room(const struct mbuf *m) {
  uint32_t size = is_large(m) ? m->m_ext.ext_size : kSmall;
  return size - static_cast<uint32_t>(m->m_len);
}

struct mbuf *small_get(int flags) {
  struct mbuf *m = spares;
  if (m != nullptr) {
    spares = m->m_next;
    nspares--;
    m->m_next = nullptr;
    m->m_data = m->m_ext.ext_buf;
    m->m_len = 0;
  } else {
    m = m_getclust(M_WAITOK, MT_DATA, 0);
    if (m == nullptr) return nullptr;
  }
  if (flags & RTSM_F_PKTHDR) {
    m->m_flags |= M_PKTHDR;
    m->m_pkthdr = {};
  }
  return m;
}

void small_put(struct mbuf *m) {
  if (nspares >= kSpareMax) {
    m_freeone(m);
    return;
  }
  if (m->m_flags & M_PKTHDR) {
    m_tag_delete_chain(m, nullptr);
    m->m_flags &= ~M_PKTHDR;
  }
  m->m_flags &= ~M_EOR;
  m->m_nextpkt = nullptr;
  m->m_next = spares;
  spares = m;
  nspares++;
}

uint8_t *carve(struct mbuf *m, uint32_t len) {
  uint8_t *p = m->m_data + m->m_len;
  memset(p, 0, len);
  m->m_len += static_cast<int32_t>(len);
  return p;
}

// Records carved for decoders and infos hold pointers: they start on a
// pointer boundary (4 bytes on i386, 8 on the hosted target).
constexpr uint32_t kPtrAlign = alignof(void *);
uint32_t align_pad(const struct mbuf *m) {
  return static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(m->m_data + m->m_len) & (kPtrAlign - 1));
}
uint8_t *carve_aligned(struct mbuf *m, uint32_t len) {
  uint32_t pad = align_pad(m);
  if (room(m) <= len + pad) return nullptr;
  m->m_len += static_cast<int32_t>(pad);
  return carve(m, len);
}

// Encode scratch buffers, grown to the largest size asked for.
struct scratch {
  uint8_t *buf;
  uint32_t size;
  uint8_t *get(uint32_t want) {
    if (want <= size) return buf;
    auto *n = static_cast<uint8_t *>(malloc(want, M_IDL_DECODE, M_WAITOK));
    if (n == nullptr) return nullptr;
    if (buf != nullptr) free(buf, M_IDL_DECODE);
    buf = n;
    size = want;
    return buf;
  }
};
scratch tlv_scratch, idr_scratch;

struct rts_hdr *hdr_of(struct rts_msg *msg) { return static_cast<struct rts_hdr *>(msg->u.ptr); }

const char *proc_name() {
  return curthread != nullptr && curthread->td_proc != nullptr ? curthread->td_proc->p_comm : "";
}

}  // namespace

// ---- message memory ---------------------------------------------------------------

extern "C" void *rts_m_alloc(uint32_t len) { return malloc(len, M_RTSMSG, M_WAITOK); }
extern "C" void rts_m_free(void *p) { free(p, M_RTSMSG); }
extern "C" void *kernel_idl_alloc(uint32_t len, void *) { return malloc(len, M_IDL_DECODE, M_WAITOK); }
extern "C" void kernel_idl_free(void *p, void *) { free(p, M_IDL_DECODE); }

extern "C" void *rtsm_mbuf_alloc(struct mbuf **list, uint32_t len, int flags) {
  if (len < kSmall) {
    struct mbuf *m = small_get(flags);
    if (m == nullptr) return nullptr;
    if (*list == nullptr) {
      *list = m;
    } else {
      m->m_next = (*list)->m_next;
      (*list)->m_next = m;
    }
    return carve(m, len);
  }
  struct mbuf *m = (flags & RTSM_F_PKTHDR) ? m_gethead(M_WAITOK, MT_DATA) : m_getone(M_WAITOK, MT_DATA);
  if (m == nullptr) return nullptr;
  auto *buf = static_cast<uint8_t *>(rts_m_alloc(len));
  if (buf == nullptr) {
    m_freeone(m);
    return nullptr;
  }
  m_extadd(m, buf, len, large_free, nullptr, 0, EXT_DRIVER);
  if (!(m->m_flags & M_EXT)) {
    rts_m_free(buf);
    m_freeone(m);
    return nullptr;
  }
  m->m_len = 0;
  struct mbuf **tail = list;
  while (*tail != nullptr) tail = &(*tail)->m_next;
  *tail = m;
  return carve(m, len);
}

extern "C" void rtsm_mbuf_free(struct mbuf *list) {
  while (list != nullptr) {
    struct mbuf *next = list->m_next;
    list->m_next = nullptr;
    if (is_large(list))
      m_freeone(list);
    else
      small_put(list);
    list = next;
  }
}

// Spare small buffers held for reuse (what a leak check must allow for).
extern "C" int rtsm_spares(void) { return nspares; }

extern "C" void *rts_idl_alloc(uint32_t len, void *ctx) {
  auto **list = static_cast<struct mbuf **>(ctx);
  len = (len + kPtrAlign - 1) & ~(kPtrAlign - 1);
  for (struct mbuf *m = *list; m != nullptr; m = m->m_next)
    if (uint8_t *p = carve_aligned(m, len)) return p;
  return rtsm_mbuf_alloc(list, len, 0);
}

extern "C" int rtsm_info_add(struct rts_hdr *hdr, struct rts_msg_info *info, struct mbuf **list) {
  if (hdr->info == nullptr) {
    void *array = nullptr;
    for (struct mbuf *m = *list; m != nullptr && array == nullptr; m = m->m_next) array = carve_aligned(m, kInfoArray);
    if (array == nullptr) array = rtsm_mbuf_alloc(list, kInfoArray, 0);
    if (array == nullptr) return ENOMEM;
    hdr->info = static_cast<struct rts_msg_info **>(array);
    hdr->info_count = 0;
  }
  if (hdr->info_count >= RTSM_MAX_INFO) panic("can't add info");
  hdr->info[hdr->info_count++] = info;
  return 0;
}

extern "C" void rtsm_msg(struct mbuf *list, struct rts_msg *out) {
  out->u.ptr = mtod(list, void *);
  out->type = mtod(list, struct rts_hdr *)->type;
}

// ---- codecs -----------------------------------------------------------------------

extern "C" int rts_decode_rts_msg(struct rts_msg *msg, struct rts_msg_mask *mask, struct mbuf *m, struct mbuf **mem,
                                  int32_t *codec) {
  *codec = 0;
  int32_t len = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : static_cast<int32_t>(m_length(m, nullptr));
  if (len < 4 || m->m_len < 4) return EOPNOTSUPP;
  const uint8_t *data = m->m_data;
  uint8_t *copy = nullptr;
  if (m->m_next != nullptr) {
    copy = static_cast<uint8_t *>(malloc(static_cast<size_t>(len), M_IDL_DECODE, M_NOWAIT));
    if (copy == nullptr) return ENOMEM;
    m_copydata(m, 0, len, copy);
    data = copy;
  }
  uint32_t magic;
  memcpy(&magic, data, sizeof magic);
  int32_t r;
  int error = 0;
  if (magic == RTS_IDL_MAGIC_TLV) {
    r = tlv_decode_rts_msg_0(msg, mask, data, static_cast<uint32_t>(len), rts_idl_alloc, mem);
  } else if (magic == RTS_IDL_MAGIC_IDR) {
    r = idr_decode_rts_msg_0(msg, data, static_cast<uint32_t>(len), rts_idl_alloc, mem);
  } else {
    r = IDL_EMAGIC;
  }
  if (r <= 0 || msg->u.ptr == nullptr) error = EINVAL;
  *codec = r;
  if (copy != nullptr) free(copy, M_IDL_DECODE);
  return error;
}

extern "C" uint32_t rts_tlv_encode_rts_msg(struct rts_msg *msg, struct mbuf *m, int off, uint32_t size) {
  uint8_t *buf = tlv_scratch.get(size);
  if (buf == nullptr) return 0;
  uint32_t len = tlv_encode_rts_msg_0(msg, nullptr, buf, size);
  if (m != nullptr && len <= size) m_copyback(m, off, static_cast<int>(len), buf);
  return len;
}

extern "C" int32_t rts_idr_encode_rts_msg(struct rts_msg *msg, struct mbuf *m, int, uint32_t size) {
  uint8_t *buf = idr_scratch.get(size);
  if (buf == nullptr) return -1;
  uint32_t len = idr_encode_rts_msg_0(msg, buf, size);
  if (m != nullptr && len <= size && m_append(m, static_cast<int>(len), buf) != 1) return -1;
  return static_cast<int32_t>(len);
}

extern "C" uint32_t rts_idr_encode_rts_msg_dir(struct rts_msg *msg, void *buf, uint32_t size) {
  return idr_encode_rts_msg_0(msg, buf, size);
}

// ---- appending to a socket ------------------------------------------------------

extern "C" int rts_sockappendmsg(struct rts_msg *msg, int stamp, struct rtcb *rp) {
  struct rts_hdr *hdr = hdr_of(msg);
  // Configured passwords reach only readers that may change the configuration.
  rts_secrets_hidden hidden(hdr, !rts_rtcb_may_modify(rp));
  if (hidden.failed()) return ENOMEM;
  if (stamp) hdr->seqno = rp->rtcb_seq;
  if (hdr->sender == 0) {
    struct rtcb *req = rts_current_rtcb();
    if (req == nullptr)
      hdr->sender = 1;
    else if (req->rtcb_pid != rp->rtcb_pid)
      hdr->sender = req->rtcb_rtsid;
  }
  struct mbuf *m = small_get(RTSM_F_PKTHDR);
  if (m == nullptr) return ENOMEM;
  uint32_t len = idr_encode_rts_msg_0(msg, m->m_data, kSmall);
  if (static_cast<long>(len) > sbspace(&rp->rtcb_socket->so_rcv)) {
    small_put(m);
    return ENOMEM;
  }
  if (len > kSmall) {
    m->m_len = 0;
    m->m_pkthdr.len = 0;
    if (rts_idr_encode_rts_msg(msg, m, 0, len) != static_cast<int32_t>(len)) {
      m_freem(m);
      return ENOMEM;
    }
  } else {
    m->m_len = static_cast<int32_t>(len);
    m->m_pkthdr.len = static_cast<int32_t>(len);
  }
  m->m_flags |= M_EOR;
  rts_count_sent(rp, hdr->type, hdr->op, len);
  rts_append_record(rp, m);
  return static_cast<int>(len);
}

// ---- the encoded request path --------------------------------------------------

namespace {

void decode_failed(int32_t codec) {
  static struct timeval last;
  static const struct timeval interval = {60, 0};
  if (ratecheck(&last, &interval))
    kern_log(LOG_ERR, "%s: %s (err = %d) (proc = %s) \n", "rts_output_idl",
             codec < 0 ? "Failed to decode rtsock message" : "Message size too small", codec, proc_name());
}

bool read_op(int op) { return op == RTM_OP_GET || op == RTM_OP_GETNEXT; }

// Steps 2-9: the checks of a decoded request before its handler runs.
int idl_admit(struct rtcb *rp, struct rts_hdr *hdr, int *outcome) {
  const int type = hdr->type, op = hdr->op;
  if (type >= RTM_N_TYPES) return EINVAL;
  if (hdr->version != rts_versions[type + 1])
    kern_log(LOG_WARNING,
             "rtsock: received msg %d with version %u, expected %u, a reboot or upgrade may be required (proc = %s)\n",
             type, hdr->version, rts_versions[type + 1], proc_name());
  rts_msgproc_row row = rts_msgproc(type);
  if (op < 1 || op > 9 || row.idl == nullptr) return EINVAL;
  rts_count_req(rp, RTS_STAT_ALL, type, op, hdr->msglen);
  if (!(rp->rtcb_flags & RTCB_F_PRIV) && !read_op(op) && !(type == 72 && rp->rtcb_policy != nullptr)) return EPERM;
  if (rts_msg_locked(type) == 1 && !read_op(op)) {
    *outcome = RTS_STAT_LOCKED;
    return ENOBUFS;
  }
  if (!(row.idl_flags & RTS_F_OWNPERM) && !rts_rtcb_op_ok(rp, 0, op)) return ENOENT;
  if (rts_veto != nullptr) {
    struct rts_hdr_legacy lh = {};
    lh.rtm_magic = hdr->reserved1;
    lh.rtm_version = hdr->version;
    lh.rtm_type = hdr->type;
    lh.rtm_op = hdr->op;
    lh.rtm_flags = hdr->flags;
    lh.rtm_len = hdr->msglen;
    lh.rtm_seq = hdr->seqno;
    lh.rtm_sender = hdr->sender;
    lh.rtm_fixlen = hdr->reserved9;
    int error = rts_veto(&lh);
    if (error != 0) {
      *outcome = RTS_STAT_VETO;
      return error;
    }
  }
  return 0;
}

void drop_partial_filter(struct rtcb *rp) { rts_dfw_upload_drop(rp); }

}  // namespace

extern "C" int rts_output_idl(struct mbuf *m, struct socket *so) {
  auto *rp = static_cast<struct rtcb *>(so->so_pcb);
  struct rts_msg msg = {};
  struct rts_msg_mask mask = {};
  struct mbuf *mem = nullptr;
  int32_t codec = 0;
  if (rts_decode_rts_msg(&msg, &mask, m, &mem, &codec) != 0) {
    m_freem(m);
    rtsm_mbuf_free(mem);
    decode_failed(codec);
    return EINVAL;
  }
  struct rts_hdr *hdr = hdr_of(&msg);
  const bool tlv = mtod(m, const uint32_t *)[0] == RTS_IDL_MAGIC_TLV;
  int outcome = RTS_STAT_ERROR;
  // The envelope's type chose the body record and the header's type
  // chooses the handler: a handler must only ever see its own record.
  int error = msg.type != hdr->type ? EINVAL : idl_admit(rp, hdr, &outcome);
  if (error == 0) {
    if (!qrv_backup_replicated() && hdr->type != 14) drop_partial_filter(rp);
    rp->rtcb_curmsg = nullptr;
    rts_mark_update(hdr->op);
    rp->rtcb_idlmask = tlv ? &mask : nullptr;
    rp->rtcb_idlhdr = hdr;
    rp->rtcb_origin = static_cast<uint8_t>(hdr->sender);
    struct mbuf *answers = nullptr;
    error = rts_msgproc(hdr->type).idl(msg.u.ptr, &answers, rp);
    if (error > 0) {
      rts_clear_update();
    } else {
      peer_update_synchronous(rp->rtcb_syncpeer);
      rp->rtcb_syncpeer = 0;
      rts_clear_update();
    }
    while (answers != nullptr) {
      struct mbuf *next = answers->m_nextpkt;
      answers->m_nextpkt = nullptr;
      if (error <= 0) {
        struct rts_msg a;
        rtsm_msg(answers, &a);
        (void)rts_sockappendmsg(&a, 0, rp);
      }
      rtsm_mbuf_free(answers);
      answers = next;
    }
    rp->rtcb_idlmask = nullptr;
    rp->rtcb_idlhdr = nullptr;
    if (error < 0) error = 0;
  }
  if (error > 0) {
    if (hdr->type < RTM_N_TYPES) rts_count_req(rp, outcome, hdr->type, hdr->op, hdr->msglen);
    if (error != ENOBUFS && error != ENOMEM) drop_partial_filter(rp);
  }
  m_freem(m);
  rtsm_mbuf_free(mem);
  return error;
}
