// Next-hop parts shared by route and next-hop messages. The address of a
// next hop is its own when it has one; the backup engine, which rebuilds
// next hops by asking their family, also needs to know the family of an
// address-less one, so the backup form then carries a bare {length 2,
// family} address, except for next hops that combine others (lists,
// indexed, indirect, resolve, multicast), which the backup rebuilds from
// their members.

#include "netrtsock/rts_rnhinfo.h"

#include "idl/ifopt_idl.h"
#include "idl/label_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_pred.h"
#include "net/if_var.h"
#include "net/nh_indexed.h"
#include "net/nh_mcast.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "net/rt_nexthop.h"
#include "nettag/tag_nh.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

static_assert(sizeof(struct iftlv_type_id_idx_idl) == 12);

namespace {

// A tag as the next hop keeps it: the 28-byte label record, then eight
// policer records of a word and two bytes.
constexpr unsigned kTagIntLen = 28, kPolicerLen = 6, kPolicers = 8;
static_assert(kTagIntLen + kPolicers * kPolicerLen == RNH_TAG_LEN);
static_assert(sizeof(struct tag_int) == kTagIntLen);

}  // namespace

uint32_t rts_rnh_out_index(const rnh_t *rnh) {
  if (rnh == nullptr || rnh->rnh_iff == nullptr || rnh->rnh_iff->iff_ifl == nullptr) return 0;
  return rnh->rnh_iff->iff_ifl->ifl_index;
}

uint32_t rts_rnh_ipnh_index(rnh_t *rnh) {
  rnh_t *ip = tag_ipnhfind(rnh);
  return ip != nullptr ? ip->rnh_index : rnh->rnh_index;
}

rts_getrewrite_t rts_rnh_getrewrite(const rnh_t *rnh) {
  if (rnh == nullptr || rnh->rnh_iff == nullptr || rnh->rnh_iff->iff_procs == nullptr) return nullptr;
  return rnh->rnh_iff->iff_procs->getrewrite;
}

uint32_t rts_sockaddr_copy(const void *sa, struct sockaddr_idl **out, struct mbuf **mem) {
  *out = nullptr;
  if (sa == nullptr) return 0;
  uint8_t len = *static_cast<const uint8_t *>(sa);
  if (len == 0) return 0;
  uint32_t padded = (len + 3u) & ~3u;
  auto *el = static_cast<struct sockaddr_idl *>(rtsm_mbuf_alloc(mem, sizeof(struct sockaddr_idl), 0));
  auto *copy = static_cast<uint8_t *>(rtsm_mbuf_alloc(mem, padded, 0));
  if (el == nullptr || copy == nullptr) return 0;
  memset(el, 0, sizeof(*el));
  memset(copy, 0, padded);
  memcpy(copy, sa, len);
  el->addr = reinterpret_cast<struct sockaddr *>(copy);
  *out = el;
  return 1;
}

void rts_rnh_tag_fill(rnh_t *rnh, struct tagp *out, unsigned keep) {
  memset(out, 0, sizeof(*out));
  if (rnh == nullptr || !rnh_has_valid_tag(rnh)) return;
  const uint8_t *tag = rnh_get_tag(rnh);
  if (tag == nullptr) return;
  uint8_t raw[RNH_TAG_LEN] = {};
  memcpy(raw, tag, keep < RNH_TAG_LEN ? keep : RNH_TAG_LEN);
  out->tag.op = raw[0];
  memcpy(&out->tag.u_mode, raw + 1, 1);
  out->tag.tag_f4 = raw[2];
  memcpy(&out->tag.u_labels, raw + 4, 8);
  out->tag.flags = raw[12];
  memcpy(&out->tag.tag_f11, raw + 16, 4);
  memcpy(&out->tag.tag_f12, raw + 20, 4);
  memcpy(&out->tag.mtu, raw + 24, 4);
  for (unsigned i = 0; i < kPolicers; i++) {
    const uint8_t *p = raw + kTagIntLen + i * kPolicerLen;
    memcpy(&out->policers[i].policer, p, 4);
    out->policers[i].pol_f2 = p[4];
    out->policers[i].action = p[5];
  }
}

bool rts_rnh_on_aggregate(const rnh_t *rnh) {
  const ifl_t *u = rnh != nullptr && rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_ifl : nullptr;
  return u != nullptr && is_aggregate_ifl(u);
}

void rts_rnhlist_entry_fill(struct rnhlist_info *e, rnh_t *member, uint16_t weight, uint16_t weight2,
                            int backup_form, struct mbuf **mem) {
  memset(e, 0, sizeof(*e));
  e->len = RTS_RNHLIST_INFO_LEN;
  e->type = rnh_get_backup_rnh_type(nullptr, member, backup_form);
  e->flags = member->rnh_flags;
  e->ifl.idx = rts_rnh_out_index(member);
  e->nh.idx = member->rnh_index;
  e->ipnh.idx = rts_rnh_ipnh_index(member);
  rts_rnh_tag_fill(member, &e->tag, RTS_RNH_TAG_SHORT);
  e->weight = weight;
  e->weight2 = weight2;
  e->attr = member->rnh_msg_word;
  uint8_t scratch[2];
  e->gw_count = rts_sockaddr_copy(rts_rnh_good_addr(member, scratch, backup_form), &e->gw, mem);
}

void rts_rnhidxd_entry_fill(struct rnhidxd_info *e, rnh_t *leaf, uint32_t list_index, uint32_t key,
                            uint16_t selector, uint16_t weight, uint16_t weight2, int backup_form,
                            struct mbuf **mem) {
  memset(e, 0, sizeof(*e));
  e->len = RTS_RNHIDXD_INFO_LEN;
  e->type = rnh_get_backup_rnh_type(nullptr, leaf, backup_form);
  e->flags = leaf->rnh_flags;
  e->ifl.idx = rts_rnh_out_index(leaf);
  e->nh.idx = leaf->rnh_index;
  e->ipnh.idx = rts_rnh_ipnh_index(leaf);
  e->parent.idx = list_index;
  e->ix_f8 = key;
  e->ix_f9 = selector;
  rts_rnh_tag_fill(leaf, &e->tag, RTS_RNH_TAG_SHORT);
  e->ix_f11 = weight;
  e->ix_f12 = weight2;
  e->ix_f13 = leaf->rnh_msg_word;
  uint8_t scratch[2];
  e->gw_count = rts_sockaddr_copy(rts_rnh_good_addr(leaf, scratch, backup_form), &e->gw, mem);
}

uint32_t rts_rnhlist_count(const rnh_t *rnh) {
  if (rnh == nullptr || rnh->rnh_type != RNH_UNILIST) return 0;
  return reinterpret_cast<const struct rnhlist *>(rnh)->rnhl_nhops;
}

uint32_t rts_rnhidxd_leaf_count(const rnh_t *rnh) {
  if (rnh == nullptr || rnh->rnh_type != RNH_INDEXED) return 0;
  const auto *x = reinterpret_cast<const struct rnhidxd *>(rnh);
  uint32_t n = 0;
  for (unsigned i = 0; i < x->rnhi_count && i < RNHI_MAX_MEMBERS; i++) {
    const rnh_t *slot = x->rnhi_members[i];
    if (slot == nullptr) continue;
    n += slot->rnh_type == RNH_UNILIST ? rts_rnhlist_count(slot) : 1;
  }
  return n;
}

void rts_rnhlist_fill(struct rnhlist_info *out, rnh_t *list, int backup_form, struct mbuf **mem) {
  auto *l = reinterpret_cast<struct rnhlist *>(list);
  for (unsigned i = 0; i < l->rnhl_nhops; i++) {
    const struct rnhlist_member *m = &l->rnhl_members[i];
    rts_rnhlist_entry_fill(&out[i], m->rlm_nh, m->rlm_weight, m->rlm_word2, backup_form, mem);
  }
}

uint32_t rts_rnhidxd_fill(struct rnhidxd_info *out, rnh_t *idxd, int backup_form, struct mbuf **mem) {
  auto *x = reinterpret_cast<struct rnhidxd *>(idxd);
  uint32_t n = 0;
  // The indexed next hop keeps no selector of its own: the engines read the
  // class from the key.
  constexpr uint16_t kSelector = 0;
  for (unsigned i = 0; i < x->rnhi_count && i < RNHI_MAX_MEMBERS; i++) {
    rnh_t *slot = x->rnhi_members[i];
    if (slot == nullptr) continue;
    uint32_t key = x->rnhi_class[i];
    if (slot->rnh_type != RNH_UNILIST) {
      rts_rnhidxd_entry_fill(&out[n++], slot, 0, key, kSelector, 0, 0, backup_form, mem);
      continue;
    }
    auto *l = reinterpret_cast<struct rnhlist *>(slot);
    for (unsigned j = l->rnhl_nhops; j-- > 0;) {
      const struct rnhlist_member *m = &l->rnhl_members[j];
      rts_rnhidxd_entry_fill(&out[n++], m->rlm_nh, slot->rnh_index, key, kSelector, m->rlm_weight, m->rlm_word2,
                             backup_form, mem);
    }
  }
  return n;
}

