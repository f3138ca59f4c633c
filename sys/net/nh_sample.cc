// Sample next hops: a packet is copied to every member (sampling and
// mirroring destinations). Sets of equal members share one next hop: the
// sorted member array is its key in a tree, so a get finds it without
// making one.

#include "net/nh_sample.h"

#include "net/if_var.h"
#include "net/nh_request.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "net/rt_resolve.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

struct patroot *rnh_sample_root;

static_assert(RNHS_E_LEN == 0 && RNHS_E_TYPE == 2 && RNHS_E_FLAGS == 3 && RNHS_E_IFL == 4 && RNHS_E_NH == 8 &&
                  RNHS_E_GIVE == 12,
              "entries share the member layout rnh_member_entry reads");

namespace {

constexpr int kOpAdd = 1, kOpGet = 4;
constexpr uint8_t kEntryDetached = 0x02;
constexpr uint16_t kKeyBytes = sizeof(rnh_t *) * RNHS_MAX_MEMBERS;
unsigned sample_count;

// Port types of devices that take no packet copies: unknown ones and the
// internal, service and tunnel ports.
constexpr uint16_t kRefusedPortTypes[] = {0, 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116};

using unaligned::rd16;
using unaligned::rd32;

rnh_sample *as_sample(rnh_t *rnh) { return reinterpret_cast<rnh_sample *>(rnh); }

// The gateway of an entry, when it names one that lies inside the data.
const uint8_t *entry_gateway(const uint8_t *e, const uint8_t *data, uint32_t len) {
  uint32_t rel = rd32(e + RNHS_E_GATEWAY);
  if (rel == 0) return nullptr;
  uint64_t at = static_cast<uint64_t>(e - data) + rel + RNHS_GW_SA_OFF;
  if (at + 2 > len) return nullptr;
  const uint8_t *sa = data + at;
  return at + sa[0] <= len ? sa : nullptr;
}

// Step 2: the entries, walked without reading past the data.
int collect(const uint8_t *data, uint32_t len, rnh_sample_pair *pairs, unsigned *out_n) {
  unsigned n = 0;
  uint32_t off = 0, end = len;
  while (off < end) {
    uint32_t left = end - off;
    const uint8_t *e = data + off;
    if (left < RNHS_ENTRY_LEN) return EINVAL;
    uint16_t elen = rd16(e + RNHS_E_LEN);
    if (elen < RNHS_ENTRY_LEN || elen > left) return EINVAL;
    uint8_t type = e[RNHS_E_TYPE];
    if (type == 0) {
      if (rd32(e + RNHS_E_NH) == 0 || elen != RNHS_ENTRY_LEN) return EINVAL;
    } else if (type != RNH_UNICAST && !(rt_is_replicated() && (e[RNHS_E_FLAGS] & kEntryDetached))) {
      return EINVAL;
    }
    if (rd32(e + RNHS_E_GATEWAY) != 0) {
      const uint8_t *sa = entry_gateway(e, data, len);
      if (sa == nullptr || sa[0] < 2) return EINVAL;
    }
    if (n == RNHS_MAX_MEMBERS) return E2BIG;
    pairs[n++] = {rd32(e + RNHS_E_NH), e};
    end = rnh_entries_end(e, off, RNHS_E_GATEWAY, end);
    uint32_t step = (elen + 3u) & ~3u;
    off = step > left ? end : off + step;
  }
  if (n < 2) return EINVAL;
  *out_n = n;
  return 0;
}

bool unicast_member(uint8_t type) { return type == RNH_UNICAST; }

bool member_ok(const rnh_t *nh) {
  if (nh->rnh_iff == nullptr) return true;
  const ifl_t *ifl = nh->rnh_iff->iff_ifl;
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return true;
  return !rnh_sample_porttype_refused(ifl->ifl_dev->ifd_porttype);
}

// Step 5: the member an entry names, found or made.
int member_of(struct rtb *rtb, const uint8_t *e, const uint8_t *data, uint32_t len, uint8_t af,
              rnh_t **out) {
  *out = nullptr;
  uint32_t index = rd32(e + RNHS_E_NH);
  if (rd16(e + RNHS_E_LEN) == RNHS_ENTRY_LEN && index != 0) {
    rnh_t *nh = nhid_lookup_idx(index);
    // An index that names no next hop names no usable member either.
    bool usable = nh != nullptr &&
                  (nh->rnh_type == RNH_UNICAST || (rt_is_replicated() && (nh->rnh_flags & RNHF_DETACHED)));
    if (!usable) return EINVAL;
    *out = nh;
  } else {
    struct rnh_member_desc d = rnh_member_entry(e, 0, RNHS_E_TAG, RNHS_E_ADDI, entry_gateway(e, data, len));
    d.md_nh = index;
    if (int error = rnh_find_member(rtb, &d, af, unicast_member, out)) return error;
  }
  return member_ok(*out) ? 0 : EINVAL;
}

void release_unheld(rnh_t *nh) {
  if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
}

void release_members(rnh_sample *s, unsigned n) {
  for (unsigned i = 0; i < n; i++) release_unheld(s->rnhs_members[i]);
}

// The member array is the key that follows the tree node.
static_assert(offsetof(rnh_sample, rnhs_members) == offsetof(rnh_sample, rnhs_node) + sizeof(struct patnode));
struct patroot sample_tree;

void root_init() {
  if (rnh_sample_root != nullptr) return;
  rnh_sample_root = patricia_root_init(&sample_tree, 0, kKeyBytes, 0);
}

}  // namespace

bool rnh_sample_porttype_refused(uint16_t porttype) {
  for (uint16_t t : kRefusedPortTypes)
    if (t == porttype) return true;
  return false;
}

struct rnh_sample *rnh_patnode_to_sample(struct patnode *node) {
  if (node == nullptr) return nullptr;
  return reinterpret_cast<rnh_sample *>(reinterpret_cast<uint8_t *>(node) - offsetof(rnh_sample, rnhs_node));
}

unsigned rnh_sample_count(void) { return sample_count; }

int rnh_sample_nh_list_sort(struct rnh_sample_pair *pairs, unsigned count) {
  // At most 16 pairs: an insertion sort.
  for (unsigned i = 1; i < count; i++) {
    rnh_sample_pair p = pairs[i];
    unsigned j = i;
    for (; j > 0 && pairs[j - 1].rsp_index > p.rsp_index; j--) pairs[j] = pairs[j - 1];
    pairs[j] = p;
  }
  // Entries that name no index (members made from their unit or gateway)
  // are told apart once their members exist.
  for (unsigned i = 1; i < count; i++)
    if (pairs[i].rsp_index != 0 && pairs[i].rsp_index == pairs[i - 1].rsp_index) return EINVAL;
  return 0;
}

int rnh_sample_add_or_get(int op, struct rtb *rtb, uint8_t data_kind, uint16_t len,
                          const void *entries, nh_idx_t index, uint8_t af, uint8_t namelen,
                          const void *name, rnh_t **out) {
  *out = nullptr;
  if (data_kind != RNH_DATA_KIND_SAMPLE || entries == nullptr) return EINVAL;
  if (op == kOpAdd && namelen * 4u > RNHS_NAME_LEN) return EINVAL;
  if (op == kOpAdd && namelen != 0 && name == nullptr) return EINVAL;
  const auto *data = static_cast<const uint8_t *>(entries);
  rnh_sample_pair pairs[RNHS_MAX_MEMBERS];
  unsigned n = 0;
  if (int error = collect(data, len, pairs, &n)) return error;

  rnh_sample *s;
  if (op == kOpAdd)
    s = as_sample(rnh_alloc2(sizeof(rnh_sample), index, 0));
  else if (op == kOpGet)
    s = static_cast<rnh_sample *>(malloc(sizeof(rnh_sample), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
  else
    return EOPNOTSUPP;
  if (s == nullptr) return ENOMEM;
  auto fail = [&](int error, unsigned made) {
    release_members(s, made);
    if (op == kOpAdd)
      rnh_free(&s->rnhs_head);
    else
      free(s, M_RTNEXTHOP);
    return error;
  };
  if (int error = rnh_sample_nh_list_sort(pairs, n)) return fail(error, 0);
  for (unsigned i = 0; i < n; i++) {
    rnh_t *nh = nullptr;
    if (int error = member_of(rtb, pairs[i].rsp_entry, data, len, af, &nh)) {
      release_unheld(nh);
      return fail(error, i);
    }
    s->rnhs_members[i] = nh;
  }
  // Members made by their entries come in their own order: the key is sorted.
  for (unsigned i = 1; i < n; i++) {
    rnh_t *m = s->rnhs_members[i];
    unsigned j = i;
    for (; j > 0 && s->rnhs_members[j - 1]->rnh_index > m->rnh_index; j--)
      s->rnhs_members[j] = s->rnhs_members[j - 1];
    s->rnhs_members[j] = m;
  }
  for (unsigned i = 1; i < n; i++)
    if (s->rnhs_members[i] == s->rnhs_members[i - 1]) return fail(EINVAL, n);
  s->rnhs_count = static_cast<uint16_t>(n);

  root_init();
  rnh_sample *same = rnh_patnode_to_sample(patricia_get(rnh_sample_root, kKeyBytes, s->rnhs_members));
  if (op == kOpGet) {
    // A get made no member (a get is given no next-hop index), so the
    // members it found are left as they were.
    free(s, M_RTNEXTHOP);
    if (same == nullptr) return ENOENT;
    *out = &same->rnhs_head;
    return 0;
  }
  if (same != nullptr) {
    fail(0, n);
    *out = &same->rnhs_head;
    return EEXIST;
  }
  patricia_node_init_length(&s->rnhs_node, kKeyBytes);
  if (!patricia_add(rnh_sample_root, &s->rnhs_node))
    panic("%s(): unable to add to tree", "rnh_sample_request");
  rnh_t *head = &s->rnhs_head;
  head->rnh_type = RNH_SAMPLE;
  head->rnh_flags = RNHF_RELEASE;
  head->rnh_output = rnh_sample_output;
  head->rnh_minmtu = rnh_sample_get_minmtu_rnh;
  head->rnh_free_func = rnh_sample_free;
  head->rnh_iff = rtb != nullptr ? rt_table_local_iff(rtb, af) : nullptr;
  head->rnh_af = af;
  head->rnh_rtb_id = rtb != nullptr ? rtb->rtb_id : 0;
  if (rtb != nullptr) rtb->rtb_refcnt++;
  s->rnhs_namelen = namelen;
  const auto *src = static_cast<const char *>(name);
  for (unsigned i = 0; i < namelen * 4u && src[i] != '\0'; i++) s->rnhs_name[i] = src[i];
  for (unsigned i = 0; i < n; i++) rnh_hold(s->rnhs_members[i]);
  rnh_attach(head);
  head->rnh_af = af;
  sample_count++;
  *out = head;
  return 0;
}

int rnh_sample_request(struct rnh_req *req, rnh_t *, struct rtb *rtb) {
  return rnh_sample_add_or_get(static_cast<int>(req->rnhr_op), rtb, req->rnhr_data_kind,
                               req->rnhr_data_len, req->rnhr_data, req->rnhr_index, req->rnhr_af,
                               req->rnhr_key_len, req->rnhr_key, req->rnhr_result);
}

void rnh_sample_free(rnh_t *sample) {
  rnh_sample *s = as_sample(sample);
  if (rnh_sample_root == nullptr) panic("%s(): no tree", "rnh_sample_free");
  if (patricia_get(rnh_sample_root, kKeyBytes, s->rnhs_members) != &s->rnhs_node)
    panic("%s(): not in tree", "rnh_sample_free");
  (void)patricia_delete(rnh_sample_root, &s->rnhs_node);
  struct rtb *rtb = rt_table_get(sample->rnh_af, sample->rnh_rtb_id);
  rnh_delete(sample);
  rnh_t *members[RNHS_MAX_MEMBERS];
  unsigned n = s->rnhs_count;
  for (unsigned i = 0; i < n; i++) members[i] = s->rnhs_members[i];
  free(s, M_RTNEXTHOP);
  sample_count--;
  for (unsigned i = 0; i < n; i++) rnh_unhold(members[i]);
  if (rtb != nullptr) rt_table_release(rtb);
}

// Every member is offered the packet. An output routine takes the packet
// it is given, so each member but the last gets a copy of its own: one
// packet handed to two outputs would be freed twice.
int rnh_sample_output(rnh_t *sample, struct mbuf *m, int arg) {
  rnh_sample *s = as_sample(sample);
  int result = 0;
  for (unsigned i = 0; i < s->rnhs_count; i++) {
    rnh_t *nh = s->rnhs_members[i];
    nh->rnh_opackets++;
    if (m != nullptr) nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
    struct mbuf *p = m != nullptr && i + 1 < s->rnhs_count ? m_copypacket(m, M_NOWAIT) : m;
    if (m != nullptr && p == nullptr) {
      result = EINVAL;
      continue;
    }
    if (nh->rnh_output == nullptr) {
      if (p != nullptr) m_freem(p);
      result = EINVAL;
    } else if (nh->rnh_output(nh, p, arg) != 0) {
      result = EINVAL;
    }
  }
  if (s->rnhs_count == 0 && m != nullptr) m_freem(m);
  return result;
}

rnh_t *rnh_sample_get_minmtu_rnh(rnh_t *sample, void *arg) {
  if (sample == nullptr || sample->rnh_type != RNH_SAMPLE) return nullptr;
  rnh_sample *s = as_sample(sample);
  rnh_t *best = nullptr;
  uint32_t best_mtu = 0;
  for (unsigned i = 0; i < s->rnhs_count; i++) {
    rnh_t *nh = s->rnhs_members[i];
    if (nh->rnh_minmtu != nullptr) nh = nh->rnh_minmtu(nh, arg);
    if (nh == nullptr || nh->rnh_iff == nullptr) continue;
    uint32_t mtu = rt_iff_mtu(nh->rnh_iff);
    if (best == nullptr || mtu < best_mtu) {
      best = nh;
      best_mtu = mtu;
    }
  }
  return best;
}

int rnh_sample_traverse(rnh_t *sample, struct rnh_traverse_arg *arg, rnh_traverse_fn fn) {
  if (sample == nullptr || sample->rnh_type != RNH_SAMPLE) return EINVAL;
  rnh_sample *s = as_sample(sample);
  for (unsigned i = 0; i < s->rnhs_count; i++)
    if (rnh_traverse(s->rnhs_members[i], arg, fn) != 0) return EINVAL;
  return 0;
}

int rnh_sample_get_info_entry(uint32_t *remaining, const uint8_t **cursor, uint32_t *out_ifl,
                              const void **out_gateway, uint8_t *out_flags, uint32_t *out_index,
                              uint8_t *tag_buffer, uint8_t *out_type) {
  if (cursor == nullptr || *cursor == nullptr || *remaining < RNHS_ENTRY_LEN) return EINVAL;
  const uint8_t *e = *cursor;
  uint16_t elen = rd16(e + RNHS_E_LEN);
  if (elen < RNHS_ENTRY_LEN || elen > *remaining) return EINVAL;
  *out_ifl = rd32(e + RNHS_E_IFL);
  *out_index = rd32(e + RNHS_E_NH);
  *out_flags = e[RNHS_E_FLAGS];
  *out_type = e[RNHS_E_TYPE];
  if (tag_buffer != nullptr) __builtin_memcpy(tag_buffer, e + RNHS_E_TAG, RNH_TAG_LEN);
  *out_gateway = entry_gateway(e, e, elen);
  uint32_t step = (elen + 3u) & ~3u;
  if (step > *remaining) step = *remaining;
  *remaining -= step;
  *cursor = e + step;
  return 0;
}
