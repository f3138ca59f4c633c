// Replication records of route class-of-service records (type 20). The
// kind has no routing-socket message of its own: peers read it through
// their replication layers. The record keeps the CoS index once the CoS
// record is gone, and frees it from the CoS index table only at free.

#include "netrtsock/rts_rtcos.h"

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/rt_cos.h"
#include "net/rt_ift.h"
#include "netrtsock/rtsock.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

struct rtcos_rec {
  struct rts_ifstate core;
  uint16_t index;    // the CoS record's index, kept from detach on
  uint64_t ackmask;  // handle 2
};

rtcos_rec *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rtcos_rec *>(ifs); }

struct rt_cos_data *live_cos(struct rts_ifstate *ifs) {
  if (ifs == nullptr || ifs->rts_ifs_ptr == nullptr) return nullptr;
  return reinterpret_cast<struct rt_cos_data *>(reinterpret_cast<char *>(ifs->rts_ifs_ptr) -
                                                offsetof(struct rt_cos_data, rcd_ifstate));
}

uint16_t index_of(struct rts_ifstate *ifs) {
  if (struct rt_cos_data *rcd = live_cos(ifs)) return rcd->rcd_index;
  return rec_of(ifs)->index;
}

void stamp(struct ifs_ident *ident) {
  ident->pid = static_cast<uint32_t>(rts_ifstate_sender_pid());
  ident->rtsid = rts_ifstate_sender_rtsid();
}

void rts_rtcos_ifstate_free(struct rts_ifstate *ifs) {
  rt_ift_remove(&rt_cos_data_iftable, rec_of(ifs)->index);
  free(rec_of(ifs), M_IFSTATE);
}

int rts_rtcos_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return RTS_RTCOS_INFO_LEN;
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  uint16_t index = slot != nullptr && *slot != nullptr ? index_of(ifs) : rec_of(ifs)->index;
  memset(out, 0, RTS_RTCOS_INFO_LEN);
  memcpy(out, &index, sizeof(index));
  return RTS_RTCOS_INFO_LEN;
}

void *rts_rtcos_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &rec_of(ifs)->ackmask : nullptr;
}

int rts_rtcos_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  return snprintf(buf, size, "%s  RTCOS: index %d \n", prefix, index_of(ifs));
}

constexpr rts_ifstate_methods rts_rtcos_methods = {
    nullptr, nullptr, nullptr, rts_rtcos_ifstate_free, rts_rtcos_ifstate_info, nullptr, rts_rtcos_get_handle,
    rts_rtcos_log, nullptr};

}  // namespace

void rts_rtcos_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFSTATE_RTCOS, &rts_rtcos_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
}
SYSINIT(rts_rtcos_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_rtcos_ifstate_init, nullptr);

void rts_rtcos_ifstate_attach(struct rt_cos_data *rcd) {
  if (rts_ifstate_methods_of(RTS_IFSTATE_RTCOS) == nullptr || rcd->rcd_ifstate != nullptr) return;
  auto *r = static_cast<rtcos_rec *>(malloc(sizeof(rtcos_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  struct ifs_ident *ident = nullptr;
  rts_ifstate_new(&r->core, RTS_IFSTATE_RTCOS, &rcd->rcd_ifstate, &ident, 0, IFS_ENQ_TAIL);
  stamp(ident);
}

struct rts_ifstate *rts_rtcos_record(struct rt_cos_data *rcd) { return rcd != nullptr ? rcd->rcd_ifstate : nullptr; }

void rts_rtcos_ifstate_detach(struct rt_cos_data *rcd) {
  struct rts_ifstate *ifs = rcd->rcd_ifstate;
  if (ifs == nullptr) return;
  stamp(&ifs->rts_ifs_ident);
  rec_of(ifs)->index = rcd->rcd_index;
  rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

uint16_t rts_rtcos_index(struct rts_ifstate *ifs) { return ifs != nullptr ? index_of(ifs) : 0; }
