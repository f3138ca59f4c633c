// The loopback device "lo0", attached once when its module registers.
// Its units carry the loopback families; a family of IPv4, ISO or IPv6
// needs its route table and becomes that table's loopback family while it
// exists.

#include "net/if_loop.h"

#include "net/if_dev.h"
#include "net/if_dsc.h"
#include "net/if_family.h"
#include "net/if_pointchange.h"
#include "net/if_unit.h"
#include "net/route.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/socket.h"
#include "sys/systm.h"

// Sets up the single static loopback device and answers the requests that configure it, its units
// and their families. loop_attach fills loop_device with three handlers, and unit requests then go
// through loop_iflconfig and family requests through loop_iffconfig, which check their arguments
// before the helpers allocate or change anything. Units and families are separate heap objects
// that are freed here after they are detached. The state shared with routing is rtb_loopback_iff
// in the route table: adding an IPv4, ISO or IPv6 family sets it and deleting that family clears
// it.
ifd_t loop_device;
ifd_t *lodev;
struct mtx lo_mtx;

// The family-independent family has no link operations of its own.
const struct iff_procs any_loop_procs = {};

namespace {

constexpr uint32_t kChangeSpeed = 0x40;

// A null result means the family is refused, and loop_iffconfig turns it into EPROTONOSUPPORT. The
// family-independent family is accepted on unit 0 only, so ifl must be valid here.
const struct iff_procs *loop_procs(const ifl_t *ifl, unsigned af) {
  switch (af) {
    case AF_INET: return &in_loop_procs;
    case AF_ISO: return &iso_loop_procs;
    case AF_INET6: return &in6_loop_procs;
    case IF_AF_ANY: return ifl->ifl_subunit == 0 ? &any_loop_procs : nullptr;
    default: return nullptr;
  }
}

bool needs_table(unsigned af) { return af == AF_INET || af == AF_ISO || af == AF_INET6; }

// Word 1 is the high half. The cast widens it before the shift, so words {0x5, 0x1} give
// 0x100000005.
uint64_t request_flags(const struct iffconfig_req *req) {
  return static_cast<uint64_t>(req->ifr_flags[1]) << 32 | req->ifr_flags[0];
}

void unit_free(ifl_t *ifl) {
  if (ifl->ifl_stats != nullptr) free(ifl->ifl_stats, M_IFSTAT);
  free(ifl, M_IFLOGICAL);
}

int loop_unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  auto *ifl = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (ifl == nullptr) return ENOMEM;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_status = pseudo_ifl_flags(req);
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_lrid = req->ilr_lrid;
  ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : pseudo_ifd_speed(ifd);
  ifl->ifl_dev = ifd;
  // Until the attach succeeds only the unit itself has to be freed. Once it has, a failure must
  // detach the unit before freeing it, as the statistics failure below does, or the device would
  // keep a pointer to freed memory.
  if (int e = ifl_attach(ifd, ifl)) {
    free(ifl, M_IFLOGICAL);
    return e;
  }
  ifl->ifl_stats = static_cast<uint8_t *>(malloc(IFD_STATS_SIZE, M_IFSTAT, M_NOWAIT | M_ZERO));
  if (ifl->ifl_stats == nullptr) {
    ifl_detach(ifl);
    free(ifl, M_IFLOGICAL);
    return ENOMEM;
  }
  *out = ifl;
  return 0;
}

int loop_unit_change(ifl_t *ifl, struct iflconfig_req *req) {
  uint32_t change = pseudo_ifl_change(ifl, req);
  // A requested speed of 0 means the device's speed, so a change request that leaves speed out
  // moves a unit with its own speed back to that of the device.
  const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : pseudo_ifd_speed(ifl->ifl_dev);
  if (speed != ifl->ifl_speed) {
    ifl->ifl_speed = speed;
    change |= kChangeSpeed;
  }
  // All differences are gathered into one mask, so a request that alters several values is
  // announced once, and one that alters nothing is not announced.
  if (change != 0) ifl_change(ifl, change);
  return 0;
}

int loop_family_add(ifl_t *ifl, const struct iff_procs *procs, unsigned af, struct iffconfig_req *req,
                    struct iff_filter *filter, iff_t **out) {
  struct rtb *rtb = nullptr;
  // The table is looked up before anything is allocated, so an unknown table id returns ENOENT
  // with nothing to undo. For the family-independent family rtb stays null and no table is
  // touched.
  if (needs_table(af) && (rtb = rt_table_get(static_cast<int>(af), req->ifr_rtb_id)) == nullptr) return ENOENT;
  auto *iff = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (iff == nullptr) return ENOMEM;
  iff->iff_procs = procs;
  iff->iff_flags = request_flags(req);
  iff->iff_mtu = ~0u;
  iff->iff_af = static_cast<uint8_t>(af);
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_ifl = ifl;
  int error = iff_attach_filtered(ifl, iff, filter);
  if (error != 0) {
    iff_free_filter(iff);
    free(iff, M_IFFAMILY);
    return error;
  }
  // This is written only after the attach has succeeded, so the table never points at a family
  // that was freed on the error path. The newest family on a table replaces an earlier one.
  if (rtb != nullptr) rtb->rtb_loopback_iff = iff;
  *out = iff;
  return 0;
}

int loop_family_change(iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter, iff_t **out) {
  *out = iff;
  bool changed = false;
  // The filter is handled before the flags, so a failed copy returns with the old flags still in
  // place. A null filter leaves the present one alone.
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed)) return e;
  const uint64_t flags = request_flags(req);
  if (flags != iff->iff_flags) {
    iff->iff_flags = flags;
    changed = true;
  }
  if (changed) iff_change(iff);
  return 0;
}

int loop_family_delete(iff_t *iff) {
  if (needs_table(iff->iff_af)) {
    struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtb_id);
    if (rtb == nullptr) return ENOENT;
    // Another family may have taken over the table since this one was added. If A and then B were
    // added on the same table, deleting A must leave the pointer at B.
    if (rtb->rtb_loopback_iff == iff) rtb->rtb_loopback_iff = nullptr;
  }
  iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
  return 0;
}

}  // namespace

extern "C" {

int loop_ifdconfig(ifd_t *ifd, int, struct ifdconfig_req *req) {
  uint32_t change = 0;
  return pseudo_ifdconfig(ifd, req, &change);
}

int loop_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  // For a change, out is left alone until the arguments have been checked, and then receives the
  // existing unit.
  if (out != nullptr && op != IFOP_CHANGE) *out = nullptr;
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr) return EINVAL;
      return loop_unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (req == nullptr || ifl == nullptr) return EINVAL;
      if (out != nullptr) *out = ifl;
      return loop_unit_change(ifl, req);
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      ifl_detach(ifl);
      unit_free(ifl);
      return 0;
    default: return 0;
  }
}

int loop_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  *out = nullptr;
  // An existing family decides the address family, and the request counts only when there is none.
  // With neither, af is 0, which has no operations, so the answer is EPROTONOSUPPORT.
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  const struct iff_procs *procs = loop_procs(ifl, af);
  if (procs == nullptr) return EPROTONOSUPPORT;
  struct iff_filter *filter = req != nullptr ? req->ifr_filter : nullptr;
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr) return EINVAL;
      return loop_family_add(ifl, procs, af, req, filter, out);
    case IFOP_CHANGE:
      if (req == nullptr || iff == nullptr) return EINVAL;
      return loop_family_change(iff, req, filter, out);
    case IFOP_DELETE:
      if (iff == nullptr) return EINVAL;
      return loop_family_delete(iff);
    default: return EOPNOTSUPP;
  }
}

int loop_attach(void) {
  // The whole structure is cleared, so this must not run again once units hang off the device.
  memset(&loop_device, 0, sizeof loop_device);
  strlcpy(loop_device.ifd_name, "lo0", sizeof loop_device.ifd_name);
  loop_device.ifd_index = LOOP_IFD_INDEX;
  pseudo_ifd_fill(&loop_device, {259, 0x2, 24, 1, 3, 7});
  loop_device.ifd_ops.ifdconfig = loop_ifdconfig;
  loop_device.ifd_ops.iflconfig = loop_iflconfig;
  loop_device.ifd_ops.iffconfig = loop_iffconfig;
  loop_device.ifd_ops.iffpointchange = if_generic_iffpointchange;
  mtx_init(&lo_mtx, "lo_mtx", nullptr, MTX_DEF);
  if (int e = ifd_attach(&loop_device)) return e;
  // lodev is set only after a successful attach, so it stays null if the device could not be
  // registered.
  lodev = &loop_device;
  return 0;
}

int if_loop_modevent(struct module *, int event, void *) {
  return pseudo_modevent("if_loop", event, [] {
    if (loop_attach() != 0) panic("loop_attach");
  });
}

}  // extern "C"

namespace {
moduledata_t if_loop_mod = {"if_loop", if_loop_modevent, nullptr};
}  // namespace
// After ifinit, which makes the device tree.
DECLARE_MODULE(if_loop, if_loop_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
