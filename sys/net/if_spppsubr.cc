// Synchronous PPP and Cisco HDLC on serial devices. The kernel runs no PPP
// negotiation: received PPP frames of opened protocols go straight to the
// network inputs, control frames wait on the "ppp" software interrupt's
// queue for the PPP daemon (through the user-space PPP layer), and the
// daemon reports the states it negotiated back into the unit's record.
// Cisco HDLC units check their line with SLARP keepalives, which the
// kernel sends and answers itself. One sorted list and one timeout drive
// the keepalives of every PPP and Cisco HDLC unit.
//
// Configuration, timers, input dispatch and the software interrupt run
// under Giant; sppp_intrq has its own mutex.

#include "net/if_spppsubr.h"

#include "net/if_dialer.h"
#include "net/if_dev.h"
#include "net/if_uppp_options.h"
#include "net/if_family.h"
#include "net/if_ml.h"
#include "net/if_mlsubr.h"
#include "net/if_ppp.h"
#include "net/if_pred.h"
#include "net/if_sppp.h"
#include "net/if_uppp.h"
#include "net/if_uppp_state.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/netisr.h"
#include "net/raw_if.h"
#include "net/rt_nexthop.h"
#include "netinet/in_sppp.h"
#include "netinet/in_var.h"
#include "netinet/ip_recv.h"
#include "netinet/ml_member.h"
#include "netinet6/ip6_recv.h"
#include "netccc/ccc.h"
#include "netiso/iso_sppp.h"
#include "netpfe/if_ci.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_sa.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_recv.h"
#include "nettag/tag_ppp.h"
#include "netinet6/in6_sppp.h"
#include "platform/qrv_syscaps.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
int ppp_debug;
// The frame budget for one run of sppp_softintr. The check comes after a frame is handled and
// compares with "greater than", so a value of 50 lets 51 frames through before the run gives up.
int sppp_max_intr_pkts = 50;
// How many keepalives carrying the unit's own sequence number are tolerated before the line counts
// as looped. At 1, the first one makes cisco_keepalive change the number and the second shuts the
// line down.
int sppp_max_loop_cnt = 1;
struct ifqueue sppp_intrq;
// Head of a circular, doubly linked list sorted by pp_expire, soonest first. The head is a
// sentinel and not a unit: its links alone matter, and a list whose head points at itself is
// empty.
struct ppp_ifl sppp_list;
// Uptime in tenths of a second at which the outstanding timeout is due. Zero means that no timeout
// is outstanding, so it also tells whether sppp_keepalive_expire_thandle may be cancelled.
uint32_t sppp_expire_time;
}

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, ppp, CTLFLAG_RW, nullptr, "PPP");
SYSCTL_INT(_net_link_ppp, OID_AUTO, sppp_max_intr_pkts, CTLFLAG_RW, &sppp_max_intr_pkts, 0, "");
SYSCTL_INT(_net_link_ppp, OID_AUTO, debug, CTLFLAG_RW, &ppp_debug, 0, "PPP debug option");
SYSCTL_INT(_net_link_ppp, OID_AUTO, loop_thresh, CTLFLAG_RW, &sppp_max_loop_cnt, 0, "");

namespace {

constexpr uint8_t kEncapApsPpp = 17;      // a container unit running PPP
constexpr uint8_t kContainerKindAps = 1;  // the container device's option byte

constexpr uint32_t kQueueBytes = 25000, kQueuePkts = 250;
// The request flags a unit accepts. The backup mask adds the bits 0x601009, among them
// kFlagsBackupOnly, so those bits are dropped from a request on an engine that is not a replica.
constexpr uint32_t kFlagMask = 0xF91EACD6, kFlagMaskBackup = 0xF97EBCDF;
constexpr uint32_t kFlagPtp = 0x10, kFlagToggle = 0x8000, kFlagsBackupOnly = 0x600000;
constexpr uint16_t kKaOptionBit = 0x2000;  // cleared in the device's option word by a keepalive failure
// The device's link-level record: type in its ninth octet, name length in
// its tenth, the name from its thirteenth.
constexpr uint8_t kSdlType = 8, kSdlNlen = 9, kSdlData = 12, kKaRecordType = 23;
constexpr int kDevKindByIndex = 56;  // units are named by the packet's receiving index
constexpr uint8_t kDialerClass = 27;

struct callout_handle sppp_keepalive_expire_thandle;

// Read afresh at each call, so a change of role takes effect at the next frame or timer run
// without any setup here.
bool backup() { return qrv_cap_p->replica != 0; }
bool cisco(const struct ppp_ifl *pp) { return (pp->pp_cisco & PP_CISCO_HDLC_MODE) != 0; }
uint8_t link_of(const ifd_t *ifd) { return ifd->ifd_media.ifd_link; }

uint32_t be32at(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Tenths of a second of uptime: the time base of the keepalive list.
uint32_t now_tenths() {
  // Uptime is used because a step of the wall clock must not move the expiries already on the
  // list. An uptime of 12.34 seconds gives 123.
  struct timeval tv;
  getmicrouptime(&tv);
  return static_cast<uint32_t>(tv.tv_sec * 10 + tv.tv_usec / 100000);
}

// The first expiry and the period of a unit: 0.75 to 1.25 of its interval.
uint32_t spread(uint32_t interval) {
  // The result is in tenths while the interval is in seconds. An interval of 10 gives 50 + 25 +
  // 0..49, which is 75 to 124 tenths. The random part keeps units configured together from all
  // expiring together. Zero is returned early because the modulus would otherwise be zero.
  if (interval == 0) return 0;
  return 5 * interval + 10 * interval / 4 + static_cast<uint32_t>(random() % (5 * interval));
}

// The product is formed in 64 bits, since tenths times hz can exceed 32 bits. With hz at 100, 75
// tenths are 750 ticks.
int tenths_to_ticks(uint32_t tenths) { return static_cast<int>(static_cast<uint64_t>(tenths) * hz / 10); }

void list_ready() {
  // A zeroed head has null links, which the insert and the timer would follow. Pointing it at
  // itself makes it a valid empty list, whichever of the callers comes first.
  if (sppp_list.pp_next == nullptr) sppp_list.pp_next = sppp_list.pp_prev = &sppp_list;
}

// The arguments are evaluated only while ppp_debug is set, so they must have no side effects the
// code relies on. The do/while form keeps an if/else around the macro intact.
#define PPP_DEBUG(...)      \
  do {                      \
    if (ppp_debug) {        \
      sppp_debug_stamp();   \
      kern_log(__VA_ARGS__); \
    }                       \
  } while (0)

const char *reason_text(uint32_t reason) {
  // The reason is compared as a whole, so a combination of bits reads as "unknown".
  switch (reason) {
    case SPPP_HARDDOWN: return "hard down";
    case SPPP_DOWN: return "down";
    case SPPP_ADMINDOWN: return "admin down";
    case SPPP_LINKDOWN: return "link down";
    default: return "unknown";
  }
}

void count_noproto(ifd_t *ifd, struct mbuf *m) {
  ifd->ifd_noproto++;
  m_freem(m);
}

// Appends a control frame to the software interrupt's queue.
void queue_control(ifd_t *ifd, struct mbuf *m) {
  // A failed enqueue leaves the frame with this function, which must free it. The drop counter is
  // shared with the queue and so is changed under its mutex, which the inner block releases before
  // logging and freeing.
  if (ifq_enqueue(&sppp_intrq, m) != 0) {
    {
      mtx_guard g(&sppp_intrq.ifq_mtx);
      sppp_intrq.ifq_drops++;
    }
    PPP_DEBUG(LOG_ERR, "%s: protocol queue overflow\n", ifd->ifd_name);
    m_freem(m);
    return;
  }
  netisr_schedule(NETISR_PPP);
}

// The PPP header of a received frame: its length with the protocol field,
// and the protocol; false when the frame holds no more than that.
struct ppp_header {
  int acf;    // 2 when FF 03 leads the frame, else 0
  int hdrlen; // acf and the protocol field
  uint16_t proto;
};
// On false the caller must look at *mp: null means that m_pullup failed and has already freed the
// frame, otherwise the caller still owns it. The pointer is also replaced on success when the
// pullup moved the data, so older copies of it must not be used.
bool parse_ppp(struct mbuf **mp, ppp_header *h) {
  struct mbuf *m = *mp;
  const int len = m->m_pkthdr.len;
  // Four octets cover the longest header, FF 03 and a two-octet protocol. A shorter frame is
  // pulled up only to its own length, because asking for more than it holds would make m_pullup
  // fail and free it.
  const int want = len < 4 ? len : 4;
  if (m->m_len < want && (m = *mp = m_pullup(m, want)) == nullptr) return false;
  const uint8_t *p = mtod(m, const uint8_t *);
  h->acf = len >= 2 && p[0] == 0xff && p[1] == 0x03 ? 2 : 0;
  if (len <= h->acf) return false;
  // PPP protocol numbers have an even first octet and an odd last one, so an odd octet here is a
  // protocol compressed to one octet. FF 03 00 21 gives acf 2, protocol 0x0021 and hdrlen 4; a
  // frame starting with 21 gives acf 0, the same protocol and hdrlen 1.
  if (p[h->acf] & 1) {
    h->proto = p[h->acf];
    h->hdrlen = h->acf + 1;
  } else {
    if (len <= h->acf + 1) return false;
    h->proto = static_cast<uint16_t>(p[h->acf] << 8 | p[h->acf + 1]);
    h->hdrlen = h->acf + 2;
  }
  // A header with nothing behind it is refused, so the later code can count on at least one octet
  // of payload.
  return len > h->hdrlen;
}

// Control protocols, queued for the daemon starting at their protocol field.
bool is_control(uint16_t proto) {
  switch (proto) {
    case PPP_LCP: case PPP_CHAP: case PPP_PAP: case PPP_IPCP: case PPP_IPV6CP: case PPP_MPLSCP: case PPP_OSINLCP:
      return true;
    default:
      return false;
  }
}

void queue_ppp_control(ifd_t *ifd, struct mbuf *m, const ppp_header &h) {
  // LCP never uses address compression: two octets go whatever they hold.
  m_adj(m, h.proto == PPP_LCP ? 2 : h.acf);
  queue_control(ifd, m);
}

// Data of an opened protocol to its input; false when the protocol is not
// a data protocol (the caller counts it), true when the frame is gone.
bool deliver_ppp_data(ifd_t *ifd, struct mbuf *m, const ppp_header &h, bool ipcp, bool ipv6cp, bool mplscp,
                      bool osinlcp) {
  switch (h.proto) {
    case PPP_IP:
      // Leaving the switch frees the frame and returns true, so a known protocol that is not open
      // is not counted as an unknown one.
      if (!ipcp) break;
      m_adj(m, h.hdrlen);
      ip_recv_input(m);
      return true;
    case PPP_IPV6:
      if (!ipv6cp) break;
      m_adj(m, h.hdrlen);
      ip6_recv_input(m);
      return true;
    case PPP_MPLS_UNI:
    case PPP_MPLS_MULTI:
      if (!mplscp) break;
      m_adj(m, h.hdrlen);
      tag_recv_input(m);
      return true;
    case PPP_OSI: {
      if (!osinlcp) break;
      // Up to three zero pad octets may sit between the protocol and the NLPID.
      int pad = 0;
      uint8_t b[4];
      const int avail = m->m_pkthdr.len - h.hdrlen;
      const int look = avail < 4 ? avail : 4;
      // The copy is limited to what the frame holds, since m_copydata must not run past the end of
      // the chain. Looking at four octets is enough to tell three pad octets, which are stripped
      // with the header, from four, which drop the frame.
      m_copydata(m, h.hdrlen, look, b);
      while (pad < look && b[pad] == 0) pad++;
      if (pad > 3) {
        PPP_DEBUG(LOG_ERR, "%s: sppp ISO inp   : too many pad bytes!\n", ifd->ifd_name);
        m_freem(m);
        return true;
      }
      m_adj(m, h.hdrlen + pad);
      esis_queue_input(m);
      return true;
    }
    default:
      return false;
  }
  m_freem(m);  // a data protocol whose control protocol is not opened
  return true;
}

// The unit's own sub-record of NCP states: an APS-container unit keeps its
// own, the others take the states the daemon wrote into the record.
bool opened(uint8_t state) { return state == PPP_STATE_OPENED; }

void ppp_short(ifd_t *ifd, const struct ppp_ifl *pp, int len) {
  // The states are printed as digits: the raw octets are control characters.
  PPP_DEBUG(LOG_ERR, "%s: sppp  inp (%c%c%c): packet too small (%d).\n", ifd->ifd_name, '0' + pp->pp_lcp_state,
            '0' + pp->pp_ncp_state[PP_NCP_IPCP], '0' + pp->pp_ncp_state[PP_NCP_OSINLCP], len);
}

// ---- the keepalive list ----

void list_insert(struct ppp_ifl *pp) {
  // The search runs backwards from the tail and stops at the first entry that is not later, or at
  // the sentinel. Inserting 110 into 100, 120 passes 120 and lands behind 100. Entries with equal
  // expiry keep the order in which they were inserted.
  struct ppp_ifl *after = sppp_list.pp_prev;
  while (after != &sppp_list && after->pp_expire > pp->pp_expire) after = after->pp_prev;
  pp->pp_prev = after;
  pp->pp_next = after->pp_next;
  after->pp_next->pp_prev = pp;
  after->pp_next = pp;
}

// The unit must be on the list, as its links are followed unchecked. PP_ADDED is left to the
// caller: the timer unlinks and reinserts a unit without touching the flag, while
// sppp_delifl_from_list clears it.
void list_unlink(struct ppp_ifl *pp) {
  pp->pp_prev->pp_next = pp->pp_next;
  pp->pp_next->pp_prev = pp->pp_prev;
  pp->pp_next = pp->pp_prev = nullptr;
}

void arm(uint32_t expire, uint32_t now) {
  // The old timeout is cancelled first so that a single one serves the whole list. An expiry
  // already in the past becomes zero ticks, where a plain unsigned subtraction would wrap to a
  // very long wait.
  if (sppp_expire_time != 0) untimeout(sppp_keepalive_expire_timer, nullptr, sppp_keepalive_expire_thandle);
  sppp_expire_time = expire;
  sppp_keepalive_expire_thandle =
      timeout(sppp_keepalive_expire_timer, nullptr, tenths_to_ticks(expire > now ? expire - now : 0));
}

// One unit's turn of the timer, after it was given its next expiry.
void keepalive_turn(ifl_t *ifl, struct ppp_ifl *pp) {
  ifd_t *ifd = ifl->ifl_dev;
  const bool ppp = is_ppp_ifl(ifl);
  if (!ppp) {
    if ((ifd->ifd_status & SPPP_HARDDOWN) && (ifd->ifd_status & SPPP_LOOPBACK) && !(pp->pp_lflags & PP_BUNDLED))
      ifd->ifd_status &= ~SPPP_LOOPBACK;
    // A Cisco unit in one of these states sends nothing and its miss count stands still, so it
    // can't be declared down for silence while keepalives are off.
    if ((ifl->ifl_status & SPPP_NOPPP_MODES) || (ifd->ifd_status & SPPP_NOPPP_MODES) ||
        (pp->ppp_mflags & PPP_MFLAG_NOKEEPALIVE) || (ifd->ifd_status & SPPP_DOWN))
      return;
  }
  if (sppp_is_tcc_down(ifl)) return;
  // The value 0xffff marks a unit already reported down, so the warning and the down call happen
  // once per outage. A received Cisco keepalive or reset_counts puts the count back to zero and
  // starts the watch again.
  if (pp->pp_missed != 0xffff) {
    const uint16_t before = pp->pp_missed++;
    // The comparison uses the count before the increment. With pp_ka_down at 3, three silent turns
    // only raise the count to 3 and the fourth takes the line down.
    if (before >= pp->pp_ka_down) {
      pp->pp_missed = 0xffff;
      kern_log(LOG_WARNING, "%s.%u down: no keepalive.\n", ifd->ifd_name, ifl->ifl_subunit);
      if (ppp) {
        uppp_ifl_set_linkup(ifl, 0);
      } else {
        sppp_down(ifl, SPPP_LINKDOWN);
        ifd->ifd_options &= static_cast<uint16_t>(~kKaOptionBit);
      }
    }
  }
  struct timeval tv;
  getmicrotime(&tv);
  if (!ppp) {
    // The number is advanced before sending, so pp_myseq is the number last sent. sppp_seq_ge
    // relies on that when it measures how far the peer's echo of it lags behind.
    pp->pp_myseq++;
    sppp_cisco_send(ifl, CISCO_KEEPALIVE, pp->pp_myseq, pp->pp_peerseq);
  } else if (pp->pp_lcp_state == PPP_STATE_OPENED) {
    // The identifier goes from 255 back to 128, not to 0, so once it has reached the upper half it
    // stays there.
    pp->pp_echo_id = pp->pp_echo_id == 255 ? 128 : static_cast<uint8_t>(pp->pp_echo_id + 1);
    uint8_t magic[4];
    // The payload of the LCP echo request, code 9, is the unit's magic number in network byte
    // order.
    put_be32(magic, uppp_ifl_get_magicnum(ifl));
    (void)uppp_cp_send(ifl, PPP_LCP, 9, pp->pp_echo_id, 4, magic, nullptr);
  } else {
    // A PPP unit whose LCP is not open sends no echo, so the sent counter and its time must stay
    // as they are.
    return;
  }
  pp->pp_ka_sent++;
  pp->pp_ka_sent_time = tv.tv_sec;
}

void reset_counts(struct ppp_ifl *pp) {
  // Clearing pp_missed also removes the 0xffff mark, without which keepalive_turn would no longer
  // watch the line.
  pp->pp_loopcount = 0;
  pp->pp_missed = 0;
  pp->pp_mismatch = 0;
  pp->pp_upcount = 0;
}

// ---- units ----

struct unit_kind {
  // One row ties a device's link value to the link type and encapsulation its unit gets, and tells
  // whether the unit runs Cisco HDLC. A link value without a row falls back to the first one.
  uint8_t link, link_type, encap;
  bool cisco;
};
constexpr unit_kind kUnitKinds[] = {
    {SPPP_LINK_PPP, 4, 17, false},
    {SPPP_LINK_PPP_TCC, 20, 37, false},
    {SPPP_LINK_CISCO, 5, 18, true},
    {SPPP_LINK_CISCO_TCC, 20, 38, true},
};
// Multilink PPP member links take the plain PPP row.
const unit_kind *kind_of(const ifd_t *ifd) {
  for (const unit_kind &k : kUnitKinds)
    if (k.link == link_of(ifd)) return &k;
  return &kUnitKinds[0];
}

// The keepalive values of the device's configuration record, when it carries them.
const struct sppp_ka_values *device_ka(const ifd_t *ifd, struct sppp_ka_values *out) {
  const auto *b = reinterpret_cast<const uint8_t *>(ifd->ifd_ka_addr);
  if (b == nullptr || b[kSdlType] != kKaRecordType) return nullptr;
  // The record's first octet is its total length, and the values must end within it. With a name
  // of 4 octets they start at offset 16, so the length must be at least 16 plus their size. A null
  // result makes sppp_ka_config_value use the defaults.
  if (kSdlData + b[kSdlNlen] + sizeof *out > b[0]) return nullptr;
  // Copied octet by octet because the offset depends on the name length and need not be aligned.
  memcpy(out, b + kSdlData + b[kSdlNlen], sizeof *out);
  return out;
}

// The unit must be off the device, or not yet attached, and off the keepalive list. The options
// are released while the PPP record still exists, and the record before the unit that points to
// it.
void free_unit(ifl_t *ifl) {
  if (struct ppp_ifl *pp = ifl->ifl_ppp) {
    uppp_ifl_free_options(ifl);
    free(pp, M_IFLOGICAL);
    ifl->ifl_ppp = nullptr;
  }
  free(ifl, M_IFLOGICAL);
}

// A device carries one unit, number 0. On success the unit is stored through out, which must not
// be null; on failure everything made so far is undone and out is left alone.
int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  if (ifl_find(ifd, 0) != nullptr) return EEXIST;
  const uint32_t flags = req->ilr_status & (backup() ? kFlagMaskBackup : kFlagMask);
  auto *ifl = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (ifl == nullptr) return ENOMEM;
  auto *pp = static_cast<struct ppp_ifl *>(malloc(sizeof(struct ppp_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (pp == nullptr) {
    free(ifl, M_IFLOGICAL);
    return ENOMEM;
  }
  pp->pp_ifl = ifl;
  ifl->ifl_ppp = pp;
  ifl->ifl_dev = ifd;
  uint32_t mtu = 0;
  // The settings start with a four-octet MTU, copied because the buffer may not be aligned. No
  // settings, or a value of zero, means the device's MTU.
  if (req->ilr_settings != nullptr) memcpy(&mtu, req->ilr_settings, 4);
  ifl->ifl_media_word = ifl->ifl_mtu = mtu != 0 ? mtu : ifd->ifd_mtu;
  const unit_kind *k = kind_of(ifd);
  uint32_t status = flags | kFlagPtp;
  ifl->ifl_link_type = k->link_type;
  ifl->ifl_encap = k->encap;
  if (k->cisco) pp->pp_cisco = PP_CISCO_HDLC_MODE;
  // A PPP unit starts hard down, as its line is not usable until it has been negotiated. The
  // exception is a plain PPP unit where the request or the device carries one of the
  // SPPP_NOPPP_MODES bits. Cisco units keep the state the request gave.
  if (link_of(ifd) == SPPP_LINK_PPP_TCC) status |= SPPP_HARDDOWN;
  if (!k->cisco && link_of(ifd) != SPPP_LINK_PPP_TCC) {
    if ((flags | ifd->ifd_status) & SPPP_NOPPP_MODES)
      status &= ~SPPP_HARDDOWN;
    else
      status |= SPPP_HARDDOWN;
  }
  ifl->ifl_status = status;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_byte_d = req->ilr_byte_d;
  ifl->ifl_lrid = req->ilr_lrid;
  patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
  // The check reads the device, the encapsulation and the PPP record, so it follows their setup.
  // It comes before ifl_attach so that a refusal needs nothing more than free_unit.
  if (!check_ppp_mtu(ifl)) {
    free_unit(ifl);
    return EINVAL;
  }
  pp->ppp_mflags = ifd->ifd_options;
  struct sppp_ka_values kv;
  const struct sppp_ka_values *ka = device_ka(ifd, &kv);
  if (int e = ifl_attach(ifd, ifl); e != 0) {
    free_unit(ifl);
    return e;
  }
  if (is_ppp_ifl(ifl)) {
    if (int e = uppp_ifl_add_handle_tlvs(ifl, req); e != 0) {
      // From here on the unit hangs on its device, so a failure must detach it before freeing it.
      ifl_detach(ifl);
      free_unit(ifl);
      return e;
    }
  }
  sppp_ifl_add_common(ifd, ifl, flags, ka);
  *out = ifl;
  return 0;
}

// On a backup engine a multilink PPP link takes the master's link next
// hop, link id and bundle values from the request being applied and is
// bound statically, joining its bundle when that allows; without valid
// values a statically bound link is unbound.
void mlppp_link_takes_replicated_values(ifl_t *ifl) {
  struct ppp_ifl *pp = ifl->ifl_ppp;
  if (pp == nullptr || pp->pp_bundle_name == nullptr || !is_mlppp_link_ifl(ifl)) return;
  ml_handle_link_nh_changes(ifl);
  uint32_t nh = 0;
  uint16_t id = ML_LINK_ID_NONE;
  ml_get_link_failover_params_from_rtcb(&nh, &id);
  // The next hop and link id read above are used only when the failover values are marked valid;
  // otherwise they merely appear in the trace.
  if (is_ml_link_failover_params_in_rtcb_valid()) {
    ifl->ifl_ml_nh_index = nh;
    ml_member_set_link_id(ifl, id);
    ml_get_bundle_failover_params_from_rtcb(ifl->ifl_ml_failover);
    if (ml_handle_static_bundling(nullptr, ifl, IFOP_ADD, 1) == 0 && !(pp->pp_lflags & PP_BUNDLED))
      (void)uppp_link_op(ifl, IFOP_ADD);
    return;
  }
  // A link that was not bound statically has nothing to undo here.
  if (!(pp->pp_lflags & ML_PP_STATIC)) return;
  if (ml_debug(ML_DBG_TRACE))
    kern_log(LOG_ERR, "%s: Invalid params from rtcb for interface ,(%d) %s, nh id %d, link id %d\n", "sppp_iflconfig",
             ifl->ifl_index, ifl->ifl_dev->ifd_name, nh, static_cast<int16_t>(id));
  (void)ml_handle_static_bundling(nullptr, ifl, IFOP_DELETE, 1);
}

// Every step adds its bits to one change word, so listeners are told once, after the unit has
// reached its final state. Nothing is announced when the word stays zero.
int unit_change(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req) {
  uint32_t change = 0;
  const bool ppp = is_ppp_ifl(ifl);
  if (ppp) {
    if (int e = uppp_ifl_change(ifl, req, &change); e != 0) return e;
    // A point change of a PPP unit ends here: flags, SNMP index and speed of the request are not
    // looked at.
    if (req->ilr_change & IFL_CHANGE_POINT) {
      if (change != 0) {
        agg_linkstate_ifl_change(ifl);
        ifl_change(ifl, change);
      }
      return 0;
    }
  }
  if (backup()) mlppp_link_takes_replicated_values(ifl);
  const uint32_t mask = backup() ? kFlagMaskBackup : kFlagMask;
  // The remaining request bits are ignored on a change. Hard down is accepted from a request only
  // on a backup engine, which follows the state it is told.
  const uint32_t taken = SPPP_DOWN | SPPP_ADMINDOWN | kFlagToggle |
                         (backup() ? SPPP_HARDDOWN | kFlagsBackupOnly : 0);
  const uint32_t flags = req->ilr_status & mask & taken;
  if ((ifl->ifl_status ^ flags) & kFlagToggle) {
    // Flipping the bit only when it differs makes it equal to the request. A status of 0x8010 and
    // a request without 0x8000 give 0x0010.
    ifl->ifl_status ^= kFlagToggle;
    change |= 1;
  }
  bool refresh = false;
  if (backup() && ((ifl->ifl_status ^ flags) & kFlagsBackupOnly)) {
    ifl->ifl_status = (ifl->ifl_status & ~kFlagsBackupOnly) | (flags & kFlagsBackupOnly);
    change |= 1;
    refresh = true;
  }
  if (ppp)
    uppp_ifl_change_flags(ifl, flags, &change);
  else
    sppp_ifl_change_common(ifl, flags, &change);
  // A zero index means that the request carries none, so the old one stays.
  if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
    ifl->ifl_snmp_index = req->ilr_snmp_index;
    change |= 0x20;
  }
  const uint64_t dev_speed =
      static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
  // A request without a speed selects the device's, so it also replaces a speed that an earlier
  // request had set.
  const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : dev_speed;
  if (speed != ifl->ifl_speed) {
    ifl->ifl_speed = speed;
    change |= 0x40;
  }
  if (change != 0) {
    agg_linkstate_ifl_change(ifl);
    ifl_change(ifl, change);
  }
  // The next hops are refreshed after the change was announced, and only when the backup-only bits
  // moved.
  if (refresh) sppp_update_rnh(ifl);
  return 0;
}

int unit_delete(ifd_t *ifd, ifl_t *ifl) {
  // The families must be gone first, since they and their addresses hang on the unit that is about
  // to be freed.
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  ifd->ifd_status &= ~SPPP_LOOPBACK;
  ml_handle_delete_from_link(ifl);
  sppp_ifl_delete_common(ifl);
  ifl_free_redundancy_state(ifl);
  // The kind is determined while the unit is still attached, because the answer is needed after
  // the detach.
  const bool ppp = is_ppp_ifl(ifl);
  ifl_detach(ifl);
  // The link-down bit of the device comes from the unit's keepalives, and with the unit gone
  // nothing would clear it. It is lifted here, and announced only if no other reason holds the
  // device down.
  if ((ifd->ifd_status & SPPP_LINKDOWN) && !(ifd->ifd_status & (SPPP_HARDDOWN | SPPP_DOWN))) {
    ifd->ifd_status &= ~SPPP_LINKDOWN;
    ifd_change(ifd, 2);
  }
  if (ppp) uppp_ifl_cleanup(ifl);
  free_unit(ifl);
  return 0;
}

// ---- Cisco HDLC ----

uint32_t netmask_of(uint16_t plen) { return plen == 0 ? 0 : plen >= 32 ? 0xffffffffu : ~(0xffffffffu >> plen); }

// An address of the family whose host part is 1 or 2, primary ones first.
bool slarp_address(iff_t *iff, uint32_t *addr, uint32_t *mask) {
  // The first pass takes addresses with flag 0x1 and the second looks at all of them, so an
  // unflagged address is used only when no flagged one fits.
  for (int pass = 0; pass < 2; pass++)
    for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
      if (pass == 0 && !(ifa->ifa_flags & 0x1)) continue;
      struct in_addr a;
      if (!in_ifa_local(ifa, &a)) continue;
      const uint32_t host_order = ntohl(a.s_addr), m = netmask_of(ifa->ifa_plen);
      const uint32_t host = host_order & ~m;
      if (host == 1 || host == 2) {
        *addr = host_order;
        *mask = m;
        return true;
      }
    }
  return false;
}

iff_t *family_of(ifl_t *ifl, uint8_t af) {
  for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
    if (f->iff_af == af) return f;
  return nullptr;
}

void cisco_keepalive(ifl_t *ifl, struct ppp_ifl *pp, const uint8_t *msg) {
  ifd_t *ifd = ifl->ifl_dev;
  // Any keepalive proves that the peer can be heard, so the miss count is cleared before its
  // sequence numbers are judged. Offset 4 holds the peer's own number and offset 8 the last number
  // it heard from this unit.
  pp->pp_missed = 0;
  pp->pp_peerseq = be32at(msg + 4);
  pp->pp_ka_rcvd++;
  struct timeval tv;
  getmicrotime(&tv);
  pp->pp_ka_rcvd_time = tv.tv_sec;
  // With keepalives off the sequence numbers mean nothing, so any message brings a downed link up
  // at once.
  if (pp->ppp_mflags & PPP_MFLAG_NOKEEPALIVE) {
    ifd->ifd_status &= ~SPPP_LOOPBACK;
    pp->pp_loopcount = 0;
    if (ifd->ifd_status & SPPP_LINKDOWN) sppp_up(ifl, SPPP_LINKDOWN);
    return;
  }
  const uint32_t reflected = be32at(msg + 8);
  // Called exactly once per message, because sppp_seq_ge counts mismatches as a side effect.
  const bool stale = sppp_seq_ge(ifl, reflected);
  if (stale && !(ifd->ifd_status & SPPP_ADMINDOWN)) {
    kern_log(LOG_WARNING, "%s down: send=0x%08x/reflected=0x%08x sequence numbers differ by %d or more\n",
             ifd->ifd_name, pp->pp_myseq, reflected, 3);
    sppp_down(ifl, SPPP_LINKDOWN);
  }
  // A peer number equal to the unit's own suggests that the unit hears itself. Such a message
  // returns below before it can count towards bringing the line up.
  if (pp->pp_peerseq == pp->pp_myseq) {
    if (pp->pp_loopcount >= sppp_max_loop_cnt) {
      if (!(ifd->ifd_status & (SPPP_ADMINDOWN | SPPP_LOOPBACK)))
        kern_log(LOG_ERR, "%s: loopback suspected: shutting down\n", ifd->ifd_name);
      ifd->ifd_status |= SPPP_LOOPBACK;
      pp->pp_loopcount = 0;
      sppp_down(ifl, SPPP_LINKDOWN);
    }
    pp->pp_loopcount++;
    // The number is scrambled with the current time. A real peer that matched by chance will then
    // most likely differ next time, while a looped line returns the new number and matches again.
    pp->pp_myseq ^= static_cast<uint32_t>(tv.tv_sec) ^ static_cast<uint32_t>(tv.tv_usec);
    return;
  }
  ifd->ifd_status &= ~SPPP_LOOPBACK;
  pp->pp_loopcount = 0;
  if (((ifd->ifd_status & SPPP_LINKDOWN) || (ifl->ifl_status & SPPP_LINKDOWN)) && !stale) {
    // With pp_ka_up at 2, the second good keepalive brings the line up. sppp_up then clears the
    // counter.
    if (++pp->pp_upcount >= pp->pp_ka_up) {
      kern_log(LOG_WARNING, "%s.%u up: received keepalive\n", ifd->ifd_name, ifl->ifl_subunit);
      sppp_up(ifl, SPPP_LINKDOWN);
    }
  }
}

}  // namespace

extern "C" {

// A container device's option byte gives its kind; kind 1 is an APS
// container, whose unit of encapsulation 17 runs PPP itself.
bool uppp_ifl_is_ci_aps_ppp_ifl(ifl_t *ifl) {
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || ifd->ifd_porttype != CI_PORTTYPE || ifl->ifl_encap != kEncapApsPpp) return false;
  const struct agg_ifd *a = agg_ifd_of(ifd);
  return a != nullptr && a->cont_option == kContainerKindAps;
}

uint32_t uppp_update_word(const struct iffconfig_req *req) { return req != nullptr ? req->ifr_word_c : 0; }

void sppp_debug_stamp(void) {
  struct timeval tv;
  microtime(&tv);
  kern_log(LOG_DEBUG, "%3ld.%06ld ", static_cast<long>(tv.tv_sec % 100), static_cast<long>(tv.tv_usec));
}

void sppp_init(void *) {
  // The guard keeps a repeated call from initialising a mutex that may be in use.
  if (!mtx_initialized(&sppp_intrq.ifq_mtx)) mtx_init(&sppp_intrq.ifq_mtx, "sppp_intrq", nullptr, MTX_DEF);
  sppp_intrq.ifq_maxlen = kQueueBytes;
  sppp_intrq.ifq_maxpkts = kQueuePkts;
  sppp_list.pp_next = sppp_list.pp_prev = &sppp_list;
}

struct ppp_ifl *ppp_ifl_of(const ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_ppp : nullptr; }

uint32_t *ppp_ifl_encap_stats(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return pp != nullptr ? pp->pp_encap_stats : nullptr;
}

// ---- input ----

void sppp_input(ifd_t *ifd, struct mbuf *m) {
  ifl_t *ifl;
  if (ifd->ifd_kind == kDevKindByIndex) {
    ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  } else {
    ifl = ifl_find(ifd, 0);
    // The receiving index is stamped here because sppp_softintr has nothing else by which to find
    // the unit of a queued frame.
    if (ifl != nullptr) m->m_pkthdr.rcvif = ifl->ifl_index;
  }
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr || (ifl->ifl_status & SPPP_DOWN) || backup()) {
    m_freem(m);
    return;
  }
  const int len = m->m_pkthdr.len;
  ppp_header h;
  if (!parse_ppp(&m, &h)) {
    // The frame is already gone, so neither the debug line nor the free below may run.
    if (m == nullptr) return;
    ppp_short(ifd, pp, len);
    m_freem(m);
    return;
  }
  // Control frames are taken before the LCP state is looked at. LCP could not reach the opened
  // state if its own frames had to wait for it.
  if (is_control(h.proto)) return queue_ppp_control(ifd, m, h);
  if (pp->pp_lcp_state == PPP_STATE_OPENED && !(ifd->ifd_status & SPPP_LINKDOWN)) {
    if (deliver_ppp_data(ifd, m, h, opened(pp->pp_ncp_state[PP_NCP_IPCP]), opened(pp->pp_ncp_state[PP_NCP_IPV6CP]),
                         opened(pp->pp_ncp_state[PP_NCP_MPLSCP]), opened(pp->pp_ncp_state[PP_NCP_OSINLCP])))
      return;
  } else if (h.proto == PPP_IP || h.proto == PPP_IPV6 || h.proto == PPP_MPLS_UNI || h.proto == PPP_MPLS_MULTI ||
             h.proto == PPP_OSI) {
    m_freem(m);
    return;
  }
  count_noproto(ifd, m);
}

void sppp_agg_input(ifd_t *ifd, struct mbuf *m) {
  ifl_t *ifl = ifl_find(ifd, 0);
  if (ifl == nullptr || (ifl->ifl_status & SPPP_DOWN) || backup()) {
    m_freem(m);
    return;
  }
  m->m_pkthdr.rcvif = ifl->ifl_index;
  const int len = m->m_pkthdr.len;
  ppp_header h;
  if (!parse_ppp(&m, &h)) {
    if (m == nullptr) return;
    PPP_DEBUG(LOG_ERR, "%s: sppp  inp packet too small (%d).\n", ifd->ifd_name, len);
    m_freem(m);
    return;
  }
  if (h.proto == PPP_LCP) return count_noproto(ifd, m);  // LCP runs on the member links
  const bool aps = uppp_ifl_is_ci_aps_ppp_ifl(ifl);
  if (is_control(h.proto)) {
    // Of the control frames, those of an APS container's network protocols go to the daemon;
    // authentication is counted as unexpected here, like LCP.
    if (aps && h.proto != PPP_PAP && h.proto != PPP_CHAP) return queue_ppp_control(ifd, m, h);
    return count_noproto(ifd, m);
  }
  if (ifd->ifd_status & SPPP_LINKDOWN) {
    m_freem(m);
    return;
  }
  // LCP runs on the members; an APS container's unit negotiates its NCPs
  // itself and takes data only for those that are open.
  const uint8_t *ncp = ifl->ifl_agg.ncp_state;
  const bool ipcp = !aps || opened(ncp[PP_NCP_IPCP]), ipv6cp = !aps || opened(ncp[PP_NCP_IPV6CP]);
  const bool mplscp = !aps || opened(ncp[PP_NCP_MPLSCP]), osinlcp = !aps || opened(ncp[PP_NCP_OSINLCP]);
  if (!deliver_ppp_data(ifd, m, h, ipcp, ipv6cp, mplscp, osinlcp)) count_noproto(ifd, m);
}

// The argument is not used: the frames come from sppp_intrq. Each is owned by this loop until it
// is handed to the daemon or freed.
void sppp_softintr(struct mbuf *) {
  for (int count = 0;;) {
    struct mbuf *m = ifq_dequeue(&sppp_intrq);
    if (m == nullptr) return;
    {
      mtx_guard g(&sppp_intrq.ifq_mtx);
      if (sppp_intrq.ifq_len < 0) {
        printf("ifq_len? %d", sppp_intrq.ifq_len);
        sppp_intrq.ifq_len = 0;
      }
    }
    ifl_t *ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
    struct ppp_ifl *pp = ppp_ifl_of(ifl);
    if (ifl == nullptr) {
      PPP_DEBUG(LOG_ERR, "%u: sppp inp: couldn't get ifl!\n", m->m_pkthdr.rcvif);
      m_freem(m);
    } else if (uppp_ifl_is_ci_aps_ppp_ifl(ifl)) {
      // The daemon's frames of an APS container travel by the first unit of a member link that is
      // up. Without such a link the frame is dropped.
      ifd_t *link = agg_get_an_up_link(ifl->ifl_dev);
      ifl_t *first = link != nullptr ? ifl_findnext(link, nullptr) : nullptr;
      if (first != nullptr)
        uppp_ifl_sendto_daemon(first, m);
      else
        m_freem(m);
    } else if (is_ppp_ifl(ifl)) {
      uppp_ifl_sendto_daemon(ifl, m);
    } else if (pp != nullptr && cisco(pp)) {
      // queue_control keeps the Cisco header, so it is stripped here. Unlike the daemon call,
      // sppp_cisco_input leaves the frame with its caller, hence the free.
      m_adj(m, CISCO_HDRLEN);
      sppp_cisco_input(ifl, m);
      m_freem(m);
    } else {
      m_freem(m);
    }
    if (++count > sppp_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_PPP);
      return;
    }
  }
}

// ---- up and down ----

void sppp_down(ifl_t *ifl, uint32_t reason) {
  ifd_t *ifd = ifl->ifl_dev;
  PPP_DEBUG(LOG_DEBUG, "%s.%u: %s (flags were 0x%x) %s.\n", ifd->ifd_name, ifl->ifl_subunit,
            link_of(ifd) == SPPP_LINK_PPP || ifl->ifl_encap == 28 ? "sppp" : "Cisco HDLC", ifl->ifl_status,
            reason_text(reason));
  // An administratively down device records no further reason and sends no signal.
  if (ifd->ifd_status & SPPP_ADMINDOWN) return;
  // Link down belongs to the device unless the unit is multilink PPP. In the device case the bit
  // is set every time, but it is announced only if the device was not already down for some
  // reason.
  if (reason == SPPP_LINKDOWN && !is_mp_ppp_ifl(ifl)) {
    const uint32_t was = ifd->ifd_status;
    ifd->ifd_status |= SPPP_LINKDOWN;
    if (!(was & (SPPP_HARDDOWN | SPPP_DOWN | SPPP_LINKDOWN))) {
      ifd_change(ifd, 2);
      agg_linkstate_ifd_change(ifd);
    }
    return;
  }
  const uint32_t was = ifl->ifl_status;
  bool signal;
  if (reason == SPPP_HARDDOWN) {
    // A dialer that is dialing or hanging up loses its line as part of the call, so hard down is
    // ignored meanwhile.
    if (dialer_ifl_in_call_change(ifl)) return;
    ifl->ifl_status |= SPPP_HARDDOWN;
    signal = !(was & SPPP_HARDDOWN);
  } else {
    ifl->ifl_status |= reason;
    signal = !(was & (SPPP_DOWN | SPPP_LINKDOWN));
  }
  if (signal) {
    ifl_change(ifl, 1);
    agg_linkstate_ifl_change(ifl);
  }
}

void sppp_up(ifl_t *ifl, uint32_t reason) {
  ifd_t *ifd = ifl->ifl_dev;
  PPP_DEBUG(LOG_DEBUG, "%s.%u: 0x%x (flags were 0x%x) up.\n", ifd->ifd_name, ifl->ifl_subunit, reason,
            ifl->ifl_status);
  if (reason == SPPP_LINKDOWN && !is_mp_ppp_ifl(ifl)) {
    ifd->ifd_status &= ~SPPP_LINKDOWN;
    agg_linkstate_ifd_change(ifd);
    // Clearing one reason does not make the device usable while it is still down for another, so
    // the change is announced only when none of the others is left.
    if (!(ifd->ifd_status & (SPPP_HARDDOWN | SPPP_DOWN))) ifd_change(ifd, 2);
  } else {
    ifl->ifl_status &= ~reason;
    if (!(ifl->ifl_status & (SPPP_HARDDOWN | SPPP_DOWN))) {
      ifl_change(ifl, 1);
      agg_linkstate_ifl_change(ifl);
    }
  }
  if (struct ppp_ifl *pp = ppp_ifl_of(ifl)) {
    reset_counts(pp);
    pp->pp_peerseq = 0;
    // A Cisco unit goes on counting from its old number, which the peer may still be reflecting. A
    // PPP unit starts again at zero.
    if (!cisco(pp)) pp->pp_myseq = 0;
  }
  sppp_addifl_to_list(ifl);
}

// ---- unit configuration ----

void sppp_ifl_add_common(ifd_t *ifd, ifl_t *ifl, uint32_t flags, const struct sppp_ka_values *ka) {
  if (is_ppp_ifl(ifl)) {
    (void)uppp_ifl_add(ifd, ifl, flags, ka);
    return;
  }
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  pp->pp_lcp_state = 0;
  memset(pp->pp_ncp_state, 0, sizeof pp->pp_ncp_state);
  pp->pp_ka_sent = pp->pp_ka_rcvd = 0;
  pp->pp_ka_sent_time = pp->pp_ka_rcvd_time = 0;
  // sppp_up lists the unit while its interval is still zero. sppp_ka_config then sets the interval
  // and lists it again with a real period, and the last call lists it if it was left off as not
  // runnable.
  if ((link_of(ifd) == SPPP_LINK_CISCO || link_of(ifd) == SPPP_LINK_CISCO_TCC) && !(flags & SPPP_DOWN))
    sppp_up(ifl, SPPP_HARDDOWN);
  sppp_ka_config(ifd, ifl, const_cast<struct sppp_ka_values *>(ka));
  sppp_addifl_to_list(ifl);
}

void sppp_ifl_delete_common(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp != nullptr) uppp_ifl_free_options(ifl);
  if (is_ppp_ifl(ifl)) {
    uppp_ifl_delete(ifl);
    return;
  }
  // The unit must leave the list before its record is freed, or the timer would follow links into
  // freed memory.
  sppp_delifl_from_list(ifl);
  // The out-of-sequence keepalives go out before the unit is marked hard down, so the peer can
  // notice the loss without waiting for silence.
  if (pp != nullptr && cisco(pp)) sppp_send_ooseq(ifl);
  sppp_down(ifl, SPPP_HARDDOWN);
  if (pp != nullptr && (pp->pp_lflags & PP_BUNDLED)) uppp_link_op(ifl, 3);
}

void sppp_ifl_change_common(ifl_t *ifl, uint32_t flags, uint32_t *change) {
  const uint32_t diff = ifl->ifl_status ^ flags;
  if (diff & SPPP_ADMINDOWN) {
    ifl->ifl_status ^= SPPP_ADMINDOWN;
    *change |= 1;
  }
  const struct ppp_ifl *pp = ppp_ifl_of(ifl);
  const bool is_cisco = pp != nullptr && cisco(pp);
  // Acts on the difference taken at entry, so one bit's call can't disguise another's. Taking a
  // bit away brings up a Cisco unit only; the change is reported either way.
  auto follow = [&](uint32_t bit) {
    if (!(diff & bit)) return;
    if (flags & bit)
      sppp_down(ifl, bit);
    else if (is_cisco)
      sppp_up(ifl, bit);
    *change |= 1;
  };
  follow(SPPP_DOWN);
  if (backup()) follow(SPPP_HARDDOWN);
  sppp_addifl_to_list(ifl);
}

int sppp_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  PPP_DEBUG(LOG_DEBUG, "%s: ifl config: op: %d; sub: %d; flags: 0x%04x, curr: 0x%04x.\n", ifd->ifd_name, op,
            req != nullptr ? static_cast<int>(req->ilr_subunit) : -1, req != nullptr ? req->ilr_status : 0,
            ifl != nullptr ? ifl->ifl_status : 0);
  // These devices have the single unit 0. A delete may come without a request, so a null one
  // passes this test.
  if (req != nullptr && req->ilr_subunit != 0) return EINVAL;
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr) return EINVAL;
      return unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (ifl == nullptr || req == nullptr) return EINVAL;
      if (out != nullptr) *out = ifl;
      return unit_change(ifd, ifl, req);
    case IFOP_DELETE: {
      if (ifl == nullptr) return EINVAL;
      int e = unit_delete(ifd, ifl);
      if (e == 0 && out != nullptr) *out = nullptr;
      return e;
    }
    default:
      return 0;
  }
}

int sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra) {
  struct iff_filter *filter = req != nullptr ? req->ifr_filter : nullptr;
  // An existing family decides over the request. With neither, -1 matches no case and ends in
  // EPFNOSUPPORT.
  const int af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : -1;
  switch (af) {
    case 2: return in_sppp_iffconfig(ifl, iff, op, req, out, filter);
    case 7: return iso_sppp_iffconfig(ifl, iff, op, req, out, extra);
    case 28: return in6_sppp_iffconfig(ifl, iff, op, req, out, extra);
    case 37: return tag_sppp_iffconfig(ifl, iff, op, req, out, extra);
    case 40:
    case 47: return ccc_ppp_iffconfig(ifl, iff, op, req, out, extra);
    case 43: return ml_sppp_iffconfig(ifl, iff, op, req, out, filter);
    case 46: return sa_iffconfig(ifl, iff, op, req, out, extra);
    case 59: return cont_iffconfig(ifl, iff, op, req, out, extra);
    default: return EPFNOSUPPORT;
  }
}

int sppp_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req) {
  return if_pfe_iflpointchange(ifd, ifl, req);
}
int sppp_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req) {
  return if_pfe_iffpointchange(ifl, iff, req);
}

void sppp_iff_update_rnh(iff_t *iff) {
  for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next)
    for (void *slot : ifa->ifa_nh) {
      auto *nh = static_cast<rnh_t *>(slot);
      if (nh == nullptr) continue;
      rnh_change(nh);
      tag_rnh_walker(nh->rnh_index, rnh_change, 0);
    }
}

void sppp_update_rnh(ifl_t *ifl) {
  if (ifl->ifl_encap == 63) return;
  for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next) sppp_iff_update_rnh(f);
}

bool is_ppp_runnable(ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return false;
  if (ifl->ifl_dev->ifd_media.ifm_class != kDialerClass) return true;
  // A dialer runs PPP over another device, so it is runnable once it has a subordinate whose unit
  // 0 exists. Devices of other classes have passed above.
  ifl_t *sub_ifl = nullptr;
  ifd_t *sub = if_dl_get_subordinate(ifl, &sub_ifl);
  return sub != nullptr && sub_ifl != nullptr && ifl_find(sub, 0) != nullptr;
}

bool sppp_is_tcc_down(ifl_t *ifl) {
  // True when TCC is the sole reason: a hard down or a dead link takes precedence. While it holds,
  // keepalives are neither sent nor answered nor counted as missed.
  return (ifl->ifl_encap == 37 || ifl->ifl_encap == 38) && (ifl->ifl_status & SPPP_TCCDOWN) &&
         !(ifl->ifl_status & SPPP_HARDDOWN) && !(ifl->ifl_dev->ifd_status & SPPP_LINKDOWN);
}

bool check_ppp_mtu(ifl_t *ifl) {
  if (!is_ppp_ifl(ifl) && !uppp_ifl_is_ci_aps_ppp_ifl(ifl)) return true;
  const int64_t mtu = ifl->ifl_dev->ifd_mtu, mru = uppp_get_mru(ifl);
  // With an MTU and MRU of 1500 the least is 256 and the check passes; an MRU of 200 gives 1556,
  // which fails. Signed 64-bit values keep the subtraction from wrapping when the MRU is larger
  // than the MTU.
  const int64_t least = mtu - mru + 256;
  if (mtu >= least) return true;
  kern_log(LOG_ERR, "%s: IFD %s minimum MTU should be atleast %d", "check_ppp_mtu", ifl->ifl_dev->ifd_name,
           static_cast<int>(least));
  return false;
}

// ---- keepalives ----

void sppp_addifl_to_list(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  // PP_ADDED makes a repeated call harmless: a listed unit keeps its place and expiry. To apply a
  // new interval it must be removed first.
  if (pp == nullptr || (pp->pp_lflags & PP_ADDED)) return;
  list_ready();
  const uint32_t now = now_tenths(), delay = spread(pp->pp_ka_interval);
  pp->pp_expire = now + delay;
  list_insert(pp);
  pp->pp_lflags |= PP_ADDED;
  // The timeout is moved only when this unit has become the head and is due before the armed time.
  // With 100 armed, a new unit due at 120 waits for the run at 100, which re-arms for it.
  if (sppp_list.pp_next == pp && (sppp_expire_time == 0 || sppp_expire_time > pp->pp_expire))
    arm(pp->pp_expire, now);
}

// The timeout stays armed even if this unit was its cause. The timer then finds nothing due and
// arms itself for the new head, or stops on an empty list.
void sppp_delifl_from_list(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr || !(pp->pp_lflags & PP_ADDED)) return;
  list_unlink(pp);
  pp->pp_lflags &= static_cast<uint8_t>(~PP_ADDED);
}

void sppp_keepalive_expire_timer(void *) {
  if (rebooting || panicstr != nullptr) {
    kern_log(LOG_DEBUG, "System is rebooting hence returning from \t    sppp_keepalive_expire_timer function \n");
    return;
  }
  list_ready();
  // This timeout has fired, so its handle must no longer be cancelled; zero records that.
  sppp_expire_time = 0;
  const uint32_t now = now_tenths();
  for (;;) {
    // The head is read anew each time round, because a unit's turn may change the list.
    struct ppp_ifl *pp = sppp_list.pp_next;
    if (pp == &sppp_list) return;
    // The list is sorted, so nothing behind a head that is not yet due can be due either.
    if (pp->pp_expire > now) {
      sppp_expire_time = pp->pp_expire;
      sppp_keepalive_expire_thandle =
          timeout(sppp_keepalive_expire_timer, nullptr, tenths_to_ticks(pp->pp_expire - now));
      return;
    }
    list_unlink(pp);
    // A unit with no interval yet waits a tenth, so that one run ends.
    const uint32_t next = spread(pp->pp_ka_interval);
    pp->pp_expire = now + (next != 0 ? next : 1);
    // Reinserted before its turn, so the turn finds the unit on the list as PP_ADDED says. Its new
    // expiry is later than now, so each unit gets one turn per run.
    list_insert(pp);
    // A backup engine keeps the schedule moving but sends nothing and counts no misses, so turns
    // can begin as soon as its role changes.
    if (backup()) continue;
    keepalive_turn(pp->pp_ifl, pp);
  }
}

void sppp_ka_config(ifd_t *ifd, ifl_t *ifl, void *ka) {
  if (ifl == nullptr) ifl = ifl_find(ifd, 0);
  if (ifl == nullptr) return;
  struct sppp_ka_values kv;
  const struct sppp_ka_values *v = nullptr;
  if (ka != nullptr) {
    memcpy(&kv, ka, sizeof kv);
    v = &kv;
  }
  if (is_ppp_ifl(ifl)) {
    const struct ppp_ifl *pp = ppp_ifl_of(ifl);
    if (uppp_ifl_keepalive_config(ifl, v, nullptr, nullptr) && pp != nullptr && (pp->pp_lflags & PP_BUNDLED)) ml_update_bundle_ka(ifl);
    return;
  }
  if (sppp_ka_config_value(ifl, v)) {
    // The queued expiry was computed from the old interval, so the unit is taken off and listed
    // again. A dialer without a usable subordinate stays off.
    sppp_delifl_from_list(ifl);
    if (is_ppp_runnable(ifl)) sppp_addifl_to_list(ifl);
  }
}

bool sppp_ka_config_value(ifl_t *ifl, const struct sppp_ka_values *ka) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr) return false;
  if (ka == nullptr) {
    if (pp->pp_ka_interval == SPPP_KA_INTERVAL) return false;
    pp->pp_ka_interval = SPPP_KA_INTERVAL;
    pp->pp_ka_up = SPPP_KA_UP;
    pp->pp_ka_down = SPPP_KA_DOWN;
    return true;
  }
  // An interval of zero or less selects the default, as do zero up and down counts. The result
  // tells whether the interval changed, since the counts have no effect on the unit's place in the
  // list.
  const uint16_t interval = ka->kv_interval <= 0 ? SPPP_KA_INTERVAL : static_cast<uint16_t>(ka->kv_interval);
  const bool changed = interval != pp->pp_ka_interval;
  pp->pp_ka_interval = interval;
  pp->pp_ka_up = ka->kv_up != 0 ? ka->kv_up : SPPP_KA_UP;
  pp->pp_ka_down = ka->kv_down != 0 ? ka->kv_down : SPPP_KA_DOWN;
  return changed;
}

int sppp_reset_ka(ifd_t *ifd, uint32_t bits) {
  ifl_t *ifl = ifl_find(ifd, 0);
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp != nullptr) {
    // The keepalive-off option is read from the device again here, before either layer resets its
    // state.
    pp->ppp_mflags = ifd->ifd_options;
    if (is_ppp_ifl(ifl)) return uppp_ifl_reset_ka(ifl, ifd, bits);
  }
  int result = 0;
  if (bits & 0x4) {
    if (ifd->ifd_status & SPPP_LINKDOWN) {
      ifd->ifd_status &= ~SPPP_LINKDOWN;
      result = 2;
    }
    if (ifl != nullptr) {
      if (ifl->ifl_status & (SPPP_HARDDOWN | SPPP_LINKDOWN)) {
        ifl->ifl_status &= ~(SPPP_HARDDOWN | SPPP_LINKDOWN);
        ifl_change(ifl, 1);
      }
      for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
        if (f->iff_flags & 0x4) {
          f->iff_flags &= ~0x4ull;
          iff_change(f);
        }
    }
  }
  if (bits & 0x1) {
    if (ifd->ifd_status & SPPP_LINKDOWN) {
      ifd->ifd_status &= ~SPPP_LINKDOWN;
      agg_linkstate_ifd_change(ifd);
      result += 2;
    }
    ifd->ifd_status &= ~SPPP_LOOPBACK;
    if (pp != nullptr) {
      reset_counts(pp);
      pp->pp_myseq = pp->pp_peerseq = 0;
      pp->pp_ka_sent = pp->pp_ka_rcvd = 0;
      pp->pp_ka_sent_time = pp->pp_ka_rcvd_time = 0;
    }
  }
  return result;
}

// ---- Cisco HDLC ----

void ciscohdlc_input(ifd_t *ifd, struct mbuf *m) {
  ifl_t *ifl = ifl_find(ifd, 0);
  if (ifl == nullptr || (ifl->ifl_status & SPPP_DOWN) || backup()) {
    m_freem(m);
    return;
  }
  const int len = m->m_pkthdr.len;
  if (len < 5) {
    PPP_DEBUG(LOG_ERR, "%s: cisco inp too small (%d)\n", ifd->ifd_name, len);
    m_freem(m);
    return;
  }
  if (m->m_len < 5 && (m = m_pullup(m, 5)) == nullptr) return;
  m->m_pkthdr.rcvif = ifl->ifl_index;
  const uint8_t *p = mtod(m, const uint8_t *);
  const uint8_t addr = p[0], control = p[1];
  const uint16_t proto = static_cast<uint16_t>(p[2] << 8 | p[3]);
  if (addr & 0x80) m->m_flags |= SPPP_M_LINKMCAST;
  // SLARP passes on a downed link because a received keepalive is what brings that link up again;
  // data must wait.
  if ((ifd->ifd_status & SPPP_LINKDOWN) && proto != CISCO_SLARP) {
    m_freem(m);
    return;
  }
  switch (proto) {
    case 0x0800:
      m_adj(m, CISCO_HDRLEN);
      ip_recv_input(m);
      return;
    case 0x8847:
    case 0x8848:
      m_adj(m, CISCO_HDRLEN);
      tag_recv_input(m);
      return;
    case CISCO_ISO:
      // An ISO packet has one more octet between the Cisco header and the network layer, stripped
      // along with it.
      m_adj(m, CISCO_HDRLEN + 1);
      esis_queue_input(m);
      return;
    case 0x86dd:
      m_adj(m, CISCO_HDRLEN);
      ip6_recv_input(m);
      return;
    case CISCO_SLARP:
      if (ifd->ifd_porttype == 30 || ifd->ifd_porttype == 108) return count_noproto(ifd, m);
      queue_control(ifd, m);
      return;
    default:
      PPP_DEBUG(LOG_ERR, "%s: cisco inp bad protocol <0x%02x 0x%02x 0x%04x>\n", ifd->ifd_name, addr, control, proto);
      count_noproto(ifd, m);
  }
}

void sppp_cisco_input(ifl_t *ifl, struct mbuf *m) {
  if (sppp_is_tcc_down(ifl)) return;
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr) return;
  ifd_t *ifd = ifl->ifl_dev;
  const int len = m->m_pkthdr.len;
  // Twelve octets hold the type and both parameters. The fields after them may be missing, and the
  // zeroed buffer makes those read as zero.
  if (len <= 11) {
    PPP_DEBUG(LOG_ERR, "%s: cisco inp bad packet length (%d).\n", ifd->ifd_name, len);
    return;
  }
  uint8_t msg[CISCO_SLARP_LEN] = {};
  m_copydata(m, 0, len < CISCO_SLARP_LEN ? len : CISCO_SLARP_LEN, msg);
  const uint32_t type = be32at(msg);
  if (len < CISCO_SLARP_LEN)
    PPP_DEBUG(LOG_DEBUG, "%s: cisco inp <len:%d %08xh %08lxh %08lxh>\n", ifd->ifd_name, len, type,
              static_cast<unsigned long>(be32at(msg + 4)), static_cast<unsigned long>(be32at(msg + 8)));
  else
    PPP_DEBUG(LOG_DEBUG, "%s: cisco inp <%08xh %08lxh %08lxh %04xh %04xh-%04xh>\n", ifd->ifd_name, type,
              static_cast<unsigned long>(be32at(msg + 4)), static_cast<unsigned long>(be32at(msg + 8)),
              msg[12] << 8 | msg[13], msg[14] << 8 | msg[15], msg[16] << 8 | msg[17]);
  switch (type) {
    case CISCO_ADDR_REPLY:
      return;
    case CISCO_ADDR_REQ: {
      pp->pp_peerseq = 0;
      iff_t *inet = family_of(ifl, IF_AF_INET);
      if (inet == nullptr) {
        PPP_DEBUG(LOG_DEBUG, "%s: cisco inp addr req: IP not configured.\n", ifd->ifd_name);
        return;
      }
      uint32_t addr, mask;
      if (slarp_address(inet, &addr, &mask))
        sppp_cisco_send(ifl, CISCO_ADDR_REPLY, addr, mask);
      else
        PPP_DEBUG(LOG_DEBUG, "%s: CISCO_ADDR_REQ: no addr configured.\n", ifd->ifd_name);
      return;
    }
    case CISCO_KEEPALIVE:
      cisco_keepalive(ifl, pp, msg);
      return;
    default:
      PPP_DEBUG(LOG_ERR, "%s: cisco inp unknown packet type: 0x%08x\n", ifd->ifd_name, type);
  }
}

void sppp_cisco_send(ifl_t *ifl, uint32_t type, uint32_t par1, uint32_t par2) {
  if (backup()) return;
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr || ifd->ifd_ops.output == nullptr) return;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return;
  struct timeval tv;
  getmicrouptime(&tv);
  // Whole seconds expressed in milliseconds. The 32-bit field wraps after about 49.7 days.
  const uint32_t uptime = static_cast<uint32_t>(tv.tv_sec) * 1000;
  uint8_t *p = mtod(m, uint8_t *);
  p[0] = CISCO_MULTICAST;
  p[1] = 0;
  p[2] = CISCO_SLARP >> 8;
  p[3] = CISCO_SLARP & 0xff;
  // The parameters come in host order and are written big-endian. After the header is stripped,
  // par1 is at offset 4 and par2 at offset 8, where sppp_cisco_input and cisco_keepalive read
  // them.
  put_be32(p + 4, type);
  put_be32(p + 8, par1);
  put_be32(p + 12, par2);
  p[16] = p[17] = 0xff;
  put_be32(p + 18, uptime);
  m->m_len = m->m_pkthdr.len = CISCO_FRAME_LEN;
  PPP_DEBUG(LOG_DEBUG, "%s: cisco out <%xh %lxh %lxh %xh %xh-%xh>\n", ifd->ifd_name, type,
            static_cast<unsigned long>(par1), static_cast<unsigned long>(par2), 0xffffu, uptime >> 16,
            uptime & 0xffff);
  m->m_flags |= SPPP_M_LINKCTL;
  // The control flag and the unit's index are set before the output call, which takes the frame.
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  (void)ifd->ifd_ops.output(ifd, m);
}

void sppp_send_ooseq(ifl_t *ifl) {
  const struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr || !cisco(pp) || (pp->ppp_mflags & PPP_MFLAG_NOKEEPALIVE)) return;
  // Own number 0 and reflected number 0xffffffff look wrong to a peer that has sent a few
  // keepalives. A peer judging as sppp_seq_ge does, with a down count of 3, gives up at the
  // fourth, so five are enough.
  for (int i = 0; i < 5; i++) sppp_cisco_send(ifl, CISCO_KEEPALIVE, 0, 0xffffffffu);
}

bool sppp_seq_ge(ifl_t *ifl, uint32_t reflected) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  // The subtraction is unsigned. With pp_myseq at 10, a reflected 8 differs by 2 and is accepted,
  // 7 differs by 3 and is not, and 11 wraps to a huge value and is not. Zero means that there is
  // no number to compare yet.
  if (pp->pp_myseq == 0 || pp->pp_myseq - reflected <= 2) {
    pp->pp_mismatch = 0;
    return false;
  }
  // The old count is compared, so with pp_ka_down at 3 the fourth mismatch in a row returns true;
  // one good number in between starts the count again.
  return pp->pp_mismatch++ >= pp->pp_ka_down;
}

}  // extern "C"

SYSINIT(sppp_init, SI_SUB_CONFIGURE, SI_ORDER_FIRST, sppp_init, nullptr);
