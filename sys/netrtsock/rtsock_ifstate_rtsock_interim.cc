// The routing-socket calls the interface-state side makes.
// interim: the routing socket's protocol, rights and filter programs are
// not linked in yet. Until they are, no request is ever in progress, every
// socket may read everything and no filter program exists to run. Weak, so
// that the routing socket's own definitions take their place.

#include "netrtsock/rtsock.h"

extern "C" {
__attribute__((weak)) struct rtcb *rts_current_rtcb(void) { return nullptr; }
__attribute__((weak)) int rts_rtcb_op_ok(const struct rtcb *, int, int) { return 1; }
__attribute__((weak)) int rts_filter(void *, void *, struct rtcb *) { return 1; }
__attribute__((weak)) pid_t rts_ifstate_sender_pid(void) { return 0; }
__attribute__((weak)) uint8_t rts_ifstate_sender_rtsid(void) { return 1; }
__attribute__((weak)) uint32_t rts_ifstate_sender_global(void) { return 0; }
}
