// Second-generation channelised PICs. Their channel space starts with a
// reserved block for wide channels (whole STS-12 and STS-3, on some PICs
// STS-1 channels at fixed offsets); narrow channels and the channels of
// per-unit-scheduled units come from the rest. The ports of a PIC with
// several root controllers share one PIC-wide channel bit string, and each
// root keeps its own copy of what it took so that its channels can be
// given back when it goes.

#include "netpfe/pic_chan.h"

#include "net/if_pic.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_pfe_controller_op.h"
#include "netpfe/pic_attrib.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

bool test_bit(const uint8_t *b, int i) { return (b[i >> 3] >> (i & 7)) & 1; }
void set_bit(uint8_t *b, int i) { b[i >> 3] = static_cast<uint8_t>(b[i >> 3] | (1u << (i & 7))); }
void clear_bit(uint8_t *b, int i) { b[i >> 3] = static_cast<uint8_t>(b[i >> 3] & ~(1u << (i & 7))); }

enum class media { oc12, t3, four_oc12, oc48 };

constexpr uint16_t kOc48 = 718, kFourOc12 = 719;

struct reserved_row {
  uint16_t lo, hi;
  int reserved;
};
constexpr reserved_row kReserved[] = {{707, 710, 12}, {711, 712, 4}, {718, 719, 48}};

struct pic *pic_of(const ifd_t *ifd) {
  if (ifd->ifd_pic != nullptr) return ifd->ifd_pic;
  return pic_find(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic);
}

int channels_of(const struct pic *p) {
  const int n = if_pfe_max_channels(p);
  return n > 0 ? n : 0;
}

bool used(const struct pic_root_ifd *r) { return r != nullptr && r->state != PIC_ROOT_FREE; }

#define trace(...)                                        \
  do {                                                    \
    if (pic_pfe_trace_enabled) kern_log(LOG_INFO, __VA_ARGS__); \
  } while (0)

// The allocation failure of this family, with the counts in its lines.
int alloc_failed(struct pic *p, ifd_t *ifd, int op, int in_use, int limit) {
  static const char kFn[] = "pic_pfe_marbin_alloc_failed";
  if (p == nullptr || ifd == nullptr || in_use < 0 || limit < 0) return EINVAL;
  if (in_use < limit) {
    kern_log(LOG_CRIT, "%s: alloc failed. op=%d ifd %s used=%d/%d\n", kFn, op, ifd->ifd_name, in_use, limit);
    return ENOMEM;
  }
  kern_log(LOG_CRIT, "%s: op=%d free channel unavailable(%d/%d). ifd %s\n", kFn, op, in_use, limit, ifd->ifd_name);
  return ENOSPC;
}

// The channel bit string an ifd of the root takes from: the PIC-wide one
// when the roots share it, else the root's own. A root without its own
// string is logged in the caller's name; missing() logs the lack of the
// root's own string in the caller's words.
template <class Missing>
int chan_string(struct pic_context *ctx, struct pic_root_ifd *r, ifd_t *ifd, const char *fn, uint8_t **out,
                Missing missing) {
  if (ctx->flags & PIC_CTX_F_PIC_WIDE) {
    if (r->chanstr == nullptr) {
      kern_log(LOG_CRIT, "%s ifd=%s root_ifd has no chanstr\n", fn, ifd->ifd_name);
      return EINVAL;
    }
    *out = ctx->pic_chanstr;
    return 0;
  }
  if (r->chanstr == nullptr) {
    missing();
    return ENOENT;
  }
  *out = r->chanstr;
  return 0;
}

// Counts a taken channel in the PIC, the root and the reserved block.
void count_taken(struct pic_context *ctx, struct pic_root_ifd *r, uint8_t *s, int chan, int reserved) {
  set_bit(s, chan);
  if (ctx->flags & PIC_CTX_F_PIC_WIDE) {
    set_bit(r->chanstr, chan);
    ctx->pic_chans_in_use++;
  }
  r->chans_in_use++;
  if (chan < reserved) r->reserved_in_use++;
}

// The lowest clear bit of [lo, hi] within the PIC's channels, or -1.
int lowest_clear(const uint8_t *s, int lo, int hi, int channels) {
  if (lo < 0) return -1;
  if (hi > channels - 1) hi = channels - 1;
  for (int i = lo; i <= hi; i++)
    if (!test_bit(s, i)) return i;
  return -1;
}

void uncount(int *n, bool oc12, const char *name, const void *root, bool pic_wide) {
  if (*n > 0) {
    (*n)--;
    return;
  }
  if (!oc12) kern_log(LOG_CRIT, "%s: %s: number of channels in use already 0\n", "pic_pfe_marbin_ifd_op", name);
  else if (pic_wide)
    kern_log(LOG_CRIT, "%s %d: %s: number of channels in use already 0\n", "pic_pfe_marbin_ifd_op", 1172, name);
  else
    kern_log(LOG_CRIT, "%s %d: %s(%p): number of channels in use already 0\n", "pic_pfe_marbin_ifd_op", 1182, name,
             root);
  *n = 0;
}

// The width class of a SONET channel: 12, 3 or 1 STS in the reserved
// block, anything else outside it.
int width_class(media m, const struct pic_context *ctx, const ifd_t *ifd) {
  if (m == media::oc12 && (ctx->flags & PIC_CTX_F_FIXED)) return ctx->root_count == 4 ? 3 : 12;
  const uint16_t pt = ifd->ifd_porttype;
  int g = ifd->ifd_sts_end - ifd->ifd_sts_start + 1;
  if (ifd->ifd_sts_start == ifd->ifd_sts_end && pt != 41) g = 0;
  if (g == 3) {
    if (pt == 42) g = 1;
    else if (pt == 44 || pt == 45) g = 0;
  }
  return g;
}

int alloc_channel(media m, struct pic *p, struct pic_context *ctx, struct pic_root_ifd *r, uint8_t *s, ifd_t *ifd,
                  int op, int *value) {
  const int c = channels_of(p), res = pic_pfe_marbin_channels_reserved(p->pic_id);
  const int o = m == media::oc12 ? 0 : pic_pfe_marbin_channels_reserved_offset(ifd);
  *value = -1;
  bool reserved_class = true;
  int chan = -1;
  if (m == media::t3) {
    const uint16_t pt = ifd->ifd_porttype;
    reserved_class = (ctx->flags & PIC_CTX_F_FIXED) || pt == 41 || pt == 42;
    chan = reserved_class ? lowest_clear(s, 0, res - 1, c) : lowest_clear(s, res, c - 1, c);
  } else {
    switch (width_class(m, ctx, ifd)) {
      case 3: chan = lowest_clear(s, o, o + 3, c); break;
      case 1:
        // An ifd without a reserved block finds no reserved channel.
        if (o < 0) break;
        chan = lowest_clear(s, o + 4, o + 11, c);
        if (chan < 0) chan = m == media::oc48 ? lowest_clear(s, 0, 3, c) : lowest_clear(s, o, o + 3, c);
        break;
      case 12: chan = lowest_clear(s, o, o, c); break;
      default:
        reserved_class = false;
        chan = lowest_clear(s, res, c - 1, c);
        break;
    }
  }
  if (chan < 0)
    return reserved_class ? alloc_failed(p, ifd, op, pic_pfe_marbin_channels_reserved_used(p, r), res)
                          : alloc_failed(p, ifd, op, pic_pfe_marbin_channels_unreserved_used(p, r), c - res);
  if (m == media::t3) trace("%s: ALLOC_CHANNEL ifd(%s) chan=%d\n", "pic_pfe_marbin_ifd_op", ifd->ifd_name, chan);
  else
    trace("%s: ALLOC_CHANNEL ifd(%s) sts=%d-%d chan=%d\n", "pic_pfe_marbin_ifd_op", ifd->ifd_name, ifd->ifd_sts_end,
          ifd->ifd_sts_start, chan);
  count_taken(ctx, r, s, chan, res);
  *value = chan;
  return 0;
}

// Ops 3 to 5 of every medium of the family.
int ifd_op_media(media m, ifd_t *ifd, int op, void *arg, int *value) {
  static const char kFn[] = "pic_pfe_marbin_ifd_op";
  if (ifd == nullptr || op < PIC_IFD_OP_ALLOC_CHANNEL || op > PIC_IFD_OP_INVALID_CHANNEL)
    return pic_pfe_marbin_ifd_op_tervish(ifd, op, arg, value);
  struct pic *p = pic_of(ifd);
  struct pic_context *ctx = pic_pfe_pic_context(p);
  if (ctx == nullptr) {
    kern_log(LOG_CRIT, "%s can't find pic context for ifd(%s)'s pic.\n", kFn, ifd->ifd_name);
    if (value != nullptr) *value = -1;
    return EINVAL;
  }
  struct pic_root_ifd *r = pic_pfe_marbin_get_root_ifd(p, ifd);
  if (!used(r)) {
    kern_log(LOG_CRIT, "%s: op=%d can't find root_ifd for ifd(%s)'s pic.\n", kFn, op, ifd->ifd_name);
    return ENOENT;
  }
  if (value == nullptr) return EINVAL;
  if (op == PIC_IFD_OP_ALLOC_CHANNEL && if_re_is_backup())
    return pic_pfe_marbin_ifd_chan_replicate(p, ctx, r, nullptr, ifd, value);
  uint8_t *s = nullptr;
  if (int e = chan_string(ctx, r, ifd, "pic_pfe_marbin_ifd_op", &s,
                          [&] {
                            kern_log(LOG_CRIT, "%s: op=%d can't find chanstr of ifd %s\n", "pic_pfe_marbin_ifd_op",
                                     op, ifd->ifd_name);
                          });
      e != 0)
    return e;
  const int c = channels_of(p), res = pic_pfe_marbin_channels_reserved(p->pic_id);
  switch (op) {
    case PIC_IFD_OP_ALLOC_CHANNEL: return alloc_channel(m, p, ctx, r, s, ifd, op, value);
    case PIC_IFD_OP_FREE_CHANNEL: {
      const int chan = *value;
      if (chan < 0 || chan >= c) {
        kern_log(LOG_CRIT, "%s: op=%d ifd %s chan %d out of range\n", kFn, op, ifd->ifd_name, chan);
        return ENOENT;
      }
      if (!test_bit(s, chan)) {
        kern_log(LOG_CRIT, "%s: op=%d %s no such channel index %d\n", kFn, op, ifd->ifd_name, chan);
        return ENOENT;
      }
      trace("%s: FREE_CHANNEL ifd(%s) chan=%d\n", kFn, ifd->ifd_name, chan);
      clear_bit(s, chan);
      if (ctx->flags & PIC_CTX_F_PIC_WIDE) clear_bit(r->chanstr, chan);
      return 0;
    }
    default: {  // PIC_IFD_OP_INVALID_CHANNEL
      const int chan = *value;
      const bool oc12 = m == media::oc12;
      if (oc12)
        trace("%s: INVALID_CHANNEL ifd(%s %p) chan=%d\n", kFn, ifd->ifd_name, static_cast<void *>(ifd), chan);
      if (ctx->flags & PIC_CTX_F_PIC_WIDE) uncount(&ctx->pic_chans_in_use, oc12, ifd->ifd_name, r, true);
      uncount(&r->chans_in_use, oc12, ifd->ifd_name, r, false);
      if (chan >= 0 && chan < res) uncount(&r->reserved_in_use, oc12, ifd->ifd_name, r, false);
      return 0;
    }
  }
}

int ifd_limit(const struct pic *p, ifd_t *ifd) {
  const int lim = if_pfe_maxifd(if_pfe_get_root_ctlr(ifd));
  const int bits = channels_of(p);
  return lim < bits ? lim : bits;
}

int add(const struct pic_request *req, int roots) { return pic_pfe_marbin_context_create(req, roots); }

}  // namespace

extern "C" {

#define TERVISH_VECTOR(add_fn, op_fn)                                                                         \
  {                                                                                                          \
    add_fn, pic_pfe_send_ifd_ipc_generic, pic_pfe_send_ifl_ipc_generic, op_fn, pic_pfe_marbin_ifl_op_tervish \
  }
const struct pic_vector pic_vector_tervish_coc12 = TERVISH_VECTOR(pic_pfe_marbin_add_coc12, pic_pfe_marbin_ifd_op_coc12);
const struct pic_vector pic_vector_coc3 = TERVISH_VECTOR(pic_pfe_marbin_add_coc3, pic_pfe_marbin_ifd_op_coc12);
const struct pic_vector pic_vector_ct3 = TERVISH_VECTOR(pic_pfe_marbin_add_ct3, pic_pfe_marbin_ifd_op_ct3);
const struct pic_vector pic_vector_4xcoc12 =
    TERVISH_VECTOR(pic_pfe_marbin_add_4xcoc12, pic_pfe_marbin_ifd_op_4xcoc12);
const struct pic_vector pic_vector_coc48 = TERVISH_VECTOR(pic_pfe_marbin_add_coc48, pic_pfe_marbin_ifd_op_coc48);
#undef TERVISH_VECTOR

// ---- reserved channels ----

int pic_pfe_marbin_channels_reserved(uint16_t type_id) {
  for (const reserved_row &r : kReserved)
    if (type_id >= r.lo && type_id <= r.hi) return r.reserved;
  return 0;
}

int pic_pfe_marbin_channels_reserved_offset(ifd_t *ifd) {
  struct pic *p = pic_of(ifd);
  struct pic_context *ctx = pic_pfe_pic_context(p);
  if (ctx == nullptr) return 0;
  const int start = ifd->ifd_sts_start, end = ifd->ifd_sts_end;
  if (p->pic_id == kOc48) {
    // STS numbers count from 1: STS 0 has no reserved block.
    if (start < 1) return -1;
    return start == end ? ((start - 1) % 4) * 12 : ((start - 1) / 12) * 12;
  }
  if (p->pic_id == kFourOc12) {
    if (ifd->ifd_port >= ctx->root_count) {
      kern_log(LOG_CRIT, "%s: Invalid port=%d on pic=%d ifd=%s\n", "pic_pfe_marbin_channels_reserved_offset",
               ifd->ifd_port, p->pic_num, ifd->ifd_name);
      return -1;
    }
    return ifd->ifd_port * 12;
  }
  return 0;
}

int pic_pfe_marbin_channels_reserved_used(struct pic *p, struct pic_root_ifd *root) {
  struct pic_context *ctx = pic_pfe_pic_context(p);
  if (ctx == nullptr) return -1;
  if (ctx->flags & PIC_CTX_F_PIC_WIDE) {
    int res = pic_pfe_marbin_channels_reserved(p->pic_id);
    if (res > channels_of(p)) res = channels_of(p);
    return if_pfe_get_set_bits_count(ctx->pic_chanstr, res);
  }
  return root != nullptr ? root->reserved_in_use : -1;
}

int pic_pfe_marbin_channels_unreserved_used(struct pic *p, struct pic_root_ifd *root) {
  struct pic_context *ctx = pic_pfe_pic_context(p);
  if (ctx == nullptr || root == nullptr) return -1;
  const int all = (ctx->flags & PIC_CTX_F_PIC_WIDE) ? ctx->pic_chans_in_use : root->chans_in_use;
  return all - pic_pfe_marbin_channels_reserved_used(p, root);
}

// ---- the context ----

int pic_pfe_marbin_context_create(const struct pic_request *req, int roots) {
  static const char kFn[] = "pic_pfe_marbin_context_create";
  struct pic *p = nullptr;
  if (int e = pic_pfe_add(req, &p); e != 0) {
    kern_log(LOG_CRIT, "%s fail to add pic fpc slot %d pic slot %d\n", kFn, req->fpc_slot, req->pic_slot);
    return e;
  }
  auto fail = [&](int e) {
    const int d = pic_pfe_marbin_config_tervish(RTM_OP_DELETE, p, req);
    return e != 0 ? e : (d != 0 ? d : ENOMEM);
  };
  uint16_t len = 0;
  void *v = nullptr;
  if (attrib_pic_get(p->pic_id, ATTRIB_PIC_GENERIC, &len, &v) != 0 || v == nullptr) {
    kern_log(LOG_CRIT, "%s failed to get pic attrib fpc %d pic %d\n", kFn, p->pic_slot, p->pic_num);
    return fail(ENOENT);
  }
  const int c = if_pfe_max_channels(p);
  if (c <= 0) {
    kern_log(LOG_CRIT, "%s fpc %d pic %d has invalid max_channels=%d\n", kFn, p->pic_slot, p->pic_num, c);
    return fail(ENOENT);
  }
  const size_t wide = roots > 1 ? static_cast<size_t>(c + 7) / 8 : 0;
  const size_t size = sizeof(struct pic_context) + sizeof(struct pic_root_ifd) * static_cast<size_t>(roots) + wide;
  auto *ctx = static_cast<struct pic_context *>(malloc(size, M_PIC, M_NOWAIT | M_ZERO));
  if (ctx == nullptr) {
    kern_log(LOG_CRIT, "%s %d: failed to add pic_context_root_ifd\n", kFn, 333);
    kern_log(LOG_CRIT, "%s fail to alloc pic context fpc slot %d pic slot %d\n", kFn, p->pic_slot, p->pic_num);
    return fail(ENOMEM);
  }
  ctx->root_count = roots;
  ctx->roots = reinterpret_cast<struct pic_root_ifd *>(ctx + 1);
  for (int i = 0; i < roots; i++) ctx->roots[i].state = PIC_ROOT_FREE;
  if (roots > 1) ctx->pic_chanstr = reinterpret_cast<uint8_t *>(ctx->roots + roots);
  const uint32_t generic = attrib_pic_get_generic_flags(p->pic_slot, p->pic_num);
  ctx->flags = ((generic & PIC_GFLAG_CTX_FLAG1) ? PIC_CTX_F_STS_WIDTH : PIC_CTX_F_FIXED) | PIC_CTX_F_ROOT_STRS |
               (roots > 1 ? PIC_CTX_F_PIC_WIDE : 0);
  p->pic_context = ctx;
  p->pic_config = pic_pfe_marbin_config_tervish;
  trace("%s pic=%d/%d add context=%p\n", kFn, p->pic_slot, p->pic_num, static_cast<void *>(ctx));
  return 0;
}

int pic_pfe_marbin_add_coc12(const struct pic_request *req) { return add(req, 1); }
int pic_pfe_marbin_add_coc3(const struct pic_request *req) { return add(req, 4); }
int pic_pfe_marbin_add_ct3(const struct pic_request *req) { return add(req, 4); }
int pic_pfe_marbin_add_4xcoc12(const struct pic_request *req) { return add(req, 4); }
int pic_pfe_marbin_add_coc48(const struct pic_request *req) { return add(req, 4); }

int pic_pfe_marbin_config_tervish(int op, struct pic *p, const struct pic_request *req) {
  if (p == nullptr) return ENOENT;
  if (op == RTM_OP_DELETE) {
    if (p->pic_ndevs != 0) return ENOTEMPTY;
    if (p->pic_config == pic_pfe_marbin_config_tervish && p->pic_context != nullptr) {
      auto *ctx = static_cast<struct pic_context *>(p->pic_context);
      for (int i = 0; i < ctx->root_count; i++) pic_pfe_marbin_deinit_root_ifd(&ctx->roots[i]);
      free(ctx, M_PIC);
    }
    p->pic_context = nullptr;
  }
  return pic_pfe_config_generic(op, p, req);
}

// ---- ifd operations ----

int pic_pfe_marbin_ifd_op_coc12(ifd_t *ifd, int op, void *arg, int *value) {
  return ifd_op_media(media::oc12, ifd, op, arg, value);
}
int pic_pfe_marbin_ifd_op_ct3(ifd_t *ifd, int op, void *arg, int *value) {
  return ifd_op_media(media::t3, ifd, op, arg, value);
}
int pic_pfe_marbin_ifd_op_4xcoc12(ifd_t *ifd, int op, void *arg, int *value) {
  return ifd_op_media(media::four_oc12, ifd, op, arg, value);
}
int pic_pfe_marbin_ifd_op_coc48(ifd_t *ifd, int op, void *arg, int *value) {
  return ifd_op_media(media::oc48, ifd, op, arg, value);
}

int pic_pfe_marbin_ifd_op_tervish(ifd_t *ifd, int op, void *arg, int *value) {
  static const char kFn[] = "pic_pfe_marbin_ifd_op_tervish";
  if (ifd == nullptr) {
    kern_log(LOG_CRIT, "%s invalid arg ifd\n", kFn);
    return EINVAL;
  }
  struct pic *p = pic_of(ifd);
  struct pic_context *ctx = pic_pfe_pic_context(p);
  if (ctx == nullptr) {
    kern_log(LOG_CRIT, "%s can't find pic context for ifd(%s)'s pic.\n", kFn, ifd->ifd_name);
    if (value != nullptr) *value = -1;
    return EINVAL;
  }
  struct pic_root_ifd *r = nullptr;
  if (op >= PIC_IFD_OP_ALLOC_IFD && op <= PIC_IFD_OP_INVALID_IFD) {
    if (value == nullptr) {
      kern_log(LOG_ERR, "%s op=%d invalid args. pic=%d\n", kFn, op, p->pic_num);
      return EINVAL;
    }
    r = pic_pfe_marbin_get_root_ifd(p, ifd);
    if (!used(r)) {
      kern_log(LOG_CRIT, "%s: op=%d can't find root_ifd for ifd(%s)'s pic.\n", kFn, op, ifd->ifd_name);
      return ENOENT;
    }
    if (r->ifdstr == nullptr) {
      kern_log(LOG_CRIT, "%s: op=%d can't find ifdstr of ifd %s\n", kFn, op, ifd->ifd_name);
      *value = -1;
      return ENOENT;
    }
  }
  switch (op) {
    case PIC_IFD_OP_ALLOC_IFC: {
      if (ifd->ifc == nullptr) return ENOMEM;
      const int c = channels_of(p);
      ifd->ifc->ifc_bitstr =
          static_cast<uint8_t *>(malloc(static_cast<size_t>(c > 0 ? c + 7 : 8) / 8, M_DEVBUF, M_NOWAIT | M_ZERO));
      return ifd->ifc->ifc_bitstr != nullptr ? 0 : ENOMEM;
    }
    case PIC_IFD_OP_FREE_IFC:
      if (ifd->ifc != nullptr && ifd->ifc->ifc_bitstr != nullptr) free(ifd->ifc->ifc_bitstr, M_DEVBUF);
      if (ifd->ifc != nullptr) ifd->ifc->ifc_bitstr = nullptr;
      return 0;
    case PIC_IFD_OP_ALLOC_IFD: {
      const int limit = ifd_limit(p, ifd);
      if (if_re_is_backup()) {
        if (*value < 0 || *value >= limit || test_bit(r->ifdstr, *value)) {
          kern_log(LOG_ERR, "%s:Replicate Got bit index as %d on ifd=%s in use..\n", kFn, *value, ifd->ifd_name);
          return ENOMEM;
        }
      } else {
        const int i = lowest_clear(r->ifdstr, 0, limit - 1, limit);
        if (i < 0) return alloc_failed(p, ifd, op, r->ifds_in_use, limit);
        *value = i;
      }
      set_bit(r->ifdstr, *value);
      r->ifds_in_use++;
      return 0;
    }
    case PIC_IFD_OP_FREE_IFD: {
      const int i = *value;
      if (i < 0 || i >= ifd_limit(p, ifd)) {
        kern_log(LOG_CRIT, "%s: op=%d %s ifd idx %d out of range\n", kFn, op, ifd->ifd_name, i);
        return ENOENT;
      }
      if (!test_bit(r->ifdstr, i)) {
        kern_log(LOG_CRIT, "%s: op=%d %s no such ifd index: %d\n", kFn, op, ifd->ifd_name, i);
        return ENOENT;
      }
      clear_bit(r->ifdstr, i);
      return 0;
    }
    case PIC_IFD_OP_INVALID_IFD:
      if (r->ifds_in_use <= 0) {
        kern_log(LOG_CRIT, "%s: %s: number of IFDs in use already 0\n", kFn, ifd->ifd_name);
        r->ifds_in_use = 0;
      } else {
        r->ifds_in_use--;
      }
      return 0;
    case PIC_IFD_OP_ADD_SCHED: {
      if (int e = if_pfe_add_scheduler_tervish(ifd); e != 0) return e;
      if (value != nullptr) *value = ifd->ifd_chan_id;
      return 0;
    }
    case PIC_IFD_OP_DEL_SCHED: {
      const struct ifc_sched *s = ifd->ifc != nullptr ? ifd->ifc->ifc_sched : nullptr;
      if (s != nullptr && arg != nullptr && *static_cast<uint8_t *>(arg) == 0 && s->sched_chan_count > 1) {
        kern_log(LOG_NOTICE, "%s: %s per-unit-scheduler change is waiting for all ifl to be deleted\n", kFn,
                 ifd->ifd_name);
        return 1;
      }
      return if_pfe_del_scheduler_tervish(ifd);
    }
    default:
      kern_log(LOG_ERR, "%s invalid operation(%d) on %s\n", kFn, op, ifd->ifd_name);
      return EINVAL;
  }
}

int pic_pfe_marbin_ifd_chan_replicate(struct pic *p, struct pic_context *ctx, struct pic_root_ifd *root,
                                      struct ifc_sched *sched, ifd_t *ifd, int *chan) {
  static const char kFn[] = "pic_pfe_marbin_ifd_chan_replicate";
  if (!if_re_is_backup()) return 0;
  if (chan == nullptr) {
    kern_log(LOG_ERR, "%s ifd=%s invalid arg \n", kFn, ifd->ifd_name);
    return EINVAL;
  }
  const int c = channels_of(p);
  if (*chan < 0 || *chan >= c) return EINVAL;
  uint8_t *s = nullptr;
  if (int e = chan_string(ctx, root, ifd, kFn, &s,
                          [&] { kern_log(LOG_CRIT, "%s: can't find chanstr of ifd %s\n", kFn, ifd->ifd_name); });
      e != 0)
    return e;
  if (test_bit(s, *chan)) {
    kern_log(LOG_ERR, "%s:Replicate Got bit index as %d on ifd=%s in use..\n", kFn, *chan, ifd->ifd_name);
    return ENOMEM;
  }
  count_taken(ctx, root, s, *chan, pic_pfe_marbin_channels_reserved(p->pic_id));
  trace("%s: ifd(%s) chan=%d\n", kFn, ifd->ifd_name, *chan);
  if (sched != nullptr) sched->sched_chan_count++;
  return 0;
}

// ---- channels of per-unit-scheduled units ----

int pic_pfe_marbin_ifl_op_tervish(ifd_t *ifd, int op, void *, int *chan) {
  static const char kFn[] = "pic_pfe_marbin_ifl_op_tervish";
  if (ifd == nullptr || chan == nullptr) {
    kern_log(LOG_CRIT, "%s invalid arg\n", kFn);
    return EINVAL;
  }
  struct ifc_sched *sched = ifd->ifc != nullptr ? ifd->ifc->ifc_sched : nullptr;
  if (sched == nullptr) {
    kern_log(LOG_CRIT, "%s: %s: ifc not defined %d\n", kFn, ifd->ifd_name, ifd->ifd_porttype);
    return EINVAL;
  }
  if (if_pfe_get_root_ctlr(ifd) == nullptr) {
    kern_log(LOG_CRIT, "%s: can't find root ifd\n", kFn);
    return ENOENT;
  }
  struct pic *p = pic_of(ifd);
  struct pic_context *ctx = pic_pfe_pic_context(p);
  if (ctx == nullptr) {
    kern_log(LOG_CRIT, "%s can't find pic context for ifd(%s)'s pic.\n", kFn, ifd->ifd_name);
    return EINVAL;
  }
  struct pic_root_ifd *r = pic_pfe_marbin_get_root_ifd(p, ifd);
  if (!used(r)) {
    kern_log(LOG_CRIT, "%s: op=%d can't find root_ifd for ifd(%s)'s pic.\n", kFn, op, ifd->ifd_name);
    return ENOENT;
  }
  if (op == IFC_CHAN_ADD && if_re_is_backup()) {
    uint32_t master = 0;
    uint8_t grp = IFC_GRP_NONE;
    if_pfe_queued_ifl_rep_info(&master, &grp);
    *chan = static_cast<int>(master);
    return pic_pfe_marbin_ifd_chan_replicate(p, ctx, r, sched, ifd, chan);
  }
  uint8_t *s = nullptr;
  if (int e = chan_string(ctx, r, ifd, kFn, &s,
                          [&] { kern_log(LOG_CRIT, "%s: can't find chanstr of ifd\n", ifd->ifd_name); });
      e != 0)
    return e;
  const int c = channels_of(p), res = pic_pfe_marbin_channels_reserved(p->pic_id);
  switch (op) {
    case IFC_CHAN_ADD: {
      *chan = 0;
      if (!if_pfe_ifl_queued(ifd)) trace("%s %s this must be an DLCI0\n", kFn, ifd->ifd_name);
      const int got = lowest_clear(s, res, c - 1, c);
      if (got < 0) return alloc_failed(p, ifd, op, pic_pfe_marbin_channels_unreserved_used(p, r), c - res);
      trace("%s: IOCTL_CHAN_ADD ifd(%s) chan=%d\n", kFn, ifd->ifd_name, got);
      set_bit(s, got);
      r->chans_in_use++;
      sched->sched_chan_count++;
      if (ctx->flags & PIC_CTX_F_PIC_WIDE) {
        set_bit(r->chanstr, got);
        ctx->pic_chans_in_use++;
      }
      *chan = got;
      return 0;
    }
    case IFC_CHAN_DEL:
      if (sched->sched_chan_count > 0) sched->sched_chan_count--;
      trace("%s: IOCTL_CHAN_DEL ifd(%s) chan=%d\n", kFn, ifd->ifd_name, *chan);
      return 0;
    case IFC_CHAN_SOFT_DEL: {
      const int ch = *chan;
      if (ch < 0 || ch >= c) return EINVAL;
      if (ch < res) kern_log(LOG_WARNING, "%s %s will delete reserved channel=%d\n", kFn, ifd->ifd_name, ch);
      if (!test_bit(s, ch)) {
        kern_log(LOG_CRIT, "%s: ifd %s: no such channel index: %d\n", kFn, ifd->ifd_name, ch);
        return ENOENT;
      }
      trace("%s: IOCTL_CHAN_SOFT_DEL ifd(%s) chan=%d\n", kFn, ifd->ifd_name, ch);
      clear_bit(s, ch);
      if (r->chans_in_use > 0) r->chans_in_use--;
      if (ctx->flags & PIC_CTX_F_PIC_WIDE) {
        clear_bit(r->chanstr, ch);
        if (ctx->pic_chans_in_use > 0) ctx->pic_chans_in_use--;
      }
      return 0;
    }
    default:
      return 0;
  }
}

// ---- the per-unit scheduler record ----

int if_pfe_add_scheduler_tervish(ifd_t *ifd) {
  struct ifc *c = ifd->ifc;
  if (c == nullptr) return ENOMEM;
  if (c->ifc_sched != nullptr) return 0;
  // Units take their channels from the PIC: no bit string, no groups.
  auto *s = static_cast<struct ifc_sched *>(malloc(sizeof(struct ifc_sched), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (s == nullptr) return ENOMEM;
  c->ifc_sched = s;
  return 0;
}

int if_pfe_del_scheduler_tervish(ifd_t *ifd) {
  if (ifd->ifc != nullptr) if_pfe_del_scheduler(ifd);
  return 0;
}

}  // extern "C"
