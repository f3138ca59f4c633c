// Interface lists. A list is built from an array of unit indexes (sorted,
// no duplicates), found in its table when the same set exists (one more
// reference) and otherwise made with a list index of its own. Its members
// hold dependent references in `iftable_refs`, so that no unit index is
// given again while a list names it.

#include "net/rt_iflist.h"

#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/nh_mcast.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct iflt iflt[IFLT_NTABLES];
struct rt_ift iflt_nh_table[IFLT_NTABLES];

namespace {

constexpr size_t kIflistNhLen = sizeof(struct rnh_iflist);

int iflist_cmp(const void *a, const void *b) {
  uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool ascending(const uint32_t *v, unsigned n) {
  for (unsigned i = 1; i < n; i++)
    if (v[i - 1] >= v[i]) return false;
  return true;
}

// Sorts the members; EINVAL on a duplicate.
int sort_members(uint32_t *v, unsigned n) {
  if (ascending(v, n)) return 0;
  if (n <= IFLIST_SORT_EXCHANGE_MAX) {
    for (unsigned i = 0; i < n; i++)
      for (unsigned j = i + 1; j < n; j++)
        if (v[j] < v[i]) {
          uint32_t t = v[i];
          v[i] = v[j];
          v[j] = t;
        }
  } else {
    qsort(v, n, sizeof *v, iflist_cmp);
  }
  for (unsigned i = 1; i < n; i++)
    if (v[i - 1] == v[i]) return EINVAL;
  return 0;
}

struct iflist *alloc_list(unsigned n) {
  return static_cast<struct iflist *>(
      malloc(sizeof(struct iflist) + n * sizeof(uint32_t), M_IFLIST, M_WAITOK | M_ZERO));
}

// The lists of a table form a patricia trie over their keys: the member
// count as the first 32-bit word, then the members, bits most significant
// first (words past the end of a list are zero; the count tells lists of
// different lengths apart). Each list is one node of the trie, testing the
// bit its word and mask name, and one leaf: a link to a node testing no
// later bit leads back up and names that list. A head testing no bit
// stands above the root; a link to it names no list.
struct key {
  uint32_t count;
  const uint32_t *members;
};

struct iflist trie_head;  // bitmask 0: tests no bit

key key_of(const struct iflist *l) { return {l->ifle_count, l->ifle_members}; }

uint32_t word_of(const key &k, uint32_t w) {
  if (w == 0) return k.count;
  return w - 1 < k.count ? k.members[w - 1] : 0;
}

int pos_of(const struct iflist *n) {
  if (n->ifle_bitmask == 0) return -1;
  return static_cast<int>(~n->ifle_word * 32 + static_cast<uint32_t>(__builtin_clz(n->ifle_bitmask)));
}

bool bit_of(const key &k, const struct iflist *n) {
  return (word_of(k, ~n->ifle_word) & n->ifle_bitmask) != 0;
}

bool same(const key &a, const key &b) {
  return a.count == b.count && bcmp(a.members, b.members, a.count * sizeof(uint32_t)) == 0;
}

// The first bit in which two different keys differ.
int first_difference(const key &a, const key &b) {
  uint32_t words = 1 + (a.count > b.count ? a.count : b.count);
  for (uint32_t w = 0; w < words; w++)
    if (uint32_t d = word_of(a, w) ^ word_of(b, w))
      return static_cast<int>(w * 32 + static_cast<uint32_t>(__builtin_clz(d)));
  return -1;
}

struct iflist *root_of(unsigned table) {
  struct iflist *r = iflt[table].iflt_root;
  return r != nullptr ? r : &trie_head;
}

// The list a search for the key ends at, or the head.
struct iflist *trie_search(unsigned table, const key &k) {
  struct iflist *x = root_of(table);
  int above = -1;
  while (pos_of(x) > above) {
    above = pos_of(x);
    x = bit_of(k, x) ? x->ifle_right : x->ifle_left;
  }
  return x;
}

struct iflist *same_set(unsigned table, const key &k) {
  struct iflist *x = trie_search(table, k);
  return x != &trie_head && same(key_of(x), k) ? x : nullptr;
}

void trie_insert(unsigned table, struct iflist *l) {
  key k = key_of(l);
  struct iflist *t = trie_search(table, k);
  int b = first_difference(k, t == &trie_head ? key{0, nullptr} : key_of(t));
  struct iflist **link = &iflt[table].iflt_root;
  struct iflist *x = root_of(table);
  int above = -1;
  while (pos_of(x) > above && pos_of(x) < b) {
    above = pos_of(x);
    link = bit_of(k, x) ? &x->ifle_right : &x->ifle_left;
    x = *link;
  }
  l->ifle_word = ~static_cast<uint32_t>(b / 32);
  l->ifle_bitmask = 0x80000000u >> (b % 32);
  if (bit_of(k, l)) {
    l->ifle_left = x;
    l->ifle_right = l;
  } else {
    l->ifle_left = l;
    l->ifle_right = x;
  }
  *link = l;
}

// Takes the list out of the trie: the node that leads back up to it gives
// its place to its other side and, unless that node is the list itself,
// takes over the list's place as a node.
void unlink_list(struct iflist *l) {
  unsigned table = l->ifle_table;
  if (iflt[table].iflt_root == nullptr) panic("iflist_free no list");
  key k = key_of(l);
  struct iflist **link = &iflt[table].iflt_root, **plink = link, **xlink = nullptr;
  struct iflist *p = &trie_head, *x = root_of(table);
  int above = -1;
  while (pos_of(x) > above) {
    if (x == l) xlink = link;
    plink = link;
    p = x;
    above = pos_of(x);
    link = bit_of(k, x) ? &x->ifle_right : &x->ifle_left;
    x = *link;
  }
  if (x != l || xlink == nullptr) panic("iflist_free not in tree");
  *plink = link == &p->ifle_right ? p->ifle_left : p->ifle_right;
  if (p != l) {
    p->ifle_word = l->ifle_word;
    p->ifle_bitmask = l->ifle_bitmask;
    p->ifle_left = l->ifle_left;
    p->ifle_right = l->ifle_right;
    *xlink = p;
  }
  if (iflt[table].iflt_root == &trie_head) iflt[table].iflt_root = nullptr;
}

void member_refs(const struct iflist *l, bool take) {
  if (iftable_refs == nullptr) return;
  for (unsigned i = 0; i < l->ifle_count; i++) {
    uint32_t idx = l->ifle_members[i];
    int error = take ? itable32_reference_dep(iftable_refs, &idx)
                     : itable32_dereference_dep(iftable_refs, &idx);
    if (error != 0)
      kern_log(LOG_ERR, take ? "failed increasing ref count of ifl index %u\n"
                             : "failed decrementing ref count of ifl index %u\n",
               idx);
  }
}

// The multicast next hop that still holds a multicast list's index.
struct mnh *list_mnh(const struct iflist *l) {
  if (l->ifle_table == IFLT_IPV4_MCAST) return mnh_getmnh(l->ifle_index, IF_AF_INET, MNH_KIND_ANY);
  if (l->ifle_table == IFLT_IPV6_MCAST) return mnh_getmnh(l->ifle_index, IF_AF_INET6, MNH_KIND_MAIN);
  return nullptr;
}

// Takes the list out of its table and frees it; `held` when its members
// hold their dependent references (a list refused while being built holds
// none, and must not drop those of other lists).
void iflist_discard(struct iflist *l, bool held) {
  if (l->ifle_fwd != nullptr) free(l->ifle_fwd, M_IFLIST);
  unlink_list(l);
  if (l->ifle_table >= IFLT_NTABLES) panic("%s:Bad iflist table %d\n", "iflist_table_index_free", l->ifle_table);
  if (rt_ift_lookup(&iflt_nh_table[l->ifle_table], l->ifle_index) != nullptr ||
      list_mnh(l) != nullptr)
    rt_ift_invalidate(&iflt[l->ifle_table].iflt_ift, l->ifle_index);
  else
    rt_ift_remove(&iflt[l->ifle_table].iflt_ift, l->ifle_index);
  if (held) member_refs(l, false);
  free(l, M_IFLIST);
}

void iflist_free(struct iflist *l) { iflist_discard(l, true); }

// Builds the list from members already copied into `l`.
int iflist_build(struct iflist *l, unsigned table, struct iflist **out, uint16_t req_index) {
  if (int error = sort_members(l->ifle_members, l->ifle_count)) {
    free(l, M_IFLIST);
    return error;
  }
  if (struct iflist *x = same_set(table, key_of(l))) {
    free(l, M_IFLIST);
    x->ifle_refcnt++;
    *out = x;
    return 0;
  }
  struct rt_ift *ift = &iflt[table].iflt_ift;
  int error;
  if (req_index != 0) {
    error = rt_ift_lookup(ift, req_index) != nullptr ? EEXIST : rt_ift_insert(ift, l, req_index);
    l->ifle_index = req_index;
  } else {
    error = rt_ift_alloc(ift, l, &l->ifle_index);
  }
  if (error != 0) {
    free(l, M_IFLIST);
    return error;
  }
  l->ifle_table = static_cast<uint16_t>(table);
  trie_insert(table, l);
  unsigned fwd = 0;
  for (unsigned i = 0; i < l->ifle_count; i++) {
    ifl_t *ifl = ifl_lookup_index(l->ifle_members[i]);
    if (ifl == nullptr) {
      if (rt_is_replicated()) continue;
      kern_log(LOG_ERR, "Nonexistent ifl index %u\n", l->ifle_members[i]);
      iflist_discard(l, false);
      return EINVAL;
    }
    if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media_type == 0) fwd++;
  }
  if (fwd != 0) {
    l->ifle_fwd = static_cast<struct ifle_fwd *>(
        malloc(sizeof(struct ifle_fwd) + fwd * sizeof(uint32_t), M_IFLIST, M_NOWAIT | M_ZERO));
    if (l->ifle_fwd == nullptr) {
      iflist_discard(l, false);
      return ENOMEM;
    }
    for (unsigned i = 0; i < l->ifle_count; i++) {
      ifl_t *ifl = ifl_lookup_index(l->ifle_members[i]);
      if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media_type == 0)
        l->ifle_fwd->iff_index[l->ifle_fwd->iff_count++] = l->ifle_members[i];
    }
  }
  l->ifle_refcnt = 1;
  member_refs(l, true);
  *out = l;
  return 0;
}

void log_replicated(uint16_t req_index, const struct iflist *l, const void *caller) {
  if (rt_is_replicated() && req_index == 0 && l != nullptr)
    kern_log(LOG_DEBUG, "%s: REPLICATED ifle_index 0 allocated %d caller 0x%x\n", "iflt_find",
             l->ifle_index, static_cast<unsigned>(reinterpret_cast<uintptr_t>(caller)));
}

}  // namespace

int iflt_find(struct mbuf *m, int len, int off, unsigned table, struct iflist **out,
              uint16_t req_index) {
  if (table >= IFLT_NTABLES) return -1;
  if (len < 4) return EINVAL;
  unsigned n = static_cast<unsigned>(len) / 4;
  struct iflist *l = alloc_list(n);
  l->ifle_count = static_cast<uint16_t>(n);
  if (m_copydata_nopanic(m, off, static_cast<int>(n * 4), l->ifle_members) != 0) {
    free(l, M_IFLIST);
    return EINVAL;
  }
  int error = iflist_build(l, table, out, req_index);
  if (error == 0) log_replicated(req_index, *out, __builtin_return_address(0));
  return error;
}

int iflt_find_idl(const uint32_t *idx, unsigned count, unsigned table, struct iflist **out,
                  uint16_t req_index) {
  if (table >= IFLT_NTABLES) return -1;
  if (count == 0) return EINVAL;
  struct iflist *l = alloc_list(count);
  l->ifle_count = static_cast<uint16_t>(count);
  bcopy(idx, l->ifle_members, count * sizeof(uint32_t));
  int error = iflist_build(l, table, out, req_index);
  if (error == 0) log_replicated(req_index, *out, __builtin_return_address(0));
  return error;
}

int iflist_ifindex_lookup(uint32_t ifl_index, unsigned table, struct iflist **out) {
  if (table >= IFLT_NTABLES) return ENOENT;
  struct iflist *x = same_set(table, key{1, &ifl_index});
  if (x == nullptr) return ENOENT;
  x->ifle_refcnt++;
  *out = x;
  return 0;
}

void iflt_free(struct iflist *list, unsigned table) {
  if (table >= IFLT_NTABLES || list == nullptr) return;
  if (list->ifle_refcnt >= 2) {
    list->ifle_refcnt--;
    return;
  }
  if (table != list->ifle_table)
    kern_log(LOG_ERR, "iflt_free:  table (%d) does not match ifle tbl id (%d)\n", table,
             list->ifle_table);
  iflist_free(list);
}

int iflt_nhrequest(nh_idx_t index, int op, struct iflist *list, rnh_t **out, uint8_t lrid) {
  if (op == 0 && index != 0) {
    rnh_t *nh = nhid_lookup_idx(index);
    if (nh == nullptr || nh->rnh_type != RNH_IFLIST || nh->rnh_output != discard_output)
      return EDESTADDRREQ;
    *out = nh;
    return 0;
  }
  if (op != 1 || list == nullptr) return EINVAL;
  struct rt_ift *nht = &iflt_nh_table[list->ifle_table];
  if (rnh_t *nh = static_cast<rnh_t *>(rt_ift_lookup(nht, list->ifle_index))) {
    *out = nh;
    return 0;
  }
  auto *nh = reinterpret_cast<struct rnh_iflist *>(rnh_alloc2(kIflistNhLen, index, 0));
  if (nh == nullptr) return ENOMEM;
  if (int error = rt_ift_insert(nht, nh, list->ifle_index)) {
    rnh_free(&nh->rnhi_head);
    return error;
  }
  // It leaves through the IPv4 family of the local unit of the logical
  // router's default IPv4 table, which it holds (none before IPv4 has
  // tables or the interface layer has started).
  struct rtb *rtb =
      rt_table_default[IF_AF_INET] != nullptr ? lr_get_default_rtb(lrid, IF_AF_INET) : nullptr;
  if (struct iff *iff = rtb != nullptr ? rt_table_local_iff(rtb, IF_AF_INET) : nullptr) {
    nh->rnhi_head.rnh_iff = iff;
    rtb->rtb_refcnt++;
  }
  nh->rnhi_head.rnh_output = discard_output;
  nh->rnhi_head.rnh_type = RNH_IFLIST;
  // Released by its family's next-hop release when the last reference goes.
  nh->rnhi_head.rnh_flags = RNHF_RELEASE;
  nh->rnhi_list = list;
  list->ifle_refcnt++;
  rnh_attach(&nh->rnhi_head);
  *out = &nh->rnhi_head;
  return 0;
}

void iflt_nhfree(rnh_t *nh) {
  auto *inh = reinterpret_cast<struct rnh_iflist *>(nh);
  struct iflist *list = inh->rnhi_list;
  struct iff *iff = nh->rnh_iff;
  struct rtb *rtb = iff != nullptr ? rt_table_get(iff->iff_af, iff->iff_rtb_id) : nullptr;
  // A list freed here while its next hop still holds its index keeps the
  // index taken: the next hop's record gives it back once every client has
  // seen the delete. Without a record nothing would, and the index leaves
  // the next-hop table first so that the list gives it back.
  const bool recorded = nh->rnh_ifstate != nullptr;
  if (list != nullptr && !recorded) rt_ift_remove(&iflt_nh_table[list->ifle_table], list->ifle_index);
  rnh_free(nh);
  if (list != nullptr) {
    uint16_t table = list->ifle_table, index = list->ifle_index;
    iflt_free(list, table);
    if (recorded) rt_ift_remove(&iflt_nh_table[table], index);
  }
  if (rtb != nullptr) rt_table_release(rtb);
}

rnh_t *iflt_getnh(uint16_t list_index, unsigned table) {
  if (table >= IFLT_NTABLES) return nullptr;
  return static_cast<rnh_t *>(rt_ift_lookup(&iflt_nh_table[table], list_index));
}

int iflt_rpf_ifindex_get(uint32_t ifl_index, uint32_t *list_index, uint32_t *nh_index) {
  *list_index = *nh_index = 0;
  struct iflist *list = nullptr;
  if (iflist_ifindex_lookup(ifl_index, IFLT_RPF, &list) != 0) return ENOENT;
  *list_index = list->ifle_index;
  if (rnh_t *nh = iflt_getnh(list->ifle_index, IFLT_RPF)) *nh_index = nh->rnh_index;
  iflt_free(list, IFLT_RPF);
  return 0;
}
