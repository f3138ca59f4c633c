// Dial on demand: the dialer filter state of each dialer unit, the list of
// monitored units with its idle timer, the connect and disconnect events of
// the kernel and the forwarding engine, and PPP started and stopped when a
// call connects or ends, with a timeout on its negotiation. Dialling itself
// is done elsewhere: wanting a call is signalled as a unit change. All of
// it runs under Giant.

#include "net/if_dialer.h"

#include "net/if_family.h"
#include "net/if_link_dev_calls.h"
#include "net/if_mlsubr.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_uppp_state.h"
#include "netrtsock/qrv_caps.h"
#include "net/if_spppsubr.h"
#include "net/if_unit.h"
#include "net/if_uppp.h"
#include "net/if_uppp_options.h"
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
constexpr uint32_t kDevAdminDown = 0x4;  // device flag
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

constexpr uint32_t kMasterMask = 0xF91EACD6, kBackupMask = 0xF97EBCDF;
constexpr uint32_t kP2p = 0x10, kChangeAttr = 0x20;
constexpr unsigned kSdlLen = 18, kSdlType = 8, kSdlOpt = 12;
constexpr uint8_t kSdlDialer = 23;
constexpr uint8_t kOptKaOff = 0x01, kOptKaValues = 0x10, kOptAcfc = 0x80;
constexpr uint16_t kMflagsCopied = 0x20 | 0x40, kMflag100 = 0x100, kMflagAcfc = 0x80;
constexpr uint8_t kIfdLinkCisco = 6;

// The unit and what it carries, released together.
struct dialer_unit {
  ifl_t ifl;
  struct ppp_ifl pp;
  dialer_ifl d;
  uint8_t *addr;  // M_SOCKET
};
dialer_unit *unit_of(ifl_t *ifl) { return reinterpret_cast<dialer_unit *>(ifl); }

uint16_t option_mflags(uint16_t m, const uint8_t *a) {
  m = static_cast<uint16_t>(m & ~(kMflagsCopied | kMflag100 | kMflagAcfc));
  m = static_cast<uint16_t>(m | (a[kSdlOpt] & kMflagsCopied) | ((a[kSdlOpt + 1] & 0x01) ? kMflag100 : 0) |
                            ((a[kSdlOpt] & kOptAcfc) ? kMflagAcfc : 0));
  return m;
}

bool ka_values_of(const uint8_t *a, sppp_ka_values *ka) {
  if (!(a[kSdlOpt] & kOptKaValues)) return false;
  uint16_t interval;
  memcpy(&interval, a + kSdlOpt + 2, 2);
  ka->kv_interval = static_cast<int16_t>(interval);
  ka->kv_up = a[kSdlOpt + 4];
  ka->kv_down = a[kSdlOpt + 5];
  return true;
}

int check_request(ifd_t *ifd, const struct iflconfig_req *req) {
  const auto *a = reinterpret_cast<const uint8_t *>(req->ilr_addr);
  if (a != nullptr && (a[0] != kSdlLen || a[kSdlType] != kSdlDialer)) {
    kern_log(LOG_WARNING, "%s: sdl address length %d is invalid\n", ifd->ifd_name, a[0]);
    return EINVAL;
  }
  const uint8_t encap = req->ilr_encap != nullptr ? req->ilr_encap->ier_encap : 0;
  if (encap != 0 && encap != kEncapPpp && encap != kEncapCisco) {
    kern_log(LOG_WARNING, "%s: encap %u is invalid\n", ifd->ifd_name, encap);
    return EINVAL;
  }
  return 0;
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  *out = nullptr;
  if (ifl_findnext(ifd, nullptr) != nullptr) return EEXIST;
  auto *u = static_cast<dialer_unit *>(malloc(sizeof(dialer_unit), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (u == nullptr) return ENOMEM;
  u->addr = static_cast<uint8_t *>(malloc(kSdlLen, M_SOCKET, M_NOWAIT | M_ZERO));
  if (u->addr == nullptr) {
    free(u, M_IFLOGICAL);
    return ENOMEM;
  }
  ifl_t *ifl = &u->ifl;
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_attr_a = req->ilr_word_h;
  ifl->ifl_status = (req->ilr_status & (qrv_backup_replicated() ? kBackupMask : kMasterMask)) | kP2p;
  const ifl_encap_rec *e = req->ilr_encap;
  ifl->ifl_mtu = e != nullptr && e->ier_mtu != 0 ? e->ier_mtu : ifd->ifd_mtu;
  u->pp.pp_ifl = ifl;
  ifl->ifl_ppp = &u->pp;
  u->d.dl_filter[0] = DFLT_IDLE;
  ifl->ifl_dialer = &u->d;
  if (ifd->ifd_media.ifd_link == kIfdLinkCisco) {
    ifl->ifl_link_type = 5;
    ifl->ifl_encap = kEncapCisco;
    u->pp.pp_cisco |= PP_CISCO_HDLC_MODE;
  } else {
    ifl->ifl_link_type = 4;
    ifl->ifl_encap = kEncapPpp;
  }
  if (req->ilr_addr != nullptr) {
    memcpy(u->addr, req->ilr_addr, kSdlLen);
  } else {
    u->addr[0] = kSdlLen;
    u->addr[1] = 18;
    u->addr[kSdlType] = kSdlDialer;
  }
  ifl->ifl_addr = reinterpret_cast<struct sockaddr *>(u->addr);
  u->pp.ppp_mflags = option_mflags(u->pp.ppp_mflags, u->addr);
  if (u->addr[kSdlOpt] & kOptKaOff) u->pp.ppp_mflags |= PPP_MFLAG_NOKEEPALIVE;
  if (ifl_attach(ifd, ifl) != 0) {
    free(u->addr, M_SOCKET);
    free(u, M_IFLOGICAL);
    return ENOMEM;
  }
  sppp_ka_values ka{};
  if (ka_values_of(u->addr, &ka)) sppp_ka_config(ifd, ifl, &ka);
  *out = ifl;
  return 0;
}

int unit_change(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req) {
  uint32_t change = 0;
  if (ifl->ifl_encap == kEncapPpp)
    if (int err = uppp_ifl_change(ifl, req, &change); err != 0) return err;
  const uint32_t mask = qrv_backup_replicated() ? kBackupMask : kMasterMask;
  const uint32_t flags = (ifl->ifl_status & ~mask) | (req->ilr_status & mask) | kP2p;
  if (flags != ifl->ifl_status) {
    ifl->ifl_status = flags;
    change |= kChangeFlags;
  }
  if (req->ilr_word_h != 0 && req->ilr_word_h != ifl->ifl_attr_a) {
    ifl->ifl_attr_a = req->ilr_word_h;
    change |= kChangeAttr;
  }
  const auto *a = reinterpret_cast<const uint8_t *>(req->ilr_addr);
  if (a != nullptr && a[0] == kSdlLen) {
    dialer_unit *u = unit_of(ifl);
    memcpy(u->addr, a, kSdlLen);
    struct ppp_ifl *pp = ifl->ifl_ppp;
    pp->ppp_mflags = option_mflags(pp->ppp_mflags, a);
    const bool was_off = pp->ppp_mflags & PPP_MFLAG_NOKEEPALIVE, off = a[kSdlOpt] & kOptKaOff;
    if (off != was_off) {
      if (ifl->ifl_encap == kEncapPpp) (void)uppp_ifl_reset_ka(ifl, nullptr, off ? 1 : 16);
      if (off) pp->ppp_mflags |= PPP_MFLAG_NOKEEPALIVE;
      else pp->ppp_mflags &= static_cast<uint16_t>(~PPP_MFLAG_NOKEEPALIVE);
    }
    sppp_ka_values ka{};
    if (ka_values_of(a, &ka)) {
      if (ifl->ifl_dialer->dl_connected) sppp_ka_config(ifd, ifl, &ka);
      else (void)sppp_ka_config_value(ifl, &ka);
    }
  } else if (a != nullptr) {
    kern_log(LOG_DEBUG, "%s: Wrong sdl length %d in RTM_CHANGE\n", "dialer_iflconfig", a[0]);
  }
  ifl_change(ifl, change | 0x10);
  return 0;
}

int unit_delete(ifd_t *ifd, ifl_t *ifl) {
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  dialer_ifl *d = ifl->ifl_dialer;
  if (d->dl_sub_configured) {
    ifl_t *sub_ifl = nullptr;
    ifd_t *sub = if_dl_get_subordinate(ifl, &sub_ifl);
    const struct if_dialer_ops *ops = if_dialer_ops_of(ifd);
    if (ops != nullptr && ops->chan_set != nullptr) {
      (void)ops->chan_set(ifd, ifl, sub, sub_ifl, 0);
    } else {
      kern_log(LOG_ERR, "%s: dialer %s, subordinate intf %schan_setup vect = %p, op %s\n", "dialer_iflconfig",
               ifd->ifd_name, d->dl_sub_name, static_cast<const void *>(ops), "DELETE");
    }
  }
  if (d->dl_connected) dialer_stop_ppp(ifl);
  if (find_entry(ifl->ifl_index) != nullptr) dflt_remove_from_list(ifl->ifl_index);
  ifl_detach(ifl);
  if (ifl->ifl_encap == kEncapPpp) uppp_ifl_cleanup(ifl);
  dialer_unit *u = unit_of(ifl);
  uppp_ifl_free_options(ifl);
  free(u->addr, M_SOCKET);
  free(u, M_IFLOGICAL);
  return 0;
}

}  // namespace

extern "C" {

int dialer_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  kern_log(LOG_ERR, "%s: op %u \n", "dialer_iflconfig", static_cast<unsigned>(op));
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr || out == nullptr) return EINVAL;
      if (int err = check_request(ifd, req); err != 0) return err;
      return unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (req == nullptr || ifl == nullptr || ifl->ifl_dialer == nullptr) return EINVAL;
      if (int err = check_request(ifd, req); err != 0) return err;
      return unit_change(ifd, ifl, req);
    case IFOP_DELETE:
      if (ifl == nullptr || ifl->ifl_dialer == nullptr) return EINVAL;
      return unit_delete(ifd, ifl);
    default: return EOPNOTSUPP;
  }
}

uint8_t *dflt_get_filter_info(ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dialer != nullptr ? ifl->ifl_dialer->dl_filter : nullptr;
}

int dflt_get_interesting_info(ifl_t *ifl) {
  bool filtered = false;
  for (iff_t *iff = ifl != nullptr ? ifl->ifl_iffs : nullptr; iff != nullptr && !filtered; iff = iff->iff_next)
    filtered = iff->iff_filter.iffl_u16[IFF_FILTER_DIALER] != 0;
  if (!filtered) return 2;
  const uint8_t *f = dflt_get_filter_info(ifl);
  return f != nullptr && (f[0] & (DFLT_CONNECT_PFE | DFLT_CONNECT_KERNEL)) ? 1 : 0;
}

ifd_t *if_dl_get_subordinate(ifl_t *dialer, ifl_t **out) {
  *out = nullptr;
  const dialer_ifl *d = dialer != nullptr ? dialer->ifl_dialer : nullptr;
  if (d == nullptr || !d->dl_sub_configured) return nullptr;
  const size_t len = strnlen(d->dl_sub_name, sizeof d->dl_sub_name);
  ifd_t *sub = len != 0 && len < sizeof d->dl_sub_name ? ifd_find(d->dl_sub_name, static_cast<unsigned>(len)) : nullptr;
  if (sub == nullptr) {
    kern_log(LOG_ERR, "%s: No sub ifd\n", "if_dl_get_subordinate");
    return nullptr;
  }
  ifl_t *sub_ifl = ifl_find(sub, 0);
  if (sub_ifl == nullptr) {
    kern_log(LOG_ERR, "%s: No sub ifl\n", "if_dl_get_subordinate");
    return nullptr;
  }
  *out = sub_ifl;
  return sub;
}

// The device type is the media class: a dialer's link type is that of the
// PPP or Cisco HDLC it runs.
bool is_ifl_dialer(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_class == DIALER_IFD_TYPE;
}
bool is_dialer_multilink(const ifd_t *ifd) { return ifd != nullptr && ifd->ifd_media.ifm_class == DIALER_ML_IFD_TYPE; }
// A multilink dialer's unit dials through the dialer record of its bundle.
bool ifl_has_dialer_pool(const ifl_t *ifl) { return ifl != nullptr && is_dialer_bundle(ifl->ifl_ml); }
// A multilink dialer is connecting while its negotiation timer is armed.
bool is_dialer_connecting(const ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_dialer == nullptr) return false;
  if (is_dialer_multilink(ifl->ifl_dev)) return (ifl->ifl_dialer->dl_ml_timer & DIALER_ML_TIMER) != 0;
  return (ifl->ifl_dialer->dl_call_state & DIALER_CONNECTING) != 0;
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
bool dialer_ifl_in_call_change(const ifl_t *ifl) { return is_ifl_dialer(ifl) && is_dialer_transitioning(ifl); }
bool dialer_ifl_call_unsettled(ifl_t *ifl) {
  return is_ifl_dialer(ifl) && (is_dialer_transitioning(ifl) || !is_dialer_connected(ifl));
}
int if_dl_subordinate_up(ifl_t *dialer) {
  return dialer != nullptr && dialer->ifl_dialer != nullptr && dialer->ifl_dialer->dl_sub_up != 0;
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
  // Next hops refreshed from here on leave through the subordinate.
  d->dl_sub_up = 1;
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
  d->dl_sub_up = 0;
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

void dialer_check_set_multilink_timeout(ifl_t *ifl, const uint8_t *options) {
  dialer_ifl *d = ifl != nullptr ? ifl->ifl_dialer : nullptr;
  if (d == nullptr || !is_dialer_multilink(ifl->ifl_dev) || ml_link_present(ifl) || (d->dl_ml_timer & DIALER_ML_TIMER))
    return;
  int secs = dialer_ppp_timeout;
  if (options != nullptr && (options[0] & 0x20)) secs += 3;
  if (options != nullptr && (options[1] & 0x10)) secs += 3;
  d->dl_ppp_to = timeout(dialer_ppp_timeout_handler, reinterpret_cast<void *>(static_cast<uintptr_t>(ifl->ifl_index)),
                         secs * hz);
  d->dl_ml_timer |= DIALER_ML_TIMER;
}

void dialer_check_reset_multilink_timeout(ifl_t *ifl) {
  dialer_ifl *d = ifl != nullptr ? ifl->ifl_dialer : nullptr;
  if (d == nullptr || !is_dialer_multilink(ifl->ifl_dev)) return;
  // A cancelled timer no longer counts as armed, or none could be armed again.
  if ((d->dl_ml_timer & DIALER_ML_TIMER) && !(ifl->ifl_ml != nullptr && ifl->ifl_ml->ml_up)) {
    untimeout(dialer_ppp_timeout_handler, reinterpret_cast<void *>(static_cast<uintptr_t>(ifl->ifl_index)),
              d->dl_ppp_to);
    d->dl_ml_timer &= static_cast<uint8_t>(~DIALER_ML_TIMER);
    if (debug(0x1)) kern_log(LOG_DEBUG, "%s: Disabling timer for %s\n", "dialer_check_reset_multilink_timeout", dev_name(ifl));
  }
  if (ml_link_present(ifl)) return;
  dialer_ml_set_reset_state(ifl, 2);
  const struct if_dialer_ops *ops = if_dialer_ops_of(ifl->ifl_dev);
  if (ops == nullptr || ops->msg == nullptr || ops->msg(ifl->ifl_dev, ifl, DIALER_MSG_DISCONNECT) != 0)
    kern_log(LOG_CRIT, "%s.%d Disconnect message to PFE failed\n", dev_name(ifl), static_cast<int>(ifl->ifl_subunit));
  if (debug(0x1))
    kern_log(LOG_DEBUG, "%s: %s.%d ML Dialer getting disconnected before bundle came up\n",
             "dialer_check_reset_multilink_timeout", dev_name(ifl), static_cast<int>(ifl->ifl_subunit));
  d->dl_ml_timer &= static_cast<uint8_t>(~DIALER_ML_TIMER);
}

void dialer_ml_set_reset_state(ifl_t *ifl, int op) {
  dialer_ifl *d = ifl != nullptr ? ifl->ifl_dialer : nullptr;
  if (d == nullptr || (op != 1 && op != 2)) return;
  uint8_t *f = d->dl_filter;
  if (op == 1) {
    d->dl_ml_set = 1;
    bool first = true;
    for (iff_t *iff = ifl->ifl_iffs; iff != nullptr; iff = iff->iff_next) {
      if (iff->iff_filter.iffl_u16[IFF_FILTER_DIALER] == 0) continue;
      if (first) {
        dflt_add_to_list(ifl->ifl_index);
        f[0] |= DFLT_CONNECT_PFE | DFLT_CONNECT_KERNEL;
        ifl_change(ifl, kChangeCall);
        first = false;
      }
      f[0] = static_cast<uint8_t>((f[0] | af_bit(iff->iff_af)) & ~DFLT_IDLE);
      set_idle(f, 0);
      if (debug(0x2))
        kern_log(LOG_DEBUG, "%s(%d): dialer %s added  to monitor list\n", "dialer_ml_set_reset_state", 1629,
                 dev_name(ifl));
    }
    return;
  }
  d->dl_ml_set = 0;
  if (find_entry(ifl->ifl_index) != nullptr) dflt_remove_from_list(ifl->ifl_index);
  make_idle(f);
  f[0] &= static_cast<uint8_t>(~(DFLT_CONNECT_PFE | DFLT_CONNECT_KERNEL));
  if (debug(0x2))
    kern_log(LOG_DEBUG, "%s(%d): remove dialer %s from monitor list\n", "dialer_ml_set_reset_state", 1644,
             dev_name(ifl));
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
  if (is_dialer_multilink(ifl->ifl_dev)) {
    ifl->ifl_dialer->dl_ml_timer &= static_cast<uint8_t>(~DIALER_ML_TIMER);
    if (ml_link_present(ifl)) return;
    if (debug(0x1))
      kern_log(LOG_DEBUG, "%s: ppp negotiations failing on ml dialer %s.%u\n", "dialer_ppp_timeout_handler",
               dev_name(ifl), ifl->ifl_subunit);
    if (!(ifl->ifl_status & kHardDown)) {
      ifl->ifl_status |= kHardDown;
      ifl_change(ifl, kChangeFlags);
    }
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
  if (!(ifl->ifl_dev->ifd_status & kDevAdminDown)) each_family_hard_down(ifl, true);
}

}  // extern "C"

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, dialer, CTLFLAG_RW, nullptr, "Dialer");
SYSCTL_INT(_net_link_dialer, OID_AUTO, dialer_ppp_timeout, CTLFLAG_RW, &dialer_ppp_timeout, 0,
           "Dialer PPP TIMEOUT VALUE");
