// The multilink member family (code 43) of PPP, ATM and frame-relay PPP
// links. It carries no addresses and no next hops: configuring it enters
// the link into the bundle its request names (link id, bundle name, static
// bundling and, on a backup engine, the failover parameters the master
// sent), and deleting it takes the link out again.

#include "netinet/ml_member.h"

#include "net/if_family.h"
#include "net/if_ml.h"
#include "net/if_mlsubr.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/rt_neighbours.h"
#include "nettag/tag_nh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kRecType = 108;
constexpr uint8_t kRecMin = 17;
constexpr unsigned kRecHead = 12;
constexpr uint32_t kMinMtu = 64;
constexpr uint8_t kEncapNoPending = 28;
constexpr uint32_t kDebugFailover = 4;

const char *dev_name(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

uint32_t dev_mtu(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0; }

// The PPP state's multilink bits; a link without PPP state has none.
uint8_t ppp_lflags(const ifl_t *ifl) {
  const struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return pp != nullptr ? pp->pp_lflags : 0;
}
bool cisco_hdlc(const ifl_t *ifl) {
  const struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return pp != nullptr && (pp->pp_cisco & PP_CISCO_HDLC_MODE) != 0;
}

struct ml_member_iff *rec_of(iff_t *iff) { return reinterpret_cast<struct ml_member_iff *>(iff); }

void free_family(iff_t *f) {
  struct ml_member_iff *m = rec_of(f);
  if (m->mi_rec != nullptr) free(m->mi_rec, M_IFFAMILY);
  m->mi_rec = nullptr;
  iff_free_filter(f);
  free(f, M_IFFAMILY);
}

// The failover parameters of the current replicated request.
void take_failover(ifl_t *ifl, struct ml_link *link) {
  uint32_t nh = 0;
  uint16_t word = 0;
  ml_get_link_failover_params_from_rtcb(&nh, &word);
  if (ml_debug(kDebugFailover) && word != ml_member_link_id(ifl))
    kern_log(LOG_DEBUG, "%s: Old link id %d, new %d,old nh id %d new %d for interface (%d) %s\n", "ml_sppp_common_iffconfig",
             ml_member_link_id(ifl), word, link->ml_failover_nh, nh, ifl->ifl_index, dev_name(ifl));
  link->ml_failover_nh = nh;
  ml_get_bundle_failover_params_from_rtcb(link->ml_bundle_params);
}

int member_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter, uint32_t hdrlen,
               size_t recsize, const uint8_t *rec, const uint8_t *bundle) {
  if (req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
  struct ml_link *link = ml_link_of(ifl);
  if (link == nullptr) return ENOMEM;
  if (recsize < sizeof(struct ml_member_iff)) recsize = sizeof(struct ml_member_iff);
  auto *f = static_cast<iff_t *>(malloc(recsize, M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (f == nullptr) return ENOMEM;
  f->iff_procs = &ml_sppp_procs;
  uint32_t lim = dev_mtu(ifl) > hdrlen ? dev_mtu(ifl) - hdrlen : 0;
  f->iff_mtu = req->ifr_mtu != 0 && req->ifr_mtu < lim ? req->ifr_mtu : lim;
  f->iff_flags = uint64_t{req->ifr_flags[1]} << 32 | req->ifr_flags[0];
  f->iff_af = ML_FAMILY_MEMBER;
  f->iff_rtb_id = req->ifr_rtb_id;
  f->iff_ifl = ifl;
  ml_member_set_link_id(ifl, ML_LINK_NONE);
  int error = iff_attach_filtered(ifl, f, filter);
  if (error != 0) {
    free_family(f);
    return error;
  }
  bool backup = rt_is_replicated();
  if (backup) take_failover(ifl, link);
  ifl_t *bu = ml_bundle_unit(bundle);
  bool plain = bu == nullptr || bu->ifl_dev == nullptr || bu->ifl_dev->ifd_kind != ML_KIND_PPP_BUNDLE ||
               ifl->ifl_encap == ML_ENCAP_NO_STATIC || !ml_ifd_supports_static_bundling(bu->ifl_dev);
  bool registers = plain || link->ml_failover_nh != 0;
  if (!registers) link->ml_failover_nh = 0, link->ml_bundle_params[0] = link->ml_bundle_params[1] = 0;
  uint16_t id = ML_LINK_NONE;
  if (registers) error = ml_iff_link_bitstring_op(bundle, bundle[ML_DATA_NAMELEN], ifl->ifl_index, 1, &id, 0);
  struct ml_member_iff *m = rec_of(f);
  if (error == 0) {
    m->mi_rec = static_cast<uint8_t *>(malloc(rec[0], M_IFFAMILY, M_NOWAIT));
    if (m->mi_rec == nullptr) error = ENOMEM;
  }
  if (error == 0) {
    ml_member_set_link_id(ifl, id);
    memcpy(m->mi_rec, rec, rec[0]);
    m->mi_reclen = rec[0];
    memcpy(link->ml_bundle, bundle, ML_DATA_LEN);
    link->ml_has_bundle = true;
    if (ml_handle_static_bundling(bu, ifl, 1, 0) == EOPNOTSUPP && backup && link->ml_failover_nh != 0 &&
        !(ppp_lflags(ifl) & ML_PP_LINK_UP))
      uppp_link_op(ifl, 1);
    if (ml_handle_bundle_ifl_patricia_op(bundle, ifl, 1) == 1) {
      iff_change(f);
      *out = f;
      return 0;
    }
    error = ENOSPC;
    if (ppp_lflags(ifl) & PP_BUNDLED) uppp_link_op(ifl, 3);
    (void)ml_handle_static_bundling(bu, ifl, 3, 0);
  }
  if (registers && id != ML_LINK_NONE)
    (void)ml_iff_link_bitstring_op(bundle, bundle[ML_DATA_NAMELEN], ifl->ifl_index, 3, &id, 0);
  link->ml_has_bundle = false;
  ml_member_set_link_id(ifl, ML_LINK_NONE);
  memset(link->ml_bundle, 0, sizeof link->ml_bundle);
  iff_detach(f);
  free_family(f);
  return error;
}

int member_change(ifl_t *ifl, iff_t *iff, iff_t **out) {
  *out = iff;
  struct ml_link *link = ml_link_of(ifl);
  if (!rt_is_replicated() || link == nullptr || !link->ml_has_bundle) return 0;
  ml_handle_link_nh_changes(ifl);
  if (!is_ml_link_failover_params_in_rtcb_valid()) {
    if (ml_debug(kDebugFailover))
      kern_log(LOG_WARNING, "%s: Invalid params from rtcb for interface (%d) %s, nh id %d, link id %d\n",
               "ml_sppp_common_iffconfig", ifl->ifl_index, dev_name(ifl), link->ml_failover_nh, ml_member_link_id(ifl));
    return 0;
  }
  take_failover(ifl, link);
  if (ml_handle_static_bundling(ml_bundle_unit(link->ml_bundle), ifl, 2, 0) == EOPNOTSUPP) {
    uint16_t id = ml_member_link_id(ifl);
    if (int e = ml_iff_link_bitstring_op(link->ml_bundle, link->ml_bundle[ML_DATA_NAMELEN], ifl->ifl_index, 2, &id, 0))
      return e;
    ml_member_set_link_id(ifl, id);
    if (link->ml_failover_nh != 0) uppp_link_op(ifl, 1);
  }
  return 0;
}

int member_delete(ifl_t *ifl, iff_t *iff, iff_t **out) {
  ml_handle_delete_from_link(ifl);
  if (struct ml_link *link = ml_link_of(ifl)) {
    bool bundled = (ppp_lflags(ifl) & PP_BUNDLED) != 0;
    uint16_t id = ml_member_link_id(ifl);
    if (link->ml_has_bundle)
      (void)ml_iff_link_bitstring_op(link->ml_bundle, link->ml_bundle[ML_DATA_NAMELEN], ifl->ifl_index, 3, &id,
                                     bundled);
    if (link->ml_has_bundle && link->ml_bundle[0] == 'd' && link->ml_bundle[1] == 'l') {
      ifl_t *bu = ml_bundle_unit(link->ml_bundle);
      if (bu != nullptr && bu->ifl_encap != kEncapNoPending) {
        ml_pending_bundle_remove(ifl);
        link->ml_has_bundle = false;
      }
    }
    if (bundled) uppp_link_op(ifl, 3);
    if (link->ml_has_bundle) {
      (void)ml_handle_static_bundling(ml_bundle_unit(link->ml_bundle), ifl, 3, 0);
      // The add's insertion undone: the bundle's member tree must not keep a
      // link whose family is gone.
      (void)ml_handle_bundle_ifl_patricia_op(link->ml_bundle, ifl, 3);
      ml_pending_bundle_remove(ifl);
      link->ml_has_bundle = false;
    }
    memset(link->ml_bundle, 0, sizeof link->ml_bundle);
    ml_member_set_link_id(ifl, ML_LINK_NONE);
  }
  tag_iff_nhdelete(iff);
  iff_detach(iff);
  free_family(iff);
  *out = nullptr;
  return 0;
}

}  // namespace

const struct iff_procs ml_sppp_procs = {};

int ml_member_record(const ifl_t *ifl, const struct iffconfig_req *req, bool log_missing, const uint8_t **rec,
                     const uint8_t **bundle) {
  const auto *r = req != nullptr ? reinterpret_cast<const uint8_t *>(req->ifr_addr) : nullptr;
  if (r == nullptr && !log_missing) return EINVAL;
  // The total length first: no byte is read past it.
  if (r == nullptr || r[0] < kRecMin || r[8] != kRecType || kRecHead + r[9] + ML_DATA_LEN > r[0]) {
    kern_log(LOG_WARNING, "%s: sdl address length %d is invalid", dev_name(ifl), r != nullptr && r[0] > 10 ? r[10] : 0);
    return EINVAL;
  }
  *rec = r;
  *bundle = r + kRecHead + r[9];
  return 0;
}

ifl_t *ml_bundle_unit(const uint8_t *bundle) {
  if (bundle == nullptr) return nullptr;
  unsigned len = bundle[ML_DATA_NAMELEN];
  if (len == 0 || len > ML_DATA_NAMELEN) return nullptr;
  return ifunit(reinterpret_cast<const char *>(bundle), len);
}

int ml_sppp_common_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                             struct iff_filter *filter, uint32_t hdrlen, size_t recsize) {
  *out = nullptr;
  if (op == IFOP_DELETE) return member_delete(ifl, iff, out);
  if (op != IFOP_ADD && op != IFOP_CHANGE) return EINVAL;
  const uint8_t *rec = nullptr, *bundle = nullptr;
  if (int e = ml_member_record(ifl, req, true, &rec, &bundle)) return e;
  if (cisco_hdlc(ifl)) {
    kern_log(LOG_WARNING, "%s: invalid family for this encapsulation", dev_name(ifl));
    return EINVAL;
  }
  if (filter == nullptr) filter = req->ifr_filter;
  if (op == IFOP_ADD) return member_add(ifl, req, out, filter, hdrlen, recsize, rec, bundle);
  return member_change(ifl, iff, out);
}

int ml_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter) {
  return ml_sppp_common_iffconfig(ifl, iff, op, req, out, filter, 4, sizeof(struct ml_member_iff));
}

int ml_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter) {
  return ml_sppp_common_iffconfig(ifl, iff, op, req, out, filter, 6, sizeof(struct ml_member_iff));
}
