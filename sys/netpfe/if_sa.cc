// The SA bundle driver: "as" devices aggregate SONET member links running
// PPP or Cisco HDLC into one link whose next hops balance over the members
// (aggregate next hops). It is the container driver with its own port
// type, defaults and member family, aggregate next hops in place of
// container next hops, and no activation messages.

#include "netpfe/if_sa.h"

#include "net/if_dev.h"
#include "net/if_unit.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_nh_agg.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {

const struct agg_ifd_ops sa_agg_ifd_ops = {
    .linkstate_ifl_change = sa_linkstate_ifl_change,
    .linkstate_ifd_change = aggr_linkstate_ifd_change,
    .num_child_links = aggr_num_child_links,
    .link_op = aggr_link_op,
};
const struct if_pfe_driver if_pfe_sa_driver = {if_pfe_sa_ifdconfig_tlv, if_pfe_agg_ifdstat_ipc,
                                               if_pfe_agg_iflstat_ipc};
struct ifd_add_entry ifd_sa_add = {.iae_node = {}, .iae_name = "as", .iae_add = sa_ifd_add};
// A member family carries no traffic of its own: every slot is empty.
const struct iff_procs sa_procs = {};

const struct cont_kind sa_kind = {
    .add_name = "sa_ifd_add",
    .source = "netpfe/if_pfe_sa",
    .max_pic = 3,
    .porttype = SA_PORTTYPE,
    .link_type = 6,
    .if_type = SA_IFT,
    .mtu = 4474,
    .sdl_type = SA_IFT,
    .family = SA_FAMILY,
    .sa = true,
    .agg_ops = &sa_agg_ifd_ops,
    .driver = &if_pfe_sa_driver,
    .ifdconfig = sa_ifdconfig,
    .iflconfig = sa_iflconfig,
    .devinfo = if_pfe_sa_devinfo,
    .ifdupdate = reinterpret_cast<void *>(if_pfe_sa_ifdupdate),
    .mnh_attach = rt_pfe_nh_agg_mnh_attach,
    .procs = &sa_procs,
};

int sa_initialize(void) {
  ifd_add_register(&ifd_sa_add);
  return 0;
}

int if_sa_modevent(void *, int event, void *arg) { return cont_kind_modevent("if_sa", event, arg); }

int sa_ifd_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  return cont_kind_ifd_add(&sa_kind, namelen, name, req, out);
}

int sa_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) { return cont_kind_ifdconfig(&sa_kind, ifd, op, req); }

int sa_ifdconfig_change(ifd_t *ifd, int, struct ifdconfig_req *req) {
  return cont_kind_ifdconfig_change(&sa_kind, ifd, req);
}

int sa_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  return cont_kind_iflconfig(&sa_kind, ifd, ifl, op, req, out);
}

int sa_iffconfig(ifl_t *member, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return cont_kind_iffconfig(&sa_kind, member, iff, op, req, out);
}

void agg_ifl_nh_change(ifl_t *member) {
  iff_t *iff = member->ifl_iffs;
  ifl_t *bundle = iff != nullptr ? iff->iff_agg.bundle : nullptr;
  if (bundle == nullptr) return;
  const bool usable = (member->ifl_status & AGG_IFL_UNUSABLE) == 0;
  int e = 0;
  if (!usable)
    e = rt_pfe_nh_agg_remove_ifl(bundle, member);
  else if (!qrv_backup_replicated())
    e = rt_pfe_nh_agg_add_ifl(bundle, member);
  if (e != 0)
    kern_log(LOG_CRIT, "%s of NH for link %s.%d (bundle %s.%d) failed, error = %d\n", usable ? "Add" : "Remove",
             member->ifl_dev->ifd_name, static_cast<int>(member->ifl_subunit), bundle->ifl_dev->ifd_name,
             static_cast<int>(bundle->ifl_subunit), e);
}

void sa_linkstate_ifl_change(ifl_t *member) {
  iff_t *iff = member != nullptr ? member->ifl_iffs : nullptr;
  if (iff == nullptr || iff->iff_procs != &sa_procs || iff->iff_agg.bundle == nullptr) return;
  ifl_t *bundle = iff->iff_agg.bundle;
  const uint8_t slot = iff->iff_agg.slot;
  if (slot >= AGG_MAX_SLOTS || bundle->ifl_agg.members[slot] != member)
    panic("link IFL in bundle does not match given link for state change");
  // The member leaves the next hops before the bundle unit is looked at again.
  agg_ifl_nh_change(member);
  (void)agg_bundlestate_ifl_change(nullptr, bundle);
  const uint8_t up = (member->ifl_status & AGG_IFL_UNUSABLE) == 0 ? 1 : 0;
  if (bundle->ifl_agg.member_up[slot] != up) {
    bundle->ifl_agg.member_up[slot] = up;
    rt_pfe_nh_agg_report_membership_change(bundle);
  }
}

int if_pfe_sa_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item) {
  return cont_kind_ifdconfig_tlv(&sa_kind, type, ifd, raw, item);
}

int if_pfe_sa_devinfo(ifd_t *ifd, void *info) { return cont_kind_devinfo(&sa_kind, ifd, info); }

int if_pfe_sa_ifdupdate(ifd_t *ifd, struct pfe_peer *peer, int) {
  if (peer == nullptr || ifd == nullptr)
    panic("Assertion %s (file %s, line %d) failed!", "peer != NULL && ifd != NULL", sa_kind.source, __LINE__);
  return 0;
}

}  // extern "C"

namespace {
void sa_init_fn(void) { (void)sa_initialize(); }
int sa_modevent(module_t mod, int event, void *arg) { return if_sa_modevent(mod, event, arg); }
moduledata_t if_sa_mod = {"if_sa", sa_modevent, reinterpret_cast<void *>(sa_init_fn)};
}  // namespace
// The load step registers the device kinds, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_sa, if_sa_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
