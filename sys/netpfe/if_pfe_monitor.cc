// The monitoring-card driver. Its devices keep the multiservice options
// but no card status, every unit added is announced to the card as its
// control unit, and the cards of two services types are made by the
// services driver instead.

#include "netpfe/if_pfe_monitor.h"

#include "net/if_services.h"
#include "net/if_stats.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_multiservice.h"
#include "netpfe/if_pfe_services.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/if_pfe_wait.h"
#include "netpfe/pic_pfe.h"
#include "sys/errno.h"
#include "sys/socket.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Card types whose monitoring ports are services devices, and the one
// that has no monitoring device at all.
constexpr uint16_t kServicesPics[] = {623, 679};
// An add on this card type ends in ENXIO before its slots or port type are looked at.
constexpr uint16_t kNoMonitorPic = 656;

constexpr struct if_pfe_card_ifdstat_kind kMonitorStat = {"if_pfe_monitor_ifdstat",
                                                          "if_pfe_monitor_ifdstat: timed out\n", 1, 0};

// Fits if_pfe_linfo to the iflinfo slot: the slot passes no operation, so IFOP_GET is fixed here
// and a call through it can only read.
int linfo_slot(ifl_t *ifl, void *buf) {
  return if_pfe_linfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf));
}

// Handed to the shared card code through the device spec in if_pfe_monitor_ifd_add.
void install_slots(ifd_t *ifd) {
  struct ifd_ops &o = ifd->ifd_ops;
  o.ifdconfig = if_pfe_multiservice_ifdconfig;
  o.iflconfig = monitor_iflconfig;
  o.pfe_iflconfig = if_pfe_monitor_iflconfig;
  o.iffconfig = monitor_iffconfig;
  o.iffinfo = if_pfe_monitor_iffinfo;
  o.devinfo = if_pfe_multiservice_devinfo;
  o.iflinfo = linfo_slot;
  o.output = if_pfe_ttp_output;
  o.stat = if_pfe_monitor_stat;
  o.input = monitor_input_op;
  // The update slots are untyped pointers, so the compiler checks no signature here. Whoever calls
  // through them must cast back to the exact type of the function stored.
  o.ifdupdate = reinterpret_cast<void *>(if_pfe_multiservice_ifdupdate);
  o.iflupdate = reinterpret_cast<void *>(if_pfe_monitor_ifl_update);
}

}  // namespace

extern "C" {

// The configuration record comes unchanged from the multiservice code. The two statistics hooks
// are the stubs below, which return 0 and leave the message as it was.
const struct if_pfe_driver if_pfe_monitor_driver = {if_pfe_multiservice_ifdconfig_tlv, if_pfe_monitor_ifdstat_ipc,
                                                    if_pfe_monitor_iflstat_ipc};

// Registration passes this object's address, so it must have static storage and stay in place
// after if_pfe_monitor_attach() returns.
struct ifd_add_entry ifd_add_if_pfe_monitor = {{}, "mo-", if_pfe_monitor_ifd_add};

void if_pfe_monitor_attach(void) { ifd_add_register(&ifd_add_if_pfe_monitor); }

// Unload is refused because nothing here takes the device kind back out, and devices already made
// keep pointers to this module's functions in their slots.
int if_pfe_monitor_modevent(struct module *, int event, void *) {
  switch (event) {
    case MOD_LOAD:
      if_pfe_monitor_attach();
      return 0;
    case MOD_UNLOAD:
      printf("if_pfe_monitor module unload - not possible for this module type\n");
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

// Picks the driver by card type before it checks anything about monitoring. Type 679 goes to the
// services driver whatever its port type, type 656 gets ENXIO, and other types must pass the slot
// check and carry port type 38.
int if_pfe_monitor_ifd_add(void *tmpl, int unused, unsigned namelen, const char *name, struct ifdconfig_req *req,
                           ifd_t **out) {
  if (req == nullptr || req->idr_media == nullptr) return EINVAL;
  const ifmedia_t *m = req->idr_media;
  const uint16_t pic_type = pic_pfe_get_id(m->ifm_fpc_slot, m->ifm_pic);
  // Must come before the port-type test below, which would otherwise turn a services card with
  // another port type away with EINVAL.
  for (uint16_t t : kServicesPics)
    if (pic_type == t) return if_pfe_services_ifd_add(tmpl, unused, namelen, name, req, out);
  if (pic_type == kNoMonitorPic) return ENXIO;
  if (int e = if_pfe_card_check_slots("if_pfe_monitor", m); e != 0) return e;
  if (m->ifm_porttype != IF_PFE_MONITOR_PORTTYPE) {
    kern_log(LOG_CRIT, "if_pfe_monitor: Add attempted with unknown port type 0x%x\n", m->ifm_porttype);
    return EINVAL;
  }
  const struct if_pfe_card_device spec = {
      .module = "if_pfe_monitor",
      .driver = &if_pfe_monitor_driver,
      .install_slots = install_slots,
      .type_name = "MONITOR",
      .media_type = IF_PFE_MONITOR_MEDIA_TYPE,
      .link_type = IF_PFE_MONITOR_LINK_TYPE,
      .type_byte = 0,
      .card_status = 0,
      .mtu = 0xffffffffu,
      .speed = 800000000ull,
      .down_bits = IFF_HARDDOWN | IFDS_ADMIN_DOWN,
      .down_exempt = 0,
      .nomem = ENOMEM,
  };
  return if_pfe_card_ifd_create(&spec, namelen, name, req, out);
}

int if_pfe_monitor_ifdstat_ipc(ifd_t *, void *, int) { return 0; }
int if_pfe_monitor_iflstat_ipc(ifd_t *, ifl_t *, void *, int) { return 0; }

// The buffer argument is unused. AF_INET is the one family the multiservice routine is told to
// answer for.
int if_pfe_monitor_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *, struct if_idx_obj *out) {
  return if_pfe_multiservice_iffinfo(op, iff, out, AF_INET);
}

// Add stores the unit's index in the device's multiservice area, and if_pfe_monitor_ifl_update()
// later sends that area to the peer. Change and delete leave the stored index as it is, and get
// succeeds without filling anything in.
int if_pfe_monitor_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req) {
  switch (op) {
    case IFOP_ADD: {
      // Every unit of a monitoring device is the card's control unit.
      struct if_pfe_multiservice_area *area = if_pfe_multiservice_area_of(ifl->ifl_dev);
      if (area == nullptr) return EINVAL;
      // The area has room for one index, so a later add replaces it: units 70 and then 71 leave
      // 71. It is set before the general add runs and stays set if that add fails.
      area->ms.ifl.idx = ifl->ifl_index;
      return if_pfe_iflconfig_change(ifl, op, req);
    }
    case IFOP_CHANGE: return if_pfe_iflconfig_change(ifl, op, req);
    case IFOP_DELETE: return if_pfe_iflconfig_delete(ifl);
    case IFOP_GET: return 0;
    default: return EOPNOTSUPP;
  }
}

// Announces the control unit when a unit is added. The message is built from the device's area,
// not from the unit passed in, so if_pfe_monitor_iflconfig() must have handled the add first.
int if_pfe_monitor_ifl_update(ifl_t *ifl, int op, struct pfe_peer *peer) {
  // Other operations return here, before the assertion, so they may come without a peer.
  if (op != IFOP_ADD) return 0;
  if (peer == nullptr || ifl == nullptr)
    panic("Assertion %s (file %s, line %d) failed!", "peer != NULL && ifl != NULL", __FILE__, __LINE__);
  struct if_pfe_multiservice_area *area = if_pfe_multiservice_area_of(ifl->ifl_dev);
  if (area == nullptr) return EINVAL;
  return if_pfe_multiservice_sendmsg_bundle(ifl->ifl_dev, &area->ms, IF_PFE_MS_BUNDLE_CONTROL_IFL, peer);
}

int if_pfe_monitor_ifdstat(ifd_t *ifd, int level, int, void *out) {
  return if_pfe_card_ifdstat(ifd, level, static_cast<struct ifallstats *>(out), &kMonitorStat);
}

// Types 0 and 2 mean the unit's counters when a unit is given and the device's when it is null.
// Type 3 reads device traffic even if a unit was passed. An unknown type gives -1, not an errno
// value.
int if_pfe_monitor_stat(ifd_t *ifd, int level, ifl_t *ifl, int type, void *out) {
  auto *rec = static_cast<struct ifallstats *>(out);
  switch (type) {
    case 0:
    case 2:
      if (ifl == nullptr) return if_pfe_monitor_ifdstat(ifd, level, type, out);
      return if_pfe_iflstat(ifd, level, ifl, type, rec);
    case 3: return ifd_get_traffic_stats(nullptr, level, rec, ifd);
    default: return -1;
  }
}

}  // extern "C"

namespace {
// The null last member is the argument the module system passes to the event handler, which
// ignores it.
moduledata_t if_pfe_monitor_mod = {"if_pfe_monitor", if_pfe_monitor_modevent, nullptr};
}  // namespace
// The load step registers the device kinds, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_pfe_monitor, if_pfe_monitor_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
