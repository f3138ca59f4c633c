// Change listeners of the route and next-hop layers. Each reported kind
// keeps up to eight {listener, argument} slots, called in registration
// order whenever the owning layer reports a change of that kind. The
// routing socket's reporters are listeners like any other: a kind's
// reporter is registered while some socket subscribes to the kind, with
// the kind's subscription list as its argument, and it builds a message
// only when a socket of that list wants it.

#include "netrtsock/rts_rtlisteners.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netrtsock/rts_mcast.h"
#include "netrtsock/rts_nhcmsg.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rts_rtbmsg.h"
#include "netrtsock/rts_rtmsg.h"
#include "netrtsock/rts_reporter.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ntbl.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

extern "C" {
// These registries are the state shared by both halves of this code: the register calls fill and
// empty their slots, and the report calls walk them. Routes, clones and interface routes share one
// registry type but use three separate objects, so a listener added to one hears nothing from the
// other two.
rts_rtb_registry_t rts_rtbreporters;
rts_rt_registry_t rts_rtreporters, rts_rtcreporters, rts_rtifreporters;
rts_nh_registry_t rts_nhreporters, rts_nh_comp_reporters;
rts_mgr_registry_t rts_mgrreporters;
rts_ifmm_registry_t rts_ifmmreporters;
rts_ifrtb_registry_t rts_ifrtbreporters;
rts_rtclass_registry_t rts_rtclass_reporters;
void (*rts_ifmmregister_callback)(int flag);

// The register calls pass flag, function and argument straight to the registry. Removal looks for
// an equal pair, so a caller has to give the same function and the same argument it registered
// with.
int rts_rtbregister(int f, rts_rtb_registry_t::reporter_t fn, void *a) { return rts_rtbreporters.reg(f, fn, a); }
int rts_rtregister(int f, rts_rt_registry_t::reporter_t fn, void *a) { return rts_rtreporters.reg(f, fn, a); }
int rts_rtcregister(int f, rts_rt_registry_t::reporter_t fn, void *a) { return rts_rtcreporters.reg(f, fn, a); }
int rts_rtifregister(int f, rts_rt_registry_t::reporter_t fn, void *a) { return rts_rtifreporters.reg(f, fn, a); }
int rts_nhregister(int f, rts_nh_registry_t::reporter_t fn, void *a) { return rts_nhreporters.reg(f, fn, a); }
int rts_nh_comp_register(int f, rts_nh_registry_t::reporter_t fn, void *a) {
  return rts_nh_comp_reporters.reg(f, fn, a);
}
int rts_mgrregister(int f, rts_mgr_registry_t::reporter_t fn, void *a) { return rts_mgrreporters.reg(f, fn, a); }
int rts_ifrtbregister(int f, rts_ifrtb_registry_t::reporter_t fn, void *a) {
  return rts_ifrtbreporters.reg(f, fn, a);
}
int rts_rtclass_register(int f, rts_rtclass_listener_t fn, void *a) { return rts_rtclass_reporters.reg(f, fn, a); }

// The forwarding-engine tap follows whether anybody listens for mismatches.
int rts_ifmmregister(int f, rts_ifmm_registry_t::reporter_t fn, void *a) {
  // The registry changes first and the tap is told afterwards. A refused change, such as a ninth
  // add or the removal of a pair that is not there, never reaches the callback. The flag passed on
  // is the caller's own: 0 after an add, another value after a removal.
  const int done = rts_ifmmreporters.reg(f, fn, a);
  if (done && rts_ifmmregister_callback != nullptr) rts_ifmmregister_callback(f);
  return done;
}

// The result is the number of filled slots, so 0 means that a report of this kind would reach
// nobody.
int rts_rtblisteners(void) { return rts_rtbreporters.count; }
int rts_rtlisteners(void) { return rts_rtreporters.count; }
int rts_nhlisteners(void) { return rts_nhreporters.count; }

void rts_rtbreport(int op, struct rtb *rtb) { (void)rts_rtbreporters.report(op, rtb); }
// Route listeners take the table before the operation, while this call takes the operation first,
// hence the swapped order.
void rts_rtreport(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old, const void *src) {
  (void)rts_rtreporters.report(rtb, op, rt, old, src);
}
// The clone fills both route places and there is no source record, so rts_rtreporter sends it as
// kTypeRt.
void rts_rtcreport(int op, struct rtb *rtb, struct rtentry *rt) {
  (void)rts_rtcreporters.report(rtb, op, rt, rt, nullptr);
}
void rts_rtifreport(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old) {
  (void)rts_rtifreporters.report(rtb, op, rt, old, nullptr);
}
// Composite next hops have listeners of their own.
void rts_nhreport(int op, rnh_t *rnh) {
  // This split keeps the checks in the two reporters true: rts_nhreporter panics on a composite
  // next hop and rts_nh_comp_reporter on any other, so an entry reported to the wrong registry
  // would stop the kernel.
  if (rnh->rnh_type == RNH_COMPOSITE)
    (void)rts_nh_comp_reporters.report(op, rnh);
  else
    (void)rts_nhreporters.report(op, rnh);
}
void rts_mgrreport(int op, int family, struct rtentry *group) {
  if (group != nullptr) (void)rts_mgrreporters.report(op, static_cast<uint8_t>(family), group);
}
void rts_ifmmreport(int family, uint32_t ifl_index, uint16_t plen, const uint8_t *prefix) {
  (void)rts_ifmmreporters.report(static_cast<int16_t>(family), ifl_index, plen, prefix);
}
void rts_ifrtbreport(int op, int af, uint32_t ifl_index, struct rtb *rtb) {
  (void)rts_ifrtbreporters.report(op, static_cast<uint8_t>(af), ifl_index, rtb);
}
void rts_rtclass_report(int op, int table, void *entry) { (void)rts_rtclass_reporters.report(op, table, entry); }
}  // extern "C"

namespace {

// Kinds number the subscriptions, and rts_rtlisteners_init ties a registration function to each of
// them. They are not message types: a route has kind 7, but its message has type 2 or 3.
constexpr int kKindNh = 6, kKindRt = 7, kKindRtIf = 8, kKindRtClone = 9, kKindMgr = 10, kKindIfmm = 11,
              kKindRtb = 13, kKindIfRtb = 14, kKindRtclass = 21, kKindNhComp = 39;
constexpr int kNoFilter = RTS_NO_FILTER;
// The two route types have to agree with the header type that rts_rtmput writes: 2 without a
// source record, 3 with one.
constexpr int kTypeRtb = 1, kTypeRt = 2, kTypeRtSrc = 3, kTypeNh = 10, kTypeIfRtb = 30, kTypeNhComp = 83;
constexpr int kLrAny = LOGICAL_ROUTER_ID_UNSPEC;

// A next hop without an interface family is reported under family 0.
int nh_family(const rnh_t *rnh) { return rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_af : 0; }

// A name-table entry keeps its index big-endian (the index tree's key).
uint16_t entry_index(const struct ntbl_entry *e) {
  // Reading the bytes one by one gives the same result on either host byte order: 0x01 followed by
  // 0x02 gives 0x0102, which is 258.
  const auto *k = reinterpret_cast<const uint8_t *>(&e->ne_index);
  return static_cast<uint16_t>(k[0] << 8 | k[1]);
}

// These adapters turn the registry's 1 or 0 into an errno. ENOSPC stands for every refusal, so it
// also comes back when a removal finds no equal pair. The list becomes the listener's argument and
// therefore has to outlive the registration.
int rtb_reg(int flag, struct rts_list *list) { return rts_rtbregister(flag, rts_rtbreporter, list) ? 0 : ENOSPC; }
// Routes, interface routes and clones put the same reporter into three registries. Only the list
// passed as argument keeps their subscribers apart.
int rt_reg(int flag, struct rts_list *list) { return rts_rtregister(flag, rts_rtreporter, list) ? 0 : ENOSPC; }
int rtif_reg(int flag, struct rts_list *list) { return rts_rtifregister(flag, rts_rtreporter, list) ? 0 : ENOSPC; }
int rtc_reg(int flag, struct rts_list *list) { return rts_rtcregister(flag, rts_rtreporter, list) ? 0 : ENOSPC; }
int ifrtb_reg(int flag, struct rts_list *list) {
  return rts_ifrtbregister(flag, rts_ifrtbreporter, list) ? 0 : ENOSPC;
}
int nh_reg(int flag, struct rts_list *list) { return rts_nhregister(flag, rts_nhreporter, list) ? 0 : ENOSPC; }
int nh_comp_reg(int flag, struct rts_list *list) {
  return rts_nh_comp_register(flag, rts_nh_comp_reporter, list) ? 0 : ENOSPC;
}
int mgr_reg(int flag, struct rts_list *list) { return rts_mgrregister(flag, rts_mgrreporter, list) ? 0 : ENOSPC; }
int ifmm_reg(int flag, struct rts_list *list) {
  return rts_ifmmregister(flag, rts_ifmmreporter, list) ? 0 : ENOSPC;
}
int rtclass_reg(int flag, struct rts_list *list) {
  return rts_rtclass_register(flag, rts_rtclass_reporter, list) ? 0 : ENOSPC;
}

}  // namespace

// Routes, interface routes and clones: a socket bound to a logical router
// hears only that router's routes. The route builder cannot fail here.
extern "C" int rts_rtreporter(void *arg, struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *,
                              const void *src) {
  // The source record decides both the message type announced here and the one the builder writes,
  // so the same pointer goes to both. The builder captures locals by reference and must therefore
  // run before this call returns. The second route is not used.
  const auto *s = static_cast<const uint8_t *>(src);
  return rts_report_idl(static_cast<struct rts_list *>(arg), rtb->rtb_af, s != nullptr ? kTypeRtSrc : kTypeRt,
                        rt->rt_lrid, kKindRt, rt, [&](struct mbuf **m) {
                          return rts_rtmputgeneric(op, 0, rtb->rtb_af, rtb->rtb_id, rt, s, 0, m);
                        });
}

// A table message is not tied to one logical router, so its key is kLrAny, where a route report
// uses the route's own.
extern "C" int rts_rtbreporter(void *arg, int op, struct rtb *rtb) {
  return rts_report_idl(static_cast<struct rts_list *>(arg), rtb->rtb_af, kTypeRtb, kLrAny, kKindRtb, rtb,
                        [&](struct mbuf **m) { return rts_rtbmput(op, 0, rtb, 0, m); });
}

extern "C" int rts_ifrtbreporter(void *arg, int op, uint8_t family, uint32_t ifl_index, struct rtb *rtb) {
  // The length is worked out before the message is built, from the same family, index and table
  // that the builder gets, so that both describe one message.
  return rts_report_legacy(static_cast<struct rts_list *>(arg), family, kTypeIfRtb,
                           rts_ifrtbmlen(family, ifl_index, rtb), kLrAny, kNoFilter, nullptr, "rts_ifrtbreporter",
                           [&](uint8_t *buf) { return rts_ifrtbmput(op, 0, family, ifl_index, rtb, buf); });
}

extern "C" int rts_nhreporter(void *arg, int op, rnh_t *rnh) {
  if (rnh->rnh_type == RNH_COMPOSITE) panic("Assertion %s failed", "rnh->rnh_type != RNH_COMPOSITE");
  const int family = nh_family(rnh);
  return rts_report_idl(static_cast<struct rts_list *>(arg), family, kTypeNh, kLrAny, kKindNh, rnh,
                        [&](struct mbuf **m) { return rts_rnhmputgeneric(op, 0, rnh, 0, m); });
}

extern "C" int rts_nh_comp_reporter(void *arg, int op, rnh_t *rnh) {
  if (rnh->rnh_type != RNH_COMPOSITE) panic("Assertion %s failed", "rnh->rnh_type == RNH_COMPOSITE");
  const int family = nh_family(rnh);
  return rts_report_idl(static_cast<struct rts_list *>(arg), family, kTypeNhComp, kLrAny, kKindNhComp, rnh,
                        [&](struct mbuf **m) { return rts_nhc_mput(op, 0, 0, rnh, m); });
}

extern "C" int rts_mgrreporter(void *arg, int op, uint8_t family, struct rtentry *group) {
  return rts_report_idl(static_cast<struct rts_list *>(arg), family, RTM_MGR, kLrAny, kKindMgr, group,
                        [&](struct mbuf **m) { return rts_mgrmput(op, 0, family, group, m); });
}

// The key is the logical router of the unit the packet arrived on.
extern "C" int rts_ifmmreporter(void *arg, int16_t family, uint32_t ifl_index, uint16_t plen,
                                const uint8_t *prefix) {
  // An index that finds no unit is still reported, with kLrAny as the key and a null object.
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  const int lrid = ifl != nullptr ? ifl->ifl_lrid : kLrAny;
  return rts_report_legacy(static_cast<struct rts_list *>(arg), family, RTM_IFMISMATCH, rts_ifmmlen(plen), lrid,
                           kKindIfmm, ifl, "rts_ifmmreporter",
                           [&](uint8_t *buf) { return rts_ifmmput(family, ifl_index, plen, prefix, buf); });
}

// Every class entry goes out: the name table's own delivery rules pick the
// sockets.
extern "C" int rts_rtclass_reporter(void *arg, int op, int table, void *obj) {
  auto *list = static_cast<struct rts_list *>(arg);
  auto *e = static_cast<struct ntbl_entry *>(obj);
  struct mbuf *m = nullptr;
  // Success without a message is treated like an error. A partial message is freed, the list gets
  // rts_bumpseq for RTM_NTBL in place of a delivery, and the caller sees 0, so a failed build does
  // not show in the result.
  if (rts_ntblmput(op, 0, static_cast<uint8_t>(table), entry_index(e), e->ne_name, e->ne_datalen, e->ne_data, &m) !=
          0 ||
      m == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    rts_bumpseq(list, 0, RTM_NTBL);
    return 0;
  }
  return rts_input_idl(m, 0, list, kLrAny, kNoFilter, nullptr);
}

// Each kind constant above has its line here. A new kind needs a constant, a registry, an adapter
// that returns 0 or an errno, and a line in this list.
extern "C" void rts_rtlisteners_init(void *) {
  rts_kind_reg_set(kKindRtb, rtb_reg);
  rts_kind_reg_set(kKindRt, rt_reg);
  rts_kind_reg_set(kKindRtIf, rtif_reg);
  rts_kind_reg_set(kKindRtClone, rtc_reg);
  rts_kind_reg_set(kKindIfRtb, ifrtb_reg);
  rts_kind_reg_set(kKindNh, nh_reg);
  rts_kind_reg_set(kKindNhComp, nh_comp_reg);
  rts_kind_reg_set(kKindMgr, mgr_reg);
  rts_kind_reg_set(kKindIfmm, ifmm_reg);
  rts_kind_reg_set(kKindRtclass, rtclass_reg);
}
// SI_ORDER_SECOND places this after the SI_ORDER_FIRST entries of the same subsystem stage.
SYSINIT(rts_rtlisteners, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_rtlisteners_init, nullptr);
