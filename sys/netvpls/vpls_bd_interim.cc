// interim: the bridging layer is not built yet; bridge domains live in a
// small table that requests and tests fill, and the domain walks read it.
// Slots never move, so a domain's record slot stays where it is.

#include "netvpls/vpls_bd_interim.h"

#include "idl/bdopt_idl.h"
#include "idl/rts_idl.h"
#include "net/nh_mcast.h"
#include "net/route.h"
#include "netrtsock/rtsock_bd.h"
#include "sys/errno.h"
#include "sys/libkern.h"

int bd_kern_log;

namespace {

struct bridge_domain domains[BD_INTERIM_MAX];
uint8_t held[(BD_INDEX_NONE + 1) / 8];  // indexes of deleted domains not yet released

bool is_held(uint16_t i) { return (held[i / 8] >> (i % 8)) & 1; }
void set_held(uint16_t i, bool on) {
  if (on)
    held[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  else
    held[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
}

bool has_member(const bridge_domain &bd, uint32_t index) {
  for (uint32_t i = 0; i < bd.bd_nmembers; i++)
    if (bd.bd_members[i] == index) return true;
  return false;
}

struct bridge_domain *free_slot() {
  for (auto &d : domains)
    if (!d.bd_used) return &d;
  return nullptr;
}

int key_cmp(const bridge_domain &d, const uint8_t *key) {
  uint8_t k[BD_KEYLEN];
  bd_make_key(d.bd_table_id, d.bd_name, k);
  return memcmp(k, key, BD_KEYLEN);
}

void apply(struct bridge_domain *bd, const struct bd_attrs *a) {
  const char *keep = bd->bd_attr.long_name;
  bd->bd_attr = *a;
  bd->bd_attr.long_name = keep;
}

int pointchange(struct bridge_domain *bd, struct rts_msg_info **info, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (info == nullptr || info[i] == nullptr || info[i]->type < 0x8000001 || info[i]->type > 0x8000005) return EINVAL;
  for (uint32_t i = 0; i < count; i++) {
    const rts_msg_info &r = *info[i];
    switch (r.type) {
      case 0x8000001:
        bd->bd_filters[0] = r.u.bdtlv_filter_index.filt1;
        bd->bd_filters[1] = r.u.bdtlv_filter_index.filt2;
        for (int f = 0; f < 4; f++) bd->bd_filters[2 + f] = r.u.bdtlv_filter_index.filters[f];
        break;
      case 0x8000002:
        bd->bd_attr.value_a = static_cast<uint16_t>(bd->bd_attr.value_a + r.u.bdtlv_sequence_no.incr);
        break;
      case 0x8000003:
        bd->bd_attr.cfg = static_cast<uint16_t>((bd->bd_attr.cfg & ~r.u.bdtlv_config_flags.mask) |
                                                (r.u.bdtlv_config_flags.flags & r.u.bdtlv_config_flags.mask));
        break;
      case 0x8000004:
        bd->bd_attr.state = static_cast<uint16_t>((bd->bd_attr.state & ~r.u.bdtlv_state_flags.mask) |
                                                  (r.u.bdtlv_state_flags.flags & r.u.bdtlv_state_flags.mask));
        break;
      default:
        bd->bd_attr.value_b = r.u.bdtlv_max_l2addr.max;
        break;
    }
  }
  return 0;
}

void changed(struct bridge_domain *bd) {
  (void)rts_bd_report(2, bd);
  rts_bd_ifstate_change(bd);
}

}  // namespace

extern "C" {

int bd_interim_add(const struct bridge_domain *bd) {
  if (bd_lookup_index(bd->bd_index) != nullptr) return EEXIST;
  struct bridge_domain *slot = free_slot();
  if (slot == nullptr || bd->bd_nmembers > BD_INTERIM_MEMBERS) return ENOSPC;
  *slot = *bd;
  slot->bd_used = 1;
  return 0;
}

void bd_interim_clear(void) {
  for (auto &d : domains) d = {};
  memset(held, 0, sizeof held);
}

struct bridge_domain *bd_lookup_index(uint16_t index) {
  for (auto &d : domains)
    if (d.bd_used && d.bd_index == index) return &d;
  return nullptr;
}

uint16_t irb_ifl_get_table(const ifl_t *ifl) {
  const struct bridge_domain *bd = irb_ifl_get_bd(ifl);
  return bd != nullptr ? bd->bd_table_id : 0xffff;
}

struct bridge_domain *irb_ifl_get_bd(const ifl_t *ifl) {
  for (auto &d : domains)
    if (d.bd_used && d.bd_irb == ifl) return &d;
  return nullptr;
}

uint32_t vpls_rtb_flags(const struct rtb *rtb) {
  for (auto &d : domains)
    if (d.bd_used && d.bd_table_id == rtb->rtb_id) return d.bd_vpls_flags;
  return 0;
}

void bd_make_key(uint16_t table_id, const char *name, uint8_t key[BD_KEYLEN]) {
  memset(key, 0, BD_KEYLEN);
  memcpy(key, &table_id, 2);
  strncpy(reinterpret_cast<char *>(key + 2), name, BD_NAMESIZ - 1);
}

int bd_alloc_index(uint16_t index, const char *name, uint16_t table_id, const struct bd_attrs *a,
                   struct bridge_domain **out) {
  if (name == nullptr || name[0] == '\0') return EINVAL;
  uint8_t key[BD_KEYLEN];
  bd_make_key(table_id, name, key);
  if (bd_get_by_key(key) != nullptr) return EEXIST;
  if (index == BD_INDEX_NONE) {
    for (uint16_t i = 1; i < BD_INDEX_NONE && index == BD_INDEX_NONE; i++)
      if (!is_held(i) && bd_lookup_index(i) == nullptr) index = i;
    if (index == BD_INDEX_NONE) return ENOSPC;
  } else if (is_held(index) || bd_lookup_index(index) != nullptr) {
    return EEXIST;
  }
  struct bridge_domain *bd = free_slot();
  if (bd == nullptr) return ENOSPC;
  *bd = {};
  bd->bd_used = 1;
  bd->bd_index = index;
  bd->bd_table_id = table_id;
  strncpy(bd->bd_name, name, BD_NAMESIZ - 1);
  if (a->long_name != nullptr) {
    uint32_t n = a->long_name_len < BD_LONGNAMESIZ ? a->long_name_len : BD_LONGNAMESIZ - 1;
    memcpy(bd->bd_long_name, a->long_name, n);
    bd->bd_long_name[BD_LONGNAMESIZ - 1] = '\0';
  }
  apply(bd, a);
  bd->bd_attr.long_name = nullptr;
  (void)rts_bd_report(1, bd);
  rts_bd_ifstate_attach(bd);
  if (out != nullptr) *out = bd;
  return 0;
}

int bd_change_index(uint16_t index, const struct bd_attrs *a, struct rts_msg_info **info, uint32_t count,
                    struct bridge_domain **out) {
  struct bridge_domain *bd = bd_lookup_index(index);
  if (bd == nullptr) return ENOENT;
  struct bridge_domain before = *bd;
  apply(bd, a);
  if (int e = pointchange(bd, info, count); e != 0) {
    *bd = before;
    return e;
  }
  changed(bd);
  if (out != nullptr) *out = bd;
  return 0;
}

int bd_tlv_pointchange(uint16_t index, struct rts_msg_info **info, uint32_t count) {
  struct bridge_domain *bd = bd_lookup_index(index);
  if (bd == nullptr) return ENOENT;
  if (int e = pointchange(bd, info, count); e != 0) return e;
  changed(bd);
  return 0;
}

int bd_delete_index(uint16_t index) {
  struct bridge_domain *bd = bd_lookup_index(index);
  if (bd == nullptr) return ENOENT;
  (void)rts_bd_report(3, bd);
  if (bd->bd_ifstate != nullptr) {
    set_held(index, true);
    rts_bd_ifstate_detach(bd);
  } else if (bd->bd_attr.token_re != 0) {
    vpls_token_free(bd->bd_attr.token_re);
  }
  *bd = {};
  return 0;
}

struct bridge_domain *bd_getnext(uint16_t index) {
  struct bridge_domain *best = nullptr;
  for (auto &d : domains)
    if (d.bd_used && !d.bd_implicit && d.bd_index > index && (best == nullptr || d.bd_index < best->bd_index))
      best = &d;
  return best;
}

struct bridge_domain *bd_get_by_key(const uint8_t *key) {
  for (auto &d : domains)
    if (d.bd_used && key_cmp(d, key) == 0) return &d;
  return nullptr;
}

struct bridge_domain *bd_getnext_by_key(const uint8_t *key) {
  struct bridge_domain *best = nullptr;
  uint8_t bk[BD_KEYLEN], dk[BD_KEYLEN];
  for (auto &d : domains) {
    if (!d.bd_used || d.bd_implicit || key_cmp(d, key) <= 0) continue;
    bd_make_key(d.bd_table_id, d.bd_name, dk);
    if (best == nullptr || memcmp(dk, bk, BD_KEYLEN) < 0) {
      best = &d;
      memcpy(bk, dk, BD_KEYLEN);
    }
  }
  return best;
}

void bd_remove_index(uint16_t index) { set_held(index, false); }

int bd_index_taken(uint16_t index) { return is_held(index) || bd_lookup_index(index) != nullptr; }

// Every member of every domain the unit belongs to.
__weak void vpls_ifbd_auxtree_walk(struct ifl *ifl, void (*fn)(struct ifl *, void *), void *arg) {
  for (auto &d : domains) {
    if (!d.bd_used || !has_member(d, ifl->ifl_index)) continue;
    for (uint32_t j = 0; j < d.bd_nmembers; j++)
      if (ifl_t *m = ifl_lookup_index(d.bd_members[j])) fn(m, arg);
  }
}

int bd_walk_all_members(uint16_t index, int (*fn)(uint32_t, void *), void *arg) {
  struct bridge_domain *bd = bd_lookup_index(index);
  for (uint32_t i = 0; bd != nullptr && i < bd->bd_nmembers; i++)
    if (int r = fn(bd->bd_members[i], arg)) return r;
  return 0;
}

int vpls_iff_get_interface_nh(uint32_t, uint32_t *, struct rnh **out) {
  *out = nullptr;
  return ENOENT;
}

}  // extern "C"
