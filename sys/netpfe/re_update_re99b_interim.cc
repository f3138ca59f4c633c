// interim: the shared steps of the routing-engine slots are written with the interface and route slots; these stand in for them
// Stand-ins for the steps the class-of-service, filter and system slots
// share with the other routing-engine slots.

#include "netpfe/re_update_re99b_interim.h"

#include "sys/libkern.h"

#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_commit.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

__attribute__((weak)) int re_update_skip(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  if (peer_is_slave(peer)) rts_advance_slave_state(peer, ifs);
  return 1;
}

__attribute__((weak)) uint32_t re_update_handle(const struct rts_ifstate *ifs) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ifs));
}

__attribute__((weak)) void re_update_build_failed(const char *fmt, const char *slot, struct mbuf *m) {
  if (fmt != nullptr) kern_log(LOG_ERR, fmt, slot);
  if (m != nullptr) rtsm_mbuf_free(m);
}
