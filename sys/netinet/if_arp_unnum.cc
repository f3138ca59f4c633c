// ARP on families without a subnet of their own: unnumbered families that
// borrow a donor unit's addresses, and families of host-length addresses,
// their own donor. Every ARP next hop of such a family is in the family's
// borrower table; the walks here visit them, and follow the donor's
// address changes by re-homing them on its current primary address or
// dropping them.

#include "netinet/if_arp.h"

#include "libkern/itable.h"
#include "net/if_tree.h"
#include "net/if_unnumbered.h"
#include "net/route.h"
#include "net/rt_resolve.h"
#include "netinet/in_var.h"
#include "netinet/ip_lookup.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kRttIf = 7, kRttHostDown = 12;

const char *name_of(const iff_t *iff) {
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "(null)";
}

struct itable32 *table_of(iff_t *iff) { return iff_unnum_of(iff)->iffu_nh_table; }

// The donor's current primary address, which must carry its mark.
ifa_t *donor_primary(iff_t *donor) {
  ifa_t *p = donor != nullptr ? donor->iff_primary : nullptr;
  if (p != nullptr && !(p->ifa_flags & IFAF_CURRENT_PRIMARY))
    panic("primary_ifa->ifa_flags & IFAF_CURRENT_PRIMARY");
  return p;
}

bool loopback_net(const ifa_t *ifa) {
  struct in_addr a;
  return ifa->ifa_plen >= 8 && in_ifa_local(ifa, &a) && reinterpret_cast<const uint8_t *>(&a)[0] == 127;
}

// Every next hop of the table, in index order; fn may remove the one it
// is given.
template <typename F>
void each_nh(struct itable32 *t, F fn) {
  uint32_t key = 0;
  bool first = true;
  for (;;) {
    uint32_t next = 0;
    void *e = itable32_getnext(t, first ? nullptr : &key, &next, ITABLE_WALK_ALL);
    if (e == nullptr) return;
    first = false;
    key = next;
    fn(static_cast<rnh_t *>(e), next);
  }
}

// Drops one borrowed next hop without telling the driver and takes it out
// of the table.
void drop_borrowed(struct itable32 *t, rnh_t *nh, uint32_t key) {
  itable32_remove(t, &key);
  arp_drop(reinterpret_cast<struct arpnh *>(nh), 3, 0);
}

int donor_add_or_change(ifa_t *ifa, iff_t *donor, iff_t *borrower) {
  struct itable32 *t = table_of(borrower);
  if (t == nullptr) return ENOENT;
  struct in_addr pref;
  if (arp_iff_preferred_source(borrower, &pref)) {
    struct in_addr a;
    if (!in_ifa_local(ifa, &a) || a.s_addr != pref.s_addr) return 0;
  }
  ifa_t *primary = donor_primary(donor);
  each_nh(t, [&](rnh_t *nh, uint32_t key) {
    if (nh->rnh_ifa == nullptr || nh->rnh_ifa->ifa_plen != IN_HOST_PLEN || nh->rnh_ifa == primary) return;
    // A next hop that cannot follow (the donor's primary is a loopback-net
    // address) would keep pointing at an address that may go: it leaves.
    if (!arp_update_unnum_iff_rnh(nh, ifa, donor)) drop_borrowed(t, nh, key);
  });
  return 0;
}

int donor_delete(ifa_t *ifa, iff_t *donor, iff_t *borrower) {
  struct itable32 *t = table_of(borrower);
  if (t == nullptr) return ENOENT;
  int result = 0;
  bool rehome = true;
  struct in_addr pref, a;
  if (arp_iff_preferred_source(borrower, &pref) && in_ifa_local(ifa, &a) && a.s_addr == pref.s_addr) {
    arp_iff_clear_preferred_source(borrower);
    kern_log(LOG_WARNING,
             "%s: deletion of address on donor IFL %s has resulted in the removal of preferred source address on "
             "borrower IFL %s\n",
             "arp_handle_donor_ifa_delete", name_of(donor), name_of(borrower));
    result = EINVAL;
    rehome = false;
  }
  each_nh(t, [&](rnh_t *nh, uint32_t key) {
    if (nh->rnh_index != key) panic("nh_idx_t_getval(rnh->rnh_index) == rnh_idx");
    if (nh->rnh_ifa != ifa) return;
    if (rehome && ifa->ifa_plen == IN_HOST_PLEN && arp_update_unnum_iff_rnh(nh, ifa, donor)) return;
    drop_borrowed(t, nh, key);
  });
  return result;
}

}  // namespace

extern "C" {

// Families that can have no subnet carry the unnumbered part, whose word
// counts the host-length addresses.
bool arp_iff_unnumbered(iff_t *iff) {
  return (iff->iff_flags & IFFF_UNNUMBERED) || iff_unnum_of(iff)->iffu_word != 0;
}

iff_t *arp_donor_iff(iff_t *iff) {
  if (!(iff->iff_flags & IFFF_UNNUMBERED)) return iff;
  return rt_iff_lookup(iff->iff_af, iff_unnum_of(iff)->iffu_donor);
}

int arp_walk_host_plen_routes(iff_t *iff, int op, uint32_t unit, int (*fn)(void *, rtentry_t *), void *arg) {
  struct itable32 *t = table_of(iff);
  // A borrower without host-length addresses is walked too: the family
  // change that walks every unnumbered family treats a refusal as fatal.
  if (op != 3 || !arp_iff_unnumbered(iff)) return EINVAL;
  if (t == nullptr) return 0;
  int err = 0;
  each_nh(t, [&](rnh_t *nh, uint32_t) {
    if (err != 0) return;
    if (nh->rnh_ifa == nullptr || nh->rnh_ifa->ifa_plen != IN_HOST_PLEN)
      panic("rnh->rnh_ifa->ifa_plen == IN_HOST_PLEN");
    rtentry_t *host = nh->rnh_rt;
    struct rtb *rtb = host != nullptr ? rt_table_get(IF_AF_INET, host->rt_table_id) : nullptr;
    if (rtb == nullptr) return;
    uint32_t prefix = host->rt_prefix[0];
    for (rtentry_t *rt = ip_rtfind(&prefix, 0, 0, 0, 0, rtb); rt != nullptr && err == 0;) {
      rtentry_t *next = rn_getnext(rtb, rt, 0);
      if (rt->rt_plen != IN_HOST_BITS || rt->rt_prefix[0] != prefix) break;
      if (rt->rt_type >= kRttIf && rt->rt_type <= kRttHostDown && (unit == 0 || rt->rt_ifindex == unit))
        err = fn(arg, rt);
      rt = next;
    }
  });
  return err;
}

bool arp_update_unnum_iff_rnh(rnh_t *nh, ifa_t *, iff_t *donor) {
  ifa_t *primary = donor_primary(donor);
  if (primary == nullptr || primary == nh->rnh_ifa) return false;
  if (loopback_net(primary)) return false;
  nh->rnh_ifa = primary;
  return true;
}

int arp_handle_donor_ifa_update(int op, ifa_t *ifa, iff_t *donor, iff_t *borrower) {
  switch (op) {
    case 1:
    case 2: return donor_add_or_change(ifa, donor, borrower);
    case 3: return donor_delete(ifa, donor, borrower);
    default: return 0;
  }
}

int arp_cleanup_iff_unnum_nhs_table(iff_t *iff) {
  struct itable32 *t = table_of(iff);
  if (t == nullptr) return ENOENT;
  each_nh(t, [&](rnh_t *nh, uint32_t key) { drop_borrowed(t, nh, key); });
  if (itable32_destroy(t) != 0) panic("itable32_destroy(iff_unnum->iff_un_nhs_itable) == 0");
  free(t, M_ITABLE32);
  iff_unnum_of(iff)->iffu_nh_table = nullptr;
  return 0;
}

}  // extern "C"
