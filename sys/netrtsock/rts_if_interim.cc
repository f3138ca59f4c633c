// interim: the interface layer does not run under the routing socket's own
// control blocks and permission modes yet. Until then requests run with the
// current control block a caller installs and every check admits unless a
// test refuses.

#include "netrtsock/rts_if_interim.h"

#include "sys/systm.h"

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
