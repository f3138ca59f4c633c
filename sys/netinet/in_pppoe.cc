// IPv4 over PPPoE units: the PPP family's pattern (shared next hop,
// destination profiles, hard down until the daemon's NCP opens) with the
// complete PPPoE session header as link header. The PPPoE layer builds the
// header into the family as a template; every unicast next hop of the
// family keeps a copy for the forwarding engine, and a session change puts
// the new template into all of them.

#include "netinet/in_pppoe.h"

#include "net/if_family.h"
#include "net/if_sppp.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_sppp.h"
#include "netinet/in_var.h"
#include "netinet/ip_fragment.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_ppp.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Adds, changes and removes the IPv4 family of a unit, hands out its next hops and sends its
// packets. The in_pppoe_iff record allocated on add holds the template that the hop copies are
// taken from. in_pppoe_nhalloc builds the hops that belong to addresses, while
// in_pppoe_unnum_nexthop returns the one kept in iff_own_nh. Both output paths frame packets from
// the record's template, not from a hop's copy, so after a session change the record is rebuilt
// first and the hops are refreshed from it.
const uint8_t pppoe_ip_header[2] = {0x00, 0x21};

const struct iff_procs in_pppoe_procs = {
    .nhresolve = tag_pppoe_nhresolve,
    .nhrequest = in_pppoe_unnum_nexthop,
    .moutput = in_pppoe_moutput,
    .ifarequest = in_pppoe_ifarequest,
    .nhfree = in_pppoe_nhfree,
    .getrewrite = in_pppoe_getrewrite,
    .ifchange = in_pppoe_ifchange,
};

namespace {

using namespace in_pseudo;

// Tested as a bit of ifl_change: 0x6 & 0x2 is nonzero and rebuilds the template, 0x5 & 0x2 is 0
// and leaves everything alone.
constexpr uint32_t kSessionChanged = 0x2;

// A unicast next hop with its copy of the family's template.
struct pppoe_nh {
  // Must stay the first member, because pnh_of casts an rnh_t pointer straight to pppoe_nh. The
  // hop must also have been allocated with sizeof(pppoe_nh), or the template access runs past its
  // end.
  rnh_t pn_rnh;
  struct pppoe_rewrite pn_tmpl;
};

// Relies on pi_iff sitting at offset 0 of in_pppoe_iff; the delete path frees the pointer this
// cast yields.
in_pppoe_iff *rec_of(iff_t *iff) { return reinterpret_cast<in_pppoe_iff *>(iff); }
pppoe_nh *pnh_of(rnh_t *nh) { return reinterpret_cast<pppoe_nh *>(nh); }

void copy_template(rnh_t *nh, const in_pppoe_iff *rec) {
  pnh_of(nh)->pn_tmpl = rec->pi_tmpl;
}

int build_template(ifl_t *ifl, in_pppoe_iff *rec) {
  return pppoe_setrewrite(ifl, &rec->pi_tmpl, pppoe_ip_header, sizeof pppoe_ip_header, 0);
}

// The family's MTU for the request's.
int family_mtu(ifl_t *ifl, iff_t *, const struct iffconfig_req *req, uint32_t *mtu) {
  *mtu = req->ifr_mtu;
  return pppoe_check_inet_mtu(ifl, mtu, pppoe_getrewrite_len(ifl), req->ifr_flags[0]);
}

// Frames the packet with the session header and sends it.
int session_send(iff_t *iff, struct mbuf *m, int flags) {
  // Has to outlive the frame_and_send call, since the returned header may point into it.
  struct pppoe_rewrite copy;
  const struct pppoe_rewrite *hdr = pppoe_send_header(iff->iff_ifl, &rec_of(iff)->pi_tmpl, &copy);
  // A missing or empty header means there is nothing to frame with, so the packet is dropped with
  // ENETDOWN.
  if (hdr == nullptr || hdr->pr_len == 0) return drop(iff, m, ENETDOWN, false);
  return frame_and_send(iff, m, flags, hdr->pr_data, hdr->pr_len);
}

// Call after the new template is in place: it signals the change for the hop itself, then for the
// hops tag_rnh_walker finds under its index.
void announce(rnh_t *nh) {
  rnh_change(nh);
  tag_rnh_walker(nh->rnh_index, rnh_change, 0);
}

}  // namespace

int in_pppoe_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  // A true return means the packet has already been dealt with and m must not be touched again;
  // result is then the answer, even when it is 0.
  if (int result; forward_and_features(nh, iff, m, flags, &result)) return result;
  return session_send(iff, m, flags);
}

int in_pppoe_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  if (int result; forward_and_features(nullptr, iff, m, 0, &result)) return result;
  return session_send(iff, m, IP_FRAG_LOCAL);
}

int in_pppoe_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index,
                           uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (tag_flag != 0) return EINVAL;
  // Success with *out still null, so callers must check the pointer as well as the error.
  if (type != RNH_UNICAST) return 0;
  // Read before in_ppp::shared runs, which can fill iff_own_nh. A hop that already existed keeps
  // its copy, which in_pppoe_ifchange refreshes.
  bool fresh = iff->iff_own_nh == nullptr;
  int error = 0;
  rnh_t *nh = in_ppp::shared(iff, index, in_pppoe_rnhoutput, false, sizeof(pppoe_nh), &error);
  if (nh == nullptr) return error;
  if (fresh) copy_template(nh, rec_of(iff));
  // A null tag and an all-null_tag one both get the plain shared hop; any other tag gets a tagged
  // hop built on top of it.
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return tag_pppoenhrequest(rtb, nh, out, tag);
  *out = nh;
  return 0;
}

rnh_t *in_pppoe_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa) {
  rnh_output_t output;
  switch (type) {
    case RNH_UNICAST: output = in_pppoe_rnhoutput; break;
    case RNH_RECEIVE: output = in_recv_output; break;
    case RNH_BCAST: output = in_bmcast_output; break;
    default: return nullptr;
  }
  rnh_t *nh = dest_nh(type, iff, addr, index, ifa, output, sizeof(pppoe_nh));
  // Receive and broadcast hops have room for a template too, but theirs is not filled in, and
  // in_pppoe_getrewrite returns 0 for them.
  if (nh != nullptr && type == RNH_UNICAST) copy_template(nh, rec_of(iff));
  return nh;
}

void in_pppoe_nhfree(rnh_t *nh) {
  if (rnh_has_valid_tag(nh)) {
    tag_pppoe_nhfree(nh);
    return;
  }
  iff_t *iff = nh->rnh_iff;
  // Saved now because nh must not be read after rnh_detach.
  void *sin = nh->rnh_addr;
  // Clearing the family's pointer avoids a dangling hop and makes the next request count as fresh,
  // so it copies the template again.
  if (sin == nullptr && iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
  sin_free(sin);
}

int in_pppoe_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  if (op == 3) {
    kern_log(LOG_ERR, "%s IFFP_GETREPLICATION not implemented!\n", "in_pppoe_getrewrite");
    return 0;
  }
  // The result is a length, not an error: 0 means no header. Otherwise *out points into the hop's
  // own copy, so it is valid no longer than the hop.
  if ((op != 0 && op != 2) || nh->rnh_type != RNH_UNICAST) return 0;
  *out = pnh_of(nh)->pn_tmpl.pr_data;
  return pnh_of(nh)->pn_tmpl.pr_len;
}

int in_pppoe_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                        uint16_t bcastlen, void *bcast, uint16_t, void *, uint16_t len5, void *p5, uint16_t plen,
                        uint16_t flags, ifa_t **out) {
  static const in_ppp_ifaparams params = {in_pppoe_nhalloc, false};
  return in_ppp_ifarequest(&params, iff, op, dstlen, dst, locallen, local, bcastlen, bcast, len5, p5, plen, flags,
                           out);
}

int in_pppoe_ifchange(iff_t *iff, uint32_t, uint32_t ifl_change) {
  if (!(ifl_change & kSessionChanged)) return 0;
  in_pppoe_iff *rec = rec_of(iff);
  // Built once before any hop is touched; on failure the hops keep their old copies and no change
  // is announced.
  if (int e = build_template(iff->iff_ifl, rec); e != 0) {
    kern_log(LOG_ERR, "%s: Setrewrite failed err %u", "in_pppoe_ifchange", static_cast<unsigned>(e));
    return e;
  }
  for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next)
    if (auto *nh = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST])) {
      copy_template(nh, rec);
      announce(nh);
    }
  // The shared hop hangs off no address, so the loop above does not reach it.
  if (rnh_t *nh = iff->iff_own_nh; nh != nullptr && iff->iff_af == AF_INET_CODE) {
    copy_template(nh, rec);
    announce(nh);
  }
  return 0;
}

// ---- the family ----

namespace {

int pppoe_add(ifl_t *ifl, struct iffconfig_req *req, struct iff_filter *filter, iff_t **out) {
  uint32_t mtu = 0;
  // Checked before anything is allocated, so a refused MTU needs no cleanup.
  if (int e = family_mtu(ifl, nullptr, req, &mtu); e != 0) {
    kern_log(LOG_ERR, "%s: Check MTU failed %u", "in_pppoe_iffconfig", static_cast<unsigned>(e));
    return e;
  }
  auto *rec = static_cast<in_pppoe_iff *>(malloc(sizeof(in_pppoe_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (rec == nullptr) return ENOMEM;
  int error = build_template(ifl, rec);
  // Runs after the template is built, so the family is not added without a header.
  if (error == 0) error = in_ppp::family_add(&rec->pi_iff, ifl, &in_pppoe_procs, req, filter, mtu, true, true);
  if (error != 0) {
    free(rec, M_IFFAMILY);
    return error;
  }
  *out = &rec->pi_iff;
  return 0;
}

}  // namespace

int in_pppoe_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter) {
  if (op != IFOP_DELETE && req != nullptr && filter == nullptr) filter = req->ifr_filter;
  switch (op) {
    case IFOP_ADD:
      *out = nullptr;
      return pppoe_add(ifl, req, filter, out);
    case IFOP_CHANGE:
      *out = iff;
      return in_ppp::family_change(ifl, iff, req, filter, true, family_mtu);
    case IFOP_DELETE:
      *out = nullptr;
      in_ppp::drop(iff, false);
      tag_iff_nhdelete(iff);
      uppp_iff_cleanup(iff);
      iff_detach(iff);
      iff_free_filter(iff);
      // Comes last because iff lies inside this record and the steps above still use it.
      free(rec_of(iff), M_IFFAMILY);
      return 0;
    default: return EOPNOTSUPP;
  }
}
