// The local units of route tables: every table has a unit on the .local.
// device whose unit number is the table id, shared by the tables of that id
// in every family, and on it one local family per table. They are made
// with the table and go with it; the unit goes with the last table of its
// id. Tables made before the interface layer has started (there is no
// .local. device then) have none.

#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/route_table.h"
#include "net/rt_request.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// The interface layer's start-up makes the channel table of .local. units.
bool local_device_up() { return iflocal_ch_tbl != nullptr; }

ifl_t *local_unit(const struct rtb *rtb) {
  return local_device_up() ? ifl_find(&ifd_local, rtb->rtb_id) : nullptr;
}

}  // namespace

int rt_local_table_attach(struct rtb *rtb, uint32_t local_index, uint32_t local_extra) {
  if (!local_device_up()) return 0;
  ifl_t *ifl = local_unit(rtb);
  bool made = false;
  if (ifl == nullptr) {
    struct iflconfig_req req = {};
    req.ilr_subunit = rtb->rtb_id;
    req.ilr_index = local_index;
    req.ilr_lrid = rtb->rtb_lrid;
    if (int error = local_iflconfig(&ifd_local, nullptr, IFOP_ADD, &req, &ifl, local_extra))
      return error;
    made = true;
  }
  struct iffconfig_req freq = {};
  freq.ifr_af = rtb->rtb_af;
  freq.ifr_rtb_id = rtb->rtb_id;
  iff_t *iff = nullptr;
  if (int error = local_iffconfig(ifl, nullptr, IFOP_ADD, &freq, &iff, 0)) {
    if (made) (void)local_iflconfig(&ifd_local, ifl, IFOP_DELETE, nullptr, nullptr, 0);
    return error;
  }
  return 0;
}

void rt_local_table_detach(struct rtb *rtb, bool unit_too) {
  if (!local_device_up()) return;
  ifl_t *ifl = local_unit(rtb);
  if (ifl == nullptr)
    panic("%s(): Could not find local ifl while deleting rtb %s (tid %u)\n", "rt_table_free",
          rtb->rtb_name, rtb->rtb_id);
  iff_t *iff = iff_find(ifl, rtb->rtb_af);
  if (iff == nullptr)
    panic("%s(): Could not find local family while deleting rtb %s (tid %u)\n", "rt_table_free",
          rtb->rtb_name, rtb->rtb_id);
  iff_t *gone = nullptr;
  if (int error = local_iffconfig(ifl, iff, IFOP_DELETE, nullptr, &gone, 0))
    kern_log(LOG_ERR, "%s(): Could not delete local family (af %u, route-table %u): %s\n",
             "rt_table_free", rtb->rtb_af, rtb->rtb_id, strerror(error));
  if (!unit_too) return;
  if (int error = local_iflconfig(&ifd_local, ifl, IFOP_DELETE, nullptr, nullptr, 0))
    kern_log(LOG_ERR, "%s(): deletion of unit %u of .local. failed at route-table deletion (%s)\n",
             "rt_table_free", rtb->rtb_id, strerror(error));
}

struct iff *rt_table_local_iff(struct rtb *rtb, int af) {
  ifl_t *ifl = rtb != nullptr ? local_unit(rtb) : nullptr;
  return ifl != nullptr ? iff_find(ifl, static_cast<unsigned>(af)) : nullptr;
}
