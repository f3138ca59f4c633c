// IPv4 over the discard unit and over label-switched units. Every route
// through the discard unit drops silently: its shared next hop and the
// destination next hop of each of its addresses discard. The
// label-switched unit's family has no procedures: it exists for its
// filters and its table.

#include "netinet/in_dsc.h"

#include "net/if_family.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "nettag/tag_nh.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {

using namespace in_pseudo;

// The family record of the discard unit. di_iff comes first, so the iff_t pointer the rest of the
// kernel holds is also a pointer to this record. di_shared stays null until the first next-hop
// request builds it.
struct dsc_iff {
  iff_t di_iff;
  rnh_t *di_shared;
};
// Valid only for families allocated with sizeof(dsc_iff); the label-switched families below are
// plain iff_t records and have no di_shared to read.
dsc_iff *dsc_of(const iff_t *iff) { return reinterpret_cast<dsc_iff *>(const_cast<iff_t *>(iff)); }

constexpr uint32_t kLsiMinMtu = 64;

rnh_t *discard_dest(iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa) {
  return dest_nh(RNH_DISCARD, iff, addr, index, ifa, ifoutput_discard);
}

const addr_spec kDscAddr = {IN_IFCLASS_P2P, true, EADDRINUSE, kIfaRequestFlags, 0, nullptr, in_nhlocal, discard_dest};

// Shared by both unit kinds. The earlier calls still use iff, so the free has to come last.
void family_remove(iff_t *iff) {
  ifa_remove_all(iff);
  iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
}

}  // namespace

const struct iff_procs in_dsc_procs = {
    .nhrequest = in_dsc_nhrequest,
    .ifarequest = in_dsc_ifarequest,
    .nhfree = in_dsc_nhfree,
};

const struct iff_procs in_lsi_procs = {};

int in_dsc_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter) {
  *out = nullptr;
  switch (op) {
    case IFOP_ADD:
      return family_make(ifl, sizeof(dsc_iff), &in_dsc_procs, IN_DSC_MTU, req, filter, AF_INET_CODE, out);
    case IFOP_CHANGE:
      *out = iff;
      // Passes back the MTU already in force, so a change does not recompute it here.
      return family_store(iff, iff->iff_mtu, req, filter);
    case IFOP_DELETE:
      // The pointer is cleared before the detach, so nothing reached from there can find the dying
      // next hop through the family. The decrement gives back the reference in_dsc_nhrequest set
      // when it built the hop.
      if (rnh_t *nh = dsc_of(iff)->di_shared) {
        dsc_of(iff)->di_shared = nullptr;
        if (nh->rnh_refcnt > 0) nh->rnh_refcnt--;
        rnh_detach(nh);
      }
      family_remove(iff);
      return 0;
    default: return EOPNOTSUPP;
  }
}

rnh_t *in_dsc_shared_nh(const iff_t *iff) { return iff != nullptr ? dsc_of(iff)->di_shared : nullptr; }

int in_dsc_nhrequest(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index, uint32_t,
                     uint8_t tag_flag, void *, const uint8_t *, rnh_t **out) {
  *out = nullptr;
  // The gateway is never looked at: each accepted request gets the same next hop, and index counts
  // only for the request that creates it.
  if (type != RNH_UNICAST) return EPFNOSUPPORT;
  if (tag_flag != 0) return EINVAL;
  dsc_iff *d = dsc_of(iff);
  if (d->di_shared == nullptr) {
    bool priv = iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
    rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, priv);
    if (nh == nullptr) return ENOMEM;
    nh->rnh_type = RNH_DISCARD;
    nh->rnh_output = ifoutput_discard;
    nh->rnh_iff = iff;
    nh->rnh_flags |= RNHF_RELEASE;
    // This one reference belongs to the family and is dropped at IFOP_DELETE.
    nh->rnh_refcnt = 1;
    rnh_attach(nh);
    d->di_shared = nh;
  }
  *out = d->di_shared;
  return 0;
}

void in_dsc_nhfree(rnh_t *nh) {
  // Destination next hops of addresses are compared too, so freeing one of those leaves di_shared
  // alone, while freeing the shared hop lets the next request build a new one.
  if (iff_t *iff = nh->rnh_iff; iff != nullptr && dsc_of(iff)->di_shared == nh) dsc_of(iff)->di_shared = nullptr;
  rnh_free(nh);
}

int in_dsc_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                      uint16_t bcastlen, void *, uint16_t, void *, uint16_t len5, void *, uint16_t plen,
                      uint16_t flags, ifa_t **out) {
  *out = nullptr;
  if (len5 != 0 || iff->iff_af != AF_INET_CODE) return EINVAL;
  bool lookup = op == IFOP_GET || op == IFOP_GETNEXT;
  // A destination is optional but must be as long as the local address: lengths 0 and 4 pass with
  // a 4-byte local address, 2 does not. Lookups skip the test because they may start from no
  // address.
  if (!lookup && (local == nullptr || locallen == 0 || (dstlen != 0 && dstlen != locallen) || bcastlen != 0))
    return EINVAL;
  if (dstlen == 0) dst = nullptr;
  ifa_t *ifa = op == IFOP_GETNEXT ? in_ifagetnext(iff, dst, dstlen, local, locallen)
                                  : in_ifaget(iff, dst, dstlen, local, locallen);
  switch (op) {
    case IFOP_ADD: return ifa_add(iff, kDscAddr, dstlen, dst, locallen, local, 0, nullptr, plen, flags, out);
    case IFOP_CHANGE:
      if (ifa == nullptr) return ENOENT;
      ifa_change_flags(iff, ifa, flags);
      *out = ifa;
      return 0;
    case IFOP_DELETE:
      if (ifa == nullptr) return ENOENT;
      ifa_remove(iff, ifa);
      return 0;
    case IFOP_GET:
    case IFOP_GETNEXT:
      *out = ifa;
      // ENOENT is also how an IFOP_GETNEXT walk learns that it has reached the end.
      return ifa != nullptr ? 0 : ENOENT;
    default: return EOPNOTSUPP;
  }
}

// ---- label-switched units ----

int in_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter) {
  *out = nullptr;
  if (req != nullptr && req->ifr_mtu >= 1 && req->ifr_mtu < kLsiMinMtu) return EINVAL;
  uint32_t devmtu = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  // With a device MTU of 1500, a request for 1400 is kept, while 0 and 9000 both give 1500.
  // Without a device the result is 0.
  uint32_t mtu = req == nullptr || req->ifr_mtu == 0 || req->ifr_mtu >= devmtu ? devmtu : req->ifr_mtu;
  switch (op) {
    case IFOP_ADD: return family_make(ifl, sizeof(iff_t), &in_lsi_procs, mtu, req, filter, AF_INET_CODE, out);
    case IFOP_CHANGE:
      *out = iff;
      return family_store(iff, mtu, req, filter);
    case IFOP_DELETE:
      // Tag next hops go first, while the family they hang on is still attached.
      tag_iff_nhdelete(iff);
      family_remove(iff);
      return 0;
    default: return EOPNOTSUPP;
  }
}
