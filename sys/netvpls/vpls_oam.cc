// VPLS OAM frames: their link header, their transmission on VE units and
// their detection on input.

#include "netvpls/vpls_oam.h"

#include "net/if_var.h"
#include "net/rt_resolve.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_irb.h"
#include "netvpls/vpls_pseudo.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

const uint8_t *vpls_system_vars;

namespace {

constexpr uint16_t kIpv4 = 0x0800;
constexpr int kSystemMacOff = 25;
constexpr int kVeFlags = 2;

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

int header_len(const struct bridge_domain *bd) {
  int kind = 0;
  (void)bd_get_bridge_vtag(bd, &kind);
  return kind == 2 ? 22 : kind == 1 ? 18 : 14;
}

struct oam_walk {
  uint16_t bd_index;
  struct mbuf *m;
};

}  // namespace

extern "C" {

void vpls_oam_build_header(struct mbuf *m, const struct bridge_domain *bd, struct ifl *,
                           const struct vpls_oam_req *req) {
  uint8_t *h = mtod(m, uint8_t *);
  memcpy(h, req->voam_mac, 6);
  if (vpls_system_vars != nullptr) memcpy(h + 6, vpls_system_vars + kSystemMacOff, 6);
  else memset(h + 6, 0, 6);
  int kind = 0;
  const struct bd_vtag *t = bd_get_bridge_vtag(bd, &kind);
  switch (t != nullptr ? kind : 0) {
    case 1:
      put16(h + 12, t->bv_rest[0]);
      put16(h + 14, t->bv_outer);
      put16(h + 16, kIpv4);
      break;
    case 2:
      put16(h + 12, t->bv_rest[0]);
      put16(h + 14, t->bv_outer);
      put16(h + 16, t->bv_rest[1]);
      put16(h + 18, t->bv_inner);
      put16(h + 20, kIpv4);
      break;
    default:
      put16(h + 12, kIpv4);
      break;
  }
}

int vpls_oam_send(struct ifl *ifl, uint16_t bd_index, struct mbuf *m) {
  const struct bridge_domain *bd = bd_lookup_index(bd_index);
  if (bd == nullptr) {
    kern_log(LOG_ERR, "BD index lookup failed for index %d\n", bd_index);
    return ENETDOWN;
  }
  if (ifl == nullptr || rt_iff_lookup(AF_VPLS, ifl->ifl_index) == nullptr) {
    kern_log(LOG_ERR, "IFF lookup failed for index %d\n", ifl != nullptr ? static_cast<int>(ifl->ifl_index) : 0);
    return ENOENT;
  }
  if (struct mbuf *copy = m_dup(m, M_NOWAIT)) (void)vpls_iff_ve_interface_fwd(ifl->ifl_index, copy, kVeFlags, header_len(bd));
  return 0;
}

int vpls_oam_xmit(uint16_t bd_index, struct ifl *egress, struct mbuf *m) {
  int error = 0;
  if (egress != nullptr) {
    error = vpls_oam_send(egress, bd_index, m);
  } else if (bd_lookup_index(bd_index) != nullptr) {
    struct oam_walk w = {bd_index, m};
    (void)bd_walk_all_ve(
        bd_index,
        [](struct ifl *ifl, void *arg) {
          auto *w = static_cast<struct oam_walk *>(arg);
          (void)vpls_oam_send(ifl, w->bd_index, w->m);  // a failing VE does not stop the walk
          return 0;
        },
        &w);
  }
  m_freem(m);
  return error;
}

struct mbuf *if_vpls_oam_packet(struct mbuf *m, ifl_t *ifl, int *is_vpls) {
  *is_vpls = 0;
  if (ifl == nullptr || rt_iff_lookup(AF_VPLS, ifl->ifl_index) == nullptr) return m;
  if (m->m_pkthdr.len < 22) return m;
  if (!m_contiguous(&m, 22)) return nullptr;
  const uint8_t *h = mtod(m, const uint8_t *);
  const int ip = be16(h + 12) == kIpv4 ? 14 : be16(h + 16) == kIpv4 ? 18 : be16(h + 20) == kIpv4 ? 22 : 0;
  if (ip == 0 || m->m_pkthdr.len < ip + 20) return m;
  if (!m_contiguous(&m, ip + 20)) return nullptr;
  h = mtod(m, const uint8_t *);
  const int ihl = (h[ip] & 0x0f) * 4;
  if ((h[ip] >> 4) != 4 || h[ip + 9] != 17 || ihl < 20 || m->m_pkthdr.len < ip + ihl + 8) return m;
  if (!m_contiguous(&m, ip + ihl + 8)) return nullptr;
  h = mtod(m, const uint8_t *) + ip + ihl;
  if (be16(h) == VPLS_OAM_UDP_PORT || be16(h + 2) == VPLS_OAM_UDP_PORT) *is_vpls = 1;
  return m;
}

}  // extern "C"
