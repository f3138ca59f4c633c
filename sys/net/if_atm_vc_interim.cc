// interim: the ATM layer is not built. Its least form for the IPv4
// families: the device operations answer through the device's own table
// (a device without one has a 4-byte VC header, adds nothing and supports
// no optional operation), circuits are nodes kept on one list and entered
// into their unit's circuit tree under the cookie, traffic parameters are
// stored as given and never checked, and no OAM runs: a circuit takes
// only its virtual path record.

#include "net/if_atm.h"

#include "net/if_link_stat87b_interim.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

namespace {

constexpr int kDefaultHdrLen = 4;
constexpr uint8_t kEncapEoa = 41;
constexpr uint8_t kBridgedLlc[10] = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00};

struct atm_vcnode *vc_nodes;

const struct atm_ifd_ops *ops_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_atm_ops : nullptr; }

struct find_arg {
  uint32_t cookie;
  ifl_t *unit;
  struct atm_vcnode *node;
};

int find_in_unit(void *arg, ifl_t *ifl) {
  auto *a = static_cast<find_arg *>(arg);
  if (a->unit != nullptr) return 0;
  struct atm_vcnode *vn = atm_vcnode_of(ifvc_get(ifl, a->cookie));
  if (vn != nullptr) {
    a->unit = ifl;
    a->node = vn;
  }
  return 0;
}

void put_cookie(uint8_t *p, uint32_t cookie) {
  p[0] = static_cast<uint8_t>(cookie >> 24);
  p[1] = static_cast<uint8_t>(cookie >> 16);
  p[2] = static_cast<uint8_t>(cookie >> 8);
  p[3] = static_cast<uint8_t>(cookie);
}

}  // namespace

extern "C" {

__weak int atm_hdr_len(ifd_t *ifd) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  return o != nullptr && o->hdr_len != nullptr ? o->hdr_len(ifd) : kDefaultHdrLen;
}

__weak int atm_hdr_full(ifd_t *ifd, ifl_t *ifl, int x) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  return o != nullptr && o->hdr_full != nullptr ? o->hdr_full(ifd, ifl, x) : 1;
}

__weak int atm_encap_build(ifd_t *ifd, ifl_t *ifl, int x, uint8_t *place, int kind, int *len) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->encap_build != nullptr) return o->encap_build(ifd, ifl, x, place, kind, len);
  // A device of its own writes the bridged LLC header of Ethernet over
  // ATM, unless it inserts it itself.
  if (kind != 2 || len == nullptr) return 0;
  *len = 0;
  if (ifl != nullptr && ifl->ifl_encap == kEncapEoa && !atm_capable(ifd, ATM_CAP_EOA_LLC)) {
    memcpy(place, kBridgedLlc, sizeof kBridgedLlc);
    *len = sizeof kBridgedLlc;
  }
  return 0;
}

__weak int atm_encap61_ok(ifl_t *ifl) {
  const struct atm_ifd_ops *o = ops_of(ifl != nullptr ? ifl->ifl_dev : nullptr);
  return o != nullptr && o->encap61_ok != nullptr ? o->encap61_ok(ifl) : 0;
}

__weak int atm_capable(ifd_t *ifd, int capability) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  return o != nullptr && o->capable != nullptr ? o->capable(ifd, capability) : 0;
}

__weak int atm_vc_id(ifd_t *ifd, int a, int b, const void *cookie, int c, uint8_t *out) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->vc_id != nullptr) return o->vc_id(ifd, a, b, cookie, c, out);
  // Without a device answer the VCI stands for the identifier.
  const auto *k = static_cast<const uint8_t *>(cookie);
  out[0] = k[2];
  out[1] = k[3];
  return 0;
}

__weak struct atm_vcnode *atm_vcnode_of(struct ifvc *vc) {
  if (vc == nullptr) return nullptr;
  for (struct atm_vcnode *vn = vc_nodes; vn != nullptr; vn = vn->vn_next)
    if (&vn->vn_vc == vc) return vn;
  return nullptr;
}

__weak int atm_vpci_add(ifl_t *ifl, struct ifvc **out, uint32_t cookie, uint8_t *hdr_word, const uint8_t *params,
                        uint16_t paramlen) {
  *out = nullptr;
  if (ifl == nullptr) return ENXIO;
  if (ifvc_get(ifl, cookie) != nullptr) return EEXIST;
  if (paramlen > ATM_VC_PARAMS_LEN) paramlen = ATM_VC_PARAMS_LEN;
  auto *vn = static_cast<struct atm_vcnode *>(malloc(sizeof(struct atm_vcnode), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (vn == nullptr) return ENOMEM;
  const struct atm_ifd_ops *o = ops_of(ifl->ifl_dev);
  if (o != nullptr && o->vc_add != nullptr) {
    if (int e = o->vc_add(ifl, cookie, hdr_word); e != 0) {
      free(vn, M_DEVBUF);
      return e;
    }
  } else {
    put_cookie(hdr_word, cookie);
  }
  vn->vn_cookie = cookie;
  vn->vn_hdr_word = static_cast<uint32_t>(hdr_word[0]) << 24 | static_cast<uint32_t>(hdr_word[1]) << 16 |
                    static_cast<uint32_t>(hdr_word[2]) << 8 | hdr_word[3];
  vn->vn_paramlen = params != nullptr ? paramlen : 0;
  if (vn->vn_paramlen != 0) memcpy(vn->vn_params, params, vn->vn_paramlen);
  vn->vn_vc.ifvc_vcdlci = cookie;
  vn->vn_vc.ifvc_status = IFVC_UP;
  ifvc_add(ifl, &vn->vn_vc, cookie);
  vn->vn_next = vc_nodes;
  vc_nodes = vn;
  *out = &vn->vn_vc;
  return 0;
}

__weak void atm_vpci_delete(ifl_t *ifl, uint32_t cookie) {
  struct atm_vcnode *vn = ifl != nullptr ? atm_vcnode_of(ifvc_get(ifl, cookie)) : nullptr;
  if (vn == nullptr) return;
  for (struct atm_vcnode **pp = &vc_nodes; *pp != nullptr; pp = &(*pp)->vn_next)
    if (*pp == vn) {
      *pp = vn->vn_next;
      break;
    }
  ifvc_remove(&vn->vn_vc);
  free(vn, M_DEVBUF);
}

__weak ifl_t *atm_vpci_find(ifd_t *ifd, uint32_t cookie, int, struct atm_vcnode **out, int) {
  find_arg a = {cookie, nullptr, nullptr};
  if (ifd != nullptr) ifl_walk(ifd, find_in_unit, &a);
  if (out != nullptr) *out = a.node;
  return a.unit;
}

__weak int atm_vpci_info_change(ifl_t *ifl, uint32_t cookie, uint32_t, const uint8_t *params, uint16_t paramlen) {
  struct atm_vcnode *vn = ifl != nullptr ? atm_vcnode_of(ifvc_get(ifl, cookie)) : nullptr;
  if (vn == nullptr) return ENOENT;
  if (paramlen > ATM_VC_PARAMS_LEN) paramlen = ATM_VC_PARAMS_LEN;
  vn->vn_paramlen = params != nullptr ? paramlen : 0;
  memset(vn->vn_params, 0, sizeof vn->vn_params);
  if (vn->vn_paramlen != 0) memcpy(vn->vn_params, params, vn->vn_paramlen);
  return 0;
}

__weak void atm_incr_local_output_stats(ifl_t *ifl, uint32_t cookie, uint32_t bytes, uint32_t packets) {
  if (ifl == nullptr) return;
  if (ifl->ifl_stats != nullptr) ifl_count_output(ifl, bytes, packets);
  // The families name a circuit by the header word the device chose.
  for (struct atm_vcnode *vn = vc_nodes; vn != nullptr; vn = vn->vn_next)
    if (vn->vn_vc.ifvc_ifl == ifl && (vn->vn_hdr_word == cookie || vn->vn_cookie == cookie)) {
      vn->vn_obytes += bytes;
      vn->vn_opackets += packets;
      return;
    }
}

__weak void atm_set_ifvc_state(ifd_t *ifd, uint16_t vpi, struct ifvc *vc) {
  if (vc != nullptr) vc->ifvc_vp = atmvp_get(ifd, vpi);
}

}  // extern "C"
