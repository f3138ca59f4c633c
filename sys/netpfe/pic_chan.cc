// First-generation channelised PICs and the PIC context they share with the
// second generation. Every root controller of such a PIC owns a root record
// in the PIC's context, with a bit string of the channels and one of the
// controller indexes its channel ifds take; the channel and controller code
// reaches those through pic_pfe_pic_context_op and through the family's
// ifd_op. A backup routing engine that replays the master's state takes the
// master's choice and only checks that it is free.

#include "netpfe/pic_chan.h"

#include "net/if_pic.h"
#include "net/if_pred.h"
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

struct pic *pic_of(const ifd_t *ifd) {
  if (ifd->ifd_pic != nullptr) return ifd->ifd_pic;
  return pic_find(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic);
}

// The bits of one root bit string.
int str_bits(const struct pic *p) {
  const int n = if_pfe_max_channels(p);
  return n > 0 ? n : 0;
}

void trace(const char *fmt, const char *a, const char *b, int op) {
  if (pic_pfe_trace_enabled) kern_log(LOG_INFO, fmt, a, b, op);
}

// The first-generation families differ in a few answers of their ifd_op.
enum class fam { ce, marbin, ct1e1, isdn };

// Takes a channel or controller index from a root bit string: on a backup
// the master's, elsewhere the lowest free one below limit.
int take_index(struct pic *p, ifd_t *ifd, int op, uint8_t *s, int *used, int limit, int *value,
               int (*failed)(struct pic *, ifd_t *, int, int, int)) {
  if (if_re_is_backup()) {
    if (*value < 0 || *value >= limit) return failed(p, ifd, op, *used, limit);
    if (test_bit(s, *value)) {
      kern_log(LOG_ERR, "%s:Replicate Got bit index as %d on ifd=%s in use..\n", "pic_pfe_marbin_ifd_op", *value,
               ifd->ifd_name);
      return ENOMEM;
    }
  } else {
    int i = 0;
    while (i < limit && test_bit(s, i)) i++;
    if (i >= limit) return failed(p, ifd, op, *used, limit);
    *value = i;
  }
  set_bit(s, *value);
  (*used)++;
  return 0;
}

// Gives back a taken index; the bit is checked before it is cleared.
int give_index(ifd_t *ifd, int op, uint8_t *s, int limit, int value, const char *range_msg, const char *none_msg) {
  if (value < 0 || value >= limit) {
    kern_log(LOG_CRIT, range_msg, "pic_pfe_marbin_ifd_op", op, ifd->ifd_name, value);
    return ENOENT;
  }
  if (!test_bit(s, value)) {
    kern_log(LOG_CRIT, none_msg, "pic_pfe_marbin_ifd_op", op, ifd->ifd_name, value);
    return ENOENT;
  }
  clear_bit(s, value);
  return 0;
}

void uncount(int *used, ifd_t *ifd, const char *msg) {
  if (*used <= 0) {
    kern_log(LOG_CRIT, msg, "pic_pfe_marbin_ifd_op", ifd->ifd_name);
    *used = 0;
    return;
  }
  (*used)--;
}

// The controller indexes of a root never reach past its bit string.
int ifd_limit(const struct pic *p, ifd_t *ifd) {
  const int lim = if_pfe_maxifd(if_pfe_get_root_ctlr(ifd));
  const int bits = str_bits(p);
  return lim < bits ? lim : bits;
}

int ifd_op_first(fam f, ifd_t *ifd, int op, void *arg, int *value) {
  static const char kFn[] = "pic_pfe_marbin_ifd_op";
  if (ifd == nullptr) {
    kern_log(LOG_CRIT, "%s invalid arg ifd\n", kFn);
    return EINVAL;
  }
  struct pic *p = pic_of(ifd);
  struct pic_context *ctx = p != nullptr ? pic_pfe_pic_context(p) : nullptr;
  if (ctx == nullptr) {
    kern_log(LOG_CRIT, "%s can't find pic context for ifd(%s)'s pic. \n", kFn, ifd->ifd_name);
    if (value != nullptr) *value = 0;
    return ENOENT;
  }
  struct pic_root_ifd *r = pic_pfe_marbin_get_root_ifd(p, ifd);
  if (r == nullptr || r->state == PIC_ROOT_FREE) {
    kern_log(LOG_CRIT, "%s: op=%d can't find root_ifd for ifd(%s)'s pic. \n", kFn, op, ifd->ifd_name);
    return ENOENT;
  }
  const bool needs_value = op == PIC_IFD_OP_ALLOC_CHANNEL || op == PIC_IFD_OP_FREE_CHANNEL ||
                           op == PIC_IFD_OP_ALLOC_IFD || op == PIC_IFD_OP_FREE_IFD;
  if (needs_value && value == nullptr) return EINVAL;
  const int chans = str_bits(p);
  switch (op) {
    case PIC_IFD_OP_ALLOC_IFC: {
      if (ifd->ifc == nullptr) return ENOMEM;
      const int bits = if_pfe_max_chan(ifd);
      ifd->ifc->ifc_bitstr =
          static_cast<uint8_t *>(malloc(static_cast<size_t>(bits > 0 ? bits + 7 : 8) / 8, M_DEVBUF, M_NOWAIT | M_ZERO));
      return ifd->ifc->ifc_bitstr != nullptr ? 0 : ENOMEM;
    }
    case PIC_IFD_OP_FREE_IFC:
      if (ifd->ifc != nullptr && ifd->ifc->ifc_bitstr != nullptr) free(ifd->ifc->ifc_bitstr, M_DEVBUF);
      if (ifd->ifc != nullptr) ifd->ifc->ifc_bitstr = nullptr;
      return 0;
    case PIC_IFD_OP_ALLOC_CHANNEL:
      if (r->chanstr == nullptr) {
        if (f == fam::ct1e1) kern_log(LOG_CRIT, "%s: op=%d %s can't find chanstr of ifd\n", kFn, op, ifd->ifd_name);
        else kern_log(LOG_CRIT, "%s: can't find chanstr of ifd\n", ifd->ifd_name);
        *value = -1;
        return ENOENT;
      }
      return take_index(p, ifd, op, r->chanstr, &r->chans_in_use, chans, value, pic_pfe_marbin_alloc_failed);
    case PIC_IFD_OP_FREE_CHANNEL:
      if (r->chanstr == nullptr) {
        kern_log(LOG_CRIT, "%s: op=%d can't find chanstr of ifd %s\n", kFn, op, ifd->ifd_name);
        return ENOENT;
      }
      return give_index(ifd, op, r->chanstr, chans, *value, "%s: op=%d ifd %s chan %d out of range\n",
                        "%s: op=%d %s no such channel index %d\n");
    case PIC_IFD_OP_INVALID_CHANNEL:
      uncount(&r->chans_in_use, ifd, "%s: %s: number of channels in use already 0\n");
      return 0;
    case PIC_IFD_OP_ALLOC_IFD:
      if (r->ifdstr == nullptr) {
        kern_log(LOG_CRIT, "%s: can't find ifdstr of ifd\n", ifd->ifd_name);
        *value = -1;
        return ENOENT;
      }
      return take_index(p, ifd, op, r->ifdstr, &r->ifds_in_use, ifd_limit(p, ifd), value,
                        pic_pfe_marbin_alloc_failed);
    case PIC_IFD_OP_FREE_IFD:
      if (r->ifdstr == nullptr) {
        kern_log(LOG_CRIT, "%s: op=%d %s can't find ifdstr of ifd\n", kFn, op, ifd->ifd_name);
        return ENOENT;
      }
      return give_index(ifd, op, r->ifdstr, ifd_limit(p, ifd), *value, "%s: op=%d %s ifd idx %d out of range\n",
                        "%s: op=%d %s no such ifd index: %d\n");
    case PIC_IFD_OP_INVALID_IFD:
      uncount(&r->ifds_in_use, ifd, "%s: %s: number of IFDs in use already 0\n");
      return 0;
    case PIC_IFD_OP_ADD_SCHED:
    case PIC_IFD_OP_DEL_SCHED:
      if (f == fam::ce) {
        kern_log(LOG_ERR, "%s: Invalid Scheduler Op %d\n", ifd->ifd_name, op);
        return 0;
      }
      if (f == fam::isdn) break;
      return if_pfe_scheduler_op(ifd, op,
                                 op == PIC_IFD_OP_DEL_SCHED && arg != nullptr ? *static_cast<uint8_t *>(arg) : 0,
                                 value);
    default:
      break;
  }
  kern_log(LOG_ERR, "%s invalid operation(%d) on %s\n", kFn, op, ifd->ifd_name);
  return EINVAL;
}

// Releases a first-generation context with its roots' bit strings.
void context_free(struct pic *p) {
  auto *ctx = static_cast<struct pic_context *>(p->pic_context);
  if (ctx == nullptr) return;
  for (int i = 0; i < ctx->root_count; i++) pic_pfe_marbin_deinit_root_ifd(&ctx->roots[i]);
  free(ctx, M_PIC);
  p->pic_context = nullptr;
}

// The common add of the families with root records.
int add_with_roots(const struct pic_request *req, const char *fn, int line, int roots, uint32_t flags,
                   int (*config)(int, struct pic *, const struct pic_request *), struct pic **out) {
  struct pic *p = nullptr;
  if (int e = pic_pfe_add(req, &p); e != 0) {
    kern_log(LOG_CRIT, "%s %d fail to add pic fpc slot %d pic slot %d\n", fn, line, req->fpc_slot, req->pic_slot);
    return e;
  }
  struct pic_context *ctx = pic_pfe_pic_context_root_ifd_array_add(p, roots);
  if (ctx == nullptr) {
    (void)pic_pfe_config_generic(RTM_OP_DELETE, p, req);
    return ENOMEM;
  }
  ctx->flags = flags;
  p->pic_context = ctx;
  p->pic_config = config;
  if (out != nullptr) *out = p;
  return 0;
}

// The delete step the ce and marbin hooks share.
int config_roots(int op, struct pic *p, const struct pic_request *req) {
  if (op == RTM_OP_DELETE) {
    if (p->pic_ndevs != 0) return ENOTEMPTY;
    context_free(p);
  }
  return pic_pfe_config_generic(op, p, req);
}

bool ce_port(uint16_t t) {
  static constexpr uint16_t kTypes[] = {78, 109, 110, 111, 112, 113, 114, 115, 123, 124};
  for (uint16_t x : kTypes)
    if (x == t) return true;
  return false;
}
bool caddel_port(uint16_t t) { return t == 77 || t == 78 || t == 88 || t == 89; }
bool same_pic(const ifd_t *ifd, struct pic_addr a) {
  return ifd->ifd_media.ifm_fpc_slot == a.pa_slot && ifd->ifd_media.ifm_pic == a.pa_pic;
}

uint32_t unit_of(const ifl_t *ifl) {
  const uint8_t *k = ifl->ifl_nodekey;
  return static_cast<uint32_t>(k[0]) << 24 | static_cast<uint32_t>(k[1]) << 16 | static_cast<uint32_t>(k[2]) << 8 | k[3];
}

const ifd_t *l2_of(const ifl_t *ifl) {
  const ifd_t *d = ifl_get_l2ifd(const_cast<ifl_t *>(ifl));
  if (d == nullptr)
    kern_log(LOG_ERR, "%s: l2 IFD not found for ifl %s.%d.\n", "pic_pfe_marbin_send_ifl_ipc",
             ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "", static_cast<int>(unit_of(ifl)));
  return d;
}

constexpr size_t kIndexMapLen = 512;

}  // namespace

extern "C" {

// ---- vectors ----

const struct pic_vector pic_vector_ce = {pic_pfe_marbin_add_ce, pic_pfe_marbin_send_ifd_ipc_ce,
                                         pic_pfe_marbin_send_ifl_ipc_ce, pic_pfe_marbin_ifd_op_ce, nullptr};
const struct pic_vector pic_vector_caddel = {pic_pfe_marbin_add_caddel, pic_pfe_marbin_send_ifd_ipc_caddel,
                                             pic_pfe_marbin_send_ifl_ipc_caddel, pic_pfe_marbin_ifd_op_caddel,
                                             nullptr};
const struct pic_vector pic_vector_marbin = {pic_pfe_marbin_add_marbin, pic_pfe_send_ifd_ipc_generic,
                                             pic_pfe_send_ifl_ipc_generic, pic_pfe_marbin_ifd_op_marbin, nullptr};
const struct pic_vector pic_vector_pundar = {pic_pfe_marbin_add_pundar, pic_pfe_send_ifd_ipc_generic,
                                             pic_pfe_send_ifl_ipc_generic, pic_pfe_marbin_ifd_op_marbin, nullptr};
const struct pic_vector pic_vector_vimble = {pic_pfe_add_generic, pic_pfe_send_ifd_ipc_generic,
                                             pic_pfe_send_ifl_ipc_generic, pic_pfe_marbin_ifd_op_vimble, nullptr};
const struct pic_vector pic_vector_ct1e1 = {pic_pfe_marbin_add_ct1e1, pic_pfe_send_ifd_ipc_generic,
                                            pic_pfe_send_ifl_ipc_generic, pic_pfe_marbin_ifd_op_ct1e1, nullptr};
const struct pic_vector pic_vector_isdn = {pic_pfe_marbin_add_isdn, pic_pfe_send_ifd_ipc_generic,
                                           pic_pfe_send_ifl_ipc_generic, pic_pfe_marbin_ifd_op_isdn, nullptr};

struct pic_context *pic_pfe_pic_context(const struct pic *p) {
  if (p == nullptr) return nullptr;
  // Services PICs keep their options in the same slot.
  if (p->pic_config != pic_pfe_marbin_config_ce && p->pic_config != pic_pfe_marbin_config_marbin &&
      p->pic_config != pic_pfe_marbin_config_tervish)
    return nullptr;
  return static_cast<struct pic_context *>(p->pic_context);
}

// ---- the context ----

int pic_pfe_marbin_init_root_ifd(struct pic *p, struct pic_root_ifd *root) {
  static const char kFn[] = "pic_pfe_marbin_init_root_ifd";
  const int n = if_pfe_max_channels(p);
  if (n <= 0) {
    kern_log(LOG_CRIT, "%s pic=%d max_channels=%d invalid\n", kFn, p->pic_num, n);
    return EINVAL;
  }
  const size_t len = static_cast<size_t>(n + 7) / 8;
  root->chanstr = static_cast<uint8_t *>(malloc(len, M_PIC, M_NOWAIT | M_ZERO));
  root->ifdstr = static_cast<uint8_t *>(malloc(len, M_PIC, M_NOWAIT | M_ZERO));
  if (root->chanstr == nullptr || root->ifdstr == nullptr) {
    pic_pfe_marbin_deinit_root_ifd(root);
    kern_log(LOG_CRIT, "%s %d: failed to add pic_root_ifd\n", kFn, 1690);
    return ENOMEM;
  }
  return 0;
}

void pic_pfe_marbin_deinit_root_ifd(struct pic_root_ifd *root) {
  if (root->chanstr != nullptr) free(root->chanstr, M_PIC);
  if (root->ifdstr != nullptr) free(root->ifdstr, M_PIC);
  root->chanstr = nullptr;
  root->ifdstr = nullptr;
}

struct pic_context *pic_pfe_pic_context_root_ifd_array_add(struct pic *p, int roots) {
  const size_t size = sizeof(struct pic_context) + sizeof(struct pic_root_ifd) * static_cast<size_t>(roots);
  auto *ctx = static_cast<struct pic_context *>(malloc(size, M_PIC, M_NOWAIT | M_ZERO));
  if (ctx == nullptr) {
    kern_log(LOG_CRIT, "%s %d: failed to add pic_context_root_ifd\n", "pic_pfe_pic_context_root_ifd_array_add", 1640);
    return nullptr;
  }
  ctx->root_count = roots;
  ctx->roots = reinterpret_cast<struct pic_root_ifd *>(ctx + 1);
  for (int i = 0; i < roots; i++) {
    struct pic_root_ifd *r = &ctx->roots[i];
    // A PIC without channels has roots without bit strings.
    if (pic_pfe_marbin_init_root_ifd(p, r) == ENOMEM) {
      for (int j = 0; j < i; j++) pic_pfe_marbin_deinit_root_ifd(&ctx->roots[j]);
      free(ctx, M_PIC);
      kern_log(LOG_CRIT, "%s %d: failed to add pic_context_root_ifd\n", "pic_pfe_pic_context_root_ifd_array_add",
               1640);
      return nullptr;
    }
    r->state = PIC_ROOT_FREE;
  }
  return ctx;
}

struct pic_root_ifd *pic_pfe_marbin_get_root_ifd(struct pic *p, ifd_t *ifd) {
  struct pic_context *ctx = pic_pfe_pic_context(p);
  ifd_t *root = ifd != nullptr ? if_pfe_get_root_ctlr(ifd) : nullptr;
  if (ctx == nullptr || root == nullptr || ctx->root_count <= 0) return nullptr;
  if (ctx->root_count == 1) return &ctx->roots[0];
  if (root->ifd_port >= ctx->root_count) {
    kern_log(LOG_CRIT, "%s ifd=%s root ifd context Id=%d is invalid\n", "pic_pfe_marbin_get_root_ifd", ifd->ifd_name,
             root->ifd_port);
    return nullptr;
  }
  return &ctx->roots[root->ifd_port];
}

int pic_pfe_marbin_clear_root_ifd_chan(struct pic *p, struct pic_root_ifd *root) {
  static const char kFn[] = "pic_pfe_marbin_clear_root_ifd_chan";
  struct pic_context *ctx = pic_pfe_pic_context(p);
  if (ctx == nullptr || ctx->pic_chanstr == nullptr) {
    kern_log(LOG_ERR, "%s pic %d without pic_context=%p channel str\n", kFn, p->pic_num, static_cast<void *>(ctx));
    return EINVAL;
  }
  if (root->chanstr == nullptr) {
    kern_log(LOG_ERR, "%s pic %d without rootifd=%p channel str\n", kFn, p->pic_num, static_cast<void *>(root));
    return EINVAL;
  }
  const int bits = str_bits(p);
  for (int i = 0; i < bits; i++)
    if (test_bit(root->chanstr, i)) clear_bit(ctx->pic_chanstr, i);
  return 0;
}

int pic_pfe_pic_context_op(ifd_t *ifd, int op, void *arg, void *out) {
  static const char kFn[] = "pic_pfe_pic_context_op";
  struct pic *p = ifd != nullptr ? pic_of(ifd) : nullptr;
  struct pic_context *ctx = pic_pfe_pic_context(p);
  if (ifd == nullptr || ctx == nullptr) {
    kern_log(LOG_CRIT, "%s %d can't find pic context for ifd(%s)'s pic. \n", kFn, 1825,
             ifd != nullptr ? ifd->ifd_name : "");
    if (out != nullptr) {
      if (op == PIC_CTX_CHANSTR || op == PIC_CTX_IFDSTR) *static_cast<uint8_t **>(out) = nullptr;
      else *static_cast<int *>(out) = 0;
    }
    return ENOENT;
  }
  ifd_t *rootifd = if_pfe_get_root_ctlr(ifd);
  if (rootifd == nullptr) {
    kern_log(LOG_CRIT, "%s %d can't find root ifd for ifd(%s). \n", kFn, 1837, ifd->ifd_name);
    return ENOENT;
  }
  if (ctx->root_count > 1 && rootifd->ifd_port >= ctx->root_count) {
    kern_log(LOG_CRIT, "%s %d: invalid root ifd index=%d. ifd=%s root=%s\n", kFn, 1847, rootifd->ifd_port,
             ifd->ifd_name, rootifd->ifd_name);
    return EINVAL;
  }
  struct pic_root_ifd *r = pic_pfe_marbin_get_root_ifd(p, ifd);
  if (r == nullptr) {
    kern_log(LOG_CRIT, "%s %d: op=%d ifd(%s(%d)) root ifd not found.\n", kFn, 1859, op, ifd->ifd_name, ifd->ifd_index);
    return ENOENT;
  }
  const bool is_free = r->state == PIC_ROOT_FREE;
  if (ctx->root_count == 1 && ((op == PIC_CTX_DEL_ROOTIFD && is_free) || (op == PIC_CTX_ADD_ROOTIFD && !is_free))) {
    if (pic_pfe_trace_enabled) kern_log(LOG_INFO, "%s %d: %s op=%d NO-op\n", kFn, 1876, ifd->ifd_name, op);
    return 0;
  }
  if (op != PIC_CTX_ADD_ROOTIFD && is_free) {
    kern_log(LOG_CRIT, "%s %d: op=%d ifd(%s(%d)) root ifd not found.\n", kFn, 1883, op, ifd->ifd_name, ifd->ifd_index);
    return ENOENT;
  }
  switch (op) {
    case PIC_CTX_CHANSTR:
      if (out == nullptr) return EINVAL;
      *static_cast<uint8_t **>(out) = r->chanstr;
      return 0;
    case PIC_CTX_IFDSTR:
      if (out == nullptr) return EINVAL;
      *static_cast<uint8_t **>(out) = r->ifdstr;
      return 0;
    case PIC_CTX_SET_CHANS_IN_USE:
      if (arg == nullptr) return EINVAL;
      r->chans_in_use = *static_cast<int *>(arg);
      return 0;
    case PIC_CTX_SET_IFDS_IN_USE:
      if (arg == nullptr) return EINVAL;
      r->ifds_in_use = *static_cast<int *>(arg);
      return 0;
    case PIC_CTX_CHANS_IN_USE:
      if (out == nullptr) return EINVAL;
      *static_cast<int *>(out) = r->chans_in_use;
      return 0;
    case PIC_CTX_IFDS_IN_USE:
      if (out == nullptr) return EINVAL;
      *static_cast<int *>(out) = r->ifds_in_use;
      return 0;
    case PIC_CTX_ADD_ROOTIFD:
      if (!is_free) {
        kern_log(LOG_CRIT, "%s %d: root ifd index exists. ifd=%s\n", kFn, 1899, ifd->ifd_name);
        return EEXIST;
      }
      trace("%s ifd=%s ADD_ROOTIFD idx=%d\n", kFn, ifd->ifd_name, rootifd->ifd_index);
      // Strings made at creation are kept; only missing ones are made.
      if ((ctx->flags & PIC_CTX_F_ROOT_STRS) && (r->chanstr == nullptr || r->ifdstr == nullptr)) {
        pic_pfe_marbin_deinit_root_ifd(r);
        if (int e = pic_pfe_marbin_init_root_ifd(p, r); e != 0) return e;
      }
      r->state = static_cast<uint8_t>(ctx->root_count == 1 ? 0 : rootifd->ifd_port);
      r->reserved_in_use = r->chans_in_use = r->ifds_in_use = 0;
      return 0;
    case PIC_CTX_DEL_ROOTIFD:
      trace("%s %s DEL_ROOTIFD idx=%d\n", kFn, ifd->ifd_name, rootifd->ifd_index);
      if (ctx->flags & PIC_CTX_F_ROOT_STRS) {
        if (ctx->flags & PIC_CTX_F_PIC_WIDE) (void)pic_pfe_marbin_clear_root_ifd_chan(p, r);
        pic_pfe_marbin_deinit_root_ifd(r);
      }
      r->state = PIC_ROOT_FREE;
      r->reserved_in_use = r->chans_in_use = r->ifds_in_use = 0;
      return 0;
    default:
      kern_log(LOG_ERR, "%s invalid operation(%d) on %s\n", kFn, op, ifd->ifd_name);
      return EINVAL;
  }
}

int pic_pfe_marbin_alloc_failed(struct pic *p, ifd_t *ifd, int op, int used, int limit) {
  static const char kFn[] = "pic_pfe_marbin_alloc_failed";
  if (p == nullptr || ifd == nullptr) return EINVAL;
  if (used < limit) {
    kern_log(LOG_CRIT, "%s: alloc failed. op=%d ifd %s used=%d\n", kFn, op, ifd->ifd_name, used);
    return ENOMEM;
  }
  kern_log(LOG_CRIT, "%s: op=%d free channel unavailable. ifd %s\n", kFn, op, ifd->ifd_name);
  return ENOSPC;
}

// ---- adds and their hooks ----

int pic_pfe_marbin_add_ce(const struct pic_request *req) {
  return add_with_roots(req, "pic_pfe_marbin_add_ce", 244, 12, 0, pic_pfe_marbin_config_ce, nullptr);
}

int pic_pfe_marbin_add_marbin(const struct pic_request *req) {
  return add_with_roots(req, "pic_pfe_marbin_add_marbin", 677, 1, 0, pic_pfe_marbin_config_marbin, nullptr);
}

int pic_pfe_marbin_add_pundar(const struct pic_request *req) {
  struct pic *p = nullptr;
  if (int e = add_with_roots(req, "pic_pfe_marbin_add_pundar", 904, 1, 0, pic_pfe_marbin_config_marbin, &p); e != 0)
    return e;
  // Channels 0 to 15 belong to the PIC itself.
  struct pic_root_ifd *r = &static_cast<struct pic_context *>(p->pic_context)->roots[0];
  if (r->chanstr != nullptr && str_bits(p) >= 16) r->chanstr[0] = r->chanstr[1] = 0xff;
  return 0;
}

int pic_pfe_marbin_add_ct1e1(const struct pic_request *req) {
  return add_with_roots(req, "pic_pfe_marbin_add_ct1e1", 999, 2, PIC_CTX_F_ROOT_STRS | PIC_CTX_F_PIC_WIDE,
                        pic_pfe_marbin_config_marbin, nullptr);
}

int pic_pfe_marbin_add_isdn(const struct pic_request *req) {
  return add_with_roots(req, "pic_pfe_marbin_add_isdn", 1049, 1, 0, pic_pfe_marbin_config_marbin, nullptr);
}

int pic_pfe_marbin_add_caddel(const struct pic_request *req) {
  auto *map = static_cast<uint8_t *>(malloc(kIndexMapLen, M_PIC, M_NOWAIT | M_ZERO));
  if (map == nullptr) return ENOMEM;
  struct pic *p = nullptr;
  if (int e = pic_pfe_add(req, &p); e != 0) {
    free(map, M_PIC);
    return e;
  }
  map[0] = map[1] = map[2] = 0xff;
  map[3] = 0x1;
  p->pic_index_map = map;
  p->pic_config = pic_pfe_marbin_config_caddel;
  return 0;
}

int pic_pfe_marbin_config_ce(int op, struct pic *p, const struct pic_request *req) {
  static const char kFn[] = "pic_pfe_marbin_config_ce";
  if (p == nullptr) {
    kern_log(LOG_CRIT, "%s %d NULL Pic Structure \n", kFn, 192);
    return ENOENT;
  }
  if (op == RTM_OP_DELETE && p->pic_ndevs != 0) {
    kern_log(LOG_CRIT, "%s %d IFD Count non-zero %d \n", kFn, 201, p->pic_ndevs);
    return ENOTEMPTY;
  }
  (void)config_roots(op, p, req);
  return 0;
}

int pic_pfe_marbin_config_marbin(int op, struct pic *p, const struct pic_request *req) {
  if (p == nullptr) return ENOENT;
  return config_roots(op, p, req);
}

int pic_pfe_marbin_config_caddel(int op, struct pic *p, const struct pic_request *req) {
  if (p == nullptr) return ENOENT;
  if (op == RTM_OP_DELETE) {
    if (p->pic_ndevs != 0) return ENOTEMPTY;
    if (p->pic_index_map != nullptr) free(p->pic_index_map, M_PIC);
    p->pic_index_map = nullptr;
  }
  (void)pic_pfe_config_generic(op, p, req);
  return 0;
}

// ---- which devices and units the PIC's peers hear of ----

int pic_pfe_marbin_send_ifd_ipc_ce(const ifd_t *ifd, struct pic_addr addr) {
  return ce_port(ifd->ifd_porttype) && same_pic(ifd, addr) ? 1 : 0;
}

int pic_pfe_marbin_send_ifl_ipc_ce(const ifl_t *ifl, struct pic_addr addr) {
  const ifd_t *d = l2_of(ifl);
  if (d == nullptr) return 0;
  return ce_port(d->ifd_porttype) && same_pic(d, addr) && unit_of(ifl) != 16383 ? 1 : 0;
}

int pic_pfe_marbin_send_ifd_ipc_caddel(const ifd_t *ifd, struct pic_addr addr) {
  const uint16_t t = ifd->ifd_porttype;
  if (caddel_port(t)) return same_pic(ifd, addr) ? 1 : 0;
  return t == 67 || t == 107 ? 1 : 0;
}

int pic_pfe_marbin_send_ifl_ipc_caddel(const ifl_t *ifl, struct pic_addr addr) {
  const ifd_t *d = l2_of(ifl);
  if (d == nullptr) return 0;
  return caddel_port(d->ifd_porttype) && same_pic(d, addr) ? 1 : 0;
}

// ---- ifd operations ----

int pic_pfe_marbin_ifd_op_ce(ifd_t *ifd, int op, void *arg, int *value) {
  return ifd_op_first(fam::ce, ifd, op, arg, value);
}
int pic_pfe_marbin_ifd_op_marbin(ifd_t *ifd, int op, void *arg, int *value) {
  return ifd_op_first(fam::marbin, ifd, op, arg, value);
}
int pic_pfe_marbin_ifd_op_ct1e1(ifd_t *ifd, int op, void *arg, int *value) {
  return ifd_op_first(fam::ct1e1, ifd, op, arg, value);
}
int pic_pfe_marbin_ifd_op_isdn(ifd_t *ifd, int op, void *arg, int *value) {
  return ifd_op_first(fam::isdn, ifd, op, arg, value);
}

int pic_pfe_marbin_ifd_op_caddel(ifd_t *, int, void *, int *) { return 0; }

int pic_pfe_marbin_ifd_op_vimble(ifd_t *ifd, int op, void *, int *) {
  static const char kFn[] = "pic_pfe_marbin_ifd_op_vimble";
  if (ifd == nullptr) return EINVAL;
  switch (op) {
    case PIC_IFD_OP_ALLOC_IFC: {
      if (ifd->ifc == nullptr) return ENOMEM;
      if (ifd->ifc->ifc_sched != nullptr) return 0;
      auto *s = static_cast<struct ifc_sched *>(malloc(sizeof(struct ifc_sched), M_DEVBUF, M_NOWAIT | M_ZERO));
      if (s == nullptr) return ENOMEM;
      s->sched_bitstr = static_cast<uint8_t *>(malloc(PIC_VIMBLE_STR1, M_DEVBUF, M_NOWAIT | M_ZERO));
      s->sched_aux = static_cast<uint8_t *>(malloc(PIC_VIMBLE_STR2, M_DEVBUF, M_NOWAIT | M_ZERO));
      ifd->ifc->ifc_sched = s;
      if (s->sched_bitstr == nullptr || s->sched_aux == nullptr) {
        if_pfe_del_scheduler(ifd);
        return ENOMEM;
      }
      return 0;
    }
    case PIC_IFD_OP_FREE_IFC:
      if (ifd->ifc != nullptr) if_pfe_del_scheduler(ifd);
      return 0;
    default:
      kern_log(LOG_ERR, "%s invalid operation(%d) on %s\n", kFn, op, ifd->ifd_name);
      return EINVAL;
  }
}

}  // extern "C"
