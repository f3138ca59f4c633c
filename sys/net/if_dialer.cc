// Dial on demand: the dialer filter state of each dialer unit, the list of
// monitored units with its idle timer, the connect and disconnect events of
// the kernel and the forwarding engine, and PPP started and stopped when a
// call connects or ends, with a timeout on its negotiation. Dialling itself
// is done elsewhere: wanting a call is signalled as a unit change. All of
// it runs under Giant.

#include "net/if_dialer.h"

#include "net/if_family.h"
#include "net/if_spppsubr.h"
#include "net/if_unit.h"
#include "net/if_uppp.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mib.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"


int dialer_ppp_timeout = 10;

namespace {

constexpr uint8_t kKeepOnIdle = 0xC3;
constexpr uint32_t kChangeCall = 16, kChangeFlags = 0x1;
constexpr uint32_t kHardDown = 0x1, kLinkDown = 0x8;
constexpr uint32_t kFamilyHardDown = 0x4;
constexpr uint8_t kEncapPpp = 17, kEncapCisco = 18;
constexpr uint16_t kMfauthBlock = 0x20;

struct flt_entry {
  flt_entry *next, *prev;
  uint32_t index;
};
flt_entry *flt_head, *flt_tail;
bool dflt_timer_running;
struct callout_handle dflt_idle_timeout_thandle;

bool debug(uint32_t bit) { return (kernel_debug_flags & bit) != 0; }

const char *af_name(int af) {
  switch (af) {
    case IF_AF_INET: return "Inet";
    case IF_AF_INET6: return "Inet6";
    case 37: return "Tag";
    default: return "Unknown";
  }
}
uint8_t af_bit(int af) {
  switch (af) {
    case IF_AF_INET: return DFLT_INET;
    case IF_AF_INET6: return DFLT_INET6;
    case 37: return DFLT_TAG;
    default: return 0;
  }
}
const char *caller_name(int c) { return c == DIALER_CALLER_PFE ? "PFE" : c == DIALER_CALLER_KERNEL ? "Kernel" : "Unknown"; }
const char *event_name(int e) {
  return e == DIALER_EV_CONNECT ? "Connect" : e == DIALER_EV_DISCONNECT ? "Disconnect" : "Unknown";
}
const char *dev_name(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

uint32_t idle_of(const uint8_t *f) {
  uint32_t v;
  memcpy(&v, f + 1, 4);
  return v;
}
void set_idle(uint8_t *f, uint32_t v) { memcpy(f + 1, &v, 4); }
void make_idle(uint8_t *f) {
  f[0] = static_cast<uint8_t>((f[0] & kKeepOnIdle) | DFLT_IDLE);
  set_idle(f, 0);
}

flt_entry *find_entry(uint32_t index) {
  for (flt_entry *e = flt_head; e != nullptr; e = e->next)
    if (e->index == index) return e;
  return nullptr;
}

void unlink(flt_entry *e) {
  if (e->prev != nullptr) e->prev->next = e->next;
  else flt_head = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  else flt_tail = e->prev;
  free(e, M_DIALERFLTLIST);
}

void arm_idle_timer() {
  dflt_idle_timeout_thandle = timeout(dflt_idle_timeout_handler, nullptr, DFLT_IDLE_PERIOD * hz);
  dflt_timer_running = true;
}

// The keepalive values that follow the option octets of the unit's link
// address, when it says so.
bool ka_of(const ifl_t *ifl, sppp_ka_values *ka) {
  const auto *a = reinterpret_cast<const uint8_t *>(ifl->ifl_addr);
  if (a == nullptr || a[0] < 18 || !(a[12] & 0x10)) return false;
  uint16_t interval;
  memcpy(&interval, a + 14, 2);
  ka->kv_interval = static_cast<int16_t>(interval);
  ka->kv_up = a[16];
  ka->kv_down = a[17];
  return true;
}

void each_family_hard_down(ifl_t *ifl, bool down) {
  for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next) {
    const bool is = (f->iff_flags & kFamilyHardDown) != 0;
    if (is == down) continue;
    if (down) f->iff_flags |= kFamilyHardDown;
    else f->iff_flags &= ~kFamilyHardDown;
    iff_change(f);
  }
}

}  // namespace

extern "C" {

uint8_t *dflt_get_filter_info(ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dialer != nullptr ? ifl->ifl_dialer->dl_filter : nullptr;
}

bool is_ifl_dialer(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_porttype == DIALER_IFD_TYPE;
}
bool is_dialer_multilink(const ifd_t *ifd) { return ifd != nullptr && ifd->ifd_porttype == DIALER_ML_IFD_TYPE; }
bool is_dialer_connecting(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dialer != nullptr && (ifl->ifl_dialer->dl_call_state & DIALER_CONNECTING);
}
bool is_dialer_disconnecting(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dialer != nullptr && (ifl->ifl_dialer->dl_call_state & DIALER_DISCONNECTING);
}
bool is_dialer_transitioning(const ifl_t *ifl) { return is_dialer_connecting(ifl) || is_dialer_disconnecting(ifl); }
bool is_dialer_connected(ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_dev == nullptr) {
    kern_log(LOG_ERR, "%s: ifl %x or ifd %x is null", "is_dialer_connected",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(ifl)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(ifl != nullptr ? ifl->ifl_dev : nullptr)));
    return false;
  }
  return ifl->ifl_dialer != nullptr && ifl->ifl_dialer->dl_connected != 0;
}

// ---- monitor list ----

void dflt_add_to_list(uint32_t index) {
  ifl_t *ifl = ifl_lookup_index(index);
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "%s:  ifl not found \n", "dflt_add_to_list");
    return;
  }
  if (dflt_get_filter_info(ifl) == nullptr) {
    kern_log(LOG_ERR, "%s (%d) - Non dialer interface with ifl %d\n", "dflt_add_to_list", 790, static_cast<int>(index));
    return;
  }
  if (find_entry(index) != nullptr) return;
  auto *e = static_cast<flt_entry *>(malloc(sizeof(flt_entry), M_DIALERFLTLIST, M_NOWAIT | M_ZERO));
  if (e == nullptr) {
    kern_log(LOG_ERR, "%s: Could not allocate memory for dialer filter list", "dflt_add_to_list");
    return;
  }
  e->index = index;
  e->prev = flt_tail;
  if (flt_tail != nullptr) flt_tail->next = e;
  else flt_head = e;
  flt_tail = e;
  if (!dflt_timer_running) arm_idle_timer();
}

bool dflt_find_ifl_in_list(uint32_t index) { return find_entry(index) != nullptr; }

void dflt_remove_from_list(uint32_t index) {
  if (flt_entry *e = find_entry(index)) unlink(e);
  if (uint8_t *f = dflt_get_filter_info(ifl_lookup_index(index))) make_idle(f);
}

uint32_t dflt_get_time_to_disconnect(ifl_t *ifl) {
  const uint8_t *f = dflt_get_filter_info(ifl);
  if (f == nullptr || !(f[0] & DFLT_MONITORED) || ifl->ifl_dialer->dl_idle_timeout == 0) return 0;
  const uint32_t idle = idle_of(f), limit = ifl->ifl_dialer->dl_idle_timeout;
  return idle < limit ? limit - idle : 0;
}

void dflt_idle_timeout_handler(void *) {
  for (flt_entry *e = flt_head, *next = nullptr; e != nullptr; e = next) {
    next = e->next;
    ifl_t *ifl = ifl_lookup_index(e->index);
    if (ifl == nullptr) {
      kern_log(LOG_ERR, "%s(%d) - ifl %u not found\n", "dflt_idle_timeout_handler", 912, e->index);
      unlink(e);
      continue;
    }
    uint8_t *f = dflt_get_filter_info(ifl);
    if (f == nullptr) {
      kern_log(LOG_ERR, "%s (%d) - Non dialer interface with ifl %d\n", "dflt_idle_timeout_handler", 872,
               static_cast<int>(e->index));
      unlink(e);
      continue;
    }
    const uint32_t idle = idle_of(f) + DFLT_IDLE_PERIOD, limit = ifl->ifl_dialer->dl_idle_timeout;
    set_idle(f, idle);
    if (limit == 0 || idle < limit) continue;
    make_idle(f);
    if (debug(0x2)) kern_log(LOG_DEBUG, "%s: Idle time out %u %u\n ", "dflt_idle_timeout_handler", idle, limit);
    const uint32_t index = e->index;
    unlink(e);
    (void)dflt_link_state_handler(DIALER_EV_DISCONNECT, DIALER_CALLER_KERNEL, index);
  }
  if (flt_head != nullptr) arm_idle_timer();
  else dflt_timer_running = false;
}

// ---- interesting traffic and call events ----

void dflt_process_interesting_pkt_trigger(void *arg, int af) {
  static const char kFn[] = "dflt_process_interesting_pkt_trigger";
  auto *ifl = static_cast<ifl_t *>(arg);
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "%s (%d) - ifl not found. Af = %s\n", kFn, 1067, af_name(af));
    return;
  }
  uint8_t *f = dflt_get_filter_info(ifl);
  if (f == nullptr) {
    kern_log(LOG_ERR, "%s(%d) - ifl is not dialer type. ifl index %d, af = %s\n", kFn, 1024,
             static_cast<int>(ifl->ifl_index), af_name(af));
    return;
  }
  if (f[0] & DFLT_IDLE) {
    dflt_add_to_list(ifl->ifl_index);
    if (!dflt_find_ifl_in_list(ifl->ifl_index)) {
      kern_log(LOG_ERR, "%s(%d) - Add to list failed for ifl inddex %d\n", kFn, 1046, static_cast<int>(ifl->ifl_index));
      return;
    }
    if (debug(0x2)) kern_log(LOG_DEBUG, "%s(%d): dialer %s added  to monitor list\n", kFn, 1036, dev_name(ifl));
    (void)dflt_link_state_handler(DIALER_EV_CONNECT, DIALER_CALLER_KERNEL, ifl->ifl_index);
    f[0] |= af_bit(af);
  } else if (f[0] & DFLT_MONITORED) {
    f[0] |= af_bit(af);
  } else {
    kern_log(LOG_ERR, "%s (%d) - ifl index: %u;Unknown dialer state = %d, af = %s\n", kFn, 1060, ifl->ifl_index, f[0],
             af_name(af));
    return;
  }
  f[0] &= static_cast<uint8_t>(~DFLT_IDLE);
  set_idle(f, 0);
}

int dflt_link_state_handler(int event, int caller, uint32_t index) {
  static const char kFn[] = "dflt_link_state_handler";
  if (debug(0x2)) kern_log(LOG_DEBUG, "%s:  caller %u op %u \n", kFn, caller, event);
  auto refuse = [&](const char *why, int line) {
    kern_log(LOG_ERR, "%s (%d) - ifl index %d %s. Caller %s, event %s\n", kFn, line, static_cast<int>(index), why,
             caller_name(caller), event_name(event));
    return 0;
  };
  ifl_t *ifl = ifl_lookup_index(index);
  if (ifl == nullptr) return refuse("not found", 1104);
  uint8_t *f = dflt_get_filter_info(ifl);
  if (f == nullptr) return refuse("not of type DIALER", 1111);
  const uint8_t bit = caller == DIALER_CALLER_PFE ? DFLT_CONNECT_PFE : caller == DIALER_CALLER_KERNEL ? DFLT_CONNECT_KERNEL : 0;
  const uint8_t wanted = DFLT_CONNECT_PFE | DFLT_CONNECT_KERNEL;
  switch (event) {
    case DIALER_EV_CONNECT:
      if (bit == 0 || (f[0] & bit)) return refuse("duplicate request", 1120);
      if (!(f[0] & wanted)) {
        if (debug(0x2)) kern_log(LOG_DEBUG, "%s: intf %s.%u opcode %u\n", kFn, dev_name(ifl), ifl->ifl_subunit, event);
        ifl_change(ifl, kChangeCall);
      }
      f[0] |= bit;
      if (debug(0x2)) kern_log(LOG_DEBUG, "%s:  connect state %x \n", kFn, f[0]);
      return 0;
    case DIALER_EV_DISCONNECT:
      if (bit == 0 || !(f[0] & bit)) return refuse("duplicate request", 1147);
      f[0] &= static_cast<uint8_t>(~bit);
      if (!(f[0] & wanted)) ifl_change(ifl, kChangeCall);
      if (debug(0x2)) kern_log(LOG_DEBUG, "%s:  Disconnect state %x \n", kFn, f[0]);
      return 0;
    default: return refuse("unknown request", 1170);
  }
}

// ---- calls ----

void dialer_start_ppp(ifl_t *ifl) {
  dialer_ifl *d = ifl != nullptr ? ifl->ifl_dialer : nullptr;
  if (d == nullptr) return;
  if (debug(0x1)) kern_log(LOG_DEBUG, "%s: dialer %s \n", "dialer_start_ppp", dev_name(ifl));
  int secs = dialer_ppp_timeout;
  if (ifl->ifl_ppp != nullptr && (ifl->ifl_ppp->ppp_mflags & kMfauthBlock)) secs += 3;
  if (ifl->ifl_ppp != nullptr && (ifl->ifl_ppp->pp_chap != nullptr || ifl->ifl_ppp->pp_pap != nullptr)) secs += 3;
  d->dl_ppp_to = timeout(dialer_ppp_timeout_handler, reinterpret_cast<void *>(static_cast<uintptr_t>(ifl->ifl_index)),
                         secs * hz);
  d->dl_call_state |= DIALER_CONNECTING;
  sppp_ka_values ka{};
  sppp_ifl_add_common(ifl->ifl_dev, ifl, 0, ka_of(ifl, &ka) ? &ka : nullptr);
  if (ifl->ifl_encap == kEncapPpp) {
    uppp_ifl_set_l1ready(ifl, 1);
    ifl_change(ifl, kChangeCall);
  }
  d->dl_connected = 1;
  if (ifl->ifl_encap == kEncapCisco) sppp_update_rnh(ifl);
}

void dialer_stop_ppp(ifl_t *ifl) {
  dialer_ifl *d = ifl != nullptr ? ifl->ifl_dialer : nullptr;
  if (d == nullptr) return;
  if (debug(0x1)) kern_log(LOG_DEBUG, "%s: dialer %s \n", "dialer_stop_ppp", dev_name(ifl));
  d->dl_call_state |= DIALER_DISCONNECTING;
  sppp_ifl_delete_common(ifl);
  d->dl_call_state &= static_cast<uint8_t>(~DIALER_DISCONNECTING);
  if (ifl->ifl_encap == kEncapPpp) {
    uppp_ifl_set_l1ready(ifl, 0);
    ifl_change(ifl, kChangeCall);
  }
  d->dl_connected = 0;
  if (d->dl_call_state & DIALER_CONNECTING) {
    untimeout(dialer_ppp_timeout_handler, reinterpret_cast<void *>(static_cast<uintptr_t>(ifl->ifl_index)),
              d->dl_ppp_to);
    d->dl_call_state &= static_cast<uint8_t>(~DIALER_CONNECTING);
  }
  if (ifl->ifl_status & (kHardDown | kLinkDown)) {
    ifl->ifl_status &= ~(kHardDown | kLinkDown);
    ifl_change(ifl, kChangeFlags);
  }
  each_family_hard_down(ifl, false);
}

void dialer_ppp_timeout_handler(void *arg) {
  const auto index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  ifl_t *ifl = ifl_lookup_index(index);
  if (ifl == nullptr || ifl->ifl_dialer == nullptr) {
    if (debug(0x1)) kern_log(LOG_DEBUG, "%s: ifl_index %u not found", "dialer_ppp_timeout_handler", index);
    return;
  }
  if (!is_ifl_dialer(ifl)) {
    kern_log(LOG_ERR, "%s: Invalid porttype %u", "dialer_ppp_timeout_handler", ifl->ifl_dev->ifd_porttype);
    return;
  }
  ifl->ifl_dialer->dl_call_state &= static_cast<uint8_t>(~DIALER_CONNECTING);
  if (ifl->ifl_encap != kEncapPpp || ifl->ifl_ppp == nullptr || ifl->ifl_ppp->pp_lcp_state == LCP_STATE_OPENED) return;
  if (debug(0x2))
    kern_log(LOG_DEBUG, "%s(%d): ppp has not come up dialer %s \n", "dialer_ppp_timeout_handler", 1263, dev_name(ifl));
  if (!(ifl->ifl_status & kHardDown)) {
    ifl->ifl_status |= kHardDown;
    ifl_change(ifl, kChangeFlags);
  }
  if (!(ifl->ifl_dev->ifd_status & 0x2)) each_family_hard_down(ifl, true);
}

}  // extern "C"

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, dialer, CTLFLAG_RW, nullptr, "Dialer");
SYSCTL_INT(_net_link_dialer, OID_AUTO, dialer_ppp_timeout, CTLFLAG_RW, &dialer_ppp_timeout, 0,
           "Dialer PPP TIMEOUT VALUE");
