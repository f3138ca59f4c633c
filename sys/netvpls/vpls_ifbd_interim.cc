// interim: the bridging layer's bindings (MAC learning per binding, VLAN
// translation, flooding lists) are not built yet; this keeps the bindings
// of the units' VPLS families with their settings, and reports and
// replicates the explicit ones.

#include "netvpls/vpls_ifbd.h"

#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netvpls/stp_idx.h"
#include "netvpls/vpls_bd.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"


int ifbd_kernel_loglevel_debug;

namespace {

struct vpls_iff_aux *families;
ifbd_t *bindings;  // key order
uint32_t generation_counter;

int key_cmp(const struct vpls_ifbd_key &a, const struct vpls_ifbd_key &b) {
  if (a.ifl != b.ifl) return a.ifl < b.ifl ? -1 : 1;
  if (a.bd_index != b.bd_index) return a.bd_index < b.bd_index ? -1 : 1;
  return 0;
}

void apply(ifbd_t *b, const struct ifbd_params *p) {
  b->vlan = p->vlan;
  b->flags = static_cast<uint16_t>((b->flags & ~p->opt_select) | (p->opts & p->opt_select));
  struct sel {
    uint16_t bit;
    uint8_t flag;
  };
  static constexpr sel kSel[] = {{IFBD_SEL_SETTING1, IFBD_F_SETTING1},
                                 {IFBD_SEL_SETTING2, IFBD_F_SETTING2},
                                 {IFBD_SEL_STP, IFBD_F_STP},
                                 {IFBD_SEL_SEQ, IFBD_F_SEQ},
                                 {IFBD_SEL_SETTING4, IFBD_F_SETTING4}};
  for (const sel &s : kSel) {
    if (p->default_select & s.bit) {
      b->bflags &= static_cast<uint8_t>(~s.flag);
      continue;
    }
    if (!(p->value_select & s.bit)) continue;
    b->bflags |= s.flag;
    switch (s.bit) {
      case IFBD_SEL_SETTING1:
        b->setting1 = p->setting1;
        break;
      case IFBD_SEL_SETTING2:
        b->setting2 = p->setting2;
        break;
      case IFBD_SEL_STP:
        b->stp_index = p->stp_index;
        break;
      case IFBD_SEL_SEQ:
        // A backup takes the master's number; the master adds to its own.
        b->seq = qrv_backup_replicated() ? p->seq : static_cast<uint16_t>(b->seq + p->seq);
        break;
      default:
        b->setting4 = p->setting4;
        break;
    }
  }
  if (p->default_select & IFBD_SEL_SEQ) b->seq = 0;
  if (p->default_select & IFBD_SEL_SETTING4) b->setting4 = 0;
  if (p->default_select & IFBD_SEL_STP) b->stp_index = IFBD_STP_NONE;
  b->setting3 = p->setting3;
}

void unlink(ifbd_t *b) {
  for (ifbd_t **pp = &bindings; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == b) {
      *pp = b->next;
      return;
    }
}

// Announces and replicates a new explicit binding.
void ifbd_create_node(ifbd_t *b) {
  if (!b->explicit_) return;
  (void)rts_ifbd_report(1, b);
  rts_ifbd_ifstate_attach(b);
}

void ifbd_delete_node(ifbd_t *b) {
  unlink(b);
  struct bridge_domain *bd = b->bd;
  if (bd != nullptr) (void)bd_ifbd_detach(bd, b);
  if (b->explicit_) {
    (void)rts_ifbd_report(3, b);
    rts_ifbd_ifstate_detach(b);
  }
  free(b, M_IFBD);
  // A domain marked deleted goes with its last member.
  (void)bd_try_delete(bd);
}

}  // namespace

extern "C" {

struct vpls_iff_aux *vpls_iff_aux_table(uint32_t ifl) {
  for (struct vpls_iff_aux *a = families; a != nullptr; a = a->next)
    if (a->ifl == ifl) return a;
  return nullptr;
}

int vpls_iff_aux_add(const struct vpls_iff_aux *aux) {
  if (vpls_iff_aux_table(aux->ifl) != nullptr) return EEXIST;
  auto *a = static_cast<struct vpls_iff_aux *>(malloc(sizeof(struct vpls_iff_aux), M_IFBD, M_NOWAIT | M_ZERO));
  if (a == nullptr) return ENOMEM;
  *a = *aux;
  a->next = families;
  families = a;
  return 0;
}

void vpls_iff_aux_remove(uint32_t ifl) {
  for (ifbd_t *b = bindings; b != nullptr; b = b->next)
    if (b->key.ifl == ifl) return;
  for (struct vpls_iff_aux **pp = &families; *pp != nullptr; pp = &(*pp)->next)
    if ((*pp)->ifl == ifl) {
      struct vpls_iff_aux *a = *pp;
      *pp = a->next;
      free(a, M_IFBD);
      return;
    }
}

int vpls_ifbd_config(struct vpls_iff_aux *aux, int op, const struct ifbd_params *p, ifbd_t **out) {
  struct vpls_ifbd_key key = p->key;
  key.pad = 0;
  ifbd_t *b = ifbd_lookup(&key, 4);
  switch (op) {
    case 1: {
      if (b != nullptr) return EEXIST;
      struct bridge_domain *bd = bd_lookup_index(key.bd_index);
      if (bd == nullptr) return ENOENT;
      b = static_cast<ifbd_t *>(malloc(sizeof(ifbd_t), M_IFBD, M_NOWAIT | M_ZERO));
      if (b == nullptr) return ENOMEM;
      b->key = key;
      b->explicit_ = 1;
      b->stp_index = IFBD_STP_NONE;
      b->bd = bd;
      b->aux = aux;
      b->value_e = bd->bd_irb;
      apply(b, p);
      b->generation = qrv_backup_replicated() ? p->generation : ++generation_counter;
      ifbd_t **pp = &bindings;
      while (*pp != nullptr && key_cmp((*pp)->key, key) < 0) pp = &(*pp)->next;
      b->next = *pp;
      *pp = b;
      (void)bd_ifbd_attach(bd, b);
      ifbd_create_node(b);
      break;
    }
    case 2:
      if (b == nullptr) return ENOENT;
      apply(b, p);
      rts_ifbd_change(b);
      break;
    case 3:
      if (b == nullptr) return ENOENT;
      ifbd_delete_node(b);
      b = nullptr;
      break;
    default:
      return EOPNOTSUPP;
  }
  if (out != nullptr) *out = b;
  return 0;
}

ifbd_t *ifbd_lookup(const struct vpls_ifbd_key *key, int op) {
  for (ifbd_t *b = bindings; b != nullptr; b = b->next) {
    int c = key_cmp(b->key, *key);
    if (op == 4 && c == 0) return b;
    if (op == 5 && c > 0) return b;
  }
  return nullptr;
}

}  // extern "C"

// interim: a family's bindings are found by walking every binding; the
// bridging layer's per-family tree and its single-domain form are not built.
int vpls_ifbd_auxtree_walk(struct vpls_iff_aux *aux, int (*fn)(ifbd_t *, void *), void *arg) {
  if (aux == nullptr || fn == nullptr) return EINVAL;
  for (ifbd_t *b = bindings, *next; b != nullptr; b = next) {
    next = b->next;
    if (b->key.ifl != aux->ifl) continue;
    if (int r = fn(b, arg)) return r;
  }
  return 0;
}

extern "C" {

struct rts_ifstate *ifbd_get_stp_ifstate(const ifbd_t *b) {
  const uint16_t idx = (b->bflags & IFBD_F_STP) ? b->stp_index : (b->aux != nullptr ? b->aux->stp_index : IFBD_STP_NONE);
  const struct stp_entry *e = idx != IFBD_STP_NONE ? stp_lookup_idx(idx) : nullptr;
  return e != nullptr ? e->ifs : nullptr;
}

void ifbd_destroy_all(void) {
  while (bindings != nullptr) ifbd_delete_node(bindings);
}

}  // extern "C"
