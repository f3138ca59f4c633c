// The VLAN auto-configuration queue: marked frames from the Ethernet input
// wait here and the network software interrupt hands each to the
// raw-interface sockets of its kind, without its mark.

#include "net/if_autoconf.h"

#include "net/if_stats.h"
#include "net/netisr.h"
#include "net/raw_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

struct ifqueue autoconf_intrq;
int autoconfqmaxlen = AUTOCONF_QMAXLEN;
int autoconf_max_intr_pkts = 50;

namespace {

constexpr uint32_t kAdminDown = 0x2;

void add64(uint8_t *stats, unsigned off, uint64_t v) {
  uint64_t c;
  memcpy(&c, stats + off, sizeof c);
  c += v;
  memcpy(stats + off, &c, sizeof c);
}

// Takes one frame off the queue, or NULL (the queue itself reports a byte
// count gone negative).
struct mbuf *dequeue() { return ifq_dequeue(&autoconf_intrq); }

}  // namespace

extern "C" {

void autoconf_init(void *) {
  autoconf_intrq.ifq_maxpkts = static_cast<uint32_t>(autoconfqmaxlen);
  autoconf_intrq.ifq_maxlen = 1000u * static_cast<uint32_t>(autoconfqmaxlen);
  if (!mtx_initialized(&autoconf_intrq.ifq_mtx)) mtx_init(&autoconf_intrq.ifq_mtx, "autoconf_intrq", nullptr, MTX_DEF);
  netisr_register(NETISR_AUTOCONF, autoconfintr, &autoconf_intrq, NETISR_SELFDRAIN);
}

int autoconf_input(ifd_t *ifd, ifl_t *ifl, struct mbuf *m) {
  if ((ifl->ifl_status & kAdminDown) || (ifd->ifd_status & kAdminDown)) {
    m_freem(m);
    return 0;
  }
  const int len = m->m_pkthdr.len;
  if (ifq_enqueue(&autoconf_intrq, m) != 0) {
    autoconf_intrq.ifq_drops++;
    m_freem(m);
    return ENOBUFS;
  }
  if (ifl->ifl_stats != nullptr) {
    add64(ifl->ifl_stats, IFSTAT_IBYTES, static_cast<uint64_t>(len));
    add64(ifl->ifl_stats, IFSTAT_IPACKETS, 1);
  }
  netisr_schedule(NETISR_AUTOCONF);
  return 0;
}

void autoconfintr(struct mbuf *) {
  int served = 0;
  while (struct mbuf *m = dequeue()) {
    if (struct m_tag *t = m_tag_locate(m, 0, MTAG_AUTOCONF_1, nullptr); t != nullptr) {
      m_tag_delete(m, t);
      raw_if_input(m, RAW_IF_AUTOCONF_1);
    } else if (struct m_tag *t2 = m_tag_locate(m, 0, MTAG_AUTOCONF_2, nullptr); t2 != nullptr) {
      m_tag_delete(m, t2);
      raw_if_input(m, RAW_IF_AUTOCONF_2);
    } else {
      m_freem(m);
    }
    if (++served > autoconf_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_AUTOCONF);
      return;
    }
  }
}

}  // extern "C"

SYSINIT(autoconf_init, SI_SUB_PROTO_BEGIN, SI_ORDER_THIRD, autoconf_init, nullptr);

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, OID_AUTO, autoconf, CTLFLAG_RW, nullptr, "VLAN auto-configuration");
SYSCTL_INT(_net_autoconf, OID_AUTO, autoconf_max_intr_pkts, CTLFLAG_RW, &autoconf_max_intr_pkts, 0,
           "frames one pass of the queue hands on");
