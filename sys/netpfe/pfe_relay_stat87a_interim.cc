// interim: the routing-engine close message of a relayed request and its handler are not built; these count the closes sent and account the closes received
// Stand-ins for the close of a relayed request towards the master or
// switch-control chassis: counted, not sent.

#include "netpfe/pfe_relay_stat87a_interim.h"

#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer86b_interim.h"
#include "netpfe/pfestat.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
// Relayed requests closed towards the master chassis.
uint32_t pfe_stat87a_relay_closes;

__attribute__((weak)) int re_msg_pfestat_close(struct pfestat_req *) {
  pfe_stat87a_relay_closes++;
  return 1;
}

__attribute__((weak)) int re_msg_pfestat_close_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->length < 2) return EINVAL;
  uint16_t id;
  memcpy(&id, msg + 1, 2);
  struct pfestat_req *req = nullptr;
  if (pfestat_req_get(id, &req) != 0) {
    kern_log(LOG_DEBUG, "%s: Could not get req for id=%d \n", "re_msg_pfestat_close_handler", id);
    return ENOENT;
  }
  (void)pfestat_req_receive(req, 0, msg, static_cast<uint32_t>(index));
  return 0;
}
}
