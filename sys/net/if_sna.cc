// SNA over Ethernet: frames of Ethernet type 0x80D5 on an LLC2 unit go,
// Ethernet header and all, to the SNA queue and its software interrupt.

#include "net/if_ethersubr_ext.h"
#include "net/if_llc2.h"
#include "net/if_queue.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {
constexpr int kMinFrame = 15;  // addresses, type and at least one byte
constexpr uint16_t kEthertypeSna = 0x80d5;
}  // namespace

extern "C" void sna_recv_input(ifl_t *ifl, struct mbuf *m) {
  if (m->m_pkthdr.len < kMinFrame) {
    kern_log(LOG_DEBUG, "%s: packet too small %s.%d %d\n", "sna_recv_input",
             ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE",
             ifl != nullptr ? static_cast<int>(ifl->ifl_subunit) : 0, m->m_pkthdr.len);
    m_freem(m);
    return;
  }
  if (ifl == nullptr || !(ifl->ifl_status & IFL_LLC2)) {
    m_freem(m);
    return;
  }
  uint8_t type[2];
  m_copydata(m, 12, 2, type);
  if ((type[0] << 8 | type[1]) != kEthertypeSna) {
    if (ifl->ifl_dev != nullptr) ifl->ifl_dev->ifd_input_noproto++;
    m_freem(m);
    return;
  }
  // A queue whose reader has not set it up yet takes nothing.
  if (!mtx_initialized(&sna_intrq.ifq_mtx) || ifq_enqueue(&sna_intrq, m) != 0) {
    sna_intrq.ifq_drops++;
    m_freem(m);
    return;
  }
  netisr_schedule(NETISR_SNA);
}
