// ISDN D-channel units. Signalling runs in the ISDN daemon: the kernel
// gives each D-channel device one unit and queues every frame it receives
// for software interrupt 19, which hands it to the daemon's raw-interface
// sockets. The device's driver installs the input and unit configuration
// below. The queue has its own mutex; the rest runs under Giant.

#include "net/if_isdn.h"

#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/netisr.h"
#include "net/raw_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct ifqueue isdn_intrq;
int isdn_dch_max_intr_pkts = 50;

namespace {

constexpr uint32_t kDown = 0x2;
constexpr uint32_t kChangeFlags = 0x1, kChangeAttr = 0x20, kChangeSpeed = 0x40;

// A unit and its own counters.
struct dc_unit {
  ifl_t ifl;
  uint8_t stats[IFD_STATS_SIZE];
};

uint64_t device_speed(const ifd_t *ifd) {
  return static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
}

void add64(uint8_t *stats, unsigned off, uint64_t n) {
  uint64_t v;
  memcpy(&v, stats + off, sizeof v);
  v += n;
  memcpy(stats + off, &v, sizeof v);
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  *out = nullptr;
  if (ifl_findnext(ifd, nullptr) != nullptr) return EEXIST;
  const ifl_encap_rec *e = req->ilr_encap;
  if (e != nullptr && e->ier_link_type != 0 && e->ier_link_type != ISDN_DC_LINK_TYPE) {
    kern_log(LOG_ERR, "%s: Invalid link type %d\n", "isdn_dc_iflconfig", e->ier_link_type);
    return EINVAL;
  }
  if (e != nullptr && e->ier_encap != 0 && e->ier_encap != ISDN_DC_ENCAP) {
    kern_log(LOG_ERR, "%s: Invalid encapsulation %d\n", "isdn_dc_iflconfig", e->ier_encap);
    return EINVAL;
  }
  auto *u = static_cast<dc_unit *>(malloc(sizeof(dc_unit), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (u == nullptr) return ENOMEM;
  ifl_t *ifl = &u->ifl;
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_attr_a = req->ilr_word_h;
  ifl->ifl_status = req->ilr_status;
  ifl->ifl_link_type = ISDN_DC_LINK_TYPE;
  ifl->ifl_encap = ISDN_DC_ENCAP;
  ifl->ifl_mtu = e != nullptr && e->ier_mtu != 0 ? e->ier_mtu : ifd->ifd_mtu;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
  ifl->ifl_stats = u->stats;
  if (ifl_attach(ifd, ifl) != 0) {
    free(u, M_IFLOGICAL);
    return ENOMEM;
  }
  *out = ifl;
  return 0;
}

int unit_change(ifd_t *ifd, ifl_t *ifl, const struct iflconfig_req *req) {
  uint32_t change = 0;
  if (req->ilr_status != ifl->ifl_status) {
    ifl->ifl_status = req->ilr_status;
    change |= kChangeFlags;
  }
  if (req->ilr_word_h != 0 && req->ilr_word_h != ifl->ifl_attr_a) {
    ifl->ifl_attr_a = req->ilr_word_h;
    change |= kChangeAttr;
  }
  const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
  if (speed != ifl->ifl_speed) {
    ifl->ifl_speed = speed;
    change |= kChangeSpeed;
  }
  if (change != 0) ifl_change(ifl, change);
  return 0;
}

}  // namespace

extern "C" {

void isdn_sys_init(void *) {
  if (!mtx_initialized(&isdn_intrq.ifq_mtx)) mtx_init(&isdn_intrq.ifq_mtx, "isdn_intrq", nullptr, MTX_DEF);
  isdn_intrq.ifq_maxlen = 25000;
  isdn_intrq.ifq_maxpkts = 250;
  netisr_register(NETISR_ISDN, isdn_softintr, &isdn_intrq, NETISR_SELFDRAIN);
}

int isdn_dc_input(ifd_t *ifd, struct mbuf *m) {
  ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, 0) : nullptr;
  if (ifl == nullptr || (ifl->ifl_status & kDown) || !mtx_initialized(&isdn_intrq.ifq_mtx)) {
    m_freem(m);
    return 0;
  }
  netisr_schedule(NETISR_ISDN);
  m->m_pkthdr.rcvif = ifl->ifl_index;
  const int len = m->m_pkthdr.len;
  if (ifq_enqueue(&isdn_intrq, m) != 0) {
    {
      mtx_guard g(&isdn_intrq.ifq_mtx);
      isdn_intrq.ifq_drops++;
    }
    m_freem(m);
    return 0;
  }
  if (ifl->ifl_stats != nullptr) {
    add64(ifl->ifl_stats, IFSTAT_IBYTES, static_cast<uint64_t>(len));
    add64(ifl->ifl_stats, IFSTAT_IPACKETS, 1);
  }
  return 0;
}

void isdn_softintr(struct mbuf *) {
  if (!mtx_initialized(&isdn_intrq.ifq_mtx)) return;
  int delivered = 0;
  for (;;) {
    struct mbuf *m = ifq_dequeue(&isdn_intrq);
    if (isdn_intrq.ifq_len < 0) printf("ifq_len? %d\n", isdn_intrq.ifq_len);
    if (m == nullptr) return;
    if (ifl_lookup_index(m->m_pkthdr.rcvif) == nullptr) {
      m_freem(m);
      continue;
    }
    raw_if_input(m, ISDN_RAW_PROTO);
    if (++delivered > isdn_dch_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_ISDN);
      return;
    }
  }
}

int isdn_dc_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr || out == nullptr) return EINVAL;
      return unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (ifl == nullptr || req == nullptr) return EINVAL;
      return unit_change(ifd, ifl, req);
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      if (ifl->ifl_iffs != nullptr) return EISCONN;
      ifl_detach(ifl);
      free(reinterpret_cast<dc_unit *>(ifl), M_IFLOGICAL);
      return 0;
    default: return 0;
  }
}

}  // extern "C"

SYSINIT(isdn_if_init, SI_SUB_PROTO_BEGIN, SI_ORDER_THIRD, isdn_sys_init, nullptr);

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, isdn, CTLFLAG_RW, nullptr, "ISDN");
SYSCTL_INT(_net_link_isdn, OID_AUTO, isdn_dch_max_intr_pkts, CTLFLAG_RW, &isdn_dch_max_intr_pkts, 0,
           "number of isdn packets processed at a stretch");
