// PIM register decapsulation units: where a rendezvous point takes in the
// data of PIM Register messages. A unit has no outer header and no tunnel
// route: it holds cookies, one decapsulation next hop its families share,
// and the decapsulation routes the routing daemon installs through its
// IPv4 family.

#include "netinet/if_pimd.h"

#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_pimsubr.h"
#include "net/if_tree.h"
#include "net/if_dsc.h"
#include "net/if_tunnel.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "net/if_pointchange.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_ipip.h"
#include "netinet6/in6_loop.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Turns requests for units, families, addresses and routes into one local next hop per unit and a
// list of decapsulation routes that point at it. A unit has to exist before its families, and the
// first family makes the next hop that the two route operations later hand to their routes. A
// packet that matches such a route reaches the hop's output function, which passes it straight to
// the input side. Teardown runs backwards: a family delete drops routes and hop, and a unit can go
// once it has no family left.
extern "C" int pimd_nhinput_v4(rnh_t *nh, struct mbuf *m) { return pim_register_nhinput(nh, m); }

namespace {
constexpr uint8_t kLinkV4 = 9, kLinkV6 = 37, kEncap = 24;
// Status bits a request may set. Neither mask holds 0x10 or 0x4000, which unit_add sets itself, so
// a later change cannot clear them. The backup mask takes 0x601009 on top of the other.
constexpr uint32_t kUnitMask = 0xf91eacc6, kUnitMaskBackup = 0xf97ebccf;
// In bytes these are 10, 13 and 37: an IPv4 key may have any length in its range, an IPv6 key has
// one fixed length.
constexpr uint16_t kMinKeyBits = 80, kMaxKeyBits = 104, kKeyBitsV6 = 296;

// pu_tu has to stay first, with the ifl_t at its start, because pimd_of casts an ifl_t pointer
// straight to this type. The memory comes zeroed, so a new unit has no routes and no next hop.
struct pimd_unit {
  struct tunnel_ifl pu_tu;
  // Routes of both families share this list, so pimd_remove_rt takes them all.
  struct tunnel_decaps_route *pu_routes;
  rnh_t *pu_nh;  // shared by the families; none until one makes it
  uint8_t *pu_lladdr;  // copy of the request's link-level address record
};

// Checked downcast: NULL for a null pointer, a foreign link type or an ifl_t without tunnel part,
// so callers can pass a lookup result on untested.
pimd_unit *pimd_of(ifl_t *ifl) {
  return ifl != nullptr && (ifl->ifl_link_type == kLinkV4 || ifl->ifl_link_type == kLinkV6) &&
                 if_tunnel_ptr_from_ifl_ptr(ifl) != nullptr
             ? reinterpret_cast<pimd_unit *>(ifl)
             : nullptr;
}

bool backup() { return qrv_backup_replicated(); }

// Clearing the pointer makes a second call harmless and lets a later family_add make a new hop.
void release_nh(pimd_unit *u) {
  if (u->pu_nh == nullptr) return;
  rnh_detach(u->pu_nh);
  u->pu_nh = nullptr;
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  // Raw TLVs come only with a request the master replicated.
  if (req != nullptr && req->ilr_info != nullptr && !backup()) return EINVAL;
  if (req == nullptr || req->ilr_addr == nullptr) return EINVAL;
  const auto *rec = reinterpret_cast<const uint8_t *>(req->ilr_addr);
  // Byte 0 is the record's own length. Byte 13 is read next, so offsets 0 to 13 must exist, which
  // takes 14 bytes.
  if (rec[0] < 14) return EINVAL;
  uint8_t link;
  switch (rec[13]) {
    case IF_AF_INET: link = kLinkV4; break;
    case IF_AF_INET6: link = kLinkV6; break;
    default: return EPROTONOSUPPORT;
  }
  // One unit per unit number on a device; testing before the allocation leaves nothing to undo.
  if (ifl_find(ifd, req->ilr_subunit) != nullptr) return EADDRINUSE;
  auto *u = static_cast<pimd_unit *>(malloc(sizeof(pimd_unit), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (u == nullptr) return ENOMEM;
  u->pu_lladdr = static_cast<uint8_t *>(malloc(rec[0], M_IFLOGICAL, M_NOWAIT));
  if (u->pu_lladdr == nullptr) {
    free(u, M_IFLOGICAL);
    return ENOMEM;
  }
  memcpy(u->pu_lladdr, rec, rec[0]);
  ifl_t *l = &u->pu_tu.tu_ifl;
  tunnel_unit_init(l, ifd, req, link, kEncap, u->pu_lladdr);
  // A requested 0x13 becomes 0x4012 on a master, whose mask drops 0x1, and 0x13 on a backup, which
  // keeps 0x1 and gets no 0x4000.
  l->ifl_status = (req->ilr_status & (backup() ? kUnitMaskBackup : kUnitMask)) | 0x10 | (backup() ? 0 : 0x4000u);
  l->ifl_mtu = TUN_NO_MTU;
  struct if_tunnel *t = &u->pu_tu.tu_tun;
  t->tun_mtu = t->tun_cfg_mtu = t->tun_path_mtu = TUN_NO_MTU;
  // A backup takes its cookies from the replicated info, so this has to precede
  // if_tunnel_cookie_get.
  if (backup()) if_tunnel_set_cookies_from_info(l, nullptr);
  int e = if_tunnel_cookie_get(t);
  if (e == 0) {
    l->ifl_index = req->ilr_index;
    e = ifl_attach(ifd, l);
  }
  if (e != 0) {
    // Nothing replicates a unit that never came to be.
    if_tunnel_cookie_giveback(t);
    free(u->pu_lladdr, M_IFLOGICAL);
    free(u, M_IFLOGICAL);
    return e;
  }
  if_tunnel_input_register();
  *out = l;
  return 0;
}

// Takes over status bits and ids; the stored record and the link type stay as they were added.
int unit_change(ifl_t *ifl, struct iflconfig_req *req, ifl_t **out) {
  if (req == nullptr) return EINVAL;
  *out = ifl;
  uint32_t change = 0;
  const uint32_t mask = backup() ? kUnitMaskBackup : kUnitMask;
  if ((req->ilr_status & mask) != (ifl->ifl_status & mask)) {
    // Bits outside the mask keep their value: on a master, 0x4012 with a requested 0x4 gives
    // 0x4014.
    ifl->ifl_status = (ifl->ifl_status & ~mask) | (req->ilr_status & mask);
    change |= 1;
  }
  change |= tunnel_unit_change_ids(ifl, req);
  // All differences are gathered first, so a request causes one notice, or none if nothing
  // changed.
  if (change != 0) ifl_change(ifl, change);
  return 0;
}

int unit_delete(ifl_t *ifl, ifl_t **out) {
  pimd_unit *u = pimd_of(ifl);
  *out = nullptr;
  if (u == nullptr) return EINVAL;
  // Families first: they hold the routes through the shared next hop.
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  if_tunnel_cookie_free(&u->pu_tu.tu_tun);
  // The hop goes while the unit is still attached, and the memory is freed last, after ifl_detach.
  release_nh(u);
  ifl_detach(ifl);
  ifl->ifl_addr = nullptr;
  free(u->pu_lladdr, M_IFLOGICAL);
  free(u, M_IFLOGICAL);
  return 0;
}

// Output on this hop means reception: the routed packet is a Register packet that has arrived. The
// send flags are not needed.
int pimd_nh_output_v6(rnh_t *nh, struct mbuf *m, int) { return pimd_nhinput_v6(nh, m); }
int pimd_nh_output_v4(rnh_t *nh, struct mbuf *m, int) { return pimd_nhinput_v4(nh, m); }

// Only local addresses: a unit that receives has no far end.
const struct in_tun_ifaparams pimd_ifaparams = {nullptr, false, false, nullptr};
int pimd_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                    uint16_t bcastlen, void *bcast, uint16_t, void *, uint16_t len5, void *, uint16_t plen,
                    uint16_t flags, ifa_t **out) {
  if (len5 != 0) return EINVAL;  // a label
  // A destination is refused on add. For other operations it is ignored, as the call below passes
  // length 0 and no address.
  if (dstlen != 0 && dst != nullptr && op == IFOP_ADD) return EADDRNOTAVAIL;
  return in_tun_ifarequest(&pimd_ifaparams, iff, op, 0, nullptr, locallen, local, bcastlen, bcast, 0, plen, flags,
                           out);
}

const struct iff_procs pimd_iffprocs_v4 = {.rtrequest = pimd_rtrequest_v4, .ifarequest = pimd_ifarequest};
const struct iff_procs pimd_iffprocs_v6 = {.rtrequest = pimd_rtrequest_v6};

// Attaches the family, then makes the unit's next hop if there is none. A later family finds the
// hop set; that is logged, but the add succeeds and the family shares it.
int family_add(ifl_t *ifl, pimd_unit *u, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  const bool v4 = req->ifr_af == IF_AF_INET;
  iff_t *iff = nullptr;
  if (int e = in_tun_iff_alloc(ifl, v4 ? &pimd_iffprocs_v4 : &pimd_iffprocs_v6, req, filter, &iff)) return e;
  iff->iff_af = req->ifr_af;
  iff->iff_mtu = TUN_NO_MTU;
  if (int e = iff_attach(ifl, iff)) {
    in_tun_iff_free(iff);
    return e;
  }
  if (u->pu_nh != nullptr) {
    kern_log(LOG_ERR, "%s(): ifl_idx %d, pd decap nexthop already set\n", "pimd_iffconfig",
             static_cast<int>(ifl->ifl_index));
  } else {
    // On a backup the master's index for it is the family request's
    // object {5, 0}, the one pimd_iffinfo names on the master.
    rnh_t *nh = rnh_alloc2(sizeof(rnh_t), if_replicated_obj_value(RTCB_TYPE_IFF, TUN_ADDI_FAMILY_NH_KIND, 0),
                           ifl_is_private(ifl));
    if (nh == nullptr) {
      // The family is already attached here, so it has to be detached before it is freed.
      iff_detach(iff);
      in_tun_iff_free(iff);
      return ENOMEM;
    }
    nh->rnh_type = RNH_LOCAL;
    // Handler, table and family of the hop come from the family that makes it.
    nh->rnh_output = v4 ? pimd_nh_output_v4 : pimd_nh_output_v6;
    nh->rnh_rtb_id = iff->iff_rtb_id;
    nh->rnh_iff = iff;
    nh->rnh_flags = 0x08;
    nh->rnh_ifl_index = ifl->ifl_index;
    rnh_attach(nh);
    u->pu_nh = nh;
  }
  *out = iff;
  return 0;
}

// Routes go before the hop they point at, and the hop before the family it names in rnh_iff.
int family_delete(ifl_t *ifl, pimd_unit *u, iff_t *iff, iff_t **out) {
  pimd_remove_rt(ifl);
  if (u->pu_nh != nullptr)
    release_nh(u);
  else
    kern_log(LOG_ERR, "%s(): iff_delete for ifl_idx %d; pd decap nh not initialized\n", "pimd_iffconfig",
             static_cast<int>(ifl->ifl_index));
  iff_detach(iff);
  in_tun_iff_free(iff);
  *out = nullptr;
  return 0;
}
}  // namespace

extern "C" int pimd_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  switch (op) {
    case IFOP_ADD: return unit_add(ifd, req, out);
    case IFOP_CHANGE: return unit_change(ifl, req, out);
    case IFOP_DELETE: return unit_delete(ifl, out);
    default: return EOPNOTSUPP;
  }
}

extern "C" int pimd_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                              uint32_t) {
  pimd_unit *u = pimd_of(ifl);
  // An existing family decides over the request. With neither, af is 0 and the answer is
  // EPROTONOSUPPORT, not EINVAL.
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  if (af != IF_AF_INET && af != IF_AF_INET6) return EPROTONOSUPPORT;
  if (u == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr) return EINVAL;
      return family_add(ifl, u, req, out, req->ifr_filter);
    case IFOP_CHANGE:
      if (req == nullptr || iff == nullptr) return EINVAL;
      return in_tun_iff_reconfig(ifl, iff, req, req->ifr_filter, out, nullptr);
    case IFOP_DELETE:
      if (iff == nullptr) return EINVAL;
      return family_delete(ifl, u, iff, out);
    default: return EOPNOTSUPP;
  }
}

extern "C" void pimd_remove_rt(ifl_t *ifl) {
  if (pimd_unit *u = pimd_of(ifl)) tunnel_decaps_remove_all(&u->pu_routes, "pimd_remove_rt: rtb is NULL\n");
}

extern "C" int pimd_rtrequest_v4(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type,
                                 uint32_t ifl_index, uint8_t nh_type, uint8_t, const void *, struct rtentry **out) {
  if (out != nullptr) *out = nullptr;
  // Key length and types are tested before the unit is looked up, so 79 bits give EADDRNOTAVAIL
  // even for an unknown interface index. Type 12 passes on a backup alone.
  if (plen < kMinKeyBits || plen > kMaxKeyBits || nh_type != RNH_LOCAL ||
      (rt_type != TUN_DECAPS_RTT && !(backup() && rt_type == 12)))
    return EADDRNOTAVAIL;
  pimd_unit *u = pimd_of(ifl_lookup_index(ifl_index));
  if (u == nullptr) return EINVAL;
  if (rtb == nullptr) return EINVAL;
  return tunnel_decaps_rtrequest(&u->pu_routes, rtb, op, plen, prefix, ifl_index, 0, u->pu_nh, true, out);
}

// The IPv6 routes: keys of the IPv6 key length (296 bits) only.
extern "C" int pimd_rtrequest_v6(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type,
                                 uint32_t ifl_index, uint8_t nh_type, uint8_t, const void *, struct rtentry **out) {
  if (out != nullptr) *out = nullptr;
  if (plen != kKeyBitsV6 || nh_type != RNH_LOCAL || (rt_type != TUN_DECAPS_RTT && !(backup() && rt_type == 12)))
    return EADDRNOTAVAIL;
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  pimd_unit *u = pimd_of(ifl);
  // Unlike the IPv4 operation, this one also asks that the unit has an IPv6 family.
  if (u == nullptr || iff_find(ifl, IF_AF_INET6) == nullptr || rtb == nullptr) return EINVAL;
  return tunnel_decaps_rtrequest(&u->pu_routes, rtb, op, plen, prefix, ifl_index, 0, u->pu_nh, true, out);
}

extern "C" int pimd_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  const struct if_tunnel *t = ifl != nullptr ? if_tunnel_ptr_from_ifl_ptr(ifl) : nullptr;
  // Adds a block for IFINFO_APPEND buffers alone; in the other cases 0 says that nothing was
  // written.
  if (op == IFOP_DELETE || t == nullptr || info == nullptr || info->idb_kind != IFINFO_APPEND) return 0;
  return tunnel_iflinfo_block(ifl, info, nullptr, 0);
}

extern "C" int pimd_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  pimd_unit *u = iff != nullptr ? pimd_of(iff->iff_ifl) : nullptr;
  if (op == IFOP_DELETE || u == nullptr || u->pu_nh == nullptr) return 0;
  // Names the shared hop's index under the same kind and number that family_add asks for on a
  // backup, so both sides must change together. Either destination may be NULL.
  const struct if_idx_obj obj = {5, 0, u->pu_nh->rnh_index};
  if (objs != nullptr) objs[0] = obj;
  if (win != nullptr) (void)if_info_obj_index_idl(win, &obj, 1);
  return 0;
}

// ------------------------------------------------------------ devices

ifd_t pimd_device;

namespace {
int pimd_ifl_info(ifl_t *ifl, void *buf) {
  return pimd_iflinfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf));
}
// The initializers are positional, so their order has to follow the fields of tunnel_dev_kind.
const struct tunnel_dev_kind pimd_dev_kind = {14, 12, 0, pimd_ifdconfig, pimd_iflconfig, pimd_iffconfig,
                                              pimd_iffinfo, pimd_ifl_info, 1, {0xe6808c06u, 0xe6838c0fu},
                                              {0xffff8c06u, 0xffff8c0fu}, {0xffff8f06u, 0xffff8f0fu}, 0, pimd_ifd_update};
struct ifd_add_entry ifd_pimd_add = {{}, "pd-", pimd_ifdconf};
}  // namespace

extern "C" int pimd_ifd_update(ifd_t *ifd, struct pfe_peer *peer, int) { return tunnel_ifd_update_check(ifd, peer); }

extern "C" int pimd_ifdconf(void *, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                            ifd_t **out) {
  // For operations other than add, *out is also an input: the caller puts the existing device
  // there.
  return tunnel_ifdconf(&pimd_dev_kind, op != IFOP_ADD && out != nullptr ? *out : nullptr, op, namelen, name, req,
                        out);
}

extern "C" int pimd_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  // A local copy takes the result, so the caller's device pointer is left alone.
  ifd_t *d = ifd;
  return tunnel_ifdconf(&pimd_dev_kind, ifd, op, 0, "", req, &d);
}

extern "C" void pimd_initialize(void) {
  // The static device is needed by everything else here, so start-up stops if it cannot be
  // attached.
  if (tunnel_static_device(&pimd_device, &pimd_dev_kind, "pimd", 26, 0, &ifd_pimd_add) != 0) panic("pimd_initialize can't attach");
}

extern "C" int if_pimd_modevent(struct module *, int event, void *) {
  return pseudo_modevent("if_pimd", event, pimd_initialize);
}

namespace {
moduledata_t if_pimd_mod = {"if_pimd", if_pimd_modevent, nullptr};
}  // namespace
DECLARE_MODULE(if_pimd, if_pimd_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
