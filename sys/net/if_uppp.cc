// User-space PPP units. The PPP daemon negotiates; the kernel keeps what it
// negotiated, hands it the control frames that arrive on a unit (raw
// interface protocol 4), sends the frames it writes back with the framing
// of the unit's link kind, and answers and sends the LCP echoes itself once
// LCP is open, so that a busy daemon never takes a link down.

#include "net/if_uppp.h"

#include <utility>

#include "net/if_atm.h"
#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_fr.h"
#include "net/if_pppoe.h"
#include "net/if_pred.h"
#include "net/if_ppp.h"
#include "net/if_sppp.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/raw_if.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/if_pfe_config.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/stdarg.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

__BEGIN_DECLS
// Joins (1) or leaves (3) the unit's multilink bundle.
int uppp_link_op(ifl_t *ifl, int op);
// Brings a member up (0) or down (1) in its bundle.
void uppp_linkstate_op(ifl_t *ifl, int down);
__END_DECLS

namespace {

constexpr unsigned kAfInet = 2, kAfMpls = 7, kAfIso = 13, kAfInet6 = 28, kAfMlLink = 59;
constexpr uint8_t kEncapMlBundle = 28;
constexpr uint32_t kIffHardDown = 0x4;
constexpr uint32_t kIffNoTccSignal = 0x80000;
constexpr uint32_t kUnitChange = 1;
constexpr uint32_t kDeviceChange = 2;

// A broken invariant of a redundant pair.
#define UPPP_ASSERT(cond, text) \
  do { \
    if (!(cond)) panic("Assertion %s (file %s, line %d) failed!", text, "../../../../src/sys/net/if_uppp", __LINE__); \
  } while (0)


inline ifd_t *dev(ifl_t *ifl) { return ifl->ifl_dev; }
inline const char *devname(ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }
inline bool backup_engine() { return qrv_cap_p != nullptr && qrv_cap_p->replica; }
inline bool no_ppp(ifl_t *ifl) {
  return (ifl->ifl_status & UPPP_NO_PPP_MODES) || (dev(ifl)->ifd_status & UPPP_NO_PPP_MODES);
}

// Encapsulations whose link state is the unit's own (the others keep it on
// the device).
bool link_state_on_unit(const ifl_t *ifl) {
  switch (ifl->ifl_encap) {
    case 6: case 7: case 12: case 55: case 63: return true;
    default: return false;
  }
}

inline bool has_bundle(const struct ppp_ifl *pp) {
  return pp->pp_bundle_name != nullptr && pp->pp_bundle_name[15] > 0 && pp->pp_bundle_name[15] <= 15;
}

inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put16(uint8_t *p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Announces the unit, or its device where the link state lives there.
void announce_link(ifl_t *ifl) {
  if (link_state_on_unit(ifl)) {
    ifl_change(ifl, kUnitChange);
    agg_linkstate_ifl_change(ifl);
  } else {
    ifd_change(dev(ifl), kDeviceChange);
    agg_linkstate_ifd_change(dev(ifl));
  }
}

// The unit's loopback flag, and the device's where the link state lives
// there; announced when it moved.
void set_loopback(ifl_t *ifl, bool on) {
  bool was = (ifl->ifl_status & UPPP_IFL_LOOPBACK) != 0;
  if (on) ifl->ifl_status |= UPPP_IFL_LOOPBACK;
  else ifl->ifl_status &= ~UPPP_IFL_LOOPBACK;
  if (!link_state_on_unit(ifl)) {
    ifd_t *d = dev(ifl);
    bool dwas = (d->ifd_status & UPPP_IFD_LOOPBACK) != 0;
    if (on) d->ifd_status |= UPPP_IFD_LOOPBACK;
    else d->ifd_status &= ~UPPP_IFD_LOOPBACK;
    if (dwas != on) ifd_change(d, kDeviceChange);
  }
  if (was != on) ifl_change(ifl, kUnitChange);
}

// ---- frames to the daemon ----

// The family that receives an NCP: the bundle's for a member or a unit with
// a multilink link family, the cross-connect family of a TCC unit, the
// unit's own otherwise. NULL when it is missing or a unit on the way is
// hard down.
iff_t *ncp_family(ifl_t *ifl, const struct ppp_ifl *pp, unsigned af) {
  ifl_t *bundle = nullptr;
  if ((pp->pp_lflags & PP_BUNDLED) || iff_find(ifl, kAfMlLink) != nullptr) {
    bundle = uppp_ifl_get_mlppp_bundle(ifl);
    if (bundle == nullptr) return nullptr;
  }
  if ((ifl->ifl_status & UPPP_IFL_HARDDOWN) || (bundle != nullptr && (bundle->ifl_status & UPPP_IFL_HARDDOWN)))
    return nullptr;
  if (bundle != nullptr) return iff_find(bundle, af);
  if (ifl->ifl_encap == 37) return ifl->ifl_iffs;
  return iff_find(ifl, af);
}

struct ncp_row {
  uint16_t proto;
  unsigned af;
  int counter;
};
constexpr ncp_row kNcps[] = {
    {PPP_IPCP, kAfInet, UPPP_ST_NO_INET},
    {PPP_IPV6CP, kAfInet6, UPPP_ST_NO_INET6},
    {PPP_MPLSCP, kAfMpls, UPPP_ST_NO_MPLS},
    {PPP_OSINLCP, kAfIso, UPPP_ST_NO_ISO},
};

// Whether a frame of this protocol may go up; *counter the drop's counter.
bool may_go_up(ifl_t *ifl, struct ppp_ifl *pp, uint16_t proto, const uint8_t *lcp, int len, int *counter) {
  switch (proto) {
    case PPP_LCP:
      if (sppp_is_tcc_down(ifl)) {
        *counter = UPPP_ST_LCP_NOT_OPEN;
        return false;
      }
      if (uppp_ifl_ka_input(ifl, lcp, len)) {
        *counter = -1;  // consumed here
        return false;
      }
      return true;
    case PPP_PAP:
      *counter = UPPP_ST_NO_PAP;
      return pp->pp_pap != nullptr;
    case PPP_CHAP:
      *counter = UPPP_ST_NO_CHAP;
      return pp->pp_chap != nullptr;
    default:
      for (const ncp_row &r : kNcps)
        if (r.proto == proto) {
          *counter = r.counter;
          return ncp_family(ifl, pp, r.af) != nullptr;
        }
      *counter = UPPP_ST_UNKNOWN_PROTO;
      return false;
  }
}

// ---- control frames ----

// Writes the link header of a control frame of the unit; its length, or -1
// when the unit cannot send one.
int link_header(ifl_t *ifl, uint16_t proto, uint8_t *p) {
  ifd_t *d = dev(ifl);
  int n = 0;
  if (d->ifd_kind == UPPP_IFD_KIND_ATM) {
    int hl = d->ifd_atm_ops != nullptr && d->ifd_atm_ops->hdr_len != nullptr ? d->ifd_atm_ops->hdr_len(d) : 4;
    if (hl < 0 || hl > 4) hl = 4;
    memcpy(p, ifl->ifl_atm_vchdr, static_cast<size_t>(hl));
    n = hl;
    if (ifl->ifl_encap == 7 || ifl->ifl_encap == 55) {
      static constexpr uint8_t kLlc[4] = {0xfe, 0xfe, 0x03, 0xcf};
      memcpy(p + n, kLlc, 4);
      n += 4;
    } else if (ifl->ifl_encap != 6) {
      uppp_trace("%s.%d: Wrong encapsulation (%d)\n", devname(ifl), static_cast<int>(ifl->ifl_subunit), ifl->ifl_encap);
      return -1;
    }
  } else if (d->ifd_kind == UPPP_IFD_KIND_PPPOE) {
    struct pppoe_rewrite rw;
    uint8_t pr[2];
    put16(pr, proto);
    if (pppoe_setrewrite(ifl, &rw, pr, 2, 0) != 0 || rw.pr_len == 0) return -1;
    memcpy(p, rw.pr_data, rw.pr_len);
    return rw.pr_len;
  } else if (ifl->ifl_encap == 12) {
    uint32_t a = fr_ifl_dlci(ifl);
    p[n++] = static_cast<uint8_t>(a);
    p[n++] = static_cast<uint8_t>(a >> 8);
    if (!(p[1] & 1)) {
      p[n++] = static_cast<uint8_t>(a >> 16);
      if (!(p[2] & 1)) p[n++] = static_cast<uint8_t>(a >> 24);
    }
    p[n++] = 0x03;
    if (n == 4) p[n++] = 0x00;  // a 3-byte address is padded
    p[n++] = 0xcf;
  } else if (!(ifl->ifl_status & UPPP_IFL_ACFC) || proto == PPP_LCP) {
    p[n++] = 0xff;
    p[n++] = 0x03;
  }
  put16(p + n, proto);
  return n + 2;
}

void keepalives_on(ifl_t *ifl, struct ppp_ifl *pp) {
  pp->pp_echo_id = 255;
  sppp_addifl_to_list(ifl);
}
void keepalives_off(ifl_t *ifl, struct ppp_ifl *pp) {
  if (pp->pp_lflags & PP_ADDED) sppp_delifl_from_list(ifl);
}

// Keepalives run exactly while LCP is open, unless the device is admin
// down or keepalives are configured off; a unit that is down is not
// started, nor, at add and point change, one on a hard-down or down device.
void keepalives_follow_lcp(ifl_t *ifl, bool check_device) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr) return;
  ifd_t *d = dev(ifl);
  if ((d->ifd_status & UPPP_IFD_ADMIN_DOWN) || (pp->ppp_mflags & UPPP_KA_DISABLED)) return;
  if (pp->pp_lcp_state != LCP_STATE_OPENED) return uppp_ifl_stop_keepalives(ifl);
  if (ifl->ifl_status & UPPP_IFL_DOWN) return;
  if (check_device && (d->ifd_status & (UPPP_IFD_HARDDOWN | UPPP_IFD_DOWN))) return;
  uppp_ifl_start_keepalives(ifl);
}

void send_term_req(ifl_t *ifl) { (void)uppp_cp_send(ifl, PPP_LCP, LCP_TERM_REQ, 1, 0, nullptr, nullptr); }

}  // namespace

extern "C" {

uint32_t uppp_proto_stats[UPPP_NSTATS];

// The daemon's records add and delete addresses through the family's own
// requests, so no change of PPP's own is ever in progress: routes made
// meanwhile replicate as any others.
int ppp_addr_change_context(void) { return 0; }

// ---- predicates ----

bool is_ppp_ifl(ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_dev == nullptr || is_aggregate_ifl(ifl)) return false;
  switch (ifl->ifl_encap) {
    case 6: case 7: case 12: case 17: case 37: case 55: case 63: return true;
    default: return false;
  }
}

bool is_mp_ppp_ifl(ifl_t *ifl) {
  if (ifl == nullptr) return false;
  switch (ifl->ifl_encap) {
    case 6: case 7: case 12: case 55: case 63: return true;
    default: return ifl_is_dialer(ifl);
  }
}

bool uppp_ifl_is_tcc(ifl_t *ifl) { return ifl != nullptr && (ifl->ifl_encap == 37 || ifl->ifl_encap == 38); }

ifl_t *uppp_ifl_get_mlppp_bundle(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr || !has_bundle(pp)) return nullptr;
  ifl_t *b = ifunit(pp->pp_bundle_name, static_cast<uint8_t>(pp->pp_bundle_name[15]));
  return b != nullptr && b->ifl_encap == kEncapMlBundle ? b : nullptr;
}

iff_t *uppp_ifl_lookup_iff(ifl_t *ifl, unsigned af) {
  struct ppp_ifl *pp = ifl != nullptr ? ppp_ifl_of(ifl) : nullptr;
  return pp != nullptr ? ncp_family(ifl, pp, af) : nullptr;
}

// ---- the daemon's channel ----

void uppp_ifl_sendto_daemon(ifl_t *ifl, struct mbuf *m) {
  struct ppp_ifl *pp = ifl != nullptr ? ppp_ifl_of(ifl) : nullptr;
  ifd_t *d = ifl != nullptr ? dev(ifl) : nullptr;
  int counter = UPPP_ST_NOT_RUNNING;
  if (pp == nullptr || d == nullptr || no_ppp(ifl) || (ifl->ifl_status & UPPP_IFL_DOWN) ||
      (d->ifd_status & (UPPP_IFD_DOWN | UPPP_IFD_HARDDOWN)) || !(pp->pp_l1ready & 1)) {
    uppp_proto_stats[counter]++;
    m_freem(m);
    return;
  }
  int len = m->m_pkthdr.len;
  if (len <= 2 || (m = m_pullup(m, len < UPPP_CTL_FRAME_MAX ? len : UPPP_CTL_FRAME_MAX)) == nullptr) {
    uppp_proto_stats[UPPP_ST_SHORT]++;
    if (m != nullptr) m_freem(m);
    return;
  }
  const uint8_t *p = mtod(m, const uint8_t *);
  uint16_t proto = get16(p);
  if (!may_go_up(ifl, pp, proto, p + 2, m->m_len - 2, &counter)) {
    if (counter >= 0) uppp_proto_stats[counter]++;
    m_freem(m);
    return;
  }
  m->m_pkthdr.rcvif = ifl->ifl_index;
  raw_if_input(m, 4);
}

bool uppp_ifl_ka_input(ifl_t *ifl, const uint8_t *lcp, int len) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (len <= 3) {
    uppp_trace("PPPU: %s.%u lcp packet too small (%d)\n", devname(ifl), ifl->ifl_subunit, len);
    uppp_proto_stats[UPPP_ST_SHORT]++;
    return true;
  }
  uint8_t code = lcp[0];
  int field = get16(lcp + 2);
  if (code == LCP_ECHO_REQ) {
    if (pp->pp_lcp_state != LCP_STATE_OPENED) {
      uppp_proto_stats[UPPP_ST_LCP_NOT_OPEN]++;
      return true;
    }
    if (field <= 7 || len < 8) {
      uppp_proto_stats[UPPP_ST_SHORT]++;
      return true;
    }
    uint32_t magic = static_cast<uint32_t>(lcp[4]) << 24 | lcp[5] << 16 | lcp[6] << 8 | lcp[7];
    if (pp->pp_magic != 0 && pp->pp_magic == magic) {
      if (!(ifl->ifl_status & UPPP_IFL_LOOPBACK)) {
        kern_log(LOG_WARNING, "PPPU %s.%u: loopback suspected\n", devname(ifl), ifl->ifl_subunit);
        set_loopback(ifl, true);
      }
      return true;
    }
    set_loopback(ifl, false);
    int n = field < len ? field : len;
    uint8_t info[UPPP_CTL_FRAME_MAX];
    int ilen = n - 4;
    if (ilen > static_cast<int>(sizeof info)) ilen = sizeof info;
    memcpy(info, lcp + 4, static_cast<size_t>(ilen));
    info[0] = static_cast<uint8_t>(pp->pp_magic >> 24);
    info[1] = static_cast<uint8_t>(pp->pp_magic >> 16);
    info[2] = static_cast<uint8_t>(pp->pp_magic >> 8);
    info[3] = static_cast<uint8_t>(pp->pp_magic);
    (void)uppp_cp_send(ifl, PPP_LCP, LCP_ECHO_REPLY, lcp[1], static_cast<uint16_t>(ilen), info, nullptr);
    uppp_proto_stats[UPPP_ST_ECHO_REPLY_OUT]++;
    pp->pp_echo_replies++;
    pp->pp_echo_reply_time = static_cast<uint32_t>(time_uptime);
    return true;
  }
  if (code == LCP_ECHO_REPLY) {
    if (lcp[1] != pp->pp_echo_id || field < 8) {
      uppp_proto_stats[UPPP_ST_SHORT]++;
      return true;
    }
    uppp_proto_stats[UPPP_ST_ECHO_REPLY_IN]++;
    pp->pp_missed = 0;
    uint32_t down = link_state_on_unit(ifl) ? ifl->ifl_status & UPPP_IFL_LINK_DOWN
                                            : dev(ifl)->ifd_status & UPPP_IFD_LINK_DOWN;
    if (down && ++pp->pp_up_echoes >= (pp->pp_ka_up != 0 ? pp->pp_ka_up : 1)) {
      kern_log(LOG_WARNING, "%s.%u up: received keepalive.\n", devname(ifl), ifl->ifl_subunit);
      pp->pp_up_echoes = 0;
      uppp_ifl_set_linkup(ifl, 1);
    }
    return true;
  }
  return false;
}

int uppp_cp_send(ifl_t *ifl, uint16_t proto, uint8_t code, uint8_t id, uint16_t info_len, const void *data,
                 struct mbuf *chain) {
  int len = info_len;
  if (backup_engine() || ifl == nullptr || dev(ifl) == nullptr) {
    if (chain != nullptr) m_freem(chain);
    return 0;
  }
  if (ppp_debug && data != nullptr) {
    char hex[3 * 64 + 1] = "";
    const auto *b = static_cast<const uint8_t *>(data);
    for (int i = 0; i < len && i < 64; i++) snprintf(hex + 3 * i, 4, " %02x", b[i]);
    uppp_trace("%s.%u: send proto 0x%04x code %u id %u len %d:%s\n", devname(ifl), ifl->ifl_subunit, proto, code, id,
          len, hex);
  }
  struct mbuf *m = m_gethead(M_NOWAIT, MT_HEADER);
  if (m == nullptr) {
    if (chain != nullptr) m_freem(chain);
    return 0;
  }
  uint8_t *p = m->m_data;
  int hl = link_header(ifl, proto, p);
  if (hl < 0) {
    m_freem(m);
    if (chain != nullptr) m_freem(chain);
    return 0;
  }
  // The information is cut so that the frame fits this one buffer.
  int room = UPPP_CTL_FRAME_MAX - hl - 4;
  if (chain != nullptr) len = static_cast<int>(m_length(chain, nullptr));
  if (len > room) len = room;
  if (len < 0) len = 0;
  p[hl] = code;
  p[hl + 1] = id;
  put16(p + hl + 2, static_cast<unsigned>(len + 4));
  if (chain != nullptr) {
    m_copydata(chain, 0, len, p + hl + 4);
    m_freem(chain);
  } else if (len > 0) {
    memcpy(p + hl + 4, data, static_cast<size_t>(len));
  }
  m->m_len = m->m_pkthdr.len = hl + 4 + len;
  m->m_flags |= M_PPP_CONTROL;
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  ifd_t *d = dev(ifl);
  // The circuit or session a control frame leaves on counts it.
  const auto frame_len = static_cast<uint32_t>(m->m_pkthdr.len);
  if (d->ifd_kind == UPPP_IFD_KIND_ATM)
    atm_incr_local_output_stats(ifl, ifl->ifl_atm_cookie, frame_len, 1);
  else if (d->ifd_kind == UPPP_IFD_KIND_PPPOE)
    ifl_count_output(ifl, frame_len, 1);
  if (d->ifd_ops.output == nullptr) {
    m_freem(m);
    return 0;
  }
  (void)d->ifd_ops.output(d, m);
  return 0;
}

int uppp_proto_output(struct mbuf *m, struct socket *) {
  if (m == nullptr) return ENOBUFS;
  if (m->m_pkthdr.len <= 7) {
    m_freem(m);
    return EMSGSIZE;
  }
  ifl_t *ifl = ifl_lookup_index(RAW_IF_OUT_IFL(m));
  if (!is_ppp_ifl(ifl) || ppp_ifl_of(ifl) == nullptr) {
    m_freem(m);
    return EINVAL;
  }
  uint8_t head[UPPP_DAEMON_HDR];
  m_copydata(m, 0, UPPP_DAEMON_HDR, head);
  // The daemon writes the protocol in the host's byte order.
  uint16_t proto;
  memcpy(&proto, head, 2);
  m_adj(m, UPPP_DAEMON_HDR);
  int n = m->m_pkthdr.len;
  (void)uppp_cp_send(ifl, proto, head[4], head[5], static_cast<uint16_t>(n > 0xffff ? 0xffff : n), nullptr,
                     n > 0 ? m : nullptr);
  if (n == 0) m_freem(m);
  return 0;
}

// ---- keepalives and link state ----

bool uppp_ifl_keepalive_config(ifl_t *ifl, const struct sppp_ka_values *v, bool *interval_changed,
                               bool *down_changed) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  bool ic = false, dc = false;
  if (pp != nullptr && !no_ppp(ifl)) {
    uint16_t interval = v != nullptr && v->kv_interval > 0 ? static_cast<uint16_t>(v->kv_interval) : SPPP_KA_INTERVAL;
    uint8_t up = v != nullptr && v->kv_up != 0 ? v->kv_up : SPPP_KA_UP;
    uint8_t down = v != nullptr && v->kv_down != 0 ? v->kv_down : SPPP_KA_DOWN;
    ic = interval != pp->pp_ka_interval;
    dc = down != pp->pp_ka_down;
    pp->pp_ka_interval = interval;
    pp->pp_ka_up = up;
    pp->pp_ka_down = down;
    if (ic && (pp->pp_lflags & PP_ADDED)) {
      // Listed again, so that the new interval applies.
      sppp_delifl_from_list(ifl);
      keepalives_on(ifl, pp);
    }
  }
  if (interval_changed != nullptr) *interval_changed = ic;
  if (down_changed != nullptr) *down_changed = dc;
  return ic || dc;
}

void uppp_ifl_start_keepalives(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr || (pp->pp_lflags & PP_ADDED)) return;
  uppp_trace("%s.%d, starting keepalives\n", devname(ifl), static_cast<int>(ifl->ifl_subunit));
  keepalives_on(ifl, pp);
}

void uppp_ifl_keepalive_after_change(ifl_t *ifl, bool point_change) { keepalives_follow_lcp(ifl, point_change); }

void uppp_ifl_stop_keepalives(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr || !(pp->pp_lflags & PP_ADDED)) return;
  uppp_trace("%s.%d, stopping keepalives\n", devname(ifl), static_cast<int>(ifl->ifl_subunit));
  keepalives_off(ifl, pp);
}

uint32_t uppp_ifl_get_magicnum(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return pp != nullptr ? pp->pp_magic : 0;
}

void uppp_ifl_set_linkup(ifl_t *ifl, int up) {
  bool on_unit = link_state_on_unit(ifl);
  ifd_t *d = dev(ifl);
  uint32_t before = on_unit ? ifl->ifl_status : d->ifd_status;
  uint32_t after = up ? before & ~UPPP_IFL_LINK_DOWN : before | UPPP_IFL_LINK_DOWN;
  if (on_unit) ifl->ifl_status = after;
  else d->ifd_status = after;
  if (before != after) {
    bool tell = up ? !(after & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN))
                   : !(before & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN | UPPP_IFL_LINK_DOWN));
    if (tell) announce_link(ifl);
  }
  // A bundle member follows in its bundle.
  if (struct ppp_ifl *pp = ppp_ifl_of(ifl); pp != nullptr && (pp->pp_lflags & PP_BUNDLED)) uppp_linkstate_op(ifl, !up);
}

void uppp_ifl_set_l1ready(ifl_t *ifl, int ready) {
  if (struct ppp_ifl *pp = ppp_ifl_of(ifl)) pp->pp_l1ready = ready ? 1 : 0;
}

// The device's configuration changed under the unit: what it voids is
// cleared. True when a device link-down state was lifted.
bool uppp_ifl_handle_ifd_modifications(ifl_t *ifl) {
  ifd_t *d = dev(ifl);
  bool lifted = (d->ifd_status & UPPP_IFD_LINK_DOWN) != 0;
  d->ifd_status &= ~UPPP_IFD_LINK_DOWN;
  uppp_ifl_stop_keepalives(ifl);
  uint32_t before = ifl->ifl_status;
  ifl->ifl_status &= ~(UPPP_IFL_LINK_DOWN | UPPP_IFL_LOOPBACK);
  if (!link_state_on_unit(ifl) && (d->ifd_status & UPPP_IFD_LOOPBACK)) {
    d->ifd_status &= ~UPPP_IFD_LOOPBACK;
    ifd_change(d, kDeviceChange);
  }
  if (before != ifl->ifl_status) ifl_change(ifl, kUnitChange);
  return lifted;
}

int uppp_ifl_reset_ka(ifl_t *ifl, ifd_t *ifd, uint32_t flags) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr || no_ppp(ifl)) return 0;
  ifd_t *d = dev(ifl);
  int result = 0;
  if (flags & 0x1) {
    uppp_ifl_stop_keepalives(ifl);
    pp->pp_missed = pp->pp_up_echoes = 0;
    pp->pp_ka_sent = pp->pp_ka_sent_time = pp->pp_echo_replies = pp->pp_echo_reply_time = 0;
    if (ifl->ifl_status & UPPP_IFL_LINK_DOWN) {
      ifl->ifl_status &= ~UPPP_IFL_LINK_DOWN;
      ifl_change(ifl, kUnitChange);
    }
    if (d->ifd_status & UPPP_IFD_LINK_DOWN) {
      d->ifd_status &= ~UPPP_IFD_LINK_DOWN;
      result = 2;
      agg_linkstate_ifd_change(d);
    }
  } else if ((flags & 0x10) && !(d->ifd_status & (UPPP_IFD_ADMIN_DOWN | UPPP_IFD_HARDDOWN | UPPP_IFD_DOWN)) &&
             !(ifl->ifl_status & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN))) {
    uppp_ifl_start_keepalives(ifl);
  }
  if (ifd != nullptr && (flags & 0x4) && uppp_ifl_handle_ifd_modifications(ifl)) result = 2;
  return result;
}

int uppp_ifl_handle_flags(ifl_t *ifl, uint32_t mask, uint32_t flags) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr) return 0;
  int error = 0;
  int unit = static_cast<int>(ifl->ifl_subunit);
  if (mask & UPPP_IFL_HARDDOWN) {
    if (flags & UPPP_IFL_HARDDOWN) {
      uppp_trace("%s.%d, HARDDOWN got set\n", devname(ifl), unit);
      if (pp->pp_lflags & PP_BUNDLED) uppp_link_op(ifl, 3);
    } else {
      uppp_trace("%s.%d, HARDDOWN got cleared\n", devname(ifl), unit);
      if (has_bundle(pp)) ifl_change(ifl, kUnitChange);
      // No bundle (ENXIO, ENOENT) leaves the unit as it is.
      if (!(pp->pp_lflags & PP_BUNDLED)) {
        error = uppp_link_op(ifl, 1);
        if (error == ENXIO || error == ENOENT) error = 0;
      }
      if (pp->pp_lflags & PP_BUNDLED) uppp_linkstate_op(ifl, 0);
      if (dev(ifl)->ifd_status & UPPP_IFD_ADMIN_DOWN)
        for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
          if (f->iff_flags & kIffHardDown) {
            f->iff_flags &= ~static_cast<uint64_t>(kIffHardDown);
            iff_change(f);
          }
    }
  }
  if (mask & (UPPP_IFL_ACFC | UPPP_IFL_PFC)) {
    uppp_trace("%s.%d, ACFC/PFC is set (0x%x)\n", devname(ifl), unit, flags & (UPPP_IFL_ACFC | UPPP_IFL_PFC));
    sppp_update_rnh(ifl);
  }
  if ((mask & UPPP_IFL_LOOPBACK) && !link_state_on_unit(ifl)) {
    ifd_t *d = dev(ifl);
    uint32_t was = d->ifd_status;
    if (flags & UPPP_IFL_LOOPBACK) d->ifd_status |= UPPP_IFD_LOOPBACK;
    else d->ifd_status &= ~UPPP_IFD_LOOPBACK;
    if (was != d->ifd_status) ifd_change(d, kDeviceChange);
  }
  return error;
}

// ---- unit life ----

int uppp_ifl_change_callback(ifl_t *ifl, uint32_t, uint32_t flags, int from_ifd) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr || (pp->pp_cisco & PP_CISCO_HDLC_MODE) || no_ppp(ifl)) return 0;
  // A change that newly takes the line or the unit down tells the peer.
  uint32_t was = from_ifd ? dev(ifl)->ifd_status : ifl->ifl_status;
  if (!(flags & UPPP_IFL_DOWN) || (was & UPPP_IFL_DOWN)) return 0;
  if (uppp_ifl_lcp_no_term_req(ifl, false)) return 0;
  uppp_trace("%s: Sending LCP_TERM_REQ for %s.%u\n", __func__, devname(ifl), ifl->ifl_subunit);
  send_term_req(ifl);
  return 0;
}

void uppp_ifl_change_flags(ifl_t *ifl, uint32_t flags, uint32_t *change) {
  (void)uppp_ifl_change_callback(ifl, 0, flags, 0);
  constexpr uint32_t kFollow = UPPP_IFL_ADMIN_DOWN | UPPP_IFL_DOWN;
  if ((ifl->ifl_status ^ flags) & kFollow) {
    ifl->ifl_status = (ifl->ifl_status & ~kFollow) | (flags & kFollow);
    *change |= kUnitChange;
  }
  // On a backup engine the active unit of a pair follows hard down too.
  if (!backup_engine() || ifl->ifl_redundancy == nullptr || !ifl_redundancy_is_active(ifl)) return;
  if (!((ifl->ifl_status ^ flags) & UPPP_IFL_HARDDOWN)) return;
  ifl->ifl_status = (ifl->ifl_status & ~UPPP_IFL_HARDDOWN) | (flags & UPPP_IFL_HARDDOWN);
  *change |= kUnitChange;
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr) return;
  if (!(flags & UPPP_IFL_HARDDOWN)) {
    if (!(pp->pp_lflags & PP_BUNDLED))
      (void)uppp_link_op(ifl, 1);
    else
      uppp_linkstate_op(ifl, 0);
  } else if (pp->pp_lflags & PP_BUNDLED) {
    (void)uppp_link_op(ifl, 3);
  }
}

int uppp_ifl_add(ifd_t *, ifl_t *ifl, uint32_t flags, const struct sppp_ka_values *v) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr) return ENOMEM;
  if (no_ppp(ifl)) {
    pp->pp_lcp_state = LCP_STATE_OPENED;
    return 0;
  }
  if (pp->pp_lcp_state == 0) pp->pp_lcp_state = LCP_STATE_INITIAL;
  if (backup_engine() && !(flags & 0x3)) ifl->ifl_status &= ~UPPP_IFL_HARDDOWN;
  ifd_t *d = dev(ifl);
  bool ready = true;
  if (d->ifd_kind == 6 && (d->ifd_media_type == 60 || (d->ifd_media_type == 93 && strncmp(d->ifd_name, "bc", 2) == 0)))
    ready = !(d->ifd_status & UPPP_IFD_ADMIN_DOWN);
  else if (d->ifd_kind == 7 && (d->ifd_media_type == 98 || d->ifd_media_type == 125))
    ready = !(d->ifd_status & 0xf);
  else if (d->ifd_kind == UPPP_IFD_KIND_DIALER)
    ready = is_ppp_runnable(ifl) ? true : (pp->pp_l1ready & 1) != 0;
  pp->pp_l1ready = ready ? 1 : 0;
  (void)uppp_ifl_keepalive_config(ifl, v, nullptr, nullptr);
  keepalives_follow_lcp(ifl, true);
  return 0;
}

bool uppp_ifl_lcp_no_term_req(ifl_t *ifl, bool deleting) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp != nullptr && pp->pp_no_term_req) return true;
  auto *r = static_cast<struct ifl_redundancy *>(ifl->ifl_redundancy);
  if (r == nullptr) return false;
  bool active = ifl_redundancy_is_active(ifl);
  return !(active && deleting && if_pfe_if_hw_present(dev(ifl)));
}

void uppp_ifl_delete(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr || no_ppp(ifl)) return;
  uppp_ifl_stop_keepalives(ifl);
  if (uppp_ifl_lcp_no_term_req(ifl, true))
    uppp_trace("%s: Skipped sending LCP_TERM_REQ for %s.%u\n", __func__, devname(ifl), ifl->ifl_subunit);
  else
    send_term_req(ifl);
  if (pp->pp_lflags & PP_BUNDLED) uppp_link_op(ifl, 3);
}

int uppp_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, uint32_t down) {
  if ((ifd->ifd_status & UPPP_IFD_DOWN) || (ifl->ifl_status & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN))) return 0;
  if (down) {
    kern_log(LOG_WARNING, "IFL %s.%u: Setting the TCC down status\n", ifd->ifd_name, ifl->ifl_subunit);
    ifl->ifl_status |= UPPP_IFL_TCC_DOWN;
    if (ifl->ifl_iffs == nullptr || !(ifl->ifl_iffs->iff_flags & kIffNoTccSignal)) {
      struct ppp_ifl *pp = ppp_ifl_of(ifl);
      if (pp != nullptr && (pp->pp_lflags & PP_CISCO_HDLC_MODE)) sppp_send_ooseq(ifl);
      else send_term_req(ifl);
    }
  } else {
    if (!(ifl->ifl_status & UPPP_IFL_TCC_DOWN)) return 0;
    kern_log(LOG_WARNING, "IFL %s.%u: Clearing the TCC down status\n", ifd->ifd_name, ifl->ifl_subunit);
    ifl->ifl_status &= ~UPPP_IFL_TCC_DOWN;
  }
  ifl_change(ifl, kUnitChange);
  return 0;
}

// ---- redundant pairs ----

bool uppp_ifl_can_switchover(ifl_t *local, ifl_t *redundant) {
  struct ppp_ifl *lp = ppp_ifl_of(local), *rp = ppp_ifl_of(redundant);
  auto *lr = static_cast<struct ifl_redundancy *>(local->ifl_redundancy);
  auto *rr = static_cast<struct ifl_redundancy *>(redundant->ifl_redundancy);
  bool ok = lp != nullptr && rp != nullptr && lr != nullptr && rr != nullptr && ifl_redundancy_is_active(local) &&
            !ifl_redundancy_is_active(redundant) &&
            !(local->ifl_status & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN | UPPP_IFL_LINK_DOWN)) &&
            !(dev(local)->ifd_status & UPPP_IFD_LINK_DOWN) && !(dev(redundant)->ifd_status & UPPP_IFD_HARDDOWN) &&
            !(rp->pp_lflags & PP_BUNDLE_UP) && rp->pp_lcp_state == LCP_STATE_INITIAL;
  if (ppp_debug && lp != nullptr && rp != nullptr)
    uppp_trace("%s: ifd_link %d, Local IFL %s.%u, Active %d, ifl_flags 0x%x, ifd_flags 0x%x, pp_lflags 0x%x, LCP state "
          "%d, Redundant IFL %s.%u, Active %d, ifl_flags 0x%x, ifd_flags 0x%x, pp_lflags 0x%x, LCP state %d, "
          "result %d\n",
          __func__, link_state_on_unit(local) ? 0 : 1, devname(local), local->ifl_subunit,
          ifl_redundancy_is_active(local), local->ifl_status, dev(local)->ifd_status, lp->pp_lflags,
          lp->pp_lcp_state, devname(redundant), redundant->ifl_subunit, ifl_redundancy_is_active(redundant),
          redundant->ifl_status, dev(redundant)->ifd_status, rp->pp_lflags, rp->pp_lcp_state, ok);
  return ok;
}

int uppp_ifl_perform_switchover(ifl_t *local, ifl_t *redundant) {
  struct ppp_ifl *lp = ppp_ifl_of(local), *rp = ppp_ifl_of(redundant);
  if (lp == nullptr || rp == nullptr) return EINVAL;
  UPPP_ASSERT(!(rp->pp_lflags & PP_BUNDLED), "!(redundant_ppp_ifl->pp_lflags & PP_BUNDLED)");
  // The redundant unit takes the local one's hard-down and compression
  // flags, with their consequences.
  constexpr uint32_t kMoved = UPPP_IFL_HARDDOWN | UPPP_IFL_ACFC | UPPP_IFL_PFC;
  redundant->ifl_status = (redundant->ifl_status & ~kMoved) | (local->ifl_status & kMoved);
  if (int e = uppp_ifl_handle_flags(redundant, kMoved, redundant->ifl_status); e != 0) {
    kern_log(LOG_CRIT, "%s: Flags change on IFL %s.%u failed with error %d\n", __func__, devname(redundant),
             redundant->ifl_subunit, e);
    return e;
  }
  if (lp->pp_lflags & PP_BUNDLED) {
    uppp_link_op(local, 3);
    lp->pp_lflags &= ~(PP_BUNDLED | PP_BUNDLE_UP);
  }
  if ((lp->ppp_mflags & UPPP_KA_DISABLED) != (rp->ppp_mflags & UPPP_KA_DISABLED)) {
    kern_log(LOG_CRIT,
             "%s: Keepalive configuration is different on peers - Local IFL %s.%u, ppp_mflags 0x%x, Redundant IFL "
             "%s.%u, ppp_mflags 0x%x\n",
             __func__, devname(local), local->ifl_subunit, lp->ppp_mflags, devname(redundant),
             redundant->ifl_subunit, rp->ppp_mflags);
    return EINVAL;
  }
  UPPP_ASSERT(!(rp->pp_lflags & PP_ADDED), "!(redundant_ppp_ifl->pp_lflags & PP_ADDED)");
  uppp_ifl_stop_keepalives(local);

  // The negotiated state moves; each unit keeps its own bundle binding.
  std::swap(*lp, *rp);
  // What ties a record to its unit and the keepalive list stays.
  std::swap(lp->pp_ifl, rp->pp_ifl);
  std::swap(lp->pp_next, rp->pp_next);
  std::swap(lp->pp_prev, rp->pp_prev);
  std::swap(lp->pp_expire, rp->pp_expire);
  std::swap(lp->pp_lflags, rp->pp_lflags);
  std::swap(lp->pp_bundle_name, rp->pp_bundle_name);
  std::swap(lp->pp_failover, rp->pp_failover);
  if (local->ifl_encap == 12) {
    uint32_t l = local->ifl_status & UPPP_IFL_LINK_DOWN, r = redundant->ifl_status & UPPP_IFL_LINK_DOWN;
    local->ifl_status = (local->ifl_status & ~UPPP_IFL_LINK_DOWN) | r;
    redundant->ifl_status = (redundant->ifl_status & ~UPPP_IFL_LINK_DOWN) | l;
  }
  rp->pp_missed = 0;
  auto *lr = static_cast<struct ifl_redundancy *>(local->ifl_redundancy);
  auto *rr = static_cast<struct ifl_redundancy *>(redundant->ifl_redundancy);
  lr->ifr_state = IFL_REDUNDANCY_STANDBY;
  lr->ifr_working_status = 0;
  rr->ifr_state = 1;
  rr->ifr_working_status = 1;
  constexpr uint32_t kTaken = 0x600001;
  redundant->ifl_status = (redundant->ifl_status & ~kTaken) | (local->ifl_status & kTaken);
  local->ifl_status = (local->ifl_status & ~(UPPP_IFL_ACFC | UPPP_IFL_PFC)) | UPPP_IFL_HARDDOWN;
  if (!(rp->ppp_mflags & UPPP_KA_DISABLED)) uppp_ifl_start_keepalives(redundant);
  ifl_change(redundant, 16);
  return 0;
}

void uppp_ifl_active_wait_timeout(ifl_t *ifl) {
  auto *r = static_cast<struct ifl_redundancy *>(ifl->ifl_redundancy);
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (r == nullptr || pp == nullptr || ifl_redundancy_is_active(ifl) || ifl_get_redundant_ifl(ifl) != nullptr) return;
  r->ifr_state = 1;
  r->ifr_working_status = 3;
  pp->pp_lcp_state = LCP_STATE_INITIAL;
  uppp_trace("%s: IFL %s.%u has become active after active IFL wait timeout\n", __func__, devname(ifl), ifl->ifl_subunit);
  ifl_change(ifl, 16);
}

uint32_t uppp_get_mru(ifl_t *ifl) {
  ifd_t *d = ifl != nullptr ? dev(ifl) : nullptr;
  if (d == nullptr) return 0;
  auto less = [&](uint32_t n) { return d->ifd_mtu > n ? d->ifd_mtu - n : 0; };
  constexpr uint32_t kAtmMru = 4470;  // what an ATM circuit carries at most
  switch (ifl->ifl_encap) {
    case 6: return less(6) < kAtmMru ? less(6) : kAtmMru;
    case 7: case 55: return less(10) < kAtmMru ? less(10) : kAtmMru;
    case 12: {
      // 2 to 4 address bytes, control and NLPID (and a pad after 3).
      uint32_t a = fr_ifl_dlci(ifl);
      if ((a >> 8) & 1) return less(6);
      if ((a >> 16) & 1) return less(7);
      return less(8);
    }
    case 63: return pppoe_get_mru(ifl);
    default: return less(4);
  }
}

// ---- what the routing socket's family messages ask ----


}  // extern "C"

extern "C" void uppp_trace(const char *fmt, ...) {
  if (!ppp_debug) return;
  char line[320];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  sppp_debug_stamp();
  kern_log(LOG_DEBUG, "%s", line);
}
