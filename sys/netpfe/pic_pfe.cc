// PIC vectors and PIC records. Every PIC type id maps to the operation
// vector of its family; the family's add makes the PIC record of a
// routing-socket request with whatever state the family keeps, and leaves
// in the record the hooks that later changes and the delete go through.
// The common steps here are what every family builds on: the record's
// fields, the per-type index string, the announcement to listeners and to
// replication, the platform's veto, the PIC-class peer of each PIC and the
// walk over a PIC's TLV blocks.

#include "netpfe/pic_pfe.h"

#include "idl/rts_idl.h"
#include "net/if_dev.h"
#include "net/if_stats.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int pic_pfe_trace_enabled;
SYSCTL_INT(_net_pfe, OID_AUTO, pic_pfe_trace_enabled, CTLFLAG_RW, &pic_pfe_trace_enabled, 0, "PIC vector trace");

namespace {

constexpr uint16_t kPfeFlagsFromReq = PIC_ONLINE | PIC_REQ_FLAG;
// What a change on the backup engine takes from the master's request.
constexpr uint16_t kReplayedFlags = PIC_ONLINE | PIC_HAS_DEVICES | PIC_REQ_FLAG;

constexpr uint32_t kIndexStrSmall = 512;
constexpr uint32_t kIndexStrLarge = 2048;

struct id_range {
  uint16_t lo, hi;
};

constexpr id_range kSmallIndexStr[] = {{668, 668}, {672, 673}, {677, 677}, {681, 681}};
constexpr id_range kLargeIndexStr[] = {{689, 692}, {698, 699}, {702, 705}, {723, 723}, {745, 746}};

template <size_t N>
bool in(const id_range (&t)[N], uint16_t id) {
  for (const id_range &r : t)
    if (id >= r.lo && id <= r.hi) return true;
  return false;
}

// A family's ids and its vector.
struct vec_row {
  id_range ids;
  const struct pic_vector *vec;
};

// The first-generation family, as its lookup alone answers: 708, 709, 711
// and 712 are marbin PICs to it, though the full map gives them their
// second-generation vectors.
const vec_row kMarbinRows[] = {
    {{534, 534}, &pic_vector_marbin},    {{609, 610}, &pic_vector_marbin},   {{614, 616}, &pic_vector_marbin},
    {{626, 626}, &pic_vector_marbin},    {{662, 662}, &pic_vector_marbin},   {{675, 675}, &pic_vector_marbin},
    {{708, 709}, &pic_vector_marbin},    {{711, 712}, &pic_vector_marbin},   {{617, 617}, &pic_vector_vimble},
    {{627, 627}, &pic_vector_vimble},    {{633, 633}, &pic_vector_pundar},   {{668, 668}, &pic_vector_caddel},
    {{672, 673}, &pic_vector_caddel},    {{677, 677}, &pic_vector_caddel},   {{681, 681}, &pic_vector_caddel},
    {{713, 714}, &pic_vector_ce},        {{1548, 1549}, &pic_vector_isdn},   {{1557, 1566}, &pic_vector_isdn},
    {{1568, 1568}, &pic_vector_isdn},    {{1574, 1575}, &pic_vector_isdn},   {{1577, 1577}, &pic_vector_ct1e1},
};

const vec_row kTervishRows[] = {
    {{707, 708}, &pic_vector_tervish_coc12}, {{709, 710}, &pic_vector_coc3}, {{711, 712}, &pic_vector_ct3},
    {{718, 718}, &pic_vector_coc48},         {{719, 719}, &pic_vector_4xcoc12},
};

template <size_t N>
const struct pic_vector *lookup(const vec_row (&rows)[N], uint16_t id) {
  for (const vec_row &r : rows)
    if (id >= r.ids.lo && id <= r.ids.hi) return r.vec;
  return nullptr;
}

// The bytes a TLV's value must hold before it is read.
int tlv_need(uint32_t type) {
  switch (type) {
    case PIC_TLV_MODE:
    case PIC_TLV_ONLINE: return 1;
    case PIC_TLV_KORRIN: return PIC_KORRIN_OPTIONS_LEN;
    case PIC_TLV_VANDET: return 0;
    default: return -1;  // not read
  }
}

void release(struct pic *p) {
  free(p->pic_indexstr, M_PIC);
  p->pic_indexstr = nullptr;
  (void)pic_dealloc(p);
}

int platform_pic_hook(const struct pic *p, int op) {
  if (platform_vectors.pv_pic_config == nullptr) return 0;
  return platform_vectors.pv_pic_config(p->pic_slot, p->pic_num, p->pic_id, op);
}

}  // namespace

extern "C" {

// ---- the map ----

const struct pic_vector pic_vector_generic = {pic_pfe_add_generic, pic_pfe_send_ifd_ipc_generic,
                                              pic_pfe_send_ifl_ipc_generic, nullptr, nullptr};

const struct pic_vector *pic_pfe_marbin_get_vectors(uint16_t type_id) { return lookup(kMarbinRows, type_id); }

const struct pic_vector *pic_pfe_marbin_get_tervish_vectors(uint16_t type_id) {
  return lookup(kTervishRows, type_id);
}

const struct pic_vector *pic_pfe_get_vectors(uint16_t type_id) {
  // The second-generation ids first: the first-generation lookup claims
  // some of them too.
  if (const struct pic_vector *v = pic_pfe_marbin_get_tervish_vectors(type_id)) return v;
  if (const struct pic_vector *v = pic_pfe_marbin_get_vectors(type_id)) return v;
  if (const struct pic_vector *v = pic_pfe_serv_get_vectors(type_id)) return v;
  return &pic_vector_generic;
}

uint16_t pic_pfe_get_id(uint32_t fpc_slot, uint32_t pic_slot) {
  const struct pic *p = pic_find(fpc_slot, pic_slot);
  return p != nullptr ? p->pic_id : 0;
}

int pic_pfe_send_ifd_ipc_generic(const ifd_t *, struct pic_addr) { return 1; }
int pic_pfe_send_ifl_ipc_generic(const ifl_t *, struct pic_addr) { return 1; }

// ---- request TLVs ----

const void *pic_pfe_req_tlv(const struct pic_request *req, uint8_t i, uint32_t *type, uint16_t need) {
  *type = 0;
  if (req->info == nullptr || i >= req->ninfo || req->info[i] == nullptr) return nullptr;
  *type = req->info[i]->type;
  if (req->info_len != nullptr && req->info_len[i] < need) return nullptr;
  return &req->info[i]->u;
}

int pic_pfe_req_check(const struct pic_request *req) {
  for (uint8_t i = 0; req->info != nullptr && i < req->ninfo; i++) {
    if (req->info[i] == nullptr || req->info_len == nullptr) continue;
    const int need = tlv_need(req->info[i]->type);
    if (need > 0 && req->info_len[i] < need) return EINVAL;
  }
  return 0;
}

// ---- records ----

int pic_pfe_init_pic_indexstr(struct pic *p) {
  uint32_t size = 0;
  if (in(kSmallIndexStr, p->pic_id)) size = kIndexStrSmall;
  else if (in(kLargeIndexStr, p->pic_id)) size = kIndexStrLarge;
  if (size == 0) return 0;
  p->pic_indexstr = static_cast<uint8_t *>(malloc(size, M_PIC, M_NOWAIT | M_ZERO));
  return p->pic_indexstr != nullptr ? 0 : ENOMEM;
}

void pic_pfe_attach(struct pic *p) {
  (void)rts_pic_report(RTM_OP_ADD, p);
  rts_pic_ifstate_attach(p);
}

void pic_pfe_detach(struct pic *p) {
  (void)rts_pic_report(RTM_OP_DELETE, p);
  rts_pic_ifstate_detach(p);
  if (p->pic_pfe_peer != nullptr) pfeman_close_pic_peer(p->pic_pfe_peer);
}

void pic_pfe_change(struct pic *p) {
  (void)rts_pic_report(RTM_OP_CHANGE, p);
  rts_pic_ifstate_change(p);
}

int pic_pfe_add(const struct pic_request *req, struct pic **out) {
  *out = nullptr;
  if (int e = pic_pfe_req_check(req); e != 0) return e;
  struct pic *p = pic_alloc(req->fpc_slot, req->pic_slot, sizeof(struct pic));
  if (p == nullptr) return ENOMEM;
  p->pic_slot = req->fpc_slot;
  p->pic_num = req->pic_slot;
  p->pic_id = req->i2c_id;
  p->pic_flags = static_cast<uint16_t>((req->flags | PIC_ONLINE) & kPfeFlagsFromReq);
  p->pic_value = req->value;
  p->pic_config = pic_pfe_config_generic;
  p->pic_pointchange = pic_pointchange_generic;
  p->pic_mode = req->app_mode;
  p->pic_word = 0;
  if (pic_pfe_init_pic_indexstr(p) != 0) {
    release(p);
    return ENOMEM;
  }
  pic_pfe_attach(p);
  if (platform_pic_hook(p, RTM_OP_ADD) != 0) {
    pic_pfe_detach(p);
    release(p);
    return EOPNOTSUPP;
  }
  *out = p;
  return 0;
}

int pic_pfe_add_generic(const struct pic_request *req) {
  struct pic *p = nullptr;
  return pic_pfe_add(req, &p);
}

int pic_pfe_config_generic(int op, struct pic *p, const struct pic_request *req) {
  if (p == nullptr) return ENOENT;
  switch (op) {
    case RTM_OP_CHANGE:
      // Only the backup engine replays a change, from the master's request.
      if (!qrv_cap_p->replica) return 1;
      p->pic_flags = static_cast<uint16_t>((p->pic_flags & 0xfff4) | (req->flags & kReplayedFlags));
      return 0;
    case RTM_OP_DELETE:
      if (p->pic_ndevs != 0) return ENOTEMPTY;
      (void)platform_pic_hook(p, RTM_OP_DELETE);
      pic_pfe_detach(p);
      free(p->pic_indexstr, M_PIC);
      p->pic_indexstr = nullptr;
      return pic_dealloc(p);
    default:
      return 0;
  }
}

int pic_pointchange_generic(struct pic *p, const struct pic_request *req) {
  if (p == nullptr) return ENOENT;
  if (int e = pic_pfe_req_check(req); e != 0) return e;
  for (uint8_t i = 0; i < req->ninfo; i++) {
    uint32_t type = 0;
    const void *v = pic_pfe_req_tlv(req, i, &type, 1);
    if (type != PIC_TLV_ONLINE || v == nullptr) continue;
    if (*static_cast<const uint8_t *>(v) != 0) p->pic_flags |= PIC_ONLINE;
    else p->pic_flags &= ~PIC_ONLINE;
    pic_pfe_change(p);
    break;
  }
  return 0;
}

// ---- the PIC-class peer ----

int pic_pfe_peer_op(struct pfe_peer *peer, uint32_t index, int op) {
  if (peer == nullptr) return 0;
  const uint32_t slot = index / PIC_PER_FPC, num = index % PIC_PER_FPC;
  struct pic *p = pic_find(slot, num);
  if (p == nullptr || (p->pic_pfe_peer != nullptr && p->pic_pfe_peer != peer)) {
    kern_log(LOG_CRIT, "%s: Error, op %d peer %p, pic %p, pic->pic_pfe_peer %p, slot %d/%d\n", __func__, op,
             static_cast<void *>(peer), static_cast<void *>(p),
             static_cast<void *>(p != nullptr ? p->pic_pfe_peer : nullptr), slot, num);
    return EINVAL;
  }
  p->pic_pfe_peer = op != 0 ? peer : nullptr;
  return 0;
}

// ---- PIC TLV blocks ----

const void *pic_pfe_tlv_getnext(struct pic_addr addr, const uint8_t **cursor, uint32_t *remaining) {
  if (cursor == nullptr || *cursor == nullptr || remaining == nullptr) return nullptr;
  const uint8_t *t = *cursor;
  // Without a whole head there is no length to read.
  uint16_t len = 0;
  if (*remaining >= 4) memcpy(&len, t + 2, sizeof len);
  if (len <= 3) {
    kern_log(LOG_ERR, "%s: short length TLV for PIC at fpc-slot %d, pic-slot %d (TLV length %d, info length %d\n",
             __func__, addr.pa_slot, addr.pa_pic, len, *remaining);
    return nullptr;
  }
  if (len > *remaining) {
    kern_log(LOG_ERR, "%s: giant length TLV for PIC at fpc-slot %d, pic-slot %d (TLV length %d, info length %d\n",
             __func__, addr.pa_slot, addr.pa_pic, len, *remaining);
    return nullptr;
  }
  const uint32_t step = (len + 3u) & ~3u;
  if (step >= *remaining) {
    *remaining = 0;
    *cursor = nullptr;
  } else {
    *remaining -= step;
    *cursor = t + step;
  }
  return t;
}

}  // extern "C"
