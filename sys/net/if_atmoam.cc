// ATM OAM: loopback cells on every VC (F5) and path (F4, VCI 4) that has
// a period, AIS and RDI cells received and sent, answers to the far end's
// loopback requests. One timeout serves every VC: three lists sorted by
// expiry, of which the timeout only looks at the first entries.

#include "net/if_atm.h"
#include "net/if_queue.h"
#include "net/if_unit.h"
#include "net/if_vc.h"
#include "net/netisr.h"
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kHardDown = 0x1;
// While it is set, the end of an AIS or RDI hold can lead to more fault signalling instead of
// loopback.
constexpr uint16_t kVnCccDown = 0x0200;
constexpr uint8_t kEncapCellRelay = 32;
constexpr uint16_t kDevDown = 0x2;
// The first four bytes carry the VC's cookie; the others are zero unless the device's key_from()
// fills them.
constexpr int kPrefix = 8;     // channel prefix in front of a cell to send
constexpr int kPayload = 48;
constexpr uint32_t kPktOam = 0x200;
// Hold times of the RDI and AIS lists and the interval of fault cells
// for a cross-connect that is down, tenths of a second.
constexpr uint32_t kRdiHold = 30, kAisHold = 30, kFaultInterval = 10;

// Heads of the three lists (index 0 unused): circular, sorted by expiry.
struct vpci_node *lists[4];
// Meaningful only while atm_oam_expire_time is not 0.
struct callout_handle thandle;
// Filled once by atm_oaminit() and copied into a local payload for each cell, so changes for one
// cell do not leak into the next.
uint8_t loop_tpl[kPayload], rdi_tpl[kPayload], ais_tpl[kPayload];

bool backup() { return if_re_is_backup(); }
// Units for which atm_oamf5_down() does nothing, so lost loopbacks or fault cells do not take
// their VCs down.
bool ppp_kind(const ifl_t *ifl) { return ifl->ifl_encap == 6 || ifl->ifl_encap == 7 || ifl->ifl_encap == 55; }
bool xc_kind(uint8_t e) { return e == 9 || e == 32 || e == 35 || e == 43 || e == 56 || e == 72; }
ifl_t *unit_of(const struct vpci_node *vn) { return vn->vn_vc.ifvc_ifl; }
ifd_t *dev_of(const struct vpci_node *vn) { return unit_of(vn) != nullptr ? unit_of(vn)->ifl_dev : nullptr; }
const char *dev_name(const struct vpci_node *vn) { return dev_of(vn) != nullptr ? dev_of(vn)->ifd_name : "?"; }
int vpi_of(const struct vpci_node *vn) { return static_cast<int>((vn->vn_vc.ifvc_vcdlci >> 16) & 0xffff); }
int vci_of(const struct vpci_node *vn) { return static_cast<int>(vn->vn_vc.ifvc_vcdlci & 0xffff); }
const struct atm_ifd_ops *ops_of(const struct vpci_node *vn) {
  return dev_of(vn) != nullptr ? dev_of(vn)->ifd_atm_ops : nullptr;
}
// A device without the callback has no capability, whereas usable() below takes a missing callback
// as yes.
bool capable(const struct vpci_node *vn, int cap) {
  const struct atm_ifd_ops *o = ops_of(vn);
  return o != nullptr && o->capable != nullptr && o->capable(dev_of(vn), cap) != 0;
}
bool usable(struct vpci_node *vn) {
  const struct atm_ifd_ops *o = ops_of(vn);
  return o == nullptr || o->vc_usable == nullptr || o->vc_usable(dev_of(vn), 0, vn) != 0;
}
// Whether fault signalling of the VC uses AIS cells (a cell relay whose
// device runs path OAM, not a port cross-connect) rather than RDI.
bool signals_ais(const struct vpci_node *vn) {
  const ifl_t *ifl = unit_of(vn);
  return ifl->ifl_encap == kEncapCellRelay && capable(vn, ATM_CAP_VP_OAM) && ifl->ifl_atm_kind != ATM_KIND_CRPORT;
}

// Counters and times sit in pairs: event 3 uses slot 6 for its count and slot 7 for the time it
// last happened.
void count(struct vpci_node *vn, int which) {
  vn->vn_oamstats[2 * which]++;
  vn->vn_oamstats[2 * which + 1] = atm_timestamp();
}

// Leaves the shared timeout alone; if it was armed for this VC it finds nothing due and looks for
// the next entry. Calling it for a VC on no list is harmless.
void unlink(struct vpci_node *vn) {
  struct atm_oam *o = vn->oam;
  if (o->on_q == OAM_Q_NONE) return;
  struct vpci_node **head = &lists[o->on_q];
  // A VC that is its own successor is the last one on the list, so the list becomes empty.
  if (o->next == vn) {
    *head = nullptr;
  } else {
    o->prev->oam->next = o->next;
    o->next->oam->prev = o->prev;
    if (*head == vn) *head = o->next;
  }
  o->prev = o->next = nullptr;
  o->on_q = OAM_Q_NONE;
}

// Unlinks a VC found on a list where it should not be, saying so.
void unlink_logged(struct vpci_node *vn) {
  if (vn->oam->on_q == OAM_Q_NONE) return;
  kern_log(LOG_ERR, "%s: (vpi=%d vci=%d) on OAM queue %d\n", dev_name(vn), vpi_of(vn), vci_of(vn), vn->oam->on_q);
  unlink(vn);
}

// Inserts behind the last entry that is not later; true when the VC
// became the list's first entry.
bool insert_sorted(struct vpci_node *vn, int list) {
  // The VC must be on no list, since its links are overwritten. The result lets the caller arm the
  // timeout only when the first entry changed.
  struct atm_oam *o = vn->oam;
  o->on_q = static_cast<uint8_t>(list);
  struct vpci_node *&head = lists[list];
  if (head == nullptr) {
    head = vn;
    o->prev = o->next = vn;
    return true;
  }
  struct vpci_node *at = head->oam->prev;  // the latest entry
  while (at->oam->expiry > o->expiry && at != head) at = at->oam->prev;
  // The walk backwards can stop at the head without having compared it, hence the second test.
  // Into 10, 20, 30, an expiry of 20 goes behind the present 20; a 5 goes between 30 and 10, and
  // the head moves to it.
  bool first = at == head && head->oam->expiry > o->expiry;
  if (first) at = head->oam->prev;  // insert in front of the head
  o->prev = at;
  o->next = at->oam->next;
  at->oam->next->oam->prev = vn;
  at->oam->next = vn;
  if (first) head = vn;
  return first;
}

// Replaces an outstanding timeout, so at most one exists. An expiry that has passed still waits a
// tenth of a second. Multiplying before dividing keeps the fraction when hz is no multiple of ten.
void arm(uint32_t expiry, uint32_t now) {
  if (atm_oam_expire_time != 0) untimeout(atm_oamexpire_timer, nullptr, thandle);
  atm_oam_expire_time = expiry;
  uint32_t d = expiry > now ? expiry - now : 1;
  thandle = timeout(atm_oamexpire_timer, nullptr, static_cast<int>(d * static_cast<uint32_t>(hz) / 10));
}

// Takes the VC off the AIS or RDI list it was held on; the timeout is
// re-armed when it was armed for this VC.
void take_off_hold(struct vpci_node *vn) {
  // Unlike a bare unlink() this also moves the timeout, which it leaves as it is when it was armed
  // for another expiry.
  const uint32_t exp = vn->oam->expiry;
  unlink(vn);
  if (atm_oam_expire_time != exp) return;
  uint32_t now = atm_timestamp(), next = 0;
  for (int l = 1; l <= 3; l++)
    if (lists[l] != nullptr && (next == 0 || lists[l]->oam->expiry < next)) next = lists[l]->oam->expiry;
  untimeout(atm_oamexpire_timer, nullptr, thandle);
  // Cleared after the cancel so that arm() does not cancel the same timeout twice, and so that
  // empty lists leave it marked as not armed.
  atm_oam_expire_time = 0;
  if (next != 0) arm(next > now ? next : now + 1, now);
}

void restart_loop(struct vpci_node *vn) {
  struct atm_oam *o = vn->oam;
  // The loopback block must exist. Both counts start over, so the VC has to earn its up count
  // again from zero.
  o->state = OAM_ST_LOOP;
  o->vci_oam->answers = 0;
  o->vci_oam->misses = 0;
  atm_addvc_to_oamlist(vn, OAM_Q_LOOP, o->period);
}

// After AIS or RDI hold time: a cross-connect still down keeps signalling,
// else loopback restarts or the VC goes idle.
void after_hold(struct vpci_node *vn, bool rdi) {
  // Runs with the VC already off its list, from the timer or after a backup released the hold, and
  // decides where it goes next.
  struct atm_oam *o = vn->oam;
  const ifl_t *ifl = unit_of(vn);
  const bool ccc_down = (vn->vn_flags & kVnCccDown) != 0;
  const uint32_t now = atm_timestamp();
  if (!rdi && ccc_down && (o->state == 0 || o->state == 4 || o->state == 5)) {
    if (ifl->ifl_encap != kEncapCellRelay) {
      o->state = OAM_ST_CCC_RDI;
      atm_addvc_to_oamlist(vn, OAM_Q_RDI, kFaultInterval);
      return;
    }
    if (signals_ais(vn)) {
      if (atm_send_oamcell(vn, ATM_OAM_AIS) != 0) count(vn, ATM_OAMST_AIS_TX);
      o->state = OAM_ST_CCC_AIS;
      unlink(vn);
      // The unlink and the absolute expiry suit the timer: this variant does not arm the timeout,
      // as the timer looks through all lists again before it arms.
      atm_addvc_to_oamlist_ccc(vn, OAM_Q_AIS, now + kFaultInterval);
      return;
    }
  }
  if (rdi && ccc_down && (o->state == 0 || o->state == 4)) {
    o->state = OAM_ST_CCC_RDI;
    if (atm_send_oamcell(vn, ATM_OAM_RDI) != 0) count(vn, ATM_OAMST_RDI_TX);
    unlink(vn);
    atm_addvc_to_oamlist_ccc(vn, OAM_Q_RDI, now + kFaultInterval);
    return;
  }
  // A VC whose path is down is left idle; atm_oamf4_up() restarts its loopback when the path
  // returns.
  if (o->vci_oam != nullptr && get_vpi_status(vn)) {
    restart_loop(vn);
    return;
  }
  unlink_logged(vn);
  o->state = OAM_ST_IDLE;
}

// Makes the outer block only, without loopback settings. A failed allocation shows as vn->oam
// still being null, which the caller has to check.
void ensure_block(struct vpci_node *vn) {
  if (vn->oam == nullptr) (void)if_oam_init(atm_aifd(dev_of(vn)), vn, vn->vn_vc.ifvc_vcdlci, nullptr, 0);
}

// The cell header word of the VC's end-to-end flow.
uint32_t cell_header(const struct vpci_node *vn) {
  // The word holds the VPI from bit 20, the VCI from bit 4 and the payload type and loss priority
  // below. VPI 1, VCI 100 gives 0x0010064A, where 0xA marks the end-to-end flow of a VC. On a path
  // VCI 4 itself marks the flow, so the low bits stay 0: 0x00100040.
  const uint32_t vpi = static_cast<uint32_t>(vpi_of(vn)) & 0xff;
  if (vci_of(vn) == ATM_F4_VCI) return vpi << 20 | ATM_F4_VCI << 4;
  return vpi << 20 | static_cast<uint32_t>(vci_of(vn)) << 4 | 0xA;
}

// Sends one cell: prefix, transmit header, cell header and payload.
int send_cell(struct vpci_node *vn, uint32_t hdr, const uint8_t *payload, int *err = nullptr) {
  // Returns the length handed to the device, or 0 when nothing was sent. *err is written only when
  // no mbuf is to be had, so a caller presets it for the other failures.
  ifl_t *ifl = unit_of(vn);
  ifd_t *ifd = dev_of(vn);
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) {
    if (err != nullptr) *err = ENOMEM;
    return 0;
  }
  const struct atm_ifd_ops *o = ops_of(vn);
  uint8_t *p = mtod(m, uint8_t *);
  memset(p, 0, kPrefix);
  memcpy(p, vn->vn_cookie, 4);
  if (o != nullptr && o->key_from != nullptr) (void)o->key_from(ifd, 0, 0, m, ATM_KEY_OAMPREFIX, p);
  m->m_len = m->m_pkthdr.len = kPrefix;
  int l = 0;
  // The device reports in l how many bytes it puts between prefix and cell header; the position of
  // everything after it depends on that.
  if (o != nullptr && o->hdr_op != nullptr) (void)o->hdr_op(ifd, ifl, vn, m, ATM_HDR_TX, &l);
  // Prefix, device header, cell header and payload are written into the first mbuf without further
  // checks, so they must fit there. A negative l counts as failure.
  if (l < 0 || kPrefix + l + 4 + kPayload > MHDRLEN) {
    m_freem(m);
    return 0;
  }
  p = mtod(m, uint8_t *) + kPrefix + l;
  p[0] = static_cast<uint8_t>(hdr >> 24);
  p[1] = static_cast<uint8_t>(hdr >> 16);
  p[2] = static_cast<uint8_t>(hdr >> 8);
  p[3] = static_cast<uint8_t>(hdr);
  memcpy(p + 4, payload, kPayload);
  const struct aifd *a = atm_aifd(ifd);
  // 52 is the cell header with the whole payload. Without the CRC-10 mode the last two payload
  // bytes, where an OAM cell has its check, are left off.
  const int len = kPrefix + l + ((a != nullptr && (a->aifd_mode & ATM_MODE_CRC10)) ? 52 : 50);
  m->m_len = m->m_pkthdr.len = len;
  m->m_flags |= kPktOam;
  m->m_pkthdr.rcvif = null_ifl_idx;
  m->m_pkthdr.pkt_word3 = ifl->ifl_index;
  // The mbuf is not touched after this call, whether output succeeds or not.
  if (ifd->ifd_ops.output == nullptr || ifd->ifd_ops.output(ifd, m) != 0) return 0;
  atm_incr_local_output_stats(ifl, atm_cookie_word(vn->vn_cookie), static_cast<uint32_t>(len), 1);
  return len;
}

// An AIS or RDI cell arrived: the VC goes down (off the other fault
// list and the loopback list) and is held for the hold time from now.
void fault_received(struct vpci_node *vn, struct aifd *a, bool rdi) {
  // A first cell of its kind takes the VC down; further ones only push the end of the hold. With
  // RDI cells at 0, 10 and 20 tenths the expiry moves to 30, 40 and 50, and the VC is released at
  // 50 if no more arrive.
  ensure_block(vn);
  struct atm_oam *o = vn->oam;
  // Without memory for the block there is nowhere to keep the state, and the fault is not acted
  // on.
  if (o == nullptr) return;
  const uint8_t state = rdi ? OAM_ST_RDI : OAM_ST_AIS;
  const uint8_t list = rdi ? OAM_Q_RDI : OAM_Q_AIS;
  if (o->state != state) {
    // Taken off by take_off_hold() and not a bare unlink, as the timeout may have been armed for
    // the other fault's expiry.
    if (o->on_q == (rdi ? OAM_Q_AIS : OAM_Q_RDI)) take_off_hold(vn);
    if (rdi && o->on_q == OAM_Q_RDI && o->state == OAM_ST_CCC_RDI) take_off_hold(vn);
    if (rdi)
      kern_log(LOG_WARNING, "%s():(%s) RDI cell received (vpi=%d vci=%d)\n", "atm_handle_vc_rdi_active_state",
               dev_name(vn), vpi_of(vn), vci_of(vn));
    else
      kern_log(LOG_WARNING, "%s():(%s) AIS cell received (vpi=%d vci=%d)\n", "atm_handle_vc_ais_active_state",
               dev_name(vn), vpi_of(vn), vci_of(vn));
    atm_oam_vc_down(a, vn, rdi ? ATM_CAUSE_RDI : ATM_CAUSE_AIS, 0);
  }
  // The VC can still be on the loopback list here, for instance on a PPP unit, where
  // atm_oamf5_down() returns before unlinking it. It must be off every list before it is added
  // below.
  if (o->on_q == list) take_off_hold(vn);
  else unlink(vn);
  o->state = state;
  atm_addvc_to_oamlist(vn, list, rdi ? kRdiHold : kAisHold);
}

void shutdown_event(void *, int) { atm_oam_shutdown(); }

}  // namespace

extern "C" {

// Time the shared timeout is armed for, in tenths of a second; 0 means none is armed.
uint32_t atm_oam_expire_time;
int atm_oaminit_done, atm_oam_rx_process_disable;

// Causes that exist in one direction only, such as a path going down, fall out of the switch in
// the other one; they are logged and give an empty string, so the result can go to %s as it is.
const char *atm_oam_print_str(int cause, int vc_up) {
  switch (cause) {
    case ATM_CAUSE_AIS: return vc_up ? "AIS cell ceased:" : "AIS cell received:";
    case ATM_CAUSE_RDI: return vc_up ? "RDI cell ceased:" : "RDI cell received:";
    case ATM_CAUSE_LOOP: return vc_up ? "Loopback cell received:" : "Loopback cell ceased:";
    case ATM_CAUSE_VP:
      if (!vc_up) return "VP is down";
      break;
    case ATM_CAUSE_APS:
      if (vc_up) return "APS marked this circuit working:";
      break;
    case ATM_CAUSE_OAM_OFF:
      if (vc_up) return "Oam-period deleted:";
      break;
    default: break;
  }
  kern_log(LOG_ERR, vc_up ? "Unknown type in atm_oam_print_str: vc_up=true\n"
                          : "Unknown type in atm_oam_print_str: vc_up=false\n");
  return "";
}

void atm_oaminit(void) {
  // A second call must not run on, since it would empty lists that have VCs on them and register
  // the shutdown handler again.
  if (atm_oaminit_done) return;
  atm_oaminit_done = 1;
  for (auto &l : lists) l = nullptr;
  memset(loop_tpl, 0x6A, kPayload);
  // The high half is the cell type and the low half the function, as atm_recv_oam() splits them:
  // 0x18 is type 1, function 8, a loopback cell. The 1 behind it marks a request, and the receiver
  // clears it in its answer.
  loop_tpl[0] = 0x18;
  loop_tpl[1] = 1;
  memset(loop_tpl + 2, 0, 4);
  memset(loop_tpl + 6, 0xFF, 32);
  memset(rdi_tpl, 0x6A, kPayload);
  rdi_tpl[0] = 0x11;
  rdi_tpl[46] = rdi_tpl[47] = 0;
  memcpy(ais_tpl, rdi_tpl, kPayload);
  // The same payload as RDI but for the function: 0x11 is function 1, RDI, and 0x10 function 0,
  // AIS.
  ais_tpl[0] = 0x10;
  atm_queues_init();
  EVENTHANDLER_REGISTER(shutdown_pre_sync, shutdown_event, nullptr, 0);
}

// Works in two levels: in every mode the VC gets its outer block, and only mode 8 with parameters
// adds the loopback settings and may start the loopback. Called again it updates the settings in
// place; a new period counts from the next time the VC is put back on the list.
int if_oam_init(struct aifd *, struct vpci_node *vn, uint32_t, const uint8_t *vinfo, int mode) {
  bool made = false;
  if (vn->oam == nullptr) {
    vn->oam = static_cast<struct atm_oam *>(malloc(sizeof(struct atm_oam), M_RNODE, M_NOWAIT | M_ZERO));
    if (vn->oam == nullptr) return ENOMEM;
    vn->oam->on_q = OAM_Q_NONE;
    made = true;
  }
  if (mode != 8 || vinfo == nullptr) return 0;
  struct atm_oam *o = vn->oam;
  if (o->vci_oam == nullptr) {
    o->vci_oam = static_cast<struct atm_vci_oam *>(malloc(sizeof(struct atm_vci_oam), M_RNODE, M_NOWAIT | M_ZERO));
    if (o->vci_oam == nullptr) {
      // Only a block made by this call is undone. One that was there before may be on a fault list
      // and has to stay.
      if (made) {
        free(vn->oam, M_RNODE);
        vn->oam = nullptr;
      }
      return ENOMEM;
    }
  }
  // Starting as answered means that the first expiry only sends a cell and does not count a miss.
  o->vci_oam->state = ATM_LOOP_ANSWERED;
  uint16_t p16;
  memcpy(&p16, vinfo + ATM_VINFO_OAM_PERIOD, 2);
  uint32_t secs = p16;
  // The cap also makes the product fit its 16 bits: 900 s become 9000 tenths, while 7000 s would
  // be 70000.
  if (secs > 900) secs = 900;
  o->period = static_cast<uint16_t>(secs * 10);
  o->vci_oam->upcnt = vinfo[ATM_VINFO_OAM_UP];
  o->vci_oam->downcnt = vinfo[ATM_VINFO_OAM_DOWN];
  // The loopback waits if the device cannot use the VC, the VC is closed or its path is down. A VC
  // held for AIS or RDI is left there too and gets its loopback from after_hold().
  if (usable(vn) && !(vn->vn_flags & ATM_VN_CLOSED) && get_vpi_status(vn) && o->on_q == OAM_Q_NONE) {
    kern_log(LOG_DEBUG, "%s (%s): Add vpci %d into the loop list\n", "if_oam_init", dev_name(vn),
             static_cast<int>(vn->vn_vc.ifvc_vcdlci));
    o->state = OAM_ST_LOOP;
    atm_addvc_to_oamlist(vn, OAM_Q_LOOP, o->period + 1u);
  }
  return 0;
}

// Unlinked before the block goes, because its neighbours on the list follow their links through
// it.
void if_oam_free(struct vpci_node *vn) {
  if (vn->oam == nullptr) return;
  unlink(vn);
  if (vn->oam->vci_oam != nullptr) free(vn->oam->vci_oam, M_RNODE);
  free(vn->oam, M_RNODE);
  vn->oam = nullptr;
}

// With oamonly set, only the OAM side is taken apart and the node stays. Otherwise lists and queue
// are left first, then the blocks are freed, and the node goes last.
void if_free_vpci_node(struct vpci_node *vn, struct aifd *, struct malloc_type *type, int oamonly) {
  if (vn == nullptr) {
    kern_log(LOG_ERR, "if_vpci_free_node:(%s) trying to free null vpcinode\n",
             type != nullptr && type->short_name != nullptr ? type->short_name : "?");
    return;
  }
  if (struct atm_oam *o = vn->oam) {
    if (o->vci_oam != nullptr) free(o->vci_oam, type);
    // Cleared because the outer block can outlive it on an AIS or RDI list, and after_hold() tests
    // the pointer to decide whether loopback may restart.
    o->vci_oam = nullptr;
    if (o->on_q == OAM_Q_LOOP) {
      unlink(vn);
      free(o, type);
      vn->oam = nullptr;
    }
  }
  if (oamonly) return;
  if (vn->oam != nullptr) {
    unlink(vn);
    free(vn->oam, type);
    vn->oam = nullptr;
  }
  if (vn->vn_params != nullptr) free(vn->vn_params, type);
  vn->vn_params = nullptr;
  // Needed before the node is freed, as the retry timer would otherwise still find it on the
  // queue.
  atm_rem_from_pending_op_queue(vn);
  uint8_t *blocks[] = {vn->vn_qstats[0], vn->vn_qstats[1], vn->vn_qdstats[0], vn->vn_qdstats[1], vn->vn_dstats};
  for (uint8_t *block : blocks)
    if (block != nullptr) free(block, type);
  free(vn, type);
}

// delta is in tenths of a second from now. Unlike the _ccc variant below, this one arms the
// timeout, so it can be used outside the timer.
void atm_addvc_to_oamlist(struct vpci_node *vn, int list, uint32_t delta) {
  struct atm_oam *o = vn->oam;
  unlink_logged(vn);
  // A closed VC goes on no list and becomes idle, whatever state the caller has just set.
  if (vn->vn_flags & ATM_VN_CLOSED) {
    o->state = OAM_ST_IDLE;
    kern_log(LOG_DEBUG, "%s: (vpi=%d vci=%d) is CLOSED\n", dev_name(vn), vpi_of(vn), vci_of(vn));
    return;
  }
  const uint32_t now = atm_timestamp();
  // Loopback gets 1 to 100 tenths more, so that VCs set up together do not all send at once: a
  // period of 50 expires 51 to 150 tenths from now. Hold times are kept exact.
  o->expiry = list == OAM_Q_LOOP ? now + delta + 1 + static_cast<uint32_t>(random() % 100) : now + delta;
  // Inserting comes first in the condition because it must happen in any case; only a new first
  // entry that is earlier than the armed time moves the timeout.
  if (insert_sorted(vn, list) && (atm_oam_expire_time == 0 || atm_oam_expire_time > o->expiry)) arm(o->expiry, now);
}

// Takes an absolute expiry and leaves the timeout alone; a VC that is still on a list is moved.
void atm_addvc_to_oamlist_ccc(struct vpci_node *vn, int list, uint32_t expiry) {
  if (vn->vn_flags & ATM_VN_CLOSED) {
    vn->oam->state = OAM_ST_IDLE;
    kern_log(LOG_DEBUG, "%s: (vpi=%d vci=%d) is CLOSED\n", dev_name(vn), vpi_of(vn), vci_of(vn));
    return;
  }
  unlink(vn);
  vn->oam->expiry = expiry;
  (void)insert_sorted(vn, list);
}

void atm_loop_vc_reinsert(struct vpci_node *vn) {
  struct atm_oam *o = vn->oam;
  const uint32_t now = atm_timestamp();
  // Counting from the old expiry keeps the rhythm when the timer runs late: expiry 1000 and period
  // 100 give 1100 even at 1003. If that too has passed, say at 1250, a new start between 1350 and
  // 1449 is drawn.
  uint32_t e = o->expiry + o->period;
  if (e <= now) e = now + o->period + static_cast<uint32_t>(random() % 100);
  unlink_logged(vn);
  o->expiry = e;
  (void)insert_sorted(vn, OAM_Q_LOOP);
}

void atm_oamexpire_timer(void *) {
  const uint32_t now = atm_timestamp();
  // The timeout that got us here is used up. Cleared at once, so that handlers called below can
  // arm a new one and arm() does not cancel the old handle.
  atm_oam_expire_time = 0;
  uint32_t next = 0;
  for (int l = 1; l <= 3; l++) {
    while (struct vpci_node *vn = lists[l]) {
      KASSERT(vn->oam != nullptr, ("vcn->oam"));
      // The list is sorted, so the first entry that is not due ends the search in it.
      if (vn->oam->expiry > now) {
        if (next == 0 || vn->oam->expiry < next) next = vn->oam->expiry;
        break;
      }
      // Handlers expect the VC off its list, as they may put it on another. A VC without a unit is
      // simply dropped.
      unlink(vn);
      ifl_t *ifl = unit_of(vn);
      if (ifl == nullptr) continue;
      struct aifd *a = atm_aifd(ifl->ifl_dev);
      if (l == OAM_Q_RDI) {
        // A backup holds the state until the master's arrives.
        if (backup()) atm_addvc_to_oamlist(vn, OAM_Q_RDI, kRdiHold);
        else atm_handle_vc_rdi_inactive_state(vn, ifl, a);
      } else if (l == OAM_Q_AIS) {
        if (backup()) atm_addvc_to_oamlist(vn, OAM_Q_AIS, kAisHold);
        else atm_handle_vc_ais_inactive_state(vn, ifl, a);
      } else {
        // Put back before anything else, so a backup keeps the same schedule although it neither
        // sends nor counts misses.
        atm_loop_vc_reinsert(vn);
        if (backup()) continue;
        if (atm_send_oamcell(vn, ATM_OAM_LOOPBACK) != 0) count(vn, ATM_OAMST_LOOP_TX);
        KASSERT(vn->oam->vci_oam != nullptr, ("vci_oam"));
        // Still outstanding means that the cell of the previous expiry got no answer. With a down
        // count of 3 the first expiry only sends, the next three count misses, and the fourth
        // takes the VC down.
        if (vn->oam->vci_oam->state & ATM_LOOP_OUTSTANDING) atm_handle_vc_loop_down(vn, ifl, a);
        else vn->oam->vci_oam->state |= ATM_LOOP_OUTSTANDING;
      }
    }
  }
  // Entries the handlers queued meanwhile may be due earlier.
  for (int l = 1; l <= 3; l++)
    if (lists[l] != nullptr && (next == 0 || lists[l]->oam->expiry < next)) next = lists[l]->oam->expiry;
  // A handler may have armed the timeout for its own entry; it is moved only if some list has an
  // earlier one.
  if (next != 0 && (atm_oam_expire_time == 0 || atm_oam_expire_time > next)) arm(next, now);
}

// Returns the length sent or 0, and callers count a cell only when it is not 0. A backup, a
// missing or down device and an unknown type all give 0.
int atm_send_oamcell(struct vpci_node *vn, int type) {
  if (backup()) return 0;  // the master sends
  ifl_t *ifl = unit_of(vn);
  if (ifl == nullptr || ifl->ifl_dev == nullptr || (ifl->ifl_dev->ifd_flags & kDevDown)) return 0;
  uint8_t pl[kPayload];
  uint32_t hdr = cell_header(vn);
  switch (type) {
    case ATM_OAM_AIS: {
      if (ifl->ifl_encap != kEncapCellRelay || ifl->ifl_atm_kind == ATM_KIND_CRPORT) return 0;
      const uint32_t vpi = static_cast<uint32_t>(vpi_of(vn)) & 0xff;
      // 0x40 is VCI 4 in its place, 4 << 4, so the fault is signalled for the whole path. On a
      // trunk the VPI is shifted to bit 25 instead of 20.
      if (vn->vn_flags & ATM_VN_TRUNK) hdr = vpi << 25 | 0x40;
      else if (ifl->ifl_atm_kind == ATM_KIND_CRVP) hdr = vpi << 20 | 0x40;
      memcpy(pl, ais_tpl, kPayload);
      pl[46] |= 0x03;
      pl[47] = 0xB9;
      break;
    }
    case ATM_OAM_RDI:
      memcpy(pl, rdi_tpl, kPayload);
      break;
    case ATM_OAM_LOOPBACK: {
      struct atm_vci_oam *v = vn->oam != nullptr ? vn->oam->vci_oam : nullptr;
      // Runs from 1 to 255 and back to 1, so 0 is never sent. atm_recv_oam() compares the answer
      // with it.
      if (v != nullptr) v->seq = static_cast<uint8_t>(v->seq >= 255 ? 1 : v->seq + 1);
      memcpy(pl, loop_tpl, kPayload);
      pl[2] = v != nullptr ? v->seq : 1;
      break;
    }
    default:
      return 0;
  }
  return send_cell(vn, hdr, pl);
}

int get_vpi_status(struct vpci_node *vn) {
  // The path counts as up where its state has no say: on a device without path OAM, on
  // cross-connects, and for the path's own VCI 4. For other VCs the path's flag decides, and an
  // unknown path counts as down.
  if (!capable(vn, ATM_CAP_VP_OAM) || xc_kind(unit_of(vn)->ifl_encap) || vci_of(vn) == ATM_F4_VCI) return 1;
  struct atmvp *vp = atmvp_find(dev_of(vn), static_cast<uint16_t>(vpi_of(vn)));
  if (vp == nullptr) {
    kern_log(LOG_ERR, "%s: (vpi=%d) not found\n", "get_vpi_status", vpi_of(vn));
    return 0;
  }
  return (vp->avp_flags & ATMVP_UP) != 0;
}

void atm_oamf5_up(struct aifd *, struct vpci_node *vn, int cause) {
  ifl_t *ifl = unit_of(vn);
  // The counts and the downtime change only on a real transition, so repeated calls do not count a
  // VC twice.
  if (!(vn->vn_flags & ATM_VN_UP)) {
    vn->vn_flags |= ATM_VN_UP;
    vn->vn_downtime += atm_timestamp() - vn->vn_downsince;
    ifl->ifl_atm_upvcs++;
    ifvc_changed(&vn->vn_vc);
  }
  kern_log(LOG_DEBUG, "(%s.%d) %s marking vci %d.%d UP\n", dev_name(vn), static_cast<int>(ifl->ifl_subunit),
           atm_oam_print_str(cause, 1), vpi_of(vn), vci_of(vn));
  if (vn->oam != nullptr && vn->oam->vci_oam != nullptr) vn->oam->vci_oam->misses = 0;
  // Checked even when the VC was up already, so a unit still marked down can recover through any
  // of its VCs, provided the device can use this one.
  if ((ifl->ifl_status & kHardDown) && usable(vn)) {
    kern_log(LOG_INFO, "(%s.%d) Marking ifl (index=%u) UP\n", dev_name(vn), static_cast<int>(ifl->ifl_subunit),
             ifl->ifl_index);
    ifl->ifl_status &= ~kHardDown;
    ifl_change(ifl, 1);
  }
}

void atm_oamf5_down(struct aifd *, struct vpci_node *vn, int cause, int keep_loop) {
  ifl_t *ifl = unit_of(vn);
  if (ppp_kind(ifl)) return;
  if (vn->vn_flags & ATM_VN_UP) {
    vn->vn_flags &= static_cast<uint16_t>(~ATM_VN_UP);
    vn->vn_downsince = atm_timestamp();
    if (ifl->ifl_atm_upvcs > 0) ifl->ifl_atm_upvcs--;
    ifvc_changed(&vn->vn_vc);
    kern_log(LOG_INFO, "(%s.%d) %s marking vci %d.%d DOWN\n", dev_name(vn), static_cast<int>(ifl->ifl_subunit),
             atm_oam_print_str(cause, 0), vpi_of(vn), vci_of(vn));
    // The unit goes down with its last VC: with three VCs up, the first two going down leave it
    // up.
    if (ifl->ifl_atm_upvcs == 0 && !(ifl->ifl_status & kHardDown)) {
      kern_log(LOG_INFO, "(%s.%d) Marking ifl (index=%u) DOWN\n", dev_name(vn), static_cast<int>(ifl->ifl_subunit),
               ifl->ifl_index);
      ifl->ifl_status |= kHardDown;
      ifl_change(ifl, 1);
    }
  }
  // With keep_loop set to 1 the loopback goes on, which is how an answer can bring the VC back. A
  // path's VCI 4 is left to atm_oamf4_down().
  if (keep_loop != 1 && vci_of(vn) != ATM_F4_VCI && vn->oam != nullptr && vn->oam->on_q == OAM_Q_LOOP) {
    unlink(vn);
    vn->oam->state = OAM_ST_IDLE;
  }
}

void atm_oamf4_down(struct aifd *a, struct vpci_node *vn, int cause, int keep_loop) {
  struct atmvp *vp = atmvp_find(dev_of(vn), static_cast<uint16_t>(vpi_of(vn)));
  if (vp == nullptr) {
    kern_log(LOG_ERR, "%s: (vpi=%d) not found\n", "atm_oamf4_down", vpi_of(vn));
    return;
  }
  // Cleared before the VCs are walked, so that get_vpi_status() already reports the path down if
  // one of them is looked at.
  vp->avp_flags &= static_cast<uint16_t>(~ATMVP_UP);
  ifvp_changed(&vp->avp_ifvp);
  if (keep_loop != 1 && vn->oam != nullptr && vn->oam->on_q == OAM_Q_LOOP) {
    unlink(vn);
    vn->oam->state = OAM_ST_IDLE;
  }
  // Loopback of the path's VCs stops here, as it would only repeat the path's fault;
  // atm_oamf4_up() starts it again.
  for (struct vpci_node *v = vp->avpi_vcilist; v != nullptr; v = v->vn_vpnext) atm_oamf5_down(a, v, cause, 0);
}

// Either vp or vn may be null: without vp the path is looked up through vn, and with neither there
// is nothing to do but log.
void atm_oamf4_up(ifd_t *ifd, struct vpci_node *vn, struct atmvp *vp, int cause, int restart) {
  if (vp == nullptr) {
    if (vn == nullptr) {
      kern_log(LOG_ERR, "%s: (%s) atmvp = NULL vcn = NULL\n", "atm_oamf4_up", ifd != nullptr ? ifd->ifd_name : "?");
      return;
    }
    vp = atmvp_find(dev_of(vn), static_cast<uint16_t>(vpi_of(vn)));
    if (vp == nullptr) {
      kern_log(LOG_ERR, "%s: (vpi=%d) not found\n", "atm_oamf4_up", vpi_of(vn));
      return;
    }
  }
  vp->avp_flags |= ATMVP_UP;
  ifvp_changed(&vp->avp_ifvp);
  struct aifd *a = ifd != nullptr ? atm_aifd(ifd) : nullptr;
  for (struct vpci_node *v = vp->avpi_vcilist; v != nullptr; v = v->vn_vpnext) {
    struct atm_oam *o = v->oam;
    // A VC that still runs its own loopback is not marked up by the path; it has to show that
    // itself by its answers.
    if (o == nullptr || vci_of(v) == ATM_F4_VCI || o->on_q == OAM_Q_NONE || o->state == 4 || o->state == 5)
      atm_oamf5_up(a, v, cause);
    // Tested after the VC was marked up, and only for a VC on no list, so a fault hold or a
    // running loopback is not disturbed.
    if (restart && vci_of(v) != ATM_F4_VCI && o != nullptr && o->vci_oam != nullptr && o->on_q == OAM_Q_NONE) {
      o->state = OAM_ST_LOOP;
      atm_addvc_to_oamlist(v, OAM_Q_LOOP, o->period);
    }
  }
}

// A VC under a path that is down is not marked up here; the path's own recovery takes care of it.
void atm_oam_vc_up(struct aifd *a, struct vpci_node *vn, struct atmvp *vp, int cause) {
  if (vci_of(vn) == ATM_F4_VCI) atm_oamf4_up(dev_of(vn), vn, vp, cause, 1);
  else if (get_vpi_status(vn)) atm_oamf5_up(a, vn, cause);
}

void atm_oam_vc_down(struct aifd *a, struct vpci_node *vn, int cause, int keep_loop) {
  if (vci_of(vn) == ATM_F4_VCI) atm_oamf4_down(a, vn, cause, keep_loop);
  else atm_oamf5_down(a, vn, cause, keep_loop);
}

void atm_handle_vc_loop_up(struct vpci_node *vn, ifl_t *ifl, struct aifd *a) {
  struct atm_oam *o = vn->oam;
  // Answers count only while the VC is on the loopback list. During an AIS or RDI hold they are
  // ignored, so they cannot end the fault early.
  if (o == nullptr || o->vci_oam == nullptr || o->on_q != OAM_Q_LOOP) return;
  struct atm_vci_oam *v = o->vci_oam;
  v->state = ATM_LOOP_ANSWERED;
  v->misses = 0;
  v->answers++;
  const bool up = vci_of(vn) == ATM_F4_VCI
                      ? (atmvp_find(dev_of(vn), static_cast<uint16_t>(vpi_of(vn))) != nullptr &&
                         (atmvp_find(dev_of(vn), static_cast<uint16_t>(vpi_of(vn)))->avp_flags & ATMVP_UP))
                      : (vn->vn_flags & ATM_VN_UP) != 0;
  // Answers have to come in a row, since a miss resets the count: with an up count of 3, two
  // answers, a miss and three more bring the VC up at the last. A backup does not count, because
  // it follows the master's decision.
  if ((v->answers == v->upcnt || backup()) && !up) {
    atm_oam_vc_up(a, vn, nullptr, ATM_CAUSE_LOOP);
    if (vn->vn_flags & kVnCccDown) if_atm_ccc_oam_handler(ifl, vn);
  }
}

void atm_handle_vc_loop_down(struct vpci_node *vn, ifl_t *ifl, struct aifd *a) {
  struct atm_vci_oam *v = vn->oam->vci_oam;
  v->answers = 0;
  // Stops at 255 so that a long outage does not wrap the count to 0 and look like a fresh start.
  if (v->misses < 255) v->misses++;
  const bool reached = v->misses >= v->downcnt;
  if (reached && !ppp_kind(ifl)) v->state = ATM_LOOP_DOWN;
  // Below the down count a master waits for more misses, while a backup goes on at once, as the
  // master has already counted.
  if (!reached && !backup()) return;
  const bool up = vci_of(vn) == ATM_F4_VCI
                      ? (atmvp_find(dev_of(vn), static_cast<uint16_t>(vpi_of(vn))) != nullptr &&
                         (atmvp_find(dev_of(vn), static_cast<uint16_t>(vpi_of(vn)))->avp_flags & ATMVP_UP))
                      : (vn->vn_flags & ATM_VN_UP) != 0;
  // Loopback is kept running, as nothing else would notice the far end coming back.
  if (up) atm_oam_vc_down(a, vn, ATM_CAUSE_LOOP, 1);
}

void atm_handle_vc_ais_active_state(struct vpci_node *vn, ifl_t *, struct aifd *a) { fault_received(vn, a, false); }

void atm_handle_vc_rdi_active_state(struct vpci_node *vn, ifl_t *, struct aifd *a) { fault_received(vn, a, true); }

void atm_handle_vc_ais_inactive_state(struct vpci_node *vn, ifl_t *, struct aifd *a) {
  // No cell announces the end of AIS; the hold running out does. A VC here for its own signalling
  // skips this step and goes straight to after_hold().
  if (vn->oam->state == OAM_ST_AIS) {
    vn->oam->state = OAM_ST_IDLE;
    atm_oam_vc_up(a, vn, nullptr, ATM_CAUSE_AIS);
  }
  after_hold(vn, false);
}

void atm_handle_vc_rdi_inactive_state(struct vpci_node *vn, ifl_t *, struct aifd *a) {
  if (vn->oam->state == OAM_ST_RDI) {
    kern_log(LOG_WARNING, "%s():(%s) RDI STATE released\n", "atm_handle_vc_rdi_inactive_state", dev_name(vn));
    vn->oam->state = OAM_ST_IDLE;
    atm_oam_vc_up(a, vn, nullptr, ATM_CAUSE_RDI);
  }
  after_hold(vn, true);
}

// Called for a cross-connect that is down, also from atm_handle_vc_loop_up(). Switches the VC from
// loopback to periodic fault cells, unless it is held on a fault list already.
void if_atm_ccc_oam_handler(ifl_t *, struct vpci_node *vn) {
  struct atm_oam *o = vn->oam;
  if (o == nullptr) return;
  if (o->on_q == OAM_Q_LOOP) {
    // A VC that is itself down goes on probing. The call is repeated when its loopback brings it
    // up, and the signalling starts then.
    if (!(vn->vn_flags & ATM_VN_UP)) return;
    unlink(vn);
    o->state = OAM_ST_IDLE;
  }
  if (o->on_q == OAM_Q_RDI || o->on_q == OAM_Q_AIS) return;
  if (signals_ais(vn)) {
    if (atm_send_oamcell(vn, ATM_OAM_AIS) != 0) count(vn, ATM_OAMST_AIS_TX);
    o->state = OAM_ST_CCC_AIS;
    atm_addvc_to_oamlist(vn, OAM_Q_AIS, kFaultInterval);
  } else {
    if (atm_send_oamcell(vn, ATM_OAM_RDI) != 0) count(vn, ATM_OAMST_RDI_TX);
    o->state = OAM_ST_CCC_RDI;
    atm_addvc_to_oamlist(vn, OAM_Q_RDI, kFaultInterval);
  }
}

// Kind 2 stops all OAM activity of the VC without touching its up flag. Kind 1 resumes it with
// fault signalling if the cross-connect is down, else with loopback if that is set up and the path
// is up.
void if_atm_oam_func(int kind, struct vpci_node *vn) {
  struct atm_oam *o = vn->oam;
  if (o == nullptr) return;
  if (kind == 2) {
    unlink(vn);
    o->state = OAM_ST_IDLE;
    return;
  }
  if (kind != 1) return;
  if (vn->vn_flags & kVnCccDown) {
    if (signals_ais(vn)) {
      o->state = OAM_ST_CCC_AIS;
      atm_addvc_to_oamlist(vn, OAM_Q_AIS, kFaultInterval);
    } else {
      o->state = OAM_ST_CCC_RDI;
      atm_addvc_to_oamlist(vn, OAM_Q_RDI, kFaultInterval);
    }
  } else if (o->vci_oam != nullptr && get_vpi_status(vn)) {
    restart_loop(vn);
  } else {
    kern_log(LOG_DEBUG, "if_atm_oam_func(%s): OAM  not initialized for (subunit=%d vpi=%d vci=%d)\n", dev_name(vn),
             static_cast<int>(unit_of(vn)->ifl_subunit), vpi_of(vn), vci_of(vn));
  }
}

// With OAM gone no answer could bring the VC up any more, so it is marked up here, without asking
// for the path's state. The last argument 0 keeps a path from restarting loopback on its VCs.
void atm_oam_handle_disable(struct aifd *a, int, int, struct vpci_node *vn) {
  if (vci_of(vn) == ATM_F4_VCI) atm_oamf4_up(dev_of(vn), vn, nullptr, ATM_CAUSE_OAM_OFF, 0);
  else atm_oamf5_up(a, vn, ATM_CAUSE_OAM_OFF);
}

// Kind 1 starts loopback on a VC that is on no list; kind 2 ends a hold, but only on the fault
// list named. Other combinations do nothing.
void if_atm_oam_action(struct vpci_node *vn, int list, int kind) {
  struct atm_oam *o = vn->oam;
  if (o == nullptr) return;
  if (kind == 1 && list == OAM_Q_LOOP) {
    if (o->vci_oam != nullptr && o->on_q == OAM_Q_NONE) restart_loop(vn);
  } else if (kind == 2 && (list == OAM_Q_AIS || list == OAM_Q_RDI) && o->on_q == list) {
    take_off_hold(vn);
  }
}

// The request must have 96 readable bytes: the cell header in network order at 44 to 47 and the 48
// payload bytes from 48 on. A failure other than a missing mbuf is reported as ENOBUFS.
int if_oam_output(struct aifd *, struct vpci_node *vn, const uint8_t *request) {
  uint32_t hdr = static_cast<uint32_t>(request[44]) << 24 | request[45] << 16 | request[46] << 8 | request[47];
  if (unit_of(vn) == nullptr || dev_of(vn) == nullptr) return ENXIO;
  int err = ENOBUFS;
  return send_cell(vn, hdr, request + 48, &err) != 0 ? 0 : err;
}

// Brings a backup's VC to the master's state by the same handlers that cells and timeouts use on a
// master, so flags, counts and lists change together.
void atm_handle_oam_state_chg(struct aifd *a, ifl_t *ifl, struct vpci_node *vn, int mstate, int mup) {
  if (vn == nullptr) panic("Assertion %s (file %s, line %d) failed!", "vcn", __FILE__, __LINE__);
  kern_log(LOG_DEBUG, "%s(%s): OAM state for vc %d, oam_m %d oam_b %d, %s\n", "atm_handle_oam_state_chg",
           dev_name(vn), vci_of(vn), mstate, vn->oam != nullptr ? vn->oam->state : 0, mup ? "Active" : "Inactive");
  if (mstate > 5) {
    kern_log(LOG_ERR, "%s: Invalid final oam state %d on vc %d\n", "atm_handle_oam_state_chg", mstate, vci_of(vn));
    return;
  }
  struct atm_oam *o = vn->oam;
  // A VC without an OAM block has no state to follow; only up or down is taken over.
  if (o == nullptr) {
    if (mup) atm_oam_vc_up(a, vn, nullptr, ATM_CAUSE_LOOP);
    else atm_oam_vc_down(a, vn, ATM_CAUSE_LOOP, 1);
    return;
  }
  if (mstate == OAM_ST_AIS) {
    atm_handle_vc_ais_active_state(vn, ifl, a);
  } else if (mstate == OAM_ST_RDI) {
    atm_handle_vc_rdi_active_state(vn, ifl, a);
  } else if (mstate == OAM_ST_IDLE || mstate == OAM_ST_LOOP) {
    switch (o->state) {
      case OAM_ST_LOOP:
        if (mup) atm_handle_vc_loop_up(vn, ifl, a);
        else if (o->vci_oam != nullptr) atm_handle_vc_loop_down(vn, ifl, a);
        // Done after the handler, because atm_handle_vc_loop_up() ignores a VC that is not on the
        // loopback list.
        if (mstate == OAM_ST_IDLE) {
          unlink(vn);
          o->state = OAM_ST_IDLE;
        }
        break;
      case OAM_ST_IDLE:
        if (o->on_q != OAM_Q_NONE)
          panic("Assertion %s (file %s, line %d) failed!", "vcn->oam->on_q == OAM_Q_NONE", __FILE__, __LINE__);
        if (mup) atm_oam_vc_up(a, vn, nullptr, ATM_CAUSE_LOOP);
        else atm_oam_vc_down(a, vn, ATM_CAUSE_LOOP, 1);
        if (mstate == OAM_ST_LOOP && o->vci_oam != nullptr) {
          o->state = OAM_ST_LOOP;
          atm_loop_vc_reinsert(vn);
        }
        break;
      case OAM_ST_AIS:
        // The handlers for the end of a hold expect the VC off its list, as the timer does before
        // it calls them.
        take_off_hold(vn);
        atm_handle_vc_ais_inactive_state(vn, ifl, a);
        break;
      case OAM_ST_RDI:
        take_off_hold(vn);
        atm_handle_vc_rdi_inactive_state(vn, ifl, a);
        break;
      default:
        kern_log(LOG_ERR, "%s(): Invalid oam state on vc %d\n", "atm_handle_oam_state_chg", vci_of(vn));
    }
  }
  if (vn->oam != nullptr && vn->oam->state != mstate)
    kern_log(LOG_WARNING, "%s (%s): Invalid oam state for vc %d, master %d backup %d\n", "atm_handle_oam_state_chg",
             dev_name(vn), vci_of(vn), mstate, vn->oam->state);
}

// Stops both directions: no timeout is left to send cells, and atm_recv_oam() drops what still
// arrives.
void atm_oam_shutdown(void) {
  if (atm_oam_expire_time != 0) untimeout(atm_oamexpire_timer, nullptr, thandle);
  atm_oam_expire_time = 0;
  atm_oam_rx_process_disable = 1;
}

// Owns the mbuf: it is freed at the end unless it was sent back to the far end or handed to
// atm_usr_response(), and those branches return early.
void atm_recv_oam(struct aifd *a, ifl_t *ifl, struct mbuf *m, uint32_t, struct vpci_node *vn) {
  if (atm_oam_rx_process_disable) {
    m_freem(m);
    return;
  }
  int off = a->aifd_hdrlen + ((ifl->ifl_atm_cellmode & 0x07) ? 4 : 0);
  // The header and the first eight payload bytes are read through plain pointers, so they must lie
  // in one piece. m can be null after a failure.
  if (!m_contiguous(&m, off + 4 + 8)) {
    if (m != nullptr) m_freem(m);
    return;
  }
  uint8_t *h = mtod(m, uint8_t *) + off;
  uint8_t *pl = h + 4;
  const int type = pl[0] >> 4, func = pl[0] & 0x0f;
  // A passive VC counts AIS and RDI cells without changing its state, but it still answers
  // loopback requests.
  const bool passive = (vn->vn_flags & ATM_VN_PASSIVE) != 0;
  if (type == 0x1) {
    switch (func) {
      case 0:
        if (!passive) {
          atm_handle_vc_ais_active_state(vn, ifl, a);
          // RDI tells the far end that this side receives a fault. It goes out for each AIS cell,
          // not only for the first.
          if (atm_send_oamcell(vn, ATM_OAM_RDI) != 0) count(vn, ATM_OAMST_RDI_TX);
        }
        count(vn, ATM_OAMST_AIS_RX);
        break;
      case 1:
        if (!passive) atm_handle_vc_rdi_active_state(vn, ifl, a);
        count(vn, ATM_OAMST_RDI_RX);
        break;
      case 4:
        count(vn, ATM_OAMST_OTHER_RX);
        break;
      case 8: {
        count(vn, ATM_OAMST_LOOP_RX);
        ifd_t *ifd = ifl->ifl_dev;
        const struct atm_ifd_ops *o = ifd->ifd_atm_ops;
        // A nonzero indication is the far end's request. It is cleared before the cell goes back,
        // else the far end would take the answer for a new request and return it again.
        if (pl[1] != 0) {
          // The far end's request goes back with the indication cleared.
          pl[1] = 0;
          uint8_t *p = mtod(m, uint8_t *);
          memset(p, 0, kPrefix);
          memcpy(p, vn->vn_cookie, 4);
          if (o != nullptr && o->key_from != nullptr) (void)o->key_from(ifd, 0, 0, m, ATM_KEY_OAMPREFIX, p);
          int l = 0;
          if (o != nullptr && o->hdr_op != nullptr) (void)o->hdr_op(ifd, ifl, vn, m, ATM_HDR_RXCUT, &l);
          m->m_pkthdr.pkt_word3 = ifl->ifl_index;
          m->m_flags |= kPktOam;
          // Read before output, after which the mbuf is no longer ours.
          const int len = m->m_pkthdr.len;
          if (ifd->ifd_ops.output != nullptr && ifd->ifd_ops.output(ifd, m) == 0) {
            atm_incr_local_output_stats(ifl, atm_cookie_word(vn->vn_cookie), static_cast<uint32_t>(len), 1);
            count(vn, ATM_OAMST_LOOP_TX);
          }
          return;
        }
        const int seq = pl[2];
        // The loopback cells built here carry 0 in this byte, so a 1 sets apart an answer meant
        // for a user's request, which must not count for the VC's own loopback.
        if (m->m_pkthdr.len >= off + 4 + 6 && pl[5] == 1) {
          if (o != nullptr && o->oam_request != nullptr) {
            int l = 0;
            if (o->hdr_op != nullptr) (void)o->hdr_op(ifd, ifl, vn, m, ATM_HDR_SOCKET, &l);
            atm_usr_response(ifd, m, vn->vn_vc.ifvc_vcdlci, seq);
            return;
          }
          break;
        }
        if (vn->oam != nullptr && vn->oam->vci_oam != nullptr) {
          const uint32_t w = static_cast<uint32_t>(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
          const unsigned hvpi = (w >> 20) & 0xff, hvci = (w >> 4) & 0xffff;
          // The cell has room for eight VPI bits, so the expected VPI is cut to eight as well;
          // otherwise a VPI above 255 would never match.
          const unsigned evpi = static_cast<unsigned>(vpi_of(vn)) & 0xff, evci = static_cast<unsigned>(vci_of(vn));
          if (hvpi != evpi || hvci != evci) {
            kern_log(LOG_WARNING,
                     "atm_recv_oam:(%s) oam cell hdr with vc id(%u.%u) does not match expected vc id(%u.%u)\n",
                     ifd->ifd_name, hvpi, hvci, evpi, evci);
            break;
          }
          // An answer with another number is logged but still accepted, so a late one also shows
          // that the VC works.
          if (seq != vn->oam->vci_oam->seq)
            kern_log(LOG_DEBUG,
                     "atm_recv_oam:(%s) unexpected sequence no(%d) in oam f5 loopback cell received on vpi=%d "
                     "vci=%d\n",
                     ifd->ifd_name, seq, vpi_of(vn), vci_of(vn));
          atm_handle_vc_loop_up(vn, ifl, a);
        } else {
          kern_log(LOG_DEBUG, "atm_recv_oam:(%s) OAM F5 loopback response received on oam disabled VC (%d.%d)\n",
                   ifd->ifd_name, vpi_of(vn), vci_of(vn));
          if (o != nullptr && o->oam_request != nullptr) {
            atm_usr_response(ifd, m, vn->vn_vc.ifvc_vcdlci, seq);
            return;
          }
        }
        break;
      }
      default:
        kern_log(LOG_DEBUG, "atm_recv_oam:(%s) incorrect oam cell (func type %d) received on vpi=%d vci=%d\n",
                 ifl->ifl_dev->ifd_name, func, vpi_of(vn), vci_of(vn));
    }
  } else if (type == 0x2 || type == 0x8 || type == 0xF) {
    count(vn, ATM_OAMST_OTHER_RX);
  }
  m_freem(m);
}

void atm_oam_intr(struct mbuf *) {
  // Takes no more than atmoam_max_intr_pkts from the queue as its limit, and hands the cells on
  // with the device's ATM state looked up.
  atm_mgmt_drain(&atm_oam_q, NETISR_OAM, atmoam_max_intr_pkts,
                 [](ifd_t *ifd, ifl_t *ifl, struct vpci_node *vn, struct mbuf *m, uint32_t cookie) {
                   atm_recv_oam(atm_aifd(ifd), ifl, m, cookie, vn);
                 });
}

}  // extern "C"
