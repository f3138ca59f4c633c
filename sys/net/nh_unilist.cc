// Unilist next hops. A list of weighted members is built once per distinct
// member array and shared through a tree keyed by that array; only the
// members of the lowest weight carry traffic (all of them at weight 0).
// Forwarded packets pick a member by a hash of the route's prefix, mixed
// with the route table's load-balancing value through a pair of 16-bit CRC
// registers when that value is set; packets the kernel sends pick at random.

#include "net/nh_unilist.h"

#include <array>

#include "net/if_var.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

struct patroot rnhlist_root;
int rnhlist_root_initialized;

static_assert(RNHL_E_LEN == 0 && RNHL_E_TYPE == 2 && RNHL_E_FLAGS == 3 && RNHL_E_IFL == 4 && RNHL_E_NH == 8 &&
                  RNHL_E_GIVE == 12,
              "entries share the member layout rnh_member_entry reads");

namespace {

constexpr uint16_t kPolyT1 = 0x38C8, kPolyT2 = 0x22AF;
constexpr uint8_t kAfLabelled = 55;

// The byte table of a most-significant-bit-first 16-bit CRC register.
constexpr std::array<uint16_t, 256> crc_table(uint16_t poly) {
  std::array<uint16_t, 256> t{};
  for (unsigned b = 0; b < 256; b++) {
    uint16_t crc = static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; i++)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ poly : crc << 1);
    t[b] = crc;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kT1 = crc_table(kPolyT1), kT2 = crc_table(kPolyT2);
static_assert(kT1[1] == 0x38C8 && kT1[255] == 0xC018 && kT2[1] == 0x22AF && kT2[255] == 0xECFE);

unsigned list_count;
static_assert(offsetof(rnhlist, rnhl_key) == offsetof(rnhlist, rnhl_node) + sizeof(struct patnode),
              "the member keys are the node's key");

rnhlist *as_list(rnh_t *rnh) { return reinterpret_cast<rnhlist *>(rnh); }
const rnhlist *as_list(const rnh_t *rnh) { return reinterpret_cast<const rnhlist *>(rnh); }

uint16_t key_bytes(unsigned n) { return static_cast<uint16_t>((n + 1) * sizeof(rnhlist_key)); }

size_t record_size(unsigned n) {
  size_t head = offsetof(rnhlist, rnhl_key) + (n + 1) * sizeof(rnhlist_key);
  head = (head + alignof(rnhlist_member) - 1) & ~(alignof(rnhlist_member) - 1);
  return head + n * sizeof(rnhlist_member);
}

rnhlist_member *members_of(rnhlist *l, unsigned n) {
  size_t off = record_size(n) - n * sizeof(rnhlist_member);
  return reinterpret_cast<rnhlist_member *>(reinterpret_cast<uint8_t *>(l) + off);
}

using unaligned::rd16;
using unaligned::rd32;

bool member_type_ok(uint8_t type) {
  switch (type) {
    case RNH_UNICAST: case RNH_INDIRECT: case RNH_HOLD: case RNH_LOCAL: case RNH_COMPOSITE:
      return true;
    default: return false;
  }
}

// Walks the entries and counts them; entries longer than the fixed size
// advance by their own length rounded to 4, and nothing is read past the
// data. 0, EINVAL or E2BIG.
int count_entries(const uint8_t *data, uint32_t len, unsigned *out) {
  unsigned n = 0;
  uint32_t off = 0, end = len;
  while (off < end) {
    uint32_t left = end - off;
    const uint8_t *e = data + off;
    if (left < RNHL_ENTRY_LEN) return EINVAL;
    uint16_t elen = rd16(e + RNHL_E_LEN);
    if (elen < RNHL_ENTRY_LEN || elen > left) return EINVAL;
    uint8_t type = e[RNHL_E_TYPE];
    if (type == 0) {
      if (rd32(e + RNHL_E_NH) == 0 || elen != RNHL_ENTRY_LEN) return EINVAL;
    } else if (!member_type_ok(type)) {
      return EINVAL;
    }
    if (elen > RNHL_ENTRY_LEN && rd32(e + RNHL_E_COUNT) < 2) return EINVAL;
    if (++n > RNHL_MAX_MEMBERS) return E2BIG;
    end = rnh_entries_end(e, off, RNHL_E_GATEWAY, end);
    uint32_t step = (elen + 3u) & ~3u;
    off = step > left ? end : off + step;
  }
  if (n < 2) return EINVAL;
  *out = n;
  return 0;
}

// The gateway of an entry, when it names one inside the data.
const void *entry_gateway(const uint8_t *e, const uint8_t *data, uint32_t len) {
  uint32_t rel = rd32(e + RNHL_E_GATEWAY);
  if (rel == 0) return nullptr;
  uint64_t at = static_cast<uint64_t>(e - data) + rel + RNHL_GW_SA_OFF;
  if (at + 2 > len) return nullptr;
  const uint8_t *sa = data + at;
  return at + sa[0] <= len ? sa : nullptr;
}

bool valid_label(const uint8_t *tag) { return tag[0] >= 1 && tag[0] <= 9; }

int find_member(struct rtb *rtb, const uint8_t *e, const uint8_t *data, uint32_t len, uint8_t af,
                rnh_t **out) {
  struct rnh_member_desc d =
      rnh_member_entry(e, RNHL_ENTRY_LEN, RNHL_E_TAG, RNHL_E_ADDI, entry_gateway(e, data, len));
  return rnh_find_member(rtb, &d, af, member_type_ok, out);
}

// Next hops found for a request that fails go again when nothing holds them.
void release_unheld(rnhlist_member *m, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    rnh_t *nh = m[i].rlm_nh;
    if (nh == nullptr) continue;
    for (unsigned j = i + 1; j < n; j++)
      if (m[j].rlm_nh == nh) m[j].rlm_nh = nullptr;
    if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
  }
}

void free_record(rnhlist *l) { free(l, M_RTNEXTHOP); }

bool carries_traffic(const rnhlist_member &m, uint16_t lowest) {
  return lowest == 0 || m.rlm_weight == lowest;
}

// The i-th member (from 0) of those carrying traffic, or NULL.
rnh_t *nth_low(const rnhlist *l, uint16_t lowest, unsigned i) {
  for (unsigned k = 0; k < l->rnhl_nhops; k++)
    if (carries_traffic(l->rnhl_members[k], lowest) && i-- == 0) return l->rnhl_members[k].rlm_nh;
  return nullptr;
}

unsigned prefix_hash(const uint8_t *key, unsigned nkey, uint16_t w, unsigned count) {
  if (w == 0) {
    uint8_t h = 0;
    for (unsigned k = 0; k < nkey; k++) h ^= static_cast<uint8_t>(key[k] << 4 | key[k] >> 4);
    return (h % 256u) % count;
  }
  uint8_t buf[64];
  unsigned n = 0;
  for (unsigned k = 0; k < nkey && n < sizeof buf - 2; k++) buf[n++] = key[k];
  buf[n++] = static_cast<uint8_t>(w >> 8);
  buf[n++] = static_cast<uint8_t>(w);
  uint16_t c1 = 0, c2 = 0;
  for (unsigned k = n; k-- > 0;) {
    c1 = static_cast<uint16_t>(((c1 << 8) | buf[k]) ^ kT1[(c1 >> 8) & 0xff]);
    c2 = static_cast<uint16_t>(((c2 << 8) | buf[k]) ^ kT2[(c2 >> 8) & 0xff]);
  }
  unsigned r = c2 & 15;
  uint16_t rot = static_cast<uint16_t>(r == 0 ? c1 : (c1 << r) | (c1 >> (16 - r)));
  return rot % count;
}

}  // namespace

void poly_table(uint8_t byte, uint16_t *out1, uint16_t *out2) {
  *out1 = kT1[byte];
  *out2 = kT2[byte];
}

unsigned rnhlist_count(void) { return list_count; }

struct rnhlist *rnhlist_from_patnode(struct patnode *node) {
  if (node == nullptr) return nullptr;
  return reinterpret_cast<rnhlist *>(reinterpret_cast<uint8_t *>(node) - offsetof(rnhlist, rnhl_node));
}

int rnh_find_member(struct rtb *rtb, const struct rnh_member_desc *d, uint8_t af,
                    bool (*usable)(uint8_t type), rnh_t **out) {
  *out = nullptr;
  if (d->md_exact && d->md_nh != 0) {
    rnh_t *nh = nhid_lookup_idx(d->md_nh);
    if (nh != nullptr && usable(nh->rnh_type)) {
      if (nh->rnh_type == RNH_INDIRECT && (nh->rnh_kflags & RNHKF_DELETING)) return ENOENT;
      *out = nh;
      return 0;
    }
    if (d->md_type == 0) return ENOENT;
  }
  if (rt_is_replicated()) (void)rnh_addi_set_nhindex(d->md_give, d->md_nh);
  if (struct rt_request_view *rq = rt_current_request())
    if (rq->addi != nullptr && rq->type == 2 && rq->naddi > 6) rq->addi[6] = {2, 6, d->md_word};
  rnh_t *nh = nullptr;
  int error = rt_nhfind(rtb, d->md_ifl, d->md_gateway, d->md_flags, 0, d->md_nh, 0, nullptr, &nh,
                        valid_label(d->md_tag) ? d->md_tag : nullptr, af, 0);
  if (error == 0 && nh == nullptr) error = ENOENT;
  if (error != 0) return error;
  *out = nh;
  if (rnh_is_private(nh) && !route_private_rnh && nh->rnh_af != kAfLabelled) return EPERM;
  return 0;
}

int rnhlist_request(struct rtb *rtb, uint8_t data_kind, uint16_t len, const void *entries,
                    nh_idx_t index, uint8_t af, rnh_t **out) {
  *out = nullptr;
  if (data_kind != RNH_DATA_KIND_UNILIST || entries == nullptr) return EINVAL;
  const auto *data = static_cast<const uint8_t *>(entries);
  unsigned n = 0;
  if (int error = count_entries(data, len, &n)) return error;

  auto *l = static_cast<rnhlist *>(malloc(record_size(n), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
  if (l == nullptr) return ENOMEM;
  l->rnhl_nhops = static_cast<uint16_t>(n);
  l->rnhl_members = members_of(l, n);
  bool labelled = false;
  uint32_t off = 0;
  for (unsigned i = 0; i < n; i++) {
    const uint8_t *e = data + off;
    rnh_t *nh = nullptr;
    int error = find_member(rtb, e, data, len, af, &nh);
    if (error != 0) {
      if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
      release_unheld(l->rnhl_members, i);
      free_record(l);
      return error;
    }
    if (valid_label(e + RNHL_E_TAG)) labelled = true;
    l->rnhl_members[i] = {nh, rd16(e + RNHL_E_WEIGHT), rd16(e + RNHL_E_WORD2)};
    l->rnhl_key[i] = {nh->rnh_index, l->rnhl_members[i].rlm_weight, l->rnhl_members[i].rlm_word2};
    off += (rd16(e + RNHL_E_LEN) + 3u) & ~3u;
  }

  if (!rnhlist_root_initialized) {
    patricia_root_init(&rnhlist_root, 0, 0, 0);
    rnhlist_root_initialized = 1;
  }
  if (rnhlist *same = rnhlist_from_patnode(patricia_get(&rnhlist_root, key_bytes(n), l->rnhl_key))) {
    if (rt_is_replicated() && index != 0 && index != same->rnhl_head.rnh_index) {
      (void)re_msg_replication_info(1);
      panic("%s: unilist mismatch %d %d\n", "rnhlist_request",
            static_cast<int>(same->rnhl_head.rnh_index), static_cast<int>(index));
    }
    free_record(l);
    *out = &same->rnhl_head;
    return 0;
  }

  rnh_t *head = &l->rnhl_head;
  if (int error = rnh_index_alloc(head, index, NHID_RANGE_EXTENDED)) {
    release_unheld(l->rnhl_members, n);
    free_record(l);
    return error;
  }
  patricia_node_init_length(&l->rnhl_node, key_bytes(n));
  if (!patricia_add(&rnhlist_root, &l->rnhl_node)) panic("rnhlist_request unable to add to tree");
  head->rnh_type = RNH_UNILIST;
  head->rnh_flags = RNHF_RELEASE;
  head->rnh_output = rnhlist_output;
  head->rnh_minmtu = rnhlist_get_minmtu_rnh;
  head->rnh_free_func = rnhlist_free;
  head->rnh_iff = af >= 1 && af <= RT_MAXAF ? rt_iff_lookup(af, 0) : nullptr;
  for (unsigned i = 0; i < n; i++) rnh_hold(l->rnhl_members[i].rlm_nh);
  if (labelled) rt_pfe_set_unilist_nh_flags(head);
  rnh_attach(head);
  head->rnh_af = 0;
  list_count++;
  *out = head;
  return 0;
}

void rnhlist_free(rnh_t *list) {
  if (!rnhlist_root_initialized) panic("rnhlist_free no list");
  rnhlist *l = as_list(list);
  if (patricia_get(&rnhlist_root, key_bytes(l->rnhl_nhops), l->rnhl_key) != &l->rnhl_node)
    panic("rnhlist_free not in tree");
  (void)patricia_delete(&rnhlist_root, &l->rnhl_node);
  rnh_delete(list);
  list_count--;
  for (unsigned i = 0; i < l->rnhl_nhops; i++) rnh_unhold(l->rnhl_members[i].rlm_nh);
  free_record(l);
}

void rnhlist_get_low_weights(const rnh_t *list, uint16_t *out_lowest, unsigned *out_count) {
  const rnhlist *l = as_list(list);
  uint16_t lowest = 0xffff;
  for (unsigned i = 0; i < l->rnhl_nhops; i++)
    if (l->rnhl_members[i].rlm_weight < lowest) lowest = l->rnhl_members[i].rlm_weight;
  if (l->rnhl_nhops == 0) lowest = 0;
  unsigned count = 0;
  for (unsigned i = 0; i < l->rnhl_nhops; i++)
    if (carries_traffic(l->rnhl_members[i], lowest)) count++;
  *out_lowest = lowest;
  *out_count = count;
}

rnh_t *rnhlist_pick(const struct rtentry *rt, rnh_t *list, int *out_multiple,
                    const struct rtb *rtb) {
  const rnhlist *l = as_list(list);
  uint16_t lowest;
  unsigned count;
  rnhlist_get_low_weights(list, &lowest, &count);
  if (out_multiple != nullptr) *out_multiple = lowest == 0 || count > 1;
  if (count == 0) return nullptr;
  uint16_t w = rtb != nullptr ? rtb->rtb_tlv10 : 0;
  unsigned nkey = rt != nullptr ? (rt->rt_plen + 7u) / 8u : 0;
  const auto *key = rt != nullptr ? reinterpret_cast<const uint8_t *>(rt->rt_prefix) : nullptr;
  unsigned i = prefix_hash(key, nkey, w, count);
  if (i >= count)
    panic("rt_get_final_nexthop(): address_hash returned %d, rnhl_nhops=%d\n",
          static_cast<int>(i), static_cast<int>(l->rnhl_nhops));
  if (lowest == 0) return l->rnhl_members[i].rlm_nh;
  if (rnh_t *m = nth_low(l, lowest, i)) return m;
  kern_log(LOG_ERR, "Unlist %d failed to per-prefix hash properly - nhops=%d index=%u\n",
           static_cast<int>(list->rnh_index), static_cast<int>(l->rnhl_nhops), i);
  return l->rnhl_members[0].rlm_nh;
}

rnh_t *rnhlist_get_final_nh(struct rtentry *rt, rnh_t *list, int, struct rtb *rtb) {
  return rnhlist_pick(rt, list, nullptr, rtb);
}

rnh_t *rnhlist_first_member(rnh_t *list) {
  const rnhlist *l = as_list(list);
  return l->rnhl_nhops != 0 ? l->rnhl_members[0].rlm_nh : nullptr;
}

rnh_t *rnhlist_get_fwd_nh(rnh_t *list) {
  if (list == nullptr || list->rnh_type != RNH_UNILIST) return nullptr;
  const rnhlist *l = as_list(list);
  if (l->rnhl_nhops == 0) return nullptr;
  uint16_t lowest;
  unsigned count;
  rnhlist_get_low_weights(list, &lowest, &count);
  if (lowest == 0) return l->rnhl_members[random() % l->rnhl_nhops].rlm_nh;
  if (rnh_t *m = count != 0 ? nth_low(l, lowest, static_cast<unsigned>(random() % count)) : nullptr)
    return m;
  return l->rnhl_members[0].rlm_nh;
}

int rnhlist_output(rnh_t *list, struct mbuf *m, int arg) {
  rnh_t *nh = rnhlist_get_fwd_nh(list);
  if (nh == nullptr || nh->rnh_output == nullptr) {
    m_freem(m);
    return EHOSTUNREACH;
  }
  nh->rnh_opackets++;
  nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
  return nh->rnh_output(nh, m, arg);
}

rnh_t *rnhlist_get_minmtu_rnh(rnh_t *list, void *arg) {
  if (list == nullptr || list->rnh_type != RNH_UNILIST) return list;
  const rnhlist *l = as_list(list);
  uint16_t lowest;
  unsigned count;
  rnhlist_get_low_weights(list, &lowest, &count);
  rnh_t *best = nullptr;
  uint32_t best_mtu = 0;
  for (unsigned i = 0; i < l->rnhl_nhops; i++) {
    if (!carries_traffic(l->rnhl_members[i], lowest)) continue;
    rnh_t *nh = l->rnhl_members[i].rlm_nh;
    if (nh->rnh_minmtu != nullptr) nh = nh->rnh_minmtu(nh, arg);
    if (nh == nullptr || nh->rnh_iff == nullptr) continue;
    uint32_t mtu = rt_iff_mtu(nh->rnh_iff);
    if (best == nullptr || mtu < best_mtu) {
      best = nh;
      best_mtu = mtu;
    }
  }
  return best != nullptr ? best : list;
}

int rtnhlist_traverse(rnh_t *list, struct rnh_traverse_arg *arg, rnh_traverse_fn fn) {
  if (list == nullptr || list->rnh_type != RNH_UNILIST) return EINVAL;
  const rnhlist *l = as_list(list);
  for (unsigned i = 0; i < l->rnhl_nhops; i++)
    if (rnh_traverse(l->rnhl_members[i].rlm_nh, arg, fn) != 0) return EINVAL;
  return 0;
}

int rnhlist_get_info_entry(uint32_t *out_ifl, const void **out_gateway, uint8_t *out_flags,
                           uint32_t *out_index, uint16_t *out_word, uint8_t *tag_buffer,
                           uint8_t *out_type, uint32_t *remaining, const uint8_t **cursor) {
  if (cursor == nullptr || *cursor == nullptr || *remaining < RNHL_ENTRY_LEN) return EINVAL;
  const uint8_t *e = *cursor;
  uint16_t elen = rd16(e + RNHL_E_LEN);
  if (elen < RNHL_ENTRY_LEN || elen > *remaining) return EINVAL;
  *out_ifl = rd32(e + RNHL_E_IFL);
  *out_gateway = entry_gateway(e, e, *remaining);
  *out_flags = e[RNHL_E_FLAGS];
  *out_index = rd32(e + RNHL_E_NH);
  *out_word = rd16(e + RNHL_E_ADDI);
  *out_type = e[RNHL_E_TYPE];
  if (tag_buffer != nullptr) __builtin_memcpy(tag_buffer, e + RNHL_E_TAG, RNH_TAG_LEN);
  *cursor = e + elen;
  *remaining -= elen;
  return 0;
}

// ------------------------------------------------------------ requests

int rnh_unilist_request(int op, uint16_t rtb_id, uint8_t af, nh_idx_t index, const void *data,
                        uint8_t data_kind, uint16_t data_len, uint8_t info, uint32_t adder,
                        rnh_t *rnh, rnh_t **result, struct rnh_req_ext *ext) {
  switch (op) {
    case 1: {
      rnh_t *list = nullptr;
      int error = rnhlist_request(rt_table_get(af, rtb_id), data_kind, data_len, data, index, af,
                                  &list);
      if (error != 0) return error;
      *result = list;
      list->rnh_req_info = info;
      return rnh_dc_post_add_processing(adder, list, ext);
    }
    case 2:
      if (!rt_is_replicated() || rnh_is_private(rnh)) return EOPNOTSUPP;
      return rnh_dc_change_processing(rnh, ext);
    case 3: return rnh_dc_delete_processing(adder, rnh);
    default: return EOPNOTSUPP;
  }
}
