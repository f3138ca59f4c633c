// Flood next hops: the next hops a flooded frame is copied to (bridging,
// VPLS and label-switched flooding). The bridging layers do the copying;
// this module keeps the member set, its policers and opaque data, and
// changes it in place, releasing the old members only once the change has
// been acknowledged.

#include "net/nh_flood.h"

#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

static_assert(RNHF_E_LEN == 0 && RNHF_E_TYPE == 2 && RNHF_E_FLAGS == 3 && RNHF_E_IFL == 4 && RNHF_E_NH == 8 &&
                  RNHF_E_GIVE == 12,
              "entries share the member layout rnh_member_entry reads");

namespace {

constexpr int kOpAdd = 1, kOpChange = 2, kOpDelete = 3;
constexpr uint8_t kEntryAnyType = 0x02;
constexpr unsigned kKind1Slots = 16;
unsigned flood_count;

using unaligned::rd16;
using unaligned::rd32;
using unaligned::wr16;
using unaligned::wr32;

rnh_flood *as_flood(rnh_t *rnh) { return reinterpret_cast<rnh_flood *>(rnh); }
const rnh_flood *as_flood(const rnh_t *rnh) { return reinterpret_cast<const rnh_flood *>(rnh); }

bool flood_family(uint8_t af) { return af == 37 || af == 50 || af == 55; }

void release_unheld(rnh_t *nh) {
  if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
}

// The gateway record of an entry, when it lies inside the data: its offset
// from the data and its socket address's length.
bool entry_gateway(const uint8_t *e, const uint8_t *data, uint32_t len, uint32_t *at) {
  uint32_t rel = rd32(e + RNHF_E_GATEWAY);
  if (rel == 0) return false;
  uint64_t sa = static_cast<uint64_t>(e - data) + rel + RNHF_GW_SA_OFF;
  if (sa + 2 > len || sa + data[sa] > len) return false;
  *at = static_cast<uint32_t>(sa);
  return true;
}

bool member_type_ok(uint8_t type) {
  switch (type) {
    case RNH_DISCARD: case RNH_REJECT: case RNH_UNICAST: case RNH_HOLD: case RNH_BCAST: return true;
    default: return false;
  }
}

// The member of a slot with one entry.
int single_member(struct rtb *rtb, const uint8_t *e, const uint8_t *data, uint32_t len,
                  uint8_t af, rnh_t **out) {
  uint32_t index = rd32(e + RNHF_E_NH);
  if (rd16(e + RNHF_E_LEN) == RNHF_ENTRY_LEN && index != 0) {
    if (rnh_t *nh = nhid_lookup_idx(index)) {
      if ((nh->rnh_type == RNH_INDIRECT || nh->rnh_type == RNH_FLOOD) &&
          (nh->rnh_kflags & RNHKF_DELETING))
        return ENOENT;
      *out = nh;
      return 0;
    }
    if (e[RNHF_E_TYPE] == 0) return ENOENT;
  }
  uint32_t at;
  struct rnh_member_desc d =
      rnh_member_entry(e, 0, RNHF_E_TAG, RNHF_E_ADDI, entry_gateway(e, data, len, &at) ? data + at : nullptr);
  d.md_nh = index;
  return rnh_find_member(rtb, &d, af, member_type_ok, out);
}

// The unilist of a slot with several entries, from their unilist forms
// (each gateway copied after the entries, 32 bytes into its record).
int slot_unilist(struct rtb *rtb, const uint8_t *const *es, unsigned n, const uint8_t *data,
                 uint32_t len, uint8_t af, rnh_t **out) {
  uint32_t list_index = rd32(es[0] + RNHF_E_LIST);
  uint32_t size = n * RNHL_ENTRY_LEN;
  for (unsigned i = 0; i < n; i++) {
    if (rd32(es[i] + RNHF_E_LIST) != list_index) return EINVAL;
    uint32_t at;
    if (entry_gateway(es[i], data, len, &at)) size += RNHL_GW_SA_OFF + ((data[at] + 3u) & ~3u);
  }
  if (size > 0xffff) return EINVAL;
  auto *buf = static_cast<uint8_t *>(malloc(size, M_TEMP, M_NOWAIT | M_ZERO));
  if (buf == nullptr) return ENOMEM;
  uint32_t tail = n * RNHL_ENTRY_LEN;
  for (unsigned i = 0; i < n; i++) {
    const uint8_t *e = es[i];
    uint8_t *u = buf + i * RNHL_ENTRY_LEN;
    wr16(u + RNHL_E_LEN, RNHL_ENTRY_LEN);
    u[RNHL_E_TYPE] = e[RNHF_E_TYPE];
    u[RNHL_E_FLAGS] = e[RNHF_E_FLAGS];
    wr32(u + RNHL_E_IFL, rd32(e + RNHF_E_IFL));
    wr32(u + RNHL_E_NH, rd32(e + RNHF_E_NH));
    wr32(u + RNHL_E_GIVE, rd32(e + RNHF_E_GIVE));
    __builtin_memcpy(u + RNHL_E_TAG, e + RNHF_E_TAG, RNH_TAG_LEN);
    wr16(u + RNHL_E_WEIGHT, rd16(e + RNHF_E_WEIGHT));
    wr16(u + RNHL_E_WORD2, rd16(e + RNHF_E_WORD2));
    wr16(u + RNHL_E_ADDI, rd16(e + RNHF_E_ADDI));
    uint32_t at;
    if (entry_gateway(e, data, len, &at)) {
      wr32(u + RNHL_E_GATEWAY, tail - i * RNHL_ENTRY_LEN);
      __builtin_memcpy(buf + tail + RNHL_GW_SA_OFF, data + at, data[at]);
      tail += RNHL_GW_SA_OFF + ((data[at] + 3u) & ~3u);
    }
  }
  int error = rnhlist_request(rtb, RNH_DATA_KIND_UNILIST, static_cast<uint16_t>(size), buf, list_index, af, out);
  free(buf, M_TEMP);
  return error;
}

void drop_members(rnh_t **members, unsigned n) {
  for (unsigned i = 0; i < n; i++) rnh_unhold(members[i]);
}

const struct rnh_tlv *opaque_tlv(const struct rnh_req_ext *ext, uint32_t type) {
  const struct rnh_tlv *t = rnh_find_tlv(ext, type);
  return t != nullptr && t->tlv_len != 0 && t->tlv_value != nullptr ? t : nullptr;
}

bool policers_given(const uint8_t *pol) {
  return pol != nullptr && (rd32(pol + RNHF_POL_FLAGS) & RNHF_POL_PRESENT);
}

void copy_policers(rnh_flood *f, const uint8_t *pol) {
  for (unsigned i = 0; i < RNH_FLOOD_POLICERS; i++) {
    const uint8_t *p = pol + RNHF_POL_ENTRIES + 6 * i;
    f->rnhf_policers[i] = {rd32(p), p[4], p[5]};
  }
}

void table_unref(struct rtb *rtb) {
  if (rtb != nullptr) rt_table_release(rtb);
}

struct flood_args {
  uint8_t af;
  nh_idx_t index;
  const void *entries;
  uint8_t data_kind;
  uint16_t len;
  uint8_t info;
  rnh_t **result;
  uint16_t rtb_id;
  int kind;
  unsigned slot_bound;
  uint16_t msg_word;
  const uint8_t *policer;
  struct rnh_req_ext *ext;
};

int flood_add(const flood_args &a) {
  if (a.result == nullptr || a.kind >= RNH_FLOOD_KINDS || !flood_family(a.af)) return EINVAL;
  *a.result = nullptr;
  struct rtb *rtb = rt_table_get(a.af, a.rtb_id);
  if (rtb == nullptr) return ENOENT;
  struct iff *iff = rt_table_local_iff(rtb, a.af);
  if (iff == nullptr) return ENOENT;
  rnh_t **members = nullptr;
  unsigned n = 0;
  if (int error = rnh_flood_get_nhs(a.af, a.entries, a.data_kind, a.len, a.kind, &members, &n, rtb,
                                    a.slot_bound))
    return error;
  auto *f = static_cast<rnh_flood *>(malloc(sizeof(rnh_flood), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
  uint32_t *idx = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t), M_RTNEXTHOP, M_NOWAIT));
  auto fail = [&](int error) {
    if (f != nullptr && f->rnhf_opaque != nullptr) free(f->rnhf_opaque, M_RTNEXTHOP);
    if (f != nullptr) free(f, M_RTNEXTHOP);
    if (idx != nullptr) free(idx, M_RTNEXTHOP);
    drop_members(members, n);
    free(members, M_RTNEXTHOP);
    return error;
  };
  if (f == nullptr || idx == nullptr) return fail(ENOMEM);
  for (unsigned i = 0; i < n; i++) idx[i] = members[i]->rnh_index;
  f->rnhf_members = idx;
  f->rnhf_count = static_cast<uint16_t>(n);
  f->rnhf_kind = static_cast<uint8_t>(a.kind);
  if (a.ext != nullptr && a.ext->rnhx_ntlvs != 0) {
    uint32_t type;
    int error = rnh_flood_get_opaque_tlv_type(a.ext, &type);
    if (error == EINVAL) return fail(EINVAL);
    if (error == 0) {
      if (int e = rnh_get_opaque_data(a.ext, type, &f->rnhf_opaque, &f->rnhf_opaque_len)) return fail(e);
      f->rnhf_opaque_type = type;
    }
  }
  if (policers_given(a.policer)) copy_policers(f, a.policer);
  rnh_t *head = &f->rnhf_head;
  if (int error = rnh_index_alloc(head, a.index, NHID_RANGE_REGULAR)) return fail(error);
  head->rnh_type = RNH_FLOOD;
  head->rnh_flags = RNHF_RELEASE;
  head->rnh_output = discard_output;
  head->rnh_free_func = rnh_flood_free;
  head->rnh_iff = iff;
  head->rnh_rtb_id = a.rtb_id;
  head->rnh_req_info = a.info;
  head->rnh_msg_word = a.msg_word;
  rnh_hold(head);  // the creator's
  rnh_attach(head);
  rtb->rtb_refcnt++;
  free(members, M_RTNEXTHOP);
  flood_count++;
  *a.result = head;
  return 0;
}

int flood_change(const flood_args &a, rnh_t *rnh) {
  if (rnh == nullptr) return ENOENT;
  if (rnh->rnh_type != RNH_FLOOD || a.kind >= RNH_FLOOD_KINDS) return EINVAL;
  if (rnh->rnh_kflags & RNHKF_DELETING) return ENOENT;
  if (a.result == nullptr) return EINVAL;
  rnh_flood *f = as_flood(rnh);
  struct rtb *rtb = rt_table_get(a.af, a.rtb_id);
  if (rtb == nullptr) return ENOENT;
  // Opaque data, on the master: a copy when the stored type's data differs.
  void *opaque = nullptr;
  uint16_t opaque_len = 0;
  bool has_tlvs = a.ext != nullptr && a.ext->rnhx_ntlvs != 0;
  if (!rt_is_replicated()) {
    if (f->rnhf_opaque != nullptr) {
      if (!has_tlvs) return EINVAL;
      const struct rnh_tlv *t = opaque_tlv(a.ext, f->rnhf_opaque_type);
      if (t != nullptr && (t->tlv_len != f->rnhf_opaque_len ||
                           __builtin_memcmp(t->tlv_value, f->rnhf_opaque, t->tlv_len) != 0))
        if (int error = rnh_get_opaque_data(a.ext, f->rnhf_opaque_type, &opaque, &opaque_len)) return error;
    } else if (has_tlvs) {
      return EINVAL;
    }
  }
  rnh_t **members = nullptr;
  unsigned n = 0;
  if (int error = rnh_flood_get_nhs(a.af, a.entries, a.data_kind, a.len, a.kind, &members, &n, rtb,
                                    a.slot_bound)) {
    if (opaque != nullptr) free(opaque, M_RTNEXTHOP);
    return error;
  }
  auto done = [&](int error) {
    drop_members(members, n);
    free(members, M_RTNEXTHOP);
    if (opaque != nullptr) free(opaque, M_RTNEXTHOP);
    return error;
  };
  bool same_members = rnh_flood_is_equal(rnh, n, members) != 0;
  bool same_policers = rnh_policer_is_equal(a.policer, rnh) != 0;
  if (same_members && same_policers && opaque == nullptr) {
    *a.result = rnh;
    return done(0);
  }
  uint32_t *old = nullptr;
  unsigned old_n = 0;
  if (!same_members) {
    if (rnh_flood_may_loop(rnh, n, members) != 0) return done(EINVAL);
    auto *idx = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t), M_RTNEXTHOP, M_NOWAIT));
    if (idx == nullptr) return done(ENOMEM);
    for (unsigned i = 0; i < n; i++) idx[i] = members[i]->rnh_index;
    old = f->rnhf_members;
    old_n = f->rnhf_count;
    f->rnhf_members = idx;
    f->rnhf_count = static_cast<uint16_t>(n);
    struct rnh_traverse_arg down = {rnh->rnh_af, rnh->rnh_ifl_index, rnh->rnh_pfe, nullptr};
    (void)rnh_flood_traverse(rnh, &down, rnh_set_af_flags_and_pfe);
    free(members, M_RTNEXTHOP);  // the new members keep their references
    members = nullptr;
    n = 0;
  }
  if (policers_given(a.policer)) copy_policers(f, a.policer);
  if (opaque != nullptr) {
    if (f->rnhf_opaque != nullptr) free(f->rnhf_opaque, M_RTNEXTHOP);
    f->rnhf_opaque = opaque;
    f->rnhf_opaque_len = opaque_len;
    opaque = nullptr;
  }
  rnh_change(rnh);
  // The old members go once the change is acknowledged.
  for (unsigned i = 0; i < old_n; i++)
    if (rnh_t *m = nhid_lookup_idx(old[i])) rnh_delay_unref(rnh, m);
  if (old != nullptr) free(old, M_RTNEXTHOP);
  *a.result = rnh;
  return done(0);
}

int flood_delete(const flood_args &a, rnh_t *rnh) {
  if (rnh == nullptr) return ENOENT;
  if (rnh->rnh_type != RNH_FLOOD || a.kind >= RNH_FLOOD_KINDS) return EINVAL;
  if (rnh->rnh_kflags & RNHKF_DELETING) {
    if (!rt_is_replicated()) return ENOENT;
    release_unheld(rnh);
    return 0;
  }
  rnh->rnh_kflags |= RNHKF_DELETING;
  rnh_change(rnh);
  rnh_unhold(rnh);  // the creator's
  return 0;
}

}  // namespace

int rnh_flood_is_valid_floodinfo(int kind, const uint8_t *e, uint32_t left) {
  if (left < RNHF_ENTRY_LEN || rd16(e + RNHF_E_LEN) < RNHF_ENTRY_LEN) return EINVAL;
  uint8_t type = e[RNHF_E_TYPE];
  bool allowed;
  switch (kind) {
    case 1: allowed = type == RNH_UNICAST || type == RNH_BCAST; break;
    case 3: allowed = type == RNH_UNICAST || type == RNH_INDIRECT; break;
    case 0: case 2: allowed = type == RNH_UNICAST || type == RNH_INDIRECT || type == RNH_FLOOD; break;
    default: return EINVAL;
  }
  if (!allowed && !rt_is_replicated() && !(e[RNHF_E_FLAGS] & kEntryAnyType)) return EINVAL;
  return 0;
}

int rnh_flood_get_nhs(uint8_t af, const void *entries, uint8_t data_kind, uint16_t len, int kind,
                      rnh_t ***out_members, unsigned *out_count, struct rtb *rtb,
                      unsigned slot_bound) {
  if (data_kind != RNH_DATA_KIND_FLOOD || out_members == nullptr || *out_members != nullptr ||
      len == 0 || entries == nullptr || !flood_family(af) || out_count == nullptr)
    return EINVAL;
  const auto *data = static_cast<const uint8_t *>(entries);
  // Walk the entries without reading past the data.
  unsigned n = 0;
  uint32_t end = len;
  for (uint32_t off = 0; off < end;) {
    uint32_t left = end - off;
    const uint8_t *e = data + off;
    if (int error = rnh_flood_is_valid_floodinfo(kind, e, left)) return error;
    uint16_t elen = rd16(e + RNHF_E_LEN);
    if (elen > left) return EINVAL;
    if (slot_bound != 0 && rd16(e + RNHF_E_SLOT) >= slot_bound) return E2BIG;
    n++;
    end = rnh_entries_end(e, off, RNHF_E_GATEWAY, end);
    uint32_t step = (elen + 3u) & ~3u;
    off = step > left ? end : off + step;
  }
  if (n == 0) return EINVAL;
  auto **members = static_cast<rnh_t **>(malloc(n * sizeof(rnh_t *), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
  auto **by_slot = static_cast<const uint8_t **>(malloc(n * sizeof(uint8_t *), M_TEMP, M_NOWAIT | M_ZERO));
  auto fail = [&](int error, unsigned made) {
    drop_members(members, made);
    if (members != nullptr) free(members, M_RTNEXTHOP);
    if (by_slot != nullptr) free(by_slot, M_TEMP);
    return error;
  };
  if (members == nullptr || by_slot == nullptr) return fail(ENOMEM, 0);
  // The entries of each slot, in their order.
  unsigned count = 0;
  for (unsigned slot = 0; slot < n; slot++) {
    unsigned k = 0;
    for (uint32_t off = 0; off < end;) {
      const uint8_t *e = data + off;
      uint16_t s = rd16(e + RNHF_E_SLOT);
      if (s >= n) return fail(EINVAL, count);
      if (s == slot) by_slot[k++] = e;
      uint32_t step = (rd16(e + RNHF_E_LEN) + 3u) & ~3u;
      off = step > end - off ? end : off + step;
    }
    if (k == 0) continue;
    rnh_t *nh = nullptr;
    int error = k == 1 ? single_member(rtb, by_slot[0], data, len, af, &nh)
                       : slot_unilist(rtb, by_slot, k, data, len, af, &nh);
    if (error == 0 && nh == nullptr) error = ENOENT;
    if (error == 0 && rnh_is_private(nh) && !route_private_rnh && af != 55) error = EPERM;
    if (error != 0) {
      release_unheld(nh);
      return fail(error, count);
    }
    rnh_hold(nh);
    members[count++] = nh;
  }
  free(by_slot, M_TEMP);
  *out_members = members;
  *out_count = count;
  return 0;
}

int rnh_flood_request(struct rnh_req *req, rnh_t *rnh) {
  int kind = req->rnhr_subtype;
  flood_args a = {req->rnhr_af, req->rnhr_index, req->rnhr_data, req->rnhr_data_kind,
                  req->rnhr_data_len, req->rnhr_ext != nullptr ? req->rnhr_ext->rnhm_req_info : uint8_t{0},
                  req->rnhr_result, kind == 1 ? uint16_t{0} : req->rnhr_rtb_id, kind,
                  kind == 1 ? kKind1Slots : 0, req->rnhr_msg_word, req->rnhr_tag, req->rnhr_ext};
  switch (req->rnhr_op) {
    case kOpAdd: return flood_add(a);
    case kOpChange: return flood_change(a, rnh);
    case kOpDelete: return flood_delete(a, rnh);
    default: return EOPNOTSUPP;
  }
}

void rnh_flood_free(rnh_t *flood) {
  if (flood->rnh_type != RNH_FLOOD)
    panic("%s(): Unexpected NH type %u\n", "rnh_flood_free", static_cast<unsigned>(flood->rnh_type));
  struct rtb *rtb = rt_table_get(flood->rnh_iff != nullptr ? rt_iff_af(flood->rnh_iff) : 0,
                                 flood->rnh_rtb_id);
  if (as_flood(flood)->rnhf_kind == 0) vpls_rtb_forget_flood_nh(rtb, flood);
  rnh_flood_nh_free(flood);
  table_unref(rtb);
}

void rnh_flood_nh_free(rnh_t *flood) {
  rnh_flood *f = as_flood(flood);
  rnh_delete(flood);
  if (f->rnhf_opaque != nullptr) free(f->rnhf_opaque, M_RTNEXTHOP);
  for (unsigned i = 0; i < f->rnhf_count; i++)
    if (rnh_t *m = nhid_lookup_idx(f->rnhf_members[i])) rnh_unhold(m);
  free(f->rnhf_members, M_RTNEXTHOP);
  free(f, M_RTNEXTHOP);
  flood_count--;
}

int rnh_flood_traverse(rnh_t *flood, struct rnh_traverse_arg *arg, rnh_traverse_fn fn) {
  if (flood == nullptr || flood->rnh_type != RNH_FLOOD) return EINVAL;
  rnh_flood *f = as_flood(flood);
  for (unsigned i = 0; i < f->rnhf_count; i++)
    if (rnh_t *m = nhid_lookup_idx(f->rnhf_members[i]))
      if (rnh_traverse(m, arg, fn) != 0) return EINVAL;
  return 0;
}

int rnh_flood_kind(const rnh_t *rnh) {
  return rnh != nullptr && rnh->rnh_type == RNH_FLOOD ? as_flood(rnh)->rnhf_kind : 0;
}

int rnh_flood_is_equal(const rnh_t *flood, unsigned count, rnh_t *const *members) {
  const rnh_flood *f = as_flood(flood);
  if (f->rnhf_count != count) return 0;
  for (unsigned i = 0; i < count; i++) {
    bool found = false;
    for (unsigned j = 0; j < f->rnhf_count && !found; j++)
      found = f->rnhf_members[j] == members[i]->rnh_index;
    if (!found) return 0;
  }
  return 1;
}

int rnh_policer_is_equal(const uint8_t *pol, const rnh_t *flood) {
  if (!policers_given(pol)) return 1;
  const rnh_flood *f = as_flood(flood);
  for (unsigned i = 0; i < RNH_FLOOD_POLICERS; i++) {
    const uint8_t *p = pol + RNHF_POL_ENTRIES + 6 * i;
    const rnh_flood_policer &s = f->rnhf_policers[i];
    if (s.rfp_value != rd32(p) || s.rfp_a != p[4] || s.rfp_b != p[5]) return 0;
  }
  return 1;
}

int rnh_flood_may_loop(rnh_t *flood, unsigned count, rnh_t *const *members) {
  struct rnh_traverse_arg arg = {0, 0, 0, flood};
  for (unsigned i = 0; i < count; i++)
    if (int error = rnh_traverse(members[i], &arg, rnh_traverse_dup_check)) return error;
  return 0;
}

int rnh_flood_get_opaque_tlv_type(const struct rnh_req_ext *ext, uint32_t *out) {
  bool first = opaque_tlv(ext, RNH_TLV_OPAQUE) != nullptr;
  bool second = opaque_tlv(ext, RNH_TLV_OPAQUE2) != nullptr;
  if (first && second) return EINVAL;
  if (!first && !second) return ENOENT;
  *out = first ? RNH_TLV_OPAQUE : RNH_TLV_OPAQUE2;
  return 0;
}

unsigned rnh_flood_count(void) { return flood_count; }
