// Listener tables of the interface layer. Each kind keeps up to eight
// {reporter, argument} slots; the interface layer calls the report of a
// kind when it attaches, changes or detaches an object of it, and each
// report calls the slots in registration order. The routing socket puts
// its own reporters in these tables while a subscription kind has
// subscribers; other kernel parts register callbacks of their own.

#include "netrtsock/rts_iflisteners.h"

#include "net/if_stats.h"
#include "net/if_var.h"
#include "netrtsock/rts_ifmsg.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rts_ifvcmsg.h"
#include "netrtsock/rts_reporter.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_opaque.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {
rts_if_registry_t rts_ifdreporters, rts_iflreporters, rts_iffreporters, rts_ifflreporters, rts_ifareporters,
    rts_ifalreporters, rts_ifvcreporters, rts_ifvpreporters;
rts_ifdalm_registry_t rts_ifdalmreporters;

int rts_ifdregister(int f, rts_if_reporter cb, void *a) { return rts_ifdreporters.reg(f, cb, a); }
int rts_iflregister(int f, rts_if_reporter cb, void *a) { return rts_iflreporters.reg(f, cb, a); }
int rts_iffregister(int f, rts_if_reporter cb, void *a) { return rts_iffreporters.reg(f, cb, a); }
int rts_ifflocalregister(int f, rts_if_reporter cb, void *a) { return rts_ifflreporters.reg(f, cb, a); }
int rts_ifaregister(int f, rts_if_reporter cb, void *a) { return rts_ifareporters.reg(f, cb, a); }
int rts_ifalocalregister(int f, rts_if_reporter cb, void *a) { return rts_ifalreporters.reg(f, cb, a); }
int rts_ifvcregister(int f, rts_if_reporter cb, void *a) { return rts_ifvcreporters.reg(f, cb, a); }
int rts_ifvpregister(int f, rts_if_reporter cb, void *a) { return rts_ifvpreporters.reg(f, cb, a); }
int rts_ifdalmregister(int f, rts_ifdalm_reporter cb, void *a) { return rts_ifdalmreporters.reg(f, cb, a); }

int rts_ifdreport(int op, struct ifd *ifd, uint32_t reason) { return rts_ifdreporters.report(op, ifd, reason); }
int rts_iflreport(int op, struct ifl *ifl, uint32_t reason) { return rts_iflreporters.report(op, ifl, reason); }
void rts_iffreport(int op, struct iff *iff) { (void)rts_iffreporters.report(op, iff, 0); }
void rts_ifflreport(int op, struct iff *iff) { (void)rts_ifflreporters.report(op, iff, 0); }
void rts_ifareport(int op, struct ifa *ifa) { (void)rts_ifareporters.report(op, ifa, 0); }
void rts_ifalreport(int op, struct ifa *ifa) { (void)rts_ifalreporters.report(op, ifa, 0); }
void rts_ifvcreport(int op, struct ifvc *vc, int flags) {
  (void)rts_ifvcreporters.report(op, vc, static_cast<uint32_t>(flags));
}
void rts_ifvpreport(int op, struct ifvp *vp, int flags) {
  (void)rts_ifvpreporters.report(op, vp, static_cast<uint32_t>(flags));
}
void rts_ifdalmreport(int op, struct ifd *ifd, uint32_t kind, uint32_t bits, uint32_t changed) {
  if (op == RTM_OP_CHANGE) (void)rts_ifdalmreporters.report(op, ifd, kind, bits, changed);
}
}  // extern "C"

namespace {

// Marks the request in progress (if any) as seeing a kernel change for
// the duration of `report`.
template <typename F>
auto as_kernel_change(F report) {
  struct rtcb *rp = current_rtcb;
  const uint8_t saved = rp != nullptr ? rp->rtcb_kchange : 0;
  if (rp != nullptr) rp->rtcb_kchange = 1;
  auto r = report();
  if (rp != nullptr) rp->rtcb_kchange = saved;
  return r;
}

constexpr int kKindAlarm = 12;
constexpr int kKindUnitStats = 41;
constexpr int kTypeAlarm = 20;
constexpr int kTypeUnitStatsLoop = 9;  // the type the unit-statistics kind is loop-tested and sequenced by
constexpr int kEventUnitDetach = 16;

bool on_local_device(const struct ifl *ifl) { return ifl->ifl_dev == &ifd_local; }

// Message types for the loop test and the sequence bump, and filter kinds.
constexpr int kTypeIfd = 5, kTypeIfl = 6, kTypeIff = 7, kTypeIfa = 8;
constexpr int kKindIfd = 0, kKindIfl = 1, kKindIff = 2, kKindIfa = 3, kKindIffLocal = 4, kKindIfaLocal = 5;
constexpr int kTypeIfvc = 27, kTypeIfvp = 46, kKindIfvc = 18, kKindIfvp = 22;

// The reporter pattern over one built message: nothing when no socket of
// the list wants it; a build failure advances every interested socket's
// sequence and delivers nothing.
template <typename Build>
int report_built(struct rts_list *list, int family, int type, int fkind, void *obj, Build build) {
  return rts_report_idl(list, family, type, 255, fkind, obj, build);
}

int ifd_reg(int flag, struct rts_list *list) { return rts_ifdregister(flag, rts_ifdreporter, list) ? 0 : ENOSPC; }
int ifl_reg(int flag, struct rts_list *list) { return rts_iflregister(flag, rts_iflreporter, list) ? 0 : ENOSPC; }
int iff_reg(int flag, struct rts_list *list) { return rts_iffregister(flag, rts_iffreporter, list) ? 0 : ENOSPC; }
int ifa_reg(int flag, struct rts_list *list) { return rts_ifaregister(flag, rts_ifareporter, list) ? 0 : ENOSPC; }
int iffl_reg(int flag, struct rts_list *list) {
  return rts_ifflocalregister(flag, rts_iffreporter, list) ? 0 : ENOSPC;
}
int ifal_reg(int flag, struct rts_list *list) {
  return rts_ifalocalregister(flag, rts_ifareporter, list) ? 0 : ENOSPC;
}

int ifvc_reg(int flag, struct rts_list *list) { return rts_ifvcregister(flag, rts_ifvcreporter, list) ? 0 : ENOSPC; }
int ifvp_reg(int flag, struct rts_list *list) { return rts_ifvpregister(flag, rts_ifvpreporter, list) ? 0 : ENOSPC; }

int alarm_reg(int flag, struct rts_list *list) {
  return rts_ifdalmregister(flag, rts_ifdalmreporter, list) ? 0 : ENOSPC;
}
int unit_stats_reg(int flag, struct rts_list *list) {
  return rts_stats_register(flag, rts_iflsreporter, list) ? 0 : ENOSPC;
}

}  // namespace

extern "C" int rts_ifl_kern_report(int op, struct ifl *ifl, uint32_t reason) {
  return as_kernel_change([&] { return rts_iflreport(op, ifl, reason); });
}

extern "C" void rts_iff_kern_report(int op, struct iff *iff) {
  (void)as_kernel_change([&] {
    rts_iffreport(op, iff);
    return 0;
  });
}

extern "C" int rts_ifdreporter(void *arg, int op, void *obj, uint32_t reason) {
  auto *ifd = static_cast<struct ifd *>(obj);
  return report_built(static_cast<struct rts_list *>(arg), 0, kTypeIfd, kKindIfd, ifd,
                      [&](struct mbuf **m) { return rts_ifdmput(op, 0, ifd, reason, m); });
}

extern "C" int rts_iflreporter(void *arg, int op, void *obj, uint32_t reason) {
  auto *ifl = static_cast<struct ifl *>(obj);
  if (on_local_device(ifl)) return 0;
  return report_built(static_cast<struct rts_list *>(arg), 0, kTypeIfl, kKindIfl, ifl,
                      [&](struct mbuf **m) { return rts_iflmput(op, 0, ifl, reason & 0xff, m); });
}

extern "C" int rts_iffreporter(void *arg, int op, void *obj, uint32_t) {
  auto *iff = static_cast<struct iff *>(obj);
  if (iff->iff_ifl == nullptr || on_local_device(iff->iff_ifl)) return 0;
  return report_built(static_cast<struct rts_list *>(arg), iff->iff_af, kTypeIff, kKindIff, iff,
                      [&](struct mbuf **m) { return rts_iffmput(op, 0, iff, 1, 0, m); });
}

extern "C" int rts_ifareporter(void *arg, int op, void *obj, uint32_t) {
  auto *ifa = static_cast<struct ifa *>(obj);
  int family = ifa->ifa_iff != nullptr ? ifa->ifa_iff->iff_af : 0;
  return report_built(static_cast<struct rts_list *>(arg), family, kTypeIfa, kKindIfa, ifa,
                      [&](struct mbuf **m) { return rts_ifamput(op, 0, ifa, 0, m); });
}

extern "C" int rts_ifvcreporter(void *arg, int op, void *obj, uint32_t) {
  auto *vc = static_cast<struct ifvc *>(obj);
  return report_built(static_cast<struct rts_list *>(arg), 0, kTypeIfvc, kKindIfvc, vc,
                      [&](struct mbuf **m) { return rts_ifvcmput(op, 0, 1, vc, m); });
}

// A path message that cannot be built is dropped without a sequence gap.
extern "C" int rts_ifvpreporter(void *arg, int op, void *obj, uint32_t) {
  auto *list = static_cast<struct rts_list *>(arg);
  auto *vp = static_cast<struct ifvp *>(obj);
  if (!rts_list_wants(list, 0, kTypeIfvp)) return 0;
  struct mbuf *m = nullptr;
  if (rts_ifvpmput(op, 0, 1, vp, &m) != 0) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return 0;
  }
  return rts_input_idl(m, 0, list, 255, kKindIfvp, vp);
}

extern "C" int rts_ifdalmreporter(void *arg, int op, struct ifd *ifd, uint32_t kind, uint32_t bits,
                                  uint32_t changed) {
  auto *list = static_cast<struct rts_list *>(arg);
  if (!rts_list_wants(list, 0, kTypeAlarm)) return 0;
  const int len = rts_ifdalmlen(ifd);
  struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
  if (m == nullptr) {
    rts_bumpseq(list, 0, kTypeAlarm);
    return 0;
  }
  if (rts_ifdalmput(op, 0, ifd, kind, bits, changed, mtod(m, uint8_t *)) != len)
    panic("%s length mismatch", "rts_ifdalmreporter");
  return rts_input(m, 0, list, 255, kKindAlarm, ifd);
}

// The last statistics of a unit going away, for the kind-41 subscribers.
extern "C" int rts_iflsreporter(void *arg, int op, int what, void *obj, int) {
  auto *list = static_cast<struct rts_list *>(arg);
  auto *ifl = static_cast<struct ifl *>(obj);
  if (what != kEventUnitDetach || ifl == nullptr || on_local_device(ifl)) return 0;
  if (!rts_list_wants(list, 0, kTypeUnitStatsLoop)) return 0;

  // Inside a request the query runs in the statistics bracket.
  struct rtcb *rp = current_rtcb;
  struct rts_pfe_query query = {0, 0, 16};
  if (rp != nullptr) {
    rp->rtcb_type = 16;
    rp->rtcb_op = static_cast<uint8_t>(op);
    rp->rtcb_addi_valid = 0;
    KASSERT(rp->rtcb_pfestati == nullptr, ("current_rtcb->rtcb_pfestati == NULL"));
    rp->rtcb_pfestati = &query;
  }
  struct ifallstats s = {};
  struct ifl *found = nullptr;
  int error = ifl_getstats(RTM_OP_GET, ifl->ifl_index, ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0, 0,
                           nullptr, ifl->ifl_subunit, 1, 0, 0, &s, &found);
  int r = 0;
  if (error == 0) {
    struct mbuf *m = nullptr;
    if (rts_iflsmputgeneric(op, 0, 1, ifl, 0, &s, &m) != 0)
      rts_bumpseq(list, 0, kTypeUnitStatsLoop);
    else
      r = rts_input(m, 0, list, 255, kKindUnitStats, &s);
  } else {
    rts_bumpseq(list, 0, kTypeUnitStatsLoop);
  }
  ifl_release_ifallstats(&s);
  if (rp != nullptr) {
    rp->rtcb_type = 0;
    rp->rtcb_op = 0;
    rp->rtcb_addi_valid = 0;
    rp->rtcb_addi = nullptr;
    rp->rtcb_pfestati = nullptr;
  }
  return r;
}

extern "C" void rts_iflisteners_init(void *) {
  rts_kind_reg_set(kKindIfd, ifd_reg);
  rts_kind_reg_set(kKindIfl, ifl_reg);
  rts_kind_reg_set(kKindIff, iff_reg);
  rts_kind_reg_set(kKindIfa, ifa_reg);
  rts_kind_reg_set(kKindIffLocal, iffl_reg);
  rts_kind_reg_set(kKindIfaLocal, ifal_reg);
  rts_kind_reg_set(kKindAlarm, alarm_reg);
  rts_kind_reg_set(kKindIfvc, ifvc_reg);
  rts_kind_reg_set(kKindIfvp, ifvp_reg);
  rts_kind_reg_set(kKindUnitStats, unit_stats_reg);
}
SYSINIT(rts_iflisteners, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_iflisteners_init, nullptr);
