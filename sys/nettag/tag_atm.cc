// The MPLS family of ATM units: its MTU rule, labelled next hops that keep
// the ATM header of MPLS frames on their circuit (the device's VC header
// and LLC/SNAP with the MPLS type) and their sender.

#include "nettag/tag_atm.h"
#include "nettag/tag_iff.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_output.h"
#include "nettag/tag_var.h"

#include "net/if_atm.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/raw_if.h"
#include "netinet/in_atm.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kLlcSnapMpls[] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x47};

struct tag_atm_rnh {
  struct tag_p2p_rnh ta_p2p;
  uint8_t ta_rw[TAG_ATM_RW_LEN];
  ifl_t *ta_ifl;
};

// PPP over ATM (VC-multiplexed, LLC or multilink): PPP runs in user space.
constexpr uint8_t kEncapPppVcmux = 6, kEncapPppLlc = 7, kEncapMlppp = 55;
bool ppp_over_atm(const ifl_t *ifl) {
  return ifl != nullptr &&
         (ifl->ifl_encap == kEncapPppVcmux || ifl->ifl_encap == kEncapPppLlc || ifl->ifl_encap == kEncapMlppp);
}

int atm_mtu(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t flags0, uint32_t *mtu) {
  // A changed PPP-over-ATM family without an MTU of its own takes what PPP
  // negotiated.
  if (iff != nullptr && ppp_over_atm(ifl) && req->ifr_mtu == 0 && !(flags0 & IFF_MTU_HAS_LABELS))
    if (const struct ppp_ifl *pp = ppp_ifl_of(ifl); pp != nullptr && pp->pp_mru != 0) {
      *mtu = pp->pp_mru;
      return 0;
    }
  uint32_t d = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  uint32_t m;
  if (req->ifr_mtu != 0 && (flags0 & IFF_MTU_HAS_LABELS))
    m = req->ifr_mtu;
  else
    m = d >= 8 && d <= 20 ? d - 8 : d > 20 ? d - 20 : 0;
  if (d < m + 8) return E2BIG;
  *mtu = m;
  return 0;
}

int fill(rnh_t *created, rnh_t *base, const uint8_t *tag) {
  auto *a = reinterpret_cast<struct tag_atm_rnh *>(created);
  if (tag_atm_get_rewr_info(base, tag, a->ta_rw) < 0) return EINVAL;
  a->ta_ifl = base->rnh_iff != nullptr ? base->rnh_iff->iff_ifl : nullptr;
  return 0;
}

const struct iff_procs tag_atmprocs = {
    .nhresolve = tag_atmnhresolve,
    .nhrequest = tag_nhrequest1,
    .nhfree = tag_atm_nhfree,
};
int atm_added(ifl_t *ifl, iff_t *iff) {
  if (ppp_over_atm(ifl) && qrv_cap_p->replica == 0) iff->iff_flags |= TAG_IFF_SENDS_OFF;
  return 0;
}

const struct tag_link kAtm = {&tag_atmprocs, atm_mtu, atm_added, nullptr};

const uint8_t *stored(rnh_t *rnh) { return reinterpret_cast<struct tag_atm_rnh *>(rnh)->ta_rw; }
void count(ifl_t *ifl, uint32_t bytes) { atm_incr_local_output_stats(ifl, ifl->ifl_atm_cookie, bytes, 1); }
const struct tag_circuit kCircuit = {stored, tag_atm_get_rewr_info, TAG_ATM_RW_LENAT, count, &atm_max_linkhdr_len, false};

}  // namespace

int tag_atm_get_rewr_info(rnh_t *base, const uint8_t *tag, uint8_t *buf) {
  if (tag == nullptr) return -1;
  if (rnh_has_valid_tag(base)) panic("%s: %s(): rnh = %p", "tag_atm_get_rewr_info", "tag_atm_nhalloc", base);
  if (reinterpret_cast<const struct rnh_tag *>(tag)->tagt_op == TAG_OUTPUT_NONE)
    return tag_base_own_rewrite(base, buf, TAG_ATM_RW_LENAT) ? buf[TAG_ATM_RW_LENAT] : -1;
  uint8_t *rw = nullptr;
  int len = tag_base_rewrite(base, &rw);
  const ifl_t *ifl = base->rnh_iff != nullptr ? base->rnh_iff->iff_ifl : nullptr;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  int k = ifd != nullptr && ifd->ifd_atm_ops != nullptr && ifd->ifd_atm_ops->hdr_len != nullptr
              ? ifd->ifd_atm_ops->hdr_len(ifd)
              : 0;
  if (rw == nullptr || k < 0 || k > len || k + static_cast<int>(sizeof kLlcSnapMpls) > TAG_ATM_RW_LENAT) return -1;
  memset(buf, 0, TAG_ATM_RW_LEN);
  memcpy(buf, rw, static_cast<size_t>(k));
  memcpy(buf + k, kLlcSnapMpls, sizeof kLlcSnapMpls);
  buf[TAG_ATM_RW_LENAT] = static_cast<uint8_t>(k + sizeof kLlcSnapMpls);
  return buf[TAG_ATM_RW_LENAT];
}

int tag_atm_send(rnh_t *rnh, struct mbuf *m, int flags, const uint8_t *list) {
  return tag_circuit_send(&kCircuit, rnh, m, flags, list);
}

extern "C" {

int tag_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return tag_uppp_link_iffconfig(&kAtm, ppp_over_atm(ifl), ifl, iff, op, req, out,
                                 req != nullptr ? req->ifr_filter : nullptr);
}

int tag_atmnhresolve(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out, const uint8_t *tag) {
  *out = nullptr;
  if (base == nullptr || base->rnh_type != RNH_UNICAST || (kind != 0 && kind != 32)) return EINVAL;
  int error = 0;
  *out = tag_p2p_nhalloc(base, tag, kind == 32 ? addr : nullptr, tag_atm_output, RNH_UNICAST,
                         sizeof(struct tag_atm_rnh), fill, &error);
  return *out != nullptr ? 0 : error != 0 ? error : ENOMEM;
}

int tag_atmnhrequest(struct rtb *rtb, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  return tag_atmnhresolve(rtb, base, 0, nullptr, out, tag);
}

void tag_atm_nhfree(rnh_t *nh) { tag_nhfree1(nh); }

int tag_atm_output(rnh_t *rnh, struct mbuf *m, int flags) { return tag_atm_send(rnh, m, flags, nullptr); }
int tag_atm_raw_output(rnh_t *rnh, const uint8_t *list, struct mbuf *m, int flags) {
  return tag_atm_send(rnh, m, flags | TAGO_RAW, list);
}

}  // extern "C"
