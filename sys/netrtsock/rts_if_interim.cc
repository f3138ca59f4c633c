// interim: the routing socket's control blocks, permission modes and the
// interface-state records come with the routing socket and the replication
// engine. Until then requests run with the current control block a caller
// installs, every check admits unless a test refuses, and each replication
// hook records its call and keeps a small record per object.

#include "netrtsock/rts_if_interim.h"

#include "net/if_ift.h"
#include "net/if_var.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_RTS_IF_INTERIM, "ifstate interim", "interface replication records");

namespace {
struct rtcb *the_current_rtcb;
}

// Every definition here is weak: the routing socket's own take over.
extern "C" {

int (*rts_if_interim_refuse)(struct rtcb *, int, int, void *, int);
int rts_if_interim_read_mode;

__weak struct rtcb *rts_current_rtcb(void) { return the_current_rtcb; }
__weak void rts_set_current_rtcb(struct rtcb *rp) { the_current_rtcb = rp; }

__weak int rts_rtcb_op_ok(const struct rtcb *rtcb, int priv, int op) {
  if (rtcb == nullptr) return 1;
  return rts_if_interim_refuse != nullptr &&
                 rts_if_interim_refuse(const_cast<struct rtcb *>(rtcb), priv, op, nullptr, -1)
             ? 0
             : 1;
}

__weak int rts_filter_sync(struct rtcb *rtcb, void *obj, int type) {
  if (rtcb == nullptr || rts_if_interim_refuse == nullptr) return 1;
  return rts_if_interim_refuse(rtcb, 0, -1, obj, type) ? 0 : 1;
}

__weak int rts_rtcb_sync_op_ok(struct rtcb *rtcb, int priv, int op, void *obj, int type) {
  if (rtcb == nullptr) return 1;
  return rts_if_interim_refuse != nullptr && rts_if_interim_refuse(rtcb, priv, op, obj, type)
             ? 0
             : 1;
}

__weak int rts_rtcb_read_mode(const struct rtcb *rtcb) {
  return rtcb != nullptr && rts_if_interim_read_mode;
}

__weak uint8_t rts_ifstate_sender_rtsid(void) {
  return the_current_rtcb ? the_current_rtcb->rtcb_rtsid : 1;
}

}  // extern "C"

namespace {

void record(const char *name, uint32_t arg, const void *obj) {
  if (rts_if_ncalls < RTS_IF_CALLS_MAX) rts_if_calls[rts_if_ncalls++] = {name, arg, obj};
}

rts_ifstate *new_record(int type, uint32_t index) {
  auto *r = static_cast<rts_ifstate *>(malloc(sizeof(rts_ifstate), M_RTS_IF_INTERIM, M_WAITOK | M_ZERO));
  r->ris_type = type;
  r->ris_index = index;
  return r;
}

}  // namespace

extern "C" {

struct rts_if_call rts_if_calls[RTS_IF_CALLS_MAX];
int rts_if_ncalls;
__weak void rts_if_calls_clear(void) { rts_if_ncalls = 0; }

__weak void rts_ifd_ifstate_attach(struct ifd *ifd) {
  record("rts_ifd_ifstate_attach", 0, ifd);
  ifd->ifd_ifstate = new_record(0, ifd->ifd_index);
}
__weak void rts_ifd_ifstate_change(struct ifd *ifd, uint32_t bits, void *) {
  record("rts_ifd_ifstate_change", bits, ifd);
}
__weak void rts_ifd_ifstate_detach(struct ifd *ifd) {
  record("rts_ifd_ifstate_detach", 0, ifd);
  if (ifd->ifd_ifstate != nullptr) ifd->ifd_ifstate->ris_deleted = true;
}
__weak void rts_ifl_ifstate_attach(struct ifd *, struct ifl *ifl) {
  record("rts_ifl_ifstate_attach", 0, ifl);
  ifl->ifl_ifstate = new_record(1, ifl->ifl_index);
}
__weak void rts_ifl_ifstate_change(struct ifl *ifl, uint32_t bits) { record("rts_ifl_ifstate_change", bits, ifl); }
__weak void rts_ifl_ifstate_detach(struct ifl *ifl) {
  record("rts_ifl_ifstate_detach", 0, ifl);
  if (ifl->ifl_ifstate != nullptr) ifl->ifl_ifstate->ris_deleted = true;
}
__weak void rts_iff_ifstate_attach(struct ifl *, struct iff *iff) {
  record("rts_iff_ifstate_attach", 0, iff);
  iff->iff_ifstate = new_record(2, 0);
}
__weak void rts_iff_ifstate_change(struct iff *iff) { record("rts_iff_ifstate_change", 0, iff); }
__weak void rts_iff_ifstate_detach(struct iff *iff) {
  record("rts_iff_ifstate_detach", 0, iff);
  if (iff->iff_ifstate != nullptr) free(iff->iff_ifstate, M_RTS_IF_INTERIM);
  iff->iff_ifstate = nullptr;
}
__weak void rts_ifa_ifstate_attach(struct ifa *ifa) {
  record("rts_ifa_ifstate_attach", 0, ifa);
  ifa->ifa_ifstate = new_record(3, 0);
}
__weak void rts_ifa_ifstate_change(struct ifa *ifa, int kind) { record("rts_ifa_ifstate_change", kind, ifa); }
__weak void rts_ifa_ifstate_detach(struct ifa *ifa) {
  record("rts_ifa_ifstate_detach", 0, ifa);
  if (ifa->ifa_ifstate != nullptr) free(ifa->ifa_ifstate, M_RTS_IF_INTERIM);
  ifa->ifa_ifstate = nullptr;
}

__weak void rts_ifd_ifstate_free(struct rts_ifstate *rec) {
  ift_remove(&ifdevtable, static_cast<uint16_t>(rec->ris_index));
  free(rec, M_RTS_IF_INTERIM);
}
__weak void rts_ifl_ifstate_free(struct rts_ifstate *rec) {
  uint32_t index = rec->ris_index;
  itable32_remove(iftable[0], &index);
  free(rec, M_RTS_IF_INTERIM);
}
__weak void rts_sysconf_ifstate_change(int flag) { record("rts_sysconf_ifstate_change", flag, nullptr); }
// interim: the records above are not change-queue records, so a generic
// configuration blob's unresolved dependency on a device or unit names no
// parent record to deliver first.
__weak struct rts_ifstate *rts_ifd_ifstate_record(struct ifd *) { return nullptr; }
__weak struct rts_ifstate *rts_ifl_ifstate_record(struct ifl *) { return nullptr; }

}  // extern "C"
