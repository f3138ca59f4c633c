// IPv4 over frame-relay units. A point-to-point unit sends everything
// through one shared next hop carrying the unit's Q.922 rewrite; a
// multipoint unit binds each neighbour to its own DLCI with a /32 route
// that the routing daemons ask for. Address requests make the subnet's
// destination and broadcast next hops; the member-link family of
// multilink frame-relay bundles is configured here too.

#include "netinet/in_frame.h"

#include "net/if_family.h"
#include "net/if_fr.h"
#include "net/if_lt.h"
#include "net/if_ml.h"
#include "net/if_spppsubr.h"
#include "net/if_var_req.h"
#include "net/if_vc.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netinet/if_arp.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_var.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "netinet/ml_member.h"
#include "nettag/tag_frame.h"
#include "nettag/tag_nh.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

namespace {

using namespace in_pseudo;

constexpr uint64_t kHardDown = 0x4;
constexpr uint64_t kNoMruFlag = 0x800;
constexpr uint8_t kRttHost = 9, kRttHostDown = 12;
constexpr uint8_t kMediaLt = 24;
constexpr uint8_t kAfLink = 18, kLinkTypeFr = 32;
constexpr int kLlMin = 14;
constexpr uint32_t kChangeMtu = 0x4;
constexpr uint16_t kMemberWord = 0xffff;

struct inframe_nh *inframenh_list;
bool list_ready;
unsigned list_count;
uint8_t inframe_repl_buf[INFRAME_REPL_LEN];

struct inframe_iff *fam(iff_t *iff) { return reinterpret_cast<struct inframe_iff *>(iff); }
struct inframe_nh *fnh(rnh_t *nh) { return reinterpret_cast<struct inframe_nh *>(nh); }
ifl_t *unit_of(const iff_t *iff) { return iff->iff_ifl; }
ifd_t *dev_of(const iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr; }
uint32_t ifindex_of(const iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }
bool is_p2p(const ifl_t *ifl) { return (ifl->ifl_status & IFLS_P2P) != 0; }
bool no_bcast(const ifl_t *ifl) { return (ifl->ifl_status & INFRAME_IFL_NOBCAST) != 0; }
bool is_lt(const ifl_t *ifl) { return ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media_type == kMediaLt; }
bool is_ppp(const ifl_t *ifl) { return ifl->ifl_encap == INFRAME_ENCAP_PPP; }
bool replica() { return rt_is_replicated(); }

uint32_t word_of(const void *p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

// The encapsulation overhead the MTU checks count.
uint32_t overhead(const ifl_t *ifl) {
  uint32_t dlci = fr_ifl_dlci(ifl);
  uint32_t o = dlci == 0 || inframe_dlci_len(dlci) == 2 ? 4 : 6;
  return is_ppp(ifl) ? o + 2 : o;
}

// The family MTU a request asks for: 0, or E2BIG when it does not fit.
int request_mtu(const ifl_t *ifl, uint32_t mtu, uint32_t *out) {
  uint32_t dev = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  uint32_t o = overhead(ifl);
  if (mtu == 0) mtu = dev > o ? dev - o : 0;
  else if (mtu + o > dev) return E2BIG;
  *out = mtu;
  return 0;
}

void list_link(struct inframe_nh *n) {
  n->fn_prev = nullptr;
  n->fn_next = inframenh_list;
  if (inframenh_list != nullptr) inframenh_list->fn_prev = n;
  inframenh_list = n;
  n->fn_listed = true;
  list_count++;
}

void list_unlink(struct inframe_nh *n) {
  if (!n->fn_listed) return;
  if (n->fn_prev != nullptr) n->fn_prev->fn_next = n->fn_next;
  else inframenh_list = n->fn_next;
  if (n->fn_next != nullptr) n->fn_next->fn_prev = n->fn_prev;
  n->fn_listed = false;
  list_count--;
}

void count_six(iff_t *iff, const uint8_t *rw, int delta) {
  if (rw[INFRAME_RW_VALID] && rw[INFRAME_RW_HDRLEN] == 6) fam(iff)->fi_six += static_cast<uint32_t>(delta);
}

struct inframe_nh *alloc_nh(iff_t *iff, uint32_t index) {
  bool priv = unit_of(iff) != nullptr && ifl_is_private(unit_of(iff));
  auto *n = reinterpret_cast<struct inframe_nh *>(rnh_alloc2(sizeof(struct inframe_nh), index, priv));
  if (n == nullptr) return nullptr;
  n->fn_nh.rnh_iff = iff;
  return n;
}

// ---- family configuration ----

int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  uint32_t mtu;
  if (int e = request_mtu(ifl, req->ifr_mtu, &mtu)) return e;
  auto *fi = static_cast<struct inframe_iff *>(malloc(sizeof(struct inframe_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (fi == nullptr) return ENOMEM;
  iff_t *f = &fi->fi_iff;
  f->iff_procs = is_lt(ifl) ? &in_lt_fr_procs : &in_frame_procs;
  f->iff_flags = request_flags(req, 0);
  if (is_ppp(ifl) && !replica()) f->iff_flags |= kHardDown;
  f->iff_mtu = mtu;
  f->iff_af = AF_INET_CODE;
  f->iff_rtb_id = req->ifr_rtb_id;
  f->iff_ifl = ifl;
  bool changed = false;
  int error = filter != nullptr ? iff_copy_filter(f, filter, &changed) : 0;
  if (error == 0 && !no_bcast(ifl)) {
    fi->fi_dlci = fr_ifl_dlci(ifl);
    (void)inframe_setrewrite(ifl, fi->fi_rw, fi->fi_dlci);
  }
  if (error == 0) error = iff_attach(ifl, f);
  if (error != 0) {
    iff_free_filter(f);
    free(fi, M_IFFAMILY);
    return error;
  }
  count_six(f, fi->fi_rw, 1);
  inframe_ifinit();
  *out = f;
  return 0;
}

int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  *out = iff;
  uint32_t mtu = req->ifr_mtu;
  if (is_ppp(ifl)) {
    bool tlv_changed = false;
    if (int e = uppp_iff_change(ifl, iff, req, &tlv_changed)) return e;
    if (req->ifr_word_c & 1) {
      if (tlv_changed) iff_change(iff);
      return 0;
    }
    if (mtu == 0 && !(iff->iff_flags & kNoMruFlag))
      if (const struct ppp_ifl *pp = ppp_ifl_of(ifl); pp != nullptr) mtu = pp->pp_mru;
  }
  if (int e = request_mtu(ifl, mtu, &mtu)) return e;
  bool changed = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed)) return e;
  uint64_t flags = request_flags(req, iff->iff_flags);
  if (!changed && mtu == iff->iff_mtu && flags == iff->iff_flags && req->ifr_word_c == 0) return 0;
  return in_iffchange(iff, mtu, flags, req->ifr_word_c);
}

int family_delete(ifl_t *ifl, iff_t *iff, iff_t **out) {
  if (rnh_t *nh = iff->iff_own_nh) {
    if (nh->rnh_refcnt > 0 && --nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
    inframe_nhfree(nh);
  }
  tag_iff_nhdelete(iff);
  if (is_ppp(ifl)) uppp_iff_cleanup(iff);
  iff_detach(iff);
  iff_free_filter(iff);
  free(fam(iff), M_IFFAMILY);
  *out = nullptr;
  return 0;
}

// ---- neighbour routes ----

// The DLCI of a link-level address: 0, EDESTADDRREQ or EINVAL.
int lladdr_dlci(const void *lladdr, uint32_t *dlci) {
  const auto *sdl = static_cast<const uint8_t *>(lladdr);
  if (sdl == nullptr || sdl[0] < kLlMin || sdl[1] != kAfLink) return EDESTADDRREQ;
  unsigned off = 12u + sdl[9], alen = sdl[10];
  if (alen < 2 || alen > 4 || off + alen > sdl[0]) return EINVAL;
  uint32_t w = 0;
  memcpy(&w, sdl + off, alen);
  if (inframe_dlci_len(w) != static_cast<int>(alen)) return EINVAL;
  *dlci = w;
  return 0;
}

// The neighbour's /32 route of type 9 or 12 on the unit.
rtentry_t *neighbour_route(struct rtb *rtb, const void *addr, uint32_t ifindex) {
  return ip_rtfind(addr, kRttHost << 4 | kRttHostDown, ifindex, 0, 0, rtb);
}

// Whether an address of the subnet group behind a covering route has
// `addr` as its local address.
bool group_has_local(iff_t *iff, const rtentry_t *cover, uint32_t addr) {
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    if (a->ifa_nh[IFA_NH_DEST] != cover->rt_nh) continue;
    struct in_addr l;
    if (in_ifa_local(a, &l) && l.s_addr == addr) return true;
  }
  return false;
}

void set_dlci(iff_t *iff, struct inframe_nh *n, uint32_t dlci) {
  count_six(iff, n->fn_rw, -1);
  memset(n->fn_rw, 0, sizeof n->fn_rw);
  n->fn_dlci = dlci;
  (void)inframe_setrewrite(unit_of(iff), n->fn_rw, dlci);
  count_six(iff, n->fn_rw, 1);
}

// The device's DLCI routine: op 1 announces the DLCI to the engines, op 2
// withdraws it.
constexpr int kDlciAnnounce = 1, kDlciWithdraw = 2;
int dlci_change(ifl_t *ifl, uint32_t dlci, int op) {
  ifd_t *ifd = ifl->ifl_dev;
  return ifd != nullptr && ifd->ifd_mpt_send != nullptr ? ifd->ifd_mpt_send(ifl, dlci, op) : 0;
}

int add_vc(ifl_t *ifl, uint32_t dlci, const void *lladdr, uint32_t neighbour) {
  struct ifvc *vc = nullptr;
  if (int e = fr_dlci_add(ifl, &vc, dlci, lladdr, nullptr)) return e;
  if (vc != nullptr) {
    vc->ifvc_ip_dst = neighbour;
    ifvc_attached(vc);
  }
  return 0;
}

int neighbour_add(struct rtb *rtb, iff_t *iff, const void *prefix, uint32_t dlci, const void *lladdr,
                  rtentry_t **out) {
  ifl_t *ifl = unit_of(iff);
  uint32_t ifindex = ifl->ifl_index;
  uint32_t addr = word_of(prefix);
  rtentry_t *cover = ip_rtmatch(IP_RTM_IFROUTE, in_addr{addr}, ifindex, rtb);
  if (cover == nullptr) return ENOENT;
  if (cover->rt_plen == IN_HOST_BITS) return EEXIST;
  if (group_has_local(iff, cover, addr)) return EEXIST;
  uint32_t o = inframe_dlci_len(dlci) == 2 ? 4 : 6;
  if (is_ppp(ifl)) o += 2;
  if (o + iff->iff_mtu > (ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0)) return E2BIG;
  if (int e = add_vc(ifl, dlci, lladdr, addr)) return e;
  nh_idx_t index = rnh_addi_nhindex_or(0);
  rnh_t *nh = inframe_nhalloc(RNH_UNICAST, iff, prefix, index);
  if (nh == nullptr) {
    fr_dlci_delete(ifl, dlci);
    return ENOMEM;
  }
  nh->rnh_output = inframe_output;
  nh->rnh_flags |= RNHF_CREATOR;
  nh->rnh_ifa = cover->rt_nh != nullptr ? cover->rt_nh->rnh_ifa : nullptr;
  set_dlci(iff, fnh(nh), dlci);
  if (int e = dlci_change(ifl, dlci, kDlciAnnounce)) {
    inframe_nhfree(nh);
    fr_dlci_delete(ifl, dlci);
    return e;
  }
  const ifa_t *owner = nh->rnh_ifa;
  bool down = owner != nullptr && (owner->ifa_flags & IFAF_DEST_DOWN);
  rtentry_t *rt = rt_add(rtb, IN_HOST_BITS, prefix, 0, down ? kRttHostDown : kRttHost, ifindex, 0, nh, nullptr);
  if (rt == nullptr) {
    inframe_nhfree(nh);
    (void)dlci_change(ifl, dlci, kDlciWithdraw);
    fr_dlci_delete(ifl, dlci);
    return ENOMEM;
  }
  nh->rnh_rt = rt;
  *out = rt;
  return 0;
}

int neighbour_change(struct rtb *rtb, iff_t *iff, const void *prefix, const void *lladdr, rtentry_t **out) {
  ifl_t *ifl = unit_of(iff);
  rtentry_t *rt = neighbour_route(rtb, prefix, ifl->ifl_index);
  if (rt == nullptr) return ENOENT;
  if (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_UNICAST) return EINVAL;
  uint32_t dlci;
  if (int e = lladdr_dlci(lladdr, &dlci)) return e;
  struct inframe_nh *n = fnh(rt->rt_nh);
  *out = rt;
  if (inframe_dlci_same(n->fn_dlci, dlci)) return 0;
  if (int e = add_vc(ifl, dlci, lladdr, word_of(prefix))) return e;
  uint32_t old = n->fn_dlci;
  set_dlci(iff, n, dlci);
  fr_dlci_delete(ifl, old);
  rnh_change(&n->fn_nh);
  return 0;
}

int neighbour_delete(struct rtb *rtb, iff_t *iff, const void *prefix) {
  ifl_t *ifl = unit_of(iff);
  rtentry_t *rt = neighbour_route(rtb, prefix, ifl->ifl_index);
  if (rt == nullptr) return ENOENT;
  if (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_UNICAST) return EINVAL;
  struct inframe_nh *n = fnh(rt->rt_nh);
  uint32_t dlci = n->fn_dlci;
  rt_delete(rtb, rt);
  n->fn_nh.rnh_rt = nullptr;
  inframe_nhfree(&n->fn_nh);
  (void)dlci_change(ifl, dlci, kDlciWithdraw);
  fr_dlci_delete(ifl, dlci);
  return 0;
}

// A neighbour route: a /32 host route through a unicast frame-relay next
// hop (the subnet's broadcast routes are host routes too).
bool is_neighbour(const rtentry_t *rt) {
  return (rt->rt_type == kRttHost || rt->rt_type == kRttHostDown) && rt->rt_nh != nullptr &&
         rt->rt_nh->rnh_type == RNH_UNICAST && rt->rt_nh->rnh_output == inframe_output;
}

int rtdelete_cb(void *arg, rtentry_t *rt) {
  if (is_neighbour(rt)) inframe_rtdelete(static_cast<ifl_t *>(arg), rt);
  return 0;
}

int rtchange_cb(void *arg, rtentry_t *rt) {
  if (is_neighbour(rt)) inframe_rtchange(static_cast<ifa_t *>(arg), rt);
  return 0;
}

// ---- address requests ----

rnh_t *slot(const ifa_t *ifa, int i) { return static_cast<rnh_t *>(ifa->ifa_nh[i]); }

// The next hop of a special address with its /32 route of type 9.
rnh_t *special_nh(struct rtb *rtb, iff_t *iff, ifa_t *ifa, int type, uint32_t addr) {
  rnh_t *nh = inframe_nhalloc(type, iff, &addr, 0);
  if (nh == nullptr) return nullptr;
  nh->rnh_ifa = ifa;
  if (type == RNH_RECEIVE) nh->rnh_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  rtentry_t *rt = rt_add(rtb, IN_HOST_BITS, &addr, 0, kRttHost, ifindex_of(iff), 0, nh, nullptr);
  if (rt == nullptr) {
    inframe_nhfree(nh);
    return nullptr;
  }
  nh->rnh_rt = rt;
  return nh;
}

// Removes a next hop made by an address request with its route.
void release_nh(struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  if (nh->rnh_rt != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  inframe_nhfree(nh);
}

bool shares(const iff_t *iff, const ifa_t *except, const rnh_t *nh) {
  for (const ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
    if (a != except && nh != nullptr && (a->ifa_nh[IFA_NH_DEST] == nh || a->ifa_nh[IFA_NH_BCAST] == nh ||
                                         a->ifa_nh[IFA_NH_BCAST2] == nh))
      return true;
  return false;
}

// A new owner of the subnet: its destination next hop names it, and on
// multipoint units so do the neighbour routes under the subnet.
void new_owner(struct rtb *rtb, iff_t *iff, rnh_t *dest, ifa_t *owner) {
  if (dest == nullptr || owner == nullptr || dest->rnh_ifa == owner) return;
  if (!is_p2p(unit_of(iff)) && dest->rnh_rt != nullptr)
    (void)arp_walk_subnet_hosts(rtb, dest->rnh_rt, ifindex_of(iff), rtchange_cb, owner);
  dest->rnh_ifa = owner;
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
    if (a->ifa_nh[IFA_NH_DEST] == dest)
      for (int i : {IFA_NH_BCAST, IFA_NH_BCAST2})
        if (rnh_t *b = slot(a, i)) b->rnh_ifa = owner;
  rnh_change(dest);
}

// The address record of a group that has the destination prefix.
ifa_t *group_of(const iff_t *iff, uint16_t dstlen, uint32_t dst) {
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    rnh_t *d = slot(a, IFA_NH_DEST);
    if (d != nullptr && d->rnh_rt != nullptr && d->rnh_rt->rt_plen == dstlen && word_of(d->rnh_rt->rt_prefix) == dst)
      return a;
  }
  return nullptr;
}

struct add_state {
  struct rtb *rtb;
  iff_t *iff;
  ifa_t *ifa = nullptr;
  rnh_t *local = nullptr, *dest = nullptr, *bcast = nullptr, *bcast2 = nullptr;
  bool shared = false;
};

void undo_add(add_state &s) {
  if (!s.shared) {
    release_nh(s.rtb, s.bcast2);
    release_nh(s.rtb, s.bcast);
    release_nh(s.rtb, s.dest);
  }
  if (s.local != nullptr) in_nhfree(s.local);
  free(s.ifa, M_IFADDR);
}

int ifa_add(struct rtb *rtb, iff_t *iff, uint16_t dstlen, const void *dst, uint16_t locallen, const void *local,
            uint16_t bcastlen, const void *bcast, uint16_t plen, uint16_t flags, ifa_t **out) {
  ifl_t *ifl = unit_of(iff);
  bool p2p = is_p2p(ifl);
  uint32_t ifindex = ifl->ifl_index;
  uint32_t daddr = dst != nullptr ? word_of(dst) : 0;
  if (dst != nullptr && dstlen != 0) {
    if (dstlen == IN_HOST_BITS) {
      if (ifroute_exists(rtb, dstlen, dst)) return EADDRINUSE;
    } else if (rtentry_t *cover = ip_rtmatch(IP_RTM_IFROUTE, in_addr{local != nullptr ? word_of(local) : daddr},
                                             ifindex, rtb)) {
      // The route covering the new local address: another address's own
      // host route, or a subnet whose group already has that address.
      if (cover->rt_plen == IN_HOST_BITS && (cover->rt_nh == nullptr || cover->rt_nh->rnh_type != RNH_UNICAST))
        return EADDRINUSE;
      if (local != nullptr && group_has_local(iff, cover, word_of(local))) return EADDRINUSE;
    }
  }
  uint32_t dnet = dstlen == 0 ? 0 : daddr & in_netmask[dstlen > 32 ? 32 : dstlen];
  ifa_t *group = dst != nullptr && dstlen != 0 ? group_of(iff, dstlen, dnet) : nullptr;
  struct in_addr ob{}, ob2{};
  if (int e = in_chkaddrs(p2p ? IN_IFCLASS_P2P : IN_IFCLASS_SUBNET, group, plen, dstlen, dst, locallen, local,
                          bcastlen, bcast, &ob, &ob2))
    return e;
  add_state s{rtb, iff};
  s.ifa = static_cast<ifa_t *>(malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
  if (s.ifa == nullptr) return ENOMEM;
  ifa_t *ifa = s.ifa;
  ifa->ifa_plen = plen;
  ifa->ifa_flags = static_cast<uint16_t>(flags & kIfaRequestFlags);
  ifa->ifa_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  if (local != nullptr && locallen != 0) {
    if (int e = in_nhlocal(local, iff, &s.local)) {
      s.local = nullptr;
      undo_add(s);
      return e;
    }
    ifa->ifa_nh[IFA_NH_LOCAL] = s.local;
  }
  if (group != nullptr) {
    s.shared = true;
    ifa->ifa_flags = static_cast<uint16_t>(ifa->ifa_flags | (group->ifa_flags & IFAF_DEST_DOWN));
    for (int i : {IFA_NH_DEST, IFA_NH_BCAST, IFA_NH_BCAST2}) ifa->ifa_nh[i] = group->ifa_nh[i];
  } else if (dst != nullptr && dstlen != 0) {
    s.dest = inframe_nhalloc(p2p ? RNH_UNICAST : RNH_REJECT, iff, dst, ifa_dest_index());
    if (s.dest == nullptr) {
      undo_add(s);
      return ENOMEM;
    }
    s.dest->rnh_ifa = ifa;
    if (p2p) {
      s.dest->rnh_output = inframe_output;
      memcpy(fnh(s.dest)->fn_rw, fam(iff)->fi_rw, INFRAME_RW_LEN);
      fnh(s.dest)->fn_dlci = fam(iff)->fi_dlci;
      count_six(iff, fnh(s.dest)->fn_rw, 1);
    }
    rtentry_t *rt = rt_add(rtb, dstlen, &dnet, 0, kRttIf, ifindex, 0, s.dest, nullptr);
    if (rt == nullptr) {
      undo_add(s);
      return ENOMEM;
    }
    s.dest->rnh_rt = rt;
    ifa->ifa_nh[IFA_NH_DEST] = s.dest;
    bool want = p2p ? bcastlen != 0 && dstlen >= 1 && dstlen <= 30 : bcast != nullptr && bcastlen != 0;
    if (want && ob.s_addr != 0) {
      s.bcast = special_nh(rtb, iff, ifa, !p2p && no_bcast(ifl) ? RNH_RECEIVE : RNH_BCAST, ob.s_addr);
      if (s.bcast == nullptr) {
        undo_add(s);
        return ENOMEM;
      }
      ifa->ifa_nh[IFA_NH_BCAST] = s.bcast;
      if (ob2.s_addr != ob.s_addr) {
        s.bcast2 = special_nh(rtb, iff, ifa, RNH_RECEIVE, ob2.s_addr);
        if (s.bcast2 == nullptr) {
          undo_add(s);
          return ENOMEM;
        }
        ifa->ifa_nh[IFA_NH_BCAST2] = s.bcast2;
      }
    }
  }
  if (dst != nullptr && dstlen != 0) {
    if (rtentry_t *nrt = neighbour_route(rtb, dst, ifindex); nrt != nullptr && is_neighbour(nrt)) {
      if (p2p && nrt->rt_nh != nullptr && fnh(nrt->rt_nh)->fn_rw[INFRAME_RW_VALID])
        panic("P2P destination with valid rewrite!");
      inframe_rtdelete(ifl, nrt);
    }
  }
  ifa_t *owner = in_ifaadd(iff, ifa);
  if (owner != nullptr) new_owner(rtb, iff, slot(ifa, IFA_NH_DEST), owner);
  *out = ifa;
  return 0;
}

// A new broadcast address of a multipoint subnet, checked against the
// subnet (its prefix from the subnet route when the request names none):
// when it names the group's other broadcast next hop the two swap roles,
// the receive one taking the table id.
int swap_broadcast(struct rtb *rtb, iff_t *iff, ifa_t *ifa, uint16_t dstlen, const void *dst, uint16_t locallen,
                   const void *local, uint16_t bcastlen, const void *bcast, uint16_t plen) {
  struct in_addr ob = {0}, ob2 = {0};
  if (int e = subnet_broadcast_check(slot(ifa, IFA_NH_DEST), dstlen, dst, locallen, local, bcastlen, bcast, plen,
                                     &ob, &ob2))
    return e;
  rnh_t *b = slot(ifa, IFA_NH_BCAST), *b2 = slot(ifa, IFA_NH_BCAST2);
  if (b == nullptr || b2 == nullptr || b2->rnh_addr == nullptr) return 0;
  if (word_of(&static_cast<struct sockaddr_in *>(b2->rnh_addr)->sin_addr) != ob.s_addr) return 0;
  uint8_t t = b->rnh_type;
  b->rnh_type = b2->rnh_type;
  b2->rnh_type = t;
  for (rnh_t *x : {b, b2}) {
    x->rnh_output = x->rnh_type == RNH_BCAST ? in_bmcast_output : in_recv_output;
    if (x->rnh_type == RNH_RECEIVE) x->rnh_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  }
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
    if (a->ifa_nh[IFA_NH_BCAST] == b) {
      a->ifa_nh[IFA_NH_BCAST] = b2;
      a->ifa_nh[IFA_NH_BCAST2] = b;
    }
  rnh_change(b);
  rnh_change(b2);
  return 0;
}

int ifa_change(struct rtb *rtb, iff_t *iff, uint16_t dstlen, const void *dst, uint16_t locallen, const void *local,
               uint16_t bcastlen, const void *bcast, uint16_t plen, uint16_t flags, ifa_t **out) {
  if (local == nullptr || locallen != IN_HOST_BITS) return EDESTADDRREQ;
  ifa_t *ifa = in_ifaget(iff, dst, dstlen, local, locallen);
  if (ifa == nullptr) return ENOENT;
  if (!is_p2p(unit_of(iff)) && bcast != nullptr && bcastlen != 0)
    if (int e = swap_broadcast(rtb, iff, ifa, dstlen, dst, locallen, local, bcastlen, bcast, plen)) return e;
  uint16_t want = static_cast<uint16_t>(flags & kIfaRequestFlags);
  if (want != (ifa->ifa_flags & kIfaRequestFlags)) {
    ifa->ifa_flags = static_cast<uint16_t>((ifa->ifa_flags & ~kIfaRequestFlags) | want);
    if (ifa_t *owner = in_ifachangef(iff, ifa)) new_owner(rtb, iff, slot(ifa, IFA_NH_DEST), owner);
    ifa_changed(ifa);
  }
  *out = ifa;
  return 0;
}

int ifa_delete(struct rtb *rtb, iff_t *iff, uint16_t dstlen, const void *dst, uint16_t locallen, const void *local) {
  ifa_t *ifa = in_ifaget(iff, dst, dstlen, local, locallen);
  if (ifa == nullptr) return EINVAL;
  ifa_t *owner = in_ifadelete(iff, ifa);
  rnh_t *dest = slot(ifa, IFA_NH_DEST);
  if (dest != nullptr && !shares(iff, ifa, dest)) {
    if (!is_p2p(unit_of(iff)) && dest->rnh_rt != nullptr)
      (void)arp_walk_subnet_hosts(rtb, dest->rnh_rt, ifindex_of(iff), rtdelete_cb, unit_of(iff));
    release_nh(rtb, dest);
  } else if (dest != nullptr) {
    if (owner == nullptr)
      for (ifa_t *a = iff->iff_addrs; a != nullptr && owner == nullptr; a = a->ifa_next)
        if (a->ifa_nh[IFA_NH_DEST] == dest) owner = a;
    new_owner(rtb, iff, dest, owner);
  }
  if (rnh_t *l = slot(ifa, IFA_NH_LOCAL)) in_nhfree(l);
  for (int i : {IFA_NH_BCAST, IFA_NH_BCAST2})
    if (rnh_t *b = slot(ifa, i); b != nullptr && !shares(iff, ifa, b)) release_nh(rtb, b);
  free(ifa, M_IFADDR);
  return 0;
}

// ---- output ----

int send(rnh_t *nh, iff_t *iff, struct mbuf *m, int flags, const uint8_t *rw, uint32_t dlci) {
  ifl_t *ifl = unit_of(iff);
  uint8_t buf[LT_PREFIX_LEN + 2 * INFRAME_RW_LEN];
  const uint8_t *hdr = nullptr;
  int hdrlen = 0;
  if (!(m->m_flags & kPktHasL2) && rw[INFRAME_RW_VALID]) {
    hdr = rw;
    hdrlen = rw[INFRAME_RW_HDRLEN];
    if (is_lt(ifl)) {
      hdrlen = lt_ifl_l2hdr_compute(ifl, nullptr, rw, hdrlen, buf);
      hdr = buf;
    }
  }
  uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len), packets = 1;
  if (len > iff->iff_mtu && iff->iff_mtu > 28) {
    uint32_t chunk = (iff->iff_mtu - 20) & ~7u;
    packets = (len - 20 + chunk - 1) / chunk;
  }
  int error = frame_and_send(iff, m, flags, hdr, hdrlen);
  if (error == 0) fr_incr_local_output_stats(iff, ifl->ifl_dev, dlci, len + packets * static_cast<uint32_t>(hdrlen), packets);
  return error;
}

const uint8_t *nh_rewrite(rnh_t *nh) { return fnh(nh)->fn_rw; }

// ---- member links of multilink frame-relay bundles ----

struct fr_member {
  struct ml_member_iff m;
  bool fm_started;
};

int member_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter, const uint8_t *rec,
               const uint8_t *bundle) {
  uint32_t mtu;
  if (int e = request_mtu(ifl, req->ifr_mtu, &mtu)) return e;
  struct ml_link *link = ml_link_of(ifl);
  if (link == nullptr) return ENOMEM;
  ml_member_set_link_id(ifl, ML_LINK_NONE);
  auto *fm = static_cast<struct fr_member *>(malloc(sizeof(struct fr_member), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (fm == nullptr) return ENOMEM;
  iff_t *f = &fm->m.mi_iff;
  f->iff_procs = &ml_fr_procs;
  f->iff_flags = request_flags(req, 0);
  f->iff_mtu = mtu;
  f->iff_af = ML_FAMILY_FR_MEMBER;
  f->iff_rtb_id = req->ifr_rtb_id;
  f->iff_ifl = ifl;
  fm->m.mi_rec = static_cast<uint8_t *>(malloc(rec[0], M_IFFAMILY, M_NOWAIT));
  bool changed = false;
  int error = fm->m.mi_rec == nullptr ? ENOMEM : filter != nullptr ? iff_copy_filter(f, filter, &changed) : 0;
  if (error == 0) error = iff_attach(ifl, f);
  if (error != 0) {
    iff_free_filter(f);
    if (fm->m.mi_rec != nullptr) free(fm->m.mi_rec, M_IFFAMILY);
    free(fm, M_IFFAMILY);
    return error;
  }
  memcpy(fm->m.mi_rec, rec, rec[0]);
  fm->m.mi_reclen = rec[0];
  link->ml_failover_word = kMemberWord;
  bool backup = replica();
  uint32_t fo_state = 0;
  if (backup) ml_get_link_failover_params_from_rtcb(&fo_state, &link->ml_failover_word);
  uint16_t id = ML_LINK_NONE;
  error = ml_iff_link_bitstring_op(bundle, bundle[ML_DATA_NAMELEN], ifl->ifl_index, 1, &id, 0);
  if (error == 0) {
    ml_member_set_link_id(ifl, id);
    memcpy(link->ml_bundle, bundle, ML_DATA_LEN);
    link->ml_has_bundle = true;
    if (ml_handle_bundle_ifl_patricia_op(bundle, ifl, 1) != 1) {
      (void)ml_iff_link_bitstring_op(bundle, bundle[ML_DATA_NAMELEN], ifl->ifl_index, 3, &id, 0);
      error = ENOSPC;
    }
  }
  if (error != 0) {
    link->ml_has_bundle = false;
    ml_member_set_link_id(ifl, ML_LINK_NONE);
    link->ml_failover_word = 0;
    iff_detach(f);
    iff_free_filter(f);
    free(fm->m.mi_rec, M_IFFAMILY);
    free(fm, M_IFFAMILY);
    return error;
  }
  if (!backup || fo_state != 0) {
    mlfr_link_op(ifl, 1);
    fm->fm_started = true;
  }
  fr_dlci_update_qtree_result(ifl);
  iff_change(f);
  *out = f;
  return 0;
}

int member_change(ifl_t *ifl, iff_t *iff, iff_t **out) {
  *out = iff;
  struct ml_link *link = ml_link_of(ifl);
  if (!replica() || link == nullptr || !link->ml_has_bundle) return 0;
  ml_handle_link_nh_changes(ifl);
  uint32_t fo_state = 0;
  ml_get_link_failover_params_from_rtcb(&fo_state, &link->ml_failover_word);
  uint16_t id = ml_member_link_id(ifl);
  if (int e = ml_iff_link_bitstring_op(link->ml_bundle, link->ml_bundle[ML_DATA_NAMELEN], ifl->ifl_index, 1, &id, 0))
    return e;
  ml_member_set_link_id(ifl, id);
  auto *fm = reinterpret_cast<struct fr_member *>(iff);
  if (fo_state != 0 && !fm->fm_started) {
    mlfr_link_op(ifl, 1);
    fm->fm_started = true;
  }
  return 0;
}

int member_delete(ifl_t *ifl, iff_t *iff, iff_t **out) {
  auto *fm = reinterpret_cast<struct fr_member *>(iff);
  ml_handle_delete_from_link(ifl);
  if (struct ml_link *link = ml_link_of(ifl)) {
    if (link->ml_has_bundle) {
      uint16_t id = ml_member_link_id(ifl);
      (void)ml_iff_link_bitstring_op(link->ml_bundle, link->ml_bundle[ML_DATA_NAMELEN], ifl->ifl_index, 3, &id, 0);
    }
    if (fm->fm_started) mlfr_link_op(ifl, 3);
    link->ml_failover_word = 0;
    if (link->ml_has_bundle) (void)ml_handle_bundle_ifl_patricia_op(link->ml_bundle, ifl, 3);
    link->ml_has_bundle = false;
    ml_member_set_link_id(ifl, ML_LINK_NONE);
    memset(link->ml_bundle, 0, sizeof link->ml_bundle);
  }
  iff_detach(iff);
  iff_free_filter(iff);
  if (fm->m.mi_rec != nullptr) free(fm->m.mi_rec, M_IFFAMILY);
  free(fm, M_IFFAMILY);
  *out = nullptr;
  return 0;
}

}  // namespace

const struct iff_procs in_frame_procs = {
    .nhresolve = tag_frame_nhresolve,
    .nhrequest = inframe_nhrequest,
    .rtrequest = inframe_rtrequest,
    .moutput = inframe_moutput,
    .ifarequest = inframe_ifarequest,
    .nhfree = inframe_nhfree,
    .getrewrite = inframe_getrewrite,
    .mfilter = nullptr,
    .ifchange = in_fr_ifchange,
};

const struct iff_procs in_lt_fr_procs = {
    .nhresolve = tag_frame_nhresolve,
    .nhrequest = inframe_nhrequest,
    .rtrequest = nullptr,
    .moutput = inframe_moutput,
    .ifarequest = inframe_ifarequest,
    .nhfree = inframe_nhfree,
    .getrewrite = lt_iff_fr_getrewrite,
    .mfilter = nullptr,
    .ifchange = lt_iff_ifchange,
};

const struct iff_procs ml_fr_procs = {};

int inframe_dlci_len(uint32_t dlci) {
  if ((dlci >> 8) & 1) return 2;
  if ((dlci >> 16) & 1) return 3;
  return 4;
}

bool inframe_dlci_same(uint32_t a, uint32_t b) {
  int n = inframe_dlci_len(a);
  if (n != inframe_dlci_len(b)) return false;
  uint32_t mask = n == 2 ? 0xf1fdu : n == 3 ? 0xfff1fdu : 0xfffff1fdu;
  return (a & mask) == (b & mask);
}

int inframe_setrewrite(ifl_t *ifl, uint8_t *rw, uint32_t dlci) {
  memset(rw, 0, INFRAME_RW_LEN);
  if (dlci == 0) return 0;
  int n = inframe_dlci_len(dlci);
  for (int i = 0; i < n; i++) rw[i] = static_cast<uint8_t>(dlci >> (8 * i));
  int p = n;
  if (ifl != nullptr && ifl->ifl_encap == INFRAME_ENCAP_ETHERTYPE) {
    if (n == 3) rw[p++] = 0x03;
    rw[p++] = 0x08;
    rw[p++] = 0x00;
  } else {
    rw[p++] = 0x03;
    if (n == 3) rw[p++] = 0x00;
    if (ifl != nullptr && is_ppp(ifl)) {
      rw[p++] = 0xcf;
      rw[p++] = 0x00;
      rw[p++] = 0x21;
    } else {
      rw[p++] = 0xcc;
    }
  }
  rw[INFRAME_RW_HDRLEN] = static_cast<uint8_t>(p);
  rw[INFRAME_RW_VALID] = 1;
  return p;
}

void inframe_ifinit(void) {
  if (list_ready) return;
  inframenh_list = nullptr;
  list_count = 0;
  list_ready = true;
}

unsigned inframe_nh_count(void) { return list_count; }

int in_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                    struct iff_filter *filter) {
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  if (op != IFOP_DELETE && filter == nullptr && req != nullptr) filter = req->ifr_filter;
  switch (op) {
    case IFOP_ADD: return family_add(ifl, req, out, filter);
    case IFOP_CHANGE: return family_change(ifl, iff, req, out, filter);
    default: return family_delete(ifl, iff, out);
  }
}

int in_fr_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  const ifd_t *ifd = dev_of(iff);
  if (!(ifd_change & kChangeMtu) || ifd == nullptr) return 0;
  uint32_t lim = ifd->ifd_mtu > ifd->ifd_l2hdr_len ? ifd->ifd_mtu - ifd->ifd_l2hdr_len : 0;
  if (lim < iff->iff_mtu) (void)in_iffchange(iff, lim, iff->iff_flags, iff->iff_change_word);
  return 0;
}

rnh_t *inframe_nhalloc(int type, iff_t *iff, const void *addr, uint32_t index) {
  rnh_output_t output;
  switch (type) {
    case RNH_REJECT: output = in_reject_output; break;
    case RNH_UNICAST: output = discard_output; break;
    case RNH_RECEIVE: output = in_recv_output; break;
    case RNH_BCAST: output = in_bmcast_output; break;
    default: return nullptr;
  }
  struct inframe_nh *n = alloc_nh(iff, index);
  if (n == nullptr) return nullptr;
  n->fn_nh.rnh_type = static_cast<uint8_t>(type);
  n->fn_nh.rnh_output = output;
  n->fn_sin = reinterpret_cast<struct sockaddr_in *>(n->fn_sinbuf);
  n->fn_sin->sin_len = sizeof(struct sockaddr_in);
  n->fn_sin->sin_family = AF_INET;
  if (addr != nullptr) memcpy(&n->fn_sin->sin_addr, addr, 4);
  n->fn_nh.rnh_addr = n->fn_sin;
  list_link(n);
  rnh_attach(&n->fn_nh);
  return &n->fn_nh;
}

int inframe_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *gateway, uint32_t index,
                      uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST || gateway != nullptr || !is_p2p(unit_of(iff))) return EOPNOTSUPP;
  if (tag_flag != 0) return EINVAL;
  rnh_t *nh = iff->iff_own_nh;
  if (nh == nullptr) {
    struct inframe_nh *n = alloc_nh(iff, index);
    if (n == nullptr) return ENOMEM;
    nh = &n->fn_nh;
    nh->rnh_output = inframe_output;
    if (nh->rnh_refcnt++ == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_firstref(nh);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_kflags |= RNHKF_IFNH;
    nh->rnh_flags |= RNHF_CREATOR;
    memcpy(n->fn_rw, fam(iff)->fi_rw, INFRAME_RW_LEN);
    n->fn_dlci = fam(iff)->fi_dlci;
    count_six(iff, n->fn_rw, 1);
    list_link(n);
    iff->iff_own_nh = nh;
    rnh_attach(nh);
  }
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return tag_frame_nhrequest(rtb, nh, out, tag);
  *out = nh;
  return 0;
}

int inframe_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type, uint32_t ifl_index,
                      uint8_t nh_type, uint8_t, const void *lladdr, struct rtentry **out) {
  // A neighbour route names the unicast next hop (2) of an IPv4 neighbour.
  if (plen != IN_HOST_BITS || prefix == nullptr || nh_type != RNH_UNICAST) return EINVAL;
  if (rt_type != kRttHost && !(replica() && rt_type == kRttHostDown)) return EINVAL;
  iff_t *iff = rt_iff_lookup(IF_AF_INET, ifl_index);
  if (iff == nullptr || iff->iff_ifl == nullptr) return ENOENT;
  if (is_p2p(iff->iff_ifl)) return EOPNOTSUPP;
  if (rtb == nullptr) rtb = table_of(iff);
  if (rtb == nullptr) return ENOENT;
  uint32_t dlci = 0;
  if (op == IFOP_ADD || op == IFOP_CHANGE)
    if (int e = lladdr_dlci(lladdr, &dlci)) return e;
  switch (op) {
    case IFOP_ADD: return neighbour_add(rtb, iff, prefix, dlci, lladdr, out);
    case IFOP_CHANGE: return neighbour_change(rtb, iff, prefix, lladdr, out);
    case IFOP_DELETE: return neighbour_delete(rtb, iff, prefix);
    default: return EOPNOTSUPP;
  }
}

int inframe_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                       uint16_t, void *, uint16_t len5, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  *out = nullptr;
  if (len5 != 0) return EINVAL;
  if (int e = in_ifareq_lengths(plen, len1, len2, len3, 0, 0)) return e;
  struct rtb *rtb = table_of(iff);
  if (rtb == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD: return ifa_add(rtb, iff, len1, p1, len2, p2, len3, p3, plen, flags, out);
    case IFOP_CHANGE: return ifa_change(rtb, iff, len1, p1, len2, p2, len3, p3, plen, flags, out);
    case IFOP_DELETE: return ifa_delete(rtb, iff, len1, p1, len2, p2);
    case IFOP_GET:
    case IFOP_GETNEXT: {
      ifa_t *a = op == IFOP_GET ? in_ifaget(iff, p1, len1, p2, len2) : in_ifagetnext(iff, p1, len1, p2, len2);
      if (a == nullptr) return ENOENT;
      *out = a;
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

void inframe_rtdelete(ifl_t *ifl, struct rtentry *rt) {
  rnh_t *nh = rt->rt_nh;
  struct rtb *rtb = nh != nullptr && nh->rnh_iff != nullptr ? table_of(nh->rnh_iff) : nullptr;
  if (rtb == nullptr) rtb = rt_table_get(IF_AF_INET, 0);
  uint32_t dlci = nh != nullptr ? fnh(nh)->fn_dlci : 0;
  bool valid = nh != nullptr && fnh(nh)->fn_rw[INFRAME_RW_VALID];
  rt_delete(rtb, rt);
  if (!is_lt(ifl) && valid) {
    (void)dlci_change(ifl, dlci, kDlciWithdraw);
    fr_dlci_delete(ifl, dlci);
  }
  if (nh != nullptr) {
    nh->rnh_rt = nullptr;
    inframe_nhfree(nh);
  }
}

void inframe_rtchange(ifa_t *ifa, struct rtentry *rt) {
  rnh_t *nh = rt->rt_nh;
  if (nh == nullptr || nh->rnh_type == RNH_LOCAL || (nh->rnh_flags & RNHF_DETACHED) || nh->rnh_ifa == ifa) return;
  nh->rnh_ifa = ifa;
  rnh_change(nh);
}

void inframe_nhfree(rnh_t *nh) {
  if (nh->rnh_kflags & RNHKF_IS_TAG) {
    tag_frame_nhfree(nh);
    return;
  }
  struct inframe_nh *n = fnh(nh);
  iff_t *iff = nh->rnh_iff;
  if (nh->rnh_addr == nullptr && iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  if (nh->rnh_type == RNH_UNICAST && iff != nullptr) count_six(iff, n->fn_rw, -1);
  list_unlink(n);
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

int inframe_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (int e = output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  if (int result; forward_and_features(nh, iff, m, flags, &result)) return result;
  return send(nh, iff, m, flags, nh_rewrite(nh), fnh(nh)->fn_dlci);
}

int inframe_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  if (no_bcast(unit_of(iff))) return drop(iff, m, EPROTONOSUPPORT, false);
  if (int e = output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  if (int result; forward_and_features(nullptr, iff, m, 0, &result)) return result;
  return send(nullptr, iff, m, 0, fam(iff)->fi_rw, fam(iff)->fi_dlci);
}

int inframe_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  if (nh == nullptr || nh->rnh_type != RNH_UNICAST) return 0;
  struct inframe_nh *n = fnh(nh);
  if (!n->fn_rw[INFRAME_RW_VALID]) return 0;
  switch (op) {
    case 0: *out = n->fn_rw; return n->fn_rw[INFRAME_RW_HDRLEN];
    case 2: *out = n->fn_rw; return inframe_dlci_len(n->fn_dlci);
    case 3: {
      uint8_t *b = inframe_repl_buf;
      memset(b, 0, sizeof inframe_repl_buf);
      int alen = inframe_dlci_len(n->fn_dlci);
      uint16_t chan = 0;
      int sel = 0;
      if (nh->rnh_iff == nullptr || fr_dlci_channel(unit_of(nh->rnh_iff), n->fn_dlci, &chan) != 0)
        kern_log(LOG_WARNING, "%s: Couldn't find channel for dlci %x", "inframe_getrewrite", n->fn_dlci);
      else sel = 2;
      b[0] = static_cast<uint8_t>(12 + alen + sel);
      b[1] = kAfLink;
      b[8] = kLinkTypeFr;
      b[10] = static_cast<uint8_t>(alen);
      b[11] = static_cast<uint8_t>(sel);
      memcpy(b + 12, n->fn_rw, static_cast<size_t>(alen));
      if (sel != 0) {
        b[12 + alen] = static_cast<uint8_t>(chan >> 8);
        b[13 + alen] = static_cast<uint8_t>(chan);
      }
      *out = b;
      return b[0];
    }
    default: return 0;
  }
}

int ml_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                    struct iff_filter *filter) {
  *out = nullptr;
  if (op == IFOP_DELETE) return member_delete(ifl, iff, out);
  if (op != IFOP_ADD && op != IFOP_CHANGE) return EINVAL;
  const uint8_t *rec = nullptr, *bundle = nullptr;
  if (int e = ml_member_record(ifl, req, false, &rec, &bundle)) return e;
  if (filter == nullptr) filter = req->ifr_filter;
  return op == IFOP_ADD ? member_add(ifl, req, out, filter, rec, bundle) : member_change(ifl, iff, out);
}

int ml_frppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter) {
  return ml_sppp_common_iffconfig(ifl, iff, op, req, out, filter, 4, sizeof(struct ml_member_iff));
}
