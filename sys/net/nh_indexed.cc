// Indexed next hops: a small class number selects the member. Entries of
// one class are grouped; a group of several candidates becomes a unilist.
// Identical indexed next hops are shared through a tree keyed by their
// sorted (class, member index) pairs.

#include "net/nh_indexed.h"

#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

struct patroot rnh_idxd_root;
int rnhidxd_max_classes_override;

static_assert(RNHI_E_LEN == 0 && RNHI_E_TYPE == 2 && RNHI_E_FLAGS == 3 && RNHI_E_IFL == 4 && RNHI_E_NH == 8 &&
                  RNHI_E_GIVE == 12,
              "entries share the member layout rnh_member_entry reads");

namespace {

// The product types allowing 8 classes are not known: none is listed.
constexpr int kEightClassProducts[] = {-1};
constexpr int kDefaultClasses = 4, kWideClasses = 8;
constexpr uint16_t kKeyBytes = sizeof(((rnhidxd *)nullptr)->rnhi_key);

bool root_ready;
unsigned record_count;

using unaligned::rd16;
using unaligned::rd32;
using unaligned::wr16;
using unaligned::wr32;

rnhidxd *as_idxd(rnh_t *rnh) { return reinterpret_cast<rnhidxd *>(rnh); }

bool entry_type_ok(uint8_t type) { return type == 0 || type == RNH_UNICAST || type == RNH_HOLD; }
bool member_usable(uint8_t type) {
  return type == RNH_DISCARD || type == RNH_UNICAST || type == RNH_UNILIST || type == RNH_HOLD;
}

struct groups {
  const uint8_t *entry[RNHI_GROUPS][RNHL_MAX_MEMBERS];
  unsigned count[RNHI_GROUPS];
  bool has_default;
};

// Validates the entries and groups them by class. 0, EINVAL or E2BIG.
int group_entries(const uint8_t *data, uint32_t len, int max_classes, groups *g) {
  uint32_t off = 0, end = len;
  while (off < end) {
    uint32_t left = end - off;
    const uint8_t *e = data + off;
    if (left < RNHI_ENTRY_LEN) return EINVAL;
    uint16_t elen = rd16(e + RNHI_E_LEN);
    if (elen < RNHI_ENTRY_LEN || elen > left) return EINVAL;
    uint8_t type = e[RNHI_E_TYPE];
    if (!entry_type_ok(type)) return EINVAL;
    if (type == 0 && (rd32(e + RNHI_E_NH) == 0 || elen != RNHI_ENTRY_LEN)) return EINVAL;
    if (elen > RNHI_ENTRY_LEN && rd32(e + RNHI_E_COUNT) < 2) return EINVAL;
    if (rd16(e + RNHI_E_ZERO) != 0) return EINVAL;
    uint32_t cls = rd32(e + RNHI_E_CLASS);
    unsigned grp;
    if (cls == RNHI_CLASS_DEFAULT) {
      grp = RNHI_GROUPS - 1;
      g->has_default = true;
    } else if (cls > static_cast<uint32_t>(max_classes)) {
      return EINVAL;
    } else {
      grp = cls;
    }
    if (g->count[grp] >= RNHL_MAX_MEMBERS) return EINVAL;
    g->entry[grp][g->count[grp]++] = e;
    end = rnh_entries_end(e, off, RNHI_E_GATEWAY, end);
    uint32_t step = (elen + 3u) & ~3u;
    off = step > left ? end : off + step;
  }
  unsigned n = 0;
  for (unsigned count : g->count) n += count != 0;
  if (!g->has_default && n != static_cast<unsigned>(max_classes)) return EINVAL;
  if (n < 2) return EINVAL;
  if (n > static_cast<unsigned>(max_classes)) return E2BIG;
  return 0;
}

const void *entry_gateway(const uint8_t *e, const uint8_t *data, uint32_t len) {
  uint32_t rel = rd32(e + RNHI_E_GATEWAY);
  if (rel == 0) return nullptr;
  uint64_t at = static_cast<uint64_t>(e - data) + rel + RNHL_GW_SA_OFF;
  if (at + 2 > len) return nullptr;
  return at + data[at] <= len ? data + at : nullptr;
}

// A group of several entries as the unilist of its class.
int group_list(struct rtb *rtb, const groups &g, unsigned grp, uint8_t af, uint8_t *scratch,
               rnh_t **out) {
  unsigned n = g.count[grp];
  __builtin_memset(scratch, 0, n * RNHL_ENTRY_LEN);
  for (unsigned i = 0; i < n; i++) {
    const uint8_t *e = g.entry[grp][i];
    uint8_t *u = scratch + i * RNHL_ENTRY_LEN;
    wr16(u + RNHL_E_LEN, RNHL_ENTRY_LEN);
    u[RNHL_E_TYPE] = e[RNHI_E_TYPE];
    u[RNHL_E_FLAGS] = e[RNHI_E_FLAGS];
    wr32(u + RNHL_E_IFL, rd32(e + RNHI_E_IFL));
    wr32(u + RNHL_E_NH, rd32(e + RNHI_E_NH));
    wr32(u + RNHL_E_GIVE, rd32(e + RNHI_E_GIVE));
    __builtin_memcpy(u + RNHL_E_TAG, e + RNHI_E_TAG, RNH_TAG_LEN);
    wr16(u + RNHL_E_WEIGHT, rd16(e + RNHI_E_WEIGHT));
    wr16(u + RNHL_E_WORD2, rd16(e + RNHI_E_WORD2));
    wr16(u + RNHL_E_ADDI, rd16(e + RNHI_E_ADDI));
  }
  uint32_t list_index = rd32(g.entry[grp][n - 1] + RNHI_E_LIST_INDEX);
  return rnhlist_request(rtb, RNH_DATA_KIND_UNILIST, static_cast<uint16_t>(n * RNHL_ENTRY_LEN),
                         scratch, list_index, af, out);
}

void set_key(rnhidxd *r) {
  __builtin_memset(r->rnhi_key, 0, sizeof r->rnhi_key);
  for (unsigned i = 0; i < r->rnhi_count; i++) {
    uint64_t w = static_cast<uint64_t>(r->rnhi_class[i]) << 32 | r->rnhi_members[i]->rnh_index;
    for (int b = 0; b < 8; b++) r->rnhi_key[8 * i + b] = static_cast<uint8_t>(w >> (56 - 8 * b));
  }
}

// Inserted in (class, member index) order.
void insert_sorted(rnhidxd *r, uint32_t cls, rnh_t *nh) {
  unsigned at = r->rnhi_count;
  while (at > 0 && (r->rnhi_class[at - 1] > cls ||
                    (r->rnhi_class[at - 1] == cls && r->rnhi_members[at - 1]->rnh_index > nh->rnh_index))) {
    r->rnhi_class[at] = r->rnhi_class[at - 1];
    r->rnhi_members[at] = r->rnhi_members[at - 1];
    at--;
  }
  r->rnhi_class[at] = cls;
  r->rnhi_members[at] = nh;
  r->rnhi_count++;
}

void release_if_unheld(rnh_t *nh) {
  if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
}

// The unit of the .local. device whose number is the table's identifier.
struct iff *local_family(const struct rtb *rtb, uint8_t af) {
  ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  return ifl != nullptr ? rt_iff_lookup(af, ifl->ifl_index) : nullptr;
}

}  // namespace

bool rnhidxd_product_allows_8_classes(int product_type) {
  for (int p : kEightClassProducts)
    if (p == product_type) return true;
  return false;
}

int rnhidxd_max_classes(void) {
  if (rnhidxd_max_classes_override != 0) return rnhidxd_max_classes_override;
  return rnhidxd_product_allows_8_classes(qrv_product_type) ? kWideClasses : kDefaultClasses;
}

unsigned rnhidxd_count(void) { return record_count; }

int rnhidxd_request(struct rtb *rtb, uint8_t data_kind, uint16_t len, const void *entries,
                    nh_idx_t index, uint8_t af, rnh_t **out) {
  *out = nullptr;
  if (rtb == nullptr) return ENOPROTOOPT;
  const auto *data = static_cast<const uint8_t *>(entries);
  if (data_kind != RNH_DATA_KIND_INDEXED || data == nullptr || len < RNHI_E_ZERO + 2 ||
      rd16(data + RNHI_E_ZERO) != 0)
    return EINVAL;
  groups g = {};
  if (int error = group_entries(data, len, rnhidxd_max_classes(), &g)) return error;

  rnh_t *lists[RNHI_GROUPS] = {};
  auto drop_lists = [&]() {
    for (rnh_t *l : lists) release_if_unheld(l);
  };
  auto *scratch = static_cast<uint8_t *>(
      malloc(RNHL_MAX_MEMBERS * RNHL_ENTRY_LEN, M_TEMP, M_NOWAIT));
  if (scratch == nullptr) return ENOMEM;
  for (unsigned grp = 0; grp < RNHI_GROUPS; grp++) {
    if (g.count[grp] < 2) continue;
    if (int error = group_list(rtb, g, grp, af, scratch, &lists[grp])) {
      drop_lists();
      free(scratch, M_TEMP);
      return error;
    }
  }
  free(scratch, M_TEMP);

  auto *r = static_cast<rnhidxd *>(malloc(sizeof(rnhidxd), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
  if (r == nullptr) {
    drop_lists();
    return ENOMEM;
  }
  auto fail = [&](int error, rnh_t *stray) {
    release_if_unheld(stray);
    for (unsigned i = 0; i < r->rnhi_count; i++) {
      rnh_t *m = r->rnhi_members[i];
      bool list = false;
      for (rnh_t *l : lists) list = list || l == m;
      if (!list) release_if_unheld(m);
    }
    free(r, M_RTNEXTHOP);
    drop_lists();
    return error;
  };
  for (unsigned grp = 0; grp < RNHI_GROUPS; grp++) {
    if (g.count[grp] == 0) continue;
    uint32_t cls = grp == RNHI_GROUPS - 1 ? RNHI_CLASS_DEFAULT : grp;
    rnh_t *nh = lists[grp];
    if (nh == nullptr) {
      const uint8_t *e = g.entry[grp][0];
      struct rnh_member_desc d =
          rnh_member_entry(e, RNHI_ENTRY_LEN, RNHI_E_TAG, RNHI_E_ADDI, entry_gateway(e, data, len));
      if (int error = rnh_find_member(rtb, &d, af, member_usable, &nh)) return fail(error, nh);
    }
    insert_sorted(r, cls, nh);
  }
  set_key(r);

  if (!root_ready) {
    patricia_root_init(&rnh_idxd_root, 0, kKeyBytes, 0);
    root_ready = true;
  }
  if (struct patnode *same = patricia_get(&rnh_idxd_root, kKeyBytes, r->rnhi_key)) {
    auto *s = reinterpret_cast<rnhidxd *>(reinterpret_cast<uint8_t *>(same) - offsetof(rnhidxd, rnhi_node));
    if (rt_is_replicated() && index != 0 && index != s->rnhi_head.rnh_index) {
      (void)re_msg_replication_info(1);
      panic("%s:indexed mismatch %d %d\n", "rnhidxd_request", static_cast<int>(s->rnhi_head.rnh_index),
            static_cast<int>(index));
    }
    free(r, M_RTNEXTHOP);
    *out = &s->rnhi_head;
    return 0;
  }
  rnh_t *head = &r->rnhi_head;
  if (int error = rnh_index_alloc(head, index, NHID_RANGE_REGULAR)) return fail(error, nullptr);
  patricia_node_init_length(&r->rnhi_node, kKeyBytes);
  if (!patricia_add(&rnh_idxd_root, &r->rnhi_node)) panic("rnhidxd_request unable to add to tree");
  head->rnh_output = rnhidxd_output;
  head->rnh_free_func = rnhidxd_free;
  head->rnh_iff = local_family(rtb, af);
  head->rnh_type = RNH_INDEXED;
  head->rnh_flags = RNHF_RELEASE;
  head->rnh_rtb_id = rtb->rtb_id;
  rtb->rtb_refcnt++;
  for (unsigned i = 0; i < r->rnhi_count; i++) rnh_hold(r->rnhi_members[i]);
  rnh_attach(head);
  head->rnh_af = 0;
  record_count++;
  *out = head;
  return 0;
}

void rnhidxd_free(rnh_t *rnh) {
  rnhidxd *r = as_idxd(rnh);
  if (!root_ready) panic("rnhidxd_free no list");
  if (patricia_get(&rnh_idxd_root, kKeyBytes, r->rnhi_key) != &r->rnhi_node) panic("rnhidxd_free not in tree");
  struct rtb *rtb = rt_table_get(rnh->rnh_iff != nullptr ? rt_iff_af(rnh->rnh_iff) : 2, rnh->rnh_rtb_id);
  (void)patricia_delete(&rnh_idxd_root, &r->rnhi_node);
  rnh_delete(rnh);
  record_count--;
  for (unsigned i = 0; i < r->rnhi_count; i++) rnh_unhold(r->rnhi_members[i]);
  free(r, M_RTNEXTHOP);
  if (rtb != nullptr) rt_table_release(rtb);
}

int rnhidxd_output(rnh_t *rnh, struct mbuf *m, int arg) {
  rnhidxd *r = as_idxd(rnh);
  rnh_t *nh = r->rnhi_members[r->rnhi_count != 0 ? random() % r->rnhi_count : 0];
  if (r->rnhi_count == 0 || nh == nullptr || nh->rnh_output == nullptr) {
    m_freem(m);
    return EHOSTUNREACH;
  }
  nh->rnh_opackets++;
  nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
  return nh->rnh_output(nh, m, arg);
}

int rtnhidxd_traverse(rnh_t *rnh, struct rnh_traverse_arg *arg, rnh_traverse_fn fn) {
  if (rnh == nullptr || rnh->rnh_type != RNH_INDEXED) return EINVAL;
  rnhidxd *r = as_idxd(rnh);
  for (unsigned i = 0; i < r->rnhi_count; i++)
    if (rnh_traverse(r->rnhi_members[i], arg, fn) != 0) return EINVAL;
  return 0;
}

rnh_t *rtnhidxd_get_default_fwd_nh(struct rtentry *rt, rnh_t *rnh, struct rtb *rtb) {
  if (rnh == nullptr || rnh->rnh_type != RNH_INDEXED || as_idxd(rnh)->rnhi_count == 0) return nullptr;
  rnh_t *m = as_idxd(rnh)->rnhi_members[0];
  return m->rnh_type == RNH_UNILIST ? rnhlist_get_final_nh(rt, m, 0, rtb) : m;
}

rnh_t *rnhidxd_get_default_member(rnh_t *rnh) {
  if (rnh == nullptr || rnh->rnh_type != RNH_INDEXED || as_idxd(rnh)->rnhi_count == 0) return nullptr;
  return as_idxd(rnh)->rnhi_members[0];
}

int rnh_idxd_handle_request(struct rnh_req *req, rnh_t *rnh) {
  switch (req->rnhr_op) {
    case 1: {
      rnh_t *nh = nullptr;
      int error = rnhidxd_request(rt_table_get(req->rnhr_af, req->rnhr_rtb_id), req->rnhr_data_kind,
                                  req->rnhr_data_len, req->rnhr_data, req->rnhr_index, req->rnhr_af, &nh);
      if (error != 0) return error;
      *req->rnhr_result = nh;
      nh->rnh_req_info = req->rnhr_ext != nullptr ? req->rnhr_ext->rnhm_req_info : 0;
      return rnh_dc_post_add_processing(req->rnhr_adder, nh, req->rnhr_ext);
    }
    case 2:
      if (!rt_is_replicated() || rnh_is_private(rnh)) return EOPNOTSUPP;
      return rnh_dc_change_processing(rnh, req->rnhr_ext);
    case 3: return rnh_dc_delete_processing(req->rnhr_adder, rnh);
    default: return EOPNOTSUPP;
  }
}
