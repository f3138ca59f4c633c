#pragma once
// ISDN D-channel units: one unit on each D-channel device, whose frames
// reach the signalling daemon through raw-interface protocol 2.

#include "net/if_queue.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct mbuf;

#define ISDN_DC_LINK_TYPE 40
#define ISDN_DC_ENCAP 60
#define ISDN_RAW_PROTO 2

__BEGIN_DECLS
extern struct ifqueue isdn_intrq;
extern int isdn_dch_max_intr_pkts;
void isdn_sys_init(void *);
int isdn_dc_input(ifd_t *ifd, struct mbuf *m);
void isdn_softintr(struct mbuf *);
[[nodiscard]] int isdn_dc_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
__END_DECLS
