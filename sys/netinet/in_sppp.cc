// IPv4 over synchronous PPP and Cisco HDLC units. The family keeps one
// shared unicast next hop; each address adds its local next hop, a
// unicast next hop and route to its destination and, for a subnet with a
// broadcast address, the broadcast and receive next hops with their host
// routes. Unicast output puts the PPP header the unit negotiated (or the
// Cisco HDLC header) in front of every packet, fragmenting to the family
// MTU; the forwarding engine's rewrite is always the uncompressed header.
// LCP and IPCP run in a daemon: on the master engine a PPP family stays
// hard down until the daemon reports its NCP open.

#include "netinet/in_sppp.h"

#include "net/if_family.h"
#include "net/if_ppp.h"
#include "net/if_pred.h"
#include "net/if_sppp.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_var.h"
#include "netinet/ip_fragment.h"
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
#include "sys/time.h"

#include <initializer_list>

const uint8_t sppp_ip_header[4] = {0xff, 0x03, 0x00, 0x21};
const uint8_t sppp_ip_header_with_pfc[3] = {0xff, 0x03, 0x21};
const uint8_t sppp_ip_header_with_acfc[2] = {0x00, 0x21};
const uint8_t sppp_ip_header_with_acfc_pfc[1] = {0x21};
const uint8_t cisco_ip_header[4] = {0x0f, 0x00, 0x08, 0x00};
const uint8_t cisco_ip_mcast_header[4] = {0x8f, 0x00, 0x08, 0x00};

const struct iff_procs in_sppp_procs = {
    .nhresolve = tag_pppnhresolve,
    .nhrequest = in_sppp_unnum_nexthop,
    .moutput = in_sppp_moutput,
    .ifarequest = in_sppp_ifarequest,
    .nhfree = in_sppp_nhfree,
    .getrewrite = in_sppp_getrewrite,
    .ifchange = in_sppp_ifchange,
};

namespace {

using namespace in_pseudo;

constexpr uint32_t kMinMtu = 64;
constexpr uint32_t kHdrLen = 4;
constexpr uint16_t kAddFlags = 0xd13;
constexpr uint16_t kBackupOnly = 0x10;
constexpr uint32_t kIffNoMru = 0x800;
constexpr uint8_t kRttHost = 9;
constexpr uint32_t kDevMtuChanged = 0x4;

ifl_t *unit_of(const iff_t *iff) { return iff != nullptr ? iff->iff_ifl : nullptr; }
const char *dev_name(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : ""; }
uint32_t dev_mtu(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0; }
uint32_t room_of(const ifl_t *ifl) { return dev_mtu(ifl) > kHdrLen ? dev_mtu(ifl) - kHdrLen : 0; }

// A PPP unit in PPP mode, not Cisco HDLC.
bool ppp_mode(ifl_t *ifl) {
  const struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return is_ppp_ifl(ifl) && pp != nullptr && !(pp->pp_cisco & PP_CISCO_HDLC_MODE);
}

// The index a replicated request gives a next hop, else the one given.

uint32_t word_of(const void *p) {
  uint32_t w = 0;
  if (p != nullptr) memcpy(&w, p, 4);
  return w;
}

// Whether the table holds a route with exactly this prefix.
bool prefix_in_table(struct rtb *rtb, uint16_t plen, const void *addr) {
  struct in_addr prefix = {word_of(addr) & in_netmask[plen]};
  rtentry_t *have = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, plen, &prefix, 0);
  return have != nullptr && have->rt_plen == plen;
}

// A next hop of the address with its own /32 (or destination) route.
rnh_t *routed_nh(const in_ppp_ifaparams *p, struct rtb *rtb, iff_t *iff, ifa_t *ifa, int type, uint16_t plen,
                 const void *addr, uint8_t rt_type, nh_idx_t index) {
  rnh_t *nh = p->nhalloc(type, iff, addr, index, ifa);
  if (nh == nullptr) return nullptr;
  if (type == RNH_RECEIVE) nh->rnh_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  struct in_addr prefix = {word_of(addr) & in_netmask[plen]};
  rtentry_t *rt = rt_add(rtb, plen, &prefix, 0, rt_type, unit_of(iff)->ifl_index, 0, nh, nullptr);
  if (rt == nullptr) {
    void *sin = nh->rnh_addr;
    rnh_detach(nh);
    sin_free(sin);
    return nullptr;
  }
  nh->rnh_rt = rt;
  rnh_attach(nh);
  return nh;
}

// Withdraws one of an address's next hops: its route, the labelled next
// hops on it, the next hop and its socket address.
void release_nh(struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  if (nh->rnh_rt != nullptr && rtb != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  tag_rnh_detach(nh->rnh_index);
  dest_nh_release(rtb, nh);
}

bool profile_applies(const in_ppp_ifaparams *p, ifl_t *ifl, uint16_t flags) {
  return in_ppp_profile_applies(ifl, flags, p->serial);
}

void withdraw(iff_t *iff, ifa_t *ifa, bool drop_profile) {
  struct rtb *rtb = table_of(iff);
  (void)in_ifadelete(iff, ifa);
  if (auto *local = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL])) in_nhfree(local);
  for (int slot : {IFA_NH_DEST, IFA_NH_BCAST, IFA_NH_BCAST2})
    release_nh(rtb, static_cast<rnh_t *>(ifa->ifa_nh[slot]));
  if (drop_profile) uppp_del_dest_profile(unit_of(iff));
  free(ifa, M_IFADDR);
}

int ifa_add(const in_ppp_ifaparams *p, iff_t *iff, ifa_t *found, uint16_t dstlen, void *dst, uint16_t locallen,
            void *local, uint16_t bcastlen, void *bcast, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
            ifa_t **out) {
  if (found != nullptr) return EEXIST;
  ifl_t *ifl = unit_of(iff);
  struct rtb *rtb = table_of(iff);
  if (rtb == nullptr) return ENOENT;
  struct in_addr ob = {0}, ob2 = {0};
  if (int e = in_chkaddrs(IN_IFCLASS_P2P, nullptr, plen, dstlen, dst, locallen, local, bcastlen, bcast, &ob, &ob2))
    return e;
  auto *ifa = static_cast<ifa_t *>(malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
  if (ifa == nullptr) return ENOMEM;
  ifa->ifa_flags = static_cast<uint16_t>(flags & kAddFlags);
  ifa->ifa_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  ifa->ifa_iff = iff;
  bool profile = profile_applies(p, ifl, flags);
  if (profile)
    if (int e = uppp_add_dest_profile(ifl, iff, p5, len5); e != 0) {
      free(ifa, M_IFADDR);
      return e;
    }
  // From here a failure undoes what was made, in reverse.
  int error = 0;
  if (local != nullptr) {
    rnh_t *lnh = nullptr;
    if ((error = in_nhlocal(local, iff, &lnh)) == 0) {
      ifa->ifa_nh[IFA_NH_LOCAL] = lnh;
      ifa->ifa_plen = plen;
    }
  }
  if (error == 0 && dst != nullptr) {
    if (prefix_in_table(rtb, dstlen, dst)) error = EADDRINUSE;
    else if (p->serial && qrv_cap_p->replica && is_container_ifl(ifl))
      error = rnh_cont_ifa_dest_req(nullptr, ifl->ifl_index, ifa_dest_index());
    if (error == 0) {
      rnh_t *nh = routed_nh(p, rtb, iff, ifa, RNH_UNICAST, dstlen, dst, kRttIf, ifa_dest_index());
      ifa->ifa_nh[IFA_NH_DEST] = nh;
      if (nh == nullptr) error = ENOMEM;
    }
  }
  if (error == 0 && bcastlen != 0 && bcast != nullptr && dstlen >= 1 && dstlen <= 30) {
    rnh_t *bc = routed_nh(p, rtb, iff, ifa, RNH_BCAST, IN_HOST_BITS, &ob, kRttHost, rnh_addi_nhindex_or(0));
    rnh_t *recv = bc != nullptr ? routed_nh(p, rtb, iff, ifa, RNH_RECEIVE, IN_HOST_BITS, &ob2, kRttHost,
                                            rnh_addi_nhindex_or(0))
                                : nullptr;
    ifa->ifa_nh[IFA_NH_BCAST] = bc;
    ifa->ifa_nh[IFA_NH_BCAST2] = recv;
    if (recv == nullptr) error = ENOMEM;
  }
  if (error != 0) {
    for (int slot : {IFA_NH_BCAST2, IFA_NH_BCAST, IFA_NH_DEST})
      release_nh(rtb, static_cast<rnh_t *>(ifa->ifa_nh[slot]));
    if (auto *lnh = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL])) in_nhfree(lnh);
    if (profile) uppp_del_dest_profile(ifl);
    free(ifa, M_IFADDR);
    return error;
  }
  (void)in_ifaadd(iff, ifa);
  *out = ifa;
  return 0;
}

void debug_log(iff_t *iff, int op, uint16_t dstlen, const void *dst, uint16_t locallen, const void *local,
               uint16_t plen, int error) {
  struct timeval tv;
  microuptime(&tv);
  uint32_t l = local != nullptr ? ntohl(word_of(local)) : 0xdeadbeefu;
  uint32_t d = dst != nullptr ? ntohl(word_of(dst)) : 0xdeadbeefu;
  kern_log(LOG_DEBUG, "%3ld.%06ld %s: ifa request op %d local %08x/%d dest %08x/%d cfplen %d; err = %d.\n",
           static_cast<long>(tv.tv_sec % 100), static_cast<long>(tv.tv_usec), dev_name(unit_of(iff)), op, l,
           static_cast<int>(locallen), d, static_cast<int>(dstlen), static_cast<int>(plen), error);
}

// The shared next hop of the family: made on the first request, one
// reference held by the family.
rnh_t *shared_nh(iff_t *iff, nh_idx_t index, rnh_output_t output, bool family_ref, uint32_t size, int *error) {
  *error = 0;
  if (iff->iff_own_nh != nullptr) return iff->iff_own_nh;
  ifl_t *ifl = unit_of(iff);
  rnh_t *nh = rnh_alloc2(size, rnh_addi_nhindex_or(index), ifl != nullptr && ifl_is_private(ifl));
  if (nh == nullptr) {
    *error = ENOMEM;
    return nullptr;
  }
  nh->rnh_output = output;
  nh->rnh_iff = iff;
  if (family_ref) rnh_hold(nh);
  else nh->rnh_flags |= RNHF_RELEASE;
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_kflags |= RNHKF_IFNH;
  rnh_attach(nh);
  iff->iff_own_nh = nh;
  return nh;
}

// The family's shared next hop goes with it; its users keep a dead one.
void drop_shared(iff_t *iff, bool family_ref) {
  rnh_t *nh = iff->iff_own_nh;
  if (nh == nullptr) return;
  iff->iff_own_nh = nullptr;
  if (family_ref && nh->rnh_refcnt > 0) nh->rnh_refcnt--;
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

int sppp_output(rnh_t *nh, struct mbuf *m, int flags, const uint8_t *hdr, int hdrlen) {
  iff_t *iff = nh->rnh_iff;
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  if (int result; forward_and_features(nh, iff, m, flags, &result)) return result;
  if (m->m_flags & kPktHasL2) hdrlen = 0;
  return frame_and_send(iff, m, flags, hdr, hdrlen);
}

}  // namespace

bool in_sppp_is_ppp(const iff_t *iff) {
  const ifl_t *ifl = unit_of(iff);
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_encap == PPP_ENCAP_PPP;
}

bool in_ppp_output_refused(iff_t *iff, struct mbuf *m, int *error) {
  if (iff == nullptr || unit_of(iff) == nullptr) {
    m_freem(m);
    *error = ENETDOWN;
    return true;
  }
  // A unit that is itself down refuses too, as on every other link: the
  // hard-down flag alone would let packets out of a disabled unit.
  *error = (iff->iff_flags & IFFF_HARDDOWN) ? ENETDOWN : output_refused(iff);
  if (*error == 0) return false;
  (void)drop(iff, m, *error, *error == ENOBUFS);
  return true;
}

void in_sppp_get_ppp_header(const ifl_t *ifl, const uint8_t **header, int *len) {
  bool acfc = ifl != nullptr && (ifl->ifl_status & IFLS_PPP_ACFC);
  bool pfc = ifl != nullptr && (ifl->ifl_status & IFLS_PPP_PFC);
  if (acfc && pfc) *header = sppp_ip_header_with_acfc_pfc, *len = 1;
  else if (acfc) *header = sppp_ip_header_with_acfc, *len = 2;
  else if (pfc) *header = sppp_ip_header_with_pfc, *len = 3;
  else *header = sppp_ip_header, *len = 4;
}

int in_sppp_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  const uint8_t *hdr = nullptr;
  int len = 0;
  in_sppp_get_ppp_header(unit_of(nh->rnh_iff), &hdr, &len);
  return sppp_output(nh, m, flags, hdr, len);
}

int in_ciscohdlc_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  return sppp_output(nh, m, flags, cisco_ip_header, sizeof cisco_ip_header);
}

int in_sppp_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  if (int result; forward_and_features(nullptr, iff, m, 0, &result)) return result;
  const uint8_t *hdr = cisco_ip_mcast_header;
  int len = sizeof cisco_ip_mcast_header;
  if (in_sppp_is_ppp(iff)) in_sppp_get_ppp_header(unit_of(iff), &hdr, &len);
  return frame_and_send(iff, m, IP_FRAG_LOCAL, hdr, len);
}

rnh_t *in_sppp_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa) {
  rnh_output_t output;
  switch (type) {
    case RNH_UNICAST: output = in_sppp_is_ppp(iff) ? in_sppp_rnhoutput : in_ciscohdlc_rnhoutput; break;
    case RNH_RECEIVE: output = in_recv_output; break;
    case RNH_BCAST: output = in_bmcast_output; break;
    default: return nullptr;
  }
  return dest_nh(type, iff, addr, index, ifa, output);
}

int in_sppp_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index,
                          uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (tag_flag != 0) return EINVAL;
  if (type != RNH_UNICAST) return 0;
  int error = 0;
  rnh_t *nh = shared_nh(iff, index, in_sppp_is_ppp(iff) ? in_sppp_rnhoutput : in_ciscohdlc_rnhoutput, true,
                        sizeof(rnh_t), &error);
  if (nh == nullptr) return error;
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return tag_pppnhrequest(rtb, nh, out, tag);
  *out = nh;
  return 0;
}

void in_sppp_nhfree(rnh_t *nh) {
  if (rnh_has_valid_tag(nh)) {
    tag_ppp_nhfree(nh);
    return;
  }
  if (iff_t *iff = nh->rnh_iff; iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  void *sin = nh->rnh_addr;
  rnh_free(nh);
  sin_free(sin);
}

int in_sppp_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  if (op != 0 || nh->rnh_type != RNH_UNICAST || nh->rnh_iff == nullptr) return 0;
  *out = const_cast<uint8_t *>(in_sppp_is_ppp(nh->rnh_iff) ? sppp_ip_header : cisco_ip_header);
  return kHdrLen;
}

bool in_ppp_profile_applies(ifl_t *ifl, uint16_t flags, bool serial) {
  if (!qrv_cap_p->replica && (flags & kBackupOnly)) return false;
  return !serial || !is_aggregate_ifl(ifl);
}

ifa_t *in_ppp_ifa_named(iff_t *iff, uint16_t dstlen, void *dst, uint16_t locallen, void *local) {
  ifl_t *ifl = unit_of(iff);
  const struct ppp_ifl *pp = ppp_ifl_of(ifl);
  bool first_addr = pp != nullptr && pp->pp_options != nullptr && (pp->pp_options[0] & PPP_OPT_FIRST_ADDR) &&
                    !is_aggregate_ifl(ifl);
  return first_addr ? iff->iff_addrs : in_ifaget(iff, dst, dstlen, local, locallen);
}

int in_ppp_ifarequest(const in_ppp_ifaparams *p, iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen,
                      void *local, uint16_t bcastlen, void *bcast, uint16_t len5, void *p5, uint16_t plen,
                      uint16_t flags, ifa_t **out) {
  *out = nullptr;
  if (int e = in_ifareq_lengths(plen, dstlen, locallen, bcastlen, 0, 0); e != 0) return e;
  if (dstlen == 0) dst = nullptr;
  if (locallen == 0) local = nullptr;
  ifl_t *ifl = unit_of(iff);
  ifa_t *ifa = in_ppp_ifa_named(iff, dstlen, dst, locallen, local);
  int error = EOPNOTSUPP;
  switch (op) {
    case IFOP_ADD:
      error = ifa_add(p, iff, ifa, dstlen, dst, locallen, local, bcastlen, bcast, len5, p5, plen, flags, out);
      break;
    case IFOP_CHANGE: {
      if (!p->serial || is_aggregate_ifl(ifl) || !ppp_mode(ifl) || !is_ppp_runnable(ifl) || ifa == nullptr) break;
      uint16_t want = static_cast<uint16_t>(flags & kIfaRequestFlags);
      if (want == (ifa->ifa_flags & kIfaRequestFlags)) break;
      ifa->ifa_flags = static_cast<uint16_t>((ifa->ifa_flags & ~kIfaRequestFlags) | want);
      ifa_changed(ifa);
      (void)in_ifachangef(iff, ifa);
      *out = ifa;
      error = 0;
      break;
    }
    case IFOP_DELETE: {
      if (ifa == nullptr) {
        error = ENOENT;
        break;
      }
      bool drop = profile_applies(p, ifl, flags) && (!p->serial || (ppp_mode(ifl) && is_ppp_runnable(ifl)));
      withdraw(iff, ifa, drop);
      error = 0;
      break;
    }
    case IFOP_GET:
    case IFOP_GETNEXT:
      *out = op == IFOP_GET ? ifa : in_ifagetnext(iff, dst, dstlen, local, locallen);
      error = *out != nullptr ? 0 : ENOENT;
      break;
    default: break;
  }
  if (ppp_debug) debug_log(iff, op, dstlen, dst, locallen, local, plen, error);
  return error;
}

int in_sppp_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                       uint16_t bcastlen, void *bcast, uint16_t, void *, uint16_t len5, void *p5, uint16_t plen,
                       uint16_t flags, ifa_t **out) {
  static const in_ppp_ifaparams params = {in_sppp_nhalloc, true};
  return in_ppp_ifarequest(&params, iff, op, dstlen, dst, locallen, local, bcastlen, bcast, len5, p5, plen, flags,
                           out);
}

int in_sppp_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  if (!(ifd_change & kDevMtuChanged)) return 0;
  uint32_t room = room_of(unit_of(iff));
  if (room < iff->iff_mtu) {
    iff->iff_mtu = room;
    iff_change(iff);
  }
  return 0;
}

// ---- the family ----

namespace {

int sppp_add(ifl_t *ifl, struct iffconfig_req *req, struct iff_filter *filter, iff_t **out) {
  if (req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
  auto *iff = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (iff == nullptr) return ENOMEM;
  uint32_t room = room_of(ifl);
  uint32_t mtu = req->ifr_mtu != 0 && req->ifr_mtu < room ? req->ifr_mtu : room;
  bool harddown = (ppp_mode(ifl) || uppp_ifl_is_ci_aps_ppp_ifl(ifl)) && !ifl_is_dialer(ifl);
  if (int e = in_ppp::family_add(iff, ifl, &in_sppp_procs, req, filter, mtu, harddown, is_ppp_ifl(ifl)); e != 0) {
    free(iff, M_IFFAMILY);
    return e;
  }
  *out = iff;
  return 0;
}

// The MTU of a change: the request's, the daemon's MRU for none, at most
// the device MTU less the header.
int sppp_change_mtu(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t *out) {
  uint32_t mtu = req->ifr_mtu;
  if (mtu >= 1 && mtu < kMinMtu) return EINVAL;
  if (mtu == 0 && !(iff->iff_flags & kIffNoMru) && !is_aggregate_ifl(ifl))
    if (const struct ppp_ifl *pp = ppp_ifl_of(ifl)) mtu = pp->pp_mru;
  *out = mtu == 0 || mtu > room_of(ifl) ? room_of(ifl) : mtu;
  return 0;
}

void sppp_delete(ifl_t *ifl, iff_t *iff) {
  drop_shared(iff, true);
  tag_iff_nhdelete(iff);
  if (is_ppp_ifl(ifl)) uppp_iff_cleanup(iff);
  iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
}

}  // namespace

int in_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter) {
  if (op != IFOP_DELETE && req != nullptr && filter == nullptr) filter = req->ifr_filter;
  switch (op) {
    case IFOP_ADD:
      *out = nullptr;
      return sppp_add(ifl, req, filter, out);
    case IFOP_CHANGE:
      *out = iff;
      return in_ppp::family_change(ifl, iff, req, filter, is_ppp_ifl(ifl), sppp_change_mtu);
    case IFOP_DELETE:
      *out = nullptr;
      sppp_delete(ifl, iff);
      return 0;
    default: return EOPNOTSUPP;
  }
}

// ---- shared with the PPPoE family ----

namespace in_ppp {

int family_add(iff_t *iff, ifl_t *ifl, const struct iff_procs *procs, struct iffconfig_req *req,
               struct iff_filter *filter, uint32_t mtu, bool harddown, bool tlvs) {
  iff->iff_procs = procs;
  iff->iff_mtu = mtu;
  iff->iff_flags = request_flags(req, 0);
  if (harddown && !qrv_cap_p->replica) iff->iff_flags |= IFFF_HARDDOWN;
  iff->iff_af = AF_INET_CODE;
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_ifl = ifl;
  bool changed = false;
  int error = filter != nullptr ? iff_copy_filter(iff, filter, &changed) : 0;
  if (error == 0 && (error = iff_attach(ifl, iff)) == 0 && tlvs && (error = uppp_iff_add_handle_tlvs(ifl, iff, req)))
    iff_detach(iff);
  if (error != 0) iff_free_filter(iff);
  return error;
}

int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter, bool ppp,
                  int (*mtu_of)(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t *mtu)) {
  bool tlvs = false;
  if (ppp) {
    if (int e = uppp_iff_change(ifl, iff, req, &tlvs); e != 0) return e;
    if (uppp_update_word(req) & PPP_UPDATE_TLVS) {
      if (tlvs) iff_change(iff);
      return 0;
    }
  }
  uint32_t mtu = 0;
  if (int e = mtu_of(ifl, iff, req, &mtu); e != 0) return e;
  bool fchanged = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &fchanged); e != 0) return e;
  uint64_t flags = request_flags(req, iff->iff_flags);
  if (!fchanged && !tlvs && mtu == iff->iff_mtu && flags == iff->iff_flags) return 0;
  iff->iff_mtu = mtu;
  iff->iff_flags = flags;
  iff_change(iff);
  return 0;
}

rnh_t *shared(iff_t *iff, nh_idx_t index, rnh_output_t output, bool family_ref, uint32_t size, int *error) {
  return shared_nh(iff, index, output, family_ref, size, error);
}
void drop(iff_t *iff, bool family_ref) { drop_shared(iff, family_ref); }

}  // namespace in_ppp
