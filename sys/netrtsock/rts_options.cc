// Routing-socket options and rights: the option table, the master and
// slave permission modes with the operation check used by dispatch,
// delivery and object walks, the installation of per-socket filter
// programs, and the list of routes whose resolution a socket asked for.


#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_filter.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_var.h"
#include "sys/libkern.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int rts_rtcb_filter_fail_log;
int last_filter_install_duration;

SYSCTL_INT(_net, OID_AUTO, rts_rtcb_filter_fail_log, CTLFLAG_RW, &rts_rtcb_filter_fail_log, 0,
           "Log rtsocket filter failures");
SYSCTL_INT(_net, OID_AUTO, last_filter_install_duration, CTLFLAG_RD, &last_filter_install_duration, 0,
           "Duration for installing last filter.");

// The resolve layer; absent until the route layer is linked.
extern "C" int rtr_delete(struct rtentry *rt, void *holder) __attribute__((weak));
extern "C" void rtr_detach_nh_ident(struct rtentry *rt) __attribute__((weak));
extern "C" int rtr_is_private(const struct rtentry *rt) __attribute__((weak));

namespace {

// Option names.
enum : int {
  ROUTE_FLAGS = 1,
  ROUTE_IFMULTI = 2,
  ROUTE_SEQ = 3,
  ROUTE_RTSID = 4,
  ROUTE_VERSIONS = 5,
  ROUTE_LOOPMASK = 6,
  ROUTE_ASYNC_MODE = 7,
  ROUTE_SLAVE_MODE = 8,
  ROUTE_SUBTYPES = 9,
  ROUTE_FILTERS = 10,
  ROUTE_MASTER_MODE = 11,
};

#define RTS_ASYNC_IFSTATE 0x01u

// Rights each operation 0-9 needs, in both modes.
constexpr uint8_t rts_slave_public_perms[RTM_N_OPS] = {1, 3, 3, 3, 1, 1, 3, 3, 3, 3};
constexpr uint8_t rts_master_public_perms[RTM_N_OPS] = {1, 3, 3, 3, 1, 1, 3, 3, 3, 3};

// The ROUTE_FILTERS argument.
struct route_filters_arg {
  uint32_t flags_lo, flags_hi;
  uint32_t install_lo, install_hi;
  uint32_t remove_lo, remove_hi;
  uint32_t prog[RTM_N_KINDS];
};
static_assert(sizeof(route_filters_arg) == 220);

uint64_t u64_of(uint32_t lo, uint32_t hi) { return (static_cast<uint64_t>(hi) << 32) | lo; }

const char *proc_name() {
  return curthread != nullptr && curthread->td_proc != nullptr ? curthread->td_proc->p_comm : "";
}

template <typename T>
int copy_in(struct sockopt *sopt, T *v) {
  return sooptcopyin(sopt, v, sizeof *v, sizeof *v);
}

// Copies one program in from user space: header first, then header and
// body. NULL with *error set on failure; a zero address gives NULL, 0.
void *program_in(uint32_t uaddr, size_t *lenp, int *error) {
  *error = 0;
  if (uaddr == 0) return nullptr;
  const void *u = reinterpret_cast<const void *>(static_cast<uintptr_t>(uaddr));
  struct rts_filter_hdr h;
  if ((*error = copyin(u, &h, sizeof h)) != 0) return nullptr;
  size_t len = sizeof h + h.rfh_len;
  void *buf = malloc(len, M_TEMP, M_WAITOK);
  if ((*error = copyin(u, buf, len)) != 0) {
    free(buf, M_TEMP);
    return nullptr;
  }
  *lenp = len;
  return buf;
}

// Asynchronous interface-state mode reads the change queue through a
// client of the socket's own (rtsock_async.cc).
int setasyncmode(struct rtcb *rp, uint32_t flags) {
  if (flags == rp->rtcb_async) return 0;
  return rts_setasyncmode(rp, flags);
}

int ctl_set(struct rtcb *rp, struct sockopt *sopt) {
  int error;
  switch (sopt->sopt_name) {
    case ROUTE_FLAGS: {
      uint64_t v;
      if ((error = copy_in(sopt, &v)) != 0) return error;
      // In asynchronous mode the subscriptions are the client's interests.
      if (rp->rtcb_async & RTS_ASYNC_IFSTATE)
        return rts_setasyncflags(rp, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32), rp->rtcb_async);
      return rts_setflags(rp, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32));
    }
    case ROUTE_IFMULTI: {
      uint8_t v[8];
      if ((error = copy_in(sopt, &v)) != 0) return error;
      if (rp->rtcb_proto == 0) return EPROTOTYPE;
      return rts_setifmulti(rp, v);
    }
    case ROUTE_SEQ: {
      uint32_t v;
      if ((error = copy_in(sopt, &v)) != 0) return error;
      rp->rtcb_seq = v - 1;
      return 0;
    }
    case ROUTE_RTSID: {
      uint8_t v;
      if ((error = copy_in(sopt, &v)) != 0) return error;
      rp->rtcb_rtsid = v;
      return 0;
    }
    case ROUTE_LOOPMASK: {
      uint64_t v;
      if ((error = copy_in(sopt, &v)) != 0) return error;
      rp->rtcb_loopmask = v;
      return 0;
    }
    case ROUTE_ASYNC_MODE: {
      uint32_t v;
      if ((error = copy_in(sopt, &v)) != 0) return error;
      return setasyncmode(rp, v);
    }
    case ROUTE_SLAVE_MODE:
    case ROUTE_MASTER_MODE: {
      uint32_t v;
      if ((error = copy_in(sopt, &v)) != 0) return error;
      return sopt->sopt_name == ROUTE_SLAVE_MODE ? rts_setslavemode(rp, v) : rts_setmastermode(rp, v);
    }
    case ROUTE_SUBTYPES: {
      struct rts_subtype_opt v;
      if ((error = copy_in(sopt, &v)) != 0) return error;
      return rts_setsubtypes(rp, &v);
    }
    case ROUTE_FILTERS: {
      route_filters_arg v;
      if ((error = copy_in(sopt, &v)) != 0) return error;
      int start = ticks;
      error = rts_set_filter_flags(rp, &v);
      last_filter_install_duration = ticks - start;
      return error;
    }
    default:
      return ENOPROTOOPT;
  }
}

int ctl_get(struct rtcb *rp, struct sockopt *sopt) {
  switch (sopt->sopt_name) {
    case ROUTE_FLAGS:
      return sooptcopyout(sopt, &rp->rtcb_flags, sizeof rp->rtcb_flags);
    case ROUTE_SEQ: {
      uint32_t v = rp->rtcb_seq + 1;
      return sooptcopyout(sopt, &v, sizeof v);
    }
    case ROUTE_RTSID:
      return sooptcopyout(sopt, &rp->rtcb_rtsid, sizeof rp->rtcb_rtsid);
    case ROUTE_VERSIONS:
      return sooptcopyout(sopt, rts_versions, sizeof rts_versions);
    case ROUTE_LOOPMASK:
      return sooptcopyout(sopt, &rp->rtcb_loopmask, sizeof rp->rtcb_loopmask);
    case ROUTE_ASYNC_MODE:
      return sooptcopyout(sopt, &rp->rtcb_async, sizeof rp->rtcb_async);
    case ROUTE_SUBTYPES: {
      struct rts_subtype_opt v;
      int error = copy_in(sopt, &v);
      if (error != 0) return error;
      if ((error = rts_getsubtypes(rp, &v)) != 0) return error;
      return sooptcopyout(sopt, &v, sizeof v);
    }
    default:
      return ENOPROTOOPT;
  }
}

}  // namespace

extern "C" int rts_ctloutput(struct socket *so, struct sockopt *sopt) {
  auto *rp = static_cast<struct rtcb *>(so->so_pcb);
  if (sopt->sopt_level != AF_ROUTE || rp == nullptr) return EINVAL;
  if (sopt->sopt_dir == SOPT_SET) return ctl_set(rp, sopt);
  if (sopt->sopt_dir == SOPT_GET) return ctl_get(rp, sopt);
  return 0;
}

// ---- permission modes ---------------------------------------------------------

extern "C" int rts_setslavemode(struct rtcb *rp, uint32_t value) {
  uint32_t low = value & 0xf;
  if (value >= 32 || (low != 12 && low != 13 && low != 15)) return EINVAL;
  rp->rtcb_slave_perms = static_cast<uint8_t>(value);
  return 0;
}

extern "C" int rts_setmastermode(struct rtcb *rp, uint32_t value) {
  uint32_t low = value & 0xf;
  if (value >= 16 || (low != 12 && low != 15)) return EINVAL;
  rp->rtcb_master_perms = static_cast<uint8_t>(value);
  return 0;
}

extern "C" void rts_rtcb_filter_fail(const struct rtcb *rp, int priv, int op) {
  kern_log(LOG_ERR, "%s:Filter fail for tcb=0x%p, private=%d, op=%d, slave_perms=0x%x, required=0x%x\n",
           "rts_rtcb_op_ok", static_cast<const void *>(rp), priv, op, rp->rtcb_slave_perms,
           rts_slave_public_perms[op]);
}

extern "C" int rts_rtcb_op_ok(struct rtcb *rp, int priv, int op) {
  if (rp == nullptr || priv) return 1;
  if (op < 0 || op >= RTM_N_OPS)
    panic("Assertion %s (file %s, line %d) failed!", "op < RTM_N_OPS", __FILE__, __LINE__);
  const uint8_t slave_need = rts_slave_public_perms[op], master_need = rts_master_public_perms[op];
  if ((qrv_cap_p->sys_master || qrv_cap_p->sys_backup) && !qrv_backup_replicated()) {
    if (rp->rtcb_slave_failed && (rp->rtcb_slave_perms & RTS_PERM_SLAVE_ON_MASTER) &&
        (rp->rtcb_slave_perms & slave_need) != slave_need)
      return 0;
    if ((rp->rtcb_master_perms & master_need) != master_need) {
      kern_log(LOG_ERR, "%s : master perms not sufficient..\n", "rts_rtcb_op_ok");
      return 0;
    }
    return 1;
  }
  if ((rp->rtcb_slave_perms & slave_need) == slave_need) return 1;
  rp->rtcb_slave_failed = 1;
  if (rts_rtcb_filter_fail_log) rts_rtcb_filter_fail(rp, priv, op);
  return 0;
}

// The rights check of a change, without marking or logging a failed one:
// what the delivery of configured secrets asks of a reader. A socket
// without privilege may change nothing, whatever its modes.
extern "C" int rts_rtcb_may_modify(const struct rtcb *rp) {
  if (rp == nullptr) return 1;
  if (!(rp->rtcb_flags & RTCB_F_PRIV)) return 0;
  const uint8_t slave_need = rts_slave_public_perms[RTM_OP_CHANGE], master_need = rts_master_public_perms[RTM_OP_CHANGE];
  if ((qrv_cap_p->sys_master || qrv_cap_p->sys_backup) && !qrv_backup_replicated()) {
    if (rp->rtcb_slave_failed && (rp->rtcb_slave_perms & RTS_PERM_SLAVE_ON_MASTER) &&
        (rp->rtcb_slave_perms & slave_need) != slave_need)
      return 0;
    return (rp->rtcb_master_perms & master_need) == master_need;
  }
  return (rp->rtcb_slave_perms & slave_need) == slave_need;
}

extern "C" int rts_rtcb_read_mode(const struct rtcb *rp) {
  return qrv_backup_replicated() && !(rp->rtcb_slave_perms & RTS_PERM_READ);
}

extern "C" int rts_filter_sync(struct rtcb *rp, void *obj, int type) {
  if (rp == nullptr || (rp->rtcb_policy == nullptr && rp->rtcb_filters == nullptr)) return 1;
  int r = 1;
  if (rp->rtcb_policy != nullptr) {
    struct rts_policy_set *set = rp->rtcb_policy->rp_set;
    if (set == nullptr || type < 0 || type >= RTM_N_TYPES || !((set->rpset_msg.rmf_bitmap[type / 8] >> (type % 8)) & 1) ||
        set->rpset_msg.rmf_prog[type] == nullptr)
      return 0;
    r = rts_filter(obj, set->rpset_msg.rmf_prog[type], rp);
  }
  if (r > 0 && rp->rtcb_filters != nullptr) {
    const char *want = rts_msg_base_struct_name(type);
    for (int k = 0; want != nullptr && k < RTM_N_KINDS; k++) {
      const char *name = rts_base_struct_name(k);
      if (name == nullptr || strcmp(name, want) != 0) continue;
      if (((rp->rtcb_filters->rfs_mask >> k) & 1) && rp->rtcb_filters->rfs_prog[k] != nullptr)
        r = rts_filter(obj, rp->rtcb_filters->rfs_prog[k], rp);
      break;
    }
  }
  if (r < 0) {
    kern_log(LOG_ERR, "%s : Malformed filter for msg_type %x\n", "rts_filter_sync", type);
    r = 0;
  }
  return r;
}

extern "C" int rts_rtcb_sync_op_ok(struct rtcb *rp, int priv, int op, void *obj, int type) {
  return rts_rtcb_op_ok(rp, priv, op) && rts_filter_sync(rp, obj, type) > 0;
}

// ---- filter sets --------------------------------------------------------------

extern "C" void rts_filter_free(struct rtcb *rp, uint64_t mask) {
  struct rts_filter_set *fs = rp->rtcb_filters;
  if (fs == nullptr) return;
  for (int k = 0; k < RTM_N_KINDS; k++) {
    if (!((mask >> k) & 1) || fs->rfs_prog[k] == nullptr) continue;
    rts_filter_prog_free(fs->rfs_prog[k]);
    fs->rfs_prog[k] = nullptr;
  }
  fs->rfs_mask &= ~mask;
  if ((mask & RTCB_F_KINDS) == RTCB_F_KINDS) {
    free(fs, M_TEMP);
    rp->rtcb_filters = nullptr;
  }
}

extern "C" int rts_set_filter_flags(struct rtcb *rp, const void *argp) {
  if (argp == nullptr) {
    (void)rts_setflags(rp, static_cast<uint32_t>(rp->rtcb_flags & ~RTCB_F_KINDS),
                       static_cast<uint32_t>((rp->rtcb_flags & ~RTCB_F_KINDS) >> 32));
    rts_filter_free(rp, RTCB_F_KINDS);
    return 0;
  }
  const auto *arg = static_cast<const route_filters_arg *>(argp);
  int error = rts_setflags(rp, arg->flags_lo, arg->flags_hi);
  if (error != 0) {
    printf("Err = %d\n", error);
    return error;
  }
  const uint64_t install = u64_of(arg->install_lo, arg->install_hi) & RTCB_F_KINDS;
  const uint64_t remove = u64_of(arg->remove_lo, arg->remove_hi) & RTCB_F_KINDS;
  struct rts_filter_prog *progs[RTM_N_KINDS] = {};
  for (int k = 0; k < RTM_N_KINDS && error == 0; k++) {
    if (!((install >> k) & 1)) continue;
    size_t len = 0;
    void *raw = program_in(arg->prog[k], &len, &error);
    if (raw == nullptr) continue;
    progs[k] = rts_filter_prep_fields(rts_base_struct_name(k), raw, len);
    free(raw, M_TEMP);
    if (progs[k] == nullptr) error = EINVAL;
  }
  if (error != 0) {
    for (auto *p : progs)
      if (p != nullptr) rts_filter_prog_free(p);
    return error;
  }
  if (rp->rtcb_filters == nullptr)
    rp->rtcb_filters = static_cast<struct rts_filter_set *>(malloc(sizeof(struct rts_filter_set), M_TEMP,
                                                                   M_WAITOK | M_ZERO));
  struct rts_filter_set *fs = rp->rtcb_filters;
  uint64_t installed = 0;
  for (int k = 0; k < RTM_N_KINDS; k++) {
    if (!(((remove | install) >> k) & 1)) continue;
    if (fs->rfs_prog[k] != nullptr) rts_filter_prog_free(fs->rfs_prog[k]);
    fs->rfs_prog[k] = progs[k];
    if (progs[k] != nullptr) installed |= 1ull << k;
  }
  fs->rfs_mask = (fs->rfs_mask & ~remove & ~install) | installed;
  return 0;
}

// ---- routes whose resolution the socket asked for -------------------------------

extern "C" int rtcb_add_route(struct rtcb *rp, struct rtentry *rt, void *holder) {
  if (rt == nullptr || holder == nullptr) return EINVAL;
  for (struct rts_resolve_node *n = rp->rtcb_routes; n != nullptr; n = n->rrn_next)
    if (n->rrn_route == rt) return EEXIST;
  auto *n = static_cast<struct rts_resolve_node *>(malloc(sizeof(struct rts_resolve_node), M_RTABLE, M_NOWAIT | M_ZERO));
  if (n == nullptr) return ENOMEM;
  n->rrn_route = rt;
  n->rrn_holder = holder;
  n->rrn_next = rp->rtcb_routes;
  if (n->rrn_next != nullptr) n->rrn_next->rrn_prevp = &n->rrn_next;
  n->rrn_prevp = &rp->rtcb_routes;
  rp->rtcb_routes = n;
  return 0;
}

namespace {
void unlink_route(struct rts_resolve_node *n) {
  *n->rrn_prevp = n->rrn_next;
  if (n->rrn_next != nullptr) n->rrn_next->rrn_prevp = n->rrn_prevp;
  free(n, M_RTABLE);
}
}  // namespace

extern "C" void rtcb_delete_route(struct rtcb *rp, struct rtentry *rt) {
  for (struct rts_resolve_node *n = rp->rtcb_routes; n != nullptr; n = n->rrn_next)
    if (n->rrn_route == rt) {
      unlink_route(n);
      return;
    }
}

extern "C" void rtcb_delete_allroutes(struct rtcb *rp) {
  while (struct rts_resolve_node *n = rp->rtcb_routes) {
    bool priv = rtr_is_private != nullptr && rtr_is_private(n->rrn_route);
    if (!(qrv_backup_replicated() && !priv)) {
      if (rtr_delete != nullptr) (void)rtr_delete(n->rrn_route, n->rrn_holder);
    } else if (rtr_detach_nh_ident != nullptr) {
      rtr_detach_nh_ident(n->rrn_route);
    }
    unlink_route(n);
  }
}
