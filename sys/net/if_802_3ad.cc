// The IEEE 802.3 slow protocols on Ethernet member links: LACPDUs queued
// for the LACP software interrupt and handed to the LACP daemon or run
// through the kernel's own receive, selection, mux, periodic and transmit
// machines; marker PDUs answered at once; OAM PDUs passed to Ethernet OAM.
// The results steer the bundle: a port that reaches collecting and
// distributing makes its member carry the bundle's traffic.

#include "net/if_lacp.h"

#include <initializer_list>

#include "idl/ifopt_lacp_idl.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/raw_if.h"
#include "netpfe/if_pfe_ae.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
// "%x:%x:%x:%x:%x:%x" into a static buffer, or NULL.
uint8_t *ether_aton(const char *text);
// Ethernet OAM's link-fault queue.
extern struct ifqueue ethoam_lfm_intrq;
}

namespace {

// Frames enter through i802_3_slow_recv_input, and LACPDUs wait in lacp_intrq until lacp_softintr
// takes them out. PDUs, configuration changes, link changes and the receive timer all lead to
// lacp_state_machines_all, while the periodic and wait timers step just their own machine. Each
// port's state sits in the lacp_port inside its ae_child, and publish copies it to the record
// others read. When lacp_in_userspace is set the machines stand still and
// lacp_update_state_userspace writes the daemon's results instead. A backup routing engine sends
// nothing and lets no timer expiry change a port's state.
const uint8_t kSlowProtocolsAddr[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};  // I802_SLOW_PROTOCOLS_MULTICAST_ADDR

constexpr int kFastPeriodicTime = 1;  // seconds
constexpr int kSlowPeriodicTime = 30;
constexpr int kAggregateWaitTime = 2;
// Each timeout spans three sending periods, 3 times 1 second and 3 times 30 seconds, so a single
// lost LACPDU does not expire the partner.
constexpr int kShortTimeout = 3;
constexpr int kLongTimeout = 90;
constexpr uint32_t kDeviceDown = 0x3;  // device flag bits that disable the port

// The state's number is the index into these tables, so their order has to follow the numbering of
// the state constants. state_name answers "UNKNOWN" for a number past the end.
constexpr const char *cto_rcv_states[] = {"INITIALIZE", "PORT_DISABLED", "EXPIRED",
                                          "LACP_DISABLED", "DEFAULTED", "CURRENT"};
constexpr const char *cto_mux_states[] = {"DETACHED", "WAITING", "ATTACHED", "COLLECTING_DISTRIBUTING"};
constexpr const char *cto_xmit_states[] = {"NO_PERIODIC", "FAST_PERIODIC", "SLOW_PERIODIC", "PERIODIC_TX"};

// LACPDU layout (offsets from the subtype byte).
constexpr int kPduActor = 4;     // TLV 1's values
// Every TLV begins with a type and a length byte, and the length counts both. The actor's TLV
// starts at 2 with length 20, so the partner's starts at 22 and its values at 24; another 20 bytes
// on, the collector's starts at 42 and its values at 44.
constexpr int kPduPartner = 24;  // TLV 2's values
constexpr int kPduCollector = 44;
// Within an actor or partner TLV's values.
constexpr int kKey = 8;
// The system priority (bytes 0 and 1) and the system address (bytes 2 to 7) have no constants; the
// code reaches them as the TLV pointer itself and the pointer plus 2.
constexpr int kPortPrio = 10;
constexpr int kPort = 12;
constexpr int kState = 14;

// Set by the first LACPDU or any other call of lacp_initialize. Until then the queue's mutex does
// not exist, which is why lacp_softintr tests this before it touches the queue.
bool lacp_initialized;

bool backup() { return qrv_backup_replicated(); }

const char *state_name(const char *const *names, unsigned n, unsigned s) { return s < n ? names[s] : "UNKNOWN"; }

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

struct lacp_port &lp(struct ae_child *c) { return c->aec_port; }
// The bundle noted in the port wins over the one the member device points to. The answer is null
// when neither is known, and callers that change the aggregate test for that.
aeifd_t *agg_of(struct ae_child *c) {
  ifd_t *b = c->aec_port.bundle != nullptr ? c->aec_port.bundle
                                           : (c->aec_ifd != nullptr ? c->aec_ifd->ifd_bundle : nullptr);
  return b != nullptr ? aeifd_of(b) : nullptr;
}
void count(struct ae_child *c, int which) { c->aec_lacp_counters[which]++; }
bool debugging(struct ae_child *c) { return c->aec_port.debug != 0; }

const uint8_t *device_mac(const ifd_t *ifd) {
  unsigned alen = 0;
  const uint8_t *a = ifd != nullptr ? sdl_addr_bytes(ifd->ifd_addrs[0], &alen) : nullptr;
  return a != nullptr && alen == ETHER_ADDR_LEN ? a : nullptr;
}

int ticks_of(int seconds) { return seconds * hz; }

// ---- the unit, member and port a frame arrived on ----

struct arrival {
  ifl_t *ifl;
  ifd_t *member;
  // Stays null, and port with it, when the member belongs to no aggregated Ethernet bundle. A port
  // that is not null therefore implies an aggregate.
  aeifd_t *ae;
  struct ae_child *port;
  bool tagged;  // 802.1Q-tagged on a single-tagged device: the PDU starts at 18
};

// A single-tagged device's frames carry one tag in a header of 18 bytes.
bool single_tagged(const ifd_t *ifd) { return ifd->ifd_l2hdr_len == ETHER_VLAN_HDR_LEN; }

// Fails only when the unit or its device is gone. A link outside a bundle still succeeds, with a
// null port, because OAM PDUs are accepted there; callers that need a port must test for it
// themselves.
bool find_arrival(struct mbuf *m, arrival *a) {
  *a = {};
  a->ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  if (a->ifl == nullptr || a->ifl->ifl_dev == nullptr) return false;
  a->member = a->ifl->ifl_dev;
  uint8_t type[2] = {};
  // The tag counts only when the frame carries the VLAN type and the device is set up for single
  // tags. A frame too short to hold a type is taken as untagged, and the length check later
  // rejects it.
  a->tagged = m_copydata_nopanic(m, 12, 2, type) == 0 && be16(type) == ETHERTYPE_VLAN && single_tagged(a->member);
  ifd_t *b = a->member->ifd_bundle;
  if (b == nullptr || !ae_is_ae_ifd(b)) return true;
  a->ae = aeifd_of(b);
  a->port = ae_child_of(b, a->member);
  return true;
}

int pdu_offset(const arrival &a) { return a.tagged ? ETHER_VLAN_HDR_LEN : ETHER_HDR_LEN; }
int pdu_length(const arrival &a) { return a.tagged ? LACP_PDU_TAGGED_LEN : LACP_PDU_LEN; }

// The unit a member's own frames leave by: unit 32767, else its first.
ifl_t *member_out_unit(ifd_t *member) {
  ifl_t *l = ifl_find(member, 32767);
  return l != nullptr ? l : ifl_findnext(member, nullptr);
}

// On failure the packet is unchanged and still belongs to the caller, who has to free it.
int tag_for_output(struct mbuf *m) {
  struct m_tag *t = m_tag_alloc(0, LACP_MTAG, 0, M_NOWAIT);
  if (t == nullptr) return ENOMEM;
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  m->m_flags |= LACP_MFLAG;
  return 0;
}

// ---- the port's published record ----

void publish(struct ae_child *c) {
  const struct lacp_port &p = lp(c);
  struct lacp_port_options rec;
  // The record is copied out, changed and copied back, so fields that are not set here keep their
  // values.
  memcpy(&rec, c->aec_lacp, sizeof rec);
  aeifd_t *ae = agg_of(c);
  rec.o5 = ae != nullptr ? ae->aeifd_lacp.options.mode : 0;
  rec.partner_sys_prio = p.partner.sys_prio;
  memcpy(rec.partner_sys, p.partner.sys, 6);
  rec.partner_key = p.partner.key;
  rec.partner_port = p.partner.port;
  rec.partner_port_prio = p.partner.port_prio;
  rec.actor_state = p.actor_oper_state;
  rec.partner_state = p.partner.state;
  rec.mux_state = p.mux_state;
  rec.rx_state = p.rx_state;
  rec.periodic_state = p.periodic_state;
  memcpy(c->aec_lacp, &rec, sizeof rec);
  // lacp_update_state_userspace reads this copy as the previous mux state, so it has to take its
  // comparison before it publishes.
  c->aec_mux_state = p.mux_state;
}

// ---- variables ----

void set_unselected(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  // ae_selected counts the aggregate's selected ports. Only a real transition changes it, so a
  // repeated call neither lowers the count twice nor adds to the statistics. Writing p.selected
  // directly would leave the count behind.
  if (p.selected == LACP_SELECTED) {
    if (aeifd_t *ae = agg_of(c); ae != nullptr && ae->ae_selected > 0) ae->ae_selected--;
    count(c, LACP_ST_SELECT_CHANGES);
  }
  p.selected = LACP_UNSELECTED;
}

void set_selected(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  if (p.selected != LACP_SELECTED) {
    if (aeifd_t *ae = agg_of(c); ae != nullptr) ae->ae_selected++;
    count(c, LACP_ST_SELECT_CHANGES);
  }
  p.selected = LACP_SELECTED;
}

void record_admin_default(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  // Takes the port's own key and port number as the defaults, so both must be set before this
  // runs; lacp_state_init keeps that order.
  p.partner_admin = {1, {}, p.actor_oper_key, 1, p.actor_port, 0x46};
}

// The aggregate's recorded partner becomes the admin defaults: true when it
// was unchanged.
bool record_admin_default_agg(struct ae_child *c) {
  aeifd_t *ae = agg_of(c);
  // With no aggregate there is nothing to report a change on, so the answer is "unchanged" and
  // callers stay quiet.
  if (ae == nullptr) return true;
  static const uint8_t zero[6] = {};
  const bool same = memcmp(ae->ae_lacp.partner_sys, zero, 6) == 0 && ae->ae_lacp.partner_prio == 1 &&
                    ae->ae_lacp.partner_key == lp(c).actor_oper_key;
  memset(ae->ae_lacp.partner_sys, 0, 6);
  ae->ae_lacp.partner_prio = 1;
  ae->ae_lacp.partner_key = lp(c).actor_oper_key;
  return same;
}

// The aggregate's recorded partner becomes the port's: true when it was
// unchanged.
bool record_pdu_agg(struct ae_child *c) {
  aeifd_t *ae = agg_of(c);
  if (ae == nullptr) return true;
  const struct lacp_peer &q = lp(c).partner;
  // The comparison has to come before the copies below, which would make both sides equal.
  const bool same = memcmp(ae->ae_lacp.partner_sys, q.sys, 6) == 0 && ae->ae_lacp.partner_prio == q.sys_prio &&
                    ae->ae_lacp.partner_key == q.key;
  memcpy(ae->ae_lacp.partner_sys, q.sys, 6);
  ae->ae_lacp.partner_prio = q.sys_prio;
  ae->ae_lacp.partner_key = q.key;
  return same;
}

// Forgets what the peer last sent. The defaulted bit stays in our state, and in what we send,
// until record_pdu stores a real partner.
void record_default(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  p.partner = p.partner_admin;
  p.actor_oper_state |= LACP_STATE_DEFAULTED;
}

void init_protocol_vars(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  p.begin = 0;
  p.port_enabled = 0;
  p.lacp_enabled = 0;
  p.selected = LACP_UNSELECTED;
}

// Any other mode, such as off, leaves the activity bits as they were.
void update_operational_mode(struct ae_child *c, const struct ae_lacp_options *o) {
  struct lacp_port &p = lp(c);
  if (o->mode == AE_LACP_ACTIVE) {
    p.actor_admin_state |= LACP_STATE_ACTIVITY;
    p.actor_oper_state |= LACP_STATE_ACTIVITY;
  } else if (o->mode == AE_LACP_PASSIVE) {
    p.actor_admin_state &= static_cast<uint8_t>(~LACP_STATE_ACTIVITY);
    p.actor_oper_state &= static_cast<uint8_t>(~LACP_STATE_ACTIVITY);
  }
}

// True when our timeout changed from short to long.
bool update_operational_timer(struct ae_child *c, const struct ae_lacp_options *o) {
  struct lacp_port &p = lp(c);
  const bool was_short = p.actor_oper_state & LACP_STATE_TIMEOUT;
  // A periodic value of 2 asks for the short timeout and 3 for the long one; other values change
  // nothing. Going from 2 to 3 answers true, which lets lacp_process_aggr_event stretch a timer
  // that is already running.
  if (o->periodic == 2) {
    p.actor_admin_state |= LACP_STATE_TIMEOUT;
    p.actor_oper_state |= LACP_STATE_TIMEOUT;
  } else if (o->periodic == 3) {
    p.actor_admin_state &= static_cast<uint8_t>(~LACP_STATE_TIMEOUT);
    p.actor_oper_state &= static_cast<uint8_t>(~LACP_STATE_TIMEOUT);
  }
  return was_short && !(p.actor_oper_state & LACP_STATE_TIMEOUT);
}

void update_port_enabled(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  // Either of the two down bits disables the port. A disabled port is unselected at once, so the
  // aggregate's count is right before the mux machine detaches it.
  p.port_enabled = c->aec_ifd != nullptr && (c->aec_ifd->ifd_status & kDeviceDown) == 0 ? 1 : 0;
  if (!p.port_enabled) set_unselected(c);
  if (debugging(c))
    kern_log(LOG_DEBUG, "%s: begin %d, lacp %d, port %d,actor state 0x%x, partner state 0x%x\n", __func__, p.begin,
             p.lacp_enabled, p.port_enabled, p.actor_oper_state, p.partner.state);
}

void update_lacp_enabled(struct ae_child *c, const struct ae_lacp_options *o) {
  lp(c).lacp_enabled = o->mode != AE_LACP_OFF ? 1 : 0;
}

// The PDU's actor against the recorded partner: a difference unselects.
void update_selected(struct ae_child *c, const uint8_t *pdu) {
  // Compares with the partner stored from an earlier PDU, so it must run before record_pdu
  // overwrites that. Of the state byte only the aggregation bit matters here; a peer that merely
  // changes its sync or timeout bit stays selected.
  const struct lacp_port &p = lp(c);
  const uint8_t *a = pdu + kPduActor;
  if (be16(a + kPort) != p.partner.port || be16(a + kPortPrio) != p.partner.port_prio || memcmp(a + 2, p.partner.sys, 6) != 0 ||
      be16(a) != p.partner.sys_prio || be16(a + kKey) != p.partner.key ||
      ((a[kState] ^ p.partner.state) & LACP_STATE_AGGREGATION)) {
    const bool was = p.selected == LACP_SELECTED;
    set_unselected(c);
    // Reported only for a port that had been selected, so repeated differences on an unselected
    // port cause no further device changes.
    if (was && c->aec_ifd != nullptr) ifd_change(c->aec_ifd, 1);
  }
}

// Whether the PDU's view of us differs from what we are in the fields
// given by `state_mask`.
bool view_differs(const struct lacp_port &p, const uint8_t *pdu, uint8_t state_mask) {
  // The partner TLV holds the peer's idea of this port. The exclusive-or leaves the bits in which
  // the two state bytes disagree, and the mask keeps those the caller cares about.
  const uint8_t *v = pdu + kPduPartner;
  return be16(v + kPort) != p.actor_port || be16(v + kPortPrio) != p.actor_port_prio ||
         memcmp(v + 2, lacp_system_vars.addr, 6) != 0 || be16(v) != static_cast<uint16_t>(lacp_system_vars.prio) ||
         be16(v + kKey) != p.actor_oper_key || ((v[kState] ^ p.actor_oper_state) & state_mask);
}

// A peer that has our data wrong needs a fresh LACPDU. Setting ntt makes lacp_xmit_machine send
// one at the end of the same pass; a matching view leaves an earlier request standing.
void update_ntt(struct ae_child *c, const uint8_t *pdu) {
  if (view_differs(lp(c), pdu, LACP_STATE_ACTIVITY | LACP_STATE_TIMEOUT | LACP_STATE_AGGREGATION)) lp(c).ntt = 1;
}

void record_pdu(struct ae_child *c, const uint8_t *pdu) {
  struct lacp_port &p = lp(c);
  const uint8_t *a = pdu + kPduActor;
  const uint8_t *v = pdu + kPduPartner;
  // Read before the PDU's state byte replaces partner.state below, as syncs counts only the
  // changes from out of sync to in sync.
  const bool was_sync = p.partner.state & LACP_STATE_SYNC;
  p.partner.sys_prio = be16(a);
  memcpy(p.partner.sys, a + 2, 6);
  p.partner.key = be16(a + kKey);
  p.partner.port_prio = be16(a + kPortPrio);
  p.partner.port = be16(a + kPort);
  p.partner.state = a[kState];
  p.actor_oper_state &= static_cast<uint8_t>(~LACP_STATE_DEFAULTED);
  const bool differs = view_differs(p, pdu, LACP_STATE_AGGREGATION);
  if (differs) p.mismatches++;
  const bool active = (a[kState] & LACP_STATE_ACTIVITY) || (v[kState] & LACP_STATE_ACTIVITY);
  // The partner counts as in sync when it says so, when it sees us correctly or runs as an
  // individual link, and when at least one end is active. A peer that claims sync and aggregation
  // but names a wrong port number for us is therefore recorded as out of sync, which keeps the mux
  // machine from collecting and distributing.
  if ((a[kState] & LACP_STATE_SYNC) && (!differs || !(a[kState] & LACP_STATE_AGGREGATION)) && active) {
    p.partner.state |= LACP_STATE_SYNC;
    if (!was_sync) p.syncs++;
  } else {
    p.partner.state &= static_cast<uint8_t>(~LACP_STATE_SYNC);
  }
}

// ---- timers ----

void cw_expired_cb(void *arg);
void periodic_expired_cb(void *arg);
void ww_expired_cb(void *arg);

// The armed flag tells whether the handle refers to a pending callout. untimeout has to be given
// the same function and argument the timer was started with, which is why each timer has its own
// wrapper.
void stop_timer(struct ae_child *c, struct callout_handle *h, uint8_t *armed, timeout_t *fn) {
  if (*armed) untimeout(fn, c, *h);
  *armed = 0;
}
// Stops a pending timer first, so that a port never has two callouts of one kind. At least one
// tick is used, since a tenth of a second rounds down to 0 ticks when hz is below 10.
void arm_timer(struct ae_child *c, struct callout_handle *h, uint8_t *armed, timeout_t *fn, int ticks) {
  stop_timer(c, h, armed, fn);
  *h = timeout(fn, c, ticks > 0 ? ticks : 1);
  *armed = 1;
}

// Our own timeout bit decides how long we wait for the peer: 3 seconds when set, 90 when clear.
// The partner's bit governs how often we send, in periodic_next.
int current_while_secs(const struct lacp_port &p) {
  return (p.actor_oper_state & LACP_STATE_TIMEOUT) ? kShortTimeout : kLongTimeout;
}
void restart_current_while(struct ae_child *c, int secs) {
  arm_timer(c, &lp(c).current_while, &lp(c).cw_armed, cw_expired_cb, ticks_of(secs));
}
void stop_current_while(struct ae_child *c) {
  stop_timer(c, &lp(c).current_while, &lp(c).cw_armed, cw_expired_cb);
}
void stop_periodic(struct ae_child *c) { stop_timer(c, &lp(c).periodic, &lp(c).periodic_armed, periodic_expired_cb); }
void arm_periodic(struct ae_child *c, int ticks) {
  arm_timer(c, &lp(c).periodic, &lp(c).periodic_armed, periodic_expired_cb, ticks);
}
void stop_wait_while(struct ae_child *c) { stop_timer(c, &lp(c).wait_while, &lp(c).ww_armed, ww_expired_cb); }

// ---- collecting and distributing ----

void set_collecting_distributing(struct ae_child *c, bool on) {
  struct lacp_port &p = lp(c);
  const uint8_t bits = LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
  const uint8_t before = p.actor_oper_state;
  if (on)
    p.actor_oper_state |= bits;
  else
    p.actor_oper_state &= static_cast<uint8_t>(~bits);
  // The detached and attached states both call this on entry, often with the bits already clear.
  // Returning here spares the bundle a report when nothing changed.
  if (before == p.actor_oper_state) return;
  // Published first, so that whatever the two notifications below read from the record already
  // shows the new bits.
  publish(c);
  if (debugging(c))
    kern_log(LOG_DEBUG, on ? "%s: port lacp collecting distributing enabled\n"
                           : "%s: port lacp collecting distributing disabled\n",
             p.name);
  lacp_linkstate_ifd_change(c);
  if (c->aec_ifd != nullptr) ifd_change(c->aec_ifd, 1);
}
void enable_collecting_distributing(struct ae_child *c) { set_collecting_distributing(c, true); }
void disable_collecting_distributing(struct ae_child *c) { set_collecting_distributing(c, false); }

// ---- transmit ----

void lacp_xmit_pdu(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  ifd_t *m = c->aec_ifd;
  // A backup builds no packet at all, so its counters and the link stay untouched.
  if (m == nullptr || backup()) return;
  ifl_t *out = member_out_unit(m);
  struct mbuf *pkt = m_gethead(M_NOWAIT, MT_DATA);
  if (pkt == nullptr) return;
  uint8_t *b = mtod(pkt, uint8_t *);
  // Fields that are not written below, such as reserved bytes and the closing TLV, go out as zero.
  // The source address also stays zero when the device has no MAC.
  memset(b, 0, LACP_PDU_LEN);
  memcpy(b, kSlowProtocolsAddr, 6);
  if (const uint8_t *mac = device_mac(m); mac != nullptr) memcpy(b + 6, mac, 6);
  put_be16(b + 12, SLOW_PROTOCOLS_TYPE);
  uint8_t *s = b + ETHER_HDR_LEN;
  s[0] = 1;  // LACP
  s[1] = 1;  // version
  s[2] = 1;
  s[3] = 20;
  uint8_t *a = s + kPduActor;
  put_be16(a, static_cast<uint16_t>(lacp_system_vars.prio));
  memcpy(a + 2, lacp_system_vars.addr, 6);
  put_be16(a + kKey, p.actor_oper_key);
  put_be16(a + kPortPrio, p.actor_port_prio);
  put_be16(a + kPort, p.actor_port);
  a[kState] = p.actor_oper_state;
  s[22] = 2;
  s[23] = 20;
  // Echoes what was last recorded about the peer. The peer compares this with its own data, just
  // as view_differs does here with the peer's echo of us.
  uint8_t *q = s + kPduPartner;
  put_be16(q, p.partner.sys_prio);
  memcpy(q + 2, p.partner.sys, 6);
  put_be16(q + kKey, p.partner.key);
  put_be16(q + kPortPrio, p.partner.port_prio);
  put_be16(q + kPort, p.partner.port);
  q[kState] = p.partner.state;
  s[42] = 3;
  s[43] = 16;
  put_be16(s + kPduCollector, lacp_system_vars.collector_max_delay);
  pkt->m_len = LACP_PDU_LEN;
  pkt->m_pkthdr.len = LACP_PDU_LEN;
  RAW_IF_OUT_IFL(pkt) = out != nullptr ? out->ifl_index : 0;
  // The packet is still ours in both cases and has to be freed. Once the output routine has been
  // called it is not touched again, and only a zero answer counts as sent.
  if (tag_for_output(pkt) != 0 || m->ifd_ops.output == nullptr) {
    m_freem(pkt);
    return;
  }
  if (m->ifd_ops.output(m, pkt) == 0) count(c, LACP_ST_LACPDU_TX);
}

void lacp_xmit_machine(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  // ntt is the request to send, raised by the other machines during the pass. Several requests in
  // one pass end in a single LACPDU.
  if (!p.ntt) return;
  const bool active = (p.actor_oper_state & LACP_STATE_ACTIVITY) || (p.partner.state & LACP_STATE_ACTIVITY);
  if (active) {
    if (debugging(c)) kern_log(LOG_DEBUG, "%s: %s: transmitting lacpdu\n", __func__, p.name);
    lacp_xmit_pdu(c);
  } else if (debugging(c)) {
    kern_log(LOG_DEBUG, "%s: %s: not transmitting lacpdu - both ends are passive\n", __func__, p.name);
  }
  // Cleared even when nothing was sent. Between two passive ends the request is dropped, not kept
  // for later.
  p.ntt = 0;
}

// ---- receive machine ----

void process_initialize_state(struct ae_child *c) {
  // Goes through set_unselected so that the aggregate's count follows, then falls back to the
  // default partner.
  set_unselected(c);
  record_default(c);
  lp(c).actor_oper_state &= static_cast<uint8_t>(~LACP_STATE_EXPIRED);
}

void process_port_disabled_state(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  // No PDU is expected on a disabled port, so the partner timer must not run on and raise an
  // expiry. Clearing the partner's sync bit also takes away what the mux machine needs for
  // collecting and distributing.
  stop_current_while(c);
  p.partner.state &= static_cast<uint8_t>(~LACP_STATE_SYNC);
  p.actor_oper_state |= LACP_STATE_AGGREGATION;
}

void process_expired_state(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  // Pretending that the partner wants the short timeout makes periodic_next choose the fast rate,
  // so a silent peer is addressed every second. It has 3 seconds to answer before the next expiry
  // leads to DEFAULTED.
  p.partner.state |= LACP_STATE_TIMEOUT;
  p.partner.state &= static_cast<uint8_t>(~LACP_STATE_SYNC);
  restart_current_while(c, kShortTimeout);
  p.actor_oper_state |= LACP_STATE_EXPIRED;
}

// The admin defaults become the partner; with no port of the aggregate
// selected, a change of its recorded partner is reported.
void default_partner(struct ae_child *c, const char *line) {
  record_default(c);
  aeifd_t *ae = agg_of(c);
  // The order of the tests matters: record_admin_default_agg overwrites the aggregate's partner,
  // and must not run while another port is still selected with that partner.
  if (ae != nullptr && ae->ae_selected == 0 && !record_admin_default_agg(c)) {
    ifd_change(&ae->ifd, 1);
    if (debugging(c)) kern_log(LOG_DEBUG, line, lp(c).name);
  }
}

void process_lacp_disabled_state(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  set_unselected(c);
  p.partner.state &= static_cast<uint8_t>(~LACP_STATE_AGGREGATION);
  p.actor_oper_state &= static_cast<uint8_t>(~LACP_STATE_EXPIRED);
  default_partner(c, "%s: ifd change message sent from LACP_DISABLED state\n");
  // default_partner has just replaced the partner's whole state byte with the default one, so the
  // bit is cleared once more.
  p.partner.state &= static_cast<uint8_t>(~LACP_STATE_AGGREGATION);
}

void update_default_selected(struct ae_child *c) {
  const struct lacp_port &p = lp(c);
  const struct lacp_peer &d = p.partner_admin;
  if (d.port != p.partner.port || d.port_prio != p.partner.port_prio || memcmp(d.sys, p.partner.sys, 6) != 0 ||
      d.sys_prio != p.partner.sys_prio || d.key != p.partner.key ||
      ((d.state ^ p.partner.state) & LACP_STATE_AGGREGATION))
    set_unselected(c);
}

void process_defaulted_state(struct ae_child *c) {
  // Has to come before default_partner, which makes the partner equal to the defaults and would
  // hide any difference.
  update_default_selected(c);
  default_partner(c, "%s: ifd change message sent from DEFAULTED state\n");
  lp(c).actor_oper_state &= static_cast<uint8_t>(~LACP_STATE_EXPIRED);
}

// update_selected needs the old partner and so runs before record_pdu. The timer is stopped first
// and started again at the end with the timeout that now applies. A null PDU changes nothing.
void process_current_state(struct ae_child *c, const uint8_t *pdu) {
  if (pdu == nullptr) return;
  struct lacp_port &p = lp(c);
  stop_current_while(c);
  update_selected(c, pdu);
  update_ntt(c, pdu);
  record_pdu(c, pdu);
  restart_current_while(c, current_while_secs(p));
  p.actor_oper_state &= static_cast<uint8_t>(~LACP_STATE_EXPIRED);
}

void process_recv_states(struct ae_child *c, const uint8_t *pdu) {
  switch (lp(c).rx_state) {
    case LACP_RX_INITIALIZE: process_initialize_state(c); return;
    case LACP_RX_PORT_DISABLED: process_port_disabled_state(c); return;
    case LACP_RX_EXPIRED: process_expired_state(c); return;
    case LACP_RX_LACP_DISABLED: process_lacp_disabled_state(c); return;
    case LACP_RX_DEFAULTED: process_defaulted_state(c); return;
    case LACP_RX_CURRENT: process_current_state(c, pdu); return;
    default: kern_log(LOG_ERR, "%s: %s: unknown lacp recv state\n", __func__, lp(c).name);
  }
}

// The next receive state, using up the events it acts on.
uint16_t rx_next(const struct lacp_port &p, const uint8_t **pdu, bool *expired) {
  const uint16_t s = p.rx_state;
  // A set begin flag leads to INITIALIZE from every other state and takes precedence over all
  // other events.
  if (s != LACP_RX_INITIALIZE && p.begin) return LACP_RX_INITIALIZE;
  switch (s) {
    case LACP_RX_INITIALIZE: return p.begin ? s : LACP_RX_PORT_DISABLED;
    case LACP_RX_PORT_DISABLED:
      if (!p.port_enabled) return s;
      return p.lacp_enabled ? LACP_RX_EXPIRED : LACP_RX_LACP_DISABLED;
    case LACP_RX_LACP_DISABLED:
      if (!p.port_enabled) return LACP_RX_PORT_DISABLED;
      return p.lacp_enabled ? LACP_RX_EXPIRED : s;
    case LACP_RX_EXPIRED:
    case LACP_RX_DEFAULTED:
    case LACP_RX_CURRENT:
      // The tests are in order of weight: a disabled port first, then a PDU, then an expiry. A PDU
      // that arrives together with an expiry therefore keeps the port CURRENT.
      if (!p.port_enabled) return LACP_RX_PORT_DISABLED;
      if (*pdu != nullptr) return LACP_RX_CURRENT;
      if (*expired && s == LACP_RX_EXPIRED) return *expired = false, LACP_RX_DEFAULTED;
      // The expiry is cleared as it is used, so one expiry moves the port one state. From CURRENT
      // it reaches EXPIRED, and only a second expiry, 3 seconds later, brings DEFAULTED.
      if (*expired && s == LACP_RX_CURRENT) return *expired = false, LACP_RX_EXPIRED;
      return s;
    default: return s;
  }
}

void lacp_receive_machine(struct ae_child *c, const uint8_t *pdu) {
  struct lacp_port &p = lp(c);
  bool expired = p.cw_expired != 0;
  // Repeats until the state settles, with a bound on the number of steps. A new port whose device
  // is up and LACP on goes from INITIALIZE to PORT_DISABLED to EXPIRED in one call, and on to
  // CURRENT if a PDU came along.
  for (int guard = 0; guard < 8; guard++) {
    const uint16_t was = p.rx_state;
    const uint16_t next = rx_next(p, &pdu, &expired);
    if (next == was) {
      // A PDU in CURRENT runs the state's actions again.
      if (was == LACP_RX_CURRENT && pdu != nullptr) process_current_state(c, pdu);
      break;
    }
    if (debugging(c))
      kern_log(LOG_DEBUG, "%s: lacp recv state transistion from %s to %s\n", p.name,
               state_name(cto_rcv_states, 6, was), state_name(cto_rcv_states, 6, next));
    // Stored before the actions run, because process_recv_states chooses them by the stored state.
    p.rx_state = next;
    count(c, LACP_ST_RX_CHANGES);
    process_recv_states(c, pdu);
    // The PDU has been used on entering CURRENT. Without this the next round would find the state
    // unchanged and process the same PDU again.
    if (next == LACP_RX_CURRENT) pdu = nullptr;
  }
  // A timer started under the short timeout would still fire after 3 seconds, although the peer
  // may now send only every 30. It is replaced by one of 90 seconds.
  if (p.timeout_to_long && p.rx_state == LACP_RX_CURRENT) restart_current_while(c, kLongTimeout);
}

// ---- selection ----

struct ae_child *get_first_child_port(struct ae_child *c) {
  aeifd_t *ae = agg_of(c);
  if (ae == nullptr) return nullptr;
  // The tunable may exceed the array, so the smaller of the two bounds the search.
  const int n = agg_max_links < AE_LINK_SLOTS ? agg_max_links : AE_LINK_SLOTS;
  for (int i = 0; i < n; i++) {
    struct ae_child *o = &ae->ae_links[i];
    // Finds another port that is enabled and already past DETACHED. Its partner stands for the
    // whole aggregate when a new port is compared.
    if (o != c && o->aec_ifd != nullptr && lp(o).port_enabled && lp(o).mux_state != LACP_MUX_DETACHED) return o;
  }
  return nullptr;
}

bool lacp_mux_can_we_select_port(struct ae_child *c) {
  const struct lacp_port &p = lp(c);
  // A partner with our own system address and key means that the link leads back to this
  // aggregate.
  if (memcmp(p.partner.sys, lacp_system_vars.addr, 6) == 0 && p.partner.key == p.actor_oper_key) {
    kern_log(LOG_DEBUG, "%s: port is not selected due to loopback\n", p.name);
    return false;
  }
  struct ae_child *o = get_first_child_port(c);
  if (o == nullptr) return true;
  const struct lacp_port &q = lp(o);
  const uint8_t agg = LACP_STATE_AGGREGATION;
  // A second port must have the same key, partner key and partner system as the first, and all
  // four state bytes must allow aggregation. A link that cannot aggregate is thus accepted only
  // while no other port is in use.
  return (p.actor_oper_state & agg) && (p.partner.state & agg) && (q.actor_oper_state & agg) &&
         (q.partner.state & agg) && p.actor_oper_key == q.actor_oper_key && p.partner.key == q.partner.key &&
         memcmp(p.partner.sys, q.partner.sys, 6) == 0;
}

void lacp_selection_logic(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  // A port is chosen only from rest: detached, unselected and with a partner known from a real
  // PDU. A port in DEFAULTED is never selected here, so a link without an LACP peer carries no
  // bundle traffic through these machines.
  if (!p.port_enabled || p.mux_state != LACP_MUX_DETACHED || p.selected != LACP_UNSELECTED ||
      p.rx_state != LACP_RX_CURRENT || !p.detached)
    return;
  if (!lacp_mux_can_we_select_port(c)) {
    if (debugging(c))
      kern_log(LOG_DEBUG, "%s: port is not selected. selected value %s mux state %s\n", p.name,
               p.selected == LACP_SELECTED ? "SELECTED" : "UNSELECTED", state_name(cto_mux_states, 4, p.mux_state));
    return;
  }
  if (debugging(c)) kern_log(LOG_DEBUG, "%s: port is selected\n", p.name);
  p.ntt = 1;
  set_selected(c);
  // The first port with a new partner changes the aggregate's identity, which is reported on the
  // bundle. Later ports with the same partner find it unchanged.
  if (!record_pdu_agg(c)) {
    if (aeifd_t *ae = agg_of(c); ae != nullptr) ifd_change(&ae->ifd, 1);
    if (debugging(c)) kern_log(LOG_DEBUG, "%s: ifd change message sent from CURRENT state\n", p.name);
  }
}

// ---- mux machine ----

void process_detached_state(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  // lacp_selection_logic waits for this flag, so a port can be selected again only after it has
  // really been detached.
  p.detached = 1;
  stop_wait_while(c);
  // Sync and the collecting and distributing bits are cleared before ntt is raised, so the next
  // LACPDU tells the peer that this port is out of use.
  p.actor_oper_state &= static_cast<uint8_t>(~LACP_STATE_SYNC);
  disable_collecting_distributing(c);
  p.ntt = 1;
}

void process_waiting_state(struct ae_child *c) {
  // This expiry moves the port on after 2 seconds. A port that loses its selection meanwhile stays
  // in WAITING until then, unless it is disabled.
  arm_timer(c, &lp(c).wait_while, &lp(c).ww_armed, ww_expired_cb, ticks_of(kAggregateWaitTime));
}

void process_attached_state(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  p.detached = 0;
  // Tells the peer that we are ready, through the LACPDU that ntt asks for. Traffic waits until
  // the peer's own sync bit arrives and mux_next leaves ATTACHED.
  p.actor_oper_state |= LACP_STATE_SYNC;
  disable_collecting_distributing(c);
  p.ntt = 1;
}

void process_collecting_distributing_state(struct ae_child *c) {
  enable_collecting_distributing(c);
  lp(c).ntt = 1;
}

void process_mux_states(struct ae_child *c) {
  switch (lp(c).mux_state) {
    case LACP_MUX_DETACHED: process_detached_state(c); return;
    case LACP_MUX_WAITING: process_waiting_state(c); return;
    case LACP_MUX_ATTACHED: process_attached_state(c); return;
    case LACP_MUX_COLLECTING_DISTRIBUTING: process_collecting_distributing_state(c); return;
    default: kern_log(LOG_ERR, "%s: %s: unknown lacp mux state\n", __func__, lp(c).name);
  }
}

uint16_t mux_next(const struct lacp_port &p, bool *ww_expired) {
  const uint16_t s = p.mux_state;
  const bool selected = p.selected == LACP_SELECTED;
  // Comes before the switch, so a disabled port detaches in one step from any state, whatever its
  // selection or timer says.
  if (s != LACP_MUX_DETACHED && (p.begin || !p.port_enabled)) return LACP_MUX_DETACHED;
  switch (s) {
    case LACP_MUX_DETACHED: return p.port_enabled && !p.begin && selected ? LACP_MUX_WAITING : s;
    case LACP_MUX_WAITING:
      if (!*ww_expired) return s;
      *ww_expired = false;
      // The expiry serves for one step only. A port still selected attaches; one that was
      // unselected during the wait goes back to DETACHED.
      return selected ? LACP_MUX_ATTACHED : LACP_MUX_DETACHED;
    case LACP_MUX_ATTACHED:
      if (!selected) return LACP_MUX_DETACHED;
      return (p.partner.state & LACP_STATE_SYNC) ? LACP_MUX_COLLECTING_DISTRIBUTING : s;
    case LACP_MUX_COLLECTING_DISTRIBUTING:
      // Losing the selection and losing the partner's sync both lead back to ATTACHED. An
      // unselected port then takes a second step to DETACHED in the same run, while a selected one
      // waits there for sync to return.
      return !selected || !(p.partner.state & LACP_STATE_SYNC) ? LACP_MUX_ATTACHED : s;
    default: return s;
  }
}

void lacp_mux_machine(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  bool ww = p.ww_expired != 0;
  // Several steps can follow in one call. When the wait ends on a selected port whose partner is
  // in sync, it passes ATTACHED and reaches COLLECTING_DISTRIBUTING at once.
  for (int guard = 0; guard < 8; guard++) {
    const uint16_t was = p.mux_state;
    const uint16_t next = mux_next(p, &ww);
    if (next == was) break;
    if (debugging(c))
      kern_log(LOG_DEBUG, "%s: lacp mux state transistion from %s to %s\n", p.name,
               state_name(cto_mux_states, 4, was), state_name(cto_mux_states, 4, next));
    // Set before the actions, since process_mux_states picks them by this value and publish copies
    // it.
    p.mux_state = next;
    c->aec_mux_state = next;
    count(c, LACP_ST_MUX_CHANGES);
    process_mux_states(c);
  }
}

// ---- periodic machine ----

int fast_ticks() { return backup() ? ticks_of(kFastPeriodicTime) / 10 : ticks_of(kFastPeriodicTime); }

void process_no_periodic_state(struct ae_child *c) { stop_periodic(c); }
void process_fast_periodic_state(struct ae_child *c) { arm_periodic(c, fast_ticks()); }
void process_slow_periodic_state(struct ae_child *c) { arm_periodic(c, ticks_of(kSlowPeriodicTime)); }
// Entering this state does not always send: only an expired timer does, and only if the caller
// allows it. Having sent, it clears ntt, as that LACPDU already carried the current state.
void process_periodic_tx_state(struct ae_child *c, bool may_send) {
  stop_periodic(c);
  if (may_send && lp(c).periodic_expired) {
    lacp_xmit_pdu(c);
    lp(c).ntt = 0;
  }
}

void process_periodic_transmission_states(struct ae_child *c, bool may_send) {
  switch (lp(c).periodic_state) {
    case LACP_TX_NO_PERIODIC: process_no_periodic_state(c); return;
    case LACP_TX_FAST_PERIODIC: process_fast_periodic_state(c); return;
    case LACP_TX_SLOW_PERIODIC: process_slow_periodic_state(c); return;
    case LACP_TX_PERIODIC_TX: process_periodic_tx_state(c, may_send); return;
    default: kern_log(LOG_ERR, "%s: %s: unknown lacp xmit state\n", __func__, lp(c).name);
  }
}

uint16_t periodic_next(const struct lacp_port &p) {
  const bool both_passive =
      !(p.actor_oper_state & LACP_STATE_ACTIVITY) && !(p.partner.state & LACP_STATE_ACTIVITY);
  // Periodic sending needs LACP on, the port up and at least one active end. Two passive ends stay
  // silent.
  if (p.begin || !p.lacp_enabled || !p.port_enabled || both_passive) return LACP_TX_NO_PERIODIC;
  // The partner's timeout bit sets our rate, because the peer is the one waiting: every second for
  // a short timeout, every 30 seconds for a long one.
  const bool partner_short = p.partner.state & LACP_STATE_TIMEOUT;
  switch (p.periodic_state) {
    case LACP_TX_NO_PERIODIC: return LACP_TX_FAST_PERIODIC;
    case LACP_TX_FAST_PERIODIC:
      if (p.periodic_expired) return LACP_TX_PERIODIC_TX;
      return partner_short ? LACP_TX_FAST_PERIODIC : LACP_TX_SLOW_PERIODIC;
    case LACP_TX_SLOW_PERIODIC:
      // A partner that switches to the short timeout ends the slow wait at once. The port passes
      // through PERIODIC_TX without an expiry, so nothing is sent there, and the next step enters
      // the fast rate.
      return p.periodic_expired || partner_short ? LACP_TX_PERIODIC_TX : LACP_TX_SLOW_PERIODIC;
    case LACP_TX_PERIODIC_TX: return partner_short ? LACP_TX_FAST_PERIODIC : LACP_TX_SLOW_PERIODIC;
    default: return p.periodic_state;
  }
}

// Takes at most one step, unlike the receive and mux machines, which loop. A caller that must
// leave PERIODIC_TX has to call again.
void periodic_step(struct ae_child *c, bool may_send) {
  struct lacp_port &p = lp(c);
  const uint16_t was = p.periodic_state;
  const uint16_t next = periodic_next(p);
  if (next == was) return;
  if (debugging(c))
    kern_log(LOG_DEBUG, "%s: lacp xmit state transistion from %s to %s\n", p.name,
             state_name(cto_xmit_states, 4, was), state_name(cto_xmit_states, 4, next));
  p.periodic_state = next;
  count(c, LACP_ST_TX_CHANGES);
  process_periodic_transmission_states(c, may_send);
}

void lacp_periodic_transmission_machine(struct ae_child *c) { periodic_step(c, true); }

// ---- timer expiries ----

void lacp_recv_expired_current_while_timer(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  // The callout has fired and its handle is spent. The flag is cleared before the machines run, so
  // that they do not cancel a timer that no longer exists.
  p.cw_armed = 0;
  if (backup() || p.first_expiry_skip) {
    // A backup never expires its partner, and marks the port so that the
    // first expiry after a switchover is skipped once.
    restart_current_while(c, current_while_secs(p));
    p.first_expiry_skip = backup() ? 1 : 0;
    return;
  }
  if (debugging(c))
    kern_log(LOG_DEBUG, "%s: lacp current while timer expired current state %s\n", p.name,
             state_name(cto_rcv_states, 6, p.rx_state));
  // The flag is raised only for this one pass. The receive machine works on its own copy and uses
  // that up.
  p.cw_expired = 1;
  lacp_state_machines_all(c, nullptr);
  p.cw_expired = 0;
}

void process_timer_expired(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  p.periodic_armed = 0;
  if (backup()) {
    // A backup keeps the timer going without sending. With hz at 1000 the fast timer fires every
    // 100 ticks, so after a switchover the first LACPDU to a fast partner leaves within about a
    // tenth of a second.
    arm_periodic(c, (p.partner.state & LACP_STATE_TIMEOUT) ? fast_ticks() : ticks_of(kSlowPeriodicTime));
    return;
  }
  if (debugging(c))
    kern_log(LOG_DEBUG, "%s: process timer expired on %p in %s state\n", p.name, static_cast<void *>(c),
             state_name(cto_xmit_states, 4, p.periodic_state));
  p.periodic_expired = 1;
  periodic_step(c, true);
  p.periodic_expired = 0;
  // Entering PERIODIC_TX stopped the timer, and nothing would start it again without this second
  // step. It moves on to the fast or slow state, which arms the next period; in the fast case one
  // expiry sends one LACPDU and leads back to FAST_PERIODIC.
  if (p.periodic_state == LACP_TX_PERIODIC_TX) periodic_step(c, false);
  publish(c);
}

void process_wait_while_timer_expired(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  p.ww_armed = 0;
  if (backup()) return;
  if (debugging(c))
    kern_log(LOG_DEBUG, "%s: lacp wait while timer expired current state %s\n", p.name,
             state_name(cto_mux_states, 4, p.mux_state));
  p.ww_expired = 1;
  // Runs the mux machine alone. The ntt its actions raise is met by the next periodic LACPDU or
  // the next full pass.
  lacp_mux_machine(c);
  p.ww_expired = 0;
  publish(c);
}

void cw_expired_cb(void *arg) { lacp_recv_expired_current_while_timer(static_cast<struct ae_child *>(arg)); }
void periodic_expired_cb(void *arg) { process_timer_expired(static_cast<struct ae_child *>(arg)); }
void ww_expired_cb(void *arg) { process_wait_while_timer_expired(static_cast<struct ae_child *>(arg)); }

// ---- machine init and cleanup ----

void lacp_recv_state_init(struct ae_child *c) { lp(c).rx_state = LACP_RX_INITIALIZE; }
void lacp_mux_state_init(struct ae_child *c) {
  lp(c).mux_state = LACP_MUX_DETACHED;
  // Must start as set, since lacp_selection_logic refuses a port that is not marked detached.
  lp(c).detached = 1;
}
void lacp_xmit_state_init(struct ae_child *c) { lp(c).periodic_state = LACP_TX_NO_PERIODIC; }
void lacp_recv_init(struct ae_child *c) {
  lp(c).cw_armed = 0;
  lp(c).cw_expired = 0;
}
void lacp_mux_init(struct ae_child *c) {
  lp(c).ww_armed = 0;
  lp(c).ww_expired = 0;
}
void lacp_xmit_init(struct ae_child *c) {
  lp(c).periodic_armed = 0;
  lp(c).periodic_expired = 0;
}
void lacp_recv_cleanup(struct ae_child *c) { stop_current_while(c); }
void lacp_mux_cleanup(struct ae_child *c) { stop_wait_while(c); }
void lacp_xmit_cleanup(struct ae_child *c) { stop_periodic(c); }

void dump_lacp_details(struct ae_child *c, const uint8_t *pdu) {
  if (!debugging(c)) return;
  const uint8_t *a = pdu + kPduActor;
  const uint8_t *v = pdu + kPduPartner;
  kern_log(LOG_DEBUG, "%s: subtype %d version %d\n", lp(c).name, pdu[0], pdu[1]);
  for (const uint8_t *t : {a, v})
    kern_log(LOG_DEBUG, "%s: %s sys prio %u sys %02x:%02x:%02x:%02x:%02x:%02x key %u port prio %u port %u state 0x%x\n",
             lp(c).name, t == a ? "actor" : "partner", be16(t), t[2], t[3], t[4], t[5], t[6], t[7], be16(t + kKey),
             be16(t + kPortPrio), be16(t + kPort), t[kState]);
  kern_log(LOG_DEBUG, "%s: collector max delay %u\n", lp(c).name, be16(pdu + kPduCollector));
}

// Callers check this before they copy the record out of the message. A longer record passes, and
// what lies beyond the known fields is ignored.
bool record_long_enough(const char *who, const ifd_t *ifd, size_t len) {
  if (len >= LACP_STATE_RECORD_LEN) return true;
  kern_log(LOG_ERR, "%s: %s: LACP state record of %u bytes, %d expected\n", who,
           ifd != nullptr ? ifd->ifd_name : "?", static_cast<unsigned>(len), LACP_STATE_RECORD_LEN);
  return false;
}

// The partner fields of a state record onto the port and the aggregate.
void take_partner(struct ae_child *c, const struct lacp_port_options &r) {
  struct lacp_port &p = lp(c);
  p.partner.sys_prio = r.partner_sys_prio;
  memcpy(p.partner.sys, r.partner_sys, 6);
  p.partner.key = r.partner_key;
  p.partner.port_prio = r.partner_port_prio;
  p.partner.port = r.partner_port;
  p.partner.state = r.partner_state;
  (void)record_pdu_agg(c);
}

// Both bits always change together in set_collecting_distributing. In a record from elsewhere
// either one is enough for the port to count as carrying traffic.
constexpr uint8_t kCD = LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;

}  // namespace

extern "C" {

struct lacp_system_vars lacp_system_vars;
int lacp_max_intr_pkts = 50;
struct ifqueue lacp_intrq;

// ---- input ----

void i802_3_slow_recv_input(struct mbuf *m) {
  arrival a;
  if (!find_arrival(m, &a)) {
    m_freem(m);
    return;
  }
  // A frame too short to have a subtype leaves this at 0, and so ends in the default case as
  // unknown.
  uint8_t subtype = 0;
  (void)m_copydata_nopanic(m, pdu_offset(a), 1, &subtype);
  // Only OAM PDUs are of use on a link outside a bundle; the other subtypes need a port to work on
  // or to count against.
  if (subtype != 3 && a.port == nullptr) {
    m_freem(m);
    return;
  }
  switch (subtype) {
    case 1:
      // Creates the queue's mutex on first use, so it has to come before the enqueue. Later calls
      // return at once.
      lacp_initialize();
      if (ifq_enqueue(&lacp_intrq, m) != 0) {
        lacp_intrq.ifq_drops++;
        m_freem(m);
        return;
      }
      netisr_schedule(NETISR_LACP);
      return;
    case 2: i802_3ad_recv_marker_pdu(m); return;
    case 3:
      // Until Ethernet OAM has started its queue takes nothing.
      if (!mtx_initialized(&ethoam_lfm_intrq.ifq_mtx) || ifq_enqueue(&ethoam_lfm_intrq, m) != 0) {
        ethoam_lfm_intrq.ifq_drops++;
        kern_log(LOG_ERR, "%s:oam PDU dropped", a.member->ifd_name);
        m_freem(m);
        return;
      }
      netisr_schedule(NETISR_ETHOAMLFM);
      return;
    default:
      count(a.port, LACP_ST_UNKNOWN);
      m_freem(m);
  }
}

void lacp_softintr(struct mbuf *) {
  if (!lacp_initialized) return;  // nothing was ever queued
  for (int n = 0;; n++) {
    // Bounds the work of one pass. What is still queued stays there, and netisr_rate_exceeded is
    // told.
    if (n > lacp_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_LACP);
      return;
    }
    struct mbuf *m = ifq_dequeue(&lacp_intrq);
    if (lacp_intrq.ifq_len < 0) printf("ifq_len? %d\n", lacp_intrq.ifq_len);
    if (m == nullptr) return;
    i802_3ad_recv_lacp_pdu(m);
  }
}

void i802_3ad_recv_lacp_pdu(struct mbuf *m) {
  arrival a;
  // The arrival is looked up again, because the unit or the bundle membership may have changed
  // while the frame was queued.
  if (!find_arrival(m, &a) || a.port == nullptr) {
    m_freem(m);
    return;
  }
  const int off = pdu_offset(a);
  const int want = pdu_length(a);
  if (a.ae->aeifd_lacp.options.mode == AE_LACP_OFF) {
    m_freem(m);
    return;
  }
  // The length must match exactly and lie in the first buffer, since everything after this reads
  // the PDU through a plain pointer without further checks.
  if (m->m_len != want) {
    kern_log(LOG_ERR, "%s: received pdu - length mismatch for lacp : len %d, pdu %d\n", a.member->ifd_name,
             m->m_len, want);
    count(a.port, LACP_ST_ILLEGAL);
    m_freem(m);
    return;
  }
  const uint8_t *pdu = mtod(m, const uint8_t *) + off;
  if (pdu[0] != 1) {
    kern_log(LOG_ERR, "%s: protocol subtype is not for lacp\n", a.member->ifd_name);
    count(a.port, LACP_ST_UNKNOWN);
    m_freem(m);
    return;
  }
  count(a.port, LACP_ST_LACPDU_RX);
  dump_lacp_details(a.port, pdu);
  // The daemon gets the PDU without its link header, and the packet is not touched after the
  // hand-over. The kernel's machines do not see it.
  if (lacp_in_userspace) {
    m_adj(m, off);
    raw_if_input(m, 5);
    return;
  }
  // The PDU points into the packet, so the packet is freed only after the machines have finished.
  lacp_process_lacpdu_receive_event(a.port, pdu);
  m_freem(m);
}

void i802_3ad_recv_marker_pdu(struct mbuf *m) {
  arrival a;
  if (!find_arrival(m, &a) || a.port == nullptr) {
    m_freem(m);
    return;
  }
  const int off = pdu_offset(a);
  if (m->m_len != pdu_length(a)) {
    count(a.port, LACP_ST_ILLEGAL);
    m_freem(m);
    return;
  }
  uint8_t *pdu = mtod(m, uint8_t *) + off;
  if (pdu[0] != 2) {
    count(a.port, LACP_ST_UNKNOWN);
    m_freem(m);
    return;
  }
  // Accepts only a marker request, TLV type 1 with length 16. A response, type 2, is counted as
  // illegal.
  if (pdu[2] != 1 || pdu[3] != 16) {
    count(a.port, LACP_ST_ILLEGAL);
    m_freem(m);
    return;
  }
  count(a.port, LACP_ST_MARKER_RX);
  if (const uint8_t *mac = device_mac(a.member); mac != nullptr) memcpy(mtod(m, uint8_t *) + 6, mac, 6);
  // The answer is the request itself, sent back with the TLV type changed from 1 to 2 and our MAC
  // as its source. All other bytes, the destination included, return as they came.
  pdu[2] = 2;
  RAW_IF_OUT_IFL(m) = a.ifl->ifl_index;
  if (a.member->ifd_ops.output == nullptr || backup()) {
    m_freem(m);
    return;
  }
  (void)a.member->ifd_ops.output(a.member, m);
  count(a.port, LACP_ST_MARKER_RESP_TX);
}

int lacp_proto_output(struct mbuf *m, struct socket *) {
  if (m == nullptr) return ENOBUFS;
  ifl_t *ifl = ifl_lookup_index(RAW_IF_OUT_IFL(m));
  ifd_t *member = ifl != nullptr ? ifl->ifl_dev : nullptr;
  ifd_t *b = member != nullptr ? member->ifd_bundle : nullptr;
  struct ae_child *port = b != nullptr && ae_is_ae_ifd(b) ? ae_child_of(b, member) : nullptr;
  // The packet is consumed on every path, freed here when it is refused. A unit that does not
  // exist or whose device is in no bundle gives ENOENT.
  if (port == nullptr) {
    m_freem(m);
    return ENOENT;
  }
  if (tag_for_output(m) != 0) {
    m_freem(m);
    return ENOMEM;
  }
  if (member->ifd_ops.output == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  const int e = member->ifd_ops.output(member, m);
  if (e == 0) count(port, LACP_ST_LACPDU_TX);
  return e;
}

// ---- ports ----

void lacp_initialize(void) {
  if (lacp_initialized) return;
  lacp_initialized = true;
  mtx_init(&lacp_intrq.ifq_mtx, "lacp_intrq", nullptr, MTX_DEF);
  lacp_intrq.ifq_maxlen = 65000;
  lacp_intrq.ifq_maxpkts = 500;
}

// Clears the armed flags without stopping any timer, so it suits only a port with none pending.
// Otherwise an old callout would still fire; lacp_cleanup is the way to stop them.
void lacp_init(struct ae_child *c) {
  lacp_recv_init(c);
  lacp_xmit_init(c);
  lacp_mux_init(c);
}

void lacp_cleanup(struct ae_child *c) {
  lacp_recv_cleanup(c);
  lacp_xmit_cleanup(c);
  lacp_mux_cleanup(c);
  // The handles are reset only after the timers have been stopped, as untimeout needs them.
  callout_handle_init(&lp(c).current_while);
  callout_handle_init(&lp(c).periodic);
  callout_handle_init(&lp(c).wait_while);
}

void lacp_state_machines_all(struct ae_child *c, const uint8_t *pdu) {
  if (lacp_in_userspace) return;
  // The order lets one PDU do all it can in a single pass. On a detached port it makes the port
  // CURRENT, selection accepts it, the mux machine starts its 2-second wait, the periodic state
  // follows the new partner, and the transmit machine sends one LACPDU for all of it.
  lacp_receive_machine(c, pdu);
  lacp_selection_logic(c);
  lacp_mux_machine(c);
  lacp_periodic_transmission_machine(c);
  lacp_xmit_machine(c);
  publish(c);
}

void lacp_state_init(const char *name, struct ifd *bundle, struct ae_child *c) {
  struct lacp_port &p = lp(c);
  // Wipes the timer handles and the selection without stopping timers or lowering ae_selected. A
  // port already in use must first go through set_unselected and lacp_cleanup, as
  // lacp_update_slave_state does.
  p = {};
  p.bundle = bundle;
  strlcpy(p.name, name != nullptr ? name : "", sizeof p.name);
  callout_handle_init(&p.current_while);
  callout_handle_init(&p.periodic);
  callout_handle_init(&p.wait_while);
  p.actor_port = c->aec_actor_port;
  p.actor_port_prio = c->aec_actor_port_prio;
  p.actor_admin_key = p.actor_oper_key = c->aec_actor_key;
  p.actor_admin_state = 0x44;
  p.actor_oper_state = LACP_STATE_AGGREGATION;
  p.debug = c->aec_lacp_trace != 0;
  record_admin_default(c);
  (void)record_admin_default_agg(c);
  init_protocol_vars(c);
  lacp_recv_state_init(c);
  lacp_mux_state_init(c);
  lacp_xmit_state_init(c);
  // The bundle has to be an aggregated Ethernet device, as its options are read without a test.
  const struct ae_lacp_options &o = aeifd_of(bundle)->aeifd_lacp.options;
  update_operational_mode(c, &o);
  (void)update_operational_timer(c, &o);
  update_lacp_enabled(c, &o);
  update_port_enabled(c);
  if (debugging(c))
    kern_log(LOG_DEBUG, "%s: begin %d, lacp %d, port %d, actor state 0x%x, partner state 0x%x\n", __func__, p.begin,
             p.lacp_enabled, p.port_enabled, p.actor_oper_state, p.partner.state);
  // With the device up and LACP on, this first pass ends in EXPIRED with a 3-second timer. If no
  // PDU comes in that time, the port goes to DEFAULTED.
  lacp_state_machines_all(c, nullptr);
  publish(c);
}

void lacp_state_init_userspace(struct ae_child *c) {
  struct lacp_port &p = lp(c);
  p.actor_port = c->aec_actor_port;
  p.actor_port_prio = c->aec_actor_port_prio;
  p.actor_admin_key = p.actor_oper_key = c->aec_actor_key;
  p.selected = LACP_UNSELECTED;  // until the daemon selects it
  record_admin_default(c);
}

void lacp_process_aggr_event(struct ae_child *c, const struct ae_lacp_options *o) {
  struct lacp_port &p = lp(c);
  update_operational_mode(c, o);
  // Set only while the machines run below, so that just this change of configuration lengthens the
  // running timer.
  p.timeout_to_long = update_operational_timer(c, o) ? 1 : 0;
  update_port_enabled(c);
  update_lacp_enabled(c, o);
  if (debugging(c))
    kern_log(LOG_DEBUG, "%s: begin %d, lacp %d, port %d, actor state 0x%x, partner state 0x%x\n", __func__, p.begin,
             p.lacp_enabled, p.port_enabled, p.actor_oper_state, p.partner.state);
  lacp_state_machines_all(c, nullptr);
  p.timeout_to_long = 0;
}

void lacp_process_port_event(struct ae_child *c) {
  // What the peer said before the link changed no longer holds, so the port works with the default
  // partner until the next PDU.
  record_default(c);
  update_port_enabled(c);
  kern_log(LOG_WARNING, "%s: port status changed\n", lp(c).name[0] != '\0'                   ? lp(c).name
                                                      : c->aec_ifd != nullptr ? c->aec_ifd->ifd_name
                                                                              : "");
  lacp_state_machines_all(c, nullptr);
}

void lacp_process_lacpdu_receive_event(struct ae_child *c, const uint8_t *pdu) {
  // A PDU that names no actor port is not valid (check_lacp_packet_validity).
  if (be16(pdu + kPduActor + kPort) == 0) return;
  lp(c).pdu_rcvd = 1;
  if (debugging(c)) kern_log(LOG_DEBUG, "%s: incoming lacp pdu\n", lp(c).name);
  lacp_state_machines_all(c, pdu);
  lp(c).pdu_rcvd = 0;
}

void lacp_update_slave_state(struct ifd *member, const uint8_t *msg, size_t len) {
  if (msg == nullptr || member == nullptr) return;
  if (!record_long_enough(__func__, member, len)) return;
  struct lacp_port_options r;
  memcpy(&r, msg, sizeof r);
  ifd_t *b = member->ifd_bundle;
  struct ae_child *c = b != nullptr && ae_is_ae_ifd(b) ? ae_child_of(b, member) : nullptr;
  if (r.o5 == AE_LACP_OFF || c == nullptr) return;
  if (lacp_in_userspace) {
    // The value 3 sets bits 1 and 2, so lacp_update_state_userspace both copies the states and
    // steers the member. Bit 4 stays clear, so the change is also reported.
    r.update = 3;
    lacp_update_state_userspace(b, c, &r, sizeof r);
    return;
  }
  struct lacp_port &p = lp(c);
  aeifd_t *ae = aeifd_of(b);
  const uint8_t before = p.actor_oper_state & kCD;
  // The port is put straight into its final state, without the wait or a PDU, so that a bundle
  // already in service on the sending side is in service here too.
  if (r.actor_state & kCD) {
    p.actor_oper_state = r.actor_state;
    set_selected(c);
    take_partner(c, r);
    p.rx_state = LACP_RX_CURRENT;
    // Follows the copy of actor_oper_state, whose timeout bit sets the length. The skip flag set
    // below lets the first expiry pass without effect, giving the peer one more full timeout.
    restart_current_while(c, current_while_secs(p));
    p.cw_expired = 0;
    p.first_expiry_skip = 1;
    p.port_enabled = 1;
    p.lacp_enabled = 1;
    stop_wait_while(c);
    p.mux_state = LACP_MUX_COLLECTING_DISTRIBUTING;
    p.detached = 0;
    // Chooses the state that periodic_next would settle in for this partner and arms its timer,
    // since no state entry does so here.
    if (p.partner.state & LACP_STATE_TIMEOUT) {
      p.periodic_state = LACP_TX_FAST_PERIODIC;
      arm_periodic(c, fast_ticks());
    } else {
      p.periodic_state = LACP_TX_SLOW_PERIODIC;
      arm_periodic(c, ticks_of(kSlowPeriodicTime));
    }
    p.ntt = 0;
    ae->aeifd_lacp.options.mode = r.o5;
    // Turns the timeout bit back into the option values that update_operational_timer reads: 2 for
    // short, 3 for long.
    ae->aeifd_lacp.options.periodic = (p.actor_oper_state & LACP_STATE_TIMEOUT) ? 2 : 3;
  } else if (before != 0) {
    // The order matters. The selection is given up while the port still knows it was selected,
    // then the timers are stopped, and only then does lacp_state_init wipe the port.
    set_unselected(c);
    lacp_cleanup(c);
    lacp_state_init(member->ifd_name, b, c);
  } else {
    return;
  }
  publish(c);
  if (before != (p.actor_oper_state & kCD)) lacp_linkstate_ifd_change(c);
}

void lacp_update_state_userspace(struct ifd *bundle, struct ae_child *c, const void *msg, size_t len) {
  if (c == nullptr || msg == nullptr) return;
  if (!record_long_enough(__func__, c->aec_ifd, len)) return;
  struct lacp_port_options r;
  memcpy(&r, msg, sizeof r);
  struct lacp_port &p = lp(c);
  if (p.bundle == nullptr) p.bundle = bundle;
  // The update field is a set of bits. Bit 2 copies the machine states as given, bits 1 and 4
  // steer the member by its collecting and distributing bits, and bit 4 also suppresses the report
  // at the end.
  if (r.update & 2) {
    p.actor_oper_state = r.actor_state;
    p.partner.state = r.partner_state;
    p.mux_state = r.mux_state;
    p.rx_state = r.rx_state;
    p.periodic_state = r.periodic_state;
  }
  if (r.update & (1 | 4)) {
    // Taken from the published copy, because p.mux_state may just have been overwritten above.
    const bool was = c->aec_mux_state == AE_MUX_COLLECTING_DISTRIBUTING;
    const bool on = r.actor_state & kCD;
    if (on) {
      p.mux_state = LACP_MUX_COLLECTING_DISTRIBUTING;
      set_selected(c);
      take_partner(c, r);
      if (!was) c->aec_active = 1;
    } else {
      p.mux_state = LACP_MUX_DETACHED;
      set_unselected(c);
      // With LACP off the member's activity is not for this record to take away, so it stays as it
      // is.
      if (aeifd_of(bundle)->aeifd_lacp.options.mode != AE_LACP_OFF) c->aec_active = 0;
    }
    if (was != on)
      kern_log(LOG_DEBUG, "%s: new state is %d cifd %s\n", bundle->ifd_name, p.mux_state,
               c->aec_ifd != nullptr ? c->aec_ifd->ifd_name : "");
  }
  publish(c);
  if (!(r.update & 4)) {
    lacp_linkstate_ifd_change(c);
    if (c->aec_ifd != nullptr) ifd_change(c->aec_ifd, 1);
  }
}

void lacp_linkstate_ifd_change(struct ae_child *c) {
  ifd_t *member = c != nullptr ? c->aec_ifd : nullptr;
  if (member == nullptr || member->ifd_bundle == nullptr) return;
  aeifd_t *ae = aeifd_of(member->ifd_bundle);
  // Only bundles with one of these two settings pass link events on. A backup reports a link that
  // is down but not one that is up; the status update at the end runs in either case.
  if (ae->ae_agg_config[9] != 0 || ae->aeifd_lacp.options.link_prot != 0) {
    if (!ae_check_if_link_up(member))
      if_pfe_ae_handle_event(member, AE_CIFD_DOWN);
    else if (!backup())
      if_pfe_ae_handle_event(member, AE_CIFD_UP);
  }
  ae_linkstate_ifd_change_status(c);
}

int lacp_set_system_mac_text(const char *text) {
  memset(lacp_system_vars.addr_text, 0, sizeof lacp_system_vars.addr_text);
  strlcpy(lacp_system_vars.addr_text, text, sizeof lacp_system_vars.addr_text);
  const uint8_t *mac = ether_aton(lacp_system_vars.addr_text);
  if (mac == nullptr) {
    kern_log(LOG_ERR, "%s Invalid LACP system mac address %s", "sysctl_system_mac_address",
             lacp_system_vars.addr_text);
    return EINVAL;
  }
  // ether_aton answers a static buffer, so the bytes are copied at once. Text it cannot read
  // returns earlier and leaves the address in use as it was.
  memcpy(lacp_system_vars.addr, mac, 6);
  return 0;
}

}  // extern "C"

// ---- tunables ----

namespace {
int sysctl_system_mac_address(SYSCTL_HANDLER_ARGS) {
  // Works on a copy, so a failed or partial read from the user does not reach the text in use. A
  // request without a new value only reads.
  char text[sizeof lacp_system_vars.addr_text];
  memcpy(text, lacp_system_vars.addr_text, sizeof text);
  const int e = sysctl_handle_string(oidp, text, sizeof text, req);
  if (e != 0 || req->newptr == nullptr) return e;
  (void)lacp_set_system_mac_text(text);
  return 0;
}
}  // namespace

SYSCTL_DECL(_net_link_ether_lacp);
SYSCTL_PROC(_net_link_ether_lacp, OID_AUTO, system_mac_address, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
            sysctl_system_mac_address, "A", "LACP system MAC address");
// The priority is read afresh for every LACPDU built or compared, so a change takes effect without
// restarting any port. Only the low 16 bits enter the PDU.
SYSCTL_UINT(_net_link_ether_lacp, OID_AUTO, system_priority, CTLFLAG_RW, &lacp_system_vars.prio, 0,
            "LACP System Priorty");
SYSCTL_INT(_net_link_ether_lacp, OID_AUTO, lacp_max_intr_pkts, CTLFLAG_RW, &lacp_max_intr_pkts, 0,
           "LACPDUs a pass of the LACP software interrupt handles");
