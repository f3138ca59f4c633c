// Filter program messages. A daemon sends a program image in consecutive
// chunks; the sending socket collects them, and the complete image is
// checked by the filter validator before the filter store takes it. Reads
// answer the image's head, or the whole image on request; reports to
// subscribed sockets carry only the head.

#include "netrtsock/rtsock_dfw_msg.h"

#include "idl/dfwinfo_idl.h"
#include "idl/filter_idl.h"
#include "idl/rts_idl.h"
#include "net/dfw.h"
#include "net/dfw_store.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/rts_dfw_apply.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kOffPolicerSize = 308;
constexpr uint32_t kOffCodeSize = 328;
constexpr uint8_t kAllLr = 255;

inline uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }
inline uint32_t ld32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void swap32_at(uint8_t *p) {
  uint32_t v = ld32(p);
  v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
}

// A complete image: policer state sized from its policer section, then the
// validator over the whole image. Sizes are read in host order; an image
// of the other byte order reaches the validator exactly as it was sent.
int dfw_finish_image(uint8_t *image, uint32_t len) {
  const bool swapped = ld32(image) == RTS_DFW_MAGIC_SWAPPED;
  if (swapped) {
    swap32_at(image + kOffPolicerSize);
    swap32_at(image + kOffCodeSize);
  }
  int error = 0;
  if (ld32(image + kOffPolicerSize) != 0) error = dfw_image_alloc_policer_states(image, M_NOWAIT);
  const uint32_t code = ld32(image + kOffCodeSize);
  if (swapped) {
    swap32_at(image + kOffPolicerSize);
    swap32_at(image + kOffCodeSize);
  }
  if (error != 0) return error;
  // Every image is checked: one without code cannot be.
  if (code < 2) return EINVAL;
  auto *scratch = static_cast<uint16_t *>(malloc(code / 2, M_IPFW, M_NOWAIT | M_ZERO));
  if (scratch == nullptr) return ENOMEM;
  error = dfw_check_filter(len, image, scratch);
  free(scratch, M_IPFW);
  return error;
}

// Adds a chunk to the socket's image. 0 with *image NULL while chunks are
// due; 0 with the complete image (now the caller's) once the last arrived.
int dfw_collect(struct rtcb *rp, const struct dfw_msg *msg, uint8_t **image, uint32_t *len) {
  *image = nullptr;
  if (msg->offset == 0) {
    rts_dfw_upload_drop(rp);
    if (msg->total_len < RTS_DFW_HEADLEN || msg->data_len > msg->total_len) return EMSGSIZE;
    // Never wait for the memory: a length no memory can hold is refused.
    // Chunks must follow one another, so every byte is written before the
    // image is complete.
    if (msg->total_len > rts_dfw_image_max) return ENOMEM;
    uint8_t *p = dfw_image_alloc(msg->total_len, M_NOWAIT);
    if (p == nullptr) return ENOMEM;
    rp->rtcb_dfwmsg = p;
    rp->rtcb_dfwmsg_size = msg->total_len;
    rp->rtcb_dfwmsg_rcvd = 0;
  } else {
    if (rp->rtcb_dfwmsg == nullptr) return EINVAL;
    if (msg->total_len != rp->rtcb_dfwmsg_size || msg->offset != rp->rtcb_dfwmsg_rcvd ||
        msg->data_len > msg->total_len - msg->offset) {
      rts_dfw_upload_drop(rp);
      return ENETRESET;
    }
  }
  if (msg->data_len != 0) memcpy(rp->rtcb_dfwmsg + msg->offset, msg->data, msg->data_len);
  rp->rtcb_dfwmsg_rcvd += msg->data_len;
  if (rp->rtcb_dfwmsg_rcvd < rp->rtcb_dfwmsg_size) return 0;
  *image = rp->rtcb_dfwmsg;
  *len = rp->rtcb_dfwmsg_size;
  rp->rtcb_dfwmsg = nullptr;
  rp->rtcb_dfwmsg_size = 0;
  rp->rtcb_dfwmsg_rcvd = 0;
  return 0;
}

}  // namespace

uint32_t rts_dfw_image_max = RTS_DFW_IMAGE_MAX;

namespace {

int dfw_kind_reg(int flag, struct rts_list *list) { return rts_dfwmregister(flag, rts_dfwmreporter, list); }

}  // namespace

extern "C" void rts_dfw_upload_drop(struct rtcb *rp) {
  if (rp->rtcb_dfwmsg == nullptr) return;
  dfw_image_free(rp->rtcb_dfwmsg);
  rp->rtcb_dfwmsg = nullptr;
  rp->rtcb_dfwmsg_size = 0;
  rp->rtcb_dfwmsg_rcvd = 0;
}

extern "C" uint32_t rts_dfwmlen(int whole, uint32_t len) {
  return RTS_DFW_FIXLEN + (whole ? round4(len) : RTS_DFW_HEADLEN);
}

extern "C" int rts_dfwmput(int op, uint32_t seq, int af, uint32_t index, uint32_t total, uint32_t offset,
                           uint32_t count, const uint8_t *bytes, int whole, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<struct dfw_msg *>(rtsm_mbuf_alloc(&m, sizeof(struct dfw_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = RTS_DFW_VERSION;
  msg->hdr.type = RTS_DFW_MSGTYPE;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.seqno = seq;
  msg->hdr.msglen = RTS_DFW_FIXLEN;
  msg->hdr.reserved9 = RTS_DFW_FIXLEN;
  msg->af = static_cast<uint8_t>(af);
  msg->total_len = total;
  msg->offset = offset;
  msg->index = index;
  msg->piece = static_cast<uint8_t>(whole);
  if (!whole) count = RTS_DFW_HEADLEN;
  if (bytes != nullptr && count != 0) {
    auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(&m, round4(count), 0));
    if (p == nullptr) {
      rtsm_mbuf_free(m);
      return ENOBUFS;
    }
    memcpy(p, bytes, count);
    if (round4(count) != count) memset(p + count, 0, round4(count) - count);
    msg->data = p;
    msg->data_len = count;
  }
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
  return 0;
}

extern "C" int rts_dfwmreporter(void *arg, int op, int af, uint32_t index, uint32_t total, const uint8_t *image) {
  auto *list = static_cast<struct rts_list *>(arg);
  if (!rts_list_wants(list, 0, RTS_DFW_MSGTYPE)) return 0;
  struct mbuf *m = nullptr;
  if (rts_dfwmput(op, 0, af, index, total, 0, 0, image, 0, &m) != 0) {
    rts_bumpseq(list, 0, RTS_DFW_MSGTYPE);
    return 0;
  }
  return rts_input_idl(m, 0, list, kAllLr, RTS_NO_FILTER, nullptr);
}

extern "C" int rts_dfwmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<struct dfw_msg *>(body);
  const int op = msg->hdr.op;
  uint8_t *image = nullptr;
  uint32_t len = 0;
  const bool install = op == DFW_OP_ADD || op == DFW_OP_CHANGE;
  if (install) {
    int error = dfw_collect(rp, msg, &image, &len);
    if (error != 0 || image == nullptr) return error;
    error = dfw_finish_image(image, len);
    if (error != 0) {
      dfw_image_free(image);
      return error;
    }
  } else {
    rts_dfw_upload_drop(rp);
    if (msg->data_len != 0) {
      if (msg->data_len < RTS_DFW_HEADLEN) return EINVAL;
      image = msg->data;
      len = RTS_DFW_HEADLEN;
    }
  }

  struct rtcb *saved = rtcb_enter(rp, RTS_DFW_MSGTYPE, static_cast<uint8_t>(op));
  uint32_t out_index = 0, out_len = 0;
  uint8_t *out_image = nullptr;
  int error = dfw_request(op, msg->af, msg->index, len, image, &out_index, &out_len, &out_image);
  if (error != 0 && install) dfw_image_free(image);
  if (error == 0 && (op == DFW_OP_GET || op == DFW_OP_GETNEXT)) {
    // The whole length travels: an image may be longer than 16 bits count.
    error = rts_dfwmput(op, msg->hdr.seqno, msg->af, out_index, out_len, 0, out_len, out_image, msg->piece,
                        answers);
  }
  rtcb_leave(rp, saved);
  return error;
}

extern "C" void rts_dfw_msg_init(void *) { rts_kind_reg_set(RTS_KIND_DFW, dfw_kind_reg); }
SYSINIT(rts_dfw_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_dfw_msg_init, nullptr);

// ---- filter heads kept as generic-configuration objects ----

namespace {
constexpr uint16_t kGencfgFilterMajor = 15;
constexpr uint16_t kGencfgFilterMinor = 7;

struct gencfg_req filter_head_key(const uint32_t *index) {
  struct gencfg_req req = {};
  req.gr_flags = GENCFG_F_KEY;
  req.gr_major = kGencfgFilterMajor;
  req.gr_minor = kGencfgFilterMinor;
  req.gr_key = reinterpret_cast<const uint8_t *>(index);
  req.gr_key_len = sizeof *index;
  return req;
}
}  // namespace

extern "C" gencfg_t *dfw_get_filter_head(uint32_t index) {
  const struct gencfg_procs_t *p = gencfg_procs[kGencfgFilterMajor];
  if (p == nullptr || p->get == nullptr) return nullptr;
  struct gencfg_req req = filter_head_key(&index);
  return p->get(&req);
}

extern "C" gencfg_t *dfw_get_next_filter_head(uint32_t index) {
  const struct gencfg_procs_t *p = gencfg_procs[kGencfgFilterMajor];
  if (p == nullptr || p->get == nullptr || p->getnext == nullptr) return nullptr;
  struct gencfg_req req = filter_head_key(&index);
  return p->getnext(p->get(&req), &req);
}

// ---- filter bindings of devices and units ----

extern "C" void dfw_update_apply_info(void **slot, const struct rts_msg_info *info) {
  const struct dfw_apply_info &src = info->u.dfw_apply_info;
  struct dfw_apply_info *nv = nullptr;
  if (src.binds_count != 0) {
    nv = static_cast<struct dfw_apply_info *>(malloc(sizeof *nv, M_IPFW, M_WAITOK | M_ZERO));
    auto *binds =
        static_cast<struct dfw_bind *>(malloc(sizeof(struct dfw_bind) * src.binds_count, M_IPFW, M_WAITOK));
    if (nv == nullptr || binds == nullptr) {
      kern_log(LOG_ERR, "No memory to store dfw apply info.\n");
      if (nv != nullptr) free(nv, M_IPFW);
      if (binds != nullptr) free(binds, M_IPFW);
      return;
    }
    memcpy(binds, src.binds, sizeof(struct dfw_bind) * src.binds_count);
    nv->binds = binds;
    nv->binds_count = src.binds_count;
  }
  void *old = *slot;
  *slot = nv;
  if (old != nullptr) {
    void *o = old;
    dfw_free_apply_info(&o);
  }
}

extern "C" void dfw_free_apply_info(void **slot) {
  auto *a = static_cast<struct dfw_apply_info *>(*slot);
  if (a != nullptr) {
    if (a->binds != nullptr) free(a->binds, M_IPFW);
    free(a, M_IPFW);
  }
  *slot = nullptr;
}

extern "C" uint32_t dfw_apply_info_entries(const void *list, const uint8_t **entries) {
  const auto *a = static_cast<const struct dfw_apply_info *>(list);
  *entries = a != nullptr ? reinterpret_cast<const uint8_t *>(a->binds) : nullptr;
  return a != nullptr ? a->binds_count : 0;
}
