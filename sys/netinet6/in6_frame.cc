// IPv6 over frame-relay units. A point-to-point unit sends everything
// behind its own Q.922 header, through the family's next hop and the
// destination next hops of its addresses; a multipoint unit has no
// neighbour discovery: each neighbour is a static /128 route that names
// its DLCI, with a next hop of its own, and the subnet route of an address
// rejects. Headers are NLPID 0x8E, PPP (CF 00 57) or type 0x86DD by the
// unit's encapsulation.

#include "netinet6/in6_frame.h"

#include "netinet6/in6_circuit.h"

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
#include "netinet/in_frame.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_sppp.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_ipip.h"
#include "netinet6/in6_sppp.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_var.h"
#include "nettag/tag_frame.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_ppp.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

using namespace in_pseudo;

constexpr int kAf = AF_INET6_CODE;
constexpr uint64_t kHardDown = 0x4;
constexpr uint64_t kMtuSet = 0x800;  // the MTU was configured explicitly
constexpr uint8_t kRttHost = 9, kRttHostDown = 12;
constexpr uint8_t kMediaLt = 24;
constexpr uint8_t kAfLink = 18, kLinkTypeFr = 32;
constexpr int kLlMin = 14;
constexpr uint32_t kChangeMtu = 0x4;
constexpr uint8_t kEncapPpp = 12, kEncapEthertype = 70;
constexpr uint16_t kHostBits = 128;
constexpr size_t kReplLen = 76;

struct in6frame_nh *in6framenh_list;
bool in6frameinit_done;
unsigned list_count;
uint8_t repl_buf[kReplLen];

struct in6frame_iff *fam(iff_t *iff) { return reinterpret_cast<struct in6frame_iff *>(iff); }
struct in6frame_nh *fnh(rnh_t *nh) { return reinterpret_cast<struct in6frame_nh *>(nh); }
ifl_t *unit_of(const iff_t *iff) { return iff->iff_ifl; }
ifd_t *dev_of(const iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr; }
uint32_t dev_mtu(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0; }
// Multipoint (flag 0x40) is every unit that is not point-to-point.
bool multipoint(const ifl_t *ifl) { return in6_circuit_multipoint(ifl); }
bool is_lt(const ifl_t *ifl) { return ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media_type == kMediaLt; }
bool is_ppp(const ifl_t *ifl) { return ifl->ifl_encap == kEncapPpp; }
struct rtb *table6_of(const iff_t *iff) { return rt_table_get(kAf, iff->iff_rtb_id); }

uint32_t overhead(const ifl_t *ifl, uint32_t dlci) {
  uint32_t o = dlci == 0 || inframe_dlci_len(dlci) == 2 ? 4 : 6;
  return is_ppp(ifl) ? o + 2 : o;
}

// The family MTU of a request: 0, or E2BIG when it does not fit.
int request_mtu(const ifl_t *ifl, uint32_t mtu, uint32_t *out) {
  uint32_t dev = dev_mtu(ifl), o = overhead(ifl, fr_ifl_dlci(ifl));
  if (mtu == 0) mtu = dev > o ? dev - o : 0;
  else if (mtu + o > dev) return E2BIG;
  *out = mtu;
  return 0;
}

void list_link(struct in6frame_nh *n) {
  n->fn_prev = nullptr;
  n->fn_next = in6framenh_list;
  if (in6framenh_list != nullptr) in6framenh_list->fn_prev = n;
  in6framenh_list = n;
  n->fn_listed = true;
  list_count++;
}

void list_unlink(struct in6frame_nh *n) {
  if (!n->fn_listed) return;
  if (n->fn_prev != nullptr) n->fn_prev->fn_next = n->fn_next;
  else in6framenh_list = n->fn_next;
  if (n->fn_next != nullptr) n->fn_next->fn_prev = n->fn_prev;
  n->fn_listed = false;
  list_count--;
}

void count_six(iff_t *iff, const uint8_t *rw, int delta) {
  if (rw[IN6FRAME_RW_VALID] && rw[IN6FRAME_RW_HDRLEN] == 6) fam(iff)->fi_six += static_cast<uint32_t>(delta);
}

// A next hop of a type with its output and the destination it serves
// (its prefix bytes, plen bits); other types are refused.
rnh_t *nh_alloc(int type, iff_t *iff, const uint8_t *dst, uint16_t plen, uint32_t index) {
  rnh_output_t output;
  switch (type) {
    case RNH_REJECT: output = in6_reject_output; break;
    case RNH_UNICAST:
    case RNH_BCAST: output = discard_output; break;  // type 11 discards
    case RNH_RECEIVE: output = in6_recv_output; break;
    default: return nullptr;
  }
  auto *n = reinterpret_cast<struct in6frame_nh *>(
      rnh_alloc2(sizeof(struct in6frame_nh), index, unit_of(iff) != nullptr && ifl_is_private(unit_of(iff))));
  if (n == nullptr) return nullptr;
  rnh_t *nh = &n->fn_nh;
  nh->rnh_type = static_cast<uint8_t>(type);
  nh->rnh_output = output;
  nh->rnh_iff = iff;
  if (dst != nullptr) {
    n->fn_sin6.sin6_len = sizeof n->fn_sin6;
    n->fn_sin6.sin6_family = kAf;
    memcpy(n->fn_sin6.sin6_addr.s6_addr, dst, (plen + 7u) / 8u);
    nh->rnh_addr = &n->fn_sin6;
  }
  list_link(n);
  return nh;
}

void set_dlci(iff_t *iff, struct in6frame_nh *n, uint32_t dlci) {
  count_six(iff, n->fn_rw, -1);
  n->fn_dlci = dlci;
  (void)in6frame_setrewrite(unit_of(iff), n->fn_rw, dlci);
  count_six(iff, n->fn_rw, 1);
}

void copy_family_header(iff_t *iff, struct in6frame_nh *n) {
  memcpy(n->fn_rw, fam(iff)->fi_rw, IN6FRAME_RW_LEN);
  n->fn_dlci = fam(iff)->fi_dlci;
  count_six(iff, n->fn_rw, 1);
}

int dlci_op(ifl_t *ifl, uint32_t dlci, int op) {
  ifd_t *ifd = ifl->ifl_dev;
  return ifd != nullptr && ifd->ifd_mpt_send != nullptr ? ifd->ifd_mpt_send(ifl, dlci, op) : 0;
}

int open_dlci(ifl_t *ifl, uint32_t dlci, const void *lladdr) {
  struct ifvc *vc = nullptr;
  if (int e = fr_dlci_add(ifl, &vc, dlci, lladdr, nullptr)) return e;
  if (vc != nullptr) ifvc_attached(vc);
  return 0;
}

// ---- family configuration ----

int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out) {
  uint32_t mtu;
  if (int e = request_mtu(ifl, req->ifr_mtu, &mtu)) return e;
  auto *fi = static_cast<struct in6frame_iff *>(malloc(sizeof(struct in6frame_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (fi == nullptr) return ENOMEM;
  iff_t *f = &fi->fi_iff;
  f->iff_procs = is_lt(ifl) ? &in6_lt_fr_procs : &in6_frame_procs;
  f->iff_flags = request_flags(req, 0);
  if (is_ppp(ifl) && !qrv_cap_p->replica) f->iff_flags |= kHardDown;
  f->iff_mtu = mtu;
  f->iff_af = kAf;
  f->iff_rtb_id = req->ifr_rtb_id;
  f->iff_ifl = ifl;
  bool changed = false;
  int error = req->ifr_filter != nullptr ? iff_copy_filter(f, req->ifr_filter, &changed) : 0;
  if (error != 0) {
    free(fi, M_IFFAMILY);
    return error;
  }
  if (!multipoint(ifl)) {
    fi->fi_dlci = fr_ifl_dlci(ifl);
    (void)in6frame_setrewrite(ifl, fi->fi_rw, fi->fi_dlci);
  }
  if ((error = iff_attach(ifl, f)) == 0 && is_ppp(ifl) && (error = uppp_iff_add_handle_tlvs(ifl, f, req)) != 0)
    iff_detach(f);
  if (error != 0) {
    iff_free_filter(f);
    free(fi, M_IFFAMILY);
    return error;
  }
  count_six(f, fi->fi_rw, 1);
  in6frame_ifinit();
  *out = f;
  return 0;
}

int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out) {
  *out = iff;
  uint32_t mtu = req->ifr_mtu;
  bool ppp_changed = false;
  if (is_ppp(ifl)) {
    if (int e = uppp_iff_change(ifl, iff, req, &ppp_changed)) return e;
    if (req->ifr_word_c & 1) {
      if (ppp_changed) iff_change(iff);
      return 0;
    }
    // None given nor configured: the MRU the PPP layer negotiated.
    if (mtu == 0 && !(iff->iff_flags & kMtuSet))
      if (const struct ppp_ifl *pp = ppp_ifl_of(ifl); pp != nullptr) mtu = pp->pp_mru;
  }
  if (int e = request_mtu(ifl, mtu, &mtu)) return e;
  bool changed = false;
  if (req->ifr_filter != nullptr)
    if (int e = iff_copy_filter(iff, req->ifr_filter, &changed)) return e;
  uint64_t flags = request_flags(req, iff->iff_flags);
  if (!changed && !ppp_changed && mtu == iff->iff_mtu && flags == iff->iff_flags) return 0;
  return in_iffchange(iff, mtu, flags, req->ifr_word_c);
}

int family_delete(ifl_t *ifl, iff_t *iff, iff_t **out) {
  if (rnh_t *nh = iff->iff_own_nh) {
    if (nh->rnh_refcnt > 0 && --nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) {
      // Released already (detached while the family held it): the last
      // reference frees or parks it, so nothing here may point at it after.
      iff->iff_own_nh = nullptr;
      list_unlink(fnh(nh));
      rnh_noref(nh);
    } else {
      in6frame_nhfree(nh);
    }
  }
  tag_iff_nhdelete(iff);
  if (is_ppp(ifl)) uppp_iff_cleanup(iff);
  iff_detach(iff);
  iff_free_filter(iff);
  free(fam(iff), M_IFFAMILY);
  *out = nullptr;
  return 0;
}

// ---- static neighbours ----

// The DLCI word of a link-level address: 0, EDESTADDRREQ or EINVAL.
int lladdr_dlci(const void *lladdr, uint32_t *dlci) {
  const auto *sdl = static_cast<const uint8_t *>(lladdr);
  if (sdl == nullptr || sdl[0] < kLlMin || sdl[1] != kAfLink) return EDESTADDRREQ;
  unsigned off = 12u + sdl[9], alen = sdl[10];
  if (alen < 2 || alen > 4 || off + alen + sdl[11] > sdl[0]) return EINVAL;
  uint32_t w = 0;
  memcpy(&w, sdl + off, alen);
  // Without the C/R, FECN, BECN and DE bits: they are no part of the DLCI.
  w &= alen == 2 ? 0xf1fdu : alen == 3 ? 0xfff1fdu : ~0xe02u;
  if (inframe_dlci_len(w) != static_cast<int>(alen)) return EINVAL;
  *dlci = w;
  return 0;
}

int neighbour_add(struct rtb *rtb, iff_t *iff, const uint8_t *prefix, const void *lladdr, rtentry_t **out) {
  ifl_t *ifl = unit_of(iff);
  rtentry_t *cover = ip6_rtmatch(IP6_RTM_IFROUTE, prefix, ifl->ifl_index, rtb);
  if (cover == nullptr) return ENOENT;
  if (cover->rt_plen == kHostBits) return EEXIST;
  if (in6_circuit_group_has_local(iff, cover->rt_nh, prefix)) return EEXIST;
  uint32_t dlci = 0;
  if (int e = lladdr_dlci(lladdr, &dlci)) return e;
  if (overhead(ifl, dlci) + iff->iff_mtu > dev_mtu(ifl)) return E2BIG;
  if (int e = open_dlci(ifl, dlci, lladdr)) return e;
  rnh_t *nh = nh_alloc(RNH_UNICAST, iff, prefix, kHostBits, rnh_addi_nhindex_or(0));
  if (nh == nullptr) {
    fr_dlci_delete(ifl, dlci);
    return ENOMEM;
  }
  nh->rnh_output = in6frame_output;
  nh->rnh_ifa = cover->rt_nh != nullptr ? cover->rt_nh->rnh_ifa : nullptr;
  set_dlci(iff, fnh(nh), dlci);
  if (int e = dlci_op(ifl, dlci, 1)) {
    in6frame_nhfree(nh);
    fr_dlci_delete(ifl, dlci);
    return e;
  }
  const ifa_t *owner = nh->rnh_ifa;
  bool r12 = owner != nullptr && (owner->ifa_flags & IN6_IFAF_ROUTE12);
  rtentry_t *rt = rt_add(rtb, kHostBits, prefix, 0, r12 ? kRttHostDown : kRttHost, ifl->ifl_index, 0, nh, nullptr);
  if (rt == nullptr) {
    in6frame_nhfree(nh);
    (void)dlci_op(ifl, dlci, 2);
    fr_dlci_delete(ifl, dlci);
    return ENOMEM;
  }
  nh->rnh_rt = rt;
  rnh_attach(nh);
  *out = rt;
  return 0;
}

int neighbour_change(struct rtb *rtb, iff_t *iff, const uint8_t *prefix, const void *lladdr, rtentry_t **out) {
  ifl_t *ifl = unit_of(iff);
  rtentry_t *rt = in6_circuit_host_route(rtb, prefix, ifl->ifl_index);
  if (rt == nullptr) return ENOENT;
  if (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_UNICAST) return EINVAL;
  uint32_t dlci;
  if (int e = lladdr_dlci(lladdr, &dlci)) return e;
  struct in6frame_nh *n = fnh(rt->rt_nh);
  *out = rt;
  if (inframe_dlci_same(n->fn_dlci, dlci)) return 0;
  if (int e = open_dlci(ifl, dlci, lladdr)) return e;
  uint32_t old = n->fn_dlci;
  set_dlci(iff, n, dlci);
  fr_dlci_delete(ifl, old);
  rnh_change(&n->fn_nh);
  return 0;
}

int neighbour_delete(struct rtb *rtb, iff_t *iff, const uint8_t *prefix) {
  ifl_t *ifl = unit_of(iff);
  rtentry_t *rt = in6_circuit_host_route(rtb, prefix, ifl->ifl_index);
  if (rt == nullptr) return ENOENT;
  if (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_UNICAST) return EINVAL;
  in6frame_rtdelete(ifl, rt);
  return 0;
}

// ---- output ----

int send(rnh_t *nh, iff_t *iff, struct mbuf *m, int flags, const uint8_t *rw, uint32_t dlci) {
  ifl_t *ifl = unit_of(iff);
  uint8_t buf[LT_PREFIX_LEN + 2 * IN6FRAME_RW_LEN];
  const uint8_t *hdr = nullptr;
  int hdrlen = 0;
  if (rw[IN6FRAME_RW_VALID]) {
    hdr = rw;
    hdrlen = rw[IN6FRAME_RW_HDRLEN];
    if (is_lt(ifl)) {
      hdrlen = lt_ifl_l2hdr_compute(ifl, nullptr, rw, hdrlen, buf);
      hdr = buf;
    }
  }
  uint32_t bytes = 0, packets = 0;
  int error = in6_link_send(iff, m, flags, hdr, hdrlen, &bytes, &packets);
  if (error == 0) fr_incr_local_output_stats(iff, ifl->ifl_dev, dlci, bytes, packets);
  return error;
}

void p2p_dest(iff_t *iff, rnh_t *nh) { copy_family_header(iff, fnh(nh)); }

const struct in6_circuit_ops kOps = {nh_alloc, p2p_dest, in6frame_output, in6frame_nhfree, in6frame_rtdelete,
                                     in6frame_rtchange};

}  // namespace

const struct iff_procs in6_frame_procs = {
    .nhresolve = tag_frame_nhresolve_v6,
    .nhrequest = in6frame_nhrequest,
    .rtrequest = in6frame_rtrequest,
    .moutput = in6frame_moutput,
    .ifarequest = in6frame_ifarequest,
    .nhfree = in6frame_nhfree,
    .getrewrite = in6frame_getrewrite,
    .mfilter = nullptr,
    .ifchange = in6_fr_ifchange,
};

const struct iff_procs in6_lt_fr_procs = {
    .nhresolve = tag_frame_nhresolve_v6,
    .nhrequest = in6frame_nhrequest,
    .rtrequest = nullptr,
    .moutput = in6frame_moutput,
    .ifarequest = in6frame_ifarequest,
    .nhfree = in6frame_nhfree,
    .getrewrite = lt_iff_fr_getrewrite,
    .mfilter = nullptr,
    .ifchange = lt_iff_ifchange,
};

int in6frame_setrewrite(ifl_t *ifl, uint8_t *rw, uint32_t dlci) {
  memset(rw, 0, IN6FRAME_RW_LEN);
  if (dlci == 0) return 0;
  int n = inframe_dlci_len(dlci);
  for (int i = 0; i < n; i++) rw[i] = static_cast<uint8_t>(dlci >> (8 * i));
  int p = n;
  rw[p++] = 0x03;
  if (n == 3) rw[p++] = 0x00;
  uint8_t encap = ifl != nullptr ? ifl->ifl_encap : 0;
  if (encap == kEncapPpp) {
    rw[p++] = 0xcf;
    rw[p++] = 0x00;
    rw[p++] = 0x57;
  } else if (encap == kEncapEthertype) {
    // The type goes over the last byte written.
    rw[p - 1] = 0x86;
    rw[p++] = 0xdd;
  } else {
    rw[p++] = 0x8e;
  }
  rw[IN6FRAME_RW_HDRLEN] = static_cast<uint8_t>(p);
  rw[IN6FRAME_RW_VALID] = 1;
  return p;
}

void in6frame_ifinit(void) {
  if (in6frameinit_done) return;
  in6framenh_list = nullptr;
  list_count = 0;
  in6frameinit_done = true;
}

unsigned in6frame_nh_count(void) { return list_count; }

int in6_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  if (out != nullptr) *out = op == IFOP_CHANGE ? iff : nullptr;
  switch (op) {
    case IFOP_ADD: return req != nullptr ? family_add(ifl, req, out) : EINVAL;
    case IFOP_CHANGE: return req != nullptr ? family_change(ifl, iff, req, out) : EINVAL;
    case IFOP_DELETE: return family_delete(ifl, iff, out);
    default: return EOPNOTSUPP;
  }
}

int in6_fr_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  const ifd_t *ifd = dev_of(iff);
  if (!(ifd_change & kChangeMtu) || ifd == nullptr) return 0;
  uint32_t lim = ifd->ifd_mtu > ifd->ifd_l2hdr_len ? ifd->ifd_mtu - ifd->ifd_l2hdr_len : 0;
  if (lim < iff->iff_mtu) (void)in_iffchange(iff, lim, iff->iff_flags, iff->iff_change_word);
  return 0;
}

int in6frame_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t, const void *gateway,
                       uint32_t index, uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST || gateway != nullptr || multipoint(unit_of(iff))) return EOPNOTSUPP;
  if (flags != 0 || tag_flag != 0) return EINVAL;
  rnh_t *nh = iff->iff_own_nh;
  if (nh == nullptr) {
    if ((nh = nh_alloc(RNH_UNICAST, iff, nullptr, 0, rnh_addi_nhindex_or(index))) == nullptr) return ENOMEM;
    nh->rnh_output = in6frame_output;
    if (nh->rnh_refcnt++ == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_firstref(nh);
    nh->rnh_kflags |= RNHKF_IFNH;
    copy_family_header(iff, fnh(nh));
    iff->iff_own_nh = nh;
    rnh_attach(nh);
  }
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return tag_frame_nhrequest_v6(rtb, nh, out, tag);
  *out = nh;
  return 0;
}

int in6frame_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type,
                       uint32_t ifl_index, uint8_t nh_type, uint8_t, const void *lladdr, struct rtentry **out) {
  if (plen != kHostBits || prefix == nullptr || nh_type != RNH_UNICAST) return EINVAL;
  if (rt_type != kRttHost && !(qrv_cap_p->replica && rt_type == kRttHostDown)) return EINVAL;
  iff_t *iff = rt_iff_lookup(kAf, ifl_index);
  if (iff == nullptr || iff->iff_ifl == nullptr) return ENOENT;
  if (!multipoint(iff->iff_ifl)) return EOPNOTSUPP;
  if (rtb == nullptr) rtb = table6_of(iff);
  if (rtb == nullptr) return ENOENT;
  const auto *p = static_cast<const uint8_t *>(prefix);
  switch (op) {
    case IFOP_ADD: return neighbour_add(rtb, iff, p, lladdr, out);
    case IFOP_CHANGE: return neighbour_change(rtb, iff, p, lladdr, out);
    case IFOP_DELETE: return neighbour_delete(rtb, iff, p);
    default: return EOPNOTSUPP;
  }
}

int in6frame_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                        void *p3, uint16_t, void *, uint16_t, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  return in6_circuit_ifarequest(&kOps, iff, op, dlen, dst, llen, local, len3, p3, plen, flags, out);
}

void in6frame_rtdelete(ifl_t *ifl, struct rtentry *rt) {
  rnh_t *nh = rt->rt_nh;
  struct rtb *rtb = nh != nullptr && nh->rnh_iff != nullptr ? table6_of(nh->rnh_iff) : rt_table_get(kAf, 0);
  uint32_t dlci = nh != nullptr ? fnh(nh)->fn_dlci : 0;
  rt_delete(rtb, rt);
  if (nh != nullptr) {
    nh->rnh_rt = nullptr;
    in6frame_nhfree(nh);
  }
  // The neighbour's DLCI closes with its route, also DLCI word zero, which
  // has no header to send behind.
  if (!is_lt(ifl) && nh != nullptr) {
    (void)dlci_op(ifl, dlci, 2);
    fr_dlci_delete(ifl, dlci);
  }
}

void in6frame_rtchange(ifa_t *ifa, struct rtentry *rt) {
  rnh_t *nh = rt->rt_nh;
  if (nh == nullptr || nh->rnh_type == RNH_RECEIVE || (nh->rnh_flags & RNHF_DETACHED) || nh->rnh_ifa == ifa) return;
  nh->rnh_ifa = ifa;
  rnh_change(nh);
}

void in6frame_nhfree(rnh_t *nh) {
  if (nh->rnh_kflags & RNHKF_IS_TAG) {
    tag_frame_nhfree(nh);
    return;
  }
  struct in6frame_nh *n = fnh(nh);
  iff_t *iff = nh->rnh_iff;
  if (iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  if (nh->rnh_type == RNH_UNICAST && iff != nullptr) count_six(iff, n->fn_rw, -1);
  list_unlink(n);
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

int in6frame_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (int e = in6_circuit_output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  if (int result; in6_tun_checks_end(nh, iff, &m, flags, true, &result)) return result;
  return send(nh, iff, m, flags, fnh(nh)->fn_rw, fnh(nh)->fn_dlci);
}

int in6frame_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh) {
  if (multipoint(unit_of(iff))) return drop(iff, m, EPROTONOSUPPORT, false);
  if (int e = in6_circuit_output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  if (int result; in6_tun_checks_end(nh, iff, &m, 0, false, &result)) return result;
  return send(nullptr, iff, m, 0, fam(iff)->fi_rw, fam(iff)->fi_dlci);
}

int in6frame_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  if (nh == nullptr || nh->rnh_type != RNH_UNICAST) return 0;
  struct in6frame_nh *n = fnh(nh);
  if (!n->fn_rw[IN6FRAME_RW_VALID]) return 0;
  switch (op) {
    case 0: *out = n->fn_rw; return n->fn_rw[IN6FRAME_RW_HDRLEN];
    case 2: *out = n->fn_rw; return inframe_dlci_len(n->fn_dlci);
    case 3: {
      uint8_t *b = repl_buf;
      memset(b, 0, sizeof repl_buf);
      int alen = inframe_dlci_len(n->fn_dlci);
      uint16_t chan = 0;
      int sel = 0;
      if (nh->rnh_iff == nullptr || fr_dlci_channel(unit_of(nh->rnh_iff), n->fn_dlci, &chan) != 0)
        kern_log(LOG_WARNING, "%s: Couldn't find channel for dlci %x", "in6frame_getrewrite", n->fn_dlci);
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
