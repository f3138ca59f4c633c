// The TNP family on Ethernet units: its configuration, the one TNP address
// of this routing engine (whose add and delete start and stop the unit's
// neighbour entries and timers), and the host routes towards the other
// routing engines' internal addresses.

#include "nettnp/tnp.h"
#include "nettnp/tnp_usrreq.h"

#include "net/if_family.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "net/rt_resolve.h"
#include "netinet/if_arp.h"
#include "netinet/in.h"
#include "netinet/ip_lookup.h"
#include "netinet6/nd6.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_re.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Gives an Ethernet unit its TNP family, gives that family its one address, and keeps host routes
// in the private table aimed at the MACs of other engines. tnp_ether_iffconfig builds the family
// record and hangs tnp_procs on it, through which the interface layer reaches tnp_ifarequest and
// tnp_ifchange. Address requests work on tnp_local_addr, shared by all units, and hand over to
// tnp_neighbor_ifrequest for the neighbour entries. The neighbour code calls back into
// tnp_arp_rt_update and tnp_arp_rt_delete, which turn a TNP address into internal IP addresses and
// treat these one by one.
int sctl_disable_iri_tnp_arp;
// While this is nonzero, a server address gets host routes only if it belongs to a partition
// numbered 1 to 30; zero lets every server address through in tnp_arp_addr_interesting.
int sctl_disable_iri_tnp_arp_master = 1;

namespace {

// A request with any of these bits set is turned down as a whole. The two masks for the first word
// differ in bit 0x4 alone, which is accepted when the replica capability is set.
constexpr uint32_t kFlags0Refused = 0xD60006C4u, kFlags0RefusedReplicated = 0xD60006C0u;
constexpr uint32_t kFlags1Refused = 0xFFC9BE01u;
constexpr uint16_t kAddrFlagsKept = 0xd03;
constexpr int kAddrBits = 32;

// The family record: the interface layer's family and the family's MTU.
struct tnp_iff {
  // Must stay the first member: tif_of casts the interface layer's pointer straight to this
  // record, and the delete path frees the record through that same pointer.
  iff_t tif_iff;
  uint32_t tif_mtu;
};

// The address record and the address it holds.
struct tnp_ifa {
  // First for the same reason as in tnp_iff, since tia_of and tnp_ifa_addr cast an ifa_t pointer
  // back to the whole record.
  ifa_t tia_ifa;
  uint32_t tia_addr;
};

// The address's local next hop: it discards what is sent to it and holds
// the address as a family 38 socket address.
struct tnp_local_nh {
  // First as well: rnh_alloc2 is asked for the size of the whole struct and its result is used
  // both as the head and as the full record.
  struct rnh tln_head;
  struct sockaddr_tnp tln_addr;
};
constexpr int kLocalNhSlot = 1;  // of the address record's next hops

tnp_iff *tif_of(iff_t *iff) { return reinterpret_cast<tnp_iff *>(iff); }
tnp_ifa *tia_of(ifa_t *ifa) { return reinterpret_cast<tnp_ifa *>(ifa); }

const char *name_of(const iff_t *iff) {
  const ifl_t *ifl = iff->iff_ifl;
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}
int unit_of(const iff_t *iff) { return iff->iff_ifl != nullptr ? static_cast<int>(iff->iff_ifl->ifl_subunit) : 0; }

bool flags_supported(const struct iffconfig_req *req) {
  uint32_t refused0 = qrv_cap_p->replica ? kFlags0RefusedReplicated : kFlags0Refused;
  return (req->ifr_flags[0] & refused0) == 0 && (req->ifr_flags[1] & kFlags1Refused) == 0;
}

// The family's MTU: the requested one when it is set and below the device's
// room (its MTU less `hdr`), else that room.
uint32_t family_mtu(const ifl_t *ifl, uint32_t requested, uint32_t hdr) {
  // With a device MTU of 1514 and a 14-byte header the room is 1500: a request for 1400 gives
  // 1400, while 0 or 9000 gives 1500. The test against hdr keeps the unsigned subtraction from
  // wrapping; no device, or an MTU not above the header, gives 0.
  uint32_t room = ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_mtu > hdr ? ifl->ifl_dev->ifd_mtu - hdr : 0;
  return requested != 0 && requested < room ? requested : room;
}

uint32_t link_hdr_len(const ifl_t *ifl) {
  return ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_l2hdr_len != 0 ? ifl->ifl_dev->ifd_l2hdr_len : ETHER_HDR_LEN;
}

int tnp_ifchange(iff_t *iff, uint32_t change, uint32_t ifl_change);
int tnp_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t, void *,
                   uint16_t, void *, uint16_t, void *, uint16_t plen, uint16_t flags, ifa_t **out);

const struct iff_procs tnp_procs = {
    .nhresolve = nullptr,
    .nhrequest = nullptr,
    .rtrequest = nullptr,
    .moutput = nullptr,
    .ifarequest = tnp_ifarequest,
    .nhfree = nullptr,
    .getrewrite = nullptr,
    .mfilter = nullptr,
    .ifchange = tnp_ifchange,
    .stats = nullptr,
};

int tnp_ifchange(iff_t *iff, uint32_t change, uint32_t) {
  if ((change & (0x4 | 0x8)) == 0) return 0;
  const ifl_t *ifl = iff->iff_ifl;
  uint32_t dev_mtu = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  // Passes the change on when the device no longer has room for the family's MTU, for example a
  // device MTU of 1400 leaving 1386 under a family MTU of 1500, or whenever bit 0x8 is set.
  // Without a device dev_mtu is 0 and the unsigned subtraction wraps to a huge value, so the first
  // test is then false.
  if (dev_mtu - ETHER_HDR_LEN < tif_of(iff)->tif_mtu || (change & 0x8))
    tnp_neighbor_ifrequest(iff->iff_ifl, iff, IFOP_CHANGE);
  return 0;
}

int tnp_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t, void *,
                   uint16_t, void *, uint16_t, void *, uint16_t, uint16_t flags, ifa_t **out) {
  // A TNP address has no destination part, so a request that brings one is refused before the
  // operation is looked at.
  if (dlen != 0 || dst != nullptr) return EINVAL;
  uint32_t addr = 0;
  if (local != nullptr && llen == kAddrBits) {
    // Copied bytewise because the caller's buffer need not be aligned. The bytes 01 00 00 04
    // become 0x01000004, the host-order form that tia_addr and tnp_local_addr hold. A missing or
    // odd-length address leaves addr at 0, and each operation checks llen again for itself.
    memcpy(&addr, local, 4);
    addr = __builtin_bswap32(addr);  // requests carry it in network order
  }
  tnp_ifa *have = iff->iff_addrs != nullptr ? tia_of(iff->iff_addrs) : nullptr;
  switch (op) {
    case IFOP_ADD: {
      if (llen != kAddrBits || local == nullptr) {
        kern_log(LOG_ERR, "tnp_ifareq: add failed for %s.%d: llen = %d\n", name_of(iff), unit_of(iff), llen);
        return EINVAL;
      }
      if (iff->iff_rtb_id > 1) {
        kern_log(LOG_ERR, "tnp_ifareq: add failed for %s.%d: invalid rtb = %d\n", name_of(iff), unit_of(iff),
                 iff->iff_rtb_id);
        return EINVAL;
      }
      // Units may share the engine's address but not bring a second one, which gives EINVAL. A
      // family that already holds an address gives EPERM, even when the address is the same.
      if (tnp_local_addr != 0 && tnp_local_addr != addr) return EINVAL;
      if (have != nullptr) return EPERM;
      auto *a = static_cast<tnp_ifa *>(malloc(sizeof(tnp_ifa), M_IFADDR, M_NOWAIT | M_ZERO));
      if (a == nullptr) return ENOMEM;
      auto *nh = reinterpret_cast<tnp_local_nh *>(rnh_alloc2(sizeof(tnp_local_nh), 0, 1));
      // Nothing is linked to the family yet, so giving back the address record undoes everything
      // done so far. Keep both allocations ahead of the first change to shared state.
      if (nh == nullptr) {
        free(a, M_IFADDR);
        return ENOMEM;
      }
      nh->tln_addr = {sizeof(struct sockaddr_tnp), AF_TNP, 0, addr};
      nh->tln_head.rnh_type = RNH_LOCAL;
      nh->tln_head.rnh_output = discard_output;
      nh->tln_head.rnh_iff = iff;
      nh->tln_head.rnh_ifa = &a->tia_ifa;
      nh->tln_head.rnh_addr = &nh->tln_addr;
      nh->tln_head.rnh_rtb_id = iff->iff_rtb_id;
      rnh_attach(&nh->tln_head);
      a->tia_ifa.ifa_nh[kLocalNhSlot] = &nh->tln_head;
      a->tia_addr = addr;
      a->tia_ifa.ifa_iff = iff;
      a->tia_ifa.ifa_plen = kAddrBits;
      // Bits outside kAddrFlagsKept are dropped silently: flags of 0x0107 are stored as 0x0103.
      a->tia_ifa.ifa_flags = static_cast<uint16_t>(flags & kAddrFlagsKept);
      iff->iff_addrs = &a->tia_ifa;
      // Has to come before the neighbour request, which reads tnp_local_addr to build this unit's
      // local entry. The first unit to get an address sets it; later units have passed the
      // equality check above and leave it as it is.
      if (tnp_local_addr == 0) tnp_local_addr = addr;
      tnp_neighbor_ifrequest(iff->iff_ifl, iff, IFOP_ADD);
      *out = &a->tia_ifa;
      ifa_attached(&a->tia_ifa);
      return 0;
    }
    case IFOP_CHANGE:
      tnp_neighbor_ifrequest(iff->iff_ifl, iff, IFOP_CHANGE);
      *out = iff->iff_addrs;
      return 0;
    case IFOP_DELETE:
      if (llen != kAddrBits || local == nullptr) {
        kern_log(LOG_ERR, "tnp_ifareq: delete failed for %s.%d: llen = 0x%x\n", name_of(iff), unit_of(iff), llen);
        return ENOENT;
      }
      if (have == nullptr || have->tia_addr != addr) {
        kern_log(LOG_ERR, "tnp_ifareq: delete failed for %s.%d: addr = %d\n", name_of(iff), unit_of(iff),
                 static_cast<int>(addr));
        return ENOENT;
      }
      // The neighbour entries go first, while the address is still linked to the family. The next
      // hop is detached before the free because its pointer is read out of the address record.
      tnp_neighbor_ifrequest(iff->iff_ifl, iff, IFOP_DELETE);
      ifa_detaching(&have->tia_ifa);
      iff->iff_addrs = nullptr;
      // On other product types the engine's address outlives the delete, so a later add with a
      // different address is refused with EINVAL and only the same one can come back.
      if (qrv_product_type >= 35 && qrv_product_type <= 44) tnp_local_addr = 0;
      rnh_detach(static_cast<rnh_t *>(have->tia_ifa.ifa_nh[kLocalNhSlot]));
      free(have, M_IFADDR);
      *out = nullptr;
      return 0;
    case IFOP_GET:
      *out = have != nullptr && llen == kAddrBits && have->tia_addr == addr ? &have->tia_ifa : nullptr;
      return *out != nullptr ? 0 : ENOENT;
    case IFOP_GETNEXT:
      *out = llen == 0 ? iff->iff_addrs : nullptr;
      return *out != nullptr ? 0 : ENOENT;
    default:
      return EOPNOTSUPP;
  }
}

}  // namespace

// The family must be one that tnp_ether_iffconfig made, as the cast reads past the end of the
// plain iff. The neighbour code takes the MTU it announces in hellos from here.
extern "C" uint32_t tnp_iff_mtu(const struct iff *iff) {
  return reinterpret_cast<const tnp_iff *>(iff)->tif_mtu;
}

extern "C" uint32_t tnp_ifa_addr(const struct ifa *ifa) { return reinterpret_cast<const tnp_ifa *>(ifa)->tia_addr; }

extern "C" int tnp_ether_iffconfig(struct ifl *ifl, struct iff *iff, int op, struct iffconfig_req *req,
                                   struct iff **out, struct iff_filter *filter) {
  if (op == IFOP_ADD || op == IFOP_CHANGE) {
    // An MTU of 0 means "use the device's room" and passes; 1 to 63 is refused, so 64 is the
    // smallest that can be asked for.
    if ((req->ifr_mtu >= 1 && req->ifr_mtu <= 63) || !flags_supported(req)) return EINVAL;
  }
  switch (op) {
    case IFOP_ADD: {
      if (ifl == nullptr || ifl->ifl_index == 0) return EINVAL;
      auto *f = static_cast<tnp_iff *>(malloc(sizeof(tnp_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (f == nullptr) return ENOMEM;
      f->tif_iff.iff_procs = &tnp_procs;
      f->tif_mtu = family_mtu(ifl, req->ifr_mtu, link_hdr_len(ifl));
      // Word 1 becomes the upper half: words 0x1 and 0x2 give 0x0000000200000001. Bit 0 of the
      // result is the one the neighbour code tests when it picks a hop count.
      f->tif_iff.iff_flags = static_cast<uint64_t>(req->ifr_flags[1]) << 32 | req->ifr_flags[0];
      f->tif_iff.iff_af = AF_TNP;
      f->tif_iff.iff_rtb_id = req->ifr_rtb_id;
      bool changed = false;
      int error = filter != nullptr ? iff_copy_filter(&f->tif_iff, filter, &changed) : 0;
      // Attaching comes last, once the record is completely filled in, so a failure in either step
      // can be undone by releasing the filter and the memory without a detach.
      if (error == 0) error = iff_attach(ifl, &f->tif_iff);
      if (error != 0) {
        iff_free_filter(&f->tif_iff);
        free(f, M_IFFAMILY);
        return error;
      }
      *out = &f->tif_iff;
      return 0;
    }
    case IFOP_CHANGE: {
      uint32_t mtu = family_mtu(ifl, req->ifr_mtu, ETHER_HDR_LEN);
      bool changed = false;
      int error = filter != nullptr ? iff_copy_filter(iff, filter, &changed) : 0;
      // A filter that cannot be copied ends the change before the neighbour table hears of it, and
      // *out is left untouched.
      if (error != 0) return error;
      // The neighbour table is told; the family keeps the MTU it has.
      if (changed || mtu != tif_of(iff)->tif_mtu) tnp_neighbor_ifrequest(ifl, iff, IFOP_CHANGE);
      *out = iff;
      return 0;
    }
    case IFOP_DELETE:
      // The family is unhooked from the unit before its filter and memory are released, so the
      // unit does not keep a pointer to freed memory.
      iff_detach(iff);
      iff_free_filter(iff);
      free(iff, M_IFFAMILY);
      *out = nullptr;
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

// ---- host routes to the other routing engines -------------------------------------------

namespace {

constexpr const char kPrivateTable[] = "__quorval_private1__";
constexpr uint16_t kPrivateTableId = 1;
constexpr uint8_t kHostRoute = 9, kHostRouteDest = 12, kResolveRoute = 7, kResolveRouteDest = 10;

// The printable form of an IPv4 or IPv6 address, the longest run of zero
// groups of an IPv6 address written "::".
const char *addr_text(int af, const uint8_t *a, char *buf, size_t size) {
  if (af == AF_INET) {
    snprintf(buf, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // Starting best_len at 1 means a lone zero group is never shortened, and the strict comparison
  // below keeps the leftmost of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  size_t n = 0;
  // The bound on n matters because snprintf returns the length it wanted to write; without it size
  // - n could wrap once the buffer is full.
  for (int i = 0; i < 8 && n < size; i++) {
    if (i == best) {
      n += static_cast<size_t>(snprintf(buf + n, size - n, "::"));
      i += best_len - 1;
      continue;
    }
    // No colon follows the "::" itself. For groups fe80 0 0 0 0 0 0 1 the run starts at 1 with
    // length 6, so group 7 is printed bare and the text is "fe80::1".
    bool sep = i > 0 && i != best + best_len;
    n += static_cast<size_t>(snprintf(buf + n, size - n, sep ? ":%x" : "%x", g[i]));
  }
  return buf;
}

// The routes of a neighbour are skipped while TNP address resolution is off,
// or while the internal interface resolves addresses itself on an engine
// that is not partitioned.
bool routes_skipped() { return sctl_disable_iri_tnp_arp != 0 || (sctl_enable_iri_arp != 0 && !qrv_in_psd()); }

// The internal addresses of a routing engine's TNP address: two IPv4 ones and
// one IPv6 one, in the order the routes are made.
struct iri_addrs {
  uint8_t in[2][4];
  uint8_t in6[16];
};

// All or nothing: if either family yields no address the result is false and callers must not use
// *out, which may be half filled.
bool iri_addrs_of(uint32_t addr, iri_addrs *out) {
  uint32_t in[2];
  if (!tnp_arp_addr_interesting(addr, in, AF_INET)) return false;
  memcpy(out->in, in, sizeof out->in);
  uint32_t in6[4];
  if (!tnp_arp_addr_interesting(addr, in6, AF_INET6)) return false;
  memcpy(out->in6, in6, sizeof out->in6);
  return true;
}

// One address's host route: false when the whole update ends here.
bool rt_update_one(int af, const uint8_t *a, const uint8_t *mac, struct ifl *ifl) {
  char text[48];
  struct rtb *rtb = nullptr;
  rtentry_t *rt = tnp_arp_rt_match(a, ifl, af, &rtb);
  if (rt == nullptr) return true;
  if (rt->rt_nh == nullptr) {
    kern_log(LOG_ERR, "%s: Error: Found no next hop against route entry for %s in %s\n", "tnp_arp_rt_update",
             addr_text(af, a, text, sizeof text), kPrivateTable);
    // An IPv4 route without a next hop does not stop the remaining addresses. IPv6 comes last, so
    // its false changes nothing.
    return af == AF_INET;
  }
  rnh_t *nh = rt->rt_nh;
  if ((rt->rt_type == kHostRoute || rt->rt_type == kHostRouteDest) && nh->rnh_type == RNH_UNICAST) {
    // A host route that leaves by another unit belongs to that unit's
    // neighbour: it is left alone and the next address is tried.
    if (nh->rnh_ifl_index != ifl->ifl_index) return true;
    if (af == AF_INET)
      arp_rnh_set_mac(nh, mac);
    else
      nd6_rnh_set_mac(nh, mac);
    // Rewriting the MAC in the existing next hop ends the update: if the first IPv4 address
    // already has its host route on this unit, the other two addresses are not visited in this
    // call.
    return false;
  }
  // What is left must be the route that resolves a whole prefix, since its next hop is the
  // template from which the host route is cloned.
  if ((rt->rt_type != kResolveRoute && rt->rt_type != kResolveRouteDest) || nh->rnh_type != RNH_RESOLVE) {
    kern_log(LOG_ERR,
             "%s: Error: Found rtentry type=0x%x rnh_type=0x%x, expecting rtentry type=0x%x rnh_type=0x%x, "
             "for %s(%s)\n",
             "tnp_arp_rt_update", rt->rt_type, nh->rnh_type, kResolveRoute, RNH_RESOLVE,
             addr_text(af, a, text, sizeof text), kPrivateTable);
    return false;
  }
  bool added;
  if (af == AF_INET) {
    iff_t *iff = nh->rnh_iff != nullptr ? nh->rnh_iff : rt_iff_lookup(AF_INET, ifl->ifl_index);
    added = iff != nullptr && arp_rtclone(nh, iff, nh->rnh_ifa, a, 0, mac, nullptr, 0, ARP_RTCLONE_ADD_ROUTE, 0, 0,
                                          nullptr) != nullptr;
  } else {
    added = nh->rnh_iff != nullptr && nd6_rtclone(nh, a, 0, mac, nullptr, 0, 1, 0) != nullptr;
  }
  if (!added) {
    kern_log(LOG_ERR, "%s: Failed to add unicast nh for %s in %s\n", "tnp_arp_rt_update",
             addr_text(af, a, text, sizeof text), kPrivateTable);
    return false;
  }
  return true;
}

void rt_delete_one(int af, const uint8_t *a, struct ifl *ifl) {
  char text[48];
  struct rtb *rtb = rt_table_get(af, kPrivateTableId);
  int error = af == AF_INET ? arp_rtrequest(rtb, IFOP_DELETE, 32, a, kHostRoute, ifl->ifl_index, RNH_UNICAST, 0, nullptr, nullptr)
                            : nd6_rtrequest(rtb, IFOP_DELETE, 128, a, kHostRoute, ifl->ifl_index, RNH_UNICAST, 0, nullptr,
                                            nullptr);
  if (error == 0) return;
  // Expected when no host route was ever made for the address, hence the debug level. No error
  // here stops the caller from going on to the next address.
  if (error == EADDRNOTAVAIL) {
    kern_log(LOG_DEBUG, "%s: Could not find route entry for %s in %s\n", "tnp_arp_rt_delete",
             addr_text(af, a, text, sizeof text), kPrivateTable);
    return;
  }
  kern_log(LOG_ERR,
           af == AF_INET ? "%s: Could not delete nh route entry for %s in %s: %s\n"
                         : "%s: Could not delete nh route entry for %s in %s : %s\n",
           "tnp_arp_rt_delete", addr_text(af, a, text, sizeof text), kPrivateTable, strerror(error));
}

}  // namespace

extern "C" int tnp_arp_addr_interesting(uint32_t addr, uint32_t *out, int af) {
  uint32_t node = tnp_addr_node(addr);
  bool partitioned = tnp_addr_chassis(addr) == TNP_CHASSIS_PARTITIONED && tnp_addr_partition(addr) >= 1 &&
                     tnp_addr_partition(addr) <= 30;
  bool wanted = node == TNP_NODE_RE0 || node == TNP_NODE_RE1 ||
                (node == TNP_NODE_SERVER && (sctl_disable_iri_tnp_arp_master == 0 || partitioned));
  // A return of 0 here leaves out unwritten. The callers in iri_addrs_of provide two words for
  // AF_INET and four for AF_INET6.
  if (!wanted) return 0;
  return iri_ipaddr_from_tnp(addr, af, out);
}

extern "C" rtentry_t *tnp_arp_rt_match(const void *addr, struct ifl *ifl, int af, struct rtb **out) {
  struct rtb *rtb = rt_table_get(af, kPrivateTableId);
  *out = rtb;
  if (rtb == nullptr) return nullptr;
  if (af != AF_INET) return ip6_rtmatch(RNM_IFROUTE, addr, ifl->ifl_index, rtb);
  struct in_addr a;
  // The address arrives as a byte array with no alignment promise, so it is copied before use as a
  // struct in_addr.
  memcpy(&a, addr, sizeof a);
  return ip_rtmatch(IP_RTM_IFROUTE, a, ifl->ifl_index, rtb);
}

extern "C" void tnp_arp_rt_update(uint32_t addr, const uint8_t *mac, struct ifl *ifl) {
  if (routes_skipped()) return;
  // Checked after the skip test, so null arguments go unnoticed while routes are switched off and
  // panic once they are on.
  if (mac == nullptr || ifl == nullptr) panic("%s: Invalid arguments\n", "tnp_arp_rt_update");
  iri_addrs a;
  if (!iri_addrs_of(addr, &a)) return;
  for (const uint8_t *in : a.in)
    if (!rt_update_one(AF_INET, in, mac, ifl)) return;
  (void)rt_update_one(AF_INET6, a.in6, mac, ifl);
}

extern "C" void tnp_arp_rt_delete(uint32_t addr, struct ifl *ifl) {
  // Deletes are skipped under the same condition as updates, so host routes made before the sysctl
  // was set stay in the table when their neighbour goes.
  if (routes_skipped()) return;
  if (ifl == nullptr) panic("%s: Invalid arguments\n", "tnp_arp_rt_delete");
  iri_addrs a;
  if (!iri_addrs_of(addr, &a)) return;
  for (const uint8_t *in : a.in) rt_delete_one(AF_INET, in, ifl);
  rt_delete_one(AF_INET6, a.in6, ifl);
}

SYSCTL_INT(_debug, OID_AUTO, disable_iri_tnp_arp, CTLFLAG_RW, &sctl_disable_iri_tnp_arp, 0,
           "Enable TNP Upcall ARP on IRI");
SYSCTL_INT(_debug, OID_AUTO, disable_iri_tnp_arp_master, CTLFLAG_RW, &sctl_disable_iri_tnp_arp_master, 0,
           "Disable TNP Upcall ARP on IRI for Master addresses");
