// ISO addresses of logical units. Every distinct address of a route table
// has one local next hop, shared by the units of the table that carry it
// and counted by its uses; it hangs on the table's local family with an
// address entry of its own and a local route. An ordinary unit's address
// also has an interface route restricted to the unit. The entries of a
// family keep its primary address and the table's primary address, the
// source of the PDUs the system originates.

#include "netiso/iso_var.h"

#include "libkern/itable.h"
#include "net/if_802filter.h"
#include "net/if_family.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netiso/clnp.h"
#include "netiso/iso_lt.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Keeps the views of an ISO address in step: the entry on the unit's family, the entry on the
// table's local family, and the routes to their shared next hop. An add takes a use of the next
// hop from iso_nhlocal, adds the unit's route and links the entry with iso_ifaadd; a delete
// unlinks the entry before iso_nhfree drops the use. Linking and unlinking also elect the
// primaries of the family and the table. Loopback units follow the same path without the unit
// route. The last functions answer address ioctls and join units to the group addresses.
const uint8_t all_es_snpa[6] = {0x09, 0x00, 0x2b, 0x00, 0x00, 0x04};
const uint8_t all_is_snpa[6] = {0x09, 0x00, 0x2b, 0x00, 0x00, 0x05};
// iso_i802_filter_add joins these in order and takes back a failed join by index, so the order
// must stay fixed while the system runs.
const uint8_t iso_mcaddrlist[ISO_NMCADDRS][6] = {
    {0x09, 0x00, 0x2b, 0x00, 0x00, 0x04},
    {0x09, 0x00, 0x2b, 0x00, 0x00, 0x05},
    {0x01, 0x80, 0xc2, 0x00, 0x00, 0x14},
    {0x01, 0x80, 0xc2, 0x00, 0x00, 0x15},
};

namespace {

constexpr uint16_t kKeptFlags = 0x0d03;
constexpr uint32_t kAddiLocalKind = 1;  // the index object of a replicated local next hop
constexpr int kMacBits = 48;

// ln_head has to stay the first member: the code casts between rnh_t and this type in both
// directions. ln_uses starts at 1 and the next hop is taken down when it reaches 0.
struct iso_local_nh {
  struct rnh ln_head;
  struct iso_sockaddr ln_siso;
  uint32_t ln_uses;
};

iso_local_nh *as_local(void *nh) { return static_cast<iso_local_nh *>(nh); }

uint16_t dev_index(const ifa_t *ifa) {
  const iff_t *iff = ifa->ifa_iff;
  return iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr
             ? iff->iff_ifl->ifl_dev->ifd_index
             : 0;
}
bool on_loopback(const ifa_t *ifa) {
  const iff_t *iff = ifa->ifa_iff;
  return lodev != nullptr && iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev == lodev;
}
uint32_t unit_index(const iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

// Equal over the shorter of the two lengths.
bool prefix_equal(const struct iso_addr *a, const struct iso_addr *b) {
  int n = a->isoa_len < b->isoa_len ? a->isoa_len : b->isoa_len;
  return memcmp(a->isoa_genaddr, b->isoa_genaddr, static_cast<size_t>(n)) == 0;
}

// Moves the table's primary mark and copies the address into the primary record. The old holder
// loses its flag before the new one gains it, so two entries never carry the mark at once. A null
// ifa leaves the table without a primary, shown in the record by address length 0.
void set_table_primary(struct rtb *rtb, ifa_t *ifa) {
  struct iso_sockaddr *rec = iso_primary_record(rtb);
  if (ifa_t *old = rtb->rtb_primary_ifa; old != nullptr && old != ifa) {
    old->ifa_flags &= static_cast<uint16_t>(~IFA_ISO_RTB_PRIMARY);
    ifa_changed_secondary(old);
  }
  rtb->rtb_primary_ifa = ifa;
  if (ifa == nullptr) {
    rtb->rtb_primary_loopback = 0;
    if (rec != nullptr) rec->siso_addr.isoa_len = 0;
    return;
  }
  ifa->ifa_flags |= IFA_ISO_RTB_PRIMARY;
  rtb->rtb_primary_loopback = on_loopback(ifa) ? 1 : 0;
  if (rec != nullptr) {
    rec->siso_len = ISO_SOCKADDR_LEN;
    rec->siso_family = AF_ISO;
    rec->siso_addr = *iso_ifa_addr(ifa);
  }
}

// Whether the table keeps its current primary against a new family primary.
bool keep_table_primary(struct rtb *rtb, const ifa_t *cand) {
  const ifa_t *cur = rtb->rtb_primary_ifa;
  // A loopback candidate or one from the same family always replaces the current primary.
  // Otherwise a current one on loopback or on the designated family stays, a candidate from the
  // designated family wins, and between ordinary units the lower index wins: unit 5 stays against
  // unit 9 but yields to unit 3.
  if (cur == nullptr || on_loopback(cand) || cur->ifa_iff == cand->ifa_iff) return false;
  const iff_t *designated = rtb->rtb_primary_iff;
  if (on_loopback(cur) || cur->ifa_iff == designated) return true;
  return cand->ifa_iff != designated && unit_index(cur->ifa_iff) < unit_index(cand->ifa_iff);
}

// The first family of the table, in unit-index order, on a device of its
// own with a primary entry.
ifa_t *first_family_primary(uint16_t rtb_id) {
  if (iftable[AF_ISO] == nullptr) return nullptr;
  uint32_t prev = 0, index = 0;
  for (void *e = itable32_getnext(iftable[AF_ISO], nullptr, &index, ITABLE_WALK_ALL); e != nullptr;
       e = itable32_getnext(iftable[AF_ISO], &prev, &index, ITABLE_WALK_ALL)) {
    prev = index;
    auto *iff = static_cast<iff_t *>(e);
    if (iff->iff_rtb_id != rtb_id || iff->iff_primary == nullptr) continue;
    // Families without a real device are passed over, so this search cannot make an entry of such
    // a family the table's primary.
    if (iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr || iff->iff_ifl->ifl_dev->ifd_index == 0) continue;
    return iff->iff_primary;
  }
  return nullptr;
}

// The unit index is part of the lookup, so the same address on another unit of the table is not
// found and does not count as a duplicate.
rtentry_t *if_route(struct rtb *rtb, uint16_t plen, const uint8_t *addr, uint32_t ifindex) {
  return rn_find(rtb, plen, addr, ISO_RTT_IF, ifindex, 0, 0);
}

// Index of a replicated local next hop under the request that carries it.
nh_idx_t replicated_index() {
  struct rt_request_view *rq = rt_current_request();
  // Yields 0 unless a replicated request carries an index for the local next hop. Should several
  // match, the last one is taken.
  if (!rt_is_replicated() || rq == nullptr || !rq->addi_valid) return 0;
  if (rq->addi == nullptr || rq->type != RTCB_TYPE_IFA)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 8", __FILE__, __LINE__);
  nh_idx_t index = 0;
  for (unsigned i = 0; i < rq->naddi; i++)
    if (rq->addi[i].kind == kAddiLocalKind && rq->addi[i].slot == ISO_IFA_NH_LOCAL) index = rq->addi[i].value;
  return index;
}

int get_or_next(iff_t *iff, int op, uint16_t plen, const uint8_t *addr, ifa_t **out) {
  ifa_t *a = op == IFOP_GET ? iso_ifaget(iff, plen, addr) : iso_ifagetnext(iff, plen, addr);
  if (a == nullptr) return ENOENT;
  *out = a;
  return 0;
}

}  // namespace

// The address lives in the next hop, not in the entry. An entry must therefore have its local next
// hop set before it is linked, and keep it until it is unlinked.
const struct iso_addr *iso_ifa_addr(const ifa_t *ifa) {
  return &as_local(ifa->ifa_nh[ISO_IFA_NH_LOCAL])->ln_siso.siso_addr;
}

uint32_t iso_nhlocal_uses(const rnh_t *nh) { return reinterpret_cast<const iso_local_nh *>(nh)->ln_uses; }

const struct iso_sockaddr *iso_nhlocal_siso(const rnh_t *nh) {
  return &reinterpret_cast<const iso_local_nh *>(nh)->ln_siso;
}

// ---- Entries ----

ifa_t *iso_ifaget(iff_t *iff, uint16_t plen, const uint8_t *addr) {
  if (addr == nullptr) return nullptr;  // a request without an address names no entry
  // Whole octets only, and the lengths must match exactly: plen 152 looks for a 19-octet address
  // and does not match a 20-octet one that begins with the same octets.
  int n = plen / 8;
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    const struct iso_addr *x = iso_ifa_addr(a);
    if (x->isoa_len == n && memcmp(x->isoa_genaddr, addr, static_cast<size_t>(n)) == 0) return a;
  }
  return nullptr;
}

ifa_t *iso_ifagetnext(iff_t *iff, uint16_t plen, const uint8_t *addr) {
  // No address or a zero length starts the walk at the first entry. An address that is no longer
  // on the list ends the walk instead of restarting it.
  if (addr == nullptr || plen == 0) return iff->iff_addrs;
  ifa_t *a = iso_ifaget(iff, plen, addr);
  return a != nullptr ? a->ifa_next : nullptr;
}

// Links the entry before the first one whose address begins with the new address, or at the tail
// if there is none. A 3-octet address thus goes ahead of a 13-octet one that extends it. An equal
// address is logged and linked all the same, so callers test for duplicates first.
void iso_ifaadd(iff_t *iff, ifa_t *ifa) {
  const struct iso_addr *addr = iso_ifa_addr(ifa);
  ifa_t **pp = &iff->iff_addrs;
  for (; *pp != nullptr; pp = &(*pp)->ifa_next) {
    const struct iso_addr *x = iso_ifa_addr(*pp);
    if (addr->isoa_len <= x->isoa_len && prefix_equal(addr, x)) {
      if (addr->isoa_len == x->isoa_len) printf("duplicate iso_ifaadd\n");
      break;
    }
  }
  ifa->ifa_next = *pp;
  *pp = ifa;
  ifa->ifa_iff = iff;

  ifa_t *was = iff->iff_primary;
  bool became = false;
  // The first entry becomes primary by default. Later ones take over only if they are preferred
  // and the present primary is not, so among preferred entries the earliest added stays.
  if (was == nullptr) {
    became = true;
  } else if ((ifa->ifa_flags & IFA_ISO_PREFERRED) && !(was->ifa_flags & IFA_ISO_PREFERRED)) {
    was->ifa_flags &= static_cast<uint16_t>(~IFA_ISO_PRIMARY);
    ifa_changed_secondary(was);
    became = true;
  }
  if (became) {
    ifa->ifa_flags |= IFA_ISO_PRIMARY;
    iff->iff_primary = ifa;
    struct rtb *rtb = iso_rtb_get(iff->iff_rtb_id);
    if (rtb != nullptr && !keep_table_primary(rtb, ifa)) set_table_primary(rtb, ifa);
  }
  if (dev_index(ifa) != 0) ifa_attached(ifa);
}

int iso_ifadelete(iff_t *iff, ifa_t *ifa) {
  ifa_t **pp = &iff->iff_addrs;
  while (*pp != nullptr && *pp != ifa) pp = &(*pp)->ifa_next;
  if (*pp == nullptr) return EINVAL;
  // Announced while the entry is still linked and its next hop still readable. The entry is not
  // freed here; that remains with the caller.
  if (dev_index(ifa) != 0) ifa_detaching(ifa);
  *pp = ifa->ifa_next;
  ifa->ifa_next = nullptr;
  if (iff->iff_primary != ifa) return 0;

  ifa->ifa_flags &= static_cast<uint16_t>(~IFA_ISO_PRIMARY);
  ifa_t *next = nullptr;
  // A preferred primary hands over to the first preferred entry left, even when a plain one stands
  // ahead of it. Failing that, the first entry with a local next hop takes over, and with none the
  // family has no primary.
  if (ifa->ifa_flags & IFA_ISO_PREFERRED)
    for (ifa_t *a = iff->iff_addrs; a != nullptr && next == nullptr; a = a->ifa_next)
      if ((a->ifa_flags & IFA_ISO_PREFERRED) && a->ifa_nh[ISO_IFA_NH_LOCAL] != nullptr) next = a;
  for (ifa_t *a = iff->iff_addrs; a != nullptr && next == nullptr; a = a->ifa_next)
    if (a->ifa_nh[ISO_IFA_NH_LOCAL] != nullptr) next = a;
  iff->iff_primary = next;
  if (next != nullptr) {
    next->ifa_flags |= IFA_ISO_PRIMARY;
    ifa_changed_secondary(next);
  }
  struct rtb *rtb = iso_rtb_get(iff->iff_rtb_id);
  if (rtb == nullptr || rtb->rtb_primary_ifa != ifa) return 0;
  // The mark and the pointer are cleared by hand so that set_table_primary does not take the
  // departing entry for an old primary and report it as changed.
  ifa->ifa_flags &= static_cast<uint16_t>(~IFA_ISO_RTB_PRIMARY);
  rtb->rtb_primary_ifa = nullptr;
  // Successors are tried in this order: the family's new primary, the designated family's primary,
  // then the first family found by unit index. iff_primary was updated above, so the departing
  // entry cannot be picked again.
  ifa_t *table = next;
  if (table == nullptr && rtb->rtb_primary_iff != nullptr) table = rtb->rtb_primary_iff->iff_primary;
  if (table == nullptr) table = first_family_primary(rtb->rtb_id);
  set_table_primary(rtb, table);
  // next was already reported when it became the family's primary, so only an entry from elsewhere
  // is reported here.
  if (table != nullptr && table != next) ifa_changed_secondary(table);
  return 0;
}

// ---- Local next hops ----

rnh_t *iso_nhlocal(struct rtb *rtb, const uint8_t *addr, uint16_t plen, iff_t *iff) {
  // The local route doubles as the index of existing next hops. A hit just adds a use, which the
  // caller has to give back through iso_nhfree.
  if (rtentry_t *rt = rn_find(rtb, plen, addr, ISO_RTT_LOCAL, 0, 0, 0)) {
    if (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_LOCAL) panic("iso_nhlocal not local!");
    as_local(rt->rt_nh)->ln_uses++;
    return rt->rt_nh;
  }
  nh_idx_t index = replicated_index();
  iff_t *local = iso_local_iff(rtb);
  if (local == nullptr)
    panic("%s(): local ISO iff not found for rt-table %s, index %u\n", "iso_nhlocal", rtb->rtb_name, index);
  auto *ifa = static_cast<ifa_t *>(malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
  bool priv = iff != nullptr && iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
  auto *ln = reinterpret_cast<iso_local_nh *>(rnh_alloc2(sizeof(iso_local_nh), index, priv));
  // Both allocations are tried before either is tested, so one may have succeeded and has to be
  // undone.
  if (ifa == nullptr || ln == nullptr) {
    if (ifa != nullptr) free(ifa, M_IFADDR);
    if (ln != nullptr) rnh_free(&ln->ln_head);
    return nullptr;
  }
  rnh_t *nh = &ln->ln_head;
  nh->rnh_type = RNH_LOCAL;
  // Packets routed to this next hop are handed to the CLNP input, which is what makes the address
  // local.
  nh->rnh_output = clnp_input;
  nh->rnh_iff = local;
  nh->rnh_flags = 0;
  nh->rnh_rtb_id = rtb->rtb_id;
  nh->rnh_addr = &ln->ln_siso;
  nh->rnh_ifa = ifa;
  ln->ln_uses = 1;
  ln->ln_siso.siso_len = ISO_SOCKADDR_LEN;
  ln->ln_siso.siso_family = AF_ISO;
  ln->ln_siso.siso_sel_len[ISO_SEL_AFTER_ADDR] = 1;
  // Rounds up to whole octets: 152 bits give 19 and 160 give 20, the most isoa_genaddr holds. The
  // address requests refuse longer prefixes before they come here.
  ln->ln_siso.siso_addr.isoa_len = static_cast<uint8_t>((plen + 7) / 8);
  memcpy(ln->ln_siso.siso_addr.isoa_genaddr, addr, ln->ln_siso.siso_addr.isoa_len);
  ifa->ifa_iff = local;
  ifa->ifa_nh[ISO_IFA_NH_LOCAL] = nh;
  ifa->ifa_plen = plen;
  ifa->ifa_rtb_id = rtb->rtb_id;
  rtentry_t *rt = rt_add(rtb, plen, addr, 0, ISO_RTT_LOCAL, 0, 0, nh, nullptr);
  if (rt == nullptr) {
    free(ifa, M_IFADDR);
    rnh_free(nh);
    return nullptr;
  }
  nh->rnh_rt = rt;
  rnh_attach(nh);
  iso_ifaadd(local, ifa);
  ifal_attached(ifa);
  return nh;
}

// Gives back one use; the teardown runs only for the last. The local entry goes before the route
// and the next hop, because unlinking it still reads its fields. The panic catches a next hop and
// an entry that no longer point at each other.
void iso_nhfree(rnh_t *nh) {
  iso_local_nh *ln = as_local(nh);
  if (--ln->ln_uses != 0) return;
  ifa_t *ifa = nh->rnh_ifa;
  if (ifa == nullptr || ifa->ifa_nh[ISO_IFA_NH_LOCAL] != nh) panic("iso_nhfree: ifa/rnh mismatch");
  ifal_detaching(ifa);
  (void)iso_ifadelete(ifa->ifa_iff, ifa);
  free(ifa, M_IFADDR);
  nh->rnh_ifa = nullptr;
  struct rtb *rtb = iso_rtb_get(nh->rnh_iff->iff_rtb_id);
  if (rtb != nullptr && nh->rnh_rt != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  rnh_detach(nh);
}

// ---- Address requests ----

int iso_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t, void *addr, uint16_t bcastlen,
                   void *bcast, uint16_t, void *, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                   ifa_t **out) {
  if (len5 != 0 || p5 != nullptr) return EINVAL;
  struct rtb *rtb = iso_rtb_get(iff->iff_rtb_id);
  if (rtb == nullptr) return ENOENT;
  auto *a = static_cast<const uint8_t *>(addr);
  uint32_t ifindex = unit_index(iff);
  switch (op) {
    case IFOP_ADD: {
      // A prefix longer than an address can hold, or no address, is refused too.
      if (plen % 8 != 0 || plen > ISO_MAXADDRLEN * 8 || a == nullptr) return EADDRNOTAVAIL;
      if (dstlen != 0 || dst != nullptr) {
        kern_log(LOG_INFO, "iso dest - doesn't make sense\n");
        return EINVAL;
      }
      if (bcastlen != 0 || bcast != nullptr) {
        kern_log(LOG_INFO, "iso bcast doesn't make sense\n");
        return EINVAL;
      }
      // Tested before anything is allocated or counted, so a duplicate on this unit leaves no
      // state to undo.
      if (if_route(rtb, plen, a, ifindex) != nullptr) return EADDRINUSE;
      auto *ifa = static_cast<ifa_t *>(malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
      if (ifa == nullptr) return ENOMEM;
      ifa->ifa_flags = flags & kKeptFlags;
      ifa->ifa_plen = plen;
      ifa->ifa_rtb_id = rtb->rtb_id;
      rnh_t *nh = iso_nhlocal(rtb, a, plen, iff);
      if (nh == nullptr) {
        free(ifa, M_IFADDR);
        return ENOMEM;
      }
      ifa->ifa_nh[ISO_IFA_NH_LOCAL] = nh;
      if (rt_add(rtb, plen, a, 0, ISO_RTT_IF, ifindex, ISO_RTF_IFBOUND, nh, nullptr) == nullptr) {
        // Undoes the use taken above; if that was the only one, the local route and local entry go
        // with it.
        iso_nhfree(nh);
        free(ifa, M_IFADDR);
        return ENOMEM;
      }
      iso_ifaadd(iff, ifa);
      *out = ifa;
      return 0;
    }
    case IFOP_DELETE: {
      rtentry_t *rt = a != nullptr ? if_route(rtb, plen, a, ifindex) : nullptr;
      ifa_t *ifa = a != nullptr ? iso_ifaget(iff, plen, a) : nullptr;
      if (rt == nullptr || ifa == nullptr) return EINVAL;
      rt_delete(rtb, rt);
      (void)iso_ifadelete(iff, ifa);
      // The use is dropped only after the entry is off the list, since list walks read addresses
      // through the next hop and this may be its last use. The entry itself is freed last because
      // it holds the pointer.
      iso_nhfree(static_cast<rnh_t *>(ifa->ifa_nh[ISO_IFA_NH_LOCAL]));
      free(ifa, M_IFADDR);
      return 0;
    }
    case IFOP_GET:
    case IFOP_GETNEXT: return get_or_next(iff, op, plen, a, out);
    default: return EOPNOTSUPP;
  }
}

int iso_loop_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t, void *addr, uint16_t, void *,
                        uint16_t, void *, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out) {
  if (len5 != 0 || p5 != nullptr) return EINVAL;
  struct rtb *rtb = iso_rtb_get(iff->iff_rtb_id);
  if (rtb == nullptr) return ENOENT;
  auto *a = static_cast<const uint8_t *>(addr);
  if (op != IFOP_GET && op != IFOP_GETNEXT && (a == nullptr || dstlen != 0 || dst != nullptr)) return EINVAL;
  switch (op) {
    case IFOP_ADD: {
      if (plen % 8 != 0 || plen > ISO_MAXADDRLEN * 8) return EADDRNOTAVAIL;
      // Loopback addresses get no unit route, so the family's own list has to reveal a duplicate.
      if (iso_ifaget(iff, plen, a) != nullptr) return EADDRINUSE;
      auto *ifa = static_cast<ifa_t *>(malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
      if (ifa == nullptr) return ENOMEM;
      ifa->ifa_flags = flags & kKeptFlags;
      ifa->ifa_plen = plen;
      ifa->ifa_rtb_id = rtb->rtb_id;
      rnh_t *nh = iso_nhlocal(rtb, a, plen, iff);
      if (nh == nullptr) {
        free(ifa, M_IFADDR);
        return ENOMEM;
      }
      ifa->ifa_nh[ISO_IFA_NH_LOCAL] = nh;
      iso_ifaadd(iff, ifa);
      *out = ifa;
      return 0;
    }
    case IFOP_CHANGE:
    case IFOP_GET: {
      ifa_t *ifa = iso_ifaget(iff, plen, a);
      if (ifa == nullptr) return ENOENT;
      *out = ifa;
      return 0;
    }
    case IFOP_DELETE: {
      ifa_t *ifa = iso_ifaget(iff, plen, a);
      if (ifa == nullptr) return ENOENT;
      (void)iso_ifadelete(iff, ifa);
      iso_nhfree(static_cast<rnh_t *>(ifa->ifa_nh[ISO_IFA_NH_LOCAL]));
      free(ifa, M_IFADDR);
      return 0;
    }
    case IFOP_GETNEXT: return get_or_next(iff, op, plen, a, out);
    default: return EOPNOTSUPP;
  }
}

int iso_ifalrequest(iff_t *iff, int op, uint16_t, void *, uint16_t, void *addr, uint16_t, void *, uint16_t, void *,
                    uint16_t, void *, uint16_t plen, uint16_t, ifa_t **out) {
  // Read-only: local entries come and go with their next hops in iso_nhlocal and iso_nhfree, not
  // by request.
  if (op != IFOP_GET && op != IFOP_GETNEXT) return EOPNOTSUPP;
  return get_or_next(iff, op, plen, static_cast<const uint8_t *>(addr), out);
}

int iso_nhrequest(struct rtb *, iff_t *iff, int, uint8_t, uint8_t, const void *, nh_idx_t, uint32_t, uint8_t, void *,
                  const uint8_t *, rnh_t **out) {
  if (iff != nullptr && iff->iff_af != AF_ISO) panic("iso_nhrequest");
  *out = nullptr;
  return EOPNOTSUPP;
}

int iso_rtrequest(struct rtb *, int, uint16_t, const void *, uint8_t, uint32_t, uint8_t, uint8_t, const void *,
                  struct rtentry **) {
  return EOPNOTSUPP;
}

int iso_mfilter(iff_t *, int, uint16_t, const void *) { return EOPNOTSUPP; }

// The two flag words are the family's 64-bit flags, low word first.
int iso_iffchange(iff_t *iff, uint32_t mtu, uint32_t flags, uint32_t flags2) {
  iff->iff_mtu = mtu;
  // The cast comes before the shift because a 32-bit value cannot be shifted by 32. With flags2 1
  // and flags 4 the result is 0x100000004.
  iff->iff_flags = static_cast<uint64_t>(flags2) << 32 | flags;
  iff_change(iff);
  return 0;
}

void iso_ifaddrchange(iff_t *) {}

// ---- The two address ioctls ----

int iso_control(struct socket *, u_long cmd, void *data, struct ifnet *ifp, struct thread *) {
  auto *ifl = reinterpret_cast<ifl_t *>(ifp);
  if (ifl == nullptr) return ENXIO;
  iff_t *iff = iff_find(ifl, AF_ISO);
  if (iff == nullptr) return ENOPROTOOPT;
  auto *result = static_cast<uint8_t *>(data) + ISO_IFREQ_NAMELEN;
  switch (cmd) {
    case SIOCGIFADDR_ISO: {
      // Reports the first entry in list order, which need not be the family's primary.
      ifa_t *first = iff->iff_addrs;
      if (first == nullptr || first->ifa_nh[ISO_IFA_NH_LOCAL] == nullptr) return EADDRNOTAVAIL;
      memcpy(result, &as_local(first->ifa_nh[ISO_IFA_NH_LOCAL])->ln_siso, ISO_SOCKADDR_LEN);
      return 0;
    }
    case SIOCGIFDSTADDR_ISO:
      if (!(ifl->ifl_status & IFLS_P2P)) return EINVAL;
      // Even a point-to-point unit has no destination to report, as the add requests refuse one.
      return EADDRNOTAVAIL;
    default: return EOPNOTSUPP;
  }
}

// ---- The group addresses of ES-IS and IS-IS ----

namespace {

int device_filter(ifd_t *ifd, ifl_t *ifl, int op, const uint8_t *mac, uint32_t slot, struct i802_filter *entry) {
  // A device without a filter hook needs no programming, so this counts as success.
  if (ifd->ifd_ops.mfilter == nullptr) return 0;
  struct ifd_mfilter_req r = {};
  r.ifmf_op = op;
  r.ifmf_bits = kMacBits;
  memcpy(r.ifmf_addr, mac, sizeof r.ifmf_addr);
  r.ifmf_index = op == IFOP_ADD ? 0xffffffffu : slot;
  r.ifmf_removal = op == IFOP_DELETE ? 1 : 0;
  r.ifmf_ifl = ifl;
  if (int e = ifd->ifd_ops.mfilter(ifd, &r); e != 0) return e;
  // The driver may hand back the slot it used. It is kept in the list entry so that a later
  // removal can name it; 0xffffffff means no slot was given.
  if (entry != nullptr && r.ifmf_index != 0xffffffffu) entry->if8_index = static_cast<int16_t>(r.ifmf_index);
  return 0;
}

}  // namespace

int iso_i802_filter_add(ifl_t *ifl) {
  ifd_t *ifd = ifl->ifl_dev;
  void *list = ifd != nullptr ? ifd_i802_filter_list(ifd, ifl) : nullptr;
  if (list == nullptr) return EINVAL;
  int added = 0, error = 0;
  for (; added < ISO_NMCADDRS; added++) {
    bool changed = false;
    void *entry = nullptr;
    error = i802_filter_add(list, kMacBits, iso_mcaddrlist[added], 0, 1, &changed, &entry, nullptr);
    if (error != 0) break;
    // An unchanged list means that the device already accepts this address, so only the list is
    // involved.
    if (!changed || entry == nullptr) continue;
    error = device_filter(ifd, ifl, IFOP_ADD, iso_mcaddrlist[added], 0, static_cast<struct i802_filter *>(entry));
    // The loop is left before its own increment, so this address must be counted by hand. A device
    // failure at index 2 makes added 3 and takes back 0 to 2, while a list failure at index 2
    // leaves it at 2 and takes back 0 and 1.
    if (error != 0) {
      added++;  // this one is on the list too
      break;
    }
  }
  if (error == 0) return 0;
  // Take back every address this call put on the list, whether or not the
  // hardware filter changed: a failed join leaves no reference behind.
  for (int i = 0; i < added; i++) {
    bool changed = false;
    uint32_t slot = 0;
    void *entry = nullptr;
    if (i802_filter_remove(list, kMacBits, iso_mcaddrlist[i], 0, &changed, &slot, &entry) != 0) continue;
    // A slot of 0xffffffff reads as -1 here, so the device is not asked to clear a slot it never
    // reported.
    if (changed && static_cast<int32_t>(slot) >= 0)
      (void)device_filter(ifd, ifl, IFOP_DELETE, iso_mcaddrlist[i], slot, nullptr);
  }
  return error;
}

void iso_i802_filter_remove(ifl_t *ifl) {
  ifd_t *ifd = ifl->ifl_dev;
  void *list = ifd != nullptr ? ifd_i802_filter_list(ifd, ifl) : nullptr;
  if (list == nullptr) return;
  for (int i = 0; i < ISO_NMCADDRS; i++) {
    bool changed = false;
    uint32_t slot = 0;
    void *entry = nullptr;
    // An address that cannot be removed does not stop the others from being taken off.
    if (i802_filter_remove(list, kMacBits, iso_mcaddrlist[i], 0, &changed, &slot, &entry) != 0) continue;
    if (changed && static_cast<int32_t>(slot) >= 0)
      (void)device_filter(ifd, ifl, IFOP_DELETE, iso_mcaddrlist[i], slot, nullptr);
  }
}
