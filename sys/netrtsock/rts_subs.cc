// Routing-socket subscriptions and the delivery of kernel messages: the
// per-kind socket lists, the option that turns kinds on and off (with the
// registration of each kind's reporter while the kind has subscribers),
// and the two delivery routines with their per-socket sequence numbers.

#include "netrtsock/rts_subs.h"

#include "idl/rts_idl.h"
#include "netrtsock/rts_dispatch.h"
#include "netrtsock/rts_filter.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_var.h"
#include "sys/libkern.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct rts_list rts_lists[RTM_N_KINDS];

// Hooks of the layers that stop listening for other sockets' kinds; both
// belong to layers not built yet and are simply absent until then.
extern "C" int rts_plevsetevents(struct rtcb *rp) __attribute__((weak));
extern "C" void rts_pfe_dwn_map_delete_listener(struct rtcb *rp) __attribute__((weak));

namespace {

// Bits set in each nibble value.
constexpr uint8_t rts_bitcnt[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

int bitcount(uint64_t v) {
  int n = 0;
  for (; v != 0; v >>= 4) n += rts_bitcnt[v & 0xf];
  return n;
}

bool refused_kind(int k) { return k == 40 || k == 43 || k == 48; }

rts_kind_reg_t kind_regs[RTM_N_KINDS];

// The list a kind's reporter is registered with.
struct rts_list *reporter_list(int kind) { return &rts_lists[kind == 39 ? 6 : kind]; }

void kind_register(int kind, int flag) {
  if (kind_regs[kind] != nullptr) (void)kind_regs[kind](flag, reporter_list(kind));
}

const char *proc_name() {
  return curthread != nullptr && curthread->td_proc != nullptr ? curthread->td_proc->p_comm : "";
}
pid_t proc_pid() { return curthread != nullptr && curthread->td_proc != nullptr ? curthread->td_proc->p_pid : 0; }

rts_nodes_t &nodes(struct rts_list *l) { return rts_nodes_t::of(l->rl_nodes); }

// Rules a and b: family and loop suppression.
bool passes_family_loop(const struct rts_subnode *n, int family, int type) {
  if (family != 0 && n->rsn_family != 0 && n->rsn_family != family) return false;
  struct rtcb *cur = rts_current_rtcb();
  if (cur != nullptr && n->rsn_rtcb->rtcb_pid == cur->rtcb_pid) {
    const struct rtcb *rp = n->rsn_rtcb;
    return (rp->rtcb_loopmask & (1ull << (type % 64))) != 0 || (rp->rtcb_flags & RTCB_F_SEEOWN) != 0;
  }
  return true;
}

// Rules f and g: the policy's and the socket's filter programs.
bool passes_filters(struct rtcb *rp, int fkind, void *obj) {
  if (fkind < 0 || fkind >= RTS_NO_FILTER) return true;
  if (rp->rtcb_policy != nullptr && rp->rtcb_policy->rp_set != nullptr) {
    struct rts_policy_set *set = rp->rtcb_policy->rp_set;
    if ((set->rpset_kinds >> fkind) & 1) {
      int r = rts_filter(obj, set->rpset_kind_prog[fkind], rp);
      if (r == 0) return false;
      if (r < 0) kern_log(LOG_ERR, "%s : Malformed policy filter for obj_type %x\n", "rts_input", fkind);
    }
  }
  struct rts_filter_set *fs = rp->rtcb_filters;
  if (fs != nullptr && ((fs->rfs_mask >> fkind) & 1) && fs->rfs_prog[fkind] != nullptr) {
    int r = rts_filter(obj, fs->rfs_prog[fkind], rp);
    if (r == 0) return false;
    if (r < 0) kern_log(LOG_ERR, "%s : Malformed filter %x\n", "rts_input", fkind);
  }
  return true;
}

// Rules a-g of one node.
bool receives(const struct rts_subnode *n, int family, int type, int priv, int lrid, int fkind, void *obj,
              const struct mbuf *m) {
  if (!passes_family_loop(n, family, type)) return false;
  if (n->rsn_subtypes != 0 && !rts_wants_subtype(n, type, m)) return false;
  if (!lr_rtcb_match(lrid, n->rsn_rtcb)) return false;
  if (!rts_rtcb_op_ok(n->rsn_rtcb, priv, RTM_OP_GET)) return false;
  return passes_filters(n->rsn_rtcb, fkind, obj);
}

uint32_t sender_for(const struct rtcb *receiver) {
  struct rtcb *cur = rts_current_rtcb();
  if (cur == nullptr) return 1;
  return receiver->rtcb_pid == cur->rtcb_pid ? 0 : cur->rtcb_rtsid;
}

void deliver_legacy(struct rtcb *rp, struct mbuf *m) {
  auto *h = mtod(m, struct rts_hdr_legacy *);
  h->rtm_seq = rp->rtcb_seq;
  h->rtm_sender = sender_for(rp);
  m->m_flags |= M_EOR;
  rts_count_sent(rp, h->rtm_type, h->rtm_op, static_cast<uint32_t>(m->m_pkthdr.len));
  rts_append_record(rp, m);
}

}  // namespace

extern "C" void rts_lists_init(void) {
  for (auto &l : rts_lists) {
    nodes(&l).init();
    l.rl_count = 0;
  }
}

extern "C" void rts_kind_reg_set(int kind, rts_kind_reg_t fn) {
  if (kind >= 0 && kind < RTM_N_KINDS) kind_regs[kind] = fn;
}

extern "C" rts_kind_reg_t rts_kind_reg_get(int kind) {
  return kind >= 0 && kind < RTM_N_KINDS ? kind_regs[kind] : nullptr;
}

extern "C" int lr_rtcb_match(int lrid, const struct rtcb *rp) {
  int so_lr = rp->rtcb_socket != nullptr ? rp->rtcb_socket->so_lrid : SO_LRID_NONE;
  return so_lr == SO_LRID_NONE || lrid == SO_LRID_NONE || so_lr == lrid;
}

extern "C" int rts_setflags(struct rtcb *rp, uint32_t lo, uint32_t hi) {
  const uint64_t old = rp->rtcb_flags;
  uint64_t nv = (static_cast<uint64_t>(hi) << 32) | lo;
  nv = (nv & ~RTCB_F_PRIV) | (old & RTCB_F_PRIV);
  const uint64_t on = nv & ~old & RTCB_F_KINDS, off = old & ~nv & RTCB_F_KINDS;

  // Nodes for the kinds turned on, taken in advance.
  struct rts_subnode *spare = nullptr;
  for (int need = bitcount(on) - bitcount(off); need > 0; need--) {
    auto *n = static_cast<struct rts_subnode *>(malloc(sizeof(struct rts_subnode), M_PCB, M_WAITOK | M_ZERO));
    if (n == nullptr) panic("Assertion %s (file %s, line %d) failed!", "rtcbl != NULL", __FILE__, __LINE__);
    n->rsn_next = spare;
    spare = n;
  }

  for (struct rts_subnode **pp = &rp->rtcb_subs; *pp != nullptr;) {
    struct rts_subnode *n = *pp;
    if (!((off >> n->rsn_kind) & 1)) {
      pp = &n->rsn_next;
      continue;
    }
    *pp = n->rsn_next;
    const int k = n->rsn_kind;
    struct rts_list *l = &rts_lists[k];
    nodes(l).remove(n);
    l->rl_count--;
    if (k == 36 && rts_plevsetevents != nullptr) rts_plevsetevents(rp);
    if (k == 37 && rts_pfe_dwn_map_delete_listener != nullptr) rts_pfe_dwn_map_delete_listener(rp);
    *n = {};
    n->rsn_next = spare;
    spare = n;
    if (l->rl_count == 0) kind_register(k, 1);
  }

  for (int k = 0; k < RTM_N_KINDS; k++) {
    if (!((on >> k) & 1)) continue;
    // Key material and PKCS results go to privileged sockets only.
    if (refused_kind(k) || ((k == 17 || k == 26) && (old & RTCB_F_PRIV) == 0)) {
      kern_log(LOG_NOTICE, "rts_setflags: unsupported rtsock type (%u) ignored, pid %d (%s)\n", k, proc_pid(),
               proc_name());
      nv &= ~(1ull << k);
      continue;
    }
    struct rts_list *l = &rts_lists[k];
    if (l->rl_count == 0) kind_register(k, 0);
    struct rts_subnode *n = spare;
    if (n == nullptr) panic("Assertion %s (file %s, line %d) failed!", "rtcbl != NULL", __FILE__, __LINE__);
    spare = n->rsn_next;
    *n = {};
    n->rsn_rtcb = rp;
    n->rsn_kind = static_cast<uint8_t>(k);
    n->rsn_family = rp->rtcb_proto;
    n->rsn_lrid = rp->rtcb_lrid;
    n->rsn_next = rp->rtcb_subs;
    rp->rtcb_subs = n;
    nodes(l).insert_tail(n);
    l->rl_count++;
  }
  rp->rtcb_flags = nv;
  while (spare != nullptr) {
    struct rts_subnode *n = spare;
    spare = n->rsn_next;
    free(n, M_PCB);
  }
  return 0;
}

extern "C" int rts_list_wants(struct rts_list *list, int family, int type) {
  for (struct rts_subnode *n = nodes(list).first(); n != nullptr; n = rts_nodes_t::next(n))
    if (passes_family_loop(n, family, type)) return 1;
  return 0;
}

extern "C" void rts_bumpseq(struct rts_list *list, int family, int type) {
  for (struct rts_subnode *n = nodes(list).first(); n != nullptr; n = rts_nodes_t::next(n))
    if (passes_family_loop(n, family, type)) n->rsn_rtcb->rtcb_seq++;
}

extern "C" int rts_input(struct mbuf *m, int family, struct rts_list *list, int lrid, int fkind, void *obj) {
  auto *h = mtod(m, struct rts_hdr_legacy *);
  h->rtm_magic = 0;
  const int type = h->rtm_type, priv = h->rtm_flags & RTM_F_PRIVATE;
  const int len = m->m_pkthdr.len;
  rts_noncontig_check("rts_input", m);
  struct rtcb *last = nullptr;
  for (struct rts_subnode *n = nodes(list).first(); n != nullptr; n = rts_nodes_t::next(n)) {
    if (!receives(n, family, type, priv, lrid, fkind, obj, m)) continue;
    struct rtcb *rp = n->rsn_rtcb;
    rp->rtcb_seq++;
    if (rts_input_checkspace(rp, len) != 0) continue;
    if (last != nullptr) {
      struct mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
      if (c != nullptr && (c->m_flags & M_EXT)) c = m_pullup(c, RTS_HDR_LEN);
      if (c != nullptr) deliver_legacy(last, c);
    }
    last = rp;
  }
  if (last != nullptr)
    deliver_legacy(last, m);
  else
    m_freem(m);
  return 0;
}

extern "C" int rts_input_idl(struct mbuf *mem, int family, struct rts_list *list, int lrid, int fkind, void *obj) {
  struct rts_msg msg;
  rtsm_msg(mem, &msg);
  auto *hdr = static_cast<struct rts_hdr *>(msg.u.ptr);
  const int type = hdr->type, priv = hdr->flags & RTM_F_PRIVATE;
  for (struct rts_subnode *n = nodes(list).first(); n != nullptr; n = rts_nodes_t::next(n)) {
    if (!receives(n, family, type, priv, lrid, fkind, obj, nullptr)) continue;
    struct rtcb *rp = n->rsn_rtcb;
    rp->rtcb_seq++;
    (void)rts_sockappendmsg(&msg, 1, rp);
  }
  rtsm_mbuf_free(mem);
  return 0;
}
