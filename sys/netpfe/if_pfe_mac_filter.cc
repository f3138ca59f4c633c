// MAC filter tables of Ethernet devices and units. The link layer keeps
// each unit's 802 filter; the forwarding engine holds a copy of it with
// one filter index per programmed entry. These routines change one key
// and tell the device, bring a filter in line with the address lists the
// engines' code hands over, write those lists back, and print a filter
// for debugging. Apart from the sysctls the routines serve code loaded
// from outside the kernel.

#include "netpfe/if_pfe_mac_filter.h"

#include "net/if_dl.h"
#include "net/if_pred.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// %6D is the kernel's hex dump, unknown to the compiler's format check.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

constexpr int kAdd = 1, kDelete = 3;
constexpr uint8_t kKeep = 0x01, kSa = 0x04, kMarked = 0x10, kUnitAddr = 0x20, kListOwner = 0x80;
constexpr int kSaOwner = kListOwner | kSa;  // 0x84

struct i802_filter_list *list_of(void *tree) { return static_cast<struct i802_filter_list *>(tree); }

bool replica() { return qrv_cap_p != nullptr && qrv_cap_p->replica; }

// The entries in key order (the list keeps trie order), in an array
// sized for the whole filter; `failed` when there was no memory for it.
struct key_order {
  struct i802_filter **v = nullptr;
  int n = 0;
  bool failed = false;

  explicit key_order(struct i802_filter_list *l) {
    const uint32_t total = l != nullptr && l->i8l_root != nullptr ? i802_filter_entries(l) : 0;
    if (total == 0) return;
    v = static_cast<struct i802_filter **>(malloc(total * sizeof *v, M_TEMP, M_NOWAIT));
    if (v == nullptr) {
      failed = true;
      return;
    }
    (void)i802_filter_walk(l, [](void *arg, struct i802_filter *f) {
      auto *o = static_cast<key_order *>(arg);
      auto before = [](const struct i802_filter *a, const struct i802_filter *b) {
        if (int d = memcmp(a->if8_addr, b->if8_addr, 6); d != 0) return d < 0;
        return a->if8_bits < b->if8_bits;
      };
      int k = o->n;
      for (; k > 0 && before(f, o->v[k - 1]); k--) o->v[k] = o->v[k - 1];
      o->v[k] = f;
      o->n++;
      return 0;
    }, this);
  }
  ~key_order() {
    if (v != nullptr) free(v, M_TEMP);
  }
  key_order(const key_order &) = delete;
  key_order &operator=(const key_order &) = delete;
};

struct i802_filter *exact(struct i802_filter_list *l, const uint8_t *key, uint16_t bits) {
  return i802_filter_lookup(l, bits, key);
}

int unit_addr_entries(struct i802_filter_list *l) { return l->i8l_device; }

bool has_list(const struct i802_filter_list *l) { return l != nullptr && l->i8l_root != nullptr; }

int count_flagged(struct i802_filter_list *l, uint8_t flag, int *without) {
  struct tally {
    uint8_t flag;
    int with, without;
  } t = {flag, 0, 0};
  if (has_list(l))
    (void)i802_filter_walk(l, [](void *arg, struct i802_filter *f) {
      auto *t = static_cast<tally *>(arg);
      (f->if8_flags & t->flag) ? t->with++ : t->without++;
      return 0;
    }, &t);
  if (without != nullptr) *without = t.without;
  return t.with;
}

void words_to_mac(const uint16_t w[3], uint8_t mac[6]) { memcpy(mac, w, 6); }
void mac_to_words(const uint8_t mac[6], uint16_t w[3]) { memcpy(w, mac, 6); }

struct ifd_mfilter_req request(int op, int16_t index, uint16_t bits, const uint8_t *key, uint32_t removal) {
  struct ifd_mfilter_req r = {};
  r.ifmf_op = op;
  r.ifmf_index = static_cast<uint32_t>(static_cast<int32_t>(index));
  r.ifmf_bits = bits;
  memcpy(r.ifmf_addr, key, 6);
  r.ifmf_removal = removal;
  return r;
}

int mod_delete(struct i802_filter_list *l, int owner, const uint8_t *key, uint16_t bits, filter_cb_t *cb, ifl_t *ifl) {
  if (exact(l, key, bits) == nullptr) return 0;
  bool changed = false;
  uint32_t index = 0;
  void *entry = nullptr;
  if (int e = i802_filter_remove(l, bits, key, owner, &changed, &index, &entry); e != 0) return e;
  const auto idx = static_cast<int16_t>(index);
  if (idx < 0 || cb == nullptr) return 0;
  struct ifd_mfilter_req r = request(kDelete, idx, bits, key, changed ? 1 : 0);
  return cb(ifl, &r, nullptr);
}

// A backup takes the master's index: an existing entry under another
// index either simply takes it or is re-added under it, keeping its
// references.
int backup_reindex(struct i802_filter_list *l, const uint8_t *key, uint16_t bits, int16_t index, filter_cb_t *cb,
                   ifl_t *ifl, struct i802_filter **entry) {
  struct i802_filter *old = exact(l, key, bits);
  if (old == nullptr) panic("Old Filter Not found");
  if (((old->if8_flags & kUnitAddr) && unit_addr_entries(l) == 1) || (old->if8_flags & kKeep)) {
    old->if8_index = index;
    *entry = old;
    return 0;
  }
  const uint32_t refs = old->if8_refs;
  const uint8_t flags = old->if8_flags;
  old->if8_refs = 0;
  old->if8_flags |= kMarked;
  if (int e = filter_mod(l, kDelete, old->if8_flags, key, bits, old->if8_index, cb, ifl); e != 0) {
    kern_log(LOG_ERR, "%s: filter_del failed for %6D (error %d)\n", "filter_mod", key, ":", e);
    return e;
  }
  bool changed = false;
  void *added = nullptr;
  int16_t want = index;
  int e = i802_filter_add(l, bits, key, flags & ~kMarked, 1, &changed, &added, &want);
  if (e != 0 || added == nullptr) {
    kern_log(LOG_ERR, "%s: filter_add failed for %6D (error %d)\n", "filter_mod", key, ":", e);
    return e != 0 ? e : ENOENT;
  }
  *entry = static_cast<struct i802_filter *>(added);
  (*entry)->if8_index = index;
  (*entry)->if8_refs = refs;
  return 0;
}

int mod_add(struct i802_filter_list *l, int owner, const uint8_t *key, uint16_t bits, int16_t index, filter_cb_t *cb,
            ifl_t *ifl) {
  const bool backup = replica();
  bool changed = false;
  void *added = nullptr;
  int16_t want = index;
  int e = i802_filter_add(l, bits, key, owner, 1, &changed, &added, backup ? &want : nullptr);
  auto *entry = static_cast<struct i802_filter *>(added);
  if (e != 0 && e != EEXIST) return e;
  const bool carries = backup && want == 1;
  if (e == EEXIST && (!backup || carries)) return e;
  int16_t cb_index = -1;
  if (!backup) {
    if (!changed) return 0;
  } else if (changed) {
    entry->if8_index = index;
    cb_index = index;
  } else if (carries) {
    return 0;
  } else {
    if ((e = backup_reindex(l, key, bits, index, cb, ifl, &entry)) != 0) return e;
    cb_index = index;
  }
  if (cb == nullptr) return 0;
  struct ifd_mfilter_req r = request(kAdd, cb_index, bits, key, 0);
  if ((e = cb(ifl, &r, entry)) != 0) {
    // Taken out with the owner flags it came with: without them an owned entry would stay.
    bool gone = false;
    uint32_t ignored = 0;
    void *none = nullptr;
    (void)i802_filter_remove(l, bits, key, owner, &gone, &ignored, &none);
    return e;
  }
  return 0;
}

void dump_log_if(void *tree, int e) {
  if (e != 0) filter_dump(tree, 1);
}

}  // namespace

extern "C" {

int filter_mod(void *tree, int op, int owner_flags, const uint8_t *key, int key_bits, int16_t index,
               filter_cb_t *cb, ifl_t *ifl) {
  struct i802_filter_list *l = list_of(tree);
  if (!has_list(l)) return 0;
  const auto bits = static_cast<uint16_t>(key_bits == 0 ? 48 : key_bits);
  switch (op) {
    case kAdd: return mod_add(l, owner_flags, key, bits, index, cb, ifl);
    case kDelete: return mod_delete(l, owner_flags, key, bits, cb, ifl);
    default: return EINVAL;
  }
}

int filter_ifl_cb(ifl_t *ifl, struct ifd_mfilter_req *req, struct i802_filter *entry) {
  req->ifmf_ifl = ifl;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || ifd->ifd_ops.mfilter == nullptr) return 0;
  if (int e = ifd->ifd_ops.mfilter(ifd, req); e != 0) return e;
  // The device writes the index it programmed into the request.
  if (entry != nullptr && req->ifmf_op == kAdd && req->ifmf_index != 0xffffffffu)
    entry->if8_index = static_cast<int16_t>(req->ifmf_index);
  return 0;
}

void filter_ifl_mac_update(const uint8_t *mac, ifl_t *ifl) {
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || replica() || ifd_is_private(ifd)) return;
  void *tree = ifd_i802_filter_list(ifd, ifl);
  int e = filter_mod(tree, kAdd, kUnitAddr, mac, 48, -1, filter_ifl_cb, ifl);
  if (e != 0) kern_log(LOG_ERR, "%s.%d filter add failed for %6D [error %d]\n", ifd->ifd_name, ifl->ifl_subunit, mac,
                       ":", e);
  dump_log_if(tree, e);
  unsigned alen = 0;
  const uint8_t *own = sdl_addr_bytes(ifd->ifd_addrs[0], &alen);
  if (own == nullptr || alen < 6) return;
  e = filter_mod(tree, kDelete, kUnitAddr, own, 48, -1, filter_ifl_cb, ifl);
  if (e != 0) kern_log(LOG_ERR, "%s.%d filter del failed for %6D [error %d]\n", ifd->ifd_name, ifl->ifl_subunit, own,
                       ":", e);
  dump_log_if(tree, e);
}

// ---- lists from a filter ----

uint32_t filter_sa_cntlen(void *tree, uint32_t *count) {
  struct i802_filter_list *l = list_of(tree);
  const auto n = static_cast<uint32_t>(count_flagged(l, kSa, nullptr));
  *count = n;
  return FILTER_SA_BLOCK_LEN(n);
}

uint32_t filter_ea_cntlen(void *tree, uint16_t *count1, uint16_t *count2) {
  struct i802_filter_list *l = list_of(tree);
  int without = 0;
  const auto g1 = static_cast<uint16_t>(count_flagged(l, kSa, &without));
  const auto g2 = static_cast<uint16_t>(without);
  *count1 = g1;
  *count2 = g2;
  return FILTER_EA_BLOCK_LEN(static_cast<uint32_t>(g1) + g2);
}

void filter_tlv_sa_putblk(void *tree, struct filter_sa_list *blk) {
  const key_order order(list_of(tree));
  uint32_t k = 0;
  for (int i = 0; i < order.n; i++)
    if (order.v[i]->if8_flags & kSa) mac_to_words(order.v[i]->if8_addr, blk->mac[k++]);
  blk->count = k;
}

void filter_tlv_ea_putblk(void *tree, struct filter_ea_list *blk, uint32_t group2_at) {
  const key_order order(list_of(tree));
  uint32_t g1 = 0, g2 = 0;
  for (int i = 0; i < order.n; i++) {
    const struct i802_filter *f = order.v[i];
    const bool sa = f->if8_flags & kSa;
    if (!sa && f->if8_index < 0) panic("%s: filter idx %d, is less than 0\n", "filter_tlv_ea_putblk", f->if8_index);
    struct filter_ea_entry *e = &blk->e[sa ? g1++ : group2_at + g2++];
    *e = {};
    e->plen = static_cast<uint8_t>(f->if8_bits);
    e->index = f->if8_index;
    mac_to_words(f->if8_addr, e->mac);
  }
  blk->count1 = static_cast<uint16_t>(g1);
  blk->count2 = static_cast<uint16_t>(g2);
}

// ---- lists into a filter ----

int filter_sa_proc(void *tree, const struct filter_sa_list *list, filter_cb_t *cb, ifl_t *ifl) {
  struct i802_filter_list *l = list_of(tree);
  if (!has_list(l)) return 0;
  // Only individual addresses belong in the list: refused before any change.
  for (uint32_t i = 0; i < list->count; i++) {
    uint8_t mac[6];
    words_to_mac(list->mac[i], mac);
    if (mac[0] & 1) return EINVAL;
  }
  for (uint32_t i = 0; i < list->count; i++) {
    uint8_t mac[6];
    words_to_mac(list->mac[i], mac);
    if (int e = filter_mod(l, kAdd, kSaOwner, mac, 48, -1, cb, ifl); e != 0 && e != EEXIST) return e;
  }
  auto listed = [&](const struct i802_filter *f) {
    for (uint32_t i = 0; i < list->count; i++) {
      uint8_t mac[6];
      words_to_mac(list->mac[i], mac);
      if (f->if8_bits == 48 && memcmp(mac, f->if8_addr, 6) == 0) return true;
    }
    return false;
  };
  // Each deletion moves the entries: the walk starts again.
  for (bool again = true; again;) {
    again = false;
    const key_order order(l);
    if (order.failed) return ENOMEM;
    for (int i = 0; i < order.n; i++) {
      const struct i802_filter *f = order.v[i];
      if (!(f->if8_flags & kSa) || (list->count != 0 && listed(f))) continue;
      uint8_t key[6];
      memcpy(key, f->if8_addr, 6);
      if (int e = filter_mod(l, kDelete, kSaOwner, key, f->if8_bits, f->if8_index, cb, ifl); e != 0) return e;
      again = true;
      break;
    }
  }
  return 0;
}

int filter_ea_proc(void *tree, const struct filter_ea_list *list, filter_cb_t *cb, ifl_t *ifl) {
  struct i802_filter_list *l = list_of(tree);
  if (!has_list(l)) return 0;
  const uint32_t total = static_cast<uint32_t>(list->count1) + list->count2;
  unsigned alen = 0;
  const uint8_t *own =
      ifl != nullptr && ifl->ifl_dev != nullptr ? sdl_addr_bytes(ifl->ifl_dev->ifd_addrs[0], &alen) : nullptr;
  for (uint32_t i = 0; i < total; i++) {
    const struct filter_ea_entry *x = &list->e[i];
    uint8_t mac[6];
    words_to_mac(x->mac, mac);
    int owner = kSaOwner;
    if (i >= list->count1) owner = own != nullptr && alen >= 6 && memcmp(own, mac, 6) == 0 ? kUnitAddr : 0;
    int e = filter_mod(l, kAdd, owner, mac, x->plen, x->index, cb, ifl);
    if (e == 0 || e == EEXIST) continue;
    if (x->index < 0) panic("%s: filter add failed for idx %d\n", "filter_ea_proc", x->index);
    kern_log(LOG_WARNING, "%s: filter add failed for idx %d error %d\n", "filter_ea_proc", x->index, e);
    return e;
  }
  auto in_group = [&](const struct i802_filter *f, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; i++) {
      uint8_t mac[6];
      words_to_mac(list->e[i].mac, mac);
      if (list->e[i].plen == f->if8_bits && memcmp(mac, f->if8_addr, 6) == 0) return true;
    }
    return false;
  };
  for (bool again = true; again;) {
    again = false;
    const key_order order(l);
    if (order.failed) return ENOMEM;
    for (int i = 0; i < order.n; i++) {
      struct i802_filter *f = order.v[i];
      int owner;
      if (total == 0) {
        if (f->if8_flags & 0xE5) {
          if (!(f->if8_flags & kSa)) continue;
          owner = kSaOwner;
        } else {
          f->if8_flags |= kMarked;
          if (f->if8_refs != 0) continue;
          owner = 0;
        }
      } else if (f->if8_flags & kSa) {
        if (in_group(f, 0, list->count1)) continue;
        owner = kSaOwner;
      } else {
        // The broadcast entry stays for the life of the list.
        if ((f->if8_flags & kKeep) || in_group(f, list->count1, total)) continue;
        f->if8_flags |= kMarked;
        if (f->if8_refs != 0) continue;
        owner = f->if8_flags & ~0x18;
      }
      uint8_t key[6];
      memcpy(key, f->if8_addr, 6);
      // The mark goes with the entry: the list keeps it only while the
      // entry is referenced.
      f->if8_flags &= static_cast<uint8_t>(~kMarked);
      if (int e = filter_mod(l, kDelete, owner, key, f->if8_bits, f->if8_index, cb, ifl); e != 0) return e;
      again = true;
      break;
    }
  }
  return 0;
}

// ---- walks and dumps ----

void filter_free(void *tree, void (*fn)(struct i802_filter *entry)) {
  const key_order order(list_of(tree));
  for (int i = 0; i < order.n; i++) fn(order.v[i]);
}

void filter_dump(void *tree, int to_log) {
  const key_order order(list_of(tree));
  if (to_log == 0) printf("\n");
  for (int i = 0; i < order.n; i++) {
    const struct i802_filter *f = order.v[i];
    if (to_log == 0)
      printf("idx = %4d, flags = %4x, refcnt %d mac %6D plen %d\n", f->if8_index, f->if8_flags,
             static_cast<int>(f->if8_refs), f->if8_addr, ":", f->if8_bits);
    else
      kern_log(LOG_ERR, "idx = %4d, flags = %4x, refcnt %d mac %6D plen %d\n", f->if8_index, f->if8_flags,
               static_cast<int>(f->if8_refs), f->if8_addr, ":", f->if8_bits);
  }
}

int filter_dump_ifl_index(uint32_t ifl_index) {
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  if (ifl == nullptr) return ENOENT;
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr || (ifd->ifd_media.ifd_link != 3 && ifd->ifd_media.ifd_link != 33)) return EINVAL;
  void *tree = ifd_i802_filter_list(ifd, ifl);
  if (has_list(list_of(tree))) filter_dump(tree, 0);
  return 0;
}

void filter_dump_ifd_index(uint32_t ifd_index) {
  ifd_t *ifd = ifd_lookup_index(ifd_index);
  if (ifd == nullptr || (ifd->ifd_media.ifd_link != 3 && ifd->ifd_media.ifd_link != 33)) return;
  // Where the units keep the filters the device has none of its own.
  if (ifd->ifd_kflags & IFDK_OWN_802) return;
  void *tree = ifd_i802_filter_list(ifd, nullptr);
  if (tree != nullptr) filter_dump(tree, 0);
}

}  // extern "C"

namespace {

int filter_dump_ifl(SYSCTL_HANDLER_ARGS) {
  int value = 0;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  return filter_dump_ifl_index(static_cast<uint32_t>(value));
}

int filter_dump_ifd(SYSCTL_HANDLER_ARGS) {
  int value = 0;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  filter_dump_ifd_index(static_cast<uint32_t>(value));
  return 0;
}

}  // namespace

SYSCTL_PROC(_debug, OID_AUTO, dump_ifl_filters, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, filter_dump_ifl, "I",
            "print the MAC filter of a unit");
SYSCTL_PROC(_debug, OID_AUTO, dump_ifd_filters, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, filter_dump_ifd, "I",
            "print the MAC filter of a device");
