// ATM input: every AAL5 frame and management cell a driver receives. The
// VC names the unit; the unit's encapsulation says which header to take
// off and where the payload goes. OAM cells and ILMI frames go to their
// own queues; the ILMI queue's software interrupt hands them to ATM
// sockets.

#include "net/if_atm.h"

#include "net/if_ethersubr_ext.h"
#include "net/if_queue.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_vc.h"
#include "net/netisr.h"
#include "netinet/ip_recv.h"
#include "netinet6/ip6_recv.h"
#include "nettag/tag_recv.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
extern struct ifqueue arpintrq;
int ccc_atm_input(ifl_t *ifl, struct mbuf *m);
int vpls_atm_input(ifl_t *ifl, struct mbuf *m);
int mlppp_atm_bl_input(ifl_t *ifl, struct mbuf *m);
}

struct ifqueue atm_ilmi_q, atm_oam_q;
int atm_max_intr_pkts = 50;
int atmoam_max_intr_pkts = 50;

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, atm, CTLFLAG_RW, nullptr, "ATM");
SYSCTL_INT(_net_link_atm, OID_AUTO, atm_max_intr_pkts, CTLFLAG_RW, &atm_max_intr_pkts, 0, "");
SYSCTL_INT(_net_link_atm, OID_AUTO, atmoam_max_intr_pkts, CTLFLAG_RW, &atmoam_max_intr_pkts, 0, "");

namespace {

// Encapsulation codes of ATM units.
enum : uint8_t {
  kSnapRouted = 2,
  kNlpidRouted = 3,
  kVcMuxRouted = 4,
  kPppVcMux = 6,
  kPppLlc = 7,
  kCcc = 9,
  kNlpid = 26,
  kCellRelay = 32,
  kCccTcc = 35,
  // The same value is kEncapEoa in if_atm_vc_interim.cc, where the outgoing bridged header is
  // built; the two must stay equal, or a unit would send one format and expect another.
  kEoa = 41,
  kCccVlan = 43,
  kVplsAtm = 53,
  kMlppp = 55,
  kCcc56 = 56,
  kPppoeAtm = 61,
  kVlanVciCcc = 72,
};

constexpr uint32_t kUnitHardDown = 0x1, kUnitDown = 0x2, kUnitLinkDown = 0x8;
// Tested against ifd_flags, whereas kUnitLinkDown has the same value but belongs to ifl_status;
// the two are not interchangeable.
constexpr uint16_t kIfdLinkDown = 0x8;
constexpr uint32_t kNullNh = 0;
// LLC aa aa 03 and a zero OUI. The two-byte EtherType follows at offset 6, so the whole header is
// 8 bytes long.
constexpr uint8_t kSnapHdr[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
constexpr uint8_t kEoaNoFcs[8] = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07};
constexpr uint8_t kEoaFcs[8] = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x01};
constexpr uint8_t kNlpidLlc[3] = {0xfe, 0xfe, 0x03};
// Frames of code 2 that start with this are dropped before the ISO test.
constexpr uint8_t kIsoReject[3] = {0xac, 0xac, 0x03};
bool atm_q_init;

// Null covers both a null device and a device without a table, so callers need one test here and
// then one for the operation they want.
const struct atm_ifd_ops *ops_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_atm_ops : nullptr; }

void strip(struct mbuf *m, int n) {
  // Callers pass differences such as dhl - 8, which can fall below zero. m_adj trims from the tail
  // when given a negative count, so without this test a short header would cost the frame its last
  // bytes.
  if (n > 0) m_adj(m, n);
}

// Each iftable entry is a table keyed by unit index, and an entry there means the unit has that
// family configured. The range test must come first, since af indexes the array.
bool has_family(const ifl_t *ifl, unsigned af) {
  uint32_t idx = ifl->ifl_index;
  return af < IF_NAF && iftable[af] != nullptr && itable32_lookup(iftable[af], &idx) != nullptr;
}

bool is_ppp_kind(uint8_t encap) { return encap == kPppVcMux || encap == kPppLlc || encap == kMlppp; }

// The memcpy calls let the counter sit at any alignment in the byte block. A negative delta works
// through unsigned wraparound: -1 becomes 2^64 - 1, and adding that lowers the count by one.
void add64(uint8_t *block, int off, int64_t delta) {
  uint64_t v;
  memcpy(&v, block + off, sizeof v);
  v += static_cast<uint64_t>(delta);
  memcpy(block + off, &v, sizeof v);
}

// The counts of one received frame, added and, for a dropped frame,
// taken back.
struct counted {
  ifl_t *ifl = nullptr;
  struct vpci_node *vn = nullptr;
  // Holds the length as it was before any header came off. The mbuf shrinks during parsing, so
  // taking the counts back by its current length would leave the removed header bytes in the
  // totals.
  int32_t len = 0;
  void apply(int sign) const {
    if (ifl->ifl_stats != nullptr) {
      add64(ifl->ifl_stats, IFSTAT_IBYTES, sign * static_cast<int64_t>(len));
      add64(ifl->ifl_stats, IFSTAT_IPACKETS, sign);
    }
    if (uint8_t *vs = vn->vn_vc.ifvc_stats[IFVC_STATS_CUR]) {
      add64(vs, IFSTAT_IBYTES, sign * static_cast<int64_t>(len));
      add64(vs, IFSTAT_IPACKETS, sign);
    }
  }
};

// Frames dropped after counting: the counts go back and the device counts
// a frame of an unknown or unconfigured protocol.
int unknown(ifd_t *ifd, const counted &c, struct mbuf *m, int result = 0) {
  c.apply(-1);
  ifd->ifd_noproto++;
  if (m != nullptr) m_freem(m);
  return result;
}

// Step 10: a full queue takes the counts back and refuses the frame.
int enqueue(struct ifqueue *q, int isr, const counted &c, struct mbuf *m) {
  // The mutex test comes first so that a queue nobody has set up yet refuses the frame instead of
  // locking an uninitialized mutex. The mbuf is consumed on either path, so callers must not touch
  // it after this returns.
  if (!mtx_initialized(&q->ifq_mtx) || ifq_enqueue(q, m) != 0) {
    c.apply(-1);
    q->ifq_drops++;
    m_freem(m);
    return ENOBUFS;
  }
  netisr_schedule(isr);
  return 0;
}

// An ISO PDU by its NLPID.
bool iso_nlpid(uint8_t b) { return b == 0x81 || b == 0x82 || b == 0x83; }

int routed_snap(ifd_t *ifd, const counted &c, struct mbuf *m, int dhl) {
  // dhl includes the 8 bytes of LLC/SNAP, so this leaves that header at the front for the compare:
  // with dhl 12, 4 bytes go and aa aa 03 is at offset 0. The length test then demands at least one
  // byte beyond the header.
  strip(m, dhl - 8);
  if (m->m_pkthdr.len > 8 && m_contiguous(&m, 8) && memcmp(mtod(m, uint8_t *), kSnapHdr, 6) == 0) {
    switch (m_be16(m, 6)) {
      case 0x0800:
        if (!has_family(c.ifl, AF_INET)) break;
        strip(m, 8);
        ip_recv_input(m);
        return 0;
      case 0x86dd:
        if (!has_family(c.ifl, AF_INET6)) break;
        strip(m, 8);
        ip6_recv_input(m);
        return 0;
      case 0x8847:
      case 0x8848:
        // Tagged packets and ARP are passed on without a family test, unlike IPv4 and IPv6. ARP
        // also keeps its SNAP header.
        strip(m, 8);
        tag_recv_input(m);
        return 0;
      case 0x0806:
        (void)atm_arp(m, c.ifl, c.vn, 0, c.ifl->ifl_index);
        return 0;
      default:
        break;
    }
    return unknown(ifd, c, m);
  }
  // Reached with a null m when m_contiguous failed above; the ISO test below would dereference it.
  if (m == nullptr) return unknown(ifd, c, nullptr);
  // Not SNAP-encapsulated: an ISO PDU by the NLPID after its LLC header.
  if (m->m_pkthdr.len > 4 && m_contiguous(&m, 4) && memcmp(mtod(m, uint8_t *), kIsoReject, 3) != 0 &&
      iso_nlpid(mtod(m, uint8_t *)[3]) && has_family(c.ifl, AF_ISO))
    return enqueue(&esisintrq, NETISR_ISO, c, m);
  return unknown(ifd, c, m);
}

// Codes 3 and 26: the NLPID at nlpid_at, after a header of hlen bytes.
int routed_nlpid(ifd_t *ifd, const counted &c, struct mbuf *m, int dhl, bool llc) {
  strip(m, dhl - 4);
  // With LLC the frame starts fe fe 03 and the NLPID is byte 3; without it, the frame starts with
  // a single 03 and the NLPID is byte 1. So fe fe 03 cc and 03 cc both lead to IPv4 input.
  int min = llc ? 4 : 2, at = llc ? 3 : 1;
  bool ok = m->m_pkthdr.len > min && m_contiguous(&m, min) &&
            (llc ? memcmp(mtod(m, uint8_t *), kNlpidLlc, 3) == 0 : mtod(m, uint8_t *)[0] == 0x03);
  if (!ok) return unknown(ifd, c, m);
  uint8_t nlpid = mtod(m, uint8_t *)[at];
  if (nlpid == 0xcc && has_family(c.ifl, AF_INET)) {
    strip(m, min);
    ip_recv_input(m);
    return 0;
  }
  if (nlpid == 0x8e && has_family(c.ifl, AF_INET6)) {
    strip(m, min);
    ip6_recv_input(m);
    return 0;
  }
  // The bytes before the PDU stay on: the ISO queue gets the frame with its NLPID header, while
  // the IP paths above strip theirs.
  if (iso_nlpid(nlpid) && has_family(c.ifl, AF_ISO)) return enqueue(&esisintrq, NETISR_ISO, c, m);
  return unknown(ifd, c, m);
}

bool bridged_llc(const struct mbuf *m) {
  const uint8_t *p = mtod(m, const uint8_t *);
  return memcmp(p, kEoaNoFcs, 8) == 0 || memcmp(p, kEoaFcs, 8) == 0;
}

int eoa(ifd_t *ifd, const counted &c, struct mbuf *m, int fhl) {
  strip(m, fhl);
  // The 24 bytes are 8 of LLC/SNAP, 2 of padding and 14 of Ethernet header, which puts the
  // EtherType at 10 + 12 = 22.
  if (m->m_pkthdr.len > 24 && m_contiguous(&m, 24) && bridged_llc(m)) {
    uint16_t type = m_be16(m, 22);
    if (type == 0x0800 && has_family(c.ifl, AF_INET)) {
      strip(m, 24);
      ip_recv_input(m);
      return 0;
    }
    // ARP is queued with all 24 bytes in place, and only for a unit that has IPv4.
    if (type == 0x0806 && has_family(c.ifl, AF_INET)) return enqueue(&arpintrq, NETISR_ARP, c, m);
    kern_log(LOG_DEBUG, "%s: EOA: Unknown EOA packet\n", "atm_input");
  }
  return unknown(ifd, c, m);
}

int pppoe(ifd_t *ifd, const counted &c, struct mbuf *m, int fhl) {
  strip(m, fhl);
  if ((ifd->ifd_flags & 0x3) == 0 && m->m_pkthdr.len > 24 && m_contiguous(&m, 24) && bridged_llc(m)) {
    // Takes off the LLC/SNAP and padding but leaves the Ethernet header at the front for the PPPoE
    // code.
    strip(m, 10);
    pppoe_control_input(c.ifl, m);
    return 0;
  }
  kern_log(LOG_DEBUG, "%s: PPPoEoA: Unknown packet\n", "atm_input");
  return unknown(ifd, c, m);
}

bool opened(uint8_t state) { return state == PPP_STATE_OPENED; }

int ppp(ifd_t *ifd, const counted &c, struct mbuf *m, int fhl) {
  ifl_t *ifl = c.ifl;
  const char *name = ifd->ifd_name;
  // A VC-multiplexed unit has the PPP protocol field right after the frame header. The other kinds
  // carry 03 cf or fe fe 03 cf first; both are accepted, whichever of the two encapsulations is
  // configured.
  if (ifl->ifl_encap != kPppVcMux) {
    strip(m, fhl);
    if (!m_contiguous(&m, 2)) return unknown(ifd, c, m);
    uint16_t h = m_be16(m, 0);
    int len = m->m_pkthdr.len;
    if (h == 0x03cf) {
      if (len <= 4) {
        kern_log(LOG_DEBUG, "%s: atmppp: packet too small (%d).\n", name, len);
        m_freem(m);
        return 0;
      }
      strip(m, 2);
    } else if (h == 0xfefe) {
      // Four header bytes and the two-byte protocol make 6, so a frame of 6 has no payload and is
      // refused; 7 is the shortest that passes.
      if (len <= 6) {
        kern_log(LOG_DEBUG, "%s: atmpppllc: packet too small (%d).\n", name, len);
        m_freem(m);
        return 0;
      }
      strip(m, 4);
    } else {
      kern_log(LOG_DEBUG, "%s: atmppp: invalid packet header (0x%04x).\n", name, h);
      m_freem(m);
      return 0;
    }
  } else {
    strip(m, fhl);
  }
  if (!m_contiguous(&m, 2)) return unknown(ifd, c, m);
  uint16_t proto = m_be16(m, 0);
  struct ppp_ifl *pp = ifl->ifl_ppp;
  // LCP and the authentication protocols are queued before any state test, because they are what
  // brings the link up; waiting for an opened LCP would keep it from ever opening. The protocol
  // field stays on for the PPP code.
  switch (proto) {
    case 0xc021:
    case 0xc223:
    case 0xc023:
      return enqueue(&sppp_intrq, NETISR_PPP, c, m);
    default:
      break;
  }
  // Everything else waits for LCP, the network control protocols too.
  if (pp == nullptr || !opened(pp->pp_lcp_state)) return unknown(ifd, c, m);
  switch (proto) {
    case 0x8021:
    case 0x8057:
    case 0x8281:
    case 0x8023:
      return enqueue(&sppp_intrq, NETISR_PPP, c, m);
    default:
      break;
  }
  // Bundle members hand network traffic to the bundle before the unit's own NCP states are looked
  // at, with the protocol field still in front.
  if (ifl->ifl_encap == kMlppp && (pp->pp_lflags & PP_BUNDLED) &&
      (proto == 0x0021 || proto == 0x0023 || proto == 0x0057 || proto == 0x0281 || proto == 0x0283))
    return mlppp_atm_bl_input(ifl, m);
  // Placed after the control protocols, so a device whose link is flagged down still has its LCP
  // and NCP frames queued while network data is refused.
  if (ifd->ifd_flags & kIfdLinkDown) return unknown(ifd, c, m);
  switch (proto) {
    case 0x0021:
      if (!opened(pp->pp_ncp_state[PP_NCP_IPCP])) break;
      strip(m, 2);
      ip_recv_input(m);
      return 0;
    case 0x0057:
      if (!opened(pp->pp_ncp_state[PP_NCP_IPV6CP])) break;
      strip(m, 2);
      ip6_recv_input(m);
      return 0;
    case 0x0281:
    case 0x0283:
      if (!opened(pp->pp_ncp_state[PP_NCP_MPLSCP])) break;
      strip(m, 2);
      tag_recv_input(m);
      return 0;
    case 0x0023: {
      if (!opened(pp->pp_ncp_state[PP_NCP_OSINLCP])) break;
      // Up to three zero pad bytes may follow the protocol field.
      int want = m->m_pkthdr.len < 6 ? m->m_pkthdr.len : 6;
      if (!m_contiguous(&m, want)) return unknown(ifd, c, m);
      const uint8_t *p = mtod(m, const uint8_t *);
      int pad = 0;
      while (2 + pad < want && p[2 + pad] == 0) pad++;
      if (pad > 3) {
        if (ppp_debug) {
          struct timeval tv;
          microuptime(&tv);
          kern_log(LOG_ERR, "%3ld.%06ld ", static_cast<long>(tv.tv_sec % 100), static_cast<long>(tv.tv_usec));
          kern_log(LOG_ERR, "%s: atmppp ISO inp   : too many pad bytes!\n", name);
        }
        return unknown(ifd, c, m);
      }
      strip(m, 2 + pad);
      return enqueue(&esisintrq, NETISR_ISO, c, m);
    }
    default:
      break;
  }
  return unknown(ifd, c, m);
}

struct rx_header {
  uint32_t cookie = 0;
  uint32_t mgmt = 0;
};

// The channel cookie and the management indicator of a received frame.
rx_header read_header(ifd_t *ifd, struct mbuf *m) {
  rx_header h;
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->key_from != nullptr) {
    // Zeroed beforehand because the results of key_from are ignored: if it writes nothing, the
    // cookie and the indicator read as zero.
    uint8_t cookie[4] = {};
    uint16_t mgmt = 0;
    (void)o->key_from(ifd, 0, 0, m, ATM_KEY_RXCOOKIE, cookie);
    (void)o->key_from(ifd, 0, 0, m, ATM_KEY_MGMT, &mgmt);
    h.cookie = atm_cookie_word(cookie);
    h.mgmt = mgmt;
  } else if (m->m_len >= 4) {
    // Without key_from the first four bytes are taken as the cookie and mgmt stays 0, so frames of
    // such a device never reach the management queues.
    h.cookie = atm_cookie_word(mtod(m, uint8_t *));
  }
  return h;
}

}  // namespace

extern "C" {

void atm_queues_init(void) {
  // Until this has run, enqueue refuses frames for both queues and atm_mgmt_drain returns at once.
  // Later calls do nothing, so the mutexes are initialized once.
  if (atm_q_init) return;
  atm_q_init = true;
  mtx_init(&atm_ilmi_q.ifq_mtx, "atm_ilmi_q", nullptr, MTX_DEF);
  atm_ilmi_q.ifq_maxpkts = 100;
  atm_ilmi_q.ifq_maxlen = 51200;
  mtx_init(&atm_oam_q.ifq_mtx, "atm_oam_q", nullptr, MTX_DEF);
  atm_oam_q.ifq_maxpkts = 200;
  atm_oam_q.ifq_maxlen = 12000;
}

unsigned atm_timestamp(void) {
  struct timeval tv;
  microuptime(&tv);
  // Uptime in tenths of a second: 12 s and 340000 us give 120 + 3 = 123.
  return static_cast<unsigned>(tv.tv_sec * 10 + tv.tv_usec / 100000);
}

// Takes ownership of m whatever the result. fhl is the driver's frame header length and dhl the
// device's header length including encapsulation; each handler gets the one its parsing starts
// from.
int atm_input(ifd_t *ifd, struct mbuf *m) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  int fhl = o != nullptr && o->frame_hdr_len != nullptr ? o->frame_hdr_len(ifd) : 0;
  struct aifd *a = atm_aifd(ifd);
  rx_header h = read_header(ifd, m);
  struct vpci_node *vn = nullptr;
  ifl_t *ifl = atm_vpci_find(ifd, h.cookie, nullptr, &vn, 1);
  if (ifl == nullptr || vn == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  if (o != nullptr && o->vc_usable != nullptr && o->vc_usable(ifd, 0, vn) == 0) {
    m_freem(m);
    return ENETDOWN;
  }
  bool ppp_kind = is_ppp_kind(ifl->ifl_encap);
  uint32_t st = ifl->ifl_status;
  // Unit-down drops everything. Hard-down spares PPP units and management frames, so 0x1 with mgmt
  // set passes. Link-down spares PPP units only, so 0x8 drops management frames of the others.
  // Frames refused here have not been counted yet.
  if ((st & kUnitDown) || ((st & kUnitHardDown) && !ppp_kind && h.mgmt == 0) ||
      ((st & kUnitLinkDown) && !ppp_kind)) {
    m_freem(m);
    return ENETDOWN;
  }
  counted c{ifl, vn, m->m_pkthdr.len};
  c.apply(1);
  if (h.mgmt != 0) {
    // Management frames carry the device index, not the unit's, because atm_mgmt_drain looks the
    // device up from this field. They are queued unstripped, so the cookie can be read from them
    // again there.
    m->m_pkthdr.rcvif = ifd->ifd_index;
    if (ifl->ifl_subunit == ATM_ILMI_UNIT && (vn->vn_flags & ATM_VN_ILMI))
      return enqueue(&atm_ilmi_q, NETISR_ATM, c, m);
    return enqueue(&atm_oam_q, NETISR_OAM, c, m);
  }
  m->m_pkthdr.rcvif = ifl->ifl_index;
  m->m_pkthdr.nh_idx = kNullNh;
  int dhl = a->aifd_hdrlen;
  switch (ifl->ifl_encap) {
    case kSnapRouted:
      return routed_snap(ifd, c, m, dhl);
    case kNlpidRouted:
      return routed_nlpid(ifd, c, m, dhl, true);
    case kNlpid:
      return routed_nlpid(ifd, c, m, dhl, false);
    case kVcMuxRouted:
      // Nothing in the frame names the protocol here; the circuit itself implies IPv4, so the
      // family test is the only check before the header comes off.
      if (!has_family(ifl, AF_INET)) return unknown(ifd, c, m);
      strip(m, dhl);
      ip_recv_input(m);
      return 0;
    case kPppVcMux:
    case kPppLlc:
    case kMlppp:
      return ppp(ifd, c, m, fhl);
    case kCcc:
    case kCccTcc:
    case kCccVlan:
    case kCcc56:
      // Cross-connect and VPLS units receive the frame with its headers still on.
      return ccc_atm_input(ifl, m);
    case kVplsAtm:
      return vpls_atm_input(ifl, m);
    case kEoa:
      return eoa(ifd, c, m, fhl);
    case kPppoeAtm:
      return pppoe(ifd, c, m, fhl);
    case kCellRelay:
      kern_log(LOG_WARNING, "ATM:(%s.%d) received packet on ifl with atm-ccc-cell-relay encaps\n", ifd->ifd_name,
               static_cast<int>(ifl->ifl_subunit));
      m_freem(m);
      return EPROTONOSUPPORT;
    case kVlanVciCcc:
      kern_log(LOG_WARNING, "IFL %s.%d received packet with 'vlan-vci-ccc' encapsulation; dropping it.\n",
               ifd->ifd_name, static_cast<int>(ifl->ifl_subunit));
      m_freem(m);
      return EPROTONOSUPPORT;
    default:
      return unknown(ifd, c, m, EPROTONOSUPPORT);
  }
}

void atm_mgmt_drain(struct ifqueue *q, int isr, int max, void (*deliver)(ifd_t *, ifl_t *, struct vpci_node *,
                                                                     struct mbuf *, uint32_t)) {
  if (!atm_q_init) return;
  int count = 0;
  for (;;) {
    // Only the dequeue is done under the lock; deliver runs without it, so input can go on
    // queueing meanwhile.
    mtx_lock(&q->ifq_mtx);
    struct mbuf *m = ifq_dequeue(q);
    if (q->ifq_len < 0) kern_log(LOG_ERR, "ifq_len? %d", q->ifq_len);
    mtx_unlock(&q->ifq_mtx);
    if (m == nullptr) return;
    ifd_t *ifd = ifd_lookup_index(m->m_pkthdr.rcvif);
    if (ifd == nullptr || reinterpret_cast<uintptr_t>(ifd) == 0xdeadbeef || atm_aifd(ifd) == nullptr) {
      m_freem(m);
    } else {
      rx_header h = read_header(ifd, m);
      // With subchannels the low half is cleared before the lookup, and deliver gets the masked
      // value too: 0x00640003 becomes 0x00640000.
      if (atm_aifd(ifd)->aifd_subchan != 0) h.cookie &= 0xffff0000u;
      struct vpci_node *vn = nullptr;
      ifl_t *ifl = atm_vpci_find(ifd, h.cookie, nullptr, &vn, 1);
      if (ifl == nullptr || vn == nullptr) {
        atm_aifd(ifd)->aifd_unknown_vc++;
        m_freem(m);
      } else if ((ifl->ifl_status & kUnitHardDown) || (ifl->ifl_status & (kUnitDown | kUnitLinkDown)) == 0) {
        deliver(ifd, ifl, vn, m, h.cookie);
      } else {
        m_freem(m);
      }
    }
    // The test follows the handling, and freed frames count as well: with max 50, the 51st frame
    // is still handled before the loop stops.
    if (++count > max) {
      netisr_rate_exceeded(isr);
      return;
    }
  }
}

void atm_intr(struct mbuf *) {
  atm_mgmt_drain(&atm_ilmi_q, NETISR_ATM, atm_max_intr_pkts,
                 [](ifd_t *ifd, ifl_t *ifl, struct vpci_node *vn, struct mbuf *m, uint32_t) {
                   const struct atm_ifd_ops *o = ops_of(ifd);
                   int len = 0;
                   if (o != nullptr && o->hdr_op != nullptr) (void)o->hdr_op(ifd, ifl, vn, m, ATM_HDR_SOCKET, &len);
                   // The device index, in host byte order, overwrites the first four bytes of the
                   // frame. If the first mbuf holds fewer than four, the frame goes on without it.
                   if (m->m_len >= 4) {
                     uint32_t word = ifd->ifd_index;
                     memcpy(mtod(m, uint8_t *), &word, 4);
                   }
                   atm_usr_response(ifd, m, vn->vn_vc.ifvc_vcdlci, 0);
                 });
}

}  // extern "C"
