// The tap pseudo-device: where the forwarding engines send samples of the
// packets they would otherwise discard. The kernel counts the consumers of
// such samples (the routing sockets listening for interface mismatches and
// the units configured on "tap"), publishes the count through the system
// configuration, which tells the engines the discard-sample mode, and
// turns multicast samples that arrived on the wrong interface into
// interface-mismatch notices.

#include "netpfe/if_pfe_tap.h"

#include "idl/sysconf_idl.h"
#include "net/if_dev.h"
#include "net/if_pred.h"
#include "net/if_unit.h"
#include "net/if_var.h"
#include "net/route.h"
#include "netinet/ip_lookup.h"
#include "netinet6/ip6_lookup.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rts_rtlisteners.h"
#include "netrtsock/rtsock_sysconf.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/systm.h"

// Attaches one static tap device and keeps count of who wants discard samples. Attaching or
// deleting a unit and registering a mismatch listener all go through the add and remove listener
// functions, which adjust a per-kind count and the total, then announce the change. The mode sent
// to a peer is worked out from the per-kind counts at that moment. Samples take a separate path
// through if_pfe_tap_input, which may raise a mismatch notice and always frees the buffer.
// Attaching comes first, as it also installs the registration callback.
ifd_t if_pfe_tap_ifd;
uint32_t if_pfe_tap_type_listeners[IF_PFE_TAP_KINDS];
uint32_t if_pfe_tap_listeners;

namespace {

constexpr uint16_t kTapIndex = 12;
constexpr uint32_t kTapGen = 13;
constexpr int kRoutes = 9;
constexpr int kDiscardSample = 6;

// Without a capability record both this and master_chassis answer false.
bool replicated() { return qrv_cap_p != nullptr && qrv_cap_p->replica != 0; }
bool master_chassis() { return qrv_cap_p != nullptr && (qrv_cap_p->lcc_master_mc != 0 || qrv_cap_p->sys_master_mc != 0); }

uint64_t device_speed(const ifd_t *ifd) {
  return static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
}

// Every protocol family is refused, so a tap unit can't be given one.
int iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPROTONOSUPPORT;
}

// Clears the whole structure first, so it may run only before the device is attached; later it
// would wipe live state.
void fill_tap(ifd_t *d) {
  memset(d, 0, sizeof *d);
  strlcpy(d->ifd_name, "tap", sizeof d->ifd_name);
  d->ifd_flags = 0x1;
  d->ifd_status = 0x2;
  d->ifd_media.ifm_words[0] = d->ifd_media.ifm_words[1] = d->ifd_media.ifm_words[2] = ~0u;
  d->ifd_mtu = ~0u;
  d->ifd_media.ifm_byte0 = 0;
  d->ifd_media.ifm_class = 1;
  d->ifd_media_type = 2;
  d->ifd_media.ifd_link = 255;
  d->ifd_media.ifm_fpc_slot = IFM_FPC_NONE;
  d->ifd_index = kTapIndex;
  d->ifd_gennum = kTapGen;
  d->ifd_ops.ifdconfig = if_pfe_tap_ifdconfig;
  d->ifd_ops.iflconfig = if_pfe_tap_iflconfig;
  d->ifd_ops.iffconfig = iffconfig;
}

// A multicast destination whose route may name another interface: IPv4
// outside 224.0.0.0/24, IPv6 of a scope from 4 to 14.
bool ipv4_sample_wants_lookup(const uint8_t *ip) {
  const uint8_t first = ip[16];
  if (first < 224 || first > 239) return false;
  return !(first == 224 && ip[17] == 0 && ip[18] == 0);
}
bool ipv6_sample_wants_lookup(const uint8_t *ip6) {
  const uint8_t *dst = ip6 + 24;
  if (dst[0] != 0xff) return false;
  // The low four bits of the second address byte are the scope; the flag bits above are ignored.
  // ff05::2 and ff15::2 both have scope 5 and pass, ff02::1 has scope 2 and does not.
  const uint8_t scope = dst[1] & 0x0f;
  return scope >= 4 && scope <= 14;
}

}  // namespace

extern "C" {

int if_pfe_tap_modevent(struct module *, int event, void *) {
  switch (event) {
    case MOD_LOAD:
      if_pfe_tap_attach();
      return 0;
    case MOD_UNLOAD:
      printf("if_pfe_tap module unload - not possible for this module type\n");
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

void if_pfe_tap_attach(void) {
  fill_tap(&if_pfe_tap_ifd);
  if (ifd_attach(&if_pfe_tap_ifd) != 0) panic("if_pfe_tap_attach");
  // Installed last, so a listener can't register through it before the device is attached.
  rts_ifmmregister_callback = if_pfe_tap_ifmismatch_register;
}

// An unknown kind changes no count, but the announcement still goes out.
void if_pfe_tap_add_listener(int kind) {
  if (kind >= 0 && kind < IF_PFE_TAP_KINDS) {
    if_pfe_tap_type_listeners[kind]++;
    if_pfe_tap_listeners++;
  }
  rts_sysconf_ifstate_change(SYSCONF_TAP_DISCARD);
}

void if_pfe_tap_remove_listener(int kind) {
  if (kind >= 0 && kind < IF_PFE_TAP_KINDS) {
    // Both counts stop at zero, so a surplus removal can't wrap them round to 4294967295.
    if (if_pfe_tap_type_listeners[kind] != 0) if_pfe_tap_type_listeners[kind]--;
    if (if_pfe_tap_listeners != 0) if_pfe_tap_listeners--;
  }
  rts_sysconf_ifstate_change(SYSCONF_TAP_DISCARD);
}

void if_pfe_tap_ifmismatch_register(int remove) {
  if (remove != 0)
    if_pfe_tap_remove_listener(IF_PFE_TAP_IFMISMATCH);
  else
    if_pfe_tap_add_listener(IF_PFE_TAP_IFMISMATCH);
}

void if_pfe_tap_discard_sample_get(struct rts_sysconf_msg *msg) {
  msg->discard_listener = if_pfe_tap_type_listeners[IF_PFE_TAP_IFMISMATCH];
}

// Takes over the mismatch count carried in a message, except on a master chassis, which keeps its
// own. An equal count returns early and announces nothing.
void if_pfe_tap_discard_sample_set(struct rts_sysconf_msg *msg) {
  if (master_chassis()) return;
  uint32_t &count = if_pfe_tap_type_listeners[IF_PFE_TAP_IFMISMATCH];
  if (msg->discard_listener == count) return;
  // The total must be adjusted before count is overwritten, because it needs the old value: a
  // total of 5 with a count of 2 and a message of 4 becomes 7.
  if_pfe_tap_listeners = if_pfe_tap_listeners - count + msg->discard_listener;
  count = msg->discard_listener;
  rts_sysconf_ifstate_change(SYSCONF_TAP_DISCARD);
}

// Units outrank mismatch listeners, so one unit and three listeners give 2. Listeners of kind
// IF_PFE_TAP_OTHER don't affect the mode.
uint8_t if_pfe_tap_discard_mode(void) {
  if (if_pfe_tap_type_listeners[IF_PFE_TAP_UNITS] != 0) return 2;
  if (if_pfe_tap_type_listeners[IF_PFE_TAP_IFMISMATCH] != 0) return 1;
  return 0;
}

int rt_msg_discard_sample(struct pfe_peer *peer) {
  // A null peer, or one that needs no such message, counts as success.
  if (peer == nullptr || !peer_need_send(peer, kRoutes, kDiscardSample, 255, 0, 0)) return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, kRoutes, kDiscardSample, 4));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, 4);
  b[0] = if_pfe_tap_discard_mode();
  return peer_send(peer, b);
}

int if_pfe_tap_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  if (op != IFOP_CHANGE) return EOPNOTSUPP;
  const bool rep = replicated();
  const uint32_t want = req->idr_status & (rep ? 0xe6838c0fu : 0xe6808c06u);
  // This mask also covers bits 0x300, which the request mask leaves out. If the device has either
  // set, the two sides differ and the update below clears it.
  const uint32_t have = ifd->ifd_status & (rep ? 0xe6838f0fu : 0xe6808f06u);
  uint32_t changes = 0;
  if (want != have) {
    // Bit 0x2 of ifd_flags is the inverse of bit 0x2 of the status. A freshly attached tap has
    // status 0x2 and flags 0x1; a request without the bit makes the flags 0x3.
    if ((want ^ have) & 0x2) {
      if (want & 0x2)
        ifd->ifd_flags &= static_cast<uint16_t>(~0x2u);
      else
        ifd->ifd_flags |= 0x2;
    }
    // The retained bits are the exact complement of the mask used for have, so everything outside
    // the compared bits survives.
    ifd->ifd_status = want | (ifd->ifd_status & (rep ? 0x197c70f0u : 0x197f70f9u));
    changes |= 0x2;
  }
  if (req->idr_snmp_index != 0 && req->idr_snmp_index != ifd->ifd_snmp_index) {
    ifd->ifd_snmp_index = req->idr_snmp_index;
    changes |= 0x2000;
  }
  if (changes != 0) ifd_change(ifd, changes);
  return 0;
}

int if_pfe_tap_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  // A tap has unit 0 only. A null request passes this test, but add and change read the request
  // and need one.
  if (req != nullptr && req->ilr_subunit != 0) return EINVAL;
  const uint32_t mask = replicated() ? 0xf97ebcdfu : 0xf91eacd6u;
  switch (op) {
    case IFOP_ADD: {
      auto *l = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
      if (l == nullptr) return ENOMEM;
      l->ifl_subunit = req->ilr_subunit;
      l->ifl_status = req->ilr_status & mask;
      l->ifl_gennum = req->ilr_gennum;
      l->ifl_index = req->ilr_index;
      l->ifl_byte_d = req->ilr_byte_d;
      const uint64_t speed = static_cast<uint64_t>(req->ilr_options[1]) << 32 | req->ilr_options[0];
      // ifl_options holds the unit's 64-bit speed, and a zero request falls back to the device's
      // speed.
      l->ifl_options = speed != 0 ? speed : device_speed(ifd);
      patricia_root_init(&l->ifl_ifvcs, 0, 4, 0);
      if (int e = ifl_attach(ifd, l); e != 0) {
        free(l, M_IFLOGICAL);
        return e;
      }
      *out = l;
      // Counted only once the attach has succeeded, so each count has an attached unit behind it
      // for the delete to take off.
      if_pfe_tap_add_listener(IF_PFE_TAP_UNITS);
      return 0;
    }
    case IFOP_CHANGE: {
      uint32_t changes = 0;
      const uint32_t status = req->ilr_status & mask;
      if (status != ifl->ifl_status) {
        ifl->ifl_status = status;
        changes |= 0x1;
      }
      // A zero generation number means no change.
      if (req->ilr_gennum != 0 && req->ilr_gennum != ifl->ifl_gennum) {
        ifl->ifl_gennum = req->ilr_gennum;
        changes |= 0x21;
      }
      const uint64_t asked = static_cast<uint64_t>(req->ilr_options[1]) << 32 | req->ilr_options[0];
      const uint64_t speed = asked != 0 ? asked : device_speed(ifd);
      if (speed != ifl->ifl_options) {
        ifl->ifl_options = speed;
        changes |= 0x40;
      }
      if (changes != 0) ifl_change(ifl, changes);
      if (out != nullptr) *out = ifl;
      return 0;
    }
    case IFOP_DELETE:
      if_pfe_tap_remove_listener(IF_PFE_TAP_UNITS);
      ifl_detach(ifl);
      free(ifl, M_IFLOGICAL);
      if (out != nullptr) *out = nullptr;
      return 0;
    default:
      return 0;
  }
}

// Owns the buffer and frees it on every path, after any notice has been raised from it.
void if_pfe_tap_input(int proto, struct mbuf *m) {
  if (m == nullptr) return;
  const uint32_t rcvif = m->m_pkthdr.rcvif;
  if (proto == 2) {
    uint8_t ip[20];
    if (m->m_pkthdr.len >= 20) {
      // The header is copied out because it may be spread over several buffers; the length test
      // before it keeps the copy inside the packet.
      m_copydata(m, 0, sizeof ip, ip);
      if (ipv4_sample_wants_lookup(ip)) {
        struct rtentry *rt = ip_rtlookup(1, ip, rcvif, 0, nullptr);
        // A notice needs a route that names another interface. No route at all, or one naming the
        // receiving interface, raises none.
        if (rt != nullptr && rt->rt_ifindex != rcvif) if_mismatch_notify(2, m);
      }
    }
  } else if (proto == 6) {
    uint8_t ip6[40];
    if (m->m_pkthdr.len >= 40) {
      m_copydata(m, 0, sizeof ip6, ip6);
      if (ipv6_sample_wants_lookup(ip6)) {
        struct rtentry *rt = ip6_rtlookup(1, ip6, rcvif, nullptr);
        if (rt != nullptr && rt->rt_ifindex != rcvif) if_mismatch_notify(28, m);
      }
    }
  }
  m_freem(m);
}

}  // extern "C"

namespace {
moduledata_t if_pfe_tap_mod = {"if_pfe_tap", if_pfe_tap_modevent, nullptr};
}  // namespace
// Loading the module runs if_pfe_tap_modevent with MOD_LOAD, which attaches the device.
DECLARE_MODULE(if_pfe_tap, if_pfe_tap_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
