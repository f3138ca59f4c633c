// PPPoE traffic that reaches the kernel: discovery frames queued for the
// user-space discovery process (raw-interface protocol 1) and sent back
// with the underlying header in front, session frames stripped and handed
// to PPP input, and the idle timer that takes PPP down on a session that
// neither the kernel nor the forwarding engine has seen traffic on.
// Configuration, the timer, the software interrupt and input run under
// Giant; the two queues have their own mutexes.

#include "net/if_atm.h"
#include "net/if_pppoe_var.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_uppp.h"
#include "net/netisr.h"
#include "net/raw_if.h"
#include "netpfe/pfe_platform.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct ifqueue pppoe_intrq;
int pppoeqmaxlen = 200;
int pppoe_max_intr_pkts = 50;
uint32_t pppoe_total_node_count;
uint32_t pppoe_next_index;
uint32_t pppoe_timer_count;
int pppoe_timer_running;

namespace {

constexpr uint8_t kLlcNoFcs[10] = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00};
constexpr uint8_t kLlcFcs[8] = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x01};
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint8_t kLinkAtm = 1;

ifl_t *list_head_ifl, *list_tail_ifl;
struct callout_handle idle_handle;

const char *dev_name(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

void add64(uint8_t *stats, unsigned off, uint64_t n) {
  if (stats == nullptr) return;
  uint64_t v;
  memcpy(&v, stats + off, sizeof v);
  v += n;
  memcpy(stats + off, &v, sizeof v);
}

uint64_t get64(const uint8_t *stats, unsigned off) {
  if (stats == nullptr) return 0;
  uint64_t v;
  memcpy(&v, stats + off, sizeof v);
  return v;
}

// The Ethertype of a frame with its Ethernet header in front, and that
// header's length (14, 18 behind one 802.1Q tag); false when too short.
bool ethertype_of(struct mbuf *m, uint16_t *type, int *hlen) {
  uint8_t b[18];
  const int have = m->m_pkthdr.len < 18 ? m->m_pkthdr.len : 18;
  if (have < 14) return false;
  m_copydata(m, 0, have, b);
  uint16_t t = static_cast<uint16_t>(b[12] << 8 | b[13]);
  *hlen = 14;
  if (t == kEtherVlan) {
    if (have < 18) return false;
    t = static_cast<uint16_t>(b[16] << 8 | b[17]);
    *hlen = 18;
  }
  *type = t;
  return true;
}

bool is_pppoe_unit(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_pppoe != nullptr &&
         (ifl->ifl_link_type == PPPOE_LINK_TYPE || ifl->ifl_encap == PPPOE_ENCAP);
}

void arm_idle_timer() { idle_handle = timeout(pppoe_idle_timeout_handler, nullptr, hz); }

void report_active_again(ifl_t *ifl) {
  pppoe_ifl *p = ifl->ifl_pppoe;
  if (p->pi_bits & PPPOE_ACT_IDLE_REPORTED) {
    (void)pppoe_link_state_handler(PPPOE_REPORT_ACTIVE, PPPOE_ACT_KERNEL, ifl->ifl_index);
    p->pi_bits &= static_cast<uint8_t>(~PPPOE_ACT_IDLE_REPORTED);
  }
}

int session_drop(ifd_t *ifd, struct mbuf *m) {
  ifd->ifd_input_noproto++;
  kern_log(LOG_DEBUG, "%s: PPPoE: Unknown packet\n", "pppoe_input");
  m_freem(m);
  return 0;
}

}  // namespace

extern "C" {

void pppoe_init(void *) {
  if (!mtx_initialized(&pppoe_intrq.ifq_mtx)) mtx_init(&pppoe_intrq.ifq_mtx, "pppoe_intrq", nullptr, MTX_DEF);
  pppoe_intrq.ifq_maxpkts = static_cast<uint32_t>(pppoeqmaxlen);
  pppoe_intrq.ifq_maxlen = 1000u * static_cast<uint32_t>(pppoeqmaxlen);
  netisr_register(NETISR_PPPOE, pppoeintr, nullptr, 0);
}

// ---- discovery channel ----

void pppoe_control_input(ifl_t *ifl, struct mbuf *m) {
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (m->m_pkthdr.len <= 20) {
    kern_log(LOG_DEBUG, "%s: packet too small %s.%d %d\n", "pppoe_control_input", ifd != nullptr ? ifd->ifd_name : "?",
             ifl != nullptr ? static_cast<int>(ifl->ifl_subunit) : -1, m->m_pkthdr.len);
    m_freem(m);
    return;
  }
  uint16_t type = 0;
  int hlen = 0;
  if (!ethertype_of(m, &type, &hlen) || type != PPPOE_ETHERTYPE_DISC) {
    if (ifd != nullptr) ifd->ifd_input_noproto++;
    m_freem(m);
    return;
  }
  if (!mtx_initialized(&pppoe_intrq.ifq_mtx) || ifq_enqueue(&pppoe_intrq, m) != 0) {
    if (mtx_initialized(&pppoe_intrq.ifq_mtx)) {
      mtx_guard g(&pppoe_intrq.ifq_mtx);
      pppoe_intrq.ifq_drops++;
    }
    m_freem(m);
    return;
  }
  netisr_schedule(NETISR_PPPOE);
}

void pppoeintr(struct mbuf *) {
  if (!mtx_initialized(&pppoe_intrq.ifq_mtx)) return;
  for (int n = 0;; n++) {
    if (n > pppoe_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_PPPOE);
      return;
    }
    struct mbuf *m = ifq_dequeue(&pppoe_intrq);  // reports a negative byte count
    if (m == nullptr) return;
    raw_if_input(m, PPPOE_RAW_PROTO);
  }
}

int pppoe_proto_output(struct mbuf *m, struct socket *) {
  if (m == nullptr) return ENOBUFS;
  ifl_t *uifl = ifl_lookup_index(RAW_IF_OUT_IFL(m));
  ifd_t *ifd = uifl != nullptr ? uifl->ifl_dev : nullptr;
  if (ifd == nullptr) {
    m_freem(m);
    return ENOENT;
  }
  uint8_t hdr[PPPOE_CTL_HDR_MAX];
  int len = sizeof hdr;
  if (int e = pppoe_setrewrite_control(uifl, hdr, &len); e != 0) {
    m_freem(m);
    return e;
  }
  if (len > 0) {
    m = m_prepend_room(m, len, M_NOWAIT);
    if (m == nullptr) return ENOBUFS;
    memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(len));
  }
  if (ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  const int bytes = m->m_pkthdr.len;
  if (int e = ifd->ifd_ops.output(ifd, m); e != 0) return e;
  add64(uifl->ifl_stats, IFSTAT_OPACKETS, 1);
  add64(uifl->ifl_stats, IFSTAT_OBYTES, static_cast<uint64_t>(bytes));
  return 0;
}

// ---- session input ----

int pppoe_input(ifd_t *ifd, struct mbuf *m) {
  ifl_t *ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  if (is_pppoe_unit(ifl)) pppoe_uintf_find(ifl, &uifd, &uifl);
  if (uifl == nullptr || uifd == nullptr) {
    m_freem(m);
    return 0;
  }
  if ((ifl->ifl_status & 0x2) || (uifl->ifl_status & 0x3) || (ifd->ifd_status & 0x2) || (uifd->ifd_status & 0x3))
    return session_drop(ifd, m);
  switch (uifl->ifl_encap) {
    case PPPOE_UENCAP_ATM_LLC: {
      const int ah = atm_hdr_len(uifd);
      if (m->m_pkthdr.len <= ah) return session_drop(ifd, m);
      m_adj(m, ah);
      if (m->m_pkthdr.len <= 30) return session_drop(ifd, m);
      uint8_t llc[10];
      m_copydata(m, 0, 10, llc);
      // Either prefix, whatever its two pad octets hold.
      if (memcmp(llc, kLlcNoFcs, 8) != 0 && memcmp(llc, kLlcFcs, 8) != 0) return session_drop(ifd, m);
      m_adj(m, 10);
      break;
    }
    case PPPOE_UENCAP_ETHER:
      if (m->m_pkthdr.len <= 20) {
        kern_log(LOG_DEBUG, "%s: PPPoE: Wrong packet length %u\n", "pppoe_input",
                 static_cast<unsigned>(m->m_pkthdr.len));
        return session_drop(ifd, m);
      }
      break;
    default:
      kern_log(LOG_WARNING, "%s: l2 encapsulation %d not supported\n", "pppoe_input", ifl->ifl_encap);
      break;
  }
  uint16_t type = 0;
  int hlen = 0;
  if (!ethertype_of(m, &type, &hlen) || type != PPPOE_ETHERTYPE_SESS || m->m_pkthdr.len < hlen + PPPOE_HDRLEN)
    return session_drop(ifd, m);
  m_adj(m, hlen + PPPOE_HDRLEN);
  netisr_schedule(NETISR_PPP);
  const int bytes = m->m_pkthdr.len;
  if (ifq_enqueue(&sppp_intrq, m) != 0) {
    {
      mtx_guard g(&sppp_intrq.ifq_mtx);
      sppp_intrq.ifq_drops++;
    }
    m_freem(m);
    return ENOBUFS;
  }
  add64(ifl->ifl_stats, IFSTAT_IBYTES, static_cast<uint64_t>(bytes));
  add64(ifl->ifl_stats, IFSTAT_IPACKETS, 1);
  ifl->ifl_pppoe->pi_krecv++;
  return 0;
}

// ---- idle list ----

void pppoe_add_to_list(uint32_t index) {
  ifl_t *ifl = ifl_lookup_index(index);
  if (!is_pppoe_unit(ifl)) return;
  pppoe_ifl *p = ifl->ifl_pppoe;
  const pppoe_session *s = p->pi_sess;
  if (p->pi_on_list || s == nullptr || s->ps_established == 0 || s->ps_idle_timeout == 0) return;
  p->pi_last_check = pppoe_timer_count;
  p->pi_idle_secs = 0;
  p->pi_last_total = 0;
  p->pi_krecv = 0;
  p->pi_bits = PPPOE_ACT_ENGINE | PPPOE_ACT_KERNEL;
  p->pi_next = nullptr;
  p->pi_prev = list_tail_ifl;
  if (list_tail_ifl != nullptr) list_tail_ifl->ifl_pppoe->pi_next = ifl;
  else list_head_ifl = ifl;
  list_tail_ifl = ifl;
  p->pi_on_list = 1;
  pppoe_total_node_count++;
  if (!pppoe_timer_running) {
    arm_idle_timer();
    pppoe_timer_running = 1;
  }
}

ifl_t *pppoe_find_ifl_in_list(uint32_t index) {
  ifl_t *ifl = ifl_lookup_index(index);
  return is_pppoe_unit(ifl) && ifl->ifl_pppoe->pi_on_list ? ifl : nullptr;
}

void pppoe_remove_from_list(uint32_t index) {
  ifl_t *ifl = pppoe_find_ifl_in_list(index);
  if (ifl == nullptr) return;
  pppoe_ifl *p = ifl->ifl_pppoe;
  if (pppoe_next_index == ifl->ifl_index) pppoe_next_index = p->pi_next != nullptr ? p->pi_next->ifl_index : 0;
  if (p->pi_prev != nullptr) p->pi_prev->ifl_pppoe->pi_next = p->pi_next;
  else list_head_ifl = p->pi_next;
  if (p->pi_next != nullptr) p->pi_next->ifl_pppoe->pi_prev = p->pi_prev;
  else list_tail_ifl = p->pi_prev;
  p->pi_next = p->pi_prev = nullptr;
  p->pi_on_list = 0;
  pppoe_total_node_count--;
}

// ---- idle timer ----

bool pppoe_stats_changed(ifl_t *ifl) {
  pppoe_ifl *p = ifl->ifl_pppoe;
  const uint64_t total =
      get64(ifl->ifl_stats, IFSTAT_IPACKETS) + get64(ifl->ifl_stats, IFSTAT_OPACKETS) - p->pi_krecv;
  if (total == p->pi_last_total) return false;
  p->pi_last_total = total;
  return true;
}

void pppoe_check_stats(ifl_t *ifl) {
  pppoe_ifl *p = ifl->ifl_pppoe;
  const pppoe_session *s = p->pi_sess;
  if (s == nullptr || s->ps_idle_timeout == 0) {
    report_active_again(ifl);
    p->pi_idle_secs = 0;
    return;
  }
  if (if_re_is_backup()) {
    p->pi_idle_secs = 0;
  } else if (pppoe_stats_changed(ifl)) {
    report_active_again(ifl);
    p->pi_idle_secs = 0;
  } else {
    p->pi_idle_secs = static_cast<uint16_t>(p->pi_idle_secs + static_cast<uint16_t>(pppoe_timer_count - p->pi_last_check));
    if (p->pi_idle_secs >= s->ps_idle_timeout) {
      if (!(p->pi_bits & PPPOE_ACT_IDLE_REPORTED)) {
        (void)pppoe_link_state_handler(PPPOE_REPORT_IDLE, PPPOE_ACT_KERNEL, ifl->ifl_index);
        p->pi_bits |= PPPOE_ACT_IDLE_REPORTED;
      }
      p->pi_idle_secs = 0;
    }
  }
  p->pi_last_check = pppoe_timer_count;
}

void pppoe_idle_timeout_handler(void *) {
  ifl_t *ifl = pppoe_next_index != 0 ? pppoe_find_ifl_in_list(pppoe_next_index) : nullptr;
  if (ifl == nullptr) ifl = list_head_ifl;
  pppoe_timer_count++;
  uint32_t budget = pppoe_total_node_count / 20;
  if (budget < 20) budget = 20;
  if (budget > 50) budget = 50;
  for (uint32_t n = 0; ifl != nullptr && n < budget; n++) {
    // The check may take PPP down and the service may unlist the unit;
    // its successor is taken first.
    ifl_t *next = ifl->ifl_pppoe->pi_next;
    pppoe_check_stats(ifl);
    ifl = next;
  }
  pppoe_next_index = ifl != nullptr ? ifl->ifl_index : 0;
  if (list_head_ifl != nullptr) {
    arm_idle_timer();
  } else {
    pppoe_timer_running = 0;
    pppoe_timer_count = 0;
  }
}

int pppoe_link_state_handler(int type, int bits, uint32_t index) {
  ifl_t *ifl = pppoe_find_ifl_in_list(index);
  if (ifl == nullptr) return 0;
  pppoe_ifl *p = ifl->ifl_pppoe;
  if (type == PPPOE_REPORT_ACTIVE) {
    p->pi_bits |= static_cast<uint8_t>(bits);
  } else if (type == PPPOE_REPORT_IDLE) {
    p->pi_bits &= static_cast<uint8_t>(~bits);
    pppoe_session *s = p->pi_sess;
    if (!(p->pi_bits & (PPPOE_ACT_ENGINE | PPPOE_ACT_KERNEL)) && s != nullptr && s->ps_ppp_active) {
      kern_log(LOG_INFO, "PPPoE: Idle timer expired for ifl %s.%d\n", dev_name(ifl),
               static_cast<int>(ifl->ifl_subunit));
      s->ps_ppp_active = 0;
      sppp_ifl_delete_common(ifl);
      uppp_ifl_set_l1ready(ifl, 0);
      ifl_change(ifl, 0x10);
    }
  }
  return 0;
}

// ---- underlying unit ----

int pppoe_setrewrite_control(ifl_t *uifl, uint8_t *buf, int *len) {
  if (buf == nullptr || len == nullptr) return EINVAL;
  ifd_t *ifd = uifl != nullptr ? uifl->ifl_dev : nullptr;
  if (ifd == nullptr || uifl->ifl_link_type != kLinkAtm || uifl->ifl_atm_upvcs == 0) {
    *len = 0;
    return 0;
  }
  const int ah = atm_hdr_len(ifd);
  if (ah < 0 || ah > static_cast<int>(sizeof uifl->ifl_atm_vchdr) || *len < ah + 10) return EINVAL;
  memcpy(buf, uifl->ifl_atm_vchdr, static_cast<size_t>(ah));
  int n = ah;
  if (uifl->ifl_encap == PPPOE_UENCAP_ATM_LLC && !(platform_attributes.pa_flags & 0x2)) {
    memcpy(buf + n, kLlcNoFcs, sizeof kLlcNoFcs);
    n += static_cast<int>(sizeof kLlcNoFcs);
  }
  *len = n;
  return 0;
}

}  // extern "C"

void pppoe_uintf_find(ifl_t *ifl, ifd_t **ifd, ifl_t **uifl) {
  *ifd = nullptr;
  *uifl = nullptr;
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "%s: pifl is NULL, returning\n", "pppoe_uintf_find");
    return;
  }
  const pppoe_session *s = ifl->ifl_pppoe != nullptr ? ifl->ifl_pppoe->pi_sess : nullptr;
  if (s == nullptr || s->ps_udev_len == 0 || s->ps_udev_len > sizeof s->ps_udev) return;
  *ifd = ifd_find(s->ps_udev, s->ps_udev_len);
  if (*ifd != nullptr) *uifl = ifl_find(*ifd, s->ps_uunit);
}

SYSINIT(pppoe_init, SI_SUB_PROTO_BEGIN, SI_ORDER_THIRD, pppoe_init, nullptr);

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, OID_AUTO, pppoe, CTLFLAG_RW, nullptr, "PPPOE");
SYSCTL_INT(_net_pppoe, OID_AUTO, pppoe_max_intr_pkts, CTLFLAG_RW, &pppoe_max_intr_pkts, 0,
           "PPPoE discovery frames a software-interrupt run");
