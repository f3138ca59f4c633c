// IPv6 over GRE tunnel units (protocol type 0x86DD): the family and its
// MTU, output behind the unit's stored outer and GRE header, the input of
// decapsulated packets and the rewrite the forwarding engines copy. The
// addresses and the encapsulation are shared with IP-IP (in6_ipip.cc).

#include "net/if_family.h"
#include "net/if_tunnel.h"
#include "net/if_var_req.h"
#include "netinet/in_gre.h"
#include "netinet/in_ipip.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ipip.h"
#include "netinet6/ip6_recv.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_tunnel.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {

// Binds IPv6 to a GRE unit by pairing the shared tunnel helpers with GRE callbacks. Configuration
// enters at in6_gre_iffconfig, which adds, changes or deletes the family; its later requests
// arrive through the procedure table. in6_gre_output is not in that table: the next-hop and
// address requests hand it to the shared code as the output function. Unicast and multicast output
// follow one path: find the unit's tunnel, drop the packet if there is none or it is down, run the
// shared checks, then encapsulate.
constexpr uint16_t kProtoIpv6 = 0x86dd;
constexpr int kGreMode = 7;

// Null when the family, its unit or the unit's tunnel is missing, so the outputs need a single
// test.
struct if_tunnel *tunnel_of(const iff_t *iff) {
  return iff != nullptr && iff->iff_ifl != nullptr ? if_tunnel_ptr_from_ifl_ptr(iff->iff_ifl) : nullptr;
}

int gre_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out) {
  if (if_tunnel_ptr_from_ifl_ptr(ifl) == nullptr) return ENXIO;
  iff_t *iff = nullptr;
  if (int e = in_tun_iff_alloc(ifl, &in6_gre_iffprocs, req, req->ifr_filter, &iff); e != 0) return e;
  (void)in6_gre_config_mtu(ifl, iff, req->ifr_mtu);
  // The MTU is set before the attach, so the family is complete when it joins the unit. If the
  // attach fails, the family still belongs to this function and must be freed here; *out is
  // written only on success.
  if (int e = iff_attach(ifl, iff); e != 0) {
    in_tun_iff_free(iff);
    return e;
  }
  *out = iff;
  return 0;
}

int gre_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out) {
  return in_tun_iff_reconfig(ifl, iff, req, req->ifr_filter, out, in6_gre_config_mtu);
}

int gre_delete(iff_t *iff, iff_t **out) {
  // Each step still needs the family, so the order matters: what hangs on it goes first, then its
  // place on the unit, and its memory last.
  in_tun_detach_shared(iff, true);
  tag_iff_nhdelete(iff);
  iff_detach(iff);
  in_tun_iff_free(iff);
  *out = nullptr;
  return 0;
}

// A tunnel that is down or loops takes no packet.
bool unusable(struct if_tunnel *t, struct mbuf *m, int *error) {
  // On a true return the packet is already freed and *error is set; on false neither has been
  // touched.
  if (t != nullptr && !t->tun_down) return false;
  m_freem(m);
  *error = t == nullptr ? ENETDOWN : EHOSTDOWN;
  return true;
}

int encapsulate(iff_t *iff, struct if_tunnel *t, struct mbuf *m, int flags) {
  int error = 0;
  struct mbuf *chain = in6_tun_encap(iff, m, flags, t->tun_hdr, t->tun_hdrlen, &error);
  // Without a chain there is nothing to send, and the caller gets whatever error the encapsulation
  // stored, or 0 if it stored none.
  if (chain == nullptr) return error;
  // The protocol type goes in network byte order here; in6_gre_getrewrite passes the same constant
  // in host order.
  return gre_ifoutput(iff->iff_ifl, chain, htons(kProtoIpv6), kGreMode, 0);
}

}  // namespace

const struct iff_procs in6_gre_iffprocs = {
    .nhresolve = tag_if_nhresolve_v6,
    .nhrequest = in6_gre_nhrequest,
    .rtrequest = nullptr,
    .moutput = in6_gre_moutput,
    .ifarequest = in6_gre_ifarequest,
    .nhfree = in6_gre_nhfree,
    .getrewrite = in6_gre_getrewrite,
    .mfilter = nullptr,
    .ifchange = in6_gre_ifchange,
    .stats = nullptr,
    .spare = nullptr,
    .output = nullptr,
    .arpoutput = nullptr,
    .setrewrite = nullptr,
    .setlocal = nullptr,
    .arpoffset = nullptr,
    .driver_nh = nullptr,
    .getenaddr = nullptr,
    .getl2len = nullptr,
};

int in6_gre_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  // Preset so that a request refused by the check below still leaves a defined result: the
  // unchanged family for a change, null otherwise.
  if (out != nullptr) *out = op == IFOP_CHANGE ? iff : nullptr;
  if (int e = in6_tun_config_check(op, req); e != 0) return e;
  switch (op) {
    case IFOP_ADD: return gre_add(ifl, req, out);
    case IFOP_CHANGE: return gre_change(ifl, iff, req, out);
    // Every operation that passes the check and is neither add nor change ends up as a delete.
    default: return gre_delete(iff, out);
  }
}

// Unit MTU less the stored header unless the family's MTU is configured.
bool in6_gre_config_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu) { return ingre_config_mtu(ifl, iff, mtu); }

int in6_gre_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change) {
  return ingre_ifchange(iff, ifd_change, ifl_change);
}

int in6_gre_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  struct if_tunnel *t = tunnel_of(iff);
  if (int e; unusable(t, m, &e)) return e;
  // The checks get the address of m because they may replace the packet. When they return true the
  // packet is dealt with and their result is final, even if it is 0.
  if (int result; in6_tun_checks_end(nh, iff, &m, flags, true, &result)) return result;
  return encapsulate(iff, t, m, flags);
}

int in6_gre_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh) {
  struct if_tunnel *t = tunnel_of(iff);
  if (int e; unusable(t, m, &e)) return e;
  // Same checks as for unicast, but without flags and with the fifth argument false.
  if (int result; in6_tun_checks_end(nh, iff, &m, 0, false, &result)) return result;
  return encapsulate(iff, t, m, 0);
}

void in6_gre_input(ifl_t *, struct mbuf *m) { ip6_recv_input(m); }

int in6_gre_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index,
                      uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  // Tagged next hops have their own request function, passed along beside the plain output.
  return in_tun_nhrequest(rtb, iff, type, index, tag_flag, tag, in6_gre_output, out, tag_if_nhrequest_v6, true);
}

void in6_gre_nhfree(rnh_t *nh) { in_tun_nhfree(nh, tag_gre_nhfree); }

int in6_gre_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                       void *p3, uint16_t, void *, uint16_t, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  // Static because the parameters are the same for every request; the fourth and fifth address
  // arguments are ignored.
  static const struct in6_p2p_ifa params = {in6_gre_output, true, false, true};
  return in6_p2p_ifarequest(&params, iff, op, dlen, dst, llen, local, len3, p3, plen, flags, out);
}

int in6_gre_getrewrite(rnh_t *nh, int op, void **out) { return gre_rnh_getrewrite(nh, op, out, kProtoIpv6); }
